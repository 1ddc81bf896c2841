// POST /system/gc: one garbage collection (or a dry run that only counts) on
// the blocking pool for the root user. Collections never overlap: while one
// runs, another request is answered 409.

#include <string>
#include <string_view>
#include <utility>

#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/tasks/lifecycle_config.h"
#include "zarndb-lib/engine/versions/gc.h"
#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_errors.h"
#include "zarndb-lib/server/routes/version_routes.h"
#include "zarndb-lib/server/routes/version_support.h"

namespace zarndb::server::routes {

namespace {

http::Response gc_reply(const core::Result<versions::GcResult>& result) {
  if (result) return http::Response::json(200, result->serialize());
  const core::EngineError& error = result.error();
  if (error.is(core::EngineError::Kind::InvalidInput) && error.text() == versions::kGcAlreadyRunning) {
    return error_reply(409, std::string(versions::kGcAlreadyRunning));
  }
  return error_reply(500, "GC failed: " + error.message());
}

http::Task<http::Response> run_gc(AppState state, http::Request& request) {
  auto query = read_query(request, {"dry_run"});
  if (!query) co_return std::move(query).error();
  bool dry_run = false;
  if (const std::string* value = query->get("dry_run")) {
    auto parsed = parse_query_bool(*value);
    if (!parsed) co_return query_error_response(parsed.error());
    dry_run = *parsed;
  }
  const auth::TokenClaims claims = caller(request);
  if (auto refused = require_root(claims)) co_return std::move(*refused);

  // Runs to its end even when the client goes away.
  auto work = [db = state.database, ctx = caller_context(state, claims), dry_run] {
    versions::GcOptions options;
    options.prune_expired_snapshots = tasks::lifecycle_retention();
    return gc_reply(versions::run_gc(db->tree(), ctx, dry_run, options));
  };
  auto job = co_await http::run_job(std::move(work));
  if (!job) {
    co_return error_reply(500, "GC task panicked unexpectedly: " + job.error() +
                                   ". This is a bug \xE2\x80\x94 please report it");
  }
  co_return std::move(*job);
}

}  // namespace

http::Task<http::Response> gc_handler(AppState state, http::Request& request) {
  return run_gc(std::move(state), request);
}

}  // namespace zarndb::server::routes
