#pragma once
// Bytes that do not compress, the same for the same seed: an xorshift run.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zarndb::testing {

inline std::string noise_bytes(std::size_t size, std::uint64_t seed) {
  std::string s(size, '\0');
  std::uint64_t x = seed;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = char(x);
  }
  return s;
}

}  // namespace zarndb::testing
