#pragma once
// The JSON error body of every refusal: {"error": message} and, where the
// answer has one, "code" after it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zarndb-lib/http/message.h"

namespace zarndb::server {

// The body text; invalid UTF-8 in the message is replaced, never refused.
std::string error_json(std::string_view message, std::optional<std::string_view> code = std::nullopt);
http::Response error_response(int status, std::string_view message,
                              std::optional<std::string_view> code = std::nullopt);

// 501 for a route whose subsystem is not built yet:
// {"error": "<what> is not available yet", "code": "NOT_IMPLEMENTED"}.
http::Response not_implemented(std::string_view what);

// The answer to a request body that could not be read whole: 413 beyond the
// limit, 400 for a broken or abandoned body.
http::Response body_error_response(http::BodyError error, std::uint64_t limit);

}  // namespace zarndb::server
