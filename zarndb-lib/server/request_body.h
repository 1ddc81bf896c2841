#pragma once
// Route helpers for request bodies under the route's body limit
// (Request::body_limit, set by the innermost body-limit layer).

#include <expected>
#include <optional>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/http/message.h"

namespace zarndb::server {

// The whole body, or the answer to give instead (413 beyond the limit).
http::Task<std::expected<core::Bytes, http::Response>> read_whole_body(http::Request& request);

// Reads the body to its end and drops it, one piece at a time, under the same
// limit checks as read_whole_body: nullopt when it was within the limit, else
// the answer to give. Holds no more than one piece.
http::Task<std::optional<http::Response>> discard_body(http::Request& request);

}  // namespace zarndb::server
