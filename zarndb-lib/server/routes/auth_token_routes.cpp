// POST /auth/token (an API key for an access token, and a refresh token on
// request) and POST /auth/refresh (a refresh token for new ones).

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarndb-lib/auth/api_key.h"
#include "zarndb-lib/auth/jwt.h"
#include "zarndb-lib/auth/provider.h"
#include "zarndb-lib/auth/rate_limiter.h"
#include "zarndb-lib/auth/refresh.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/system/user.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/metrics/metrics.h"
#include "zarndb-lib/server/routes/auth_route_parts.h"
#include "zarndb-lib/server/routes/auth_routes.h"
#include "zarndb-lib/server/routes/file_errors.h"

namespace zarndb::server::routes::auth_parts {

namespace {

namespace SystemStore = system::SystemStore;

constexpr std::string_view kExchangesCounter = "zarndb_auth_token_exchanges_total";
constexpr std::string_view kKeyDidNotWork = "That API key didn't work. Please double-check it and try again.";
constexpr std::string_view kOurFault = "Something went wrong on our end. Please try again in a moment.";

struct AuthTokenRequest {
  std::string api_key;
  bool include_refresh = false;
};

struct RefreshTokenRequest {
  std::string refresh_token;
};

// Member lists are built outside the coroutines: g++ 12 mishandles
// temporaries with destructors inside co_await expressions.
std::vector<JsonMember<AuthTokenRequest>> token_request_members() {
  return {json_member::required("api_key", &AuthTokenRequest::api_key),
          json_member::defaulted("include_refresh", &AuthTokenRequest::include_refresh)};
}

std::vector<JsonMember<RefreshTokenRequest>> refresh_request_members() {
  return {json_member::required("refresh_token", &RefreshTokenRequest::refresh_token)};
}

void count_exchange(std::string_view result) {
  metrics::counter(kExchangesCounter, {{"result", std::string(result)}}).increment();
}

http::Response refuse(std::string_view result, int status, std::string_view message) {
  count_exchange(result);
  return error_reply(status, std::string(message));
}

// A plain map: members in key order, "refresh_token" only when issued.
http::Response tokens_reply(std::int64_t expires_in, const std::optional<std::string>& refresh_token,
                            const std::string& token) {
  nlohmann::json body = nlohmann::json::object();
  body["expires_in"] = expires_in;
  if (refresh_token) body["refresh_token"] = *refresh_token;
  body["token"] = token;
  return http::Response::json(200, body.dump());
}

// The token's lifetime: up to seven days, never past the key's expiry in
// whole seconds, 0 when less than a second is left.
std::int64_t exchange_lifetime(std::int64_t key_expires_at_ms, std::int64_t now_s) {
  const std::int64_t remaining = key_expires_at_ms / 1000 - now_s;
  return std::clamp<std::int64_t>(remaining, 0, kAccessTokenMaxSeconds);
}

std::string subject_of(const system::ApiKeyRecord& key) {
  return key.user_id ? key.user_id->to_string() : "share:" + key.key_id.to_string();
}

}  // namespace

http::Task<http::Response> token_exchange_handler(AppState state, http::Request& request) {
  auto reading = read_json_body<AuthTokenRequest>(request, "AuthTokenRequest", token_request_members());
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body).error();

  // Malformed texts are refused before they can touch the limiter.
  auto parsed = auth::parse_api_key(body->api_key);
  if (!parsed) co_return refuse("invalid_key", 401, kKeyDidNotWork);

  // Every well-formed attempt counts against its prefix, successes included.
  if (!state.rate_limiter->check("token:" + parsed->key_id_prefix).allowed) {
    co_return refuse("rate_limited", 429, "Too many authentication attempts for this key. Wait a moment and retry.");
  }

  // Key records live wherever the provider keeps them (the identity
  // database in identity-file mode).
  auto lookup = [provider = state.auth_provider, prefix = parsed->key_id_prefix] {
    return provider->find_api_key_by_prefix(prefix);
  };
  auto looking = run_job(std::move(lookup));
  auto found = co_await std::move(looking);
  if (!found || !*found) {
    const std::string why = !found ? found.error() : (*found).error().message();
    logging::error(kLogTarget, "Failed to look up API key: " + why);
    co_return refuse("error", 500, kOurFault);
  }
  if (!**found) co_return refuse("not_found", 401, kKeyDidNotWork);
  const system::ApiKeyRecord key = std::move(***found);

