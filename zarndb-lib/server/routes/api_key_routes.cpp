/*
 * Answers the HTTP calls that list, create and revoke API keys, for a signed-in user's own keys
 * and, for the root user (the nil UUID), for those of any account. A handler settles who is
 * calling and whether the input is well formed, then hands a closure with its own copy of the
 * state to the blocking pool, where the provider and the user store are reached. Both create
 * handlers run make_key and then store_new_key, and put the plain key in the reply only after
 * that. A write is followed by dropping the key's cache entry, in that order.
 */
#include "zarndb-lib/server/routes/api_key_routes.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarndb-lib/auth/api_key.h"
#include "zarndb-lib/auth/provider.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/system/api_key_rules.h"
#include "zarndb-lib/engine/system/auth_records.h"
#include "zarndb-lib/engine/system/single_flight_cache.h"
#include "zarndb-lib/engine/system/user.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_errors.h"
#include "zarndb-lib/server/routes/pool_reply.h"

namespace zarndb::server::routes {

namespace {

namespace SystemStore = system::SystemStore;
using nlohmann::json;  // sorted keys: every object built here is an ordered map
using system::ApiKeyRecord;
using system::Uuid;

// Milliseconds in a day, 24 * 60 * 60 * 1000. It is 64-bit because the products outgrow 32 bits:
// 730 days are 63,072,000,000 ms.
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kDefaultLifetimeDays = 730;
// Longer requests are cut down to this, not refused; see lifetime_days.
constexpr std::int64_t kMaxLifetimeDays = 3650;

constexpr std::string_view kBadSub =
    "Invalid sub claim in JWT: token 'sub' is not a valid UUID. Re-authenticate via POST /auth/token";
// This text and the ones below go to the client as they stand; the provider's own message goes to
// the log through logged().
constexpr std::string_view kListFailed =
    "Failed to list API keys: could not read from storage. If this persists, check GET /system/health for system "
    "status";
constexpr std::string_view kLookUpFailed =
    "Failed to look up API key: could not read from storage. If this persists, check GET /system/health for system "
    "status";
constexpr std::string_view kHashFailed =
    "Failed to create API key: could not hash the generated key. If this persists, contact your administrator";
constexpr std::string_view kStoreFailed =
    "Failed to store API key: could not persist to storage. If this persists, check GET /system/health for system "
    "status";
constexpr std::string_view kRevokeFailed =
    "Failed to revoke API key: could not persist revocation to storage. If this persists, check GET /system/health "
    "for system status";

// Compact output with non-ASCII characters left as they are. The replace handler matters for text
// from outside, such as labels: with the default strict handler, invalid UTF-8 would make dump
// throw instead of producing a reply.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::int64_t now_ms() { return static_cast<std::int64_t>(core::now_ms()); }

// --- rows ---

json rules_json(const std::vector<system::KeyRule>& rules) {
  // Starts as an array, so a key without rules shows [] and not null.
  json out = json::array();
  for (const system::KeyRule& r : rules) out.push_back({{"glob", r.glob}, {"permitted", r.permitted}});
  return out;
}

// Builds the row used by both listings. The key hash is deliberately not among the members, so
// keep it out when adding fields. The caller passes the username in, which lets a listing look a
// name up once and use it for many rows.
json key_row(const ApiKeyRecord& r, const std::string& username) {
  json row;
  row["created_at"] = key_row_time(r.created_at);
  row["expires_at"] = r.expires_at;
  row["is_revoked"] = r.is_revoked;
  row["key_id"] = r.key_id.to_string();
  // An absent label is written as null, so the member is present in every row.
  row["label"] = r.label ? json(*r.label) : json();
  row["rules"] = rules_json(r.rules);
  row["user_id"] = r.user_id ? json(r.user_id->to_string()) : json();
  row["username"] = username;
  return row;
}

// A user's name for the rows; the root user has no record.
std::string display_name(const AppState& state, const Uuid& user) {
  // A failed read and a missing record are treated alike: the name falls back to "root" for the
  // nil id and to the id's text for others, so a listing does not fail over a name.
  auto found = SystemStore::get_user(state.database->tree(), user);
  if (found && *found) return (*found)->username;
  return user.is_nil() ? "root" : user.to_string();
}

// --- the provider, absent or disabled alike ---

auth::ProviderResult<std::vector<ApiKeyRecord>> list_keys(const AppState& state) {
  // Without a provider the listings come out empty, and revoke_my_api_key finds no key and answers
  // 404.
  if (!state.auth_provider) return std::vector<ApiKeyRecord>{};
  return state.auth_provider->list_api_keys();
}
auth::ProviderResult<void> store_key(const AppState& state, const ApiKeyRecord& record) {
  if (!state.auth_provider) return {};
  // The root user's keys go through the store that does not refuse them.
  if (record.user_id && record.user_id->is_nil()) return state.auth_provider->store_api_key(record);
  // An error from this store, a refusal included, reaches the client as a 500 by way of
  // store_new_key.
  return state.auth_provider->store_user_api_key(record);
}
// Three outcomes that callers must keep apart: an error becomes a 500, false a 404, and only true
// counts as revoked.
auth::ProviderResult<bool> revoke_key(const AppState& state, const Uuid& key_id) {
  if (!state.auth_provider) return false;
  return state.auth_provider->revoke_api_key(key_id);
}
// Cache entries go by the text form of the id. Call this after the write has succeeded: dropped
// earlier, the entry could be filled again with the old state by a request that runs in between.
void forget_key(const AppState& state, const Uuid& key_id) {
  if (state.api_key_cache) state.api_key_cache->invalidate_api_key(key_id.to_string());
}

// Splits a failure in two: the log gets the prefix with the provider's message, the client a 500
// with the fixed text.
http::Response logged(std::string_view log_prefix, const auth::AuthProviderError& e, std::string_view reply) {
  logging::error(kApiKeyRoutesLogTarget, std::string(log_prefix) + e.message());
  return error_reply(500, std::string(reply));
}

// --- creation, shared by both routes ---

struct NewKey {
  ApiKeyRecord record;
  // The key in clear. Only the record goes to the store, so this copy is gone once the create
  // reply has been sent.
  std::string plain;
};

// The record of a new key for `owner`; the hash is made on the hashing threads.
http::Task<std::expected<NewKey, http::Response>> make_key(Uuid owner, std::int64_t lifetime_ms,
                                                           std::optional<std::string> label,
                                                           std::vector<system::KeyRule> rules) {
  NewKey key;
  key.record.key_id = Uuid::new_v4();
  // The generator takes the id, so the id has to be made first.
  key.plain = auth::generate_api_key(key.record.key_id);
  auto hashing = auth::hash_api_key_async(key.plain);
  auto hashed = co_await std::move(hashing);
  if (!hashed) {
    logging::error(kApiKeyRoutesLogTarget, "Failed to hash API key: " + hashed.error());
    // Nothing has been stored at this point, so a hashing failure leaves nothing to undo.
    co_return std::unexpected(error_reply(500, std::string(kHashFailed)));
  }
  key.record.key_hash = std::move(*hashed);
  key.record.user_id = owner;
  key.record.created_at = system::utc_now();
  key.record.is_revoked = false;
  // Counted from after the hashing, by a clock reading separate from created_at, so the two need
  // not differ by exactly the lifetime.
  key.record.expires_at = now_ms() + lifetime_ms;
  key.record.label = std::move(label);
  key.record.rules = std::move(rules);
  co_return key;
}

// Stores the key on the blocking pool; nullopt when stored.
http::Task<std::optional<http::Response>> store_new_key(const AppState& state, const ApiKeyRecord& record) {
  // State and record are captured by value because the job runs on another thread, while the
  // reference parameters belong to the caller's frame.
  auto work = [state, record]() -> std::optional<http::Response> {
    auto stored = store_key(state, record);
    if (!stored) return logged("Failed to store API key: ", stored.error(), kStoreFailed);
    // Nothing can be cached under a fresh id; dropped all the same, so no
    // earlier miss of it can outlive the key's creation.
    forget_key(state, record.key_id);
    return std::nullopt;
  };
  auto job = co_await run_releasing_job(std::move(work));
  // This is the job itself failing to complete. A refusal from the store is a normal result of the
  // job and is passed on below.
  if (!job) co_return task_failure_response("Failed to store API key", job.error(), "Failed to store API key");
  co_return std::move(*job);
}

// Every member may be missing: the key then belongs to the caller, lives for the default time and
// has no label or rules.
struct CreateKeyRequest {
  std::optional<std::string> label;
  std::optional<std::int64_t> expires_in_days;
  // Kept unparsed so that parse_key_rules does the reading and its error text can go into the 400.
  std::optional<std::string> rules;  // the value as JSON text
  std::optional<std::string> user_id;
};
std::vector<JsonMember<CreateKeyRequest>> create_key_members() {
  using B = CreateKeyRequest;
  // The quoted names are what clients send; a new field needs an entry here as well as in the
  // struct.
  return {json_member::optional<B>("label", &B::label), json_member::optional<B>("expires_in_days", &B::expires_in_days),
          json_member::optional_raw<B>("rules", &B::rules), json_member::optional<B>("user_id", &B::user_id)};
}

// The admin route takes an owner and nothing else; without one the key is root's own.
struct CreateApiKeyRequest {
  std::optional<std::string> user_id;
};
std::vector<JsonMember<CreateApiKeyRequest>> create_admin_key_members() {
  return {json_member::optional<CreateApiKeyRequest>("user_id", &CreateApiKeyRequest::user_id)};
}

// Out-of-range values are clamped, not refused: 0 and -5 give 1, 90 stays 90, 5000 gives 3650. The
// clamp also keeps the callers' multiplication by kDayMs from overflowing, as the largest product
// is 315,360,000,000.
std::int64_t lifetime_days(std::optional<std::int64_t> requested) {
  if (!requested) return kDefaultLifetimeDays;
  return std::min(std::max<std::int64_t>(*requested, 1), kMaxLifetimeDays);
}

// The admin routes' root check: a sub that is no UUID counts as another user.
bool is_root_caller(const auth::TokenClaims& claims) {
  // An unreadable sub therefore ends in a 403 on the admin routes, where the self-service ones
  // answer 500.
  const std::optional<Uuid> sub = Uuid::parse(claims.sub);
  return sub && sub->is_nil();
}

}  // namespace

// Writes the UTC offset in numbers: "2024-01-02T03:04:05Z" becomes "2024-01-02T03:04:05+00:00",
// the same instant. Text without a final Z is returned unchanged.
std::string key_row_time(system::UtcTime t) {
  std::string text = system::format_rfc3339(t);
  if (text.ends_with('Z')) text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

// ---------------------------------------------------------------------------
// Self-service
// ---------------------------------------------------------------------------

http::Task<http::Response> list_my_api_keys(AppState state, http::Request& request) {
  const std::optional<Uuid> me = Uuid::parse(caller(request).sub);
  if (!me) co_return error_reply(500, std::string(kBadSub));
  auto work = [state, me = *me]() -> http::Response {
    auto keys = list_keys(state);
    if (!keys) return logged("Failed to list API keys: ", keys.error(), kListFailed);
    // One lookup is enough, since all rows below have the same owner.
    const std::string name = display_name(state, me);
    json rows = json::array();
    for (const ApiKeyRecord& r : *keys) {
      // The provider hands back the keys of all owners, so this test is what keeps other users'
      // keys out of the reply. A key without an owner matches nobody, root included. Revoked keys
      // are not filtered here; the row carries is_revoked.
      if (r.user_id && *r.user_id == me) rows.push_back(key_row(r, name));
    }
    return http::Response::json(200, dump(rows));
  };
  co_return co_await reply_from_pool(std::move(work), "Failed to list API keys");
}

http::Task<http::Response> list_users_for_key_assignment(AppState state, http::Request& request) {
  const std::optional<Uuid> me = Uuid::parse(caller(request).sub);
  if (!me) co_return error_reply(500, "Invalid sub claim in JWT");
  auto work = [state, me = *me]() -> http::Response {
    json items = json::array();
    // Anyone but root sees only themselves, without the user list being read. This mirrors
    // create_api_key, where only root may name another owner.
    if (!me.is_nil()) {
      items.push_back({{"user_id", me.to_string()}, {"username", display_name(state, me)}});
      return http::Response::json(200, dump(json{{"items", items}}));
    }
    auto users = SystemStore::list_users(state.database->tree());
    if (!users) {
      logging::error(kApiKeyRoutesLogTarget, "Failed to list users for key assignment: " + users.error().message());
      return error_reply(500, "Failed to list users");
    }
    // Added by hand because the root user has no record in the store.
    items.push_back({{"user_id", me.to_string()}, {"username", "root"}});
    for (const system::User& u : *users) {
      // Deactivated accounts are not offered as owners.
      if (u.is_active) items.push_back({{"user_id", u.user_id.to_string()}, {"username", u.username}});
    }
    return http::Response::json(200, dump(json{{"items", items}}));
  };
  co_return co_await reply_from_pool(std::move(work), "Failed to list users");
}

http::Task<http::Response> create_api_key(AppState state, http::Request& request) {
  // Taken before the body is read but examined after it, so a malformed body is answered first.
  const auth::TokenClaims claims = caller(request);
  auto body = co_await read_json_body<CreateKeyRequest>(request, "struct CreateKeyRequest", create_key_members());
  if (!body) co_return std::move(body).error();
  const std::optional<Uuid> me = Uuid::parse(claims.sub);
  if (!me) co_return error_reply(500, std::string(kBadSub));
  Uuid owner = *me;
  if (body->user_id) {
    // The mere presence of user_id is refused, even when it holds the caller's own id. The test
    // comes before the parsing, so a badly formed id from such a caller gets this 403 and not the
    // 400.
    if (!me->is_nil()) {
      co_return error_reply(403,
                            "Only root can create keys for other users. Omit the 'user_id' field to create a key for "
                            "yourself");
    }
    const std::optional<Uuid> target = Uuid::parse(*body->user_id);
    if (!target) co_return error_reply(400, "Invalid user_id '" + *body->user_id + "': must be a valid UUID");
    owner = *target;
  }
  std::vector<system::KeyRule> rules;
  if (body->rules) {
    auto parsed = system::parse_key_rules(*body->rules);
    if (!parsed) co_return error_reply(400, "Invalid rules JSON: " + parsed.error());
    // Parsing and validation fail separately, each with a 400 and its own prefix. Both come before
    // make_key, so bad rules cost no hashing.
    if (auto valid = system::validate_key_rules(*parsed); !valid) {
      co_return error_reply(400, "Invalid rules: " + valid.error());
    }
    rules = std::move(*parsed);
  }
  // With expires_in_days at 90 this passes 7,776,000,000 ms.
  auto making = make_key(owner, lifetime_days(body->expires_in_days) * kDayMs, body->label, std::move(rules));
  auto key = co_await std::move(making);
  if (!key) co_return std::move(key).error();
  auto storing = store_new_key(state, key->record);
  auto refused = co_await std::move(storing);
  // A storage failure ends the request here, before the plain key is put into any reply.
  if (refused) co_return std::move(*refused);
  const ApiKeyRecord& r = key->record;
  json reply;
  reply["expires_at"] = r.expires_at;
  // The client must keep this value: the record holds only the hash, and the listings show
  // neither.
  reply["key"] = key->plain;
  reply["key_id"] = r.key_id.to_string();
  reply["label"] = r.label ? json(*r.label) : json();
  reply["rules"] = rules_json(r.rules);
  reply["user_id"] = owner.to_string();
  co_return http::Response::json(201, dump(reply));
}

http::Task<http::Response> revoke_my_api_key(AppState state, http::Request& request) {
  const std::optional<Uuid> me = Uuid::parse(caller(request).sub);
  if (!me) co_return error_reply(500, std::string(kBadSub));
  const std::string segment(request.param("key_id").value_or(""));
  const std::optional<Uuid> key_id = Uuid::parse(segment);
  if (!key_id) co_return error_reply(400, "Invalid key ID '" + segment + "': must be a valid UUID");
  auto work = [state, me = *me, key_id = *key_id]() -> http::Response {
    const std::string not_found = "API key not found: " + key_id.to_string();
    auto keys = list_keys(state);
    // The provider's revocation takes an id but no owner, so the record has to be found first to
    // learn whose key it is.
    if (!keys) return logged("Failed to list API keys: ", keys.error(), kLookUpFailed);
    auto it = std::find_if(keys->begin(), keys->end(), [&](const ApiKeyRecord& r) { return r.key_id == key_id; });
    if (it == keys->end()) return error_reply(404, not_found);
    // Root passes for any key. For others a key without an owner counts as somebody else's.
    if (!me.is_nil() && !(it->user_id && *it->user_id == me)) {
      return error_reply(403, "Cannot revoke another user's key. You can only revoke keys you own");
    }
    auto revoked = revoke_key(state, key_id);
    if (!revoked) return logged("Failed to revoke API key: ", revoked.error(), kRevokeFailed);
    // Lookup and revocation are separate calls, so the key may have changed in between; false gets
    // the same 404 as an unknown id.
    if (!*revoked) return error_reply(404, not_found);
    // Done only once the revocation has succeeded and before the reply, so a client that has seen
    // the 200 does not meet the old cache entry.
    forget_key(state, key_id);
    json reply;
    reply["key_id"] = key_id.to_string();
    reply["revoked"] = true;
    return http::Response::json(200, dump(reply));
  };
  co_return co_await reply_from_pool(std::move(work), "Failed to revoke API key");
}

// ---------------------------------------------------------------------------
// Root only
// ---------------------------------------------------------------------------

http::Task<http::Response> admin_list_api_keys(AppState state, http::Request& request) {
  // There is no body to read, so the root check comes first and a refused caller costs no pool
  // job.
  if (!is_root_caller(caller(request))) {
    co_return error_reply(403, "root access required. Only the root user can list admin API keys");
  }
  auto work = [state]() -> http::Response {
    auto keys = list_keys(state);
    if (!keys) return logged("Failed to list API keys: ", keys.error(), kListFailed);
    // Each owner is read once per request; root never.
    std::map<Uuid, std::string> names{{Uuid::nil(), "root"}};
    json rows = json::array();
    for (const ApiKeyRecord& r : *keys) {
      // The name shown for keys that have no owner; their user_id is null in the row.
      std::string name = "share-key";
      if (r.user_id) {
        auto it = names.find(*r.user_id);
        // Three keys of one user cost a single store read: the first adds the name, the other two
        // find it.
        if (it == names.end()) it = names.emplace(*r.user_id, display_name(state, *r.user_id)).first;
        name = it->second;
      }
      rows.push_back(key_row(r, name));
    }
    // The rows are wrapped in an object with "items", whereas list_my_api_keys returns a bare
    // array; clients depend on each shape.
    return http::Response::json(200, dump(json{{"items", rows}}));
  };
  co_return co_await reply_from_pool(std::move(work), "Failed to list API keys");
}

http::Task<http::Response> admin_create_api_key(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  auto body =
      co_await read_json_body<CreateApiKeyRequest>(request, "struct CreateApiKeyRequest", create_admin_key_members());
  if (!body) co_return std::move(body).error();
  if (!is_root_caller(claims)) {
    co_return error_reply(403, "root access required. Only the root user can create admin API keys");
  }
  // Without a user_id the new key is root's own, which store_key sends to the store that accepts
  // root.
  Uuid owner = Uuid::nil();
  if (body->user_id) {
    const std::optional<Uuid> target = Uuid::parse(*body->user_id);
    if (!target) co_return error_reply(400, "Invalid user_id '" + *body->user_id + "': must be a valid UUID");
    owner = *target;
  }
  // Lifetime, label and rules cannot be chosen on this route: 730 days, no label, an empty rule
  // list.
  auto making = make_key(owner, kDefaultLifetimeDays * kDayMs, std::nullopt, {});
  auto key = co_await std::move(making);
  if (!key) co_return std::move(key).error();
  auto storing = store_new_key(state, key->record);
  auto refused = co_await std::move(storing);
  if (refused) co_return std::move(*refused);
  json reply;
  // The plain key is called "api_key" here but "key" in create_api_key's reply, and this reply
  // does not give the expiry.
  reply["api_key"] = key->plain;
  reply["created_at"] = key_row_time(key->record.created_at);
  reply["key_id"] = key->record.key_id.to_string();
  reply["user_id"] = owner.to_string();
  co_return http::Response::json(201, dump(reply));
}

http::Task<http::Response> admin_revoke_api_key(AppState state, http::Request& request) {
  if (!is_root_caller(caller(request))) {
    co_return error_reply(403, "root access required. Only the root user can revoke admin API keys");
  }
  const std::string segment(request.param("key_id").value_or(""));
  const std::optional<Uuid> key_id = Uuid::parse(segment);
  if (!key_id) co_return error_reply(400, "Invalid key ID '" + segment + "': must be a valid UUID");
  auto work = [state, key_id = *key_id]() -> http::Response {
    // No lookup of the owner is needed, as root may revoke any key; the provider's false alone
    // tells that the id is unknown.
    auto revoked = revoke_key(state, key_id);
    if (!revoked) return logged("Failed to revoke API key: ", revoked.error(), kRevokeFailed);
    if (!*revoked) return error_reply(404, "API key not found: " + key_id.to_string());
    forget_key(state, key_id);
    json reply;
    reply["key_id"] = key_id.to_string();
    reply["revoked"] = true;
    return http::Response::json(200, dump(reply));
  };
  co_return co_await reply_from_pool(std::move(work), "Failed to revoke API key");
}

}  // namespace zarndb::server::routes
