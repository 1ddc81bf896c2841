/*
 * Pins down the database file header: two 256-byte slots filling the first 512 bytes, each closed
 * by a CRC at byte 252. A rewrite goes to the slot not in force with write_sequence one higher,
 * and read_from picks the valid slot with the higher sequence, so a torn rewrite leaves the
 * previous header readable. The tests go from hand-written images through parse and serialize in
 * memory to whole files, ending with a write cut short by an injected fault.
 */
#include "zarndb-lib/engine/storage/file_header.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/engine/storage/format_test_util.h"
#include "zarndb-lib/core/hash.h"

namespace zarndb::storage {
namespace {

using core::Bytes;
using core::EngineError;
using testing::TempDir;

// In hex this is 0x018BCFE56800, so as a little-endian 64-bit field it reads 00 68 e5 cf 8b 01 00
// 00, the bytes found twice in each golden image below.
constexpr std::uint64_t kCreated = 1'700'000'000'000;

// A slot image from its first 140 bytes (everything after is zero up to the
// CRC) and its CRC, both written out by hand from the layout table.
Bytes golden_slot(std::string_view head_hex, std::string_view crc_hex) {
  // Starting from zeros means that a stray byte written between the head and the CRC shows up as a
  // difference.
  Bytes slot(256, 0);
  Bytes head = *core::from_hex(head_hex);
  std::copy(head.begin(), head.end(), slot.begin());
  Bytes crc = *core::from_hex(crc_hex);
  std::copy(crc.begin(), crc.end(), slot.begin() + 252);
  return slot;
}

const Bytes kSlot0Initial = golden_slot(
    "5a41524e" "03" "0100" "0100000000000000" "0068e5cf8b010000" "0068e5cf8b010000"  // magic..updated_at
    "0000000000000000" "0000000000000000" "01"                                      // kv offset, length, version
    "0000000000000000" "0000000000000000" "01"                                      // reserved 48, 56, 64
    "0000000000000000000000000000000000000000000000000000000000000000"              // head_hash
    "0000000000000000" "00" "0000000000000000" "0000000000000000"                  // entry_count .. reserved 114
    "0000000000000000" "00" "00" "00",                                             // hot tail, stage, target, backup
    "848fc782");

// Differs from the first image in the sequence (now 2), the kv block's offset and length, the hot
// tail and the CRC. Offset 512 is 0x200 and reads 00 02, length 65'536 is 0x10000 and reads 00 00
// 01, and the hot tail is their sum, 66'048 or 0x10200, reading 00 02 01.
const Bytes kSlot1AfterCreate = golden_slot(
    "5a41524e" "03" "0100" "0200000000000000" "0068e5cf8b010000" "0068e5cf8b010000"
    "0002000000000000" "0000010000000000" "01"
    "0000000000000000" "0000000000000000" "01"
    "0000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000" "00" "0000000000000000" "0000000000000000"
    "0002010000000000" "00" "00" "00",
    "ff97bef0");

std::unique_ptr<core::File> create_file(const std::filesystem::path& p) {
  auto f = core::open_file(p, core::OpenMode::CreateNew);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and so does not
  // compile in a function that returns one.
  EXPECT_TRUE(f);
  return std::move(*f);
}

TEST(FileHeaderGolden, NewFileThenFirstRewrite) {
  TempDir dir;
  auto file = create_file(dir / "db");
  FileHeader h = FileHeader::make_new(1, kCreated);
  ASSERT_TRUE(FileHeader::write_initial(*file, h));
  EXPECT_EQ(h.write_sequence, 1u);

  Bytes area = testing::read_file(dir / "db");
  ASSERT_EQ(area.size(), 512u);
  EXPECT_EQ(Bytes(area.begin(), area.begin() + 256), kSlot0Initial);
  EXPECT_EQ(Bytes(area.begin() + 256, area.end()), Bytes(256, 0));
  // The unused slot is all zeros, so it already fails at the magic and cannot compete with slot 0.
  auto slot1 = FileHeader::parse(core::ByteView(area).subspan(256));
  ASSERT_FALSE(slot1);
  EXPECT_EQ(slot1.error().kind(), EngineError::Kind::InvalidMagic);
  auto [first, first_slot] = *FileHeader::read_from(*file);
  EXPECT_EQ(first_slot, 0);
  EXPECT_EQ(first, h);

  h.kv_block_offset = 512;
  h.kv_block_length = 65'536;
  h.hot_tail_offset = 66'048;
  // The last argument names the slot in force, so 0 sends this write to slot 1. The call also
  // raises the sequence inside h, from 1 to 2, which is why h can be compared whole with the
  // header read back.
  ASSERT_TRUE(FileHeader::write_to(*file, h, 0));
  EXPECT_EQ(h.write_sequence, 2u);
  area = testing::read_file(dir / "db");
  EXPECT_EQ(Bytes(area.begin(), area.begin() + 256), kSlot0Initial);  // the current slot is never touched
  EXPECT_EQ(Bytes(area.begin() + 256, area.end()), kSlot1AfterCreate);
  auto [current, slot] = *FileHeader::read_from(*file);
  EXPECT_EQ(slot, 1);
  EXPECT_EQ(current, h);

  // The next rewrite goes back to slot 0 with sequence 3.
  ASSERT_TRUE(FileHeader::write_to(*file, h, 1));
  auto [third, third_slot] = *FileHeader::read_from(*file);
  EXPECT_EQ(third_slot, 0);
  EXPECT_EQ(third.write_sequence, 3u);
}

TEST(FileHeader, RoundTripsEveryField) {
  FileHeader h = FileHeader::make_new(1, kCreated);
  // Set directly, because serialize writes the sequence as it stands; stepping it up is left to
  // the functions that write slots to a file.
  h.write_sequence = 77;
  h.updated_at = kCreated + 5;
  h.kv_block_offset = 512;
  h.kv_block_length = 524'288;
  h.head_hash = Bytes(32, 0xAB);
  h.entry_count = 123'456;
  h.resize_in_progress = true;
  h.hot_tail_offset = 9'999'999;
  h.kv_block_stage = 1;
  h.resize_target = 2;
  h.backup_type = 2;
  h.base_hash = Bytes(32, 0x01);
  h.target_hash = Bytes(32, 0xFE);
  h.reserved_48 = 48;
  h.reserved_56 = 56;
  h.reserved_64 = 7;
  h.kv_move_remaining = 74;
  h.kv_move_state = 82;
  auto back = FileHeader::parse(h.serialize());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, h);
}

TEST(FileHeader, ShortAndLongHashesArePaddedOrCut) {
  FileHeader h = FileHeader::make_new(1, kCreated);
  h.head_hash = Bytes{1, 2, 3};
  h.base_hash = Bytes(40, 9);
  Bytes image = h.serialize();
  // Checked field by field and not against h, which still holds the 3-byte and 40-byte vectors
  // while a parsed header holds exactly 32 bytes for each hash.
  auto back = *FileHeader::parse(image);
  Bytes want_head(32, 0);
  want_head[0] = 1, want_head[1] = 2, want_head[2] = 3;
  EXPECT_EQ(back.head_hash, want_head);
  EXPECT_EQ(back.base_hash, Bytes(32, 9));
  EXPECT_EQ(back.target_hash, Bytes(32, 0));
}

// Rewrites bytes of a valid image and fixes the CRC up when asked.
Bytes patched(std::size_t at, std::uint8_t value, bool fix_crc) {
  Bytes image = FileHeader::make_new(1, kCreated).serialize();
  image[at] = value;
  // The CRC covers bytes 0 to 251. Without this step a changed byte is reported as a CRC mismatch,
  // unless it trips the magic or version check, which come earlier.
  if (fix_crc) core::store_u32le(image.data() + 252, core::crc32(core::ByteView(image).first(252)));
  return image;
}

// The order is magic, version, CRC, hash algorithm. Images with a stale CRC prove that a check
// comes before the CRC; the hash algorithm cases need a correct CRC, or they would end as
// CorruptEntry.
TEST(FileHeader, ParseErrorsInOrder) {
  struct Case {
    const char* name;
    Bytes image;
    EngineError::Kind kind;
    std::uint64_t code;
  };
  Bytes bad_magic_and_version = patched(0, 'X', false);
  bad_magic_and_version[4] = 2;
  const Case cases[] = {
      {"magic before version", bad_magic_and_version, EngineError::Kind::InvalidMagic, 0},
      {"version before CRC", patched(4, 2, false), EngineError::Kind::InvalidEntryVersion, 2},
      {"CRC", patched(100, 0x55, false), EngineError::Kind::CorruptEntry, 0},
      {"hash algorithm 0", patched(5, 0, true), EngineError::Kind::InvalidHashAlgorithm, 0},
      {"hash algorithm 6", patched(5, 6, true), EngineError::Kind::InvalidHashAlgorithm, 6},
      {"64-byte digest cannot be held", patched(5, 3, true), EngineError::Kind::InvalidHashAlgorithm, 3},
  };
  for (const Case& c : cases) {
    auto r = FileHeader::parse(c.image);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    // For these two kinds the code in the table is only a filler and is not compared.
    if (c.kind != EngineError::Kind::CorruptEntry && c.kind != EngineError::Kind::InvalidMagic) {
      EXPECT_EQ(r.error().code(), c.code) << c.name;
    }
  }
  auto crc = FileHeader::parse(patched(100, 0x55, false));
  EXPECT_EQ(crc.error().offset(), 0u);
  EXPECT_TRUE(crc.error().text().starts_with("file header CRC mismatch (stored ")) << crc.error().text();
  // Both values are printed as eight hex digits, so the length of the text is fixed whatever the
  // CRCs are.
  EXPECT_EQ(crc.error().text().size(), std::string("file header CRC mismatch (stored 12345678, computed 12345678)").size());
}

TEST(FileHeader, CrcMismatchMessageNamesBothValues) {
  Bytes image = FileHeader::make_new(1, kCreated).serialize();
  std::uint32_t computed = core::crc32(core::ByteView(image).first(252));
  // The leading zeros show that the stored value is padded to eight digits and printed as a
  // number, not in byte order.
  core::store_u32le(image.data() + 252, 0x0000abcd);
  auto r = FileHeader::parse(image);
  ASSERT_FALSE(r);
  char want[80];
  std::snprintf(want, sizeof want, "file header CRC mismatch (stored 0000abcd, computed %08x)", computed);
  EXPECT_EQ(r.error().text(), want);
}

TEST(FileHeader, AnyNonZeroResizeByteReadsTrueAndWritesOne) {
  // Byte 105 holds the resize flag, right after the eight bytes of entry_count at 97 to 104.
  Bytes image = patched(105, 2, true);
  auto h = FileHeader::parse(image);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->resize_in_progress);
  EXPECT_EQ(h->serialize()[105], 1);
}

