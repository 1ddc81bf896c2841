/*
 * Serves the administrative HTTP handlers that list, create, read, change and remove users and
 * groups, and that relabel API keys. Each handler admits only the root user, decodes its path or
 * body input, then hands a lambda owning copies of everything it needs to reply_from_pool, which
 * yields the response. Edits of an existing user or group load the record, change it and store it
 * under one process-wide lock, then drop the cached memberships and account statuses so later
 * requests see the change. Relabelling a key follows the same pattern but uses the key store's own
 * lock and drops only that key's cache entry.
 */
#include "zarndb-lib/server/routes/admin_routes.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarndb-lib/auth/provider.h"
#include "zarndb-lib/auth/request_caches.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/core/thread_annotations.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/system/auth_records.h"
#include "zarndb-lib/engine/system/group.h"
#include "zarndb-lib/engine/system/single_flight_cache.h"
#include "zarndb-lib/engine/system/user.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_errors.h"
#include "zarndb-lib/server/routes/pool_reply.h"

#include <nlohmann/json.hpp>

namespace zarndb::server::routes {

namespace {

namespace SystemStore = system::SystemStore;
using system::Group;
using system::User;
using system::Uuid;

// One lock over every read-modify-write of a user or group record made here.
core::Mutex& account_edit_mutex() {
  // A function-local static is constructed on the first call, and C++ makes that construction
  // thread-safe, so handlers running at once all get the same mutex.
  static core::Mutex mu;
  return mu;
}

std::int64_t now_ms() { return static_cast<std::int64_t>(core::now_ms()); }

// Logged at error level and answered 500 with the same text.
http::Response logged_failure(std::string text) {
  // Log before the move on the next line, which leaves the string unusable.
  logging::error(kAdminRoutesLogTarget, text);
  return error_reply(500, std::move(text));
}

// After a user or group record changed: the membership and account status of
// every user are computed afresh on the next request.
void clear_account_caches(const AppState& state) {
  // Both caches are optional, hence the null tests. Group membership depends on user fields
  // through a group's query, so editing a user can change memberships just as editing a group can.
  // Call this after the write: clearing earlier would let a request in between refill a cache from
  // the old record.
  if (state.group_cache) state.group_cache->clear_groups_of_user();
  if (state.account_status) state.account_status->clear();
}

http::Response user_reply(int status, const User& user) {
  return http::Response::json(status, system::UserResponse::from(user).to_json());
}
http::Response group_reply(int status, const Group& group) {
  return http::Response::json(status, system::GroupResponse::from(group).to_json());
}

std::optional<Uuid> path_user_id(const http::Request& request, std::string& text) {
  // The raw text is handed back through the out parameter even when parsing fails, so that
  // bad_user_id can quote what the client sent. An absent parameter becomes an empty string.
  text = std::string(request.param("user_id").value_or(""));
  return Uuid::parse(text);
}
http::Response bad_user_id(const std::string& text) {
  return error_reply(400, "Invalid user_id '" + text + "': must be a valid UUID");
}
http::Response user_not_found(const Uuid& id) { return error_reply(404, "User not found: " + id.to_string()); }

// --- request bodies ---

struct CreateUserRequest {
  std::string username;
  std::string email;
  std::vector<std::string> tags;
};
struct UpdateUserRequest {
  // An empty optional means the field was not sent and update_user keeps the stored value. For
  // example, {"is_active": false} leaves username, email and tags as they were and changes only
  // the flag and updated_at.
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::optional<bool> is_active;
  // A list that is sent replaces the stored tags as a whole and is not merged, so an empty list
  // removes them all.
  std::optional<std::vector<std::string>> tags;
};
struct CreateGroupRequest {
  std::string name, default_allow, default_deny, query_field, query_operator, query_value;
};
struct UpdateGroupRequest {
  // Has no name member: the name comes from the path and an update cannot rename a group. As with
  // users, an empty optional keeps the stored value.
  std::optional<std::string> default_allow, default_deny, query_field, query_operator, query_value;
};

std::vector<JsonMember<CreateUserRequest>> create_user_members() {
  using B = CreateUserRequest;
  // Ties each JSON key to the struct member it fills. A new request field needs both a member and
  // an entry here, or the reader never sets it.
  return {json_member::required<B>("username", &B::username), json_member::required<B>("email", &B::email),
          json_member::defaulted<B>("tags", &B::tags)};
}
std::vector<JsonMember<UpdateUserRequest>> update_user_members() {
  using B = UpdateUserRequest;
  return {json_member::optional<B>("username", &B::username), json_member::optional<B>("email", &B::email),
          json_member::optional<B>("is_active", &B::is_active), json_member::optional<B>("tags", &B::tags)};
}
std::vector<JsonMember<CreateGroupRequest>> create_group_members() {
  using B = CreateGroupRequest;
  return {json_member::required<B>("name", &B::name),
          json_member::required<B>("default_allow", &B::default_allow),
          json_member::required<B>("default_deny", &B::default_deny),
          json_member::required<B>("query_field", &B::query_field),
          json_member::required<B>("query_operator", &B::query_operator),
          json_member::required<B>("query_value", &B::query_value)};
}
std::vector<JsonMember<UpdateGroupRequest>> update_group_members() {
  using B = UpdateGroupRequest;
  return {json_member::optional<B>("default_allow", &B::default_allow),
          json_member::optional<B>("default_deny", &B::default_deny),
          json_member::optional<B>("query_field", &B::query_field),
          json_member::optional<B>("query_operator", &B::query_operator),
          json_member::optional<B>("query_value", &B::query_value)};
}

// A group name is one path segment below the groups directory.
std::optional<http::Response> refuse_group_name(const std::string& name) {
  // Keeps the name from reaching outside the groups directory or naming the directory itself:
  // "a/b", "..", "." and the empty name are refused, while "a.b" and "..." pass.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return error_reply(400, "Invalid group name '" + name + "': must be one path segment (not empty, '.' or '..')");
  }
  return std::nullopt;
}
http::Response group_not_found(const std::string& name) {
  return error_reply(404, "Group not found: '" + name + "'");
}

}  // namespace

