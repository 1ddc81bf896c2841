/*
 * Creates random version 4 UUIDs and converts UUIDs to and from text. Parsing uses the length of
 * the text to recognize braces or a URN prefix, strips them, and hands the rest to one routine
 * that checks the digits of both the hyphenated and the plain form.
 */
#include "zarndb-lib/engine/system/uuid.h"

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/random.h"

namespace zarndb::system {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::size_t kHyphenated = 36;
constexpr std::string_view kUrnPrefix = "urn:uuid:";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, or 36 characters with hyphens at 8, 13, 18 and 23.
std::optional<Uuid> parse_plain(std::string_view text) {
  const bool hyphenated = text.size() == kHyphenated;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    // The first digit of a pair is the high half: "a7" gives 0xa0, then 0xa7. Hyphens do not
    // advance nibble, so exactly 32 digits fill the 16 bytes.
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
    ++nibble;
  }
  return Uuid(bytes);
}

}  // namespace

Uuid Uuid::new_v4() {
  std::array<std::uint8_t, 16> b{};
  core::random_fill(b);
  // Sets the version nibble to 4 and, in byte 8, the top two bits to binary 10 for the RFC
  // variant. The other 122 bits stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return Uuid(b);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // A text of 38 characters without both braces falls through to parse_plain, which refuses it by
  // its length.
  if (text.size() == kHyphenated + 2 && text.front() == '{' && text.back() == '}') {
    return parse_plain(text.substr(1, kHyphenated));
  }
  if (text.size() == kUrnPrefix.size() + kHyphenated) {
    std::string_view head = text.substr(0, kUrnPrefix.size());
    for (std::size_t i = 0; i < head.size(); ++i) {
      const char c = head[i];
      // Only the prefix is folded here; hex_value takes digits in either case.
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower != kUrnPrefix[i]) return std::nullopt;
    }
    return parse_plain(text.substr(kUrnPrefix.size()));
  }
  return parse_plain(text);
}

bool Uuid::is_nil() const {
  for (std::uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(kHyphenated);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // These byte indexes put the hyphens at text positions 8, 13, 18 and 23, where parse_plain
    // expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0x0f]);
  }
  return out;
}

std::string Uuid::simple() const { return core::to_hex(bytes_); }

}  // namespace zarndb::system
