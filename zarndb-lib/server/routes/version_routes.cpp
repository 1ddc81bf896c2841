// Snapshots and forks over HTTP: listing, creation (root or a configure right
// at "/", one creation per caller and minute), rename, delete, restore, fork
// promote and abandon. A restore or promote first pins the HEAD it replaces
// under an "auto-pre-" snapshot and empties every cache once HEAD has moved.

#include <cstdlib>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/system/uuid.h"
#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_errors.h"
#include "zarndb-lib/server/routes/merge_patch.h"
#include "zarndb-lib/server/routes/snapshot_rate_limit.h"
#include "zarndb-lib/server/routes/version_routes.h"
#include "zarndb-lib/server/routes/version_support.h"

namespace zarndb::server::routes {

namespace {

using core::EngineError;
using versions::ForkInfo;
using versions::SnapshotInfo;

// Requests that change something pass through a coroutine that parses them, checks the caller and
// any new name, and then runs a reply function as a job; that function calls the version manager
// and turns its result or error into JSON. The jobs capture their own copies of state and context.
// Snapshot creation alone carries state from one request to the next, a rate-limit ticket taken
// before the job and given back when the job fails. Restore and promote follow one order: look up,
// safety snapshot, move HEAD, clear caches.
constexpr std::string_view kDisableRateLimitVariable = "ZARNDB_DISABLE_SNAPSHOT_RATE_LIMIT";

// The root hash serves as the id too, so both members hold the same hex text.
Json snapshot_json(const SnapshotInfo& info) {
  const std::string hex = core::to_hex(info.root_hash);
  return Json{{"created_at", info.created_at},
              {"id", hex},
              {"metadata", Json(info.metadata)},
              {"name", info.name},
              {"root_hash", hex}};
}

Json fork_json(const ForkInfo& info) {
  return Json{{"created_at", info.created_at}, {"name", info.name}, {"root_hash", core::to_hex(info.root_hash)}};
}

http::Response fail_500(std::string_view log_prefix, std::string_view answer_prefix, const EngineError& error) {
  logging::error(kEngineRoutesLogTarget, std::string(log_prefix) + error.message());
  return error_reply(500, std::string(answer_prefix) + error.message());
}

// A job's thrown failure as the route's 500.
http::Response job_failure(std::string_view task, const std::string& reason) {
  // The reason goes into the answer and nothing is logged here. Engine errors do not come this
  // way, since the reply functions have already turned them into responses.
  return error_reply(500, std::string(task) + " task panicked unexpectedly: " + reason);
}

// Only the variable's presence counts, so an empty value or 0 also turns the limit off. The string
// copy supplies the terminating null that getenv needs and a string_view does not promise.
bool rate_limit_disabled() { return std::getenv(std::string(kDisableRateLimitVariable).c_str()) != nullptr; }

// Snapshots and forks are made by root, or by a user holding the configure
// right on the root directory; share-link callers never.
std::optional<http::Response> may_create_versions(const AppState& state, const auth::TokenClaims& claims,
                                                  std::string_view what) {
  // A sub that does not parse ends here with 403, before any permission is looked up.
  const std::optional<system::Uuid> user = system::Uuid::parse(claims.sub);
  if (!user) return json_reply(403, Json{{"error", "Invalid user ID"}});
  // The nil UUID is root; an empty optional means no objection, so callers go on only when nothing
  // is returned.
  if (user->is_nil()) return std::nullopt;
  auto allowed = check_permission(state, *user, "/", Op::Configure);
  if (allowed && *allowed) return std::nullopt;
  return json_reply(403, Json{{"error", "Only root user or a user with the configure right on '/' can create " +
                                            std::string(what)}});
}

// Safety snapshots get names with the auto- prefix, so clients may not use it: otherwise a
// client's name could collide with one of them.
http::Response reserved_name_reply(std::string_view what) {
  return error_reply(400, std::string(what) + " names beginning with '_zarndb_' or 'auto-' are reserved for the system");
}

// --- GET /versions/snapshots ---

http::Response list_snapshots_reply(const AppState& state) {
  auto listed = version_manager(state).list_snapshots();
  if (!listed) return fail_500("Engine: failed to list snapshots: ", "Failed to list snapshots: ", listed.error());
  Json items = Json::array();
  for (const SnapshotInfo& info : *listed) items.push_back(snapshot_json(info));
  return json_reply(200, Json{{"items", std::move(items)}});
}

http::Task<http::Response> list_snapshots(AppState state, http::Request&) {
  auto work = [state] { return list_snapshots_reply(state); };
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return job_failure("Snapshot listing", job.error());
  co_return std::move(*job);
}

// --- POST /versions/snapshots ---

struct CreateSnapshotRequest {
  std::string name;
  std::map<std::string, std::string> metadata;
};

std::vector<JsonMember<CreateSnapshotRequest>> create_snapshot_members() {
  // An omitted metadata leaves the map as constructed, empty, so the no-op callback has nothing to
  // fill in.
  JsonMember<CreateSnapshotRequest> metadata{
      "metadata", JsonMember<CreateSnapshotRequest>::Absent::Default,
      [](JsonReader& r, CreateSnapshotRequest& b) { return json_read_string_map(r, b.metadata); },
      [](CreateSnapshotRequest&) {}};
  return {json_member::required("name", &CreateSnapshotRequest::name), std::move(metadata)};
}

// The ticket has three ends here: a failed creation releases it, a new snapshot keeps it so that
// the caller's next attempt is limited, and a duplicate clears the caller's entry. The ticket is
// empty when limiting is disabled, but limit itself must still be non-null, because the duplicate
// case calls it either way.
http::Response create_snapshot_reply(const AppState& state, const events::RequestContext& ctx,
                                     const CreateSnapshotRequest& body,
                                     const std::shared_ptr<SnapshotRateLimit>& limit,
                                     const std::optional<SnapshotRateLimit::Ticket>& ticket) {
  auto made = version_manager(state).create_snapshot(ctx, body.name, body.metadata);
  if (!made) {
    if (ticket) limit->release(*ticket);
    // A taken name is the client's conflict, answered with the engine's own text and not logged as
    // an engine failure.
    if (made.error().is(EngineError::Kind::AlreadyExists)) return error_reply(409, made.error().text());
    return fail_500("Engine: failed to create snapshot: ", "Failed to create snapshot: ", made.error());
  }
  if (made->created) return json_reply(201, snapshot_json(made->info));
  // HEAD was pinned already: nothing was written, so nothing is limited.
  limit->clear(ctx.user_id);
  Json reply = snapshot_json(made->info);
  reply["duplicate"] = true;
  return json_reply(200, reply);
}

// Permission and name are checked before the ticket is taken, so a request refused with 400 or 403
// does not use up the caller's turn.
http::Task<http::Response> create_snapshot(AppState state, std::shared_ptr<SnapshotRateLimit> limit,
                                                   http::Request& request) {
  auto body = co_await read_json_body<CreateSnapshotRequest>(request, "CreateSnapshotRequest",
                                                             create_snapshot_members());
  if (!body) co_return std::move(body).error();
  const auth::TokenClaims claims = caller(request);
  if (auto refused = may_create_versions(state, claims, "snapshots")) co_return std::move(*refused);
  if (is_reserved_version_name(body->name)) co_return reserved_name_reply("Snapshot");

  std::optional<SnapshotRateLimit::Ticket> ticket;
  if (!rate_limit_disabled()) {
    // The turn is taken before the job starts, so a second request from the same caller meets the
    // limit while the first is still running.
    auto taken = limit->acquire(claims.sub);
    // The error value is the wait in seconds: 42 gives "Try again in 42 seconds."
    if (!taken) {
      co_return error_reply(429, "Snapshot rate limited. Try again in " + std::to_string(taken.error()) +
                                     " seconds.");
    }
    ticket = std::move(*taken);
  }
  // The job holds the limiter through its shared pointer and a copy of the ticket, while the
  // coroutine keeps both as well, so either side can release it.
  auto work = [state, ctx = caller_context(state, claims), b = std::move(*body), limit, ticket] {
    return create_snapshot_reply(state, ctx, b, limit, ticket);
  };
  auto job = co_await http::run_job(std::move(work));
  if (!job) {
    // A thrown failure skips the release inside create_snapshot_reply, so the ticket is given back
    // here; otherwise the caller would stay limited for a request that failed.
    if (ticket) limit->release(*ticket);
    co_return job_failure("Snapshot creation", job.error());
  }
  co_return std::move(*job);
}

// --- POST /versions/restore ---

struct RestoreSnapshotRequest {
  std::optional<std::string> id;
  std::optional<std::string> name;
};

// The member lists are built outside the coroutines: g++ 12 mishandles
// braced temporaries inside co_await expressions.
std::vector<JsonMember<RestoreSnapshotRequest>> restore_snapshot_members() {
  return {json_member::optional("id", &RestoreSnapshotRequest::id),
          json_member::optional("name", &RestoreSnapshotRequest::name)};
}

// The key is resolved once, and later steps use found->name, so an id sent by the client works
// with manager calls that take a name.
http::Response restore_snapshot_reply(const AppState& state, const events::RequestContext& ctx,
                                      const std::string& key) {
  versions::VersionManager manager = version_manager(state);
  auto found = manager.get_snapshot(key);
  // Answered before the safety snapshot is taken, so an unknown key leaves no stray auto- snapshot
  // behind.
  if (!found) {
    return error_reply(404, "Snapshot not found: '" + key +
                                "'. Use GET /versions/snapshots to list available snapshots");
  }
  auto safety = take_safety_snapshot(state, ctx, "restore",
                                     {{"reason", "auto-snapshot before snapshot restore"},
                                      {"restored_snapshot", found->name}});
  // HEAD is not touched unless its present state is pinned first.
  if (!safety) {
    return error_reply(500, "Failed to create safety snapshot: " + safety.error().message() + ". Restore aborted.");
  }
  if (auto restored = manager.restore_snapshot(ctx, found->name); !restored) {
    logging::error(kEngineRoutesLogTarget,
                   "Engine: failed to restore snapshot '" + found->name + "': " + restored.error().message());
    return error_reply(500, "Failed to restore snapshot: " + restored.error().message());
  }
  // Clearing has to come after the move: a cache emptied earlier could be refilled by requests
  // still reading the old HEAD. All caches go, since a new HEAD can change any path, whereas a
  // single-file restore drops only its own path.
  clear_caches_after_head_move(state);
  return json_reply(200, Json{{"auto_snapshot", *safety},
                              {"id", core::to_hex(found->root_hash)},
                              {"name", found->name},
                              {"restored", true}});
}

http::Task<http::Response> restore_snapshot(AppState state, http::Request& request) {
  auto body = co_await read_json_body<RestoreSnapshotRequest>(request, "RestoreSnapshotRequest",
                                                              restore_snapshot_members());
  if (!body) co_return std::move(body).error();
  const auth::TokenClaims claims = caller(request);
  if (auto refused = require_root_user(claims, "Only root user can restore snapshots")) co_return std::move(*refused);
  // With both members present id is used and name is ignored, even when no snapshot matches the
  // id.
  std::optional<std::string> key = body->id ? body->id : body->name;
  if (!key) {
    co_return error_reply(400, "Either 'id' or 'name' must be provided to identify the snapshot to restore.");
  }
  auto work = [state, ctx = caller_context(state, claims), k = std::move(*key)] {
    return restore_snapshot_reply(state, ctx, k);
  };
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return job_failure("Snapshot restore", job.error());
  co_return std::move(*job);
}

// --- DELETE /versions/snapshots/{name} ---

http::Response delete_snapshot_reply(const AppState& state, const events::RequestContext& ctx,
                                     const std::string& key) {
  versions::VersionManager manager = version_manager(state);
  // Looked up first for the 404, for the stored name that delete_snapshot is called with, and for
  // the hash, which the reply still needs after the snapshot is gone.
  auto found = manager.get_snapshot(key);
  if (!found) return error_reply(404, "Snapshot not found: '" + key + "'");
  if (auto deleted = manager.delete_snapshot(ctx, found->name); !deleted) {
    logging::error(kEngineRoutesLogTarget,
                   "Engine: failed to delete snapshot '" + found->name + "': " + deleted.error().message());
    return error_reply(500, "Failed to delete snapshot: " + deleted.error().message());
  }
  return json_reply(200, Json{{"deleted", true}, {"id", core::to_hex(found->root_hash)}, {"name", found->name}});
}

// Unlike a restore, deletion does not set out to move HEAD, so it takes no safety snapshot and
// clears no cache.
http::Task<http::Response> delete_snapshot(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  const std::string key(request.param("name").value_or(""));
  if (auto refused = require_root_user(claims, "Only root user can delete snapshots")) co_return std::move(*refused);
  auto work = [state, ctx = caller_context(state, claims), key] { return delete_snapshot_reply(state, ctx, key); };
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return job_failure("Snapshot deletion", job.error());
  co_return std::move(*job);
}

// --- PATCH /versions/snapshots/{name} ---

http::Response rename_snapshot_reply(const AppState& state, const events::RequestContext& ctx,
                                     const std::string& key, const std::string& new_name) {
  versions::VersionManager manager = version_manager(state);
  auto found = manager.get_snapshot(key);
  if (!found) return error_reply(404, "Snapshot not found: '" + key + "'");
  auto renamed = manager.rename_snapshot(ctx, found->name, new_name);
  if (!renamed) {
    if (renamed.error().is(EngineError::Kind::AlreadyExists)) return error_reply(409, renamed.error().text());
    logging::error(kEngineRoutesLogTarget,
                   "Failed to rename snapshot '" + found->name + "': " + renamed.error().message());
    return error_reply(500, "Failed to rename snapshot: " + renamed.error().message());
  }
  return json_reply(200, Json{{"from", found->name}, {"renamed", true}, {"to", new_name}});
}

// The body is checked by hand, without a member list, so a missing, non-string or empty name all
// get the same 400 instead of the typed reader's messages.
http::Task<http::Response> rename_snapshot(AppState state, http::Request& request) {
  auto text = co_await read_json_body_text(request);
  if (!text) co_return std::move(text).error();
  auto value = parse_json_value(*text);
  if (!value) {
    co_return http::Response::text(400, "Failed to parse the request body as JSON: " + value.error());
  }
  const auth::TokenClaims claims = caller(request);
  const std::string key(request.param("name").value_or(""));
  if (auto refused = require_root_user(claims, "Only root user can rename snapshots")) co_return std::move(*refused);
  // A body that is valid JSON but no object, such as [1], gives the end iterator and so counts as
  // a missing name.
  const auto member = value->is_object() ? value->find("name") : value->end();
  // The order of the tests matters: the iterator is dereferenced only after the end check, and
  // reading a number as a string would throw, so is_string comes before get.
  if (member == value->end() || !member->is_string() || member->get<std::string>().empty()) {
    co_return error_reply(400, "Missing or empty 'name' field");
  }
  std::string new_name = member->get<std::string>();
  // Only the new name is tested here; the present name may be a reserved one, so this check lets
  // root give an auto- snapshot a plain name.
  if (is_reserved_version_name(new_name)) co_return reserved_name_reply("Snapshot");
  auto work = [state, ctx = caller_context(state, claims), key, n = std::move(new_name)] {
    return rename_snapshot_reply(state, ctx, key, n);
  };
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return job_failure("Snapshot rename", job.error());
  co_return std::move(*job);
}

// --- GET /versions/forks ---

http::Response list_forks_reply(const AppState& state) {
  auto listed = version_manager(state).list_forks();
  if (!listed) return fail_500("Engine: failed to list forks: ", "Failed to list forks: ", listed.error());
  Json items = Json::array();
  for (const ForkInfo& info : *listed) items.push_back(fork_json(info));
  return json_reply(200, Json{{"items", std::move(items)}});
}

http::Task<http::Response> list_forks(AppState state, http::Request&) {
  auto work = [state] { return list_forks_reply(state); };
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return job_failure("Fork listing", job.error());
  co_return std::move(*job);
}

// --- POST /versions/forks ---

struct CreateForkRequest {
  std::string name;
  // Left empty when the member is missing and passed on as it is, so create_fork decides what a
  // fork without a base starts from.
  std::optional<std::string> base;
};

std::vector<JsonMember<CreateForkRequest>> create_fork_members() {
  return {json_member::required("name", &CreateForkRequest::name),
          json_member::optional("base", &CreateForkRequest::base)};
}

http::Response create_fork_reply(const AppState& state, const events::RequestContext& ctx,
                                 const CreateForkRequest& body) {
  auto made = version_manager(state).create_fork(ctx, body.name, body.base);
  if (!made) {
    if (made.error().is(EngineError::Kind::AlreadyExists)) return error_reply(409, made.error().text());
    return fail_500("Engine: failed to create fork: ", "Failed to create fork: ", made.error());
  }
  // The record's own order.
  nlohmann::ordered_json reply{
      {"name", made->name}, {"root_hash", core::to_hex(made->root_hash)}, {"created_at", made->created_at}};
  // The arguments ask for compact output without ASCII escaping; the replace handler turns invalid
  // UTF-8 into U+FFFD, where the default handler would throw.
  return http::Response::json(201, reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

http::Task<http::Response> create_fork(AppState state, http::Request& request) {
  auto body = co_await read_json_body<CreateForkRequest>(request, "CreateForkRequest", create_fork_members());
  if (!body) co_return std::move(body).error();
  const auth::TokenClaims claims = caller(request);
  // Forks need the same right as snapshots, root or configure on /, while promoting and abandoning
  // them is for root alone.
  if (auto refused = may_create_versions(state, claims, "forks")) co_return std::move(*refused);
  if (is_reserved_version_name(body->name)) co_return reserved_name_reply("Fork");
  auto work = [state, ctx = caller_context(state, claims), b = std::move(*body)] {
    return create_fork_reply(state, ctx, b);
  };
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return job_failure("Fork creation", job.error());
  co_return std::move(*job);
}

// --- POST /versions/forks/{name}/promote, DELETE /versions/forks/{name} ---

http::Response fork_not_found(const std::string& name) {
  return error_reply(404, "Fork not found: '" + name + "'. Use GET /versions/forks to list active forks");
}

http::Response promote_fork_reply(const AppState& state, const events::RequestContext& ctx,
                                  const std::string& name) {
  versions::VersionManager manager = version_manager(state);
  auto fork = manager.get_fork(name);
  // get_fork has three outcomes: a fork, a successful lookup without one, and an error. Only the
  // second stops here, before a safety snapshot is made; after an error the code goes on, and the
  // answer rests on promote_fork.
  if (fork && !fork->has_value()) return fork_not_found(name);
  auto safety = take_safety_snapshot(state, ctx, "promote",
                                     {{"reason", "auto-snapshot before fork promote"}, {"promoted_fork", name}});
  if (!safety) {
    return error_reply(500, "Failed to create safety snapshot: " + safety.error().message() + ". Promote aborted.");
  }
  auto promoted = manager.promote_fork(ctx, name);
  // HEAD may have moved even when removing the fork failed afterwards.
  clear_caches_after_head_move(state);
  if (!promoted) {
    // Still possible after the check above, for instance when the fork was abandoned in between or
    // the lookup itself failed.
    if (promoted.error().is(EngineError::Kind::NotFound)) return fork_not_found(name);
    logging::error(kEngineRoutesLogTarget,
                   "Engine: failed to promote fork '" + name + "': " + promoted.error().message());
    return error_reply(500, "Failed to promote fork: " + promoted.error().message());
  }
  // An ordered_json keeps the members as written: name, promoted, auto_snapshot. A plain
  // nlohmann::json would sort auto_snapshot to the front.
  nlohmann::ordered_json reply{{"name", name}, {"promoted", true}, {"auto_snapshot", *safety}};
  return http::Response::json(200, reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// No lookup comes first: the manager's NotFound gives the 404. HEAD is not replaced, so there is
// neither a safety snapshot nor a cache clear.
http::Response abandon_fork_reply(const AppState& state, const events::RequestContext& ctx,
                                  const std::string& name) {
  auto abandoned = version_manager(state).abandon_fork(ctx, name);
  if (!abandoned) {
    if (abandoned.error().is(EngineError::Kind::NotFound)) return fork_not_found(name);
    logging::error(kEngineRoutesLogTarget,
                   "Engine: failed to abandon fork '" + name + "': " + abandoned.error().message());
    return error_reply(500, "Failed to abandon fork: " + abandoned.error().message());
  }
  nlohmann::ordered_json reply{{"abandoned", true}, {"name", name}};
  return http::Response::json(200, reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

http::Task<http::Response> promote_fork(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  const std::string name(request.param("name").value_or(""));
  if (auto refused = require_root_user(claims, "Only root user can promote forks")) co_return std::move(*refused);
  auto work = [state, ctx = caller_context(state, claims), name] { return promote_fork_reply(state, ctx, name); };
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return job_failure("Fork promote", job.error());
  co_return std::move(*job);
}

// Runs like promote_fork up to the job, with the root check ahead of any lookup, so the answer to
// a non-root caller does not depend on whether the fork exists.
http::Task<http::Response> abandon_fork(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  const std::string name(request.param("name").value_or(""));
  if (auto refused = require_root_user(claims, "Only root user can abandon forks")) co_return std::move(*refused);
  auto work = [state, ctx = caller_context(state, claims), name] { return abandon_fork_reply(state, ctx, name); };
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return job_failure("Fork abandon", job.error());
  co_return std::move(*job);
}

}  // namespace

// This and the handlers below move the state into the coroutine's frame, while the request stays a
// reference and must live until the task has finished with it.
http::Task<http::Response> list_snapshots_handler(AppState state, http::Request& request) {
  return list_snapshots(std::move(state), request);
}
http::Task<http::Response> create_snapshot_handler(AppState state, http::Request& request) {
  // Copied out in a statement of its own because C++ does not fix the order of argument
  // evaluation: read inside the call, the member could already have been moved from along with
  // state.
  auto limit = state.snapshot_rate_limit;
  return create_snapshot(std::move(state), std::move(limit), request);
}
http::Task<http::Response> restore_snapshot_handler(AppState state, http::Request& request) {
  return restore_snapshot(std::move(state), request);
}
http::Task<http::Response> delete_snapshot_handler(AppState state, http::Request& request) {
  return delete_snapshot(std::move(state), request);
}
http::Task<http::Response> rename_snapshot_handler(AppState state, http::Request& request) {
  return rename_snapshot(std::move(state), request);
}
http::Task<http::Response> list_forks_handler(AppState state, http::Request& request) {
  return list_forks(std::move(state), request);
}
http::Task<http::Response> create_fork_handler(AppState state, http::Request& request) {
  return create_fork(std::move(state), request);
}
http::Task<http::Response> promote_fork_handler(AppState state, http::Request& request) {
  return promote_fork(std::move(state), request);
}
http::Task<http::Response> abandon_fork_handler(AppState state, http::Request& request) {
  return abandon_fork(std::move(state), request);
}

}  // namespace zarndb::server::routes
