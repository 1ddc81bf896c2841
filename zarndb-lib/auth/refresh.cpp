/*
 * Exchanges a refresh token for a new access token and the next refresh token.
 * rotate_refresh_token_at hashes the presented text, then under a lock for that hash loads the
 * record, tests it, its API key and its user, and revokes it; signing and issuing follow once the
 * lock is released. issue_refresh_token stores a new record under the same kind of hash that a
 * later rotation computes. KeyedMutex supplies the per-hash lock from one mutex and one condition
 * variable shared by its keys.
 */
#include "zarndb-lib/auth/refresh.h"

#include <chrono>
#include <utility>

#include "zarndb-lib/auth/api_key.h"
#include "zarndb-lib/auth/provider.h"
#include "zarndb-lib/core/random.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/system/user.h"
#include "zarndb-lib/engine/system/uuid.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::auth {

namespace {

using system::UtcTime;
namespace SystemStore = system::SystemStore;

constexpr std::string_view kReauth = " Re-authenticate via POST /auth/token";
constexpr std::string_view kCheckHealth = " If this persists, check GET /system/health for system status";

std::unexpected<RefreshFailure> refuse(int status, std::string message) {
  return std::unexpected(RefreshFailure{status, std::move(message)});
}
std::unexpected<RefreshFailure> reauth(std::string_view message) {
  return refuse(401, std::string(message) + std::string(kReauth));
}

void log_error(std::string message) { logging::error(kRoutesLogTarget, message); }

std::int64_t unix_ms(UtcTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
std::int64_t unix_s(UtcTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// One lock per presented token for the whole check-and-revoke.
KeyedMutex& refresh_locks() {
  static KeyedMutex locks;
  return locks;
}

}  // namespace

std::string generate_refresh_token() {
  std::string text(kRefreshTokenPrefix);
  // 32 bytes give 64 digits; with the 7-character prefix that makes the 71 of kRefreshTokenLength.
  text += core::to_hex(core::random_bytes(32));
  return text;
}

core::Result<IssuedRefreshToken> issue_refresh_token(tree::TreeHandle tree, const events::RequestContext& ctx,
                                                     std::string subject, std::optional<std::string> key_id,
                                                     UtcTime now) {
  IssuedRefreshToken issued;
  issued.text = generate_refresh_token();
  system::RefreshTokenRecord& r = issued.record;
  r.token_hash = sha256_hex(issued.text);
  r.user_subject = std::move(subject);
  r.created_at = now;
  r.expires_at = now + std::chrono::seconds(kRefreshTokenLifetimeSeconds);
  r.is_revoked = false;
  r.key_id = std::move(key_id);
  // A failed store returns its error here and the text is dropped with issued, so no token is
  // given out without a record.
  ZARN_TRY(SystemStore::store_refresh_token(tree, ctx, r.token_hash, r));
  return issued;
}

std::expected<RefreshedTokens, RefreshFailure> rotate_refresh_token(const RefreshContext& rc,
                                                                    std::string_view presented) {
  return rotate_refresh_token_at(rc, presented, system::utc_now());
}

std::expected<RefreshedTokens, RefreshFailure> rotate_refresh_token_at(const RefreshContext& rc,
                                                                       std::string_view presented, UtcTime now) {
  const std::string hash = sha256_hex(presented);

  // Declared outside the locked block because the claims and the next token below use its subject
  // and key id.
  system::RefreshTokenRecord record;
  {
    // Two presentations of one token must not both pass the revocation test
    // before either revokes it.
    KeyedMutex::Guard guard = refresh_locks().lock(hash);

    auto loaded = SystemStore::load_refresh_token(rc.tree, hash);
    if (!loaded) {
      log_error("Failed to look up refresh token: " + loaded.error().message());
      return reauth("Failed to look up refresh token.");
    }
    if (!*loaded) return reauth("Invalid refresh token: no matching token found.");
    record = std::move(**loaded);
    if (record.is_revoked) return reauth("Refresh token has been revoked.");
    // The token still passes at the exact instant of expires_at.
    if (record.expires_at < now) return reauth("Refresh token expired.");

    // A token without a key_id skips these checks. Otherwise the key must still exist, unrevoked
    // and unexpired, so revoking an API key also stops the refresh tokens descended from it.
    if (record.key_id) {
      const std::optional<system::Uuid> key_id = system::Uuid::parse(*record.key_id);
      if (!key_id) {
        logging::warn(kRoutesLogTarget, "Refresh token has malformed key_id '" + *record.key_id + "'");
        return reauth("Refresh token is malformed.");
      }
      auto key = rc.keys.get_api_key(*key_id);
      if (!key) {
        const AuthProviderError& e = key.error();
        log_error("Failed to look up API key for refresh: " +
                  (e.kind() == AuthProviderError::Kind::Storage ? e.engine_error().message() : e.message()));
        // Nothing has been revoked yet, so the client can present the same token again after this
        // 500.
        return refuse(500, "Failed to validate API key during refresh");
      }
      if (!*key) return reauth("Issuing API key no longer exists.");
      if ((*key)->is_revoked) return reauth("API key has been revoked.");
      if (api_key_expired(**key, unix_ms(now))) return reauth("API key has expired.");
    }

    // The user is looked up only when the subject is a UUID other than nil, the root user's id.
    if (auto user_id = system::Uuid::parse(record.user_subject);
        user_id && !user_id->is_nil()) {
      auto user = SystemStore::get_user(rc.tree, *user_id);
      if (!user) {
        // Unknown is not "active": a deactivated account must not slip
        // through a failed read.
        log_error("Failed to look up user for refresh: " + user.error().message());
        return refuse(500, "An unexpected error occurred while looking up the user account." +
                               std::string(kCheckHealth));
      }
      if (*user && !(*user)->is_active) return refuse(401, "Account deactivated. Contact your administrator.");
    }

    // Still inside the lock, so a second presentation that waited on the same hash loads the
    // record as revoked. From here on the old token is spent, whatever happens below.
    auto revoked = SystemStore::revoke_refresh_token(rc.tree, rc.ctx, hash);
    if (!revoked) {
      log_error("Failed to revoke old refresh token: " + revoked.error().message());
      return refuse(500, "An unexpected error occurred while rotating the refresh token." + std::string(kCheckHealth));
    }
  }

  TokenClaims claims;
  claims.sub = record.user_subject;
  claims.iss = std::string(kTokenIssuer);
  // The same now dates the claims and the next refresh token; an iat of 1700000000 gives an exp of
  // 1700604800.
  claims.iat = unix_s(now);
  claims.exp = claims.iat + kRefreshedTokenLifetimeSeconds;
  claims.key_id = record.key_id;
  auto token = rc.jwt.create_token(claims);
  if (!token) {
    log_error("Failed to create JWT: " + token.error());
    return refuse(500, "Failed to create JWT during token refresh." + std::string(kCheckHealth));
  }

  auto next = issue_refresh_token(rc.tree, rc.ctx, record.user_subject, record.key_id, now);
  if (!next) {
    log_error("Failed to store new refresh token: " + next.error().message());
    return refuse(500, "Failed to store new refresh token during rotation." + std::string(kCheckHealth));
  }
  return RefreshedTokens{std::move(*token), kRefreshedTokenLifetimeSeconds, std::move(next->text)};
}

// --- KeyedMutex ---

KeyedMutex::Guard::Guard(KeyedMutex& owner, std::string key) : owner_(owner), key_(std::move(key)) {
  std::unique_lock lock(owner_.mu_);
  Entry& entry = owner_.entries_[key_];
  // Counted before the wait, so the leaving holder sees users above zero and does not erase the
  // entry this reference points to. Inserting other keys does not move it either, as unordered_map
  // keeps references valid.
  ++entry.users;
  owner_.released_.wait(lock, [&entry] { return !entry.held; });
  entry.held = true;
}

KeyedMutex::Guard::~Guard() {
  {
    std::lock_guard lock(owner_.mu_);
    auto it = owner_.entries_.find(key_);
    it->second.held = false;
    // With a holder and one waiter, users is 2: the holder leaves 1 and the entry stays, then the
    // waiter leaves 0 and removes it.
    if (--it->second.users == 0) owner_.entries_.erase(it);
  }
  // Waiters for different keys share one condition variable; waking just one could pick a waiter
  // for another key, and the right one would sleep on.
  owner_.released_.notify_all();
}

std::size_t KeyedMutex::entries() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace zarndb::auth
