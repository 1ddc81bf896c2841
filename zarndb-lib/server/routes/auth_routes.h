#pragma once
// The sign-in routes: POST /auth/token, POST /auth/refresh, POST
// /auth/magic-link and GET /auth/magic-link/verify. They are public: no
// authentication or permission layer runs in front of them.

#include <string_view>

#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::server::routes {

// The handler for one of "auth_token_handler", "refresh_token_handler",
// "request_magic_link_handler" and "verify_magic_link_handler"; an empty
// Handler for any other name.
http::Handler auth_route_handler(std::string_view name, const AppState& state);

}  // namespace zarndb::server::routes
