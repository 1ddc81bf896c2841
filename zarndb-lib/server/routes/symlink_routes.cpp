// Symlinks by path: create or replace, read without following, delete. The
// permission layer has judged the link path already; the target is only kept
// out of the system trees.

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_errors.h"
#include "zarndb-lib/server/routes/merge_patch.h"
#include "zarndb-lib/server/routes/transfer_routes.h"

namespace zarndb::server::routes {

namespace {

// A route without the capture gives an empty string.
std::string path_capture(const http::Request& request) { return std::string(request.param("path").value_or("")); }

void log_error(std::string message) { logging::error(kEngineRoutesLogTarget, message); }

// Shared by create and read, so both answer with the same JSON and differ only in the status.
http::Response symlink_view(int status, const tree::SymlinkRecord& record) {
  nlohmann::json reply = {{"created_at", record.created_at},
                          {"entry_type", storage::code_of(storage::EntryType::Symlink)},
                          {"path", record.path},
                          {"target", record.target},
                          {"updated_at", record.updated_at}};
  return http::Response::json(status, write_json_compact(reply));
}

http::Response deleted_reply(const std::string& path) {
  nlohmann::json reply = {{"deleted", true}, {"entry_type", "symlink"}, {"path", path}};
  return http::Response::json(200, write_json_compact(reply));
}

// Optional so that a body without `target` can reach put_link, which answers with its own message.
struct CreateSymlinkRequest {
  std::optional<std::string> target;
};

// (Outside the coroutine: g++ 12 miscompiles braced initializer lists inside them.)
std::vector<JsonMember<CreateSymlinkRequest>> symlink_members() {
  return {json_member::optional("target", &CreateSymlinkRequest::target)};
}

// Checks the body and both paths first, then runs the engine's write as a job and awaits it.
// Caches are dropped only after the write succeeded.
http::Task<http::Response> put_link(AppState state, http::Request& request) {
  const std::string path = path_capture(request);
  auto body = co_await read_json_body<CreateSymlinkRequest>(request, "CreateSymlinkRequest", symlink_members());
  if (!body) co_return std::move(body).error();
  // A missing target and an empty one get the same reply.
  if (!body->target || body->target->empty()) {
    co_return error_reply(400,
                          "Missing required field 'target' in request body. Symlink creation requires "
                          "{\"target\": \"/path/to/target\"}");
  }
  // Either path may be the one refused; the reply names only the link path and does not say which
  // it was.
  if (tree::is_system_path(*body->target) || tree::is_system_path(path)) co_return not_found_reply(path);

  const auth::TokenClaims claims = caller(request);
  // The job owns what it uses: its own handle on the database, the request context and copies of
  // the strings. `target` is moved out of the body, so the body must not be read for it
  // afterwards.
  auto work = [db = state.database, ctx = events::RequestContext{claims.sub, state.event_bus}, path,
               target = std::move(*body->target)] {
    return tree::DirectoryOps(db->tree()).create_symlink(ctx, path, target);
  };
  auto job = co_await http::run_job(std::move(work));
  // Two results are nested: the outer one says whether the job ran to its end, the inner one
  // whether the engine accepted the symlink.
  if (!job) co_return error_reply(500, "Symlink task panicked: " + job.error());
  if (!*job) {
    const core::EngineError& e = job->error();
    // Invalid input is the caller's mistake: it gets a 400 with the engine's text and is not
    // logged, unlike the errors below.
    if (e.is(core::EngineError::Kind::InvalidInput)) co_return error_reply(400, e.text());
    log_error("Failed to create symlink at '" + path + "': " + e.message());
    co_return error_reply(500, "Failed to create symlink: " + e.message());
  }
  // Uses the path in the stored record, the same one the reply shows. It must come before the
  // reply, or the client could read stale data right after its 201.
  invalidate_caches_for_path(state, (*job)->path);
  co_return symlink_view(201, **job);
}

http::Task<http::Response> get_link(AppState state, http::Request& request) {
  const std::string path = path_capture(request);
  if (tree::is_system_path(path)) co_return not_found_reply(path);
  // Reads the link's own record and does not follow it, so a link whose target does not exist is
  // still returned.
  auto link = tree::DirectoryOps(state.database->tree()).get_symlink(path);
  if (!link) {
    log_error("Failed to get symlink at '" + path + "': " + link.error().message());
    co_return error_reply(500, "Failed to get symlink: " + link.error().message());
  }
  // A lookup that worked but found no link is a 404; the error branch above is for a lookup that
  // failed.
  if (!*link) {
    co_return error_reply(404, "Symlink not found at '" + path + "'. Verify the path or use GET /files/ to browse");
  }
  co_return symlink_view(200, **link);
}

// Takes the same path as put_link: a job that owns its captures, an outer and an inner result, and
// caches dropped only once the deletion succeeded. The target plays no part; only the link's path
// is passed on.
http::Task<http::Response> delete_link(AppState state, http::Request& request) {
  const std::string path = path_capture(request);
  if (tree::is_system_path(path)) co_return not_found_reply(path);
  const auth::TokenClaims claims = caller(request);
  auto work = [db = state.database, ctx = events::RequestContext{claims.sub, state.event_bus}, path] {
    return tree::DirectoryOps(db->tree()).delete_symlink(ctx, path);
  };
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return error_reply(500, "Symlink task panicked: " + job.error());
  if (!*job) {
    log_error("Failed to delete symlink at '" + path + "': " + job->error().message());
    co_return error_reply(500, "Failed to delete symlink: " + job->error().message());
  }
  invalidate_caches_for_path(state, path);
  // Echoes the path as it was requested, since no record is left to take it from.
  co_return deleted_reply(path);
}

}  // namespace

// Not a coroutine itself: it returns the task of the inner one, which keeps `state` by value but
// `request` by reference. The request must therefore outlive the task; the two handlers below work
// the same way.
http::Task<http::Response> put_link_handler(AppState state, http::Request& request) {
  return put_link(std::move(state), request);
}
http::Task<http::Response> get_link_handler(AppState state, http::Request& request) {
  return get_link(std::move(state), request);
}
http::Task<http::Response> delete_link_handler(AppState state, http::Request& request) {
  return delete_link(std::move(state), request);
}

}  // namespace zarndb::server::routes
