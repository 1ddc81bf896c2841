/*
 * Reduces words to short codes by how they sound. Both encoders first pass the text through
 * phonetic_letters, so their rules see upper-case A-Z alone, and then scan left to right until
 * four codes are written. Soundex compares the digits of neighbouring letters, while
 * double_metaphone looks at the letters around the current one and may consume several at once.
 * The alternate code is derived from the primary one by changing its first character.
 */
#include "zarndb-lib/engine/fuzzy/phonetic.h"

#include "zarndb-lib/engine/fuzzy/unicode.h"
#include "zarndb-lib/engine/fuzzy/utf8.h"

namespace zarndb::fuzzy {
namespace {

constexpr std::size_t kCodeLength = 4;

// Soundex digit of a letter; '\0' for letters that produce nothing.
char soundex_digit(char c) {
  switch (c) {
    case 'B': case 'F': case 'P': case 'V':
      return '1';
    case 'C': case 'G': case 'J': case 'K': case 'Q': case 'S': case 'X': case 'Z':
      return '2';
    case 'D': case 'T':
      return '3';
    case 'L':
      return '4';
    case 'M': case 'N':
      return '5';
    case 'R':
      return '6';
    default:
      return '\0';
  }
}

// Y is not a vowel here; double_metaphone handles it together with W.
bool is_vowel(char c) { return c == 'A' || c == 'E' || c == 'I' || c == 'O' || c == 'U'; }
bool is_one_of(char c, std::string_view set) { return c != '\0' && set.find(c) != std::string_view::npos; }

}  // namespace

std::string phonetic_letters(std::string_view text) {
  std::string letters;
  letters.reserve(text.size());
  for (char32_t c : decode_utf8(text)) append_upper_ascii_letters(letters, c);
  return letters;
}

std::string soundex(std::string_view text) {
  const std::string letters = phonetic_letters(text);
  // Without letters the result is empty, not a code of four zeros.
  if (letters.empty()) return {};
  std::string code(1, letters[0]);
  // The first letter's own digit takes part in the merging: in PFISTER the F shares digit 1 with P
  // and is dropped, giving P236.
  char previous = soundex_digit(letters[0]);
  for (std::size_t i = 1; i < letters.size() && code.size() < kCodeLength; ++i) {
    const char c = letters[i];
    // Skipping before `previous` is updated is what merges: in ASHCRAFT the C repeats the 2 of the
    // S across the H, giving A261.
    if (c == 'H' || c == 'W') continue;  // transparent: equal digits around it merge
    const char digit = soundex_digit(c);
    if (digit != '\0' && digit != previous) code.push_back(digit);
    previous = digit;  // a vowel (or Y) resets, so an equal digit after it is written again
  }
  // Short words are padded with zeros: LEE becomes L000.
  code.resize(kCodeLength, '0');
  return code;
}

std::string double_metaphone(std::string_view text) {
  const std::string s = phonetic_letters(text);
  const std::size_t n = s.size();
  // Yields '\0' past the end, so the rules can look two letters ahead without bounds checks.
  const auto at = [&](std::size_t k) { return k < n ? s[k] : '\0'; };
  std::string code;
  std::size_t i = 0;
  if (n >= 2) {
    const std::string_view head(s.data(), 2);
    // The first letter of these pairs is silent, so coding starts at the second: KNIGHT is read
    // from the N and gives NT.
    if (head == "AE" || head == "GN" || head == "KN" || head == "PN" || head == "WR") i = 1;
  }
  while (i < n && code.size() < kCodeLength) {
    const char c = s[i];
    const char prev = i > 0 ? s[i - 1] : '\0';
    const char next = at(i + 1);
    const char after = at(i + 2);
    // Writes `out`; a doubled letter is coded once.
    const auto simple = [&](char out) {
      code.push_back(out);
      i += next == c ? 2 : 1;
    };
    switch (c) {
      case 'A': case 'E': case 'I': case 'O': case 'U':
        // Vowels are coded at the very start alone; later ones merely separate consonants.
        if (i == 0) code.push_back('A');
        i += 1;
        break;
      case 'B':
        simple('P');
        break;
      case 'C':
        if (is_one_of(next, "EIY")) {
          code.push_back('S');
          i += 2;
        } else if (next == 'H') {
          code.push_back('X');
          i += 2;
        } else if (next == 'C' && is_one_of(after, "EI")) {
          // Steps over one C so that the second meets the soft rule above: ACCENT gives K, then S,
          // and ends as AKSN.
          code.push_back('K');
          i += 1;
        } else {
          simple('K');
        }
        break;
      case 'D':
        if (next == 'G' && is_one_of(after, "EIY")) {
          code.push_back('J');
          i += 3;
        } else {
          simple('T');
        }
        break;
      case 'G':
        if (is_one_of(next, "EIY") && prev != 'G') {
          code.push_back('J');
          i += 2;
        } else if (next == 'H') {
          // GH sounds as K at the start or after a consonant and is silent after a vowel: GHOST
          // gives KST, NIGHT gives NT.
          if (i == 0 || !is_vowel(prev)) code.push_back('K');
          i += 2;
        } else if (next == 'N' || (next == 'G' && i > 0)) {
          i += 2;
        } else {
          simple('K');
        }
        break;
      case 'H':
        // H counts before a vowel unless a vowel also precedes it: HAT gives HT, AHEAD gives AT.
        if (is_vowel(next) && (i == 0 || !is_vowel(prev))) code.push_back('H');
        i += 1;
        break;
      case 'K':
        code.push_back('K');
        i += prev == 'C' ? 2 : 1;
        break;
      case 'P':
        if (next == 'H') {
          code.push_back('F');
          i += 2;
        } else {
          simple('P');
        }
        break;
      case 'Q':
        simple('K');
        break;
      case 'S':
        if (next == 'H') {
          code.push_back('X');
          i += 2;
        } else if (next == 'C' && after == 'H') {
          code.push_back('X');
          i += 3;
        } else if (is_one_of(next, "EI") && is_one_of(after, "OA")) {
          // Covers SIO, SIA, SEO and SEA as one sound: VISION gives FXN.
          code.push_back('X');
          i += 3;
        } else {
          code.push_back('S');
          i += is_one_of(next, "SZ") ? 2 : 1;
        }
        break;
      case 'T':
        if (next == 'H') {
          // The code for TH is the digit zero, not the letter O: THIN gives 0N.
          code.push_back('0');
          i += 2;
        } else if (next == 'I' && is_one_of(after, "OA")) {
          code.push_back('X');
          i += 3;
        } else {
          simple('T');
        }
        break;
      case 'V':
        simple('F');
        break;
      case 'W': case 'Y':
        if (is_vowel(next)) code.push_back('A');
        i += 1;
        break;
      case 'X':
        code.push_back('K');
        // X stands for two codes, and the second is left out when the first already filled the
        // fourth place.
        if (code.size() < kCodeLength) code.push_back('S');
        i += next == 'X' ? 2 : 1;
        break;
      case 'Z':
        simple('S');
        break;
      default:  // F J L M N R code as themselves
        simple(c);
        break;
    }
  }
  if (code.size() > kCodeLength) code.resize(kCodeLength);
  return code;
}

std::optional<std::string> double_metaphone_alt(std::string_view text) {
  const std::string primary = double_metaphone(text);
  if (primary.empty()) return std::nullopt;
  const std::string letters = phonetic_letters(text);
  if (letters.size() <= 2 || !letters.starts_with("SCH")) return std::nullopt;
  // For these words the primary code starts with X, from the SCH rule: SCHMIDT has XMTT and the
  // alternate SMTT.
  std::string alt = "S" + primary.substr(1);
  if (alt.size() > kCodeLength) alt.resize(kCodeLength);
  if (alt == primary) return std::nullopt;
  return alt;
}

}  // namespace zarndb::fuzzy
