/*
 * Chains digest length to page size, page size to buckets per stage, and buckets to capacity,
 * which stage selection walks upwards. With H = 32 a page is 1450 bytes, so stage 0 (65536 bytes)
 * has 45 buckets and suits up to 1439 entries.
 */
#include "zarndb-lib/engine/kv/kv_stages.h"

#include <array>

namespace zarndb::kv {

namespace {
constexpr std::array<std::uint64_t, 10> kStageBytes = {
    64ull << 10, 512ull << 10, 4ull << 20, 32ull << 20, 128ull << 20,
    512ull << 20, 1ull << 30, 2ull << 30, 4ull << 30, 8ull << 30,
};

std::uint64_t stage_length(std::uint64_t stage) {
  if (stage < kStageBytes.size()) return kStageBytes[stage];
  // 8 GiB doubling per stage: stage 39 is 2^63; beyond, the u64 maximum.
  if (stage <= 39) return std::uint64_t{1} << (stage + 24);
  return std::numeric_limits<std::uint64_t>::max();
}
}  // namespace

std::size_t digest_length(std::uint16_t hash_algorithm) {
  switch (hash_algorithm) {
    case 1:
    case 2:
    case 4: return 32;
    case 3:
    case 5: return 64;
    default: return 0;
  }
}

std::uint64_t kv_page_size(std::uint64_t H) { return 32 * H + 426; }

std::pair<std::uint64_t, std::uint64_t> kv_stage_size(std::uint64_t stage, std::uint64_t page_size) {
  std::uint64_t length = stage_length(stage);
  return {length, page_size == 0 ? 0 : length / page_size};
}

std::uint64_t kv_stage_for_entries(std::uint64_t entry_count, std::uint64_t H) {
  std::uint64_t page = kv_page_size(H);
  for (std::uint64_t s = 0; s < kMaxKvStage; ++s) {
    // The test is strict: at 1440 entries, the full capacity of stage 0 for H = 32, stage 1 is
    // picked.
    if (entry_count < kv_stage_size(s, page).second * kPageCapacity) return s;
  }
  return kMaxKvStage;
}

}  // namespace zarndb::kv
