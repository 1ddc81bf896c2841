/*
 * Checks how a deletion record turns into bytes and back: a two-byte little-endian path length,
 * the path, an eight-byte signed time, a two-byte reason length and the reason. Golden bytes fix
 * this layout, so a change made to writer and reader alike still fails here. The other tests give
 * the reader cut or malformed bytes and the writer texts too long for their length field.
 */
#include "zarndb-lib/engine/storage/deletion_record.h"

#include <gtest/gtest.h>

namespace zarndb::storage {
namespace {

using core::Bytes;
using core::EngineError;

TEST(DeletionRecordGolden, WithoutAndWithReason) {
  DeletionRecord r{"/a.txt", 1'700'000'000'000, std::nullopt};
  // The time 1,700,000,000,000 is 0x18BCFE56800, stored lowest byte first. An absent reason is a
  // bare zero length, so the record takes 2 + 6 + 8 + 2 = 18 bytes.
  const Bytes want = *core::from_hex("0600" "2f612e747874" "0068e5cf8b010000" "0000");
  ASSERT_EQ(want.size(), 18u);
  EXPECT_EQ(*r.serialize(), want);
  EXPECT_EQ(*DeletionRecord::deserialize(want, 0), r);

  r.reason = "x";
  const Bytes with = *core::from_hex("0600" "2f612e747874" "0068e5cf8b010000" "0100" "78");
  EXPECT_EQ(*r.serialize(), with);
  EXPECT_EQ(*DeletionRecord::deserialize(with, 0), r);
}

TEST(DeletionRecord, EmptyReasonReadsBackAbsentAndTrailingBytesAreIgnored) {
  // An empty reason is written as length zero, just like an absent one, so reading cannot tell
  // them apart.
  DeletionRecord r{"/d", -5, std::string()};
  Bytes b = *r.serialize();
  b.push_back(0xEE);
  auto back = DeletionRecord::deserialize(b, 0);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->reason.has_value());
  EXPECT_EQ(back->deleted_at, -5);
}

TEST(DeletionRecord, DeserializeErrors) {
  const Bytes valid = *DeletionRecord{"/a.txt", 1, std::string("xyz")}.serialize();
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint8_t version;
    EngineError::Kind kind;
    std::uint64_t offset_or_code;
  };
  Bytes reason_cut = valid;
  // Index 16 is the low byte of the reason length: 2 for the path length, 6 for the path, 8 for
  // the time.
  reason_cut[16] = 5;  // reason length 5, three bytes follow
  // The version is checked before the bytes, so empty input of version 1 is not an early end. A
  // UTF-8 error carries the offset just behind the bad text: 2 + 2 = 4 for the path, 13 + 2 = 15
  // for the reason.
  const Case cases[] = {
      {"version first", Bytes{}, 1, EngineError::Kind::InvalidEntryVersion, 1},
      {"no length", Bytes{6}, 0, EngineError::Kind::UnexpectedEof, 0},
      {"cut inside the path", Bytes(valid.begin(), valid.begin() + 5), 0, EngineError::Kind::UnexpectedEof, 0},
      {"cut after the path", Bytes(valid.begin(), valid.begin() + 8), 0, EngineError::Kind::UnexpectedEof, 0},
      {"cut before reason length", Bytes(valid.begin(), valid.begin() + 17), 0, EngineError::Kind::UnexpectedEof, 0},
      {"reason shorter than its length", reason_cut, 0, EngineError::Kind::UnexpectedEof, 0},
      {"path not UTF-8", Bytes{2, 0, 0xFF, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, EngineError::Kind::CorruptEntry, 4},
      {"reason not UTF-8", Bytes{1, 0, '/', 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0xC3, 0x28}, 0,
       EngineError::Kind::CorruptEntry, 15},
  };
  for (const Case& c : cases) {
    auto r = DeletionRecord::deserialize(c.bytes, c.version);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    if (c.kind == EngineError::Kind::CorruptEntry) {
      EXPECT_EQ(r.error().offset(), c.offset_or_code) << c.name;
      EXPECT_TRUE(r.error().text().starts_with("Invalid UTF-8 string: ")) << r.error().text();
    }
    if (c.kind == EngineError::Kind::InvalidEntryVersion) {
      EXPECT_EQ(r.error().code(), c.offset_or_code);
    }
  }
}

TEST(DeletionRecord, RefusesTextsLongerThanTheirLengthField) {
  // 65535 is the largest length two bytes hold; one more must be refused, not cut or wrapped to
  // zero.
  DeletionRecord ok{std::string(65535, 'p'), 0, std::string(65535, 'r')};
  auto bytes = ok.serialize();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*DeletionRecord::deserialize(*bytes, 0), ok);
  DeletionRecord path{std::string(65536, 'p'), 0, std::nullopt};
  EXPECT_EQ(path.serialize().error().kind(), EngineError::Kind::InvalidInput);
  DeletionRecord reason{"/p", 0, std::string(65536, 'r')};
  EXPECT_EQ(reason.serialize().error().kind(), EngineError::Kind::InvalidInput);
}

}  // namespace
}  // namespace zarndb::storage
