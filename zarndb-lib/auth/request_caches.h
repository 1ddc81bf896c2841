#pragma once
// What the two access layers keep between requests so that, once warm, a
// request costs no signature check and no storage read:
//   - verified tokens: the claims of a token whose signature checked out,
//     until the token expires (the manager's key never changes);
//   - account status: whether a user is active, refreshed whenever a user or
//     group record of the served database changes;
//   - the groups-of-user and API-key caches of the system library.
// Revocation is never cached past a change: the key routes invalidate the
// API-key entry, and account changes clear the status cache.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zarndb-lib/auth/claims.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/core/thread_annotations.h"
#include "zarndb-lib/engine/system/single_flight_cache.h"
#include "zarndb-lib/engine/system/uuid.h"

namespace zarndb::storage {
class StorageEngine;
}

namespace zarndb::auth {

class VerifiedTokenCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 65536;
  explicit VerifiedTokenCache(std::size_t capacity = kDefaultCapacity);

  // The claims of `token` when it verified before and has not expired at
  // `now_s` (the expiry rule of verification, leeway included).
  std::optional<TokenClaims> find(std::string_view token, std::int64_t now_s) const;
  void remember(std::string_view token, const TokenClaims& claims);
  std::size_t size() const;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable core::SharedMutex mu;
    std::unordered_map<std::string, TokenClaims, system::StringKeyHash, system::StringKeyEq> tokens GUARDED_BY(mu);
  };
  std::size_t per_shard_;
  std::array<Shard, kShards> shards_;
};

// User id -> whether the account may act (true when the user has no record,
// as at sign-in). Loader: SystemStore::get_user.
class AccountStatusCache : public system::SingleFlightCache<system::Uuid, bool> {
 public:
  explicit AccountStatusCache(std::size_t capacity = system::kDefaultGroupsCacheCapacity);
  [[nodiscard]] core::Result<bool> is_active(const system::Uuid& user, tree::TreeHandle tree) {
    return get_or_load(user, tree);
  }
};

// The caches of one application, and the subscriptions that clear the
// account-derived ones when a user or group record of `engine` changes.
struct RequestCaches {
  std::shared_ptr<system::GroupsOfUserCache> groups;
  std::shared_ptr<system::ApiKeyCache> api_keys;
  std::shared_ptr<AccountStatusCache> accounts;
  std::shared_ptr<VerifiedTokenCache> tokens;
  std::shared_ptr<void> subscriptions;  // ends them when the last copy goes
};
RequestCaches make_request_caches(const storage::StorageEngine& engine);

}  // namespace zarndb::auth
