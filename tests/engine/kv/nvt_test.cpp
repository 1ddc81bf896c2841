/*
 * Checks the serialized form of an NVT, the errors of deserialize, and that its bucket choice
 * agrees with hash_bucket. The last matters because both rules must lead to the same page for a
 * key.
 */
#include "zarndb-lib/engine/kv/nvt.h"

#include <gtest/gtest.h>

#include "kv_test_util.h"
#include "zarndb-lib/engine/kv/kv_stages.h"

namespace zarndb::kv {
namespace {

TEST(Nvt, HashNvtGoldenBytes) {
  NVT nvt(ValueConverter::hash(), 45);
  core::Bytes bytes = nvt.serialize();
  ASSERT_EQ(bytes.size(), 550u);
  // Version 1, a converter length of 1 in four little-endian bytes, the converter byte, then the
  // bucket count 45 (0x2d). Each bucket adds 12 bytes: 10 + 45 * 12 = 550.
  EXPECT_EQ(core::to_hex(core::ByteView(bytes).first(10)), "0101000000012d000000");
  EXPECT_TRUE(std::all_of(bytes.begin() + 10, bytes.end(), [](auto b) { return b == 0; }));
  auto back = NVT::deserialize(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, nvt);
}

TEST(Nvt, BucketPairsRoundTripAndExtraBytesAreIgnored) {
  NVT nvt(ValueConverter::u8(0, 100), 3);
  nvt.set_bucket(1, {77, 5});
  core::Bytes bytes = nvt.serialize();
  bytes.push_back(0xEE);
  auto back = NVT::deserialize(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, nvt);
  EXPECT_EQ(back->bucket(1), (NvtBucket{77, 5}));
  EXPECT_EQ(back->bucket(2), NvtBucket{});
}

TEST(Nvt, DeserializeErrors) {
  auto reason = [](core::Bytes b) {
    auto r = NVT::deserialize(b);
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().text();
  };
  EXPECT_EQ(reason({}), "NVT data is empty");
  // The version is checked before the length, so a single byte is enough to be refused for its
  // version.
  auto v2 = NVT::deserialize(core::Bytes{2});
  ASSERT_FALSE(v2);
  EXPECT_TRUE(v2.error().is(core::EngineError::Kind::InvalidEntryVersion));
  EXPECT_EQ(v2.error().code(), 2u);
  EXPECT_EQ(reason({1, 1, 0}), "NVT data too short for header");
  // Each input gets one step further: here the converter claims 5 bytes and 3 remain. The last one
  // needs 10 + 2 * 12 = 34.
  EXPECT_EQ(reason({1, 5, 0, 0, 0, 1, 1, 1}), "NVT data too short for converter section");
  EXPECT_EQ(reason({1, 1, 0, 0, 0, 0x0A}), "Unknown converter type tag: 0x0A");
  EXPECT_EQ(reason({1, 1, 0, 0, 0, 1, 2, 0}), "NVT data too short for bucket count");
  EXPECT_EQ(reason({1, 1, 0, 0, 0, 1, 2, 0, 0, 0, 1}), "NVT data too short: expected 34 bytes for 2 buckets, got 11");
}

TEST(Nvt, BucketRuleMatchesTheStoreRule) {
  for (std::uint64_t n : {1u, 45u, 361u, 92563u}) {
    NVT nvt(ValueConverter::hash(), n);
    for (std::uint64_t i = 0; i < 200; ++i) {
      core::Bytes key = testing::random_key(i);
      ASSERT_EQ(nvt.bucket_for(key), hash_bucket(key, n));
    }
  }
  // Zero buckets must give 0 and not divide or index by the count.
  NVT none(ValueConverter::hash(), 0);
  EXPECT_EQ(none.bucket_for(testing::random_key(1)), 0u);
}

}  // namespace
}  // namespace zarndb::kv
