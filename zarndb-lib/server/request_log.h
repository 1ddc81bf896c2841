#pragma once
// Request logging: "started processing request" and "finished processing
// request" (status, latency) at debug level, "response failed" at error level
// for server errors. Logged URIs never carry credentials: the values of query
// parameters such as token or code are replaced by "[REDACTED]".

#include <string>
#include <string_view>

#include "zarndb-lib/http/handler.h"

namespace zarndb::server {

inline constexpr std::string_view kRequestLogTarget = "zarndb::server::request_log";
inline constexpr std::string_view kRedacted = "[REDACTED]";

// True for query parameter names that carry secrets (case-insensitive, after
// percent-decoding): token, code, key, api_key, access_token, refresh_token,
// password, secret, signature.
bool is_credential_parameter(std::string_view name);

// The request target with the values of credential parameters redacted; the
// rest is kept byte for byte.
std::string redact_target(std::string_view target);

http::Task<http::Response> request_log_middleware(http::Request& request, const http::Next& next);
http::Middleware request_log_layer();

}  // namespace zarndb::server
