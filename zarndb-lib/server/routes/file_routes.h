#pragma once
// The file API's route modules. Each returns the handler it implements for a
// route-table name, or an empty Handler when the name is not one of its own.

#include <string_view>

#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::server::routes {

// GET/HEAD of /files and /files/{*path}, /blobs/{hex_hash}, POST /files/fetch.
http::Handler file_read_handler(std::string_view name, const AppState& state);
// PUT and PATCH of /files/{*path}, POST /files/mkdir, POST /files/copy (rename is a PATCH form).
http::Handler file_write_handler(std::string_view name, const AppState& state);
// DELETE /files/{*path}, GET /files/deleted, POST /files/restore, POST /system/repair.
http::Handler file_manage_handler(std::string_view name, const AppState& state);

}  // namespace zarndb::server::routes
