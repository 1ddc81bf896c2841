#pragma once
// The few Unicode character properties and case mappings the string measures
// and phonetic encoders need, from compact generated tables.

#include <string>
#include <string_view>

namespace zarndb::fuzzy {

// Property Alphabetic.
bool is_alphabetic(char32_t c);
// General categories Nd, Nl and No.
bool is_numeric(char32_t c);
// Property White_Space.
bool is_white_space(char32_t c);
bool is_cased(char32_t c);
bool is_case_ignorable(char32_t c);

// Full lower-case mapping of a text: one character may become several, and a
// capital sigma that ends a word becomes the final small sigma.
std::u32string to_lower(std::u32string_view text);

// Appends the ASCII letters A-Z of the full upper-case mapping of `c` (so
// U+00DF gives "SS", "e" gives "E", U+00E9 gives nothing).
void append_upper_ascii_letters(std::string& out, char32_t c);

}  // namespace zarndb::fuzzy
