#pragma once
// The authentication layer: turns the caller's access token (a "Bearer "
// Authorization header, else a `token` query parameter) into TokenClaims on
// the request, or answers 401/403 itself. With authentication disabled every
// request acts as the root user. Counts each decision in
// zarndb_auth_validations_total{result}.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zarndb-lib/auth/claims.h"
#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::auth {

inline constexpr std::string_view kAuthLogTarget = "zarndb::auth::middleware";

// The claims a request of a disabled server carries: the root user, valid
// for seven days from `now_s`, no key id.
TokenClaims disabled_claims(std::int64_t now_s);

// Where the token of a request comes from.
struct PresentedToken {
  std::string token;
  bool from_query = false;
};
// The first Authorization header when it is all visible ASCII (or tab) and
// begins with "Bearer "; otherwise the first `token` query pair (form
// decoded); nullopt when neither gives one.
std::optional<PresentedToken> presented_token(const http::Request& request);

http::Middleware auth_middleware(const server::AppState& state);

// The error reply of both access layers: {"error": message} as JSON (invalid
// UTF-8 in the message replaced).
http::Response error_reply(int status, std::string_view message);

}  // namespace zarndb::auth
