/*
 * Forwards the public sign-in handlers to their auth_parts coroutines and keeps the clock those
 * routes read. The clock is process-wide, held by shared pointer behind a mutex: set_sign_in_clock
 * swaps the pointer, and sign_in_now copies it.
 */
#include "zarndb-lib/server/routes/auth_routes.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "zarndb-lib/engine/fuzzy/utf8.h"
#include "zarndb-lib/server/routes/auth_route_parts.h"

namespace zarndb::server::routes {

namespace {

std::mutex g_clock_mu;
std::shared_ptr<const SignInClock> g_clock;  // guarded by g_clock_mu; null: the system clock

}  // namespace

http::Task<http::Response> auth_token_handler(AppState state, http::Request& request) {
  return auth_parts::token_exchange_handler(std::move(state), request);
}
http::Task<http::Response> refresh_token_handler(AppState state, http::Request& request) {
  return auth_parts::refresh_handler(std::move(state), request);
}
http::Task<http::Response> request_magic_link_handler(AppState state, http::Request& request) {
  return auth_parts::request_magic_link_handler(std::move(state), request);
}
http::Task<http::Response> verify_magic_link_handler(AppState state, http::Request& request) {
  return auth_parts::verify_magic_link_handler(std::move(state), request);
}

bool magic_link_logging_enabled() {
  // Only presence and UTF-8 validity count, so the value "0" turns the logging on too.
  const char* value = std::getenv("ZARNDB_LOG_MAGIC_LINKS");
  return value != nullptr && fuzzy::is_valid_utf8(value);
}

void set_sign_in_clock(SignInClock clock) {
  std::shared_ptr<const SignInClock> next;
  if (clock) next = std::make_shared<const SignInClock>(std::move(clock));
  std::lock_guard lock(g_clock_mu);
  g_clock = std::move(next);
}

system::UtcTime sign_in_now() {
  // The clock runs on a copied pointer outside the lock, so it may itself call set_sign_in_clock
  // without deadlock, and a clock replaced meanwhile lives until its call returns.
  std::shared_ptr<const SignInClock> clock;
  {
    std::lock_guard lock(g_clock_mu);
    clock = g_clock;
  }
  return clock ? (*clock)() : system::utc_now();
}

}  // namespace zarndb::server::routes
