/*
 * Exercises header inspection and repair on small files built byte by byte in a temporary
 * directory. v3() and old_header() make header images, and database() places two of them in front
 * of patterned data. The tests then ask inspect_header() what it sees, run repair_header(), and
 * read the outcome back through current() or as raw bytes. Two 256-byte slots open a version-3
 * file, so its data starts at byte 512, while in the older layout it starts at 256. Besides the
 * repaired fields, the tests pin down what must stay untouched: sound files, the data region, and
 * the last valid header during a crash.
 */
#include "zarndb-lib/engine/storage/header_repair.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/engine/storage/format_test_util.h"
#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/engine/storage/file_header.h"
#include "zarndb-lib/engine/storage/lock_file.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::storage {
namespace {

using core::Bytes;
using core::EngineError;
using testing::TempDir;

constexpr std::uint64_t kCreated = 1'700'000'000'000;

// The KV block runs from 512 to 66,048, far past the 2000-byte files most tests use. That does not
// count as damage here: CleanHeaderIsLeftAlone expects such a header to be clean, so only the hot
// tail decides whether a header points past the end.
FileHeader v3(std::uint64_t seq, std::uint64_t hot_tail, std::uint64_t entry_count = 0) {
  FileHeader h = FileHeader::make_new(1, kCreated);
  h.write_sequence = seq;
  h.kv_block_offset = 512;
  h.kv_block_length = 65'536;
  h.hot_tail_offset = hot_tail;
  h.entry_count = entry_count;
  return h;
}

// A file of `size` bytes: the two slots, then a byte pattern.
Bytes database(const Bytes& slot0, const Bytes& slot1, std::size_t size) {
  // The size must be at least 512, or the copies of the two 256-byte slots below would run past
  // the buffer.
  Bytes f(size);
  for (std::size_t i = 0; i < size; ++i) f[i] = std::uint8_t(i * 31 + 7);
  std::copy(slot0.begin(), slot0.end(), f.begin());
  std::copy(slot1.begin(), slot1.end(), f.begin() + 256);
  return f;
}

// An opener that records whether anything was opened for writing.
core::FileOpener recording_opener(bool& wrote) {
  // The flag is captured by reference, so it has to outlive the returned opener.
  return [&wrote](const std::filesystem::path& p, core::OpenMode m) {
    if (m != core::OpenMode::ReadOnly) wrote = true;
    return core::open_file(p, m);
  };
}

FileHeader current(const std::filesystem::path& p) {
  auto f = *core::open_file(p, core::OpenMode::ReadOnly);
  auto r = FileHeader::read_from(*f);
  EXPECT_TRUE(r) << r.error().message();
  // The second member is the slot the header was read from. Callers therefore also assert that the
  // current header is in slot 0, even where slot 1 was the current one before the repair.
  EXPECT_EQ(r->second, 0);
  return r->first;
}

TEST(HeaderRepair, CleanHeaderIsLeftAlone) {
  TempDir dir;
  // An all-zero slot 1 stands for a slot never written, which leaves slot 0 as the only candidate.
  Bytes file = database(v3(1, 1000).serialize(), Bytes(256, 0), 2000);
  testing::write_file(dir / "db", file);
  bool wrote = false;
  auto insp = inspect_header(dir / "db");
  ASSERT_TRUE(insp);
  EXPECT_TRUE(insp->clean);
  EXPECT_EQ(insp->recorded_hot_tail_offset, 1000u);
  auto r = repair_header(dir / "db", recording_opener(wrote));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->repaired);
  EXPECT_FALSE(wrote);
  EXPECT_EQ(testing::read_file(dir / "db"), file);
}

