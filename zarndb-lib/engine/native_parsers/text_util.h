#pragma once
// Text helpers shared by the parsers. "White space" is the Unicode White_Space
// set; functions taking text expect valid UTF-8 unless they say otherwise.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zarndb-lib/core/bytes.h"

namespace zarndb::parsers {

inline std::string_view as_text(core::ByteView bytes) { return core::as_chars(bytes); }

// The first occurrence of `needle` at or after `from`, or npos.
std::size_t find_bytes(std::string_view haystack, std::string_view needle, std::size_t from = 0);

// The byte length of the White_Space character at text[pos], 0 when none
// starts there.
std::size_t white_space_at(std::string_view text, std::size_t pos);
// The byte length of the White_Space character that ends at text[end - 1], 0
// when the character before `end` is none.
std::size_t white_space_before(std::string_view text, std::size_t end);

std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
inline std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

// The maximal runs of non-white-space characters joined by single blanks.
std::string collapse_white_space(std::string_view text);
// Appends the collapsed form of `text` to `out`.
void append_collapsed(std::string& out, std::string_view text);
std::size_t count_words(std::string_view text);

// "invalid utf-8 sequence of N bytes from index I", or "incomplete utf-8 byte
// sequence from index I"; nullopt when the text is valid UTF-8.
std::optional<std::string> utf8_error_description(std::string_view text);

// Any bytes, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Each byte taken as the character of the same number (ISO-8859-1).
std::string latin1_to_utf8(std::string_view bytes);
// 16-bit units, little- or big-endian (an odd last byte ignored), decoded as
// UTF-16 with every unpaired surrogate replaced by U+FFFD. With
// `stop_at_nul`, the text ends before the first unit 0.
std::string utf16_to_utf8(std::string_view bytes, bool little_endian, bool stop_at_nul);

// A copy in which only the ASCII letters A-Z are lowered, so byte positions
// stay the same.
std::string ascii_lower(std::string_view text);

// An unsigned decimal number as a standard integer parse reads it: one
// optional leading "+", then at least one digit, nothing else, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace zarndb::parsers
