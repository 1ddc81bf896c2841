/*
 * Checks, decodes and encodes UTF-8. All the readers rely on decode_one to judge byte sequences
 * and to move the position forward on every call, so they agree on where a bad sequence ends and
 * their loops terminate. The checking and repairing readers first jump over plain ASCII with
 * ascii_run. Encoding runs through append_utf8.
 */
#include "zarndb-lib/engine/fuzzy/utf8.h"

#include <cstdint>
#include <cstring>

namespace zarndb::fuzzy {
namespace {

// Decodes one scalar at text[pos]. On success advances pos and returns the
// value; on an invalid sequence advances pos past its longest valid prefix
// (at least one byte) and returns nullopt, setting `truncated` when the text
// ended inside the sequence.
std::optional<char32_t> decode_one(std::string_view text, std::size_t& pos, bool* truncated = nullptr) {
  const auto byte = [&](std::size_t i) { return std::uint8_t(text[i]); };
  const std::uint8_t b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t c;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // A stray continuation byte or an impossible lead byte is an error of its own, one byte long.
    ++pos;
    return std::nullopt;
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 1; k < len; ++k, ++i) {
    if (i >= text.size()) {
      pos = i;
      if (truncated) *truncated = true;
      return std::nullopt;
    }
    const std::uint8_t b = byte(i);
    const std::uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      // Stops on the offending byte, not past it, so the next call reads it afresh: E2 82 41 gives
      // one error and then 'A'.
      pos = i;
      return std::nullopt;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  pos = i;
  return c;
}

// The length of the run of ASCII bytes at text[pos], eight at a time.
std::size_t ascii_run(std::string_view text, std::size_t pos) {
  const std::size_t start = pos;
  while (pos + 8 <= text.size()) {
    // Copying through memcpy allows a read at an unaligned position.
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    // The mask tests the top bit of all eight bytes, so byte order does not matter; the byte loop
    // below then finds the exact end of the run.
    if (word & 0x8080808080808080ULL) break;
    pos += 8;
  }
  while (pos < text.size() && std::uint8_t(text[pos]) < 0x80) ++pos;
  return pos - start;
}

}  // namespace

std::optional<Utf8Error> first_utf8_error(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    pos += ascii_run(text, pos);
    if (pos >= text.size()) break;
    const std::size_t start = pos;
    bool truncated = false;
    // Length 0 marks a text that ended inside a sequence, which further bytes might complete;
    // otherwise the length counts the bytes of the bad sequence.
    if (!decode_one(text, pos, &truncated)) return Utf8Error{start, truncated ? 0 : pos - start};
  }
  return std::nullopt;
}

std::string to_utf8_lossy(std::string_view text) {
  std::string out;
  // Only a starting size: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t run = ascii_run(text, pos);
    out.append(text.substr(pos, run));
    pos += run;
    if (pos >= text.size()) break;
    const std::size_t start = pos;
    if (decode_one(text, pos)) {
      out.append(text.substr(start, pos - start));
    } else {
      append_utf8(out, kReplacementChar);
    }
  }
  return out;
}

std::optional<std::u32string> decode_utf8_strict(std::string_view text) {
  std::u32string out;
  // The byte count is an upper bound, since every scalar takes at least one byte.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = decode_one(text, pos);
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = decode_one(text, pos);
    out.push_back(c ? *c : kReplacementChar);
  }
  return out;
}

bool is_valid_utf8(std::string_view text) { return !first_utf8_error(text).has_value(); }

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF have no valid encoding, so they are replaced before the
  // length is chosen.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // For 0x20AC the three pieces are 0x2, 0x02 and 0x2C, giving E2 82 AC.
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

}  // namespace zarndb::fuzzy
