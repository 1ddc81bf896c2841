#pragma once
// The root user's e-mail settings:
//   GET  /system/email-config  the stored settings, every secret that is set
//                              shown as "--------" (an unset one stays ""),
//                              or {"configured":false}
//   PUT  /system/email-config  replaces them; a secret sent as "--------"
//                              keeps the stored one, so a form filled from
//                              GET can be sent back as it stands
//   POST /system/email-test    one test mail through the stored settings
// Bodies are judged before the caller. Secrets never reach a reply or a log.

#include <string_view>

#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/notify/email_sender.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::server::routes {

inline constexpr std::string_view kSettingsRoutesLogTarget = "zarndb::server::settings_routes";

http::Task<http::Response> get_email_config(AppState state, http::Request& request);
http::Task<http::Response> put_email_config(AppState state, http::Request& request);
http::Task<http::Response> send_test_email(AppState state, http::Request& request);

// The options the test mail is sent with; tests trust their own CA through
// them. Safe to call while requests run.
void set_test_email_options(notify::SendOptions options);

}  // namespace zarndb::server::routes
