/*
 * Keeps verified token claims in sharded, locked maps and builds the set of caches that requests
 * share, wired to account changes. A token's hash picks its shard both when it is stored and when
 * it is looked up, so the two sides must hash alike. The account change listener holds the caches
 * weakly and clears account status and group membership, leaving tokens and API keys alone.
 */
#include "zarndb-lib/auth/request_caches.h"

#include <functional>
#include <mutex>
#include <utility>

#include "zarndb-lib/auth/jwt.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/system/user.h"

namespace zarndb::auth {

// The default 65536 gives 4096 entries per shard; a capacity below 16 still gives one.
VerifiedTokenCache::VerifiedTokenCache(std::size_t capacity) : per_shard_(std::max<std::size_t>(1, capacity / kShards)) {}

std::optional<TokenClaims> VerifiedTokenCache::find(std::string_view token, std::int64_t now_s) const {
  const std::size_t h = system::StringKeyHash{}(token);
  const Shard& shard = shards_[h % kShards];
  core::ReadLock lock(shard.mu);
  // Passes the hash already used to pick the shard, so the token is not hashed again.
  auto it = shard.tokens.find(system::PrehashedKey{token, h});
  if (it == shard.tokens.end()) return std::nullopt;
  // Expired entries are only hidden here, since a read lock forbids erasing; they go when their
  // shard is cleared.
  if (it->second.exp < now_s - kExpiryLeewaySeconds) return std::nullopt;
  return it->second;
}

void VerifiedTokenCache::remember(std::string_view token, const TokenClaims& claims) {
  const std::size_t h = system::StringKeyHash{}(token);
  Shard& shard = shards_[h % kShards];
  core::WriteLock lock(shard.mu);
  // A full shard starts over: tokens are re-verified once, nothing is lost.
  if (shard.tokens.size() >= per_shard_) shard.tokens.clear();
  shard.tokens.insert_or_assign(std::string(token), claims);
}

std::size_t VerifiedTokenCache::size() const {
  std::size_t n = 0;
  // Shards are locked one after another, so under concurrent writes the sum is no snapshot.
  for (const Shard& s : shards_) {
    core::ReadLock lock(s.mu);
    n += s.tokens.size();
  }
  return n;
}

AccountStatusCache::AccountStatusCache(std::size_t capacity)
    : SingleFlightCache(
          [](tree::TreeHandle tree, const system::Uuid& user) -> core::Result<bool> {
            std::optional<system::User> found = ZARN_TRY(system::SystemStore::get_user(tree, user));
            return !found || found->is_active;
          },
          capacity) {}

namespace {

class AccountListener {
 public:
  explicit AccountListener(std::function<void(const storage::StorageEngine&)> fn)
      : id_(system::add_account_change_listener(std::move(fn))) {}
  ~AccountListener() { system::remove_account_change_listener(id_); }
  // A copy would remove the same listener id twice.
  AccountListener(const AccountListener&) = delete;
  AccountListener& operator=(const AccountListener&) = delete;

 private:
  std::uint64_t id_;
};

}  // namespace

RequestCaches make_request_caches(const storage::StorageEngine& engine) {
  RequestCaches caches;
  caches.groups = std::make_shared<system::GroupsOfUserCache>();
  caches.api_keys = std::make_shared<system::ApiKeyCache>();
  caches.accounts = std::make_shared<AccountStatusCache>();
  caches.tokens = std::make_shared<VerifiedTokenCache>();
  std::weak_ptr<system::GroupsOfUserCache> groups = caches.groups;
  std::weak_ptr<AccountStatusCache> accounts = caches.accounts;
  const storage::StorageEngine* watched = &engine;
  caches.subscriptions = std::make_shared<AccountListener>([groups, accounts, watched](const storage::StorageEngine& changed) {
    // The engine's address serves only as an identity and is not dereferenced.
    if (&changed != watched) return;
    if (auto g = groups.lock()) g->clear_groups_of_user();
    if (auto a = accounts.lock()) a->clear();
  });
  return caches;
}

}  // namespace zarndb::auth
