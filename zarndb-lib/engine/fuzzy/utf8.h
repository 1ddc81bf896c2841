#pragma once
// UTF-8 decoding and encoding of Unicode scalar values.

#include <optional>
#include <string>
#include <string_view>

namespace zarndb::fuzzy {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes strict UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF); nullopt when the text is not valid UTF-8.
std::optional<std::u32string> decode_utf8_strict(std::string_view text);

// Decodes UTF-8, replacing each maximal invalid sequence with U+FFFD.
std::u32string decode_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The first invalid sequence of a text: where it starts, and the bytes of its
// longest valid prefix (at least one), or 0 when the text ends inside it.
struct Utf8Error {
  std::size_t index = 0;
  std::size_t length = 0;
};
std::optional<Utf8Error> first_utf8_error(std::string_view text);

// The text as UTF-8 bytes, each maximal invalid sequence replaced by U+FFFD
// (valid text comes back unchanged).
std::string to_utf8_lossy(std::string_view text);

// Appends the UTF-8 form of a scalar value (U+FFFD for a non-scalar).
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view text);

}  // namespace zarndb::fuzzy
