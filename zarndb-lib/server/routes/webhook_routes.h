#pragma once
// The root user's webhook settings:
//   GET /system/webhooks  the registry, every secret that is set shown as "********"
//   PUT /system/webhooks  replaces the registry (a webhook whose secret is
//                         "********" keeps the stored secret of the webhook
//                         with its id); the write is announced, so the
//                         dispatcher reloads at once
// Non-root callers get 403, after a malformed body got its own answer.

#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::server::routes {

// GET and PUT /system/webhooks.
http::Task<http::Response> get_webhooks_handler(AppState state, http::Request& request);
http::Task<http::Response> put_webhooks_handler(AppState state, http::Request& request);

}  // namespace zarndb::server::routes
