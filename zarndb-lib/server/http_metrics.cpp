/*
 * Measures a request around the inner layers and adds the result to four metric series. The
 * middleware fixes the method label, the declared size and the start time first, then awaits the
 * inner layers, and only afterwards knows the route pattern and status that select the series. The
 * handles come from a cache held per thread, so the series lookup itself shares no state between
 * threads.
 */
#include "zarndb-lib/server/http_metrics.h"

#include <array>
#include <chrono>
#include <unordered_map>

#include "zarndb-lib/metrics/metrics.h"

namespace zarndb::server {

namespace {

struct RouteSeries {
  metrics::Counter requests;
  metrics::Histogram duration;
  metrics::Counter request_bytes;
  metrics::Counter response_bytes;
};

// Looking a series up takes the registry's locks; each thread keeps the
// handles it has used (they stay valid for the process's life).
RouteSeries& series_for(std::string_view method, std::string_view path, int status) {
  // One map per thread needs no lock. It has no eviction, so its size depends on the labels
  // staying few: callers must pass a method label and a route pattern, not raw request text.
  thread_local std::unordered_map<std::string, RouteSeries> cache;
  std::string key;
  key.reserve(method.size() + path.size() + 8);
  // The line breaks keep the three parts apart, giving for example "GET", "/files/{*path}" and
  // "200" on three lines as one key.
  key.append(method).append(1, '\n').append(path).append(1, '\n').append(std::to_string(status));
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  const std::string m(method), p(path), s = std::to_string(status);
  const metrics::Labels with_status = {{"method", m}, {"path", p}, {"status", s}};
  const metrics::Labels without_status = {{"method", m}, {"path", p}};
  RouteSeries series{metrics::counter("zarndb_http_requests_total", with_status),
                     metrics::histogram("zarndb_http_request_duration_seconds", with_status),
                     metrics::counter("zarndb_http_request_bytes_total", without_status),
                     metrics::counter("zarndb_http_response_bytes_total", without_status)};
  return cache.emplace(std::move(key), series).first->second;
}

}  // namespace

std::string_view method_label(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kMethods = {"GET",     "HEAD",    "POST",  "PUT",    "DELETE",
                                                                "PATCH",   "OPTIONS", "TRACE", "CONNECT"};
  for (auto m : kMethods) {
    // Returns the constant, not the argument, so the label stays valid however long the caller
    // keeps it, here across the co_await.
    if (m == method) return m;
  }
  return "other";
}

http::Task<http::Response> http_metrics_middleware(http::Request& request, const http::Next& next) {
  const std::string_view method = method_label(request.method);
  // A body that declares no length counts as 0 bytes.
  const std::uint64_t request_size = request.body->declared_length().value_or(0);
  const auto started = std::chrono::steady_clock::now();

  http::Response response = co_await next(request);

  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  const std::string_view path = request.route_pattern.empty() ? kUnmatchedRoute : std::string_view(request.route_pattern);
  RouteSeries& series = series_for(method, path, response.status);
  series.requests.increment();
  series.duration.record(elapsed.count());
  series.request_bytes.increment(static_cast<double>(request_size));
  // A HEAD answer carries no body, whatever size it announces.
  const std::uint64_t sent = request.method == "HEAD" ? 0 : response.known_body_size().value_or(0);
  // A response of unknown size adds 0, as a HEAD answer does.
  series.response_bytes.increment(static_cast<double>(sent));
  co_return response;
}

http::Middleware http_metrics_layer() {
  return [](http::Request& request, const http::Next& next) { return http_metrics_middleware(request, next); };
}

}  // namespace zarndb::server
