// POST /auth/magic-link makes a one-time sign-in code for an e-mail address
// (only its digest is stored; nothing is sent anywhere) and GET
// /auth/magic-link/verify trades the code, once, for an access token.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarndb-lib/auth/api_key.h"
#include "zarndb-lib/auth/jwt.h"
#include "zarndb-lib/auth/rate_limiter.h"
#include "zarndb-lib/auth/refresh.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/random.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/system/auth_records.h"
#include "zarndb-lib/engine/system/user.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/metrics/metrics.h"
#include "zarndb-lib/server/routes/auth_route_parts.h"
#include "zarndb-lib/server/routes/auth_routes.h"
#include "zarndb-lib/server/routes/file_errors.h"

namespace zarndb::server::routes::auth_parts {

namespace {

namespace SystemStore = system::SystemStore;

constexpr std::string_view kRateLimitHits = "zarndb_auth_rate_limit_hits_total";
constexpr std::chrono::seconds kLinkLifetime{600};
constexpr std::string_view kVerifyPath = "/auth/magic-link/verify?code=";
constexpr std::string_view kRequestNew = " Request a new one via POST /auth/magic-link";

// Limiter keys. The limiter is shared with the token exchange ("token:" +
// key prefix); an address is any text, so it gets a namespace of its own:
// otherwise a request for the address "token:<prefix>" would spend that API
// key's sign-in attempts, and one for a client key another client's.
constexpr std::string_view kAddressKeyPrefix = "magic:";
constexpr std::string_view kClientKeyPrefix = "magic-client:";

struct MagicLinkRequest {
  std::string email;
};

std::vector<JsonMember<MagicLinkRequest>> magic_link_request_members() {
  return {json_member::required("email", &MagicLinkRequest::email)};
}

// One lock per code for the whole load, check and mark: of simultaneous
// verifications of one code exactly one consumes it.
auth::KeyedMutex& magic_link_locks() {
  static auth::KeyedMutex locks;
  return locks;
}

http::Response accepted_reply() {
  nlohmann::json body = nlohmann::json::object();
  body["message"] = "If an account exists, a login link has been sent.";
  return http::Response::json(200, body.dump());
}

http::Response signed_in_reply(const std::string& token) {
  nlohmann::json body = nlohmann::json::object();
  body["expires_in"] = kAccessTokenMaxSeconds;
  body["token"] = token;
  return http::Response::json(200, body.dump());
}

// The limiter's refusal for either key; nothing else happens for it.
std::optional<http::Response> over_limit(auth::RateLimiter& limiter, std::string_view key) {
  const auth::RateLimitDecision decision = limiter.check(key);
  if (decision.allowed) return std::nullopt;
  metrics::counter(kRateLimitHits).increment();
  return error_reply(429, "Rate limit exceeded. Retry after " + std::to_string(decision.retry_after_secs) +
                              " seconds.");
}

// Stores the record; a failure is logged and otherwise changes nothing (the
// reply is the same either way).
void store_link(tree::TreeHandle tree, const events::RequestContext& ctx,
                const system::MagicLinkRecord& record) {
  if (auto stored = SystemStore::store_magic_link(tree, ctx, record.code_hash, record); !stored) {
    logging::error(kLogTarget, "Failed to store magic link: " + stored.error().message());
  }
}

void log_link(const std::string& email, const std::string& code) {
  if (magic_link_logging_enabled()) {
    logging::debug(kLogTarget, "Magic link generated (ZARNDB_LOG_MAGIC_LINKS enabled — dev only)",
                   {logging::field("email", email), logging::field("magic_link_url", std::string(kVerifyPath) + code)});
  } else {
    logging::debug(kLogTarget, "Magic link generated (URL not logged; set ZARNDB_LOG_MAGIC_LINKS=1 to log)",
                   {logging::field("email", email)});
  }
}

// What a verification came to before the token is signed: the user to sign
// in, or the refusal (its log line written).
struct Verified {
  std::optional<system::User> user;
  int status = 401;
  std::string message;
};

Verified refused(int status, std::string message) { return Verified{std::nullopt, status, std::move(message)}; }

// The record's checks and its consumption as one step under the code's lock,
// then the account. Blocking.
Verified consume_and_find_user(tree::TreeHandle tree, const events::RequestContext& ctx,
                               const std::string& code_hash) {
  std::string email;
  {
    auth::KeyedMutex::Guard guard = magic_link_locks().lock(code_hash);
    auto loaded = SystemStore::load_magic_link(tree, code_hash);
    if (!loaded) {
      logging::error(kLogTarget, "Failed to look up magic link: " + loaded.error().message());
      return refused(401, "Failed to verify magic link." + std::string(kRequestNew));
    }
    if (!*loaded) return refused(401, "Invalid or expired magic link." + std::string(kRequestNew));
    const system::MagicLinkRecord& link = **loaded;
    if (link.is_used) {
      return refused(401,
                     "Magic link already used. Each link can only be used once — request a new one via POST "
                     "/auth/magic-link");
    }
    if (link.expires_at < sign_in_now()) return refused(401, "Magic link expired." + std::string(kRequestNew));
    if (auto marked = SystemStore::mark_magic_link_used(tree, ctx, code_hash); !marked) {
      logging::error(kLogTarget, "Failed to mark magic link as used: " + marked.error().message());
      return refused(500, "An unexpected error occurred while processing the magic link." + std::string(kCheckHealth));
    }
    email = link.email;
  }

  // The link is used up from here on, whatever the account says.
  auto user = SystemStore::find_user_by_email(tree, email);
  if (!user) {
    logging::error(kLogTarget, "Failed to look up user by email '" + email + "': " + user.error().message());
    return refused(500, "An unexpected error occurred while looking up the user account." + std::string(kCheckHealth));
  }
  if (!*user) {
    logging::warn(kLogTarget, "Magic link verified for '" + email + "' but no user record found");
    return refused(401, "No user account exists for this email address. Contact your administrator to create an account");
  }
  if (!(*user)->is_active) return refused(401, "Account deactivated. Contact your administrator.");
  return Verified{std::move(**user), 200, {}};
}

}  // namespace

http::Task<http::Response> request_magic_link_handler(AppState state, http::Request& request) {
  auto reading = read_json_body<MagicLinkRequest>(request, "MagicLinkRequest", magic_link_request_members());
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body).error();

