#pragma once
// The /plugins routes: list, deploy, remove and invoke. Deploy, remove and
// invoke first check the caller's letter on their own path (the permission
// layer judges only file paths); an invocation runs the plugin on the
// blocking pool with the caller's rights and turns its answer into the reply.
#include <optional>
#include <string>
#include <string_view>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::server::routes {

http::Task<http::Response> list_plugins_handler(AppState state, http::Request& request);
http::Task<http::Response> deploy_plugin_handler(AppState state, http::Request& request);
http::Task<http::Response> remove_plugin_handler(AppState state, http::Request& request);
http::Task<http::Response> invoke_plugin_handler(AppState state, http::Request& request);

// The document handed to an invoked plugin: compact JSON with the body's
// bytes under "arguments" and the three names under "metadata".
std::string plugin_request_json(std::string_view name, core::ByteView body);
// The reply a plugin's answer makes: a PluginResponse document, or the raw bytes.
http::Response plugin_answer_reply(core::ByteView answer);

}  // namespace zarndb::server::routes