// ---------------------------------------------------------------------------
// Users
// ---------------------------------------------------------------------------

http::Task<http::Response> list_users(AppState state, http::Request& request) {
  // Runs before any storage work, so a refused caller costs no database read.
  if (auto refused = require_root(caller(request))) co_return std::move(*refused);
  auto work = [state]() -> http::Response {
    // The result is tested for failure before it is dereferenced; a failed scan becomes a logged
    // 500 and not an empty list.
    auto users = SystemStore::list_users(state.database->tree());
    if (!users) return logged_failure("Failed to list users: " + users.error().message());
    std::vector<system::UserResponse> items;
    items.reserve(users->size());
    for (const User& u : *users) items.push_back(system::UserResponse::from(u));
    // The list helper supplies already serialized JSON, so it is spliced into the wrapper object
    // as text and not added as a string value, which would quote it.
    return http::Response::json(200, "{\"items\":" + system::user_list_json(items) + "}");
  };
  co_return co_await reply_from_pool(std::move(work), "Failed to list users");
}

http::Task<http::Response> create_user(AppState state, http::Request& request) {
  // The claims are copied into a local because they are needed after the co_await below, both for
  // the root check and for the event context.
  const auth::TokenClaims claims = caller(request);
  // The body is read before the root check, so a caller without root rights who sends a malformed
  // body gets the body's error and not the refusal.
  auto body = co_await read_json_body<CreateUserRequest>(request, "struct CreateUserRequest", create_user_members());
  if (!body) co_return std::move(body).error();
  if (auto refused = require_root(claims)) co_return std::move(*refused);
  // The lambda takes everything by value and does not refer to the request. It is mutable so that
  // the strings can be moved out of its copy of the body.
  auto work = [state, sub = claims.sub, body = std::move(*body)]() mutable -> http::Response {
    User user = User::make(std::move(body.username), std::move(body.email));
    // User::make takes only the username and email, so the tags are set separately before the
    // record is stored.
    user.tags = std::move(body.tags);
    auto stored =
        SystemStore::create_user(state.database->tree(), events::RequestContext::for_user(sub, state.event_bus), user);
    // A user record stored before a failed group write still counts.
    clear_account_caches(state);
    if (!stored) return logged_failure("Failed to create user: " + stored.error().message());
    return user_reply(201, user);
  };
  co_return co_await reply_from_pool(std::move(work), "Failed to create user");
}

