#pragma once
// The API-key routes, wherever the auth provider keeps its keys (the served
// database, or the identity database in identity-file mode):
//   self-service, every signed-in user for their own keys (root for any):
//     GET /auth/keys, GET /auth/keys/users, POST /auth/keys,
//     DELETE /auth/keys/{key_id}
//   root only:
//     GET /auth/keys/admin, POST /auth/keys/admin,
//     DELETE /auth/keys/admin/{key_id}
// The plain key text appears once, in the creation reply; only its hash is
// stored. A revocation drops the key's API-key cache entry before the reply,
// so the key's tokens are refused from the next request on. Storage trouble
// is logged with its cause and answered with fixed texts.

#include <string>
#include <string_view>

#include "zarndb-lib/engine/system/utc_time.h"
#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::server::routes {

inline constexpr std::string_view kApiKeyRoutesLogTarget = "zarndb::server::api_key_routes";

http::Task<http::Response> list_my_api_keys(AppState state, http::Request& request);
http::Task<http::Response> list_users_for_key_assignment(AppState state, http::Request& request);
http::Task<http::Response> create_api_key(AppState state, http::Request& request);
http::Task<http::Response> revoke_my_api_key(AppState state, http::Request& request);

http::Task<http::Response> admin_list_api_keys(AppState state, http::Request& request);
http::Task<http::Response> admin_create_api_key(AppState state, http::Request& request);
http::Task<http::Response> admin_revoke_api_key(AppState state, http::Request& request);

// A key's creation time as the key rows show it: RFC 3339 in UTC with the
// fraction in 3, 6 or 9 digits (none when zero) and the offset "+00:00".
std::string key_row_time(system::UtcTime t);

}  // namespace zarndb::server::routes
