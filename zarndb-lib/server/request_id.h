#pragma once
// Names every request: the client's own x-request-id (visible ASCII, taken
// verbatim, even empty) or a fresh version-4 UUID, logged with the request's
// arrival and echoed in the response's x-request-id.

#include <string>

#include "zarndb-lib/http/handler.h"

namespace zarndb::server {

inline constexpr std::string_view kRequestIdLogTarget = "zarndb::logging::request_id";

// A random version-4 UUID in lower-case hyphenated form (36 characters).
std::string new_request_id();

http::Task<http::Response> request_id_middleware(http::Request& request, const http::Next& next);
http::Middleware request_id_layer();

}  // namespace zarndb::server
