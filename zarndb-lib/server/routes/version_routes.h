#pragma once
// The version, backup and maintenance routes, bound by the route table.

#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::server::routes {

// /versions/snapshots, /versions/restore, /versions/forks. Snapshot creation
// is limited through the state's `snapshot_rate_limit`.
http::Task<http::Response> list_snapshots_handler(AppState state, http::Request& request);
http::Task<http::Response> create_snapshot_handler(AppState state, http::Request& request);
http::Task<http::Response> restore_snapshot_handler(AppState state, http::Request& request);
http::Task<http::Response> delete_snapshot_handler(AppState state, http::Request& request);
http::Task<http::Response> rename_snapshot_handler(AppState state, http::Request& request);
http::Task<http::Response> list_forks_handler(AppState state, http::Request& request);
http::Task<http::Response> create_fork_handler(AppState state, http::Request& request);
http::Task<http::Response> promote_fork_handler(AppState state, http::Request& request);
http::Task<http::Response> abandon_fork_handler(AppState state, http::Request& request);
// POST /system/gc.
http::Task<http::Response> gc_handler(AppState state, http::Request& request);
// GET /versions/history/{*path}, POST /versions/restore/{*path}.
http::Task<http::Response> file_history(AppState state, http::Request& request);
http::Task<http::Response> restore_file_version_handler(AppState state, http::Request& request);
// POST /versions/export, /versions/diff, /versions/promote, /versions/import.
http::Task<http::Response> export_handler(AppState state, http::Request& request);
http::Task<http::Response> diff_export_handler(AppState state, http::Request& request);
http::Task<http::Response> promote_version_handler(AppState state, http::Request& request);
http::Task<http::Response> import_handler(AppState state, http::Request& request);
// Empties the database's backup directory of what an earlier run left; the
// router calls it once when it comes up.
void prepare_backup_routes(const AppState& state);

}  // namespace zarndb::server::routes
