#pragma once
// The root's view of sync conflict records: GET /sync/conflicts, GET
// /sync/conflicts/{*path}, POST /sync/dismiss/{*path}, POST
// /sync/resolve/{*path}. The captured path is normalized below the root
// before "/.zarndb-conflicts" is put in front of it, so no request reaches a
// file outside the conflicts directory. The record work runs on the pool.

#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::server::routes {

http::Task<http::Response> list_conflicts_handler(AppState state, http::Request& request);
http::Task<http::Response> get_conflict_handler(AppState state, http::Request& request);
http::Task<http::Response> dismiss_conflict_handler(AppState state, http::Request& request);
http::Task<http::Response> resolve_conflict_handler(AppState state, http::Request& request);

}  // namespace zarndb::server::routes
