/*
 * Supplies the loaders and keys of the system caches and decides which entries a change makes
 * stale. API key ids and permission directories are brought to one spelling before a lookup, so
 * that differently written names meet in one entry. The functions at the end map a changed file, a
 * changed subtree or a restored snapshot to the caches that depend on it. The group and API key
 * caches come in as pointers that may be null and are then skipped; the rest are reached through
 * system.caches().
 */
#include "zarndb-lib/engine/system/single_flight_cache.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "zarndb-lib/core/random.h"
#include "zarndb-lib/engine/storage/path_keys.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/system/group.h"

namespace zarndb::system {

namespace {

constexpr std::string_view kPermissionsSuffix = "/.zarndb-permissions";
constexpr std::string_view kIndexConfigSuffix = "/.zarndb-config/indexes.json";
// The closing slash of these three prefixes keeps a neighbour such as /.zarndb-system/users-old/
// from matching. Where the folder itself is meant, the slash is cut off again.
constexpr std::string_view kApiKeysPrefix = "/.zarndb-system/api-keys/";
constexpr std::string_view kUsersPrefix = "/.zarndb-system/users/";
constexpr std::string_view kGroupsPrefix = "/.zarndb-system/groups/";

}  // namespace

// Tells whether `dir` is already in the form used as a cache key, so that normalising can be
// skipped. "/" and "/a/b" pass; "", "a", "/a/", "/a//b" and "/a/../b" do not.
bool is_cache_dir_key(std::string_view dir) {
  if (dir.empty() || dir[0] != '/') return false;
  if (dir.size() == 1) return true;
  std::size_t start = 1;
  // Runs one step past the end so that the last segment, which has no slash behind it, is checked
  // too.
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] == '\0') return false;
    if (i == dir.size() || dir[i] == '/') {
      const std::string_view seg = dir.substr(start, i - start);
      if (seg.empty() || seg == "." || seg == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

namespace {

// The directory part of `path` up to its last "/" ("/" for a top-level path).
std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// The character after the prefix must be a slash: for "/a", the key "/a/b" matches and "/ab" does
// not. The root is answered first, since no second slash follows its own.
bool at_or_below(std::string_view key, std::string_view dir) {
  if (dir == "/") return true;
  return key == dir || (key.size() > dir.size() && key.starts_with(dir) && key[dir.size()] == '/');
}

}  // namespace

std::uint64_t StringKeyHash::seed() noexcept {
  // Drawn once per process, so a hash built on it must not be stored or compared across runs.
  static const std::uint64_t seed = core::random_u64();
  return seed;
}

std::string cache_dir_key(std::string_view dir) {
  if (is_cache_dir_key(dir)) return std::string(dir);
  // The directory under which the tree files dir + "/" + name: normalising
  // with a name behind it keeps white space that ends the directory's last
  // segment, as the loaded file's path keeps it.
  std::string probe(dir);
  probe += "/x";
  std::string normal = storage::normalize_path(probe);
  // With nothing left in front of the added "/x" the directory is the root; cutting two characters
  // there would give "" instead of "/".
  if (normal.size() <= 2) return "/";
  normal.resize(normal.size() - 2);
  return normal;
}

// --- UserGroups ---

UserGroups::UserGroups(std::vector<std::string> names) : names_(std::move(names)) {
  // Sorts indexes rather than names, so names_ keeps the order in which it was loaded.
  sorted_.resize(names_.size());
  std::iota(sorted_.begin(), sorted_.end(), 0u);
  std::sort(sorted_.begin(), sorted_.end(), [this](std::uint32_t a, std::uint32_t b) { return names_[a] < names_[b]; });
  hashed_.reserve(names_.size());
  for (const std::string& name : names_) hashed_.push_back(PrehashedKey{name, StringKeyHash{}(name)});
}

bool UserGroups::contains(std::string_view name) const {
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), name,
                             [this](std::uint32_t i, std::string_view n) { return names_[i] < n; });
  // The search stops at the first name not less than the one asked for, which may be a different
  // one: with groups "a" and "b", asking for "aa" lands on "b" and gives false.
  return it != sorted_.end() && names_[*it] == name;
}

