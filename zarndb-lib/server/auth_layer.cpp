#include "zarndb-lib/server/auth_layer.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "zarndb-lib/auth/access_decisions.h"
#include "zarndb-lib/auth/jwt.h"
#include "zarndb-lib/auth/provider.h"
#include "zarndb-lib/auth/request_caches.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/metrics/metrics.h"

namespace zarndb::server {

namespace {

using auth::kAuthLogTarget;

struct ValidationCounters {
  metrics::Counter success = metrics::counter("zarndb_auth_validations_total", {{"result", "success"}});
  metrics::Counter invalid = metrics::counter("zarndb_auth_validations_total", {{"result", "invalid"}});
  metrics::Counter missing = metrics::counter("zarndb_auth_validations_total", {{"result", "missing_header"}});
  metrics::Counter scope = metrics::counter("zarndb_auth_validations_total", {{"result", "scope_violation"}});
};
ValidationCounters& counters() {
  static ValidationCounters c;
  return c;
}

// Set on a request whose token this layer accepted.
struct Authenticated {
  bool from_query = false;
};

// A token in a URL must not be cached or leak through the Referer.
void set_query_token_headers(http::Response& response) {
  response.headers.set("cache-control", "no-store");
  response.headers.set("referrer-policy", "no-referrer");
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(core::now_ms() / 1000); }

http::Task<http::Response> authenticate(const AppState& state, http::Request& request, const http::Next& next) {
  if (!state.auth_provider || !state.auth_provider->is_enabled() || !state.jwt_manager) {
    request.ext.insert(auth::disabled_claims(now_seconds()));
    co_return co_await next(request);
  }
  // The file routes pass this layer twice; the inner pass finds the outer
  // one's claims of this very request and only counts.
  if (const Authenticated* done = request.ext.get<Authenticated>(); done && request.ext.get<auth::TokenClaims>()) {
    counters().success.increment();
    if (!done->from_query) co_return co_await next(request);
    http::Response response = co_await next(request);
    set_query_token_headers(response);
    co_return response;
  }
  std::optional<auth::PresentedToken> presented = auth::presented_token(request);
  if (!presented) {
    logging::warn(kAuthLogTarget, "Auth failed: missing or invalid Authorization header");
    counters().missing.increment();
    co_return access_error_reply(401, "Missing or invalid Authorization header");
  }
  auto claims = auth::verify_token(*state.jwt_manager, state.token_cache.get(), presented->token, now_seconds());
  if (!claims) {
    logging::warn(kAuthLogTarget, "JWT validation failed", {logging::field("reason", claims.error())});
    counters().invalid.increment();
    co_return access_error_reply(401, "Invalid or expired token");
  }
  // A peer token serves the two data exchanges of a pull only, and those
  // authenticate themselves: behind this layer (a stolen one could add a
  // peer or start pulls) it is refused everywhere.
  if (claims->scope && *claims->scope == auth::kSyncScope) {
    logging::warn(kAuthLogTarget, "Rejected sync-scoped JWT outside the sync data routes",
                  {logging::field("user_id", claims->sub), logging::field("path", request.path)});
    counters().scope.increment();
    co_return access_error_reply(403, "Token scope 'sync' cannot access this endpoint");
  }
  if (logging::enabled(logging::Level::Debug, kAuthLogTarget)) {
    logging::debug(kAuthLogTarget, "JWT validation succeeded", {logging::field("user_id", claims->sub)});
  }
  counters().success.increment();
  request.ext.insert(std::move(*claims));
  request.ext.insert(Authenticated{presented->from_query});
  http::Response response = co_await next(request);
  if (presented->from_query) set_query_token_headers(response);
  co_return response;
}

}  // namespace

http::Response access_error_reply(int status, std::string_view message) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::string(message);
  return http::Response::json(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

http::Middleware auth_middleware(const AppState& state) {
  return [state](http::Request& request, const http::Next& next) { return authenticate(state, request, next); };
}

}  // namespace zarndb::server
