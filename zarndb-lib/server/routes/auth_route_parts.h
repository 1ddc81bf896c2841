#pragma once
// What the sign-in route files share: the four handlers, the system request
// context their writes run under, clock conversions and the blocking-job
// runner. Internal to server/routes.

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarndb-lib/auth/refresh.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/system/utc_time.h"
#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/http/message.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::server::routes::auth_parts {

using http::run_job;

inline constexpr std::string_view kLogTarget = auth::kRoutesLogTarget;
inline constexpr std::int64_t kAccessTokenMaxSeconds = 604'800;  // 7 days
inline constexpr std::string_view kCheckHealth = " If this persists, check GET /system/health for system status";

http::Task<http::Response> token_exchange_handler(AppState state, http::Request& request);
http::Task<http::Response> refresh_handler(AppState state, http::Request& request);
http::Task<http::Response> request_magic_link_handler(AppState state, http::Request& request);
http::Task<http::Response> verify_magic_link_handler(AppState state, http::Request& request);

// The system's own actor, with the state's bus: the sign-in writes publish
// their change events.
inline events::RequestContext system_context(const AppState& state) {
  return events::RequestContext{"system", state.event_bus};
}

inline std::int64_t unix_ms(system::UtcTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}
inline std::int64_t unix_s(system::UtcTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}


}  // namespace zarndb::server::routes::auth_parts
