/*
 * Turns a byte count into console text. The unit is chosen from the exact integer before dividing,
 * so 1023 stays "1023 bytes", 1024 becomes "1.0 KB" and 1536 becomes "1.5 KB".
 */
#include "zarndb-cli/lib/byte_size.h"

#include <cstdio>

namespace zarndb::cli {

std::string format_byte_size(std::uint64_t n) {
  constexpr std::uint64_t kKb = 1024, kMb = kKb * 1024, kGb = kMb * 1024;
  char text[64];
  const double d = static_cast<double>(n);
  if (n < kKb) std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(n));
  else if (n < kMb) std::snprintf(text, sizeof text, "%.1f KB", d / static_cast<double>(kKb));
  else if (n < kGb) std::snprintf(text, sizeof text, "%.1f MB", d / static_cast<double>(kMb));
  else std::snprintf(text, sizeof text, "%.1f GB", d / static_cast<double>(kGb));
  return text;
}

}  // namespace zarndb::cli
