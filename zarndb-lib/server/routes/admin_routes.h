#pragma once
// The root user's administration of accounts:
//   GET/POST /system/users, GET/PATCH/DELETE /system/users/{user_id}
//   GET/POST /system/groups, GET/PATCH/DELETE /system/groups/{name}
//   PATCH /auth/keys/admin/{key_id}  (the label of any key)
// Bodies are read before the root check, so a malformed body gets the body
// reader's plain-text refusal whoever sends it. No account is ever removed:
// DELETE of a user only deactivates it.
//
// Every successful write clears what depends on it before the reply: the
// groups-of-user and account-status caches after a user or group write (so a
// changed membership or a deactivation counts from the caller's next request
// on), the key's API-key cache entry after a key write. Edits of one record
// are read-modify-write under one lock, so two overlapping edits never lose
// one another's change, and a relabelling never undoes a revocation.

#include <string_view>

#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::server::routes {

inline constexpr std::string_view kAdminRoutesLogTarget = "zarndb::server::admin_routes";

http::Task<http::Response> list_users(AppState state, http::Request& request);
http::Task<http::Response> create_user(AppState state, http::Request& request);
http::Task<http::Response> get_user(AppState state, http::Request& request);
http::Task<http::Response> update_user(AppState state, http::Request& request);
http::Task<http::Response> deactivate_user(AppState state, http::Request& request);

http::Task<http::Response> list_groups(AppState state, http::Request& request);
http::Task<http::Response> create_group(AppState state, http::Request& request);
http::Task<http::Response> get_group(AppState state, http::Request& request);
http::Task<http::Response> update_group(AppState state, http::Request& request);
http::Task<http::Response> delete_group(AppState state, http::Request& request);

http::Task<http::Response> admin_update_api_key(AppState state, http::Request& request);

}  // namespace zarndb::server::routes
