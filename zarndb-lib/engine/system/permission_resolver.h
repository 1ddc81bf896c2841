#pragma once
// The permission resolver: may this user perform this operation on this path?
// The answer comes from the permissions files of the path's ancestor
// directories, applied from the root down, and from the names of the user's
// groups:
// - within one directory deny beats allow, whatever the order of the links
//   and whether a letter came from a member part or an others part;
// - a deeper directory overrides a shallower one letter by letter; letters a
//   directory does not mention keep the value from above;
// - nothing is allowed by default; the root user (nil UUID) is allowed
//   everything without any lookup.
// A permissions file that cannot be read or parsed fails every check below
// its directory with that error; it is never read as allow or deny.
//
// Stateless and lock-free itself; every lookup goes through the caches (the
// groups-of-user cache of the caller, the path-permissions cache of the
// engine), so a check that started before a write may see the old links.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/system/permissions.h"
#include "zarndb-lib/engine/system/system_handle.h"
#include "zarndb-lib/engine/system/uuid.h"

namespace zarndb::system {

class GroupsOfUserCache;
class UserGroups;

// What one directory's links grant and deny to one caller for one path.
struct LevelSets {
  std::uint8_t allow = 0;
  std::uint8_t deny = 0;
};

// A directory's permissions file as the resolver applies it (the value of the
// path-permissions cache): the record as stored, its letter patterns read
// once, and for files with many links the member parts grouped by group
// name, so that a check costs the caller's groups rather than the links.
// Immutable; not copyable (it refers into its own record).
class CompiledPermissions {
 public:
  explicit CompiledPermissions(PathPermissions record);
  CompiledPermissions(const CompiledPermissions&) = delete;
  CompiledPermissions& operator=(const CompiledPermissions&) = delete;

  const PathPermissions& record() const { return record_; }

  // The allow and deny sets of the links of directory `dir` for a caller in
  // `groups` asking about `path`: a link whose group the caller is in gives
  // its allow and deny, any other link its others parts; a link narrowed by
  // path_pattern counts only for that direct child of `dir`.
  LevelSets level(std::string_view dir, std::string_view path, const UserGroups* groups) const;

 private:
  struct Letters {
    std::uint8_t allow = 0;
    std::uint8_t deny = 0;
    std::uint8_t others_allow = 0;
    std::uint8_t others_deny = 0;
  };
  void add_link(std::uint32_t i, const UserGroups* groups, LevelSets& sets) const;

  PathPermissions record_;
  std::vector<Letters> letters_;          // per link of record_
  std::vector<std::uint32_t> plain_;      // links without path_pattern
  std::vector<std::uint32_t> narrowed_;   // links with path_pattern
  // Many plain links: member parts by group (an open-addressing table keyed
  // by the group's StringKeyHash, so that a caller's precomputed hashes find
  // them), and the links with others parts.
  struct GroupSlot {
    std::size_t hash = 0;
    std::uint32_t link = kNoLink;  // a link of the group, for its name
    LevelSets sets;
  };
  static constexpr std::uint32_t kNoLink = 0xFFFFFFFFu;
  const GroupSlot* find_group(std::string_view name, std::size_t hash) const;

  bool grouped_ = false;
  std::vector<GroupSlot> by_group_;  // size a power of two, at most half full
  std::vector<std::uint32_t> with_others_;
};

// The directories whose permissions files govern `path`, root first: "/",
// then each prefix of the path's segments but the last (all of them when the
// path ends in "/"). /a/b/c.txt and /a/b/ give /, /a and /a/b; /a gives /.
std::vector<std::string> ancestor_dirs(std::string_view path);

// All eight letters for the path: the result flags after every ancestor
// directory was applied. All set for the root user. `path` should be
// normalised; a missing leading "/" is added.
[[nodiscard]] core::Result<CrudlifyFlags> resolve_flags(SystemHandle system, GroupsOfUserCache& groups,
                                                        const Uuid& user_id, std::string_view path);

// The flag of the operation's letter in resolve_flags.
[[nodiscard]] core::Result<bool> resolve_permission(SystemHandle system, GroupsOfUserCache& groups,
                                                    const Uuid& user_id, std::string_view path, CrudlifyOp op);

// resolve_permission, and when that refuses a path not ending in "/", once
// more with "/" appended, so that a directory named without its trailing
// slash is also judged by its own permissions file.
[[nodiscard]] core::Result<bool> check_permission(SystemHandle system, GroupsOfUserCache& groups,
                                                  const Uuid& user_id, std::string_view path, CrudlifyOp op);

}  // namespace zarndb::system
