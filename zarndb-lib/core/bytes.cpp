/*
 * Turns bytes into lower-case hex, two digits each with the high half first, and parses hex of
 * either case back, giving nullopt for an odd length or a bad digit.
 */
#include "zarndb-lib/core/bytes.h"

namespace zarndb::core {

std::string to_hex(ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(b.size() * 2, '0');
  for (std::size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kDigits[b[i] >> 4];
    out[2 * i + 1] = kDigits[b[i] & 15];
  }
  return out;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Bytes> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "a7" gives 10 and 7, hence 167.
    out[i] = std::uint8_t(hi << 4 | lo);
  }
  return out;
}

std::optional<Hash> hash_from_hex(std::string_view hex) {
  // Exactly 64 digits guarantee the 32 bytes that the memcpy below reads.
  if (hex.size() != 64) return std::nullopt;
  auto b = from_hex(hex);
  if (!b) return std::nullopt;
  Hash h;
  std::memcpy(h.data(), b->data(), 32);
  return h;
}

}  // namespace zarndb::core
