#include "zarndb-lib/server/routes/file_routes.h"

namespace zarndb::server::routes {

http::Handler file_read_handler(std::string_view, const AppState&) { return {}; }

}  // namespace zarndb::server::routes
