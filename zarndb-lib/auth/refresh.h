#pragma once
// Refresh tokens: "zarn_r_" + 64 hex digits of 32 random bytes. Only the
// SHA-256 hex of the whole text is stored, as the name of its
// RefreshTokenRecord. Each token is good for one rotation: rotating revokes
// it and issues a new one with the same subject and key id.
//
// Single use holds under concurrency: the check of a record and its
// revocation run under a per-process mutex keyed by the token hash, so of N
// simultaneous presentations of one token exactly one succeeds. (The server
// is the only process with the database open.)

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zarndb-lib/auth/jwt.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/system/auth_records.h"
#include "zarndb-lib/engine/system/system_handle.h"
#include "zarndb-lib/engine/system/utc_time.h"

namespace zarndb::auth {

class AuthProvider;

inline constexpr std::string_view kRefreshTokenPrefix = "zarn_r_";
inline constexpr std::size_t kRefreshTokenLength = 71;
inline constexpr std::int64_t kRefreshTokenLifetimeSeconds = 2'592'000;  // 30 days
inline constexpr std::int64_t kRefreshedTokenLifetimeSeconds = 604'800;  // 7 days
inline constexpr std::string_view kRoutesLogTarget = "zarndb::server::routes";

// Never fails (a failing random source stops the process).
std::string generate_refresh_token();

struct IssuedRefreshToken {
  std::string text;  // for the client; kept nowhere else
  system::RefreshTokenRecord record;
};

// Makes a token for `subject` (and the key it descends from) valid for 30
// days from `now`, and stores its record under its hash with `ctx`.
[[nodiscard]] core::Result<IssuedRefreshToken> issue_refresh_token(tree::TreeHandle tree,
                                                                   const events::RequestContext& ctx,
                                                                   std::string subject,
                                                                   std::optional<std::string> key_id,
                                                                   system::UtcTime now = system::utc_now());

// What a rotation needs. `tree` holds the refresh-token and user records;
// key records are looked up through `keys` (the provider: in identity-file
// mode they live in its own database). `ctx` is the system context with the
// event bus.
struct RefreshContext {
  tree::TreeHandle tree;
  const AuthProvider& keys;
  const JwtManager& jwt;
  events::RequestContext ctx;
};

// A refused or failed rotation: the HTTP status and the client message.
// The log line, where there is one, has been written.
struct RefreshFailure {
  int status = 401;
  std::string message;
};

struct RefreshedTokens {
  std::string token;  // the new access token (exp - iat = 604800)
  std::int64_t expires_in = kRefreshedTokenLifetimeSeconds;
  std::string refresh_token;  // the new refresh token
};

// The whole exchange of POST /auth/refresh after the body was read: finds the
// record by the hash of the text exactly as presented, checks it, its API key
// (expired from the millisecond of expires_at) and its user (a failed user
// read is a 500, never a pass), revokes it, signs a new access token and
// issues the next refresh token. Blocking: call it on the blocking pool.
[[nodiscard]] std::expected<RefreshedTokens, RefreshFailure> rotate_refresh_token(const RefreshContext& rc,
                                                                                  std::string_view presented);
[[nodiscard]] std::expected<RefreshedTokens, RefreshFailure> rotate_refresh_token_at(const RefreshContext& rc,
                                                                                     std::string_view presented,
                                                                                     system::UtcTime now);

// Mutual exclusion per text key (a token or code hash): holders of different
// keys never wait for each other; an entry lives only while it is held or
// waited for. Thread-safe.
class KeyedMutex {
 public:
  class Guard {
   public:
    Guard(KeyedMutex& owner, std::string key);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    KeyedMutex& owner_;
    std::string key_;
  };

  [[nodiscard]] Guard lock(std::string key) { return Guard(*this, std::move(key)); }
  std::size_t entries() const;

 private:
  struct Entry {
    bool held = false;
    std::size_t users = 0;  // the holder and its waiters
  };
  mutable std::mutex mu_;
  std::condition_variable released_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

}  // namespace zarndb::auth
