/*
 * Decides whether an authenticated request may go on to its handler. Paths under /files/ and
 * /links/, apart from the special endpoints, go through guarded, which maps the method and path to
 * one crudlify operation and tests it against the API key's rules and then the user's permissions.
 * Everything else goes through unguarded, which checks only that the key and account are still
 * usable. Both report to handlers through request extensions: ActiveKeyRules, FilteredListing, and
 * the Permitted mark that makes a second pass a no-op.
 */
#include "zarndb-lib/auth/permission_middleware.h"

#include <array>
#include <set>
#include <utility>
#include <vector>

#include "zarndb-lib/auth/api_key.h"
#include "zarndb-lib/auth/claims.h"
#include "zarndb-lib/auth/middleware.h"
#include "zarndb-lib/auth/provider.h"
#include "zarndb-lib/auth/request_caches.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/engine/fuzzy/utf8.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/system/api_key_rules.h"
#include "zarndb-lib/engine/system/grants_index.h"
#include "zarndb-lib/engine/system/permission_resolver.h"
#include "zarndb-lib/engine/system/single_flight_cache.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::auth {

namespace {

using system::CrudlifyOp;

// Names under /files/ that are operations, not stored paths. They match exactly and whatever the
// method, and skip the path check in guarded.
constexpr std::array<std::string_view, 12> kSpecialEndpoints = {
    "/files/copy",    "/files/query",   "/files/fetch",    "/files/mkdir",
    "/files/share",   "/files/search",  "/files/shares",   "/files/deleted",
    "/files/restore", "/files/download", "/files/share-link", "/files/shared-with-me",
};

std::string_view last_segment(std::string_view p) {
  const auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// The key record behind the claims, through the API-key cache over the
// database that holds key records (the identity database in identity mode).
struct KeyLookup {
  // record is filled only for Revoked, Expired and Usable. NoKey means the token was not made from
  // an API key, which is no reason to refuse it.
  enum class Outcome { NoKey, Failed, NotFound, Revoked, Expired, Usable } outcome = Outcome::NoKey;
  system::ApiKeyRecord record;
};

KeyLookup look_up_key(const server::AppState& state, const TokenClaims& claims) {
  KeyLookup out;
  if (!claims.key_id) return out;
  std::shared_ptr<storage::StorageEngine> keys = state.auth_provider ? state.auth_provider->key_engine() : nullptr;
  // A token that names a key is never let through for want of a place to look it up: it counts as
  // an unknown key and gets 401.
  if (!keys || !state.api_key_cache) {
    out.outcome = KeyLookup::Outcome::NotFound;
    return out;
  }
  auto loaded = state.api_key_cache->get_api_key(*claims.key_id, *keys);
  if (!loaded) {
    logging::error(kPermissionLogTarget,
                   "Failed to load API key " + *claims.key_id + ": " + loaded.error().message());
    out.outcome = KeyLookup::Outcome::Failed;
    return out;
  }
  if (!*loaded) {
    out.outcome = KeyLookup::Outcome::NotFound;
    return out;
  }
  out.record = std::move(**loaded);
  // Revocation is tested first, so a key both revoked and expired is reported as revoked.
  if (out.record.is_revoked) {
    out.outcome = KeyLookup::Outcome::Revoked;
  } else if (api_key_expired(out.record, static_cast<std::int64_t>(core::now_ms()))) {
    out.outcome = KeyLookup::Outcome::Expired;
  } else {
    out.outcome = KeyLookup::Outcome::Usable;
  }
  return out;
}

// The refusal of an unusable key (every route alike); nullopt when usable or none.
std::optional<http::Response> key_refusal(const KeyLookup& key) {
  switch (key.outcome) {
    case KeyLookup::Outcome::Failed:
      return error_reply(500, "Failed to verify API key");
    case KeyLookup::Outcome::NotFound:
      return error_reply(401, "API key not found");
    case KeyLookup::Outcome::Revoked:
      return error_reply(401, "API key has been revoked");
    case KeyLookup::Outcome::Expired:
      return error_reply(401, "API key expired");
    case KeyLookup::Outcome::NoKey:
    case KeyLookup::Outcome::Usable:
      break;
  }
  return std::nullopt;
}

// A deactivated account acts no more, whatever tokens it still holds.
std::optional<http::Response> account_refusal(const server::AppState& state, const system::Uuid& user) {
  // The root user has the nil UUID and is exempt from the account check.
  if (user.is_nil() || !state.account_status) return std::nullopt;
  auto active = state.account_status->is_active(user, *state.engine);
  // A failed lookup refuses the request with 500; it does not count as an active account.
  if (!active) {
    logging::error(kPermissionLogTarget,
                   "Failed to load account " + user.to_string() + ": " + active.error().message());
    return error_reply(500, "Failed to verify account");
  }
  if (!*active) return error_reply(401, "Account deactivated. Contact your administrator.");
  return std::nullopt;
}

// Set on a request this layer let through.
struct Permitted {};

// The mark must be set before next runs, because the inner pass of this middleware happens inside
// that call.
http::Task<http::Response> pass(http::Request& request, const http::Next& next) {
  request.ext.insert(Permitted{});
  return next(request);
}

// For routes with no database path to judge. Key rules are not evaluated here, only attached for
// the handler to apply, and a request without claims passes as it is.
http::Task<http::Response> unguarded(const server::AppState& state, http::Request& request, const http::Next& next) {
  const TokenClaims* claims = request.ext.get<TokenClaims>();
  if (claims == nullptr) co_return co_await pass(request, next);
  if (claims->key_id) {
    KeyLookup key = look_up_key(state, *claims);
    if (auto refused = key_refusal(key)) co_return std::move(*refused);
    if (!key.record.rules.empty()) request.ext.insert(ActiveKeyRules{std::move(key.record.rules)});
  }
  // A "share:" subject does not parse as a UUID and so has no account to check.
  if (auto user = system::Uuid::parse(claims->sub)) {
    if (auto refused = account_refusal(state, *user)) co_return std::move(*refused);
  }
  co_return co_await pass(request, next);
}

bool file_stored_at(storage::StorageEngine& engine, std::string_view path) {
  auto record = tree::DirectoryOps(engine).get_file_record(path);
  // Only a clear "no file" opens the browsing fallback; an error counts as a file.
  return !record || record->has_value();
}

// The order of checks matters: path validity and system paths, then identity, key, account, and
// last the user's permissions. Key rules can only narrow what a user may do, since passing them
// still leads to check_permission; for share callers they are the whole decision.
http::Task<http::Response> guarded(const server::AppState& state, http::Request& request, const http::Next& next) {
  const TokenClaims* attached = request.ext.get<TokenClaims>();
  if (attached == nullptr) co_return error_reply(401, "Authentication required");
  const TokenClaims claims = *attached;

  // "/files/" and "/links/" are both seven characters long, so one offset strips either prefix.
  const std::string decoded = http::percent_decode(std::string_view(request.path).substr(7));
  if (!fuzzy::is_valid_utf8(decoded)) co_return error_reply(400, "Invalid path: not valid UTF-8");
  std::string target = tree::normalize_path(decoded);
  // The trailing slash is put back because op_for_request tells List from Read by it: "/files/a/"
  // lists, "/files/a" reads.
  if (decoded.ends_with('/') && target != "/") target += '/';
  const std::string_view relative = std::string_view(target).substr(1);

  // Refused before any identity or key is considered, so no rule or grant opens a system path, not
  // even for root.
  if (tree::is_system_path(target)) co_return error_reply(404, "Not found: " + target);

  const bool share_caller = claims.sub.starts_with("share:");
  // Stays empty for share callers; it is dereferenced only after their branch below has returned.
  std::optional<system::Uuid> user;
  if (!share_caller) {
    user = system::Uuid::parse(claims.sub);
    if (!user) {
      logging::warn(kPermissionLogTarget, "Rejecting request: sub is not a valid UUID",
                    {logging::field("sub", claims.sub)});
      co_return error_reply(403, "Invalid user identity");
    }
  }

  const CrudlifyOp op = op_for_request(request.method, relative, *state.engine);
  const char letter = system::crudlify_letter(op);

  KeyLookup key = look_up_key(state, claims);
  if (auto refused = key_refusal(key)) co_return std::move(*refused);
  const bool has_rules = key.outcome == KeyLookup::Outcome::Usable && !key.record.rules.empty();
  if (has_rules) {
    const auto& rules = key.record.rules;
    // Directories on the way to a rule's path may be read and listed, so that a caller can browse
    // down to what was granted. Other operations there still need a matching rule.
    const bool is_ancestor = system::path_leads_to_rule(rules, target);
    if (logging::enabled(logging::Level::Debug, kPermissionLogTarget)) {
      logging::debug(kPermissionLogTarget, "permission_middleware: key rule check",
                     {logging::field("match_path", target), logging::field("flag_char", std::string(1, letter)),
                      logging::field("is_ancestor", is_ancestor), logging::field("rules_count", rules.size()),
                      logging::field("first_rule", rules.front().glob)});
    }
    bool allowed = is_ancestor && (letter == 'r' || letter == 'l');
    if (!allowed) {
      // The first rule whose glob matches decides, even when it lacks the letter; later rules are
      // not consulted. The stored order is therefore significant, and no match at all means
      // refusal.
      for (const system::KeyRule& rule : rules) {
        if (system::key_glob_matches(rule.glob, target)) {
          allowed = system::rule_permits(rule.permitted, letter);
          break;
        }
      }
    }
    if (!allowed) co_return error_reply(404, "Not found: " + std::string(relative));
    request.ext.insert(ActiveKeyRules{rules});
  }

  if (share_caller) {
    // A share key has no user whose permissions could apply, so without rules nothing would limit
    // it.
    if (!has_rules) co_return error_reply(403, "Share key has no permission rules");
    co_return co_await pass(request, next);
  }

  if (auto refused = account_refusal(state, *user)) co_return std::move(*refused);

  auto allowed = system::check_permission(*state.engine, *state.group_cache, *user, target, op);
  if (!allowed) {
    logging::error(kPermissionLogTarget, "Permission check failed: " + allowed.error().message(),
                   {logging::field("user_id", claims.sub), logging::field("path", target)});
    co_return error_reply(500, "Permission check failed");
  }
  if (*allowed) co_return co_await pass(request, next);

  // Second chance for a refused read or list: if no file is stored at the path but the user has
  // grants at or below it, the request passes with the child names that lead there. A failed grant
  // lookup ends in the 403, and a failed name lookup in an empty listing.
  if ((op == CrudlifyOp::Read || op == CrudlifyOp::List) && !file_stored_at(*state.engine, target)) {
    auto granted = system::has_grant_at_or_below(*state.engine, *state.group_cache, *user, target);
    if (granted && *granted) {
      auto names = system::filtered_listing_names(*state.engine, *state.group_cache, *user, target);
      FilteredListing listing;
      if (names) listing.names.insert(names->begin(), names->end());
      request.ext.insert(std::move(listing));
      co_return co_await pass(request, next);
    }
  }
  logging::warn(kPermissionLogTarget, "Permission denied",
                {logging::field("user_id", claims.sub), logging::field("path", target),
                 logging::field("operation", std::string(system::crudlify_op_name(op)))});
  co_return error_reply(403, "Permission denied");
}

}  // namespace

// The closing prefix test also takes everything beneath /files/share-links out of the path check.
bool is_guarded_path(std::string_view path) {
  if (path.starts_with("/links/")) return true;
  if (!path.starts_with("/files/")) return false;
  for (std::string_view special : kSpecialEndpoints) {
    if (path == special) return false;
  }
  return !path.starts_with("/files/share-links");
}

// Writing permission, configuration or function entries needs its own right, not plain create or
// update. nullopt means an ordinary path.
std::optional<CrudlifyOp> special_write_op(std::string_view path) {
  // Callers may pass the path without its leading slash. Adding it lets the "/.zarndb-config/"
  // search below also match at the root, as in ".zarndb-config/x".
  std::string p = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  const std::string_view last = last_segment(p);
  if (last == ".zarndb-permissions" || last == ".zarndb-config") return CrudlifyOp::Configure;
  if (p.find("/.zarndb-config/") != std::string::npos || p.find("/.zarndb-permissions/") != std::string::npos) {
    return CrudlifyOp::Configure;
  }
  if (last == ".zarndb-functions") return CrudlifyOp::Deploy;
  return std::nullopt;
}

// Takes the path without its leading slash. The engine is consulted only for PUT, to tell Update
// from Create.
CrudlifyOp op_for_request(std::string_view method, std::string_view p, storage::StorageEngine& engine) {
  // The empty path, the root, counts as Read and not List.
  if (method == "GET") return !p.empty() && p.ends_with('/') ? CrudlifyOp::List : CrudlifyOp::Read;
  if (method == "POST") {
    if (p.starts_with("plugins/") && p.ends_with("/invoke")) return CrudlifyOp::Invoke;
    return special_write_op(p).value_or(CrudlifyOp::Create);
  }
  if (method == "PUT") {
    // Tested before existence, so overwriting a configuration file is still Configure and not
    // Update.
    if (auto special = special_write_op(p)) return *special;
    auto exists = tree::DirectoryOps(engine).path_exists("/" + std::string(p));
    // A failed existence check counts as Create.
    return exists && *exists ? CrudlifyOp::Update : CrudlifyOp::Create;
  }
  if (method == "PATCH") return special_write_op(p).value_or(CrudlifyOp::Update);
  if (method == "DELETE") return special_write_op(p).value_or(CrudlifyOp::Delete);
  // Every method not named above, HEAD for example, needs the read right.
  return CrudlifyOp::Read;
}

// The closure holds its own copy of state, and the coroutines refer to that copy, so the
// middleware object must outlive the requests running through it.
http::Middleware permission_middleware(const server::AppState& state) {
  return [state](http::Request& request, const http::Next& next) -> http::Task<http::Response> {
    // The file routes pass this layer twice: the inner pass of a request the
    // outer one allowed (same request, same claims) has nothing to add.
    if (request.ext.get<Permitted>() != nullptr) return next(request);
    if (is_guarded_path(request.path)) return guarded(state, request, next);
    return unguarded(state, request, next);
  };
}

}  // namespace zarndb::auth