  // Per client first, so that a client over its limit spends nothing of the
  // address's allowance; then per address.
  if (auto refusal = over_limit(*state.rate_limiter, std::string(kClientKeyPrefix) + request.remote_address)) {
    co_return std::move(*refusal);
  }
  if (auto refusal = over_limit(*state.rate_limiter, std::string(kAddressKeyPrefix) + body->email)) {
    co_return std::move(*refusal);
  }

  const std::string code = core::to_hex(core::random_bytes(32));
  system::MagicLinkRecord record;
  record.code_hash = auth::sha256_hex(code);
  record.email = body->email;
  record.created_at = sign_in_now();
  record.expires_at = record.created_at + kLinkLifetime;
  record.is_used = false;

  auto store = [db = state.database, ctx = system_context(state), record = std::move(record)] {
    store_link(db->tree(), ctx, record);
    return true;
  };
  auto storing = run_job(std::move(store));
  auto stored = co_await std::move(storing);
  if (!stored) logging::error(kLogTarget, "Failed to store magic link: " + stored.error());

  log_link(body->email, code);
  co_return accepted_reply();
}

http::Task<http::Response> verify_magic_link_handler(AppState state, http::Request& request) {
  auto query = read_query(request, {"code"});
  if (!query) co_return std::move(query).error();
  const std::string* code = query->get("code");
  if (code == nullptr) co_return query_error_response("missing field `code`");

  auto verify = [db = state.database, ctx = system_context(state), hash = auth::sha256_hex(*code)] {
    return consume_and_find_user(db->tree(), ctx, hash);
  };
  auto verifying = run_job(std::move(verify));
  auto verified = co_await std::move(verifying);
  if (!verified) {
    logging::error(kLogTarget, "Failed to verify magic link: " + verified.error());
    co_return error_reply(500, "An unexpected error occurred while processing the magic link." +
                                   std::string(kCheckHealth));
  }
  if (!verified->user) co_return error_reply(verified->status, std::move(verified->message));

  const std::int64_t now_s = unix_s(sign_in_now());
  auth::TokenClaims claims;
  claims.sub = verified->user->user_id.to_string();
  claims.iss = std::string(auth::kTokenIssuer);
  claims.iat = now_s;
  claims.exp = now_s + kAccessTokenMaxSeconds;
  auto token = state.jwt_manager->create_token(claims);
  if (!token) {
    logging::error(kLogTarget, "Failed to create JWT: " + token.error());
    co_return error_reply(500, "Failed to create JWT after magic link verification." + std::string(kCheckHealth));
  }
  co_return signed_in_reply(*token);
}

}  // namespace zarndb::server::routes::auth_parts
