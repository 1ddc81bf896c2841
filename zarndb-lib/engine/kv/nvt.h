#pragma once
// NVT (normalized value table): cuts the converter's [0, 1] scalar range into
// equal buckets. The field indexes keep, per bucket, where its entries start in
// their ordered list and how many there are; the KV store leaves those at zero
// and uses only the bucket rule.
//
// Binary form (little-endian): version u8 (1) | L u32 | converter bytes (L) |
// n u32 | n x (start u64, count u32).

#include <cstdint>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/kv/value_converter.h"

namespace zarndb::kv {

inline constexpr std::uint8_t kNvtVersion = 1;

struct NvtBucket {
  std::uint64_t start = 0;
  std::uint32_t count = 0;
  friend bool operator==(const NvtBucket&, const NvtBucket&) = default;
};

class NVT {
 public:
  // Version 1, bucket_count pairs (0, 0).
  NVT(ValueConverter converter, std::uint64_t bucket_count);

  [[nodiscard]] static core::Result<NVT> deserialize(core::ByteView bytes);
  core::Bytes serialize() const;

  // floor(scalar * n), saturated, capped at n - 1; 0 when n is 0.
  std::uint64_t bucket_for(core::ByteView value) const;

  std::uint8_t version() const { return kNvtVersion; }
  const ValueConverter& converter() const { return converter_; }
  std::uint64_t bucket_count() const { return bucket_count_; }
  // Pairs are held only once one is set, so a large all-zero table costs nothing.
  NvtBucket bucket(std::uint64_t index) const {
    return buckets_.empty() ? NvtBucket{} : buckets_[index];
  }
  void set_bucket(std::uint64_t index, NvtBucket value);

  friend bool operator==(const NVT& a, const NVT& b);

 private:
  ValueConverter converter_;
  std::uint64_t bucket_count_;
  std::vector<NvtBucket> buckets_;  // empty, or bucket_count_ pairs
};

}  // namespace zarndb::kv
