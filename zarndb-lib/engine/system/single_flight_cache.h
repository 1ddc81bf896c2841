#pragma once
// SingleFlightCache: the read-through cache of system records. A missing key
// is loaded once while concurrent readers of that key wait for that load; a
// failed load is not shared (each waiting reader then loads the key itself);
// absence is cached like any value when V can express it.
//
// Guarantees beyond a plain memo table:
// - A loader that fails or throws never wedges its key: the in-flight mark is
//   removed on every exit, so the next reader loads again. A throw becomes an
//   IoError "Cache loader failed: ..." for the caller that ran it.
// - A load that began before an invalidation of its key (or a clear) never
//   stores its result: each key in flight carries a generation that
//   invalidate() bumps, and clear() bumps a cache-wide epoch. The result is
//   still returned to the caller that loaded it.
// - With a capacity, the table stays bounded: inserting into a full table
//   drops the entries not read since the previous sweep (second chance), and
//   arbitrary ones when every entry was read.
//
// Thread-safe. Lock order: a loader mutex may be held while taking
// `entries_mu_` or `in_flight_mu_`; those two are never held together, and no
// cache lock is held while the loader runs or while waiting for a load.
// C++ mutexes carry no poison mark: a holder that throws releases its lock and
// the guarded tables stay valid (each critical section is one map operation
// with the strong guarantee), so there is no "poisoned" state to report.
//
// The five instances of the system, their loaders and their invalidation
// points follow the template. Values that are large or read on every check
// are held as shared immutable objects: a hit hands out a copy of the handle.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <variant>
#include <vector>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/core/thread_annotations.h"
#include "zarndb-lib/engine/system/auth_records.h"
#include "zarndb-lib/engine/system/grants_index.h"
#include "zarndb-lib/engine/system/permission_resolver.h"
#include "zarndb-lib/engine/system/permissions.h"
#include "zarndb-lib/engine/system/system_handle.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/system/uuid.h"

namespace zarndb::storage {
class StorageEngine;
}

