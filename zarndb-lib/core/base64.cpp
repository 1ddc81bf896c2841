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

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<Bytes> base64_decode_padded(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t fill = 0;
    if (last && text[i + 3] == '=') fill = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4 - fill; ++k) {
      const int d = base64_value(static_cast<unsigned char>(text[i + k]));
      if (d < 0) return std::nullopt;
      v |= std::uint32_t(d) << (18 - 6 * k);
    }
    // Bits below the last whole byte must be zero (one encoding per value).
    if ((fill == 1 && (v & 0xFF) != 0) || (fill == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (fill < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (fill < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace zarndb::core
