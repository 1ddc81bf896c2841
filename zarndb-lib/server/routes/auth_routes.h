#pragma once
// The sign-in routes: POST /auth/token, POST /auth/refresh, POST
// /auth/magic-link and GET /auth/magic-link/verify. They are public: no
// authentication or permission layer runs in front of them.

#include <functional>
#include <string_view>

#include "zarndb-lib/engine/system/utc_time.h"
#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::server::routes {

// POST /auth/token, POST /auth/refresh, POST /auth/magic-link, GET /auth/magic-link/verify.
http::Task<http::Response> auth_token_handler(AppState state, http::Request& request);
http::Task<http::Response> refresh_token_handler(AppState state, http::Request& request);
http::Task<http::Response> request_magic_link_handler(AppState state, http::Request& request);
http::Task<http::Response> verify_magic_link_handler(AppState state, http::Request& request);

// Whether ZARNDB_LOG_MAGIC_LINKS is set (any value that is valid UTF-8, the
// empty one included): then every magic-link request writes its sign-in link
// into the debug log. Read anew on each call; the start command warns with it.
bool magic_link_logging_enabled();

// The wall clock the sign-in routes read for expiry checks and token times.
// Tests pin it to reach exact boundaries; an empty function restores the
// system clock. Safe to call while requests run.
using SignInClock = std::function<system::UtcTime()>;
void set_sign_in_clock(SignInClock clock);
system::UtcTime sign_in_now();

}  // namespace zarndb::server::routes
