#pragma once
// The authentication layer: turns the caller's access token (a "Bearer "
// Authorization header, else a `token` query parameter) into TokenClaims on
// the request, or answers 401/403 itself. With authentication disabled every
// request acts as the root user. Counts each decision in
// zarndb_auth_validations_total{result}. Its decisions are auth's
// (access_decisions.h); this is the request glue.

#include <string_view>

#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::server {

http::Middleware auth_middleware(const AppState& state);

// The error reply of both access layers: {"error": message} as JSON (invalid
// UTF-8 in the message replaced).
http::Response access_error_reply(int status, std::string_view message);

}  // namespace zarndb::server
