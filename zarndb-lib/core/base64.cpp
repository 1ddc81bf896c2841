#include "zarndb-lib/core/base64.h"

#include <cstdint>

namespace zarndb::core {

std::string base64_encode(ByteView bytes, Base64Alphabet alphabet, bool padded) {
  static constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* a = alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    out.push_back(a[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = std::uint32_t(bytes[i]) << 16;
  if (rest == 2) v |= std::uint32_t(bytes[i + 1]) << 8;
  out.push_back(a[(v >> 18) & 63]);
  out.push_back(a[(v >> 12) & 63]);
  if (rest == 2) out.push_back(a[(v >> 6) & 63]);
  if (padded) out.append(rest == 1 ? "==" : "=");
  return out;
}

namespace {

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string symbol_at(std::string_view what, unsigned char c, std::size_t offset) {
  return std::string(what) + " " + std::to_string(static_cast<unsigned>(c)) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::expected<Bytes, std::string> base64_decode_padded(std::string_view text) {
  // The symbols before the padding; "=" anywhere else is a bad symbol.
  std::size_t data = text.size();
  while (data > 0 && text[data - 1] == '=') --data;
  for (std::size_t i = 0; i < data; ++i) {
    if (symbol_value(static_cast<unsigned char>(text[i])) < 0)
      return std::unexpected(symbol_at("Invalid symbol", static_cast<unsigned char>(text[i]), i));
  }
  if (data % 4 == 1) return std::unexpected("Invalid input length: " + std::to_string(data));
  const std::size_t pads = text.size() - data;
  if (text.size() % 4 != 0 || pads != (4 - data % 4) % 4) return std::unexpected(std::string("Invalid padding"));
  Bytes out;
  out.reserve(data / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (bits > 0 && acc != 0)
    return std::unexpected(symbol_at("Invalid last symbol", static_cast<unsigned char>(text[data - 1]), data - 1));
  return out;
}

}  // namespace zarndb::core
