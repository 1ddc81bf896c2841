#pragma once
// The handlers of the file API's routes, bound by the route table.

#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::server::routes {

// GET/HEAD of /files and /files/{*path}, GET /blobs/{hex_hash}, POST /files/fetch.
http::Task<http::Response> get_path_handler(AppState state, http::Request& request);
http::Task<http::Response> head_path_handler(AppState state, http::Request& request);
http::Task<http::Response> get_blob_handler(AppState state, http::Request& request);
http::Task<http::Response> batch_fetch_handler(AppState state, http::Request& request);
// PUT and PATCH of /files/{*path}, POST /files/mkdir, POST /files/copy (rename is a PATCH form).
http::Task<http::Response> put_file_handler(AppState state, http::Request& request);
http::Task<http::Response> patch_path_handler(AppState state, http::Request& request);
http::Task<http::Response> mkdir_handler(AppState state, http::Request& request);
http::Task<http::Response> copy_handler(AppState state, http::Request& request);
// DELETE /files/{*path}, GET /files/deleted, POST /files/restore, POST /system/repair.
http::Task<http::Response> delete_path_handler(AppState state, http::Request& request);
http::Task<http::Response> list_deleted_handler(AppState state, http::Request& request);
http::Task<http::Response> restore_deleted_handler(AppState state, http::Request& request);
http::Task<http::Response> repair_handler(AppState state, http::Request& request);

}  // namespace zarndb::server::routes
