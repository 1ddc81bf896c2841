/*
 * Converts bytes in several encodings to UTF-8 and finds, trims, collapses, counts and parses text
 * for the parsers. White space is decided in one place: white_space_at tests the character
 * starting at a position, and white_space_before steps back to a lead byte and asks it again.
 * Trimming, collapsing and word counting are loops over these two, so a change to the white space
 * set reaches them together. The functions share no state. Lengths and positions are in bytes, and
 * the trim functions return views into the caller's text.
 */
#include "zarndb-lib/engine/native_parsers/text_util.h"

#include <string.h>

#include <limits>

#include "zarndb-lib/core/utf8.h"
#include "zarndb-lib/engine/fuzzy/unicode.h"
#include "zarndb-lib/engine/fuzzy/utf8.h"

namespace zarndb::parsers {
namespace {

constexpr bool is_ascii_space(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

// The White_Space characters beyond ASCII are U+0085 and U+00A0 (two bytes)
// and a few of U+1680 to U+3000 (three bytes, lead bytes E1 to E3).
std::size_t wide_white_space(std::string_view text, std::size_t pos) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = b(pos);
  if (lead == 0xC2) {
    if (pos + 1 < text.size() && (b(pos + 1) == 0x85 || b(pos + 1) == 0xA0)) return 2;
    return 0;
  }
  // Both following bytes must exist before they are read. E3 80 80 gives (3 << 12) | 0 | 0 =
  // U+3000; the continuation-byte test below keeps malformed sequences from matching by their low
  // bits.
  if (lead >= 0xE1 && lead <= 0xE3 && pos + 2 < text.size()) {
    const char32_t c = (char32_t(lead & 0x0F) << 12) | (char32_t(b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
    if ((b(pos + 1) & 0xC0) == 0x80 && (b(pos + 2) & 0xC0) == 0x80 && fuzzy::is_white_space(c)) return 3;
  }
  return 0;
}

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // Only one sign is dropped: "+7" gives 7, "+" alone is empty and fails, and "++7" fails at the
  // second sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const T digit = T(ch - '0');
    // Tested before multiplying, so value never wraps. For 32 bits with 429496729 read so far, a
    // next digit 5 passes since (4294967295 - 5) / 10 is 429496729, while a 6 lowers the limit to
    // 429496728 and is refused.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::size_t find_bytes(std::string_view haystack, std::string_view needle, std::size_t from) {
  // Must precede the subtraction below, which would wrap for a `from` past the end. `from` equal
  // to the size is allowed, so an empty needle is found there.
  if (from > haystack.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  const void* hit = ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  // Measured from the start of the haystack, not from `from`, so callers can use the result as an
  // index directly.
  return hit ? std::size_t(static_cast<const char*>(hit) - haystack.data()) : std::string_view::npos;
}

std::size_t white_space_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return is_ascii_space(lead) ? 1 : 0;
  return wide_white_space(text, pos);
}

std::size_t white_space_before(std::string_view text, std::size_t end) {
  if (end == 0) return 0;
  const auto last = static_cast<unsigned char>(text[end - 1]);
  if (last < 0x80) return is_ascii_space(last) ? 1 : 0;
  // Back to the lead byte of the last character (at most three bytes back).
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  // The character found must end exactly at `end`. For a blank followed by a stray 0x80, the step
  // back lands on the blank, whose length 1 does not reach `end`, so the result is 0.
  const std::size_t n = white_space_at(text, start);
  return start + n == end ? n : 0;
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (std::size_t n = white_space_at(text, pos)) pos += n;
  // pos is at most the size, so a text of white space alone gives an empty view.
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (std::size_t n = white_space_before(text, end)) end -= n;
  return text.substr(0, end);
}

void append_collapsed(std::string& out, std::string_view text) {
  bool pending_blank = false;
  bool any_word = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (const std::size_t n = white_space_at(text, pos)) {
      // A blank is only noted here and written when another word follows, so leading and trailing
      // white space leave nothing: "  a \n b " becomes "a b". Nothing is put between what `out`
      // already held and the first word; a caller that wants a separator adds it.
      pending_blank = any_word;
      pos += n;
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    any_word = true;
    // Copy the run up to the next white space in one piece.
    const std::size_t start = pos;
    ++pos;
    while (pos < text.size() && !white_space_at(text, pos)) ++pos;
    out.append(text.substr(start, pos - start));
  }
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  // The collapsed form is never longer than the input, so one allocation is enough.
  out.reserve(text.size());
  append_collapsed(out, text);
  return out;
}

std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (const std::size_t n = white_space_at(text, pos)) {
      in_word = false;
      pos += n;
    } else {
      if (!in_word) ++words;
      in_word = true;
      // Stepping by single bytes through a multi-byte character is fine: a continuation byte is
      // neither ASCII nor one of the lead bytes that white_space_at accepts.
      ++pos;
    }
  }
  return words;
}

std::optional<std::string> utf8_error_description(std::string_view text) { return core::describe_utf8_error(text); }

std::string lossy_utf8(std::string_view bytes) { return core::to_utf8_lossy(bytes); }

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // The cast keeps bytes from 0x80 up from turning negative where char is signed. Those bytes take
  // two bytes in UTF-8, so the output may outgrow the reserved size.
  for (char ch : bytes) fuzzy::append_utf8(out, static_cast<unsigned char>(ch));
  return out;
}

std::string utf16_to_utf8(std::string_view bytes, bool little_endian, bool stop_at_nul) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  const auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[2 * i]), b = static_cast<unsigned char>(bytes[2 * i + 1]);
    return little_endian ? char32_t(a | (b << 8)) : char32_t((a << 8) | b);
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = unit(i);
    if (u == 0 && stop_at_nul) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra ++i skips the low
        // half; when the pair does not match, the second unit is left for the next round and
        // decoded by itself.
        fuzzy::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // append_utf8 turns an unpaired surrogate into U+FFFD.
    fuzzy::append_utf8(out, u);
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = char(ch + ('a' - 'A'));
  }
  return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }
std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }

}  // namespace zarndb::parsers