// --- the instances ---

GroupsOfUserCache::GroupsOfUserCache(std::size_t capacity)
    : GroupsOfUserCache(
          [](tree::TreeHandle tree, const Uuid& user_id) -> core::Result<GroupNames> {
            std::vector<std::string> names = ZARN_TRY(SystemStore::groups_for_user(tree, user_id));
            return std::make_shared<const UserGroups>(std::move(names));
          },
          capacity) {}

GroupsOfUserCache::GroupsOfUserCache(Loader loader, std::size_t capacity)
    : SingleFlightCache(std::move(loader), capacity) {}

ApiKeyCache::ApiKeyCache(std::size_t capacity)
    : ApiKeyCache(
          [](tree::TreeHandle tree, const std::string& key_id) {
            return SystemStore::load_api_key_for_cache(tree, key_id);
          },
          capacity) {}

ApiKeyCache::ApiKeyCache(Loader loader, std::size_t capacity) : SingleFlightCache(std::move(loader), capacity) {}

namespace {
std::string api_key_cache_key(std::string_view key_id) {
  // Parsing and printing again gives every spelling of a UUID the same key, so an invalidation
  // reaches the entry a lookup made. Other ids are used as they stand.
  if (std::optional<Uuid> id = Uuid::parse(key_id)) return id->to_string();
  return std::string(key_id);
}
}  // namespace

core::Result<std::optional<ApiKeyRecord>> ApiKeyCache::get_api_key(std::string_view key_id,
                                                                   tree::TreeHandle tree) {
  return get_or_load(api_key_cache_key(key_id), tree);
}

void ApiKeyCache::invalidate_api_key(std::string_view key_id) { invalidate(api_key_cache_key(key_id)); }

PathPermissionsCache::PathPermissionsCache(std::size_t capacity)
    : PathPermissionsCache(
          [](tree::TreeHandle tree,
             const std::string& dir) -> core::Result<std::shared_ptr<const CompiledPermissions>> {
            std::optional<PathPermissions> record = ZARN_TRY(SystemStore::load_path_permissions(tree, dir));
            // A null pointer is a successful result meaning that the directory has no permissions
            // file; a failed load is returned as an error instead.
            if (!record) return std::shared_ptr<const CompiledPermissions>();
            return std::make_shared<const CompiledPermissions>(std::move(*record));
          },
          capacity) {}

PathPermissionsCache::PathPermissionsCache(Loader loader, std::size_t capacity)
    : SingleFlightCache(std::move(loader), capacity) {}

core::Result<std::shared_ptr<const CompiledPermissions>> PathPermissionsCache::get_path_permissions(
    std::string_view dir, tree::TreeHandle tree) {
  // Avoids building a string for a directory already in key form. Both branches reach the same
  // entry, because cache_dir_key returns such a directory unchanged.
  if (is_cache_dir_key(dir)) return get_or_load(dir, tree);
  return get_or_load(cache_dir_key(dir), tree);
}

void PathPermissionsCache::invalidate_path_permissions_below(std::string_view dir) {
  const std::string key = cache_dir_key(dir);
  invalidate_if([&key](const std::string& k) { return at_or_below(k, key); });
}

IndexConfigCache::IndexConfigCache(std::size_t capacity)
    : SingleFlightCache(
          [](tree::TreeHandle, const std::string&) -> core::Result<std::shared_ptr<const void>> {
            // Never used: every read names the indexing subsystem's parser.
            return core::fail(core::EngineError::invalid_input("index configuration read without a parser"));
          },
          capacity) {}

void IndexConfigCache::invalidate_index_configs_below(std::string_view dir) {
  const std::string key = cache_dir_key(dir);
  invalidate_if([&key](const std::string& k) { return at_or_below(k, key); });
}

GrantsIndexCache::GrantsIndexCache()
    : GrantsIndexCache([](tree::TreeHandle tree,
                          const std::monostate&) -> core::Result<std::shared_ptr<const GrantsIndex>> {
        return std::make_shared<const GrantsIndex>(build_grants_index(tree));
      }) {}

GrantsIndexCache::GrantsIndexCache(Loader loader) : SingleFlightCache(std::move(loader)) {}

