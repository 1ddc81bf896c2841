#pragma once
// The one place where the file routes decide access: who the caller is, the
// user's path permissions (through the system library's resolver), the API
// key's path rules, and the caches a write must clear. Every file route module
// asks here; none talks to the resolver itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/auth/claims.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/system/uuid.h"
#include "zarndb-lib/http/message.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::server::routes {

// Operation codes of the permission model. The letter governing an operation
// sits at its code's position of "crudlify", except Configure (code 6, 'y' at
// position 7) and Deploy (code 7, 'f' at position 6).
enum class Op : std::uint8_t {
  Create = 0,     // c
  Read = 1,       // r
  Update = 2,     // u
  Delete = 3,     // d
  List = 4,       // l
  Index = 5,      // i
  Configure = 6,  // .zarndb-permissions files and everything under .zarndb-config/
  Deploy = 7,     // .zarndb-functions files
};
inline constexpr int op_index(Op op) { return static_cast<int>(op); }
// The letter at the operation's position of a permitted string ("crudlify").
char op_letter(Op op);

// ---------------------------------------------------------------------------
// The caller
// ---------------------------------------------------------------------------

// The attached claims, or the root user's when none are (authentication off).
auth::TokenClaims caller(const http::Request& request);
// The request's key rules / filtered listing, nullptr when not attached.
const auth::ActiveKeyRules* active_key_rules(const http::Request& request);
const auth::FilteredListing* filtered_listing(const http::Request& request);

enum class SubjectKind {
  Root,     // the nil UUID
  User,     // any other UUID
  Share,    // "share:" + key id
  Invalid,  // anything else
};
struct Subject {
  SubjectKind kind = SubjectKind::Invalid;
  system::Uuid user;  // nil unless kind is User
};
Subject subject_of(const auth::TokenClaims& claims);
// The sub as a UUID (any accepted text form), nullopt when it is not one.
std::optional<system::Uuid> subject_uuid(const auth::TokenClaims& claims);

// ---------------------------------------------------------------------------
// Path permissions of a user
// ---------------------------------------------------------------------------

// The resolver's walk for `path` as given (pass normalized paths); the root
// user is always allowed. Errors are the store's.
[[nodiscard]] core::Result<bool> resolve_permission(const AppState& state, const system::Uuid& user,
                                                    std::string_view path, Op op);
// resolve_permission, and on a denial of a path without a trailing "/" the
// answer for path + "/".
[[nodiscard]] core::Result<bool> check_permission(const AppState& state, const system::Uuid& user,
                                                  std::string_view path, Op op);
// True when one of the user's groups holds a grant at or below the path;
// true for root.
[[nodiscard]] core::Result<bool> has_grant_at_or_below(const AppState& state, const system::Uuid& user,
                                                       std::string_view path);

// For a caller's claims: root allowed, another user through check_permission,
// a share or invalid subject refused (their access is their key rules').
[[nodiscard]] core::Result<bool> check_permission(const AppState& state, const auth::TokenClaims& claims,
                                                  std::string_view path, Op op);

// The operation a change of `path` needs instead of `base`: Configure for a
// ".zarndb-permissions" file and for everything under a ".zarndb-config"
// folder, Deploy for a ".zarndb-functions" file, else `base`.
Op required_op_for_write(std::string_view path, Op base);

// Test seam: while installed, the answers come from these functions instead
// of the system library's resolver and grants index (root is still always
// allowed; without `grants`, no user holds a grant).
using PermissionFn = std::function<core::Result<bool>(const system::Uuid& user, std::string_view path, Op op)>;
using GrantFn = std::function<core::Result<bool>(const system::Uuid& user, std::string_view path)>;
class ScopedPermissionOverride {
 public:
  explicit ScopedPermissionOverride(PermissionFn permissions, GrantFn grants = {});
  ~ScopedPermissionOverride();
  ScopedPermissionOverride(const ScopedPermissionOverride&) = delete;
  ScopedPermissionOverride& operator=(const ScopedPermissionOverride&) = delete;
};

// ---------------------------------------------------------------------------
// API-key path rules
// ---------------------------------------------------------------------------

// The glob of a key rule against a whole database path ("*" within a
// segment, "**" across segments, "?", classes, braces, leading "!"): the
// system library's matcher, the one the permission middleware uses.
bool key_glob_matches(std::string_view glob, std::string_view path);
// The first rule, in list order, whose glob matches the path ("/" put in
// front of a path that lacks it); nullptr when none does.
const auth::KeyRule* first_matching_rule(const std::vector<auth::KeyRule>& rules, std::string_view path);
// The permitted string has a character at the operation's position and it is not "-".
bool rule_permits(std::string_view permitted, Op op);
// Some rule other than "**" matches the path, or its base (glob less a
// trailing "/**", trailing "/" trimmed) equals the path or lies below it.
bool rules_match_or_lead_to(const std::vector<auth::KeyRule>& rules, std::string_view path);
// The first matching rule permits the operation; false when none matches.
bool key_rules_allow(const std::vector<auth::KeyRule>& rules, std::string_view path, Op op);

// ---------------------------------------------------------------------------
// Caches
// ---------------------------------------------------------------------------

// Drops what the permission, index-configuration, API-key and group caches
// hold for a file path that was just written, patched, renamed or deleted.
// Never fails.
void invalidate_caches_for_path(const AppState& state, std::string_view path);
// The same for a whole subtree that appeared, moved or went away at `path`
// (copy destinations, restores, directory deletes): everything cached at or
// below it.
void invalidate_caches_for_tree(const AppState& state, std::string_view path);

}  // namespace zarndb::server::routes
