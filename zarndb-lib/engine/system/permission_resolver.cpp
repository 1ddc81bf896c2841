#include "zarndb-lib/engine/system/permission_resolver.h"

#include <optional>
#include <span>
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

// The ancestor directories of `path` (which begins with exactly one "/"),
// root first, as prefixes of the path: each ends just before a "/" that
// separates two of the path's pieces, the last piece counting only when the
// path ends in "/".
void collect_ancestors(std::string_view path, std::vector<std::string_view>& out) {
  out.push_back("/");
  const std::size_t end = trim_trailing_slashes(path).size();
  for (std::size_t i = path.find('/', 1); i != std::string_view::npos && i <= end; i = path.find('/', i + 1))
    out.push_back(path.substr(0, i));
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

struct Scratch {
  std::vector<std::string_view> dirs;
  std::vector<PrehashedKey> keys;
  std::vector<std::string> normal_keys;
};

// The thread's scratch while no other check of this thread uses it, else a
// fresh one; emptied for the holder.
class ScratchLease {
 public:
  ScratchLease() : scratch_(in_use_ ? &own_.emplace() : &thread_scratch_) {
    if (scratch_ == &thread_scratch_) in_use_ = true;
    scratch_->dirs.clear();
    scratch_->keys.clear();
    scratch_->normal_keys.clear();
  }
  ~ScratchLease() {
    if (scratch_ == &thread_scratch_) in_use_ = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch* operator->() const { return scratch_; }

 private:
  static thread_local Scratch thread_scratch_;
  static thread_local bool in_use_;
  std::optional<Scratch> own_;
  Scratch* scratch_;
};
thread_local Scratch ScratchLease::thread_scratch_;
thread_local bool ScratchLease::in_use_ = false;

// Above this many plain links a file is applied through its group map.
constexpr std::size_t kGroupedLinks = 8;

}  // namespace

CompiledPermissions::CompiledPermissions(PathPermissions record) : record_(std::move(record)) {
  letters_.reserve(record_.links.size());
  for (std::uint32_t i = 0; i < record_.links.size(); ++i) {
    const PermissionLink& link = record_.links[i];
    Letters l;
    l.allow = parse_crudlify(link.allow).bits;
    l.deny = parse_crudlify(link.deny).bits;
    if (link.others_allow) l.others_allow = parse_crudlify(*link.others_allow).bits;
    if (link.others_deny) l.others_deny = parse_crudlify(*link.others_deny).bits;
    letters_.push_back(l);
    (link.path_pattern ? narrowed_ : plain_).push_back(i);
  }
  grouped_ = plain_.size() > kGroupedLinks;
  if (!grouped_) return;
  std::size_t size = 16;
  while (size < 2 * plain_.size()) size *= 2;
  by_group_.resize(size);
  for (std::uint32_t i : plain_) {
    const PermissionLink& link = record_.links[i];
    const std::size_t hash = StringKeyHash{}(link.group);
    std::size_t at = hash & (size - 1);
    while (by_group_[at].link != kNoLink &&
           !(by_group_[at].hash == hash && record_.links[by_group_[at].link].group == link.group))
      at = (at + 1) & (size - 1);
    GroupSlot& slot = by_group_[at];
    slot.hash = hash;
    slot.link = i;
    slot.sets.allow |= letters_[i].allow;
    slot.sets.deny |= letters_[i].deny;
    if (link.others_allow || link.others_deny) with_others_.push_back(i);
  }
}

const CompiledPermissions::GroupSlot* CompiledPermissions::find_group(std::string_view name,
                                                                      std::size_t hash) const {
  const std::size_t mask = by_group_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const GroupSlot& slot = by_group_[at];
    if (slot.link == kNoLink) return nullptr;
    if (slot.hash == hash && record_.links[slot.link].group == name) return &slot;
  }
}

void CompiledPermissions::add_link(std::uint32_t i, const UserGroups* groups, LevelSets& sets) const {
  const Letters& l = letters_[i];
  if (groups != nullptr && groups->contains(record_.links[i].group)) {
    sets.allow |= l.allow;
    sets.deny |= l.deny;
  } else {
    sets.allow |= l.others_allow;
    sets.deny |= l.others_deny;
  }
}

