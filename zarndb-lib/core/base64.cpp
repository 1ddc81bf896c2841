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

}  // namespace zarndb::core
