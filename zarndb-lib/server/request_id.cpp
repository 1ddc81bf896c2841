/*
 * Gives a request an id, logs its arrival and returns the id with the response. The id lives in
 * the middleware's own frame while the inner layers run; it is not stored in the request.
 */
#include "zarndb-lib/server/request_id.h"

#include <array>

#include "zarndb-lib/core/random.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::server {

namespace {

logging::Field plain(std::string_view name, std::string_view value) {
  return {std::string(name), std::string(value), false};
}

}  // namespace

std::string new_request_id() {
  std::array<std::uint8_t, 16> b{};
  core::random_fill(b);
  // Keeps the low four bits and sets the high four to 4: 0xB7 becomes 0x47.
  b[6] = std::uint8_t((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = std::uint8_t((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

http::Task<http::Response> request_id_middleware(http::Request& request, const http::Next& next) {
  std::string id;
  if (auto given = request.headers.get("x-request-id"); given && http::is_visible_ascii(*given)) {
    id = std::string(*given);
  } else {
    id = new_request_id();
  }
  if (logging::enabled(logging::Level::Debug, kRequestIdLogTarget)) {
    logging::debug(kRequestIdLogTarget, "Request received",
                   {plain("request_id", id), plain("method", request.method), plain("path", request.path)});
  }
  http::Response response = co_await next(request);
  // An id that is no valid header value is logged but not echoed.
  if (http::is_valid_header_value(id)) response.headers.set("x-request-id", std::move(id));
  co_return response;
}

http::Middleware request_id_layer() {
  return [](http::Request& request, const http::Next& next) { return request_id_middleware(request, next); };
}

}  // namespace zarndb::server
