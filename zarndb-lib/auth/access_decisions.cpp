/*
 * Turns a request's token, method and path into an access answer. The token is extracted and
 * verified into claims; the claims' key id leads to a key record whose state, like the account's,
 * may yield a refusal; method and path give the operation, which is then tested against the key's
 * own rules and the user's grants. The functions keep no state of their own and work on the caches
 * and trees passed in, so the caller decides the sequence. Failed key, account and permission
 * lookups are kept apart from plain refusals.
 */
#include "zarndb-lib/auth/access_decisions.h"

#include <array>
#include <utility>

#include "zarndb-lib/auth/api_key.h"
#include "zarndb-lib/auth/jwt.h"
#include "zarndb-lib/auth/provider.h"
#include "zarndb-lib/auth/request_caches.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/system/api_key_rules.h"
#include "zarndb-lib/engine/system/grants_index.h"
#include "zarndb-lib/engine/system/permission_resolver.h"
#include "zarndb-lib/engine/system/single_flight_cache.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/http/message.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::auth {

namespace {

using system::CrudlifyOp;

constexpr std::int64_t kDisabledLifetimeSeconds = 604'800;

// Matched as whole paths: "/files/copy" is an endpoint, while "/files/copy/a.txt" is still a
// guarded database path.
constexpr std::array<std::string_view, 12> kSpecialEndpoints = {
    "/files/copy",    "/files/query",   "/files/fetch",    "/files/mkdir",
    "/files/share",   "/files/search",  "/files/shares",   "/files/deleted",
    "/files/restore", "/files/download", "/files/share-link", "/files/shared-with-me",
};

std::string_view last_segment(std::string_view p) {
  const auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

bool file_stored_at(tree::TreeHandle tree, std::string_view path) {
  auto record = tree::DirectoryOps(tree).get_file_record(path);
  // Only a clear "no file" opens the browsing fallback; an error counts as a file.
  return !record || record->has_value();
}

}  // namespace

// --- the caller's token ---

TokenClaims disabled_claims(std::int64_t now_s) {
  TokenClaims c = root_claims();
  c.iss = std::string(kTokenIssuer);
  c.iat = now_s;
  c.exp = now_s + kDisabledLifetimeSeconds;
  return c;
}

std::optional<PresentedToken> presented_token(const http::Request& request) {
  // A header that fails either test does not end the search: the query token is tried next. The
  // scheme is matched with its exact case, and 7 is the length of "Bearer ", so "Bearer abc" gives
  // "abc".
  if (auto header = request.headers.get("authorization"); header && http::is_visible_ascii(*header)) {
    if (header->starts_with("Bearer ")) return PresentedToken{std::string(header->substr(7)), false};
  }
  if (auto token = request.query_param("token")) return PresentedToken{std::move(*token), true};
  return std::nullopt;
}

std::expected<TokenClaims, std::string> verify_token(const JwtManager& manager, VerifiedTokenCache* cache,
                                                     const std::string& token, std::int64_t now_s) {
  if (cache != nullptr) {
    if (auto hit = cache->find(token, now_s)) return std::move(*hit);
  }
  auto verified = manager.verify_token_at(token, now_s);
  // Only successful verifications are remembered, so a rejected token is checked in full each time
  // it comes back.
  if (verified && cache != nullptr) cache->remember(token, *verified);
  return verified;
}

// --- the operation and the path ---

bool is_guarded_path(std::string_view path) {
  if (path.starts_with("/links/")) return true;
  if (!path.starts_with("/files/")) return false;
  for (std::string_view special : kSpecialEndpoints) {
    if (path == special) return false;
  }
  return !path.starts_with("/files/share-links");
}

std::optional<CrudlifyOp> special_write_op(std::string_view path) {
  // The added slash lets the folder searches below match at the top level too: ".zarndb-config/x"
  // becomes "/.zarndb-config/x". last points into p, so p has to outlive it.
  std::string p = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  const std::string_view last = last_segment(p);
  if (last == ".zarndb-permissions" || last == ".zarndb-config") return CrudlifyOp::Configure;
  if (p.find("/.zarndb-config/") != std::string::npos || p.find("/.zarndb-permissions/") != std::string::npos) {
    return CrudlifyOp::Configure;
  }
  if (tree::is_index_data_path(p)) return CrudlifyOp::Configure;
  if (last == ".zarndb-functions") return CrudlifyOp::Deploy;
  return std::nullopt;
}

CrudlifyOp op_for_request(std::string_view method, std::string_view p, tree::TreeHandle tree) {
  // The trailing slash alone separates the two: "docs/" is a List, "docs" and the empty path are
  // Reads.
  if (method == "GET") return !p.empty() && p.ends_with('/') ? CrudlifyOp::List : CrudlifyOp::Read;
  if (method == "POST") {
    if (p.starts_with("plugins/") && p.ends_with("/invoke")) return CrudlifyOp::Invoke;
    return special_write_op(p).value_or(CrudlifyOp::Create);
  }
  if (method == "PUT") {
    // Special names are settled before the tree is asked, as they need the same operation whether
    // or not the file exists.
    if (auto special = special_write_op(p)) return *special;
    // An existence check that fails counts as absent, which makes the PUT a Create.
    auto exists = tree::DirectoryOps(tree).path_exists("/" + std::string(p));
    return exists && *exists ? CrudlifyOp::Update : CrudlifyOp::Create;
  }
  if (method == "PATCH") return special_write_op(p).value_or(CrudlifyOp::Update);
  if (method == "DELETE") return special_write_op(p).value_or(CrudlifyOp::Delete);
  return CrudlifyOp::Read;
}

// --- the caller's API key and account ---

KeyLookup look_up_key(const AuthProvider* provider, system::ApiKeyCache* cache, const TokenClaims& claims) {
  KeyLookup out;
  // Claims without a key id leave the outcome at NoKey, which key_refusal lets pass.
  if (!claims.key_id) return out;
  std::shared_ptr<database::Database> keys = provider != nullptr ? provider->key_database() : nullptr;
  if (!keys || cache == nullptr) {
    out.outcome = KeyLookup::Outcome::NotFound;
    return out;
  }
  auto loaded = cache->get_api_key(*claims.key_id, keys->tree());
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
  // Revocation is tested first, so a key both revoked and expired is reported as revoked. The
  // expiry is compared in milliseconds, unlike the claims' times in seconds.
  if (out.record.is_revoked) {
    out.outcome = KeyLookup::Outcome::Revoked;
  } else if (api_key_expired(out.record, static_cast<std::int64_t>(core::now_ms()))) {
    out.outcome = KeyLookup::Outcome::Expired;
  } else {
    out.outcome = KeyLookup::Outcome::Usable;
  }
  return out;
}

std::optional<Refusal> key_refusal(const KeyLookup& key) {
  // A failed load says nothing about the key, hence 500; a missing, revoked or expired key gives
  // 401.
  switch (key.outcome) {
    case KeyLookup::Outcome::Failed:
      return Refusal{500, "Failed to verify API key"};
    case KeyLookup::Outcome::NotFound:
      return Refusal{401, "API key not found"};
    case KeyLookup::Outcome::Revoked:
      return Refusal{401, "API key has been revoked"};
    case KeyLookup::Outcome::Expired:
      return Refusal{401, "API key expired"};
    case KeyLookup::Outcome::NoKey:
    case KeyLookup::Outcome::Usable:
      break;
  }
  return std::nullopt;
}

std::optional<Refusal> account_refusal(AccountStatusCache* accounts, tree::TreeHandle tree,
                                       const system::Uuid& user) {
  if (user.is_nil() || accounts == nullptr) return std::nullopt;
  auto active = accounts->is_active(user, tree);
  // An unreadable status refuses the request; letting it through could admit a deactivated
  // account.
  if (!active) {
    logging::error(kPermissionLogTarget,
                   "Failed to load account " + user.to_string() + ": " + active.error().message());
    return Refusal{500, "Failed to verify account"};
  }
  if (!*active) return Refusal{401, "Account deactivated. Contact your administrator."};
  return std::nullopt;
}

bool key_rules_permit(const std::vector<KeyRule>& rules, std::string_view target, char letter) {
  const bool is_ancestor = system::path_leads_to_rule(rules, target);
  if (logging::enabled(logging::Level::Debug, kPermissionLogTarget)) {
    logging::debug(kPermissionLogTarget, "permission_middleware: key rule check",
                   {logging::field("match_path", target), logging::field("flag_char", std::string(1, letter)),
                    logging::field("is_ancestor", is_ancestor), logging::field("rules_count", rules.size()),
                    logging::field("first_rule", rules.front().glob)});
  }
  if (is_ancestor && (letter == 'r' || letter == 'l')) return true;
  // The first matching glob decides, even when it forbids the letter and a later rule would permit
  // it, so the order of the rules matters. No match at all means no.
  for (const system::KeyRule& rule : rules) {
    if (system::key_glob_matches(rule.glob, target)) return system::rule_permits(rule.permitted, letter);
  }
  return false;
}

// --- the permission resolver with the browsing fallback ---

PathAccess decide_path_access(system::SystemHandle system, system::GroupsOfUserCache& groups,
                              const system::Uuid& user, const std::string& target, CrudlifyOp op,
                              std::string_view caller) {
  PathAccess access;
  auto allowed = system::check_permission(system, groups, user, target, op);
  // Failed, not Denied, so that the caller can tell a broken lookup from a refusal.
  if (!allowed) {
    logging::error(kPermissionLogTarget, "Permission check failed: " + allowed.error().message(),
                   {logging::field("user_id", caller), logging::field("path", target)});
    access.outcome = PathAccess::Outcome::Failed;
    return access;
  }
  if (*allowed) {
    access.outcome = PathAccess::Outcome::Allowed;
    return access;
  }
  // Only reads and lists of a path without a stored file can become browsing; a refused file stays
  // refused even if the user holds grants nearby.
  if ((op == CrudlifyOp::Read || op == CrudlifyOp::List) && !file_stored_at(system, target)) {
    auto granted = system::has_grant_at_or_below(system, groups, user, target);
    if (granted && *granted) {
      auto names = system::filtered_listing_names(system, groups, user, target);
      if (names) access.listing.names.insert(names->begin(), names->end());
      access.outcome = PathAccess::Outcome::Browsing;
      return access;
    }
  }
  logging::warn(kPermissionLogTarget, "Permission denied",
                {logging::field("user_id", caller), logging::field("path", target),
                 logging::field("operation", std::string(system::crudlify_op_name(op)))});
  access.outcome = PathAccess::Outcome::Denied;
  return access;
}

}  // namespace zarndb::auth
