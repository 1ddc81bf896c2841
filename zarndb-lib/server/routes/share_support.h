#pragma once
// What the share routes and the share-link routes have in common: the caller
// checks, the permission letters as granted, reserved paths, and where the
// grant of a path is kept.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zarndb-lib/auth/claims.h"
#include "zarndb-lib/engine/tree/tree_state.h"
#include "zarndb-lib/http/message.h"

namespace zarndb::server::routes {

inline constexpr std::size_t kPermissionStringBytes = 8;
inline constexpr std::string_view kPermissionLengthMessage =
    "permissions must be exactly 8 characters (crudlify pattern)";

// The eight letters as granted: each position keeps its own letter of
// "crudlify" and anything else becomes "-" (so "xxxxxxxx" grants nothing and
// "crudl..." grants neither i, f nor y). `permissions` must be 8 bytes.
std::string normalize_share_permissions(std::string_view permissions);

// A normalized path under "/.zarndb-" (system trees, permission and index
// files at the root): never shared.
bool is_reserved_share_path(std::string_view normalized);

// nullopt for the root user; otherwise the 403 to answer: "Invalid user
// identity" when `sub` is no UUID (share links among them), else
// `not_root_message`.
std::optional<http::Response> require_share_root(const auth::TokenClaims& claims, std::string_view not_root_message);

// Where the grant of a normalized path lives: a file's in its parent's
// permissions file, narrowed to its name; a directory's in its own.
struct GrantTarget {
  std::string dir;
  std::optional<std::string> pattern;  // the file's name
};
// With `must_exist`, none when the path is neither a file nor a directory;
// without, such a path is taken as a directory.
std::optional<GrantTarget> locate_grant(tree::TreeHandle tree, const std::string& normalized, bool must_exist);

// Whether a normalized path names a directory (the root always does).
bool is_directory(tree::TreeHandle tree, const std::string& normalized);

}  // namespace zarndb::server::routes
