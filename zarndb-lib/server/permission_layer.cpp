/*
 * Decides whether an authenticated request may go on to its handler. The middleware sends a
 * guarded path through guarded, which checks the path, the key, the account and then the
 * permissions, and any other path through unguarded, which checks only the key and the account.
 * Whatever gets through leaves by pass, which marks the request so that a second run of the layer
 * skips the checks. Results for the handlers travel in request.ext.
 */
#include "zarndb-lib/server/permission_layer.h"

#include <optional>
#include <string>
#include <utility>

#include "zarndb-lib/auth/access_decisions.h"
#include "zarndb-lib/auth/claims.h"
#include "zarndb-lib/auth/request_caches.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/fuzzy/utf8.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/server/auth_layer.h"

namespace zarndb::server {

namespace {

using auth::kPermissionLogTarget;
using system::CrudlifyOp;

http::Response refusal_reply(const auth::Refusal& refusal) {
  return access_error_reply(refusal.status, refusal.message);
}

std::optional<http::Response> account_refused(const AppState& state, const system::Uuid& user) {
  if (auto refused = auth::account_refusal(state.account_status.get(), state.database->tree(), user)) {
    return refusal_reply(*refused);
  }
  return std::nullopt;
}

// Set on a request this layer let through.
struct Permitted {};

// An ordinary function, not a coroutine: the mark is set at the call, before the inner layers can
// run. A way through that left this out would make the file routes do all the checks twice.
http::Task<http::Response> pass(http::Request& request, const http::Next& next) {
  request.ext.insert(Permitted{});
  return next(request);
}

// Without claims there is nothing to check and the request goes on. A subject that is not a UUID,
// such as one starting with "share:", skips the account check but not the key check.
http::Task<http::Response> unguarded(const AppState& state, http::Request& request, const http::Next& next) {
  const auth::TokenClaims* claims = request.ext.get<auth::TokenClaims>();
  if (claims == nullptr) co_return co_await pass(request, next);
  if (claims->key_id) {
    auth::KeyLookup key = auth::look_up_key(state.auth_provider.get(), state.api_key_cache.get(), *claims);
    if (auto refused = auth::key_refusal(key)) co_return refusal_reply(*refused);
    if (!key.record.rules.empty()) request.ext.insert(auth::ActiveKeyRules{std::move(key.record.rules)});
  }
  if (auto user = system::Uuid::parse(claims->sub)) {
    if (auto refused = account_refused(state, *user)) co_return std::move(*refused);
  }
  co_return co_await pass(request, next);
}

http::Task<http::Response> guarded(const AppState& state, http::Request& request, const http::Next& next) {
  const auth::TokenClaims* attached = request.ext.get<auth::TokenClaims>();
  if (attached == nullptr) co_return access_error_reply(401, "Authentication required");
  // A copy, so that the claims do not depend on request.ext, which gains entries below.
  const auth::TokenClaims claims = *attached;

  // Cuts the first seven characters, the length of "/files/": "/files/docs/a%20b" gives "docs/a
  // b". A shorter path would make substr throw, so is_guarded_path must not accept one.
  const std::string decoded = http::percent_decode(std::string_view(request.path).substr(7));
  if (!fuzzy::is_valid_utf8(decoded)) co_return access_error_reply(400, "Invalid path: not valid UTF-8");
  std::string target = tree::normalize_path(decoded);
  // Puts back the trailing slash of the request, so that "docs/" is judged as "/docs/". The root
  // already ends in one.
  if (decoded.ends_with('/') && target != "/") target += '/';
  const std::string_view relative = std::string_view(target).substr(1);

  if (tree::is_system_path(target)) co_return access_error_reply(404, "Not found: " + target);

  const bool share_caller = claims.sub.starts_with("share:");
  std::optional<system::Uuid> user;
  // A share caller has no user, so user stays empty. It may be dereferenced only below the share
  // branch, which returns in all cases.
  if (!share_caller) {
    user = system::Uuid::parse(claims.sub);
    if (!user) {
      logging::warn(kPermissionLogTarget, "Rejecting request: sub is not a valid UUID",
                    {logging::field("sub", claims.sub)});
      co_return access_error_reply(403, "Invalid user identity");
    }
  }

  const CrudlifyOp op = auth::op_for_request(request.method, relative, state.database->tree());
  const char letter = system::crudlify_letter(op);

  auth::KeyLookup key = auth::look_up_key(state.auth_provider.get(), state.api_key_cache.get(), claims);
  if (auto refused = auth::key_refusal(key)) co_return refusal_reply(*refused);
  // A key without rules narrows nothing here; the decision is then left to the user's own
  // permissions.
  const bool has_rules = key.outcome == auth::KeyLookup::Outcome::Usable && !key.record.rules.empty();
  if (has_rules) {
    if (!auth::key_rules_permit(key.record.rules, target, letter)) {
      // Answers as for an absent path, not with 403 as the permission check below does.
      co_return access_error_reply(404, "Not found: " + std::string(relative));
    }
    request.ext.insert(auth::ActiveKeyRules{key.record.rules});
  }

  if (share_caller) {
    // The key's rules are all that grants a share caller access, since neither the account nor the
    // permission check follows. Without rules it must therefore be refused.
    if (!has_rules) co_return access_error_reply(403, "Share key has no permission rules");
    co_return co_await pass(request, next);
  }

  if (auto refused = account_refused(state, *user)) co_return std::move(*refused);

  auth::PathAccess access =
      auth::decide_path_access(state.database->system(), *state.group_cache, *user, target, op, claims.sub);
  switch (access.outcome) {
    case auth::PathAccess::Outcome::Allowed:
      co_return co_await pass(request, next);
    case auth::PathAccess::Outcome::Browsing:
      // Allowed only as a way towards shared items: the handler gets the listing through
      // request.ext and has to restrict its answer to it.
      request.ext.insert(std::move(access.listing));
      co_return co_await pass(request, next);
    case auth::PathAccess::Outcome::Failed:
      co_return access_error_reply(500, "Permission check failed");
    case auth::PathAccess::Outcome::Denied:
      break;
  }
  co_return access_error_reply(403, "Permission denied");
}

}  // namespace

http::Middleware permission_middleware(const AppState& state) {
  // The closure owns its copy of the state, and the coroutines take that copy by reference, so the
  // middleware must outlive the tasks it returns.
  return [state](http::Request& request, const http::Next& next) -> http::Task<http::Response> {
    // The file routes pass this layer twice: the inner pass of a request the
    // outer one allowed (same request, same claims) has nothing to add.
    if (request.ext.get<Permitted>() != nullptr) return next(request);
    if (auth::is_guarded_path(request.path)) return guarded(state, request, next);
    return unguarded(state, request, next);
  };
}

}  // namespace zarndb::server
