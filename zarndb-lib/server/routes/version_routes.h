#pragma once
// The version, backup and maintenance route modules. Each returns the handler
// it implements for a route-table name, or an empty Handler.

#include <string_view>

#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::server::routes {

// /versions/snapshots, /versions/restore, /versions/forks.
http::Handler version_route_handler(std::string_view name, const AppState& state);
// POST /system/gc.
http::Handler gc_route_handler(std::string_view name, const AppState& state);
// GET /versions/history/{*path}, POST /versions/restore/{*path}.
http::Handler version_file_route_handler(std::string_view name, const AppState& state);
// POST /versions/export, /versions/diff, /versions/promote, /versions/import.
// Binding them empties the database's backup directory of what an earlier run left.
http::Handler backup_route_handler(std::string_view name, const AppState& state);

}  // namespace zarndb::server::routes
