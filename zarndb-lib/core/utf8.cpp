/*
 * Decodes and encodes UTF-8. The decoding loops all advance by the length that decode_utf8_at
 * returns, which is at least 1 for each outcome, so they terminate on any input; they differ only
 * in how they treat a failed step. Encoding goes through append_utf8, which also supplies the
 * replacement bytes for to_utf8_lossy.
 */
#include "zarndb-lib/core/utf8.h"

#include <cstdint>

namespace zarndb::core {

Utf8Step decode_utf8_at(std::string_view text, std::size_t pos) {
  using Status = Utf8Step::Status;
  // The cast matters where char is signed: without it, bytes from 0x80 up would compare as
  // negative numbers.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t b0 = byte(pos);
  if (b0 < 0x80) return Utf8Step{Status::Ok, b0, 1};
  std::size_t len = 0;
  char32_t c = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII; like stray
  // continuation bytes, they end in the final else.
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
    return Utf8Step{Status::Invalid, 0, 1};
  }
  for (std::size_t k = 1; k < len; ++k) {
    const std::size_t i = pos + k;
    // Reached only if the bytes so far were in range: E2 82 at the end of the text gives
    // Incomplete with length 2.
    if (i >= text.size()) return Utf8Step{Status::Incomplete, 0, k};
    const std::uint8_t b = byte(i);
    const std::uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    // k leaves out the offending byte, so decoding resumes on it: E2 41 is Invalid with length 1,
    // and the 41 is then read as "A".
    if (b < min || b > max) return Utf8Step{Status::Invalid, 0, k};
    // For E2 82 AC, c goes from 0x2 to 0x82 to 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  return Utf8Step{Status::Ok, c, len};
}

std::optional<std::u32string> decode_utf8_strict(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8_at(text, pos);
    if (!step.ok()) return std::nullopt;
    out.push_back(step.value);
    pos += step.length;
  }
  return out;
}

std::u32string decode_utf8_lossy(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8_at(text, pos);
    out.push_back(step.ok() ? step.value : kReplacementChar);
    pos += step.length;
  }
  return out;
}

std::string to_utf8_lossy(std::string_view text) {
  std::string out;
  // Only a first guess: one bad byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8_at(text, pos);
    if (step.ok()) {
      out.append(text.substr(pos, step.length));
    } else {
      append_utf8(out, kReplacementChar);
    }
    pos += step.length;
  }
  return out;
}

std::optional<std::size_t> first_utf8_error(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8_at(text, pos);
    if (!step.ok()) return pos;
    pos += step.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !first_utf8_error(text).has_value(); }

std::optional<std::string> describe_utf8_error(std::string_view text) {
  const std::optional<std::size_t> at = first_utf8_error(text);
  if (!at) return std::nullopt;
  // The scan returns only a position, so this step is decoded again for its status and length.
  const Utf8Step step = decode_utf8_at(text, *at);
  if (step.status == Utf8Step::Status::Incomplete) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(*at);
  }
  return "invalid utf-8 sequence of " + std::to_string(step.length) + " bytes from index " + std::to_string(*at);
}

void append_utf8(std::string& out, char32_t c) {
  // Done first, so that the branches below see only scalars; U+FFFD itself takes the three-byte
  // branch.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // 0xE9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

}  // namespace zarndb::core
