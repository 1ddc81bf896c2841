/*
 * Writes log lines before and after the inner layers run, with credentials removed from the URI.
 * The middleware builds the redacted URI once, through redact_target and is_credential_parameter,
 * and uses it for all its lines. Log calls here must take that text and not request.target.
 */
#include "zarndb-lib/server/request_log.h"

#include <array>
#include <chrono>

#include "zarndb-lib/logging/log.h"

namespace zarndb::server {

namespace {

std::string_view version_text(int version) {
  switch (version) {
    case 10:
      return "HTTP/1.0";
    case 20:
      return "HTTP/2.0";
    // Any number other than 10 and 20 is shown as HTTP/1.1.
    default:
      return "HTTP/1.1";
  }
}

}  // namespace

bool is_credential_parameter(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "token", "code", "key", "api_key", "access_token", "refresh_token", "password", "secret", "signature"};
  // Decoding comes first, so that "%74oken" is recognised as "token". Only ASCII letters are
  // lowered, which is enough for the names in the list.
  std::string lower = http::percent_decode(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  for (auto n : kNames) {
    if (lower == n) return true;
  }
  return false;
}

// Works through the query one "&" piece at a time: "/files?a=1&Token=xyz&b" becomes
// "/files?a=1&Token=[REDACTED]&b". Names are compared decoded but written as received, and empty
// pieces keep their "&".
std::string redact_target(std::string_view target) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  bool first = true;
  for (;;) {
    std::size_t amp = query.find('&');
    // For the last piece amp is npos, and substr then takes all that is left.
    std::string_view pair = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && is_credential_parameter(pair.substr(0, eq))) {
      out += pair.substr(0, eq + 1);
      out += kRedacted;
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

http::Task<http::Response> request_log_middleware(http::Request& request, const http::Next& next) {
  const auto started = std::chrono::steady_clock::now();
  // Read once, so that a request gets both debug lines or neither, even if the level changes
  // meanwhile.
  const bool debug = logging::enabled(logging::Level::Debug, kRequestLogTarget);
  std::string uri;
  // Skips the work when neither level is on; uri then stays empty.
  if (debug || logging::enabled(logging::Level::Error, kRequestLogTarget)) uri = redact_target(request.target);
  if (debug) {
    logging::debug(kRequestLogTarget, "started processing request",
                   {logging::field("method", request.method), logging::field("uri", uri),
                    logging::field("version", version_text(request.version))});
  }
  http::Response response = co_await next(request);
  const auto latency_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (debug) {
    logging::debug(kRequestLogTarget, "finished processing request",
                   {logging::field("method", request.method), logging::field("uri", uri),
                    logging::field("status", response.status), logging::field("latency_ms", latency_ms)});
  }
  // Comes in addition to the debug line, so server errors show up with debug logging off.
  if (response.status >= 500) {
    logging::error(kRequestLogTarget, "response failed",
                   {logging::field("method", request.method), logging::field("uri", uri),
                    logging::field("status", response.status), logging::field("latency_ms", latency_ms)});
  }
  co_return response;
}

http::Middleware request_log_layer() {
  return [](http::Request& request, const http::Next& next) { return request_log_middleware(request, next); };
}

}  // namespace zarndb::server