// Writes two slot images and returns which slot read_from picks.
int pick(std::uint64_t seq0, std::uint64_t seq1, bool damage1 = false) {
  TempDir dir;
  FileHeader h0 = FileHeader::make_new(1, kCreated), h1 = h0;
  h0.write_sequence = seq0;
  h1.write_sequence = seq1;
  Bytes area = h0.serialize();
  Bytes s1 = h1.serialize();
  // Flips one bit in the kv block length after the CRC was computed, so slot 1 keeps its higher
  // sequence but is no longer valid.
  if (damage1) s1[40] ^= 0x10;
  area.insert(area.end(), s1.begin(), s1.end());
  testing::write_file(dir / "db", area);
  auto f = *core::open_file(dir / "db", core::OpenMode::ReadOnly);
  auto r = FileHeader::read_from(*f);
  EXPECT_TRUE(r);
  // The header returned must come from the slot returned, not merely carry a plausible sequence.
  EXPECT_EQ(r->first.write_sequence, r->second == 0 ? seq0 : seq1);
  return r->second;
}

TEST(FileHeader, ReadFromPicksTheNewestValidSlot) {
  EXPECT_EQ(pick(7, 8), 1);
  EXPECT_EQ(pick(9, 8), 0);
  // On equal sequences slot 0 wins; slot 1 has to be strictly newer.
  EXPECT_EQ(pick(5, 5), 0);
  EXPECT_EQ(pick(7, 8, /*damage1=*/true), 0);
}

