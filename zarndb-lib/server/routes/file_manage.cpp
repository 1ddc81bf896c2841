#include "zarndb-lib/server/routes/file_routes.h"

namespace zarndb::server::routes {

http::Handler file_manage_handler(std::string_view, const AppState&) { return {}; }

}  // namespace zarndb::server::routes
