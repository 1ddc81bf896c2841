#pragma once
// Phonetic codes of words, so that words that sound alike get equal codes.
// Each encoder upper-cases its input with the full Unicode mapping and keeps
// only the letters A-Z (digits, spaces, punctuation and other letters are
// dropped, not treated as separators). Pure functions, safe on any thread.

#include <optional>
#include <string>
#include <string_view>

namespace zarndb::fuzzy {

// American Soundex: a letter and three digits, or "" without any letter A-Z.
std::string soundex(std::string_view text);

// Primary Double Metaphone code, 0 to 4 characters (may be empty).
std::string double_metaphone(std::string_view text);

// Alternate Double Metaphone code; present only for words beginning with
// "SCH" (more than two letters), absent otherwise.
std::optional<std::string> double_metaphone_alt(std::string_view text);

// The letter sequence the encoders work on.
std::string phonetic_letters(std::string_view text);

}  // namespace zarndb::fuzzy