namespace zarndb::system {

// A lookup key whose hash the caller computed (StringKeyHash::extend), for
// callers that look up many prefixes of one text.
struct PrehashedKey {
  std::string_view text;
  std::size_t hash = 0;
};

// Hash of string keys; accepts string_view and PrehashedKey lookups without a
// copy. Byte-wise with a random per-process seed (keys come from requests, so
// their buckets must not be predictable), so that the hash of every prefix of
// a text falls out of one pass: state = start(); state = extend(state, bytes)
// for each piece; hash = finish(state).
struct StringKeyHash {
  using is_transparent = void;
  static std::uint64_t start() noexcept { return seed() ^ 0xcbf29ce484222325ULL; }
  static std::uint64_t extend(std::uint64_t state, std::string_view bytes) noexcept {
    for (char c : bytes) state = (state ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    return state;
  }
  static std::size_t finish(std::uint64_t state) noexcept {
    state ^= state >> 33;
    state *= 0xff51afd7ed558ccdULL;
    state ^= state >> 33;
    state *= 0xc4ceb9fe1a85ec53ULL;
    state ^= state >> 33;
    return static_cast<std::size_t>(state);
  }
  std::size_t operator()(std::string_view s) const noexcept { return finish(extend(start(), s)); }
  std::size_t operator()(const PrehashedKey& k) const noexcept { return k.hash; }

 private:
  static std::uint64_t seed() noexcept;
};

struct StringKeyEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  bool operator()(const PrehashedKey& a, std::string_view b) const noexcept { return a.text == b; }
  bool operator()(std::string_view a, const PrehashedKey& b) const noexcept { return a == b.text; }
};

inline constexpr std::string_view kCacheLoaderFailedPrefix = "Cache loader failed: ";

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class SingleFlightCache {
 public:
  using Key = K;
  using Value = V;
  // Receives the tree handle of the call and the key. Runs without any cache lock.
  using Loader = std::function<core::Result<V>(tree::TreeHandle, const K&)>;
  static constexpr std::size_t kUnbounded = 0;

  explicit SingleFlightCache(Loader loader, std::size_t capacity = kUnbounded)
      : loader_(std::move(loader)), capacity_(capacity) {}
  SingleFlightCache(const SingleFlightCache&) = delete;
  SingleFlightCache& operator=(const SingleFlightCache&) = delete;

  // The cached copy, or the loader's result (error included, never cached).
  // Q is K, or a type the transparent Hash and Eq compare with K.
  template <class Q = K>
  [[nodiscard]] core::Result<V> get_or_load(const Q& key, tree::TreeHandle tree) {
    return get_or_load_with(key, tree, loader_);
  }

  // As get_or_load with a loader of the call, for a cache whose loader lives
  // in a layer above it. Every caller of one cache must pass the same loader.
  template <class Q, class L>
  [[nodiscard]] core::Result<V> get_or_load_with(const Q& key, tree::TreeHandle tree, const L& loader);

  // Drops the key's entry; a load of it in flight will not store its result.
  template <class Q = K>
  void invalidate(const Q& key) {
    {
      core::MutexLock lock(in_flight_mu_);
      if (auto it = in_flight_.find(key); it != in_flight_.end()) it->second.generation->fetch_add(1);
    }
    core::WriteLock lock(entries_mu_);
    if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
  }

  // Drops every entry whose key satisfies `pred`, and disowns the loads of
  // such keys in flight.
  template <class Pred>
  void invalidate_if(Pred pred) {
    {
      core::MutexLock lock(in_flight_mu_);
      for (auto& [key, slot] : in_flight_)
        if (pred(key)) slot.generation->fetch_add(1);
    }
    core::WriteLock lock(entries_mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (pred(it->first))
        it = entries_.erase(it);
      else
        ++it;
    }
  }

  // Drops every entry; no load in flight will store its result.
  void clear() {
    epoch_.fetch_add(1);
    core::WriteLock lock(entries_mu_);
    entries_.clear();
  }

  // Hot path of callers that read many keys per request: under one shared
  // lock, calls visit(i, value) for keys[i], keys[i + 1], ... in order while
  // they are cached, and returns the index of the first key that is not
  // (keys.size() when all are). `visit` runs under the table's read lock: it
  // must be short, must not throw and must not call into this cache.
  template <class Q, class F>
  std::size_t visit_cached_run(std::span<const Q> keys, std::size_t from, F&& visit) const {
    core::ReadLock lock(entries_mu_);
    for (std::size_t i = from; i < keys.size(); ++i) {
      auto it = entries_.find(keys[i]);
      if (it == entries_.end()) return i;
      if (!it->second.referenced.load(std::memory_order_relaxed))
        it->second.referenced.store(true, std::memory_order_relaxed);
      visit(i, static_cast<const V&>(it->second.value));
    }
    return keys.size();
  }

  // The cached copy without loading.
  template <class Q = K>
  std::optional<V> peek(const Q& key) const {
    core::ReadLock lock(entries_mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.value;
  }
  std::size_t size() const {
    core::ReadLock lock(entries_mu_);
    return entries_.size();
  }
  std::size_t capacity() const { return capacity_; }
  // Keys with a load in progress (tests: nothing stays marked after a load).
  std::size_t loads_in_flight() const {
    core::MutexLock lock(in_flight_mu_);
    return in_flight_.size();
  }
  // Callers registered for the load of `key` in progress, the one running it
  // included: once a caller counts here it waits for that load (tests).
  std::size_t callers_of_load(const K& key) const {
    std::lock_guard lock(in_flight_mu_);
    auto it = in_flight_.find(key);
    return it == in_flight_.end() ? 0 : it->second.loads;
  }

 private:
  struct Node {
    explicit Node(const V& v) : value(v) {}
    V value;
    // Set by every read; cleared by the eviction sweep.
    mutable std::atomic<bool> referenced{true};
  };

  // The loads of one key in progress.
  struct Slot {
    // The loader mutex of the load others wait for; null when none runs.
    std::shared_ptr<std::mutex> leader;
    std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::size_t loads = 0;
  };

  // What a load saw when it began, to tell whether it may store its result.
  struct Ticket {
    std::shared_ptr<std::atomic<std::uint64_t>> generation;
    std::uint64_t start = 0;
    std::uint64_t epoch = 0;
    void refresh(const std::atomic<std::uint64_t>& cache_epoch) {
      start = generation->load();
      epoch = cache_epoch.load();
    }
    bool fresh(const std::atomic<std::uint64_t>& cache_epoch) const {
      return generation->load() == start && cache_epoch.load() == epoch;
    }
  };

  template <class Q>
  std::optional<V> lookup(const Q& key) const {
    core::ReadLock lock(entries_mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (!it->second.referenced.load(std::memory_order_relaxed))
      it->second.referenced.store(true, std::memory_order_relaxed);
    return it->second.value;
  }

  void insert_locked(const K& key, const V& value) REQUIRES(entries_mu_) {
    if (auto it = entries_.find(key); it != entries_.end()) {
      it->second.value = value;
      it->second.referenced.store(true, std::memory_order_relaxed);
      return;
    }
    if (capacity_ != kUnbounded && entries_.size() >= capacity_) evict_locked();
    entries_.try_emplace(key, value);
  }

  // Brings the table to at most 7/8 of its capacity, so that sweeps stay
  // amortised over capacity/8 inserts.
  void evict_locked() REQUIRES(entries_mu_) {
    const std::size_t keep = capacity_ - std::max<std::size_t>(1, capacity_ / 8);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (!it->second.referenced.exchange(false, std::memory_order_relaxed))
        it = entries_.erase(it);
      else
        ++it;
    }
    for (auto it = entries_.begin(); it != entries_.end() && entries_.size() > keep;) it = entries_.erase(it);
  }

  // Leaves the key's slot on every exit of a load: removes this load, the
  // leader mark when it is ours, and the slot with its last load; then
  // releases our loader mutex, which wakes the waiters.
  class LoadGuard {
   public:
    LoadGuard(SingleFlightCache& cache, const K& key) : cache_(cache), key_(key) {}
    LoadGuard(const LoadGuard&) = delete;
    LoadGuard& operator=(const LoadGuard&) = delete;
    ~LoadGuard() {
      if (registered_) {
        core::MutexLock lock(cache_.in_flight_mu_);
        if (auto it = cache_.in_flight_.find(key_); it != cache_.in_flight_.end()) {
          Slot& slot = it->second;
          if (leader_ && slot.leader == leader_) slot.leader.reset();
          if (--slot.loads == 0) cache_.in_flight_.erase(it);
        }
      }
      if (leader_lock_.owns_lock()) leader_lock_.unlock();
    }
    // Called under in_flight_mu_ once this load is counted in its slot.
    void registered() { registered_ = true; }
    // Keeps the locked loader mutex of the load others wait for.
    void lead(std::shared_ptr<std::mutex> mu, std::unique_lock<std::mutex> lock) {
      leader_ = std::move(mu);
      leader_lock_ = std::move(lock);
    }

   private:
    SingleFlightCache& cache_;
    const K& key_;
    bool registered_ = false;
    std::shared_ptr<std::mutex> leader_;
    std::unique_lock<std::mutex> leader_lock_;
  };

  template <class L>
  static core::Result<V> run_loader(const L& loader, tree::TreeHandle tree, const K& key) {
    try {
      return loader(tree, key);
    } catch (const std::exception& e) {
      return core::fail(core::EngineError::io(std::string(kCacheLoaderFailedPrefix) + e.what()));
    } catch (...) {
      return core::fail(core::EngineError::io(std::string(kCacheLoaderFailedPrefix) + "unknown exception"));
    }
  }

  Loader loader_;
  const std::size_t capacity_;

  mutable core::SharedMutex entries_mu_;
  std::unordered_map<K, Node, Hash, Eq> entries_ GUARDED_BY(entries_mu_);

  mutable core::Mutex in_flight_mu_;
  std::unordered_map<K, Slot, Hash, Eq> in_flight_ GUARDED_BY(in_flight_mu_);

  std::atomic<std::uint64_t> epoch_{0};
};

template <class K, class V, class Hash, class Eq>
template <class Q, class L>
core::Result<V> SingleFlightCache<K, V, Hash, Eq>::get_or_load_with(const Q& key, tree::TreeHandle tree,
                                                                   const L& loader) {
  if (std::optional<V> hit = lookup(key)) return std::move(*hit);

  const K owned(key);
  Ticket ticket;
  std::shared_ptr<std::mutex> wait_on;
  LoadGuard guard(*this, owned);
  // Locked before it is published, so no later reader can take it first, and
  // before in_flight_mu_, which keeps to the lock order.
  auto mine = std::make_shared<std::mutex>();
  std::unique_lock<std::mutex> mine_lock(*mine);
  {
    core::MutexLock lock(in_flight_mu_);
    Slot& slot = in_flight_[owned];
    ++slot.loads;
    guard.registered();
    ticket.generation = slot.generation;
    ticket.refresh(epoch_);
    if (slot.leader) {
      wait_on = slot.leader;
    } else {
      slot.leader = mine;
      guard.lead(std::move(mine), std::move(mine_lock));
    }
  }

  if (wait_on) {
    if (mine_lock.owns_lock()) mine_lock.unlock();
    { std::lock_guard wait(*wait_on); }
    if (std::optional<V> hit = lookup(owned)) return std::move(*hit);
    // The load failed, or its key was invalidated meanwhile: load privately.
    // What we read from here on is no older than this point.
    ticket.refresh(epoch_);
  }

  core::Result<V> result = run_loader(loader, tree, owned);
  if (result) {
    core::WriteLock lock(entries_mu_);
    if (ticket.fresh(epoch_)) {
      try {
        insert_locked(owned, *result);
      } catch (...) {
        // Out of memory while caching: the caller still gets its value.
      }
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// The instances.
//
// Owners: each open database holds its path-permissions, index-configuration
// and grants caches (SystemCaches, reached through its SystemHandle); the
// application state holds the groups-of-user and API-key caches.
// Directory keys are normalised paths: the root "/", others without a
// trailing "/", so that a load and a later invalidation meet.

inline constexpr std::size_t kDefaultDirectoryCacheCapacity = 65536;
inline constexpr std::size_t kDefaultGroupsCacheCapacity = 65536;
inline constexpr std::size_t kDefaultApiKeyCacheCapacity = 65536;

// The directory key of a path: normalised, trailing "/" dropped, "" as "/".
std::string cache_dir_key(std::string_view dir);
// Whether `dir` is its own directory key ("/", or "/seg/seg" without empty,
// "." or ".." segments and without NUL). Prefixes of such a text that end
// before a "/" are keys too.
bool is_cache_dir_key(std::string_view dir);

// The names of a user's groups in listing order, with a sorted index for the
// membership test.
class UserGroups {
 public:
  UserGroups() = default;
  explicit UserGroups(std::vector<std::string> names);
  // Refers into itself: not copyable (held as a shared immutable value).
  UserGroups(const UserGroups&) = delete;
  UserGroups& operator=(const UserGroups&) = delete;
  const std::vector<std::string>& names() const { return names_; }
  bool empty() const { return names_.empty(); }
  // Exact, case-sensitive.
  bool contains(std::string_view name) const;
  // The names with their StringKeyHash, for lookups in tables keyed by group.
  const std::vector<PrehashedKey>& hashed() const { return hashed_; }

 private:
  std::vector<std::string> names_;
  std::vector<std::uint32_t> sorted_;  // indexes into names_, in byte order of the names
  std::vector<PrehashedKey> hashed_;   // refers into names_
};
using GroupNames = std::shared_ptr<const UserGroups>;

// User id -> the names of the groups the user belongs to (empty when the
// user has no record). Loader: SystemStore::groups_for_user.
class GroupsOfUserCache : public SingleFlightCache<Uuid, GroupNames> {
 public:
  explicit GroupsOfUserCache(std::size_t capacity = kDefaultGroupsCacheCapacity);
  // A cache with another loader (tests, tools).
  GroupsOfUserCache(Loader loader, std::size_t capacity);

  [[nodiscard]] core::Result<GroupNames> get_groups_of_user(const Uuid& user_id, tree::TreeHandle tree) {
    return get_or_load(user_id, tree);
  }
  void clear_groups_of_user() { clear(); }
};

// Key id text -> the API key record; none when the text is not a UUID or no
// key has that id (cached as such). Loader: SystemStore::load_api_key_for_cache.
class ApiKeyCache
    : public SingleFlightCache<std::string, std::optional<ApiKeyRecord>, StringKeyHash, StringKeyEq> {
 public:
  explicit ApiKeyCache(std::size_t capacity = kDefaultApiKeyCacheCapacity);
  ApiKeyCache(Loader loader, std::size_t capacity);

  // Key ids that read as UUIDs are keyed by their hyphenated lower-case form,
  // so that a revocation names the entry whatever form a token carried.
  [[nodiscard]] core::Result<std::optional<ApiKeyRecord>> get_api_key(std::string_view key_id,
                                                                      tree::TreeHandle tree);
  void invalidate_api_key(std::string_view key_id);
  void clear_api_keys() { clear(); }
};

// Directory -> its permissions file in the form the resolver applies, null
// when it has none (cached as such). Loader: SystemStore::load_path_permissions.
// Bounded: request paths name the directories.
class PathPermissionsCache : public SingleFlightCache<std::string, std::shared_ptr<const CompiledPermissions>,
                                                      StringKeyHash, StringKeyEq> {
 public:
  explicit PathPermissionsCache(std::size_t capacity = kDefaultDirectoryCacheCapacity);
  PathPermissionsCache(Loader loader, std::size_t capacity);

  // `dir` is turned into its directory key first (no copy when it is one).
  [[nodiscard]] core::Result<std::shared_ptr<const CompiledPermissions>> get_path_permissions(
      std::string_view dir, tree::TreeHandle tree);
  void invalidate_path_permissions(std::string_view dir) { invalidate(cache_dir_key(dir)); }
  // The directory and every directory below it.
  void invalidate_path_permissions_below(std::string_view dir);
  void clear_path_permissions() { clear(); }
};

// Directory -> its parsed index configuration (type-erased: the indexing
// subsystem that parses it sits above this library), null when the
// directory has no .zarndb-config/indexes.json. The loader comes with the
// call; every caller passes the indexing subsystem's parser for one type.
class IndexConfigCache
    : public SingleFlightCache<std::string, std::shared_ptr<const void>, StringKeyHash, StringKeyEq> {
 public:
  explicit IndexConfigCache(std::size_t capacity = kDefaultDirectoryCacheCapacity);

  // `parse(ByteView) -> core::Result<Config>`.
  template <class Config, class Parse>
  [[nodiscard]] core::Result<std::shared_ptr<const Config>> get_index_config(std::string_view dir,
                                                                             tree::TreeHandle tree,
                                                                             const Parse& parse) {
    auto loader = [&parse](tree::TreeHandle e,
                           const std::string& d) -> core::Result<std::shared_ptr<const void>> {
      std::optional<Config> config = ZARN_TRY((SystemStore::load_index_config_for_dir<Config>(e, d, parse)));
      if (!config) return std::shared_ptr<const void>();
      return std::shared_ptr<const void>(std::make_shared<const Config>(std::move(*config)));
    };
    std::shared_ptr<const void> value = ZARN_TRY(get_or_load_with(cache_dir_key(dir), tree, loader));
    return std::static_pointer_cast<const Config>(value);
  }
  void invalidate_index_config(std::string_view dir) { invalidate(cache_dir_key(dir)); }
  void invalidate_index_configs_below(std::string_view dir);
  void clear_index_configs() { clear(); }
};

// The one grants index of the database, under the empty key. Loader:
// build_grants_index.
class GrantsIndexCache : public SingleFlightCache<std::monostate, std::shared_ptr<const GrantsIndex>> {
 public:
  GrantsIndexCache();
  explicit GrantsIndexCache(Loader loader);

  [[nodiscard]] core::Result<std::shared_ptr<const GrantsIndex>> get_grants_index(tree::TreeHandle tree) {
    return get_or_load(std::monostate{}, tree);
  }
  void clear_grants_index() { clear(); }
};

// The three caches of one open database: made empty when it opens, released
// when it closes, shared by everyone using it.
struct SystemCaches {
  std::shared_ptr<PathPermissionsCache> path_permissions = std::make_shared<PathPermissionsCache>();
  std::shared_ptr<IndexConfigCache> index_configs = std::make_shared<IndexConfigCache>();
  std::shared_ptr<GrantsIndexCache> grants_index = std::make_shared<GrantsIndexCache>();
};

// --- invalidation points (each after the change was stored successfully) ---

// A directory's permissions file was written or deleted: drops the
// directory's entry and clears the grants index.
void invalidate_after_permissions_change(SystemHandle system, std::string_view dir);

// A file route stored, patched or deleted `path` (normalised here): a
// permissions file drops its directory's entry and the grants index; an
// index configuration drops its directory's entry; an API key record drops
// that key id; a user or group record clears the groups of every user. The
// application caches may be null when the caller has none.
void invalidate_after_file_change(SystemHandle system, GroupsOfUserCache* groups, ApiKeyCache* api_keys,
                                  std::string_view path);

// A whole subtree at `path` appeared, moved or went away (directory delete,
// rename, copy destination, restore): drops the cached permissions and index
// configurations at and below it and clears the grants index, since files of
// either kind may have come or gone with the subtree. Also applies
// invalidate_after_file_change to the path itself.
void invalidate_after_tree_change(SystemHandle system, GroupsOfUserCache* groups,
                                  ApiKeyCache* api_keys, std::string_view path);

// A snapshot was restored: every cache is emptied, in the order path
// permissions, index configurations, grants, groups of users, API keys.
void clear_after_snapshot_restore(SystemHandle system, GroupsOfUserCache* groups,
                                  ApiKeyCache* api_keys);

// Clears the groups-of-user cache whenever a user or group record of `engine`
// is written or deleted through the system store, whatever the route. Holds
// the cache weakly; unsubscribes on destruction.
class AccountChangeSubscription {
 public:
  AccountChangeSubscription(std::shared_ptr<GroupsOfUserCache> cache, const storage::StorageEngine& engine);
  ~AccountChangeSubscription();
  AccountChangeSubscription(const AccountChangeSubscription&) = delete;
  AccountChangeSubscription& operator=(const AccountChangeSubscription&) = delete;

 private:
  std::uint64_t id_ = 0;
};

}  // namespace zarndb::system