// The recorded tail of 3000 lies 1000 bytes beyond the 2000-byte file. The repair sets it to the
// file size and rewrites slot 0 alone: the sequence stays 1, the entry count stays 12, and slot 1
// stays zero.
TEST(HeaderRepair, HotTailPastEndIsReset) {
  TempDir dir;
  Bytes file = database(v3(1, 3000, 12).serialize(), Bytes(256, 0), 2000);
  testing::write_file(dir / "db", file);
  logging::Capture capture;
  auto r = repair_header(dir / "db");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->repaired);
  EXPECT_TRUE(r->hot_tail_past_eof);
  EXPECT_EQ(r->past_eof_by, 1000u);
  auto rec = capture.records();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].message, "hot_tail_offset is past EOF — resetting to 2000 to trigger dirty startup");
  EXPECT_EQ(rec[0].get("recorded"), "3000");
  EXPECT_EQ(rec[0].get("file_size"), "2000");
  EXPECT_EQ(rec[0].get("past_eof"), "1000");

  Bytes after = testing::read_file(dir / "db");
  ASSERT_EQ(after.size(), 2000u);
  EXPECT_EQ(Bytes(after.begin() + 256, after.begin() + 512), Bytes(256, 0));
  EXPECT_EQ(Bytes(after.begin() + 512, after.end()), Bytes(file.begin() + 512, file.end()));  // data not moved
  FileHeader h = current(dir / "db");
  EXPECT_EQ(h.write_sequence, 1u);
  EXPECT_EQ(h.hot_tail_offset, 2000u);
  EXPECT_EQ(h.entry_count, 12u);
  EXPECT_TRUE(inspect_header(dir / "db")->clean);
}

TEST(HeaderRepair, CrcMismatchIsRewrittenWithTheSameFields) {
  TempDir dir;
  Bytes slot0 = v3(1, 1500, 99).serialize();
  // The length is stored little-endian from byte 39, so byte 40 holds its bits 8 to 15. Flipping
  // the lowest of them turns 65,536 into 65,792 while the stored CRC still belongs to the old
  // bytes.
  slot0[40] ^= 0x01;  // kv_block_length, outside the CRC's agreement
  testing::write_file(dir / "db", database(slot0, Bytes(256, 0), 2000));
  auto insp = inspect_header(dir / "db");
  ASSERT_TRUE(insp);
  EXPECT_TRUE(insp->crc_mismatch);
  EXPECT_FALSE(insp->clean);
  auto r = repair_header(dir / "db");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->repaired);
  FileHeader h = current(dir / "db");
  FileHeader want = v3(1, 1500, 99);
  // The repair cannot tell which field was damaged, so it keeps the fields as they are read and
  // renews the CRC. The altered length is therefore the expected one.
  want.kv_block_length = 65'536 ^ (1u << 8);
  EXPECT_EQ(h, want);
  Bytes after = testing::read_file(dir / "db");
  EXPECT_EQ(Bytes(after.begin() + 256, after.begin() + 512), Bytes(256, 0));
}

TEST(HeaderRepair, KeepsTheValidNewestSlot) {
  TempDir dir;
  // Slot 1 is current (sequence 2) with its hot tail past the end; slot 0 is damaged.
  Bytes slot0 = v3(1, 1000, 1).serialize();
  // This byte belongs to entry_count and is covered by the CRC, so slot 0 no longer validates and
  // only slot 1 can supply the header.
  slot0[100] ^= 0xFF;
  testing::write_file(dir / "db", database(slot0, v3(2, 5000, 77).serialize(), 2000));
  auto insp = inspect_header(dir / "db");
  ASSERT_TRUE(insp);
  EXPECT_EQ(insp->slot, 1);
  EXPECT_TRUE(insp->hot_tail_past_eof);
  EXPECT_FALSE(insp->crc_mismatch);
  ASSERT_TRUE(repair_header(dir / "db"));
  FileHeader h = current(dir / "db");
  // The count tells the slots apart: 77 comes from slot 1, while slot 0 was built with 1.
  EXPECT_EQ(h.entry_count, 77u);
  EXPECT_EQ(h.hot_tail_offset, 2000u);

  // Slot 0 damaged, slot 1 valid and sane: the file opens as it is.
  testing::write_file(dir / "ok", database(slot0, v3(2, 1500, 5).serialize(), 2000));
  // Clean describes the header that would be used, so a damaged slot beside a valid one does not
  // call for a repair.
  EXPECT_TRUE(inspect_header(dir / "ok")->clean);
  EXPECT_FALSE(repair_header(dir / "ok")->repaired);
}