http::Task<http::Response> get_user(AppState state, http::Request& request) {
  if (auto refused = require_root(caller(request))) co_return std::move(*refused);
  std::string text;
  const std::optional<Uuid> id = path_user_id(request, text);
  if (!id) co_return bad_user_id(text);
  auto work = [state, id = *id]() -> http::Response {
    // Two levels of result: the outer one fails on a storage error and gives 500, while the inner
    // optional is empty when no record has this id and gives 404. The double dereference below is
    // valid only after both tests.
    auto user = SystemStore::get_user(state.database->tree(), id);
    if (!user) return logged_failure("Failed to get user: " + user.error().message());
    if (!*user) return user_not_found(id);
    return user_reply(200, **user);
  };
  co_return co_await reply_from_pool(std::move(work), "Failed to get user");
}

http::Task<http::Response> update_user(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  auto body = co_await read_json_body<UpdateUserRequest>(request, "struct UpdateUserRequest", update_user_members());
  if (!body) co_return std::move(body).error();
  // Order of answers: body errors first, then the root check, then the user id. The record is
  // looked up only once all three have passed.
  if (auto refused = require_root(claims)) co_return std::move(*refused);
  std::string text;
  const std::optional<Uuid> id = path_user_id(request, text);
  if (!id) co_return bad_user_id(text);
  auto work = [state, sub = claims.sub, id = *id, body = std::move(*body)]() mutable -> http::Response {
    // Held from the read to the cache clearing, so two updates of one user cannot both start from
    // the same old record and lose one change. It is taken inside the lambda, which has no
    // co_await, so the lock is never held across a suspension.
    core::MutexLock lock(account_edit_mutex());
    auto found = SystemStore::get_user(state.database->tree(), id);
    if (!found) {
      // Written out instead of using logged_failure because the log text names the operation while
      // the client gets the shorter message.
      logging::error(kAdminRoutesLogTarget, "Failed to get user for update: " + found.error().message());
      return error_reply(500, "Failed to get user: " + found.error().message());
    }
    if (!*found) return user_not_found(id);
    User user = std::move(**found);
    if (body.username) user.username = std::move(*body.username);
    if (body.email) user.email = std::move(*body.email);
    if (body.is_active) user.is_active = *body.is_active;
    if (body.tags) user.tags = std::move(*body.tags);
    // Stamped on every accepted update, even when the body carried no fields, and the record is
    // stored again.
    user.updated_at = now_ms();
    auto stored =
        SystemStore::update_user(state.database->tree(), events::RequestContext::for_user(sub, state.event_bus), user);
    if (!stored) return logged_failure("Failed to update user: " + stored.error().message());
    // Reached only after a successful store; a failed one has already returned, leaving the caches
    // as they were.
    clear_account_caches(state);
    return user_reply(200, user);
  };
  co_return co_await reply_from_pool(std::move(work), "Failed to update user");
}