// --- invalidation points ---

void invalidate_after_permissions_change(SystemHandle system, std::string_view dir) {
  SystemCaches& caches = system.caches();
  // One directory is enough here, since each entry holds just that directory's own file. The
  // grants index is a single value for the whole tree and has to go entirely.
  caches.path_permissions->invalidate_path_permissions(dir);
  caches.grants_index->clear_grants_index();
}

void invalidate_after_file_change(SystemHandle system, GroupsOfUserCache* groups, ApiKeyCache* api_keys,
                                  std::string_view path) {
  const std::string p = storage::normalize_path(path);
  SystemCaches& caches = system.caches();
  if (p.ends_with(kPermissionsSuffix)) {
    invalidate_after_permissions_change(system, parent_of(p));
  }
  if (p.ends_with(kIndexConfigSuffix)) {
    const std::string_view config_dir = parent_of(p);  // the .zarndb-config folder
    // Two steps up from the file: /a/.zarndb-config/indexes.json gives /a/.zarndb-config and then
    // /a, the directory the configuration belongs to.
    caches.index_configs->invalidate_index_config(parent_of(config_dir));
  }
  if (api_keys != nullptr && p.starts_with(kApiKeysPrefix)) {
    api_keys->invalidate_api_key(std::string_view(p).substr(p.rfind('/') + 1));
  }
  if (groups != nullptr && (p.starts_with(kUsersPrefix) || p.starts_with(kGroupsPrefix))) {
    // The path of a changed group record does not tell which users it affects, so all entries are
    // dropped.
    groups->clear_groups_of_user();
  }
}

void invalidate_after_tree_change(SystemHandle system, GroupsOfUserCache* groups, ApiKeyCache* api_keys,
                                  std::string_view path) {
  const std::string p = storage::normalize_path(path);
  SystemCaches& caches = system.caches();
  caches.path_permissions->invalidate_path_permissions_below(p);
  caches.index_configs->invalidate_index_configs_below(p);
  caches.grants_index->clear_grants_index();
  // A subtree of the system records may hold keys, users or groups.
  if (api_keys != nullptr && at_or_below(kApiKeysPrefix.substr(0, kApiKeysPrefix.size() - 1), p))
    api_keys->clear_api_keys();
  // The test asks whether the records folder lies at or below the changed path, not the reverse: a
  // change to /.zarndb-system clears the cache here, while one to a single user record does not
  // match and is left to the last call.
  if (groups != nullptr && (at_or_below(kUsersPrefix.substr(0, kUsersPrefix.size() - 1), p) ||
                            at_or_below(kGroupsPrefix.substr(0, kGroupsPrefix.size() - 1), p)))
    groups->clear_groups_of_user();
  // Covers a path that is itself a special file. For /a/.zarndb-permissions the calls above
  // dropped keys at or below that path, but the entry to drop is that of /a.
  invalidate_after_file_change(system, groups, api_keys, p);
}

void clear_after_snapshot_restore(SystemHandle system, GroupsOfUserCache* groups, ApiKeyCache* api_keys) {
  SystemCaches& caches = system.caches();
  caches.path_permissions->clear_path_permissions();
  caches.index_configs->clear_index_configs();
  caches.grants_index->clear_grants_index();
  if (groups != nullptr) groups->clear_groups_of_user();
  if (api_keys != nullptr) api_keys->clear_api_keys();
}

AccountChangeSubscription::AccountChangeSubscription(std::shared_ptr<GroupsOfUserCache> cache,
                                                     const storage::StorageEngine& engine) {
  // A weak reference, so the registered listener does not keep the cache alive; once the cache is
  // gone the listener does nothing.
  std::weak_ptr<GroupsOfUserCache> weak = cache;
  const storage::StorageEngine* watched = &engine;
  id_ = add_account_change_listener([weak, watched](const storage::StorageEngine& changed) {
    // The engine is compared by address only, so changes in another engine leave this cache alone.
    if (&changed != watched) return;
    if (auto c = weak.lock()) c->clear_groups_of_user();
  });
}

AccountChangeSubscription::~AccountChangeSubscription() { remove_account_change_listener(id_); }

}  // namespace zarndb::system
