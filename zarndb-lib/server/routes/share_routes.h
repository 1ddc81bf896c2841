#pragma once
// Sharing: grants of permission letters to users and groups, kept in the
// directories' permissions files (POST /files/share, GET and DELETE
// /files/shares, GET /files/shared-with-me), and share links: API keys that
// belong to no user and hold only path rules, with a signed token in a URL
// (POST /files/share-link, GET /files/share-links, DELETE
// /files/share-links/{key_id}). Each module returns the handler it implements
// for a route-table name, or an empty Handler when the name is not its own.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/http/message.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::server::routes {

inline constexpr std::string_view kShareRoutesLogTarget = "zarndb::server::share_routes";
inline constexpr std::string_view kShareLinkRoutesLogTarget = "zarndb::server::share_link_routes";

// POST /files/share, GET and DELETE /files/shares, GET /files/shared-with-me.
http::Task<http::Response> share_paths_handler(AppState state, http::Request& request);
http::Task<http::Response> list_shares_handler(AppState state, http::Request& request);
http::Task<http::Response> revoke_share_handler(AppState state, http::Request& request);
http::Task<http::Response> shared_with_me_handler(AppState state, http::Request& request);
// POST /files/share-link, GET /files/share-links, DELETE /files/share-links/{key_id}.
http::Task<http::Response> create_share_link_handler(AppState state, http::Request& request);
http::Task<http::Response> list_share_links_handler(AppState state, http::Request& request);
http::Task<http::Response> revoke_share_link_handler(AppState state, http::Request& request);

// Where clients reach the server, from the request headers: the scheme of
// "x-forwarded-proto" (else http for localhost and 127.0.0.1, https
// otherwise) and the host of "x-forwarded-host", else of "host"; none when no
// usable host header is there.
std::optional<std::string> public_base_url(const http::Headers& headers);

// What one share's notification mails need, copied out of the request.
struct ShareNotification {
  std::shared_ptr<database::Database> database;
  std::vector<std::string> paths;  // as shared, in request order
  std::string permissions;
  std::vector<std::string> users;  // recipients as the request named them
  std::string sharer_name;
  std::optional<std::string> base_url;
};

// Mails every recipient that is a user with an e-mail address, one after the
// other, with the stored e-mail settings; does nothing when there are none.
// Blocking (SMTP or mail API calls): the share route runs it on the blocking
// pool after answering. Failures are logged, never retried.
void share_notification_task(const ShareNotification& notification);

}  // namespace zarndb::server::routes
