#pragma once
// UTF-8 checks for command-line arguments and configuration files.

#include <cstddef>
#include <string_view>

namespace zarndb::cli {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// The number of code points of well-formed UTF-8 text.
[[nodiscard]] std::size_t utf8_length(std::string_view text);

}  // namespace zarndb::cli
