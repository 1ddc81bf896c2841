#pragma once
// The task, cron and lifecycle routes, root only: /system/tasks (list, read,
// queue a reindex or a collection, cancel, run the token clean-up at once),
// /system/cron (list, add, change, remove schedules) and /system/lifecycle
// (read and replace the snapshot retention).

#include <string_view>

#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::server::routes {

http::Task<http::Response> list_tasks_handler(AppState state, http::Request& request);
http::Task<http::Response> get_task_handler(AppState state, http::Request& request);
http::Task<http::Response> enqueue_reindex_handler(AppState state, http::Request& request);
http::Task<http::Response> enqueue_gc_handler(AppState state, http::Request& request);
http::Task<http::Response> cancel_task_handler(AppState state, http::Request& request);
http::Task<http::Response> run_cleanup_handler(AppState state, http::Request& request);
http::Task<http::Response> list_cron_handler(AppState state, http::Request& request);
http::Task<http::Response> create_cron_handler(AppState state, http::Request& request);
http::Task<http::Response> update_cron_handler(AppState state, http::Request& request);
http::Task<http::Response> delete_cron_handler(AppState state, http::Request& request);
http::Task<http::Response> get_lifecycle_handler(AppState state, http::Request& request);
http::Task<http::Response> put_lifecycle_handler(AppState state, http::Request& request);

}  // namespace zarndb::server::routes
