/*
 * Maps values to buckets through a converter's scalar and moves the table to and from bytes. The
 * pairs take no storage until the first one is set, and serializing, comparing and deserializing
 * all keep that shortcut invisible to callers. Deserializing checks the length before each section
 * it reads.
 */
#include "zarndb-lib/engine/kv/nvt.h"

#include <fmt/format.h>

#include "zarndb-lib/engine/kv/kv_stages.h"

namespace zarndb::kv {

NVT::NVT(ValueConverter converter, std::uint64_t bucket_count)
    : converter_(std::move(converter)), bucket_count_(bucket_count) {}

std::uint64_t NVT::bucket_for(core::ByteView value) const {
  return scalar_bucket(converter_.to_scalar(value), bucket_count_);
}

// The first call allocates all bucket_count_ pairs, and index must be below that count.
void NVT::set_bucket(std::uint64_t index, NvtBucket value) {
  if (buckets_.empty()) buckets_.resize(bucket_count_);
  buckets_[index] = value;
}

bool operator==(const NVT& a, const NVT& b) {
  if (a.converter_ != b.converter_ || a.bucket_count_ != b.bucket_count_) return false;
  // Compared through bucket(), so a table without stored pairs equals one whose pairs were all set
  // to zero.
  for (std::uint64_t i = 0; i < a.bucket_count_; ++i) {
    if (a.bucket(i) != b.bucket(i)) return false;
  }
  return true;
}

core::Bytes NVT::serialize() const {
  core::Bytes conv = converter_.serialize();
  core::Bytes out;
  // 9 is the version byte plus two u32 lengths, and each pair takes 8 + 4 bytes.
  out.reserve(9 + conv.size() + 12 * bucket_count_);
  core::ByteWriter w(out);
  w.u8(kNvtVersion);
  w.u32(static_cast<std::uint32_t>(conv.size()));
  w.bytes(conv);
  w.u32(static_cast<std::uint32_t>(bucket_count_));
  if (buckets_.empty()) {
    w.zeros(12 * static_cast<std::size_t>(static_cast<std::uint32_t>(bucket_count_)));
  } else {
    for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(bucket_count_); ++i) {
      w.u64(buckets_[i].start);
      w.u32(buckets_[i].count);
    }
  }
  return out;
}

core::Result<NVT> NVT::deserialize(core::ByteView bytes) {
  using core::EngineError;
  if (bytes.empty()) return core::fail(EngineError::corrupt(0, "NVT data is empty"));
  if (bytes[0] != kNvtVersion) return core::fail(EngineError::invalid_entry_version(bytes[0]));
  if (bytes.size() < 5) return core::fail(EngineError::corrupt(0, "NVT data too short for header"));
  // Held in 64 bits, as n is below, so that L + 5 and L + 9 + 12 * n cannot wrap even when both
  // are near 2^32.
  std::uint64_t L = core::load_u32le(bytes.data() + 1);
  if (bytes.size() < L + 5) return core::fail(EngineError::corrupt(0, "NVT data too short for converter section"));
  ValueConverter converter = ZARN_TRY(converter_from_bytes(bytes.subspan(5, L)));
  if (bytes.size() < L + 9) return core::fail(EngineError::corrupt(0, "NVT data too short for bucket count"));
  std::uint64_t n = core::load_u32le(bytes.data() + 5 + L);
  std::uint64_t need = L + 9 + 12 * n;
  if (bytes.size() < need) {
    return core::fail(EngineError::corrupt(
        0, fmt::format("NVT data too short: expected {} bytes for {} buckets, got {}", need, n, bytes.size())));
  }
  NVT nvt(std::move(converter), n);
  const std::uint8_t* p = bytes.data() + 9 + L;
  for (std::uint64_t i = 0; i < n; ++i, p += 12) {
    NvtBucket b{core::load_u64le(p), core::load_u32le(p + 8)};
    if (b != NvtBucket{}) nvt.set_bucket(i, b);
  }
  return nvt;
}

}  // namespace zarndb::kv