  // Decided before the hash, so a revoked key costs no Argon2 work.
  if (key.is_revoked) {
    co_return refuse("revoked", 401, "This API key has been revoked. Please contact an administrator for a new one.");
  }

  // On the bounded hashing threads: never on an I/O thread.
  auto verifying = auth::verify_api_key_async(body->api_key, key.key_hash);
  const std::expected<bool, std::string> matches = co_await std::move(verifying);
  if (!matches || !*matches) co_return refuse("invalid_key", 401, kKeyDidNotWork);

  if (auth::api_key_expired(key, unix_ms(sign_in_now()))) {
    co_return refuse("expired", 401, "This API key has expired. Please create a new one.");
  }

  if (key.user_id && !key.user_id->is_nil()) {
    auto read_user = [db = state.database, id = *key.user_id] { return SystemStore::get_user(db->tree(), id); };
    auto reading_user = run_job(std::move(read_user));
    auto user = co_await std::move(reading_user);
    // An unreadable account is not an active one: a deactivated user must
    // not sign in through a failed read.
    if (!user || !*user) {
      const std::string why = !user ? user.error() : (*user).error().message();
      logging::error(kLogTarget, "Failed to look up user for token exchange: " + why);
      co_return refuse("error", 500, kOurFault);
    }
    if (**user && !(**user)->is_active) {
      co_return refuse("inactive", 401, "Account deactivated. Contact your administrator.");
    }
  }

  const std::int64_t now_s = unix_s(sign_in_now());
  const std::int64_t lifetime = exchange_lifetime(key.expires_at, now_s);
  auth::TokenClaims claims;
  claims.sub = subject_of(key);
  claims.iss = std::string(auth::kTokenIssuer);
  claims.iat = now_s;
  claims.exp = now_s + lifetime;
  claims.key_id = key.key_id.to_string();

  auto token = state.jwt_manager->create_token(claims);
  if (!token) {
    logging::error(kLogTarget, "Failed to create JWT: " + token.error());
    co_return error_reply(500, "Failed to create JWT during token exchange." + std::string(kCheckHealth));
  }

  std::optional<std::string> refresh_text;
  if (body->include_refresh) {
    auto issue = [db = state.database, ctx = system_context(state), sub = claims.sub, key_id = claims.key_id] {
      return auth::issue_refresh_token(db->tree(), ctx, sub, key_id, sign_in_now());
    };
    auto issuing = run_job(std::move(issue));
    auto issued = co_await std::move(issuing);
    if (!issued || !*issued) {
      const std::string why = !issued ? issued.error() : (*issued).error().message();
      logging::error(kLogTarget, "Failed to store refresh token: " + why);
      co_return error_reply(500, "Failed to store refresh token during token exchange." + std::string(kCheckHealth));
    }
    refresh_text = std::move((**issued).text);
  }

  count_exchange("success");
  co_return tokens_reply(lifetime, refresh_text, *token);
}

http::Task<http::Response> refresh_handler(AppState state, http::Request& request) {
  auto reading = read_json_body<RefreshTokenRequest>(request, "RefreshTokenRequest", refresh_request_members());
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body).error();

  // The check and the revocation are one step inside the rotation, so of
  // simultaneous presentations of one token only one succeeds.
  auto rotate = [state, presented = std::move(body->refresh_token)] {
    const auth::RefreshContext rc{state.database->tree(), *state.auth_provider, *state.jwt_manager, system_context(state)};
    return auth::rotate_refresh_token_at(rc, presented, sign_in_now());
  };
  auto rotating = run_job(std::move(rotate));
  auto rotated = co_await std::move(rotating);
  if (!rotated) {
    logging::error(kLogTarget, "Failed to revoke old refresh token: " + rotated.error());
    co_return error_reply(500, "An unexpected error occurred while rotating the refresh token." +
                                   std::string(kCheckHealth));
  }
  if (!*rotated) co_return error_reply((*rotated).error().status, (*rotated).error().message);
  const auth::RefreshedTokens& tokens = **rotated;
  co_return tokens_reply(tokens.expires_in, tokens.refresh_token, tokens.token);
}

}  // namespace zarndb::server::routes::auth_parts