// Slot 1 holds the only valid header at the start. The rewrite must go to the damaged slot 0
// first, because a torn write over slot 1 would leave nothing to open.
TEST(HeaderRepair, ACrashWhileRewritingLeavesAValidHeader) {
  TempDir dir;
  Bytes slot0 = v3(1, 1000, 1).serialize();
  slot0[100] ^= 0xFF;
  const Bytes original = database(slot0, v3(2, 5000, 77).serialize(), 2000);
  // The budgets are bytes written before the simulated crash: none, part of a 256-byte slot,
  // exactly one slot, and amounts that end within or after a second one. Depending on the budget
  // the repair may fail or finish, so its result is ignored and only the file is judged.
  for (std::int64_t budget : {0, 100, 256, 300, 511, 600}) {
    testing::write_file(dir / "db", original);
    auto plan = std::make_shared<core::FaultPlan>();
    plan->write_budget = budget;
    (void)repair_header(dir / "db", core::fault_file_opener(plan));
    auto f = *core::open_file(dir / "db", core::OpenMode::ReadOnly);
    auto h = FileHeader::read_from(*f);
    ASSERT_TRUE(h) << "budget " << budget << ": " << h.error().message();
    EXPECT_EQ(h->first.entry_count, 77u) << budget;
    // A rerun finishes the job.
    ASSERT_TRUE(repair_header(dir / "db"));
    EXPECT_EQ(current(dir / "db").hot_tail_offset, 2000u);
  }
}

// A version 1/2 header: the version-3 fields from created_at on, 8 bytes earlier.
Bytes old_header(std::uint8_t version, std::uint64_t kv_offset, std::uint64_t hot_tail, bool valid_crc) {
  // The version-3 image has its 8-byte write sequence at bytes 7 to 14, which the older layout
  // lacks. Leaving it out moves later fields down by 8, so the KV offset goes from 31 to 23 and
  // the hot tail from 122 to 114.
  Bytes v3image = v3(0, 0).serialize();
  Bytes h(256, 0);
  std::copy(v3image.begin(), v3image.begin() + 7, h.begin());
  std::copy(v3image.begin() + 15, v3image.begin() + 252, h.begin() + 7);
  h[4] = version;
  core::store_u64le(h.data() + 23, kv_offset);
  core::store_u64le(h.data() + 114, hot_tail);
  core::store_u64le(h.data() + 89, 123);  // entry_count
  // The CRC covers the first 252 bytes and has to be stored last, after the version and the other
  // fields are set.
  core::store_u32le(h.data() + 252, valid_crc ? core::crc32(core::ByteView(h).first(252)) : 0xDEADBEEF);
  return h;
}

