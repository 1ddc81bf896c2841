#pragma once
// The body of POST /sync/resolve/{*path}: the side of a conflict to keep.
// The text is carried as sent; the conflict resolver accepts "winner" or
// "loser" and refuses anything else itself.

#include <expected>
#include <string>
#include <string_view>

#include "zarndb-lib/http/message.h"

namespace zarndb::server::routes {

inline constexpr std::string_view kResolveRequestName = "ResolveRequest";

struct ResolveRequest {
  std::string pick;
};

// The body text read as a ResolveRequest ({"pick": "..."} or ["..."]), or
// the plain-text refusal (400 not JSON, 422 not this type).
std::expected<ResolveRequest, http::Response> parse_resolve_request(std::string_view text);
// The whole request: content type (415), size, then parse_resolve_request.
http::Task<std::expected<ResolveRequest, http::Response>> read_resolve_request(http::Request& request);

}  // namespace zarndb::server::routes
