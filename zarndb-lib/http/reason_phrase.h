#pragma once
// The standard reason phrase of an HTTP status code.

#include <string_view>

namespace zarndb::http {

// "Unauthorized" for 401; empty for a code that has none.
std::string_view reason_phrase(int status);

}  // namespace zarndb::http
