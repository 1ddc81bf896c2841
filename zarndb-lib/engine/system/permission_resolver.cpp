#include "zarndb-lib/engine/system/permission_resolver.h"

#include <utility>

#include "zarndb-lib/engine/system/single_flight_cache.h"

namespace zarndb::system {

namespace {

constexpr std::uint8_t kAllFlags = 0xFF;

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Whether a link narrowed to `name` in directory `dir` governs `path`: the
// path must be that direct child of the directory, with or without a
// trailing "/".
bool pattern_applies(std::string_view dir, std::string_view path, std::string_view name) {
  const std::string_view t = trim_trailing_slashes(path);
  const std::size_t slash = t.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? std::string_view() : t.substr(0, slash);
  if (parent.empty()) parent = "/";
  const std::string_view last = slash == std::string_view::npos ? t : t.substr(slash + 1);
  return trim_trailing_slashes(dir) == trim_trailing_slashes(parent) && last == name;
}

// Calls `visit(dir)` for each ancestor directory of `path` (which begins with
// exactly one "/"), root first; stops at the first error. The directories are
// prefixes of the path: each ends just before a "/" that separates two of the
// path's pieces, the last piece counting only when the path ends in "/".
template <class Visit>
core::Status for_each_ancestor(std::string_view path, Visit visit) {
  ZARN_TRY(visit(std::string_view("/")));
  const std::size_t end = trim_trailing_slashes(path).size();
  for (std::size_t i = path.find('/', 1); i != std::string_view::npos && i <= end; i = path.find('/', i + 1)) {
    ZARN_TRY(visit(path.substr(0, i)));
  }
  return {};
}

// The path with exactly one leading "/".
std::string_view rooted(std::string_view path, std::string& storage) {
  if (path.size() >= 1 && path[0] == '/' && (path.size() == 1 || path[1] != '/')) return path;
  std::size_t skip = 0;
  while (skip < path.size() && path[skip] == '/') ++skip;
  storage = "/";
  storage.append(path.substr(skip));
  return storage;
}

}  // namespace

std::vector<std::string> ancestor_dirs(std::string_view path) {
  std::vector<std::string> out;
  out.emplace_back("/");
  std::string_view s = path;
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  s = trim_trailing_slashes(s);
  if (s.empty()) return out;
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t slash = s.find('/', start);
    pieces.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!path.ends_with('/')) pieces.pop_back();
  std::string prefix;
  for (std::string_view piece : pieces) {
    prefix += '/';
    prefix += piece;
    out.push_back(prefix);
  }
  return out;
}

core::Result<CrudlifyFlags> resolve_flags(storage::StorageEngine& engine, GroupsOfUserCache& groups,
                                          const Uuid& user_id, std::string_view path) {
  if (user_id.is_nil()) return CrudlifyFlags{kAllFlags};
  std::string storage;
  const std::string_view p = rooted(path, storage);

  const GroupNames names = ZARN_TRY(groups.get_groups_of_user(user_id, engine));
  PathPermissionsCache& cache = *engine_caches(engine).path_permissions;
  std::uint8_t result = 0;

  auto apply = [&](std::string_view dir) -> core::Status {
    const std::shared_ptr<const PathPermissions> perms = ZARN_TRY(cache.get_path_permissions(dir, engine));
    if (!perms) return {};
    std::uint8_t allow = 0;
    std::uint8_t deny = 0;
    for (const PermissionLink& link : perms->links) {
      if (link.path_pattern && !pattern_applies(dir, p, *link.path_pattern)) continue;
      if (names && names->contains(link.group)) {
        allow |= parse_crudlify(link.allow).bits;
        deny |= parse_crudlify(link.deny).bits;
        continue;
      }
      if (link.others_allow) allow |= parse_crudlify(*link.others_allow).bits;
      if (link.others_deny) deny |= parse_crudlify(*link.others_deny).bits;
    }
    // Deny beats allow within the level; unmentioned letters keep their value.
    result = static_cast<std::uint8_t>((result | allow) & ~deny);
    return {};
  };
  ZARN_TRY(for_each_ancestor(p, apply));
  return CrudlifyFlags{result};
}

core::Result<bool> resolve_permission(storage::StorageEngine& engine, GroupsOfUserCache& groups,
                                      const Uuid& user_id, std::string_view path, CrudlifyOp op) {
  if (user_id.is_nil()) return true;
  const CrudlifyFlags flags = ZARN_TRY(resolve_flags(engine, groups, user_id, path));
  return flags.allows(op);
}

core::Result<bool> check_permission(storage::StorageEngine& engine, GroupsOfUserCache& groups,
                                    const Uuid& user_id, std::string_view path, CrudlifyOp op) {
  if (ZARN_TRY(resolve_permission(engine, groups, user_id, path, op))) return true;
  if (path.ends_with('/')) return false;
  std::string as_dir(path);
  as_dir += '/';
  return resolve_permission(engine, groups, user_id, as_dir, op);
}

}  // namespace zarndb::system