TEST(HeaderRepair, UpgradesVersionTwoByShiftingTheData) {
  TempDir dir;
  Bytes file(70'000);
  // A period of 251 makes a shift of 256 bytes visible. The pattern in database() repeats every
  // 256 bytes and would look the same after such a move.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = std::uint8_t(i % 251);
  // The KV block starts at 256 and is 65,536 bytes long, so the hot tail at 65,792 is exactly its
  // end.
  Bytes h = old_header(2, 256, 65'792, true);
  std::copy(h.begin(), h.end(), file.begin());
  testing::write_file(dir / "db", file);

  auto insp = inspect_header(dir / "db");
  ASSERT_TRUE(insp);
  EXPECT_TRUE(insp->needs_upgrade);
  EXPECT_EQ(insp->version, 2);
  EXPECT_EQ(insp->recorded_hot_tail_offset, 65'792u);
  logging::Capture capture;
  auto r = repair_header(dir / "db");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->repaired);
  auto rec = capture.records();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].message, "Migrating v2 → v3: shifting data region forward 256 bytes");
  EXPECT_EQ(rec[0].level, logging::Level::Info);
  EXPECT_EQ(rec[0].get("source_version"), "2");
  EXPECT_EQ(rec[0].get("file_size"), "70000");

  Bytes after = testing::read_file(dir / "db");
  // The 256 bytes added make room for slot 1. Offsets in the header move by the same amount, 256
  // to 512 and 65,792 to 66,048, while lengths and counts stay. The sequence starts at 1 because
  // the old header had none.
  ASSERT_EQ(after.size(), 70'256u);
  EXPECT_EQ(Bytes(after.begin() + 512, after.end()), Bytes(file.begin() + 256, file.end()));
  EXPECT_EQ(Bytes(after.begin() + 256, after.begin() + 512), Bytes(256, 0));
  FileHeader up = current(dir / "db");
  EXPECT_EQ(up.version, 3);
  EXPECT_EQ(up.write_sequence, 1u);
  EXPECT_EQ(up.kv_block_offset, 512u);
  EXPECT_EQ(up.hot_tail_offset, 66'048u);
  EXPECT_EQ(up.kv_block_length, 65'536u);
  EXPECT_EQ(up.entry_count, 123u);
  EXPECT_EQ(up.created_at, kCreated);
}

TEST(HeaderRepair, InspectionTable) {
  struct Case {
    const char* name;
    Bytes slot0;
    bool crc_mismatch, needs_upgrade, clean;
  };
  Bytes v4 = v3(1, 1000).serialize();
  v4[4] = 4;
  // The CRC is renewed after the version byte is changed, so the version is the only unusual thing
  // about this header.
  core::store_u32le(v4.data() + 252, core::crc32(core::ByteView(v4).first(252)));
  const Case cases[] = {
      {"version 1 has no CRC to check", old_header(1, 256, 900, false), false, true, false},
      {"version 2 CRC is checked", old_header(2, 256, 900, false), true, true, false},
      {"version above 3", v4, false, true, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    testing::write_file(dir / "db", database(c.slot0, Bytes(256, 0), 2000));
    auto insp = inspect_header(dir / "db");
    ASSERT_TRUE(insp) << c.name;
    EXPECT_EQ(insp->crc_mismatch, c.crc_mismatch) << c.name;
    EXPECT_EQ(insp->needs_upgrade, c.needs_upgrade) << c.name;
    EXPECT_EQ(insp->clean, c.clean) << c.name;
  }
  // A version-4 header is written back as version 3, with its fields, unmoved.
  TempDir dir;
  testing::write_file(dir / "db", database(v4, Bytes(256, 0), 2000));
  ASSERT_TRUE(repair_header(dir / "db"));
  EXPECT_EQ(testing::read_file(dir / "db").size(), 2000u);
  FileHeader h = current(dir / "db");
  EXPECT_EQ(h.version, 3);
  EXPECT_EQ(h.hot_tail_offset, 1000u);
}

TEST(HeaderRepair, Failures) {
  TempDir dir;
  Bytes junk = database(Bytes(256, 0x41), Bytes(256, 0), 2000);
  testing::write_file(dir / "junk", junk);
  auto insp = inspect_header(dir / "junk");
  ASSERT_TRUE(insp);
  EXPECT_TRUE(insp->bad_magic);
  // With an unknown magic the other fields mean nothing, so no further finding may be reported,
  // and the repair must refuse without changing a byte.
  EXPECT_FALSE(insp->clean || insp->needs_upgrade || insp->crc_mismatch || insp->hot_tail_past_eof);
  auto r = repair_header(dir / "junk");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::InvalidMagic);
  EXPECT_EQ(testing::read_file(dir / "junk"), junk);

  // 200 bytes cannot hold even one 256-byte slot. This is reported as an I/O error, not as a bad
  // magic.
  testing::write_file(dir / "short", Bytes(200, 0));
  for (auto result : {inspect_header(dir / "short"), repair_header(dir / "short")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), EngineError::Kind::IoError);
  }
}

TEST(HeaderRepair, TakesTheDatabaseLock) {
  TempDir dir;
  testing::write_file(dir / "db", database(v3(1, 3000).serialize(), Bytes(256, 0), 2000));
  {
    auto lock = lock_database_file(lock_path_for(dir / "db"));
    ASSERT_TRUE(lock);
    // Inspection works while the lock is held, but a repair is refused and leaves the tail at
    // 3000. The inner scope releases the lock so that the second repair can succeed.
    EXPECT_TRUE(inspect_header(dir / "db"));
    auto r = repair_header(dir / "db");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              fmt::format("Database '{}' is locked by another process. Only one process can open a database at a time.",
                          (dir / "db").string()));
    EXPECT_EQ(current(dir / "db").hot_tail_offset, 3000u);
  }
  ASSERT_TRUE(repair_header(dir / "db"));
  EXPECT_EQ(current(dir / "db").hot_tail_offset, 2000u);
}

}  // namespace
}  // namespace zarndb::storage
