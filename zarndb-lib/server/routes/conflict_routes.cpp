/*
 * Serves the conflict records to root callers: list, fetch, dismiss and resolve. The handlers
 * check the caller, copy what the job needs into a lambda, and await that lambda on the pool,
 * where the replication calls read or change the database's tree. The two writing handlers deal
 * with the request body before the root check and also carry an event context. Engine failures
 * become replies inside the job, so a handler just passes on what the pool gives back.
 */
#include "zarndb-lib/server/routes/conflict_routes.h"

#include <nlohmann/json.hpp>

#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/replication/conflict_store.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/server/routes/conflict_body.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_errors.h"
#include "zarndb-lib/server/request_body.h"
#include "zarndb-lib/server/routes/pool_reply.h"

namespace zarndb::server::routes {

namespace {

using nlohmann::json;
using Kind = core::EngineError::Kind;

// Compact output. Bytes that are not valid UTF-8 are replaced, because the default error handler
// would throw out of the job.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The slash in front makes the captured text absolute before it is normalized: "docs/a.txt" goes
// in as "/docs/a.txt", and an absent parameter as "/".
std::string conflict_path(const http::Request& request) {
  return tree::normalize_path("/" + std::string(request.param("path").value_or("")));
}

// The variant's own text for NotFound and InvalidInput, not the display text.
std::string own_text(const core::EngineError& error) {
  return error.text().empty() ? error.message() : error.text();
}

// For errors without a status of their own: 500 with the display text after the name of the step
// that failed.
http::Response failed(std::string_view what, const core::EngineError& error) {
  return error_reply(500, std::string(what) + ": " + error.message());
}

// Built while the request is at hand, so that the job owns its context and does not reach back
// into the request from a pool thread.
events::RequestContext context_of(const AppState& state, const http::Request& request) {
  return events::RequestContext::for_user(caller(request).sub, state.event_bus);
}

}  // namespace

http::Task<http::Response> list_conflicts_handler(AppState state, http::Request& request) {
  if (auto refused = require_root(caller(request))) co_return std::move(*refused);
  auto work = [state]() -> http::Response {
    auto listed = replication::list_conflicts(state.database->tree());
    if (!listed) return failed("Failed to list conflicts", listed.error());
    json items = json::array();
    for (const std::string& text : *listed) items.push_back(json::parse(text, nullptr, false));
    return http::Response::json(200, dump(json{{"items", std::move(items)}}));
  };
  co_return co_await reply_from_pool(std::move(work), "Task panicked");
}

http::Task<http::Response> get_conflict_handler(AppState state, http::Request& request) {
  if (auto refused = require_root(caller(request))) co_return std::move(*refused);
  auto work = [state, path = conflict_path(request)]() -> http::Response {
    auto record = replication::get_conflict(state.database->tree(), path);
    if (!record) return failed("Failed to get conflict", record.error());
    // Two layers are unwrapped here: the outer result says whether the lookup worked, the inner
    // optional whether a record exists. An absent record is a 404, not a failure.
    if (!*record) return error_reply(404, "No conflict found for path: " + path);
    return http::Response::json(200, dump(json::parse(**record, nullptr, false)));
  };
  co_return co_await reply_from_pool(std::move(work), "Task panicked");
}

http::Task<http::Response> dismiss_conflict_handler(AppState state, http::Request& request) {
  // The body is dealt with before the caller is checked, so a refusal from reading it is sent even
  // to a caller who is not root.
  if (auto refused = co_await discard_body(request)) co_return std::move(*refused);
  if (auto refused = require_root(caller(request))) co_return std::move(*refused);
  auto work = [state, ctx = context_of(state, request), path = conflict_path(request)]() -> http::Response {
    auto done = replication::dismiss_conflict(state.database->tree(), ctx, path);
    if (!done) {
      if (done.error().kind() == Kind::NotFound) return error_reply(404, own_text(done.error()));
      return failed("Failed to dismiss conflict", done.error());
    }
    json reply = json::object();
    reply["dismissed"] = true;
    reply["path"] = path;
    return http::Response::json(200, dump(reply));
  };
  co_return co_await reply_from_pool(std::move(work), "Task panicked");
}

http::Task<http::Response> resolve_conflict_handler(AppState state, http::Request& request) {
  // A malformed body is answered first, ahead of the root check below.
  auto body = co_await read_resolve_request(request);
  if (!body) co_return std::move(body).error();
  if (auto refused = require_root(caller(request))) co_return std::move(*refused);
  auto work = [state, ctx = context_of(state, request), path = conflict_path(request),
               pick = std::move(body->pick)]() -> http::Response {
    auto done = replication::resolve_conflict(state.database->tree(), ctx, path, pick);
    // NotFound and InvalidInput keep the engine's own wording with 404 and 400; other kinds fall
    // through to the 500 reply.
    if (!done) {
      if (done.error().kind() == Kind::NotFound) return error_reply(404, own_text(done.error()));
      if (done.error().kind() == Kind::InvalidInput) return error_reply(400, own_text(done.error()));
      return failed("Failed to resolve conflict", done.error());
    }
    // The call can succeed without resolving anything; the text in `gone` then explains why, and
    // the client gets 409 instead of a success reply.
    if (!done->resolved) return error_reply(409, done->gone);
    json reply = json::object();
    reply["path"] = path;
    reply["pick"] = pick;
    reply["resolved"] = true;
    return http::Response::json(200, dump(reply));
  };
  co_return co_await reply_from_pool(std::move(work), "Task panicked");
}

}  // namespace zarndb::server::routes