http::Task<http::Response> deactivate_user(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  // There is no body to wait for here, so the root check comes first.
  if (auto refused = require_root(claims)) co_return std::move(*refused);
  std::string text;
  const std::optional<Uuid> id = path_user_id(request, text);
  if (!id) co_return bad_user_id(text);
  auto work = [state, sub = claims.sub, id = *id]() -> http::Response {
    core::MutexLock lock(account_edit_mutex());
    auto found = SystemStore::get_user(state.database->tree(), id);
    if (!found) {
      logging::error(kAdminRoutesLogTarget, "Failed to get user for deactivation: " + found.error().message());
      return error_reply(500, "Failed to get user: " + found.error().message());
    }
    if (!*found) return user_not_found(id);
    User user = std::move(**found);
    // The record stays in place with its flag off, so get_user still finds it, and update_user can
    // turn the flag on again with is_active true. Deactivating an inactive user succeeds as well
    // and only renews updated_at.
    user.is_active = false;
    user.updated_at = now_ms();
    auto stored =
        SystemStore::update_user(state.database->tree(), events::RequestContext::for_user(sub, state.event_bus), user);
    if (!stored) return logged_failure("Failed to deactivate user: " + stored.error().message());
    clear_account_caches(state);
    // ordered_json keeps insertion order, so the reply reads deactivated, then user_id.
    nlohmann::ordered_json reply;
    reply["deactivated"] = true;
    reply["user_id"] = id.to_string();
    return http::Response::json(200, reply.dump());
  };
  co_return co_await reply_from_pool(std::move(work), "Failed to deactivate user");
}

// ---------------------------------------------------------------------------
// Groups
// ---------------------------------------------------------------------------

http::Task<http::Response> list_groups(AppState state, http::Request& request) {
  if (auto refused = require_root(caller(request))) co_return std::move(*refused);
  auto work = [state]() -> http::Response {
    auto groups = SystemStore::list_groups(state.database->tree());
    if (!groups) return logged_failure("Failed to list groups: " + groups.error().message());
    std::vector<system::GroupResponse> items;
    for (const Group& g : *groups) {
      // Personal groups are left out of the listing only; get_group applies no such filter and
      // returns one when asked for it by name.
      if (!system::is_personal_group_name(g.name)) items.push_back(system::GroupResponse::from(g));
    }
    return http::Response::json(200, "{\"items\":" + system::group_list_json(items) + "}");
  };
  co_return co_await reply_from_pool(std::move(work), "Failed to list groups");
}

http::Task<http::Response> create_group(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  auto body =
      co_await read_json_body<CreateGroupRequest>(request, "struct CreateGroupRequest", create_group_members());
  if (!body) co_return std::move(body).error();
  if (auto refused = require_root(claims)) co_return std::move(*refused);
  // Must come before Group::make, which moves the name out of the body.
  if (auto refused = refuse_group_name(body->name)) co_return std::move(*refused);
  auto group = Group::make(std::move(body->name), std::move(body->default_allow), std::move(body->default_deny),
                           std::move(body->query_field), std::move(body->query_operator),
                           std::move(body->query_value));
  // A group that Group::make rejects is the client's error and is answered 400 before any lock is
  // taken or storage touched.
  if (!group) co_return error_reply(400, "Invalid group: " + group.error().message());
  auto work = [state, sub = claims.sub, group = std::move(*group)]() -> http::Response {
    core::MutexLock lock(account_edit_mutex());
    auto stored = SystemStore::store_group(state.database->tree(),
                                           events::RequestContext::for_user(sub, state.event_bus), group.name, group);
    if (!stored) return logged_failure("Failed to create group: " + stored.error().message());
    // A new group's query may match existing users, so memberships computed before it was stored
    // are out of date.
    clear_account_caches(state);
    return group_reply(201, group);
  };
  co_return co_await reply_from_pool(std::move(work), "Failed to create group");
}

http::Task<http::Response> get_group(AppState state, http::Request& request) {
  if (auto refused = require_root(caller(request))) co_return std::move(*refused);
  std::string name(request.param("name").value_or(""));
  // The name comes from the path here, but it gets the same check as a name in a create body
  // because it too picks the record to load.
  if (auto refused = refuse_group_name(name)) co_return std::move(*refused);
  auto work = [state, name = std::move(name)]() -> http::Response {
    auto group = SystemStore::load_group(state.database->tree(), name);
    if (!group) return logged_failure("Failed to get group: " + group.error().message());
    if (!*group) return group_not_found(name);
    return group_reply(200, **group);
  };
  co_return co_await reply_from_pool(std::move(work), "Failed to get group");
}

