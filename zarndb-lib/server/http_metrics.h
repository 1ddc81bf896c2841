#pragma once
// Counts and times every request that reaches it, by method, route and status:
//   zarndb_http_requests_total{method,path,status}            +1
//   zarndb_http_request_duration_seconds{method,path,status}   time to the response head
//   zarndb_http_request_bytes_total{method,path}               declared request body size
//   zarndb_http_response_bytes_total{method,path}              known response body size
// The path label is the matched route pattern ("/files/{*path}"), read after
// the inner layers return, or "unmatched" when no route matched; methods
// outside the standard set count as "other". So the series stay bounded
// whatever clients send.

#include <string>
#include <string_view>

#include "zarndb-lib/http/handler.h"

namespace zarndb::server {

inline constexpr std::string_view kUnmatchedRoute = "unmatched";

// The method label: standard methods as received, anything else "other".
std::string_view method_label(std::string_view method);

http::Task<http::Response> http_metrics_middleware(http::Request& request, const http::Next& next);
http::Middleware http_metrics_layer();

}  // namespace zarndb::server
