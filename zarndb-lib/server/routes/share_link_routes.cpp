// Share links: an API key that belongs to no user, whose path rules grant the
// chosen letters on the shared paths and nothing elsewhere, and a long-lived
// token bound to it by its key id, handed out in a URL. The key text itself
// is hashed and dropped; the token is never logged.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarndb-lib/auth/api_key.h"
#include "zarndb-lib/auth/jwt.h"
#include "zarndb-lib/auth/provider.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/system/api_key_rules.h"
#include "zarndb-lib/engine/system/single_flight_cache.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/notify/share_email.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_errors.h"
#include "zarndb-lib/server/routes/merge_patch.h"
#include "zarndb-lib/server/routes/share_link_support.h"
#include "zarndb-lib/server/routes/share_routes.h"
#include "zarndb-lib/server/routes/share_support.h"

namespace zarndb::server::routes {

namespace {

using system::ApiKeyRecord;
using system::KeyRule;

// 24 * 60 * 60 * 1000 milliseconds.
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kMinLifetimeDays = 1;
constexpr std::int64_t kMaxLifetimeDays = 3650;
// 2200-01-01T00:00:00Z, and the token lifetime of such a link (100 years).
constexpr std::int64_t kNeverExpiresMs = 7'258'118'400'000;
// In seconds, unlike the millisecond constants above: 100 * 365 * 86,400. It does not fit in 32
// bits.
constexpr std::int64_t kNeverExpiresTokenSeconds = 3'153'600'000;

void log_error(const std::string& message) { logging::error(kShareLinkRoutesLogTarget, message); }

struct CreateShareLinkRequest {
  std::string permissions;
  std::vector<std::string> paths;
  // Days from now; absent means the link uses the never-expires values.
  std::optional<std::int64_t> expires_in_days;
  std::optional<std::string> base_url;
};

// (Outside the coroutines: g++ 12 miscompiles braced initializer lists inside them.)
std::vector<JsonMember<CreateShareLinkRequest>> create_members() {
  return {json_member::required("permissions", &CreateShareLinkRequest::permissions),
          json_member::required("paths", &CreateShareLinkRequest::paths),
          json_member::optional("expires_in_days", &CreateShareLinkRequest::expires_in_days),
          json_member::optional("base_url", &CreateShareLinkRequest::base_url)};
}

// The record, its rules and the normalized paths, or the refusal.
struct PlannedLink {
  std::vector<std::string> paths;  // normalized
  // One granting rule per path in the order sent, then the catch-all that grants nothing.
  std::vector<KeyRule> rules;
  std::string url_path;  // of the first path
};

PlannedLink plan_link(tree::TreeHandle tree, const std::vector<std::string>& sent, const std::string& allow) {
  PlannedLink plan;
  for (const std::string& one : sent) {
    const std::string p = tree::normalize_path(one);
    // The slash is looked for in the path as sent. It marks a directory even if the tree has none
    // there; without it the tree decides.
    const bool directory = one.ends_with('/') || is_directory(tree, p);
    plan.rules.push_back(KeyRule{share_link_glob(p, directory), allow});
    // paths is empty only on the first turn, so this must stay ahead of the push_back below. The
    // root already ends in a slash and gets no second one.
    if (plan.paths.empty()) plan.url_path = directory && p != "/" ? p + "/" : p;
    plan.paths.push_back(p);
  }
  // Must come last: share_link_list_entry_json shows the first rule's letters as those of the
  // link.
  plan.rules.push_back(KeyRule{std::string(system::kMatchAllGlob), std::string(system::kNoFlags)});
  return plan;
}

// Out-of-range values are clamped, not refused: 0 or -5 gives 1 day, 5000 gives 3650. Clamping
// before the multiplication also keeps a huge request from overflowing; 7 days adds 604,800,000
// ms.
std::int64_t expiry_of(std::optional<std::int64_t> days, std::int64_t now_ms) {
  if (!days) return kNeverExpiresMs;
  return now_ms + std::clamp(*days, kMinLifetimeDays, kMaxLifetimeDays) * kDayMs;
}

}  // namespace

http::Task<http::Response> create_share_link_handler(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  auto body = co_await read_json_body<CreateShareLinkRequest>(request, "CreateShareLinkRequest", create_members());
  if (!body) co_return std::move(body).error();
  if (auto refused = require_share_root(claims, "Only root can create share links")) co_return std::move(*refused);
  if (body->paths.empty()) co_return error_reply(400, "At least one path is required");
  if (body->permissions.size() != kPermissionStringBytes) co_return error_reply(400, std::string(kPermissionLengthMessage));
  // Every path is checked before anything is created, so a single reserved one refuses the whole
  // request.
  for (const std::string& p : body->paths) {
    if (is_reserved_share_path(tree::normalize_path(p))) co_return error_reply(400, "Cannot share system paths");
  }
  const std::string allow = normalize_share_permissions(body->permissions);

  // is_directory reads the tree, so planning runs as a job; the lambda owns copies of all it
  // needs.
  auto planning = [database = state.database, paths = body->paths, allow] {
    return plan_link(database->tree(), paths, allow);
  };
  auto planned = co_await http::run_job(std::move(planning));
  if (!planned) co_return task_failure_response("Share link paths", planned.error(), "Failed to create share link");
  PlannedLink plan = std::move(*planned);

  const std::int64_t created_ms = static_cast<std::int64_t>(core::now_ms());
  // user_id stays unset. That is what marks the record as a share link for both the listing and
  // the revocation.
  ApiKeyRecord record;
  record.key_id = system::Uuid::new_v4();
  record.created_at = system::utc_now();
  record.is_revoked = false;
  record.expires_at = expiry_of(body->expires_in_days, created_ms);
  // Names the first path only, however many are shared; front() relies on the empty list having
  // been refused above.
  record.label = "Share: " + plan.paths.front() + " (" + share_link_preset_label(allow) + ")";
  record.rules = plan.rules;

  auto hashing = auth::hash_api_key_async(auth::generate_api_key(record.key_id));
  auto hashed = co_await std::move(hashing);
  if (!hashed) {
    log_error("Failed to hash share link API key: " + hashed.error());
    co_return error_reply(500, "Failed to create share link: could not hash the generated key");
  }
  record.key_hash = std::move(*hashed);

  // The record is captured by copy because its expiry and key id are still needed for the token
  // and the reply.
  auto storing = [provider = state.auth_provider, record] { return provider->store_user_api_key(record); };
  auto stored = co_await http::run_job(std::move(storing));
  // The outer result tells whether the job ran, the inner one whether storage accepted the key.
  // The cause goes to the log and the caller gets a general message.
  if (!stored || !*stored) {
    log_error("Failed to store share link API key: " + (stored ? stored->error().message() : stored.error()));
    co_return error_reply(500, "Failed to create share link: could not persist the key to storage");
  }

  // The token is made after the key is stored, so no reply carries a token whose key was not
  // saved.
  const std::string key_id = record.key_id.to_string();
  auth::TokenClaims link_claims;
  link_claims.sub = "share:" + key_id;
  link_claims.iss = std::string(auth::kTokenIssuer);
  link_claims.iat = static_cast<std::int64_t>(core::now_ms() / 1000);
  // Token times are in seconds, the record's in milliseconds. With a day count both end in the
  // same second. Without one the token runs 100 years from iat: 1,700,000,000 gives 4,853,600,000,
  // well before the record's 7,258,118,400.
  link_claims.exp = body->expires_in_days ? record.expires_at / 1000 : link_claims.iat + kNeverExpiresTokenSeconds;
  link_claims.key_id = key_id;
  auto token = state.jwt_manager->create_token(link_claims);
  if (!token) {
    log_error("Failed to create JWT for share link: " + token.error());
    co_return error_reply(500, "Failed to create share link: could not generate token");
  }

  // Trailing slashes go because the URL continues with "/?token=". Without a base_url the result
  // is a relative URL.
  std::string base = body->base_url.value_or("");
  while (base.ends_with('/')) base.pop_back();
  const std::string url = base + "/?token=" + notify::percent_encode_path(*token) +
                          "&path=" + notify::percent_encode_path(plan.url_path) +
                          "&perm=" + notify::percent_encode_path(allow);
  nlohmann::json reply = {{"expires_at", record.expires_at},
                          {"key_id", key_id},
                          {"paths", plan.paths},
                          {"permissions", allow},
                          {"token", *token},
                          {"url", url}};
  co_return http::Response::json(201, write_json_compact(reply));
}

http::Task<http::Response> list_share_links_handler(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  auto query = read_query(request, {"path"});
  if (!query) co_return std::move(query).error();
  if (auto refused = require_share_root(claims, "Only root can list share links")) co_return std::move(*refused);
  // A missing path is reported as "" in the reply, but the filter below is skipped for it.
  const std::string path = query->get("path") ? *query->get("path") : std::string();

  auto listing = [provider = state.auth_provider] { return provider->list_api_keys(); };
  auto listed = co_await http::run_job(std::move(listing));
  if (!listed || !*listed) {
    log_error("Failed to list API keys for share links: " + (listed ? listed->error().message() : listed.error()));
    co_return error_reply(500, "Failed to list share links: could not read from storage");
  }
  // The provider lists users' keys too; this keeps only the unrevoked, unexpired ones without a
  // user.
  std::vector<ApiKeyRecord> keys = active_share_link_keys(std::move(**listed), static_cast<std::int64_t>(core::now_ms()));
  // An empty path that was sent still filters: every glob starts with "", so only records without
  // a granting rule drop out.
  if (query->get("path")) keys = filter_keys_by_rule_path(std::move(keys), path);
  nlohmann::json links = nlohmann::json::array();
  for (const ApiKeyRecord& key : keys) links.push_back(share_link_list_entry_json(key));
  nlohmann::json reply = {{"links", std::move(links)}, {"path", path}};
  co_return http::Response::json(200, write_json_compact(reply));
}

http::Task<http::Response> revoke_share_link_handler(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  const std::string sent = std::string(request.param("key_id").value_or(""));
  if (auto refused = require_share_root(claims, "Only root can revoke share links")) co_return std::move(*refused);
  auto key_id = system::Uuid::parse(sent);
  if (!key_id) co_return error_reply(400, "Invalid key ID '" + sent + "': must be a valid UUID");
  // The canonical text, not the caller's spelling. Token claims carry the same to_string() form,
  // and the cache entry is dropped by it.
  const std::string id_text = key_id->to_string();

  auto listing = [provider = state.auth_provider] { return provider->list_api_keys(); };
  auto listed = co_await http::run_job(std::move(listing));
  if (!listed || !*listed) {
    log_error("Failed to list API keys: " + (listed ? listed->error().message() : listed.error()));
    co_return error_reply(500, "Failed to revoke share link: could not read from storage");
  }
  // The record is looked up first so that an unknown id (404) can be told from a user's own key
  // (400), which must not be revoked here.
  auto found = std::find_if((*listed)->begin(), (*listed)->end(),
                            [&](const ApiKeyRecord& r) { return r.key_id == *key_id; });
  if (found == (*listed)->end()) co_return error_reply(404, "Share link not found: " + id_text);
  if (found->user_id) {
    co_return error_reply(400, "This key is not a share link; use DELETE /auth/keys/{key_id} instead");
  }

  auto revoking = [provider = state.auth_provider, id = *key_id] { return provider->revoke_api_key(id); };
  auto revoked = co_await http::run_job(std::move(revoking));
  if (!revoked || !*revoked) {
    log_error("Failed to revoke share link: " + (revoked ? revoked->error().message() : revoked.error()));
    co_return error_reply(500, "Failed to revoke share link: could not persist revocation to storage");
  }
  // Storage worked but reported no such key, for instance because it went away after the listing.
  if (!**revoked) co_return error_reply(404, "Share link not found: " + id_text);
  // Done only after the revocation is stored; dropped earlier, the entry could be filled again
  // from the unrevoked record. The cache may be absent.
  if (state.api_key_cache) state.api_key_cache->invalidate_api_key(id_text);
  nlohmann::json reply = {{"key_id", id_text}, {"revoked", true}};
  co_return http::Response::json(200, write_json_compact(reply));
}

}  // namespace zarndb::server::routes
