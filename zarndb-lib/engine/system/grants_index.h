#pragma once
// The grants index: for every group, where permission links naming it exist,
// so that a caller holding a grant deep in the tree can browse to it from the
// root although the resolver refuses the directories on the way. Only the
// presence of a grant matters here, reached through the caller's own groups
// (the others parts of a link never make a path reachable).
//
// One index describes the whole database; the database's grants cache holds it
// (built on first use, cleared by every writer of a permissions file).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/system/system_handle.h"
#include "zarndb-lib/engine/system/uuid.h"

namespace zarndb::system {

class GroupsOfUserCache;

// The walk that builds the index: directories at most this many levels below
// the root are searched, and at most this many permission files are indexed.
inline constexpr std::size_t kGrantsWalkMaxDepth = 10;
inline constexpr std::size_t kGrantsWalkMaxFiles = 1000;

// One link of one permissions file; the link's group is the index key.
struct Grant {
  std::string dir;  // the directory whose file holds the link ("/" for the root)
  std::string allow;
  std::string deny;
  std::optional<std::string> others_allow;
  std::optional<std::string> others_deny;
  std::optional<std::string> path_pattern;

  // The path the grant is about: dir, or dir + "/" + path_pattern.
  std::string grant_path() const;
  friend bool operator==(const Grant&, const Grant&) = default;
};

struct GrantsIndex {
  // Group name -> its grants, files in walk order, links in file order.
  std::unordered_map<std::string, std::vector<Grant>> by_group;

  bool empty() const { return by_group.empty(); }
};

// Walks the tree from "/" (system directories are not entered) for files
// named ".zarndb-permissions" within the depth and file limits and indexes
// every link of every file that reads and parses; others are left out. A
// walk that fails gives an empty index. Logs a warning when a limit cut the
// walk short, and when the walk failed. Never fails.
GrantsIndex build_grants_index(tree::TreeHandle tree);

// Whether one of the groups holds a grant at `path` or below it (whole
// segments: a grant on /ab does not cover /a).
bool grants_cover_path(const GrantsIndex& index, const std::vector<std::string>& groups, std::string_view path);

// The direct children of `dir` that lead towards a grant of the groups, in
// no particular order, each once. Grants on `dir` itself add nothing.
std::vector<std::string> grant_child_names(const GrantsIndex& index, const std::vector<std::string>& groups,
                                           std::string_view dir);

// grants_cover_path for the user's groups; always true for the root user.
[[nodiscard]] core::Result<bool> has_grant_at_or_below(SystemHandle system, GroupsOfUserCache& groups,
                                                       const Uuid& user_id, std::string_view path);

// grant_child_names for the user's groups; empty for the root user (whose
// listings are never filtered) and for a user without groups.
[[nodiscard]] core::Result<std::vector<std::string>> filtered_listing_names(SystemHandle system,
                                                                            GroupsOfUserCache& groups,
                                                                            const Uuid& user_id,
                                                                            std::string_view dir);

}  // namespace zarndb::system
