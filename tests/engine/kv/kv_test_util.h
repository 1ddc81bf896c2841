#pragma once
// Shared helpers of the KV index tests: temp files and keys aimed at buckets.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/file.h"
#include "zarndb-lib/engine/kv/kv_entry.h"

namespace zarndb::kv::testing {

using zarndb::testing::TempDir;

// A 32-byte key whose first 8 bytes place it in bucket b of n; `salt` tells
// keys of one bucket apart.
inline core::Bytes key_in_bucket(std::uint64_t b, std::uint64_t n, std::uint64_t salt) {
  core::Bytes key(32, 0);
  long double v = (static_cast<long double>(b) + 0.5L) / static_cast<long double>(n) * 18446744073709551616.0L;
  std::uint64_t prefix = static_cast<std::uint64_t>(v) + (salt & 0xFFFF);
  core::store_u64be(key.data(), prefix);
  core::store_u64le(key.data() + 8, salt);
  core::store_u64le(key.data() + 16, salt * 0x9E3779B97F4A7C15ull + 1);
  key[31] = 0x5A;
  return key;
}

// A pseudo-random 32-byte key.
inline core::Bytes random_key(std::uint64_t i) {
  core::Bytes key(32);
  std::uint64_t x = i * 0x9E3779B97F4A7C15ull + 0x1234567;
  for (int w = 0; w < 4; ++w) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 29;
    core::store_u64le(key.data() + 8 * w, x);
  }
  return key;
}

inline KvEntry entry(core::Bytes key, std::uint64_t offset, std::uint32_t length = 100, std::uint8_t flags = 0) {
  return KvEntry{std::move(key), offset, length, flags};
}

}  // namespace zarndb::kv::testing
