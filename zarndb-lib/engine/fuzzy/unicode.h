#pragma once
// The few Unicode character properties and case mappings the string measures
// and phonetic encoders need, from compact generated tables.

#include <cstddef>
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

// The full lower-case mapping of a UTF-8 text (each invalid sequence read as
// U+FFFD), one input character at a time, equal to to_lower of the decoded
// whole text: a reader may stop early without decoding the rest.
class LowerStream {
 public:
  explicit LowerStream(std::string_view text) : text_(text) {}
  // The lower-case form (one or two characters) of the next input character
  // into `out`, returning how many; 0 at the end.
  std::size_t next(char32_t (&out)[2]);

 private:
  bool final_sigma_follows() const;
  std::string_view text_;
  std::size_t pos_ = 0;
  bool cased_before_ = false;  // the last character that is not case-ignorable was cased
};

// Appends the ASCII letters A-Z of the full upper-case mapping of `c` (so
// U+00DF gives "SS", "e" gives "E", U+00E9 gives nothing).
void append_upper_ascii_letters(std::string& out, char32_t c);

}  // namespace zarndb::fuzzy
