/*
 * Pins the arithmetic that places keys in the index: page size, block length and bucket count per
 * stage, the stage for a number of entries, and the bucket for a key. These results decide where
 * data lies on disk, so a changed value here means existing files are read at other places.
 */
#include "zarndb-lib/engine/kv/kv_stages.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zarndb::kv {
namespace {

TEST(KvStages, GeometryTable) {
  EXPECT_EQ(kv_page_size(32), 1450u);
  EXPECT_EQ(kv_page_size(64), 2474u);
  EXPECT_EQ(digest_length(1), 32u);
  EXPECT_EQ(digest_length(3), 64u);
  EXPECT_EQ(digest_length(7), 0u);
  struct Case {
    std::uint64_t stage, page, length, buckets;
  };
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Buckets are the length divided by the page size, rounded down: 65536 / 1450 gives 45. Stage 39
  // is 2^63, so stage 40 would need 2^64 and stays at the largest 64-bit value instead.
  for (const Case& c : std::vector<Case>{{0, 1450, 65536, 45},
                                         {1, 1450, 524288, 361},
                                         {2, 1450, 4194304, 2892},
                                         {4, 1450, 134217728, 92563},
                                         {9, 1450, 8589934592, 5924092},
                                         {10, 1450, 17179869184, 11848185},
                                         {0, 2474, 65536, 26},
                                         {9, 2474, 8589934592, 3472083},
                                         {39, 1450, 1ull << 63, (1ull << 63) / 1450},
                                         {40, 1450, kMax, kMax / 1450},
                                         {200, 2474, kMax, kMax / 2474}}) {
    auto [length, buckets] = kv_stage_size(c.stage, c.page);
    EXPECT_EQ(length, c.length) << c.stage;
    EXPECT_EQ(buckets, c.buckets) << c.stage;
  }
}

TEST(KvStages, StageForEntriesIsStrict) {
  EXPECT_EQ(kv_stage_for_entries(0, 32), 0u);
  // Stage 0 has 45 * 32 = 1440 slots, and a count equal to the slots already moves up. With
  // 64-byte keys the limit is 26 * 32 = 832.
  EXPECT_EQ(kv_stage_for_entries(1439, 32), 0u);
  EXPECT_EQ(kv_stage_for_entries(1440, 32), 1u);
  EXPECT_EQ(kv_stage_for_entries(832, 64), 1u);
  EXPECT_EQ(kv_stage_for_entries(1000000, 32), 4u);
  EXPECT_EQ(kv_stage_for_entries(200000000, 32), 9u);
}

TEST(KvStages, BucketRule) {
  EXPECT_EQ(scalar_bucket(0.5, 45), 22u);
  EXPECT_EQ(scalar_bucket(0.0, 45), 0u);
  EXPECT_EQ(scalar_bucket(1.0, 45), 44u);
  EXPECT_EQ(scalar_bucket(7.0, 45), 44u);
  EXPECT_EQ(scalar_bucket(std::nan(""), 45), 0u);
  EXPECT_EQ(scalar_bucket(-3.0, 45), 0u);
  EXPECT_EQ(scalar_bucket(0.7, 0), 0u);
  // The product rounds to 2^64 as a double, which no 64-bit integer can hold, so the limit to n -
  // 1 matters here.
  EXPECT_EQ(scalar_bucket(1e30, std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint64_t>::max() - 1);
  core::Bytes key(32, 0);
  key[0] = 0x80;
  // The first 8 bytes, read big-endian, are divided by 2^64: 0x80 followed by zeros is 0.5. Keys
  // under 8 bytes give 0.0.
  EXPECT_EQ(hash_scalar(key), 0.5);
  EXPECT_EQ(hash_bucket(key, 45), 22u);
  EXPECT_EQ(hash_scalar(core::Bytes(7, 0xFF)), 0.0);
  EXPECT_EQ(hash_bucket(core::Bytes(32, 0xFF), 361), 360u);
}

}  // namespace
}  // namespace zarndb::kv
