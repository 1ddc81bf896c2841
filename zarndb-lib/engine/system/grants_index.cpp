/*
 * Builds an in-memory index from group to the grants that permission files in the tree give it,
 * and answers from it whether a user's groups hold a grant at or below a path and which child
 * names lead to one. build_grants_index walks the directories, parses the files found and adds one
 * Grant per link. The two user-level calls at the end take the user's groups from one cache and
 * the index from another, then pass both to the lookups. Those compare paths only; the allow and
 * deny values are carried along but not weighed.
 */
#include "zarndb-lib/engine/system/grants_index.h"

#include <unordered_set>
#include <utility>

#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/system/permissions.h"
#include "zarndb-lib/engine/system/single_flight_cache.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::system {

namespace {

// The leading "/" makes the suffix match a whole file name, and it is cut off with it:
// "/docs/.zarndb-permissions" leaves "/docs".
constexpr std::string_view kPermissionsSuffix = "/.zarndb-permissions";

// Two or more bytes lose every trailing "/"; "/" stays.
std::string_view normal_form(std::string_view path) {
  if (path.size() < 2) return path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string with_leading_slash(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string out = "/";
  out += path;
  return out;
}

struct WalkResult {
  std::vector<std::string> files;  // paths of permission files, in walk order
  bool depth_limited = false;      // a directory below the depth limit was not entered
  bool file_limited = false;       // a file beyond the file limit was found
};

// Depth-first from the root, a subdirectory's files where it stands among its
// siblings. The root's entries are visited with the full depth; a directory
// is entered only while its depth is above 0.
core::Result<WalkResult> walk_permission_files(const tree::DirectoryOps& ops) {
  struct Level {
    std::string path;
    std::vector<tree::ChildEntry> children;
    std::size_t next = 0;
    std::size_t depth = 0;
  };
  WalkResult result;
  std::vector<Level> stack;
  std::vector<tree::ChildEntry> top = ZARN_TRY(ops.list_directory("/"));
  stack.push_back(Level{"/", std::move(top), 0, kGrantsWalkMaxDepth});
  while (!stack.empty()) {
    // The push_back below may move the stack's elements, so this reference must not be used after
    // it and is taken afresh in each round.
    Level& level = stack.back();
    if (level.next == level.children.size()) {
      stack.pop_back();
      continue;
    }
    // next moves on before a subdirectory is pushed, so the parent resumes at the following
    // sibling once that level is popped.
    const tree::ChildEntry& child = level.children[level.next++];
    std::string path = tree::child_path(level.path, child.name);
    switch (child.entry_type) {
      case tree::kChildFile:
      case tree::kChildSymlink:
        if (child.name != kPermissionsFileName) break;
        // Tested before adding, so a tree with exactly the maximum number of files does not set
        // the flag; one more file does and ends the walk.
        if (result.files.size() == kGrantsWalkMaxFiles) {
          result.file_limited = true;
          return result;
        }
        result.files.push_back(std::move(path));
        break;
      case tree::kChildDirectory: {
        // System records hold no permission files that could grant anything.
        if (tree::is_system_path(path)) break;
        // With a limit of 2 the root has depth 2, /a has 1 and /a/b has 0: files in /a/b are still
        // taken, but /a/b/c is not entered. The break leaves only the switch, so the siblings are
        // still visited.
        if (level.depth == 0) {
          result.depth_limited = true;
          break;
        }
        // A listing that fails at any level ends the whole walk with its error, and the files
        // found so far are dropped with it.
        std::vector<tree::ChildEntry> below = ZARN_TRY(ops.list_directory(path));
        const std::size_t depth = level.depth - 1;
        stack.push_back(Level{std::move(path), std::move(below), 0, depth});
        break;
      }
      default:
        break;
    }
  }
  return result;
}

}  // namespace

std::string Grant::grant_path() const {
  if (!path_pattern) return dir;
  // The root already ends in "/", so the general form would give "//name".
  if (dir == "/") return "/" + *path_pattern;
  return dir + "/" + *path_pattern;
}

// Never reports failure to the caller: a failed walk gives an empty index and a warning, and
// reached limits give a partial index with a warning.
GrantsIndex build_grants_index(tree::TreeHandle tree) {
  tree::DirectoryOps ops(tree);
  core::Result<WalkResult> walk = walk_permission_files(ops);
  GrantsIndex index;
  if (!walk) {
    logging::warn(kSystemStoreLogTarget, "Grants index walk failed; the index is empty until it is rebuilt",
                  {logging::field("error", walk.error().message())});
    return index;
  }
  if (walk->depth_limited)
    logging::warn(kSystemStoreLogTarget,
                  "Grants index walk reached its depth limit; permission files in deeper directories are not indexed",
                  {logging::field("max_depth", kGrantsWalkMaxDepth)});
  if (walk->file_limited)
    logging::warn(kSystemStoreLogTarget,
                  "Grants index walk reached its file limit; further permission files are not indexed",
                  {logging::field("max_files", kGrantsWalkMaxFiles)});

  for (const std::string& path : walk->files) {
    core::Result<std::optional<core::Bytes>> bytes = SystemStore::read_raw(tree, path);
    // A file that is gone or cannot be read or parsed is skipped, so the grants of the other files
    // still reach the index.
    if (!bytes || !*bytes) continue;
    core::Result<PathPermissions> record = SystemStore::parse_path_permissions(**bytes);
    if (!record) continue;
    if (!std::string_view(path).ends_with(kPermissionsSuffix)) continue;
    std::string dir = path.substr(0, path.size() - kPermissionsSuffix.size());
    // For the root's own permission file nothing is left after the cut, and "/" stands for it.
    if (dir.empty()) dir = "/";
    for (PermissionLink& link : record->links) {
      // dir is copied because a file may hold several links; the link's other values are moved, as
      // the record is dropped afterwards.
      index.by_group[link.group].push_back(Grant{dir, std::move(link.allow), std::move(link.deny),
                                                 std::move(link.others_allow), std::move(link.others_deny),
                                                 std::move(link.path_pattern)});
    }
  }
  return index;
}

// Looks downwards only: a grant on "/docs" covers the queries "/docs" and "/", but not "/docs/a".
bool grants_cover_path(const GrantsIndex& index, const std::vector<std::string>& groups, std::string_view path) {
  if (groups.empty() || index.empty()) return false;
  const std::string_view q = normal_form(path);
  for (const std::string& group : groups) {
    auto it = index.by_group.find(group);
    if (it == index.by_group.end()) continue;
    for (const Grant& grant : it->second) {
      const std::string full = grant.grant_path();
      const std::string_view g = normal_form(full);
      if (g == q) return true;
      // The root needs its own case, since the test below would look for a "/" at index 1 and find
      // the "d" of "/docs".
      if (q == "/" && g.starts_with('/')) return true;
      // The "/" right after the prefix keeps to whole segments: "/docs/a" lies below "/docs",
      // "/docs2" does not.
      if (g.size() > q.size() && g.starts_with(q) && g[q.size()] == '/') return true;
    }
  }
  return false;
}

// For dir "/docs" a grant on "/docs/a/b" yields "a", and a grant on "/docs" itself yields nothing.
// The set drops duplicates and leaves the names in no fixed order.
std::vector<std::string> grant_child_names(const GrantsIndex& index, const std::vector<std::string>& groups,
                                           std::string_view dir) {
  std::unordered_set<std::string> names;
  const std::string_view q = normal_form(dir);
  for (const std::string& group : groups) {
    auto it = index.by_group.find(group);
    if (it == index.by_group.end()) continue;
    for (const Grant& grant : it->second) {
      const std::string full = grant.grant_path();
      const std::string_view g = full;
      std::string_view rest;
      if (q == "/") {
        if (!(g.starts_with('/') && g.size() > 1)) continue;
        rest = g.substr(1);
      } else {
        // Requires at least one byte after the separator, so a full path of "/docs/" adds no empty
        // name.
        if (!(g.size() > q.size() + 1 && g.starts_with(q) && g[q.size()] == '/')) continue;
        rest = g.substr(q.size() + 1);
      }
      // Without a further "/" find gives npos and the whole rest is the name. A path_pattern is
      // taken as plain text, so its first segment may come out as a name.
      names.emplace(rest.substr(0, rest.find('/')));
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// The root user passes before either cache is asked. For others, having no groups or no index
// means false, while a cache failure is returned as an error.
core::Result<bool> has_grant_at_or_below(SystemHandle system, GroupsOfUserCache& groups,
                                         const Uuid& user_id, std::string_view path) {
  if (user_id.is_nil()) return true;
  const std::string p = with_leading_slash(path);
  GroupNames names = ZARN_TRY(groups.get_groups_of_user(user_id, system));
  if (!names || names->empty()) return false;
  std::shared_ptr<const GrantsIndex> index = ZARN_TRY(system.caches().grants_index->get_grants_index(system));
  return index && grants_cover_path(*index, names->names(), p);
}

core::Result<std::vector<std::string>> filtered_listing_names(SystemHandle system,
                                                              GroupsOfUserCache& groups, const Uuid& user_id,
                                                              std::string_view dir) {
  // The root user gets the same empty list as a user without grants, so callers must tell the two
  // apart by the id.
  if (user_id.is_nil()) return std::vector<std::string>{};
  const std::string d = with_leading_slash(dir);
  GroupNames names = ZARN_TRY(groups.get_groups_of_user(user_id, system));
  if (!names || names->empty()) return std::vector<std::string>{};
  std::shared_ptr<const GrantsIndex> index = ZARN_TRY(system.caches().grants_index->get_grants_index(system));
  if (!index) return std::vector<std::string>{};
  return grant_child_names(*index, names->names(), d);
}

}  // namespace zarndb::system
