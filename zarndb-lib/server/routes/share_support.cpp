/*
 * Decides which letters a share grants, who may share, and which directory's permissions file
 * holds a path's grant. Paths must arrive normalized, because the prefix test and the tree lookups
 * take them literally. Root is the user whose id is the nil UUID.
 */
#include "zarndb-lib/server/routes/share_support.h"

#include "zarndb-lib/engine/system/permissions.h"
#include "zarndb-lib/engine/system/uuid.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/server/routes/file_errors.h"

namespace zarndb::server::routes {

namespace {
constexpr std::string_view kReservedPrefix = "/.zarndb-";
}

std::string normalize_share_permissions(std::string_view permissions) {
  // Position decides, not just the letter: "rc------" becomes all dashes.
  std::string out(system::kCrudlifyLength, '-');
  for (std::size_t i = 0; i < out.size() && i < permissions.size(); ++i) {
    if (permissions[i] == system::kCrudlifyLetters[i]) out[i] = permissions[i];
  }
  return out;
}

bool is_reserved_share_path(std::string_view normalized) { return normalized.starts_with(kReservedPrefix); }

// A value is the refusal to send, and an empty optional lets the caller go on.
std::optional<http::Response> require_share_root(const auth::TokenClaims& claims, std::string_view not_root_message) {
  auto user = system::Uuid::parse(claims.sub);
  if (!user) return error_reply(403, "Invalid user identity");
  if (!user->is_nil()) return error_reply(403, std::string(not_root_message));
  return std::nullopt;
}

bool is_directory(tree::TreeHandle tree, const std::string& normalized) {
  return tree::DirectoryOps(tree).list_directory(normalized).has_value();
}

std::optional<GrantTarget> locate_grant(tree::TreeHandle tree, const std::string& normalized, bool must_exist) {
  auto record = tree::DirectoryOps(tree).get_file_record(normalized);
  if (record && *record) {
    // "/a/x.txt" gives directory "/a" and pattern "x.txt".
    return GrantTarget{tree::parent_path(normalized).value_or("/"),
                       std::string(tree::file_name(normalized).value_or(""))};
  }
  // A failed file lookup also ends up here.
  if (must_exist && !is_directory(tree, normalized)) return std::nullopt;
  return GrantTarget{normalized, std::nullopt};
}

}  // namespace zarndb::server::routes
