#include "zarndb-lib/server/routes/auth_routes.h"

namespace zarndb::server::routes {

http::Handler auth_route_handler(std::string_view name, const AppState& state) {
  (void)name;
  (void)state;
  return {};
}

}  // namespace zarndb::server::routes