LevelSets CompiledPermissions::level(std::string_view dir, std::string_view path, const UserGroups* groups) const {
  LevelSets sets;
  if (!grouped_) {
    for (std::uint32_t i : plain_) add_link(i, groups, sets);
  } else {
    if (groups != nullptr) {
      for (const PrehashedKey& name : groups->hashed()) {
        if (const GroupSlot* slot = find_group(name.text, name.hash)) {
          sets.allow |= slot->sets.allow;
          sets.deny |= slot->sets.deny;
        }
      }
    }
    for (std::uint32_t i : with_others_) {
      if (groups != nullptr && groups->contains(record_.links[i].group)) continue;
      sets.allow |= letters_[i].others_allow;
      sets.deny |= letters_[i].others_deny;
    }
  }
  for (std::uint32_t i : narrowed_)
    if (pattern_applies(dir, path, *record_.links[i].path_pattern)) add_link(i, groups, sets);
  return sets;
}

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

core::Result<CrudlifyFlags> resolve_flags(SystemHandle system, GroupsOfUserCache& groups,
                                          const Uuid& user_id, std::string_view path) {
  if (user_id.is_nil()) return CrudlifyFlags{kAllFlags};
  std::string storage;
  const std::string_view p = rooted(path, storage);

  // Per-thread scratch, so that a check allocates nothing; a check run from
  // inside a cache loader on the same thread gets its own.
  ScratchLease lease;
  std::vector<std::string_view>& dirs = lease->dirs;
  std::vector<PrehashedKey>& keys = lease->keys;
  std::vector<std::string>& normal_keys = lease->normal_keys;
  collect_ancestors(p, dirs);
  if (is_cache_dir_key(trim_trailing_slashes(p))) {
    // Callers pass normal paths, whose ancestors are prefixes of the path and
    // already cache keys: their hashes come from one pass over the path.
    std::uint64_t state = StringKeyHash::start();
    std::size_t hashed = 0;
    for (std::string_view d : dirs) {
      state = StringKeyHash::extend(state, d.substr(hashed));
      hashed = d.size();
      keys.push_back(PrehashedKey{d, StringKeyHash::finish(state)});
    }
  } else {
    // Other spellings are looked up under the key of the directory they name.
    for (std::string_view d : dirs) normal_keys.push_back(cache_dir_key(d));
    for (const std::string& k : normal_keys) keys.push_back(PrehashedKey{k, StringKeyHash{}(k)});
  }

  const GroupNames names = ZARN_TRY(groups.get_groups_of_user(user_id, system));
  PathPermissionsCache& cache = *system.caches().path_permissions;

  std::uint8_t result = 0;
  // Deny beats allow within the level; letters it does not mention keep
  // their value. No lock, no throw: it runs under the cache's read lock.
  auto apply = [&](std::size_t level, const std::shared_ptr<const CompiledPermissions>& perms) {
    if (!perms) return;
    const LevelSets sets = perms->level(dirs[level], p, names.get());
    result = static_cast<std::uint8_t>((result | sets.allow) & ~sets.deny);
  };

  // Cached levels are folded under one read lock; a missing one is loaded
  // on its own, in order.
  const std::span<const PrehashedKey> run(keys);
  for (std::size_t i = 0; i < run.size();) {
    i = cache.visit_cached_run(run, i, apply);
    if (i == run.size()) break;
    const std::shared_ptr<const CompiledPermissions> perms =
        ZARN_TRY(cache.get_path_permissions(run[i].text, system));
    apply(i, perms);
    ++i;
  }
  return CrudlifyFlags{result};
}

core::Result<bool> resolve_permission(SystemHandle system, GroupsOfUserCache& groups,
                                      const Uuid& user_id, std::string_view path, CrudlifyOp op) {
  if (user_id.is_nil()) return true;
  const CrudlifyFlags flags = ZARN_TRY(resolve_flags(system, groups, user_id, path));
  return flags.allows(op);
}

core::Result<bool> check_permission(SystemHandle system, GroupsOfUserCache& groups,
                                    const Uuid& user_id, std::string_view path, CrudlifyOp op) {
  const bool granted = ZARN_TRY(resolve_permission(system, groups, user_id, path, op));
  if (granted) return true;
  if (path.ends_with('/')) return false;
  std::string as_dir(path);
  as_dir += '/';
  return resolve_permission(system, groups, user_id, as_dir, op);
}

}  // namespace zarndb::system
