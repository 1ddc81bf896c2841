/*
 * Pins the byte layout of a serialized HotTail and the conditions under which parse and read_at
 * report it as absent. An image is an 18-byte header, then the writes, then the voids; the header
 * holds both counts and a CRC of its first 14 bytes. Tests either compare golden bytes or damage
 * an image and read it back, in memory and through a real file.
 */
#include "zarndb-lib/engine/kv/hot_tail.h"

#include <gtest/gtest.h>

#include "kv_test_util.h"
#include "zarndb-lib/core/hash.h"

namespace zarndb::kv {
namespace {

using testing::TempDir;

// With 32-byte keys a write takes 1 + 32 + 1 + 8 + 4 = 46 bytes and a void 1 + 8 + 4 = 13, so this
// tail serializes to 18 + 2 * 46 + 13 = 123 bytes. The uneven byte patterns make a wrong byte
// order visible.
HotTail two_writes_one_void() {
  HotTail t;
  t.writes.push_back({core::Bytes(32, 0xAA), 0x1122334455667788ull, 0x99AABBCC, 0x42});
  t.writes.push_back({core::Bytes(32, 0xBB), 7, 8, 0x20});
  t.voids.emplace_back(0x0102030405060708ull, 0x0A0B0C0D);
  return t;
}

TEST(HotTail, EmptyGoldenBytes) {
  core::Bytes image = HotTail::serialize({}, 32);
  EXPECT_EQ(core::to_hex(image), "c3942b6e0d0100000000000000006ff04032");
  auto back = HotTail::parse(image, 32);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->writes.empty());
  EXPECT_TRUE(back->voids.empty());
}

TEST(HotTail, RecordsGoldenBytesAndRoundTrip) {
  HotTail t = two_writes_one_void();
  core::Bytes image = HotTail::serialize(t, 32);
  ASSERT_EQ(image.size(), 123u);
  EXPECT_EQ(core::to_hex(core::ByteView(image).first(18)), "c3942b6e0d0102000000010000007790d9c8");
  // first write record: mark, key, flags, offset, length
  EXPECT_EQ(core::to_hex(core::ByteView(image).subspan(18, 46)),
            "01" + std::string(64, 'a') + "42" + "8877665544332211" + "ccbbaa99");
  // The void follows both writes, at 18 + 2 * 46 = 110.
  EXPECT_EQ(core::to_hex(core::ByteView(image).subspan(110, 13)), "0108070605040302010d0c0b0a");
  auto back = HotTail::parse(image, 32);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

TEST(HotTail, RecordBytesAreNotCheckedButHeaderBytesAre) {
  core::Bytes image = HotTail::serialize(two_writes_one_void(), 32);
  core::Bytes record_changed = image;
  // Offset 19 skips the header and the mark byte. The header CRC does not cover records, so the
  // altered key comes back as it stands.
  record_changed[19] = 0x01;  // first key byte
  auto back = HotTail::parse(record_changed, 32);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->writes[0].key[0], 0x01);

  for (std::size_t at : {4u, 5u}) {
    core::Bytes bad = image;
    bad[at] = 0x02;
    core::store_u32le(bad.data() + 14, core::crc32(core::ByteView(bad).first(14)));  // CRC made to match
    EXPECT_FALSE(HotTail::parse(bad, 32)) << at;
  }
  core::Bytes bad_crc = image;
  bad_crc[16] ^= 1;
  EXPECT_FALSE(HotTail::parse(bad_crc, 32));
  // The cuts are one byte short of the header and one byte short of the last record; bytes after
  // the last record are ignored.
  EXPECT_FALSE(HotTail::parse(core::ByteView(image).first(17), 32));
  EXPECT_FALSE(HotTail::parse(core::ByteView(image).first(122), 32));
  core::Bytes longer = image;
  longer.push_back(0xFF);
  EXPECT_TRUE(HotTail::parse(longer, 32));
}

TEST(HotTail, KeysArePaddedOrCut) {
  HotTail t;
  t.writes.push_back({core::Bytes{1, 2, 3}, 1, 1, 0});
  t.writes.push_back({core::Bytes(70, 4), 2, 2, 0});
  auto back = HotTail::parse(HotTail::serialize(t, 64), 64);
  ASSERT_TRUE(back);
  core::Bytes padded(64, 0);
  padded[0] = 1, padded[1] = 2, padded[2] = 3;
  EXPECT_EQ(back->writes[0].key, padded);
  EXPECT_EQ(back->writes[1].key, core::Bytes(64, 4));
}

TEST(HotTail, FileRoundTripAndTruncation) {
  TempDir dir;
  auto file = core::open_file(dir.file("db"), core::OpenMode::CreateNew);
  ASSERT_TRUE(file);
  HotTail t = two_writes_one_void();
  auto end = HotTail::write_at(**file, 1000, t, 32);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 1123u);
  auto back = HotTail::read_at(**file, 1000, 32);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);

  // Counts that promise more than the file holds: absent, not an error.
  ASSERT_TRUE((*file)->truncate(1100));
  EXPECT_FALSE(HotTail::read_at(**file, 1000, 32));
  EXPECT_FALSE(HotTail::read_at(**file, 5000, 32));
  // A header claiming four billion records in a short file.
  HotTail huge_claim;
  core::Bytes header = HotTail::serialize(huge_claim, 32);
  core::store_u32le(header.data() + 6, 0xFFFFFFFF);
  // The CRC must be computed again after the count changes, otherwise the read would fail on the
  // checksum and never reach the count.
  core::store_u32le(header.data() + 14, core::crc32(core::ByteView(header).first(14)));
  ASSERT_TRUE((*file)->write_all_at(header, 0));
  EXPECT_FALSE(HotTail::read_at(**file, 0, 32));
}

TEST(HotTail, RebuildMarkerIsNeverAccepted) {
  TempDir dir;
  auto file = core::open_file(dir.file("db"), core::OpenMode::CreateNew);
  ASSERT_TRUE(file);
  HotTail t = two_writes_one_void();
  auto end = HotTail::write_rebuild_marker_at(**file, 0, t, 32);
  ASSERT_TRUE(end);
  // The marker takes the same space as the ordinary tail, 123 bytes here, so what follows it has
  // the same place either way.
  EXPECT_EQ(*end, HotTail::serialize(t, 32).size());
  EXPECT_FALSE(HotTail::read_at(**file, 0, 32));
}

}  // namespace
}  // namespace zarndb::kv