http::Task<http::Response> update_group(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  auto body =
      co_await read_json_body<UpdateGroupRequest>(request, "struct UpdateGroupRequest", update_group_members());
  if (!body) co_return std::move(body).error();
  if (auto refused = require_root(claims)) co_return std::move(*refused);
  std::string name(request.param("name").value_or(""));
  if (auto refused = refuse_group_name(name)) co_return std::move(*refused);
  auto work = [state, sub = claims.sub, name = std::move(name), body = std::move(*body)]() mutable -> http::Response {
    core::MutexLock lock(account_edit_mutex());
    auto found = SystemStore::load_group(state.database->tree(), name);
    if (!found) {
      logging::error(kAdminRoutesLogTarget, "Failed to get group for update: " + found.error().message());
      return error_reply(500, "Failed to get group: " + found.error().message());
    }
    if (!*found) return group_not_found(name);
    // Checked only when the client sends a new query_field; a stored one is not checked again. It
    // follows the lookup, so an unknown group gives 404 even when the field is bad. It also
    // precedes the moves below, as the error text needs the value.
    if (body.query_field && !system::is_queryable_user_field(*body.query_field)) {
      return error_reply(400, core::EngineError::unsafe_query_field(*body.query_field).message());
    }
    // The changes are made to a local copy that reaches storage in a single store_group call, so
    // returning before that call leaves the stored group untouched.
    Group group = std::move(**found);
    if (body.query_field) group.query_field = std::move(*body.query_field);
    if (body.default_allow) group.default_allow = std::move(*body.default_allow);
    if (body.default_deny) group.default_deny = std::move(*body.default_deny);
    if (body.query_operator) group.query_operator = std::move(*body.query_operator);
    if (body.query_value) group.query_value = std::move(*body.query_value);
    group.updated_at = now_ms();
    auto stored = SystemStore::store_group(state.database->tree(),
                                           events::RequestContext::for_user(sub, state.event_bus), group.name, group);
    if (!stored) return logged_failure("Failed to update group: " + stored.error().message());
    clear_account_caches(state);
    return group_reply(200, group);
  };
  co_return co_await reply_from_pool(std::move(work), "Failed to update group");
}