TEST(FileHeader, ReadFromFailures) {
  TempDir dir;
  // A valid slot 0 in a 300-byte file is still a short header area.
  Bytes image = FileHeader::make_new(1, kCreated).serialize();
  // 300 bytes hold all 256 of slot 0 but only 44 of slot 1.
  image.resize(300, 0);
  testing::write_file(dir / "short", image);
  auto f = *core::open_file(dir / "short", core::OpenMode::ReadOnly);
  auto r = FileHeader::read_from(*f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::UnexpectedEof);

  // Neither slot valid: slot 0's error.
  Bytes both(512, 0);
  Bytes v2 = patched(4, 2, true);
  std::copy(v2.begin(), v2.end(), both.begin());
  testing::write_file(dir / "bad", both);
  auto g = *core::open_file(dir / "bad", core::OpenMode::ReadOnly);
  auto e = FileHeader::read_from(*g);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), EngineError::Kind::InvalidEntryVersion);
}

TEST(FileHeader, FailedWriteLeavesTheCurrentSlotIntact) {
  TempDir dir;
  auto plan = std::make_shared<core::FaultPlan>();
  auto file = *core::fault_file_opener(plan)(dir / "db", core::OpenMode::CreateNew);
  FileHeader h = FileHeader::make_new(1, kCreated);
  ASSERT_TRUE(FileHeader::write_initial(*file, h));
  // The change goes into a copy, so h still describes the slot on disk whatever the failed call
  // does to its argument.
  FileHeader next = h;
  next.entry_count = 5;
  // Set only after write_initial, which must succeed in full. 100 bytes are fewer than the 256 of
  // a slot, so the CRC at its end cannot be written.
  plan->write_budget = 100;  // the slot write is torn
  EXPECT_FALSE(FileHeader::write_to(*file, next, 0));
  auto f = *core::open_file(dir / "db", core::OpenMode::ReadOnly);
  auto [cur, slot] = *FileHeader::read_from(*f);
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(cur, h);
}

}  // namespace
}  // namespace zarndb::storage
