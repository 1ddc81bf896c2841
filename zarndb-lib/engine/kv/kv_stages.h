#pragma once
// Geometry of the KV block: digest lengths, page size, the stage table, and the
// rule that picks the bucket (page) of a key.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "zarndb-lib/core/bytes.h"

namespace zarndb::kv {

// The store never grows beyond this stage.
inline constexpr std::uint64_t kMaxKvStage = 9;
// Entries a bucket page holds.
inline constexpr std::size_t kPageCapacity = 32;

// Digest length H of a hash algorithm code: 32 for 1, 2, 4; 64 for 3, 5; 0 otherwise.
std::size_t digest_length(std::uint16_t hash_algorithm);

// 32 * H + 426: a 10-byte page header and 32 slots of H + 13 bytes.
std::uint64_t kv_page_size(std::uint64_t H);

// (block length, bucket count) of a stage. page_size must not be 0.
std::pair<std::uint64_t, std::uint64_t> kv_stage_size(std::uint64_t stage, std::uint64_t page_size);

// Smallest stage (0..9) whose capacity is strictly above entry_count; 9 when none of 0..8 is.
std::uint64_t kv_stage_for_entries(std::uint64_t entry_count, std::uint64_t H);

// floor(scalar * n) saturated to u64 and capped at n - 1 (0 when n is 0); NaN gives 0.
inline std::uint64_t scalar_bucket(double scalar, std::uint64_t n) {
  if (n == 0) return 0;
  double x = std::floor(scalar * static_cast<double>(n));
  std::uint64_t b;
  if (!(x > 0.0)) {
    b = 0;  // negative or NaN
  } else if (x >= 18446744073709551616.0) {
    b = std::numeric_limits<std::uint64_t>::max();
  } else {
    b = static_cast<std::uint64_t>(x);
  }
  return b < n - 1 ? b : n - 1;
}

// The hash converter's scalar: the first 8 key bytes big-endian over 2^64; 0 for shorter keys.
inline double hash_scalar(core::ByteView key) {
  if (key.size() < 8) return 0.0;
  return static_cast<double>(core::load_u64be(key.data())) * 0x1p-64;
}

// Bucket of a key among n buckets of a hash-converter table. Every writer and
// reader of pages uses this, so a key is looked for where a flush puts it.
inline std::uint64_t hash_bucket(core::ByteView key, std::uint64_t n) {
  return scalar_bucket(hash_scalar(key), n);
}

}  // namespace zarndb::kv