http::Task<http::Response> delete_group(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  if (auto refused = require_root(claims)) co_return std::move(*refused);
  std::string name(request.param("name").value_or(""));
  if (auto refused = refuse_group_name(name)) co_return std::move(*refused);
  auto work = [state, sub = claims.sub, name = std::move(name)]() -> http::Response {
    core::MutexLock lock(account_edit_mutex());
    // Loaded only to tell a missing group, answered 404, from one to delete. The lock keeps this
    // file's other group edits from slipping in between this check and the deletion.
    auto found = SystemStore::load_group(state.database->tree(), name);
    if (!found) {
      logging::error(kAdminRoutesLogTarget, "Failed to check group for deletion: " + found.error().message());
      return error_reply(500, "Failed to delete group: " + found.error().message());
    }
    if (!*found) return group_not_found(name);
    auto deleted =
        SystemStore::delete_group(state.database->tree(), events::RequestContext::for_user(sub, state.event_bus), name);
    if (!deleted) return logged_failure("Failed to delete group: " + deleted.error().message());
    clear_account_caches(state);
    nlohmann::ordered_json reply;
    reply["deleted"] = true;
    reply["name"] = name;
    // The name is echoed from client input and may hold invalid UTF-8, on which dump throws by
    // default. The replace handler substitutes U+FFFD instead; -1 keeps the output on one line.
    return http::Response::json(200, reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };
  co_return co_await reply_from_pool(std::move(work), "Failed to delete group");
}

// ---------------------------------------------------------------------------
// Relabelling any key
// ---------------------------------------------------------------------------

http::Task<http::Response> admin_update_api_key(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  auto text = co_await read_json_body_text(request);
  if (!text) co_return std::move(text).error();
  std::optional<std::string> label;
  {
    // With exceptions switched off, malformed text gives a discarded value, which is tested next,
    // and not a throw.
    const nlohmann::json body = nlohmann::json::parse(*text, nullptr, false);
    if (body.is_discarded()) {
      co_return http::Response::text(400, "Failed to parse the request body as JSON");
    }
    if (body.is_object()) {
      auto it = body.find("label");
      // Only a string sets the label. A missing label, a null, a number or a body that is not an
      // object leaves it empty, and the stored label is then kept: {"label": null} does not clear
      // it.
      if (it != body.end() && it->is_string()) label = it->get<std::string>();
    }
  }
  const std::optional<Uuid> caller_id = Uuid::parse(claims.sub);
  if (!caller_id) co_return error_reply(403, "Invalid user ID");
  // The root user is the one whose id is the nil UUID, so a valid id that is not nil is refused,
  // as is a subject that is not a UUID at all.
  if (!caller_id->is_nil()) co_return error_reply(403, "Only root user can update API keys");
  const std::string key_text(request.param("key_id").value_or(""));
  const std::optional<Uuid> key_id = Uuid::parse(key_text);
  if (!key_id) co_return error_reply(400, "Invalid key ID format");

  // The record is read and written where the provider keeps its keys (the
  // identity database in identity-file mode), under the lock its revocations
  // take. Keys of the root user can be relabelled too.
  auto work = [state, sub = claims.sub, key_text, key_id = *key_id, label = std::move(label)]() -> http::Response {
    // Without a provider the keys are taken to live in the served database. A provider may return
    // no key database, which is answered as a key not found.
    std::shared_ptr<database::Database> keys =
        state.auth_provider ? state.auth_provider->key_database() : state.database;
    if (!keys) return error_reply(404, "API key not found: " + key_text);
    // The path is built from the parsed id and not from the client's text, so only a well-formed
    // UUID can become part of it. The raw text is kept for messages and the reply.
    const std::string path = system::record_path(system::kApiKeysDir, key_id.to_string());
    // This is not the account lock used above: key records are also rewritten by revocation.
    // Without it, a revocation landing between the read and the write below would be overwritten
    // by the older record.
    core::MutexLock lock(auth::api_key_update_mutex());
    auto bytes = tree::DirectoryOps(keys->tree()).read_file(path);
    if (!bytes) {
      // Only a missing record counts as 404; other read errors are reported as 500 so that a
      // storage fault does not look like an absent key.
      if (bytes.error().is(core::EngineError::Kind::NotFound)) return error_reply(404, "API key not found: " + key_text);
      return error_reply(500, "Failed to read API key: " + bytes.error().message());
    }
    auto record = SystemStore::parse_api_key_record(*bytes);
    if (!record) return error_reply(500, "Corrupt API key record: " + record.error().message());
    if (label) record->label = *label;
    // Changes made by the served database's own routes are announced in the
    // caller's name; the identity database has no event bus of its own.
    const events::RequestContext ctx = keys == state.database
                                           ? events::RequestContext::for_user(sub, state.event_bus)
                                           : events::RequestContext::system();
    auto stored = SystemStore::store_api_key(keys->tree(), ctx, *record);
    if (!stored) return error_reply(500, "Failed to update API key: " + stored.error().message());
    // Comes after the store, so that a later lookup does not keep serving the old record. The
    // entry is named by the id's to_string form, the same form used in the record path, not by the
    // text from the request.
    if (state.api_key_cache) state.api_key_cache->invalidate_api_key(key_id.to_string());
    nlohmann::ordered_json reply;
    reply["key_id"] = key_text;
    // A default-constructed ordered_json is null, so a key without a label is reported as "label":
    // null and the member is always present. The value comes from the stored record and so shows
    // the old label when none was sent.
    reply["label"] = record->label ? nlohmann::ordered_json(*record->label) : nlohmann::ordered_json();
    reply["updated"] = true;
    return http::Response::json(200, reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };
  co_return co_await reply_from_pool(std::move(work), "Failed to update API key");
}

}  // namespace zarndb::server::routes
