/*
 * Checks the append-only log writer against a real file in a temporary directory, from laying down
 * the header area to scanning the entries back. Cases start from a fresh writer whose log begins
 * at offset 512, add entries, then compare the returned offsets and lengths with what reads give.
 * The writer's in-memory header, its append offset and its active header slot are the shared
 * state: successful appends and header updates move them, failed ones must not. Some cases go
 * round the writer, through a second file handle or a fault plan, to damage bytes or make writes
 * and syncs fail.
 */
#include "zarndb-lib/engine/storage/append_writer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "tests/engine/storage/format_test_util.h"

namespace zarndb::storage {
namespace {

using core::Bytes;
using core::EngineError;
using testing::bytes_of;
using testing::ManualClock;
using testing::TempDir;

class AppendWriterTest : public ::testing::Test {
 protected:
  // Creates the one file "db" of the test's directory, so it can be called once per test: a second
  // create on that path fails with EEXIST. Passing a fault opener puts the writer's file under a
  // test's control.
  std::unique_ptr<AppendWriter> make(const core::FileOpener& opener = core::default_file_opener()) {
    auto w = AppendWriter::create(dir_ / "db", opener, clock_);
    EXPECT_TRUE(w) << w.error().message();
    return std::move(*w);
  }
  TempDir dir_;
  ManualClock clock_{1'700'000'000'000};
};

TEST_F(AppendWriterTest, CreateLaysDownTheHeaderArea) {
  auto w = make();
  EXPECT_EQ(w->append_offset(), 512u);
  EXPECT_EQ(w->header_slot(), 0);
  EXPECT_EQ(w->header().write_sequence, 1u);
  EXPECT_EQ(testing::read_file(dir_ / "db").size(), 512u);
  auto again = AppendWriter::create(dir_ / "db", core::default_file_opener(), clock_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_errno(), EEXIST);
}

TEST_F(AppendWriterTest, AppendAndReadBack) {
  auto w = make();
  auto [off, len] = *w->append_entry(2, bytes_of("key"), bytes_of("value"), kFlagSystem, 0);
  EXPECT_EQ(off, 512u);
  // 63 header bytes, 3 of key and 5 of value give 71, so the next entry starts at 583.
  EXPECT_EQ(len, 63u + 3 + 5);
  EXPECT_EQ(w->append_offset(), 512u + len);
  EXPECT_EQ(w->header().entry_count, 1u);
  EXPECT_EQ(w->header().updated_at, 1'700'000'000'000u);

  // Key and value may both be empty; the entry is then the bare 63-byte header.
  auto empty = *w->append_entry(1, {}, {});
  EXPECT_EQ(empty.second, 63u);

  // Hint 0 means the length is not known beforehand; len is the exact one. Both must give the same
  // entry.
  for (std::uint32_t hint : {0u, len}) {
    auto e = w->read_entry_at(off, true, hint);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->key, bytes_of("key"));
    EXPECT_EQ(e->value, bytes_of("value"));
    EXPECT_EQ(e->header.flags, kFlagSystem);
    EXPECT_EQ(e->header.total_length, len);
  }
  // A wrong length hint falls back to the header's own.
  auto hinted = w->read_entry_at(off, true, 63);
  ASSERT_TRUE(hinted);
  EXPECT_EQ(hinted->value, bytes_of("value"));
}

TEST_F(AppendWriterTest, LargeValuesRoundTrip) {
  auto w = make();
  Bytes big(300'000);
  // Bytes run through all 256 values before repeating (index 37 gives 259, stored as 3), so data
  // shifted by anything but a multiple of 256 would not compare equal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 7);
  auto [off, len] = *w->append_entry(1, bytes_of("chunk"), big);
  for (std::uint32_t hint : {0u, len}) {
    auto e = w->read_entry_at(off, true, hint);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->value, big);
    EXPECT_EQ(e->key, bytes_of("chunk"));
  }
}

TEST_F(AppendWriterTest, TimestampsStrictlyIncrease) {
  auto w = make();
  // The clock stands still and then goes back: every entry still sorts after
  // the last, appends included (relocation by a block growth moves older
  // entries behind newer ones, so offsets cannot break ties).
  std::uint64_t last = 0;
  for (int i = 0; i < 3; ++i) {
    if (i == 2) clock_.set(1'600'000'000'000);
    auto [off, len] = *w->append_entry(1, {}, {});
    auto ts = w->read_entry_at(off, false)->header.timestamp;
    EXPECT_GT(ts, last);
    last = ts;
  }
  // The first entry at 512 is also 63 bytes long, so this one replaces it exactly and leaves its
  // neighbour alone.
  auto void_len = *w->write_into_void(512, 1, {}, {});
  EXPECT_EQ(void_len, 63u);
  const auto void_ts = w->read_entry_at(512, false)->header.timestamp;
  EXPECT_GT(void_ts, last);
  EXPECT_EQ(w->header().updated_at, void_ts) << "the header's floor covers free-range writes";

  // A reopened writer continues above the header's updated_at.
  ASSERT_TRUE(w->update_header(w->header()));
  const std::uint64_t updated = w->header().updated_at;
  w.reset();
  auto reopened = *AppendWriter::open(dir_ / "db", core::default_file_opener(), clock_);
  auto [off, len] = *reopened->append_entry(1, {}, {});
  EXPECT_GT(reopened->read_entry_at(off, false)->header.timestamp, updated);
  ASSERT_TRUE(reopened->write_into_void(512, 1, {}, {}));
  // The append just before took at least updated + 1, so the free-range write has to land above
  // that, though the clock is still behind both.
  EXPECT_GT(reopened->read_entry_at(512, false)->header.timestamp, updated + 1);
}

TEST_F(AppendWriterTest, WriteIntoVoidChangesNeitherPositionNorCount) {
  auto w = make();
  // Takes 263 bytes from offset 512, room enough for the 65-byte and 120-byte entries written over
  // it below.
  ASSERT_TRUE(w->append_entry(1, {}, Bytes(200, 1)));
  const auto end = w->append_offset();
  auto len = w->write_into_void(512, 3, bytes_of("k"), bytes_of("v"));
  ASSERT_TRUE(len);
  EXPECT_EQ(*len, 65u);
  EXPECT_EQ(w->append_offset(), end);
  EXPECT_EQ(w->header().entry_count, 1u);
  // A padded entry claims its whole range and reads back unchanged.
  auto padded = w->write_into_void(512, 3, bytes_of("k"), bytes_of("v"), 0, 0, 120);
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded, 120u);
  auto e = w->read_entry_at(512, true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->header.total_length, 120u);
  EXPECT_EQ(e->value, bytes_of("v"));
}

TEST_F(AppendWriterTest, VoidEntries) {
  auto w = make();
  // Fills the range with sevens, so the zero check below shows that each void overwrites what lay
  // there. Its 300063 bytes also hold the largest void tried.
  ASSERT_TRUE(w->append_entry(1, {}, Bytes(300'000, 7)));
  auto small = w->write_void_entry(512, 62);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().kind(), EngineError::Kind::CorruptEntry);
  EXPECT_EQ(small.error().offset(), 512u);
  EXPECT_EQ(small.error().text(), "Void size 62 is smaller than minimum entry size 63");

  for (std::uint32_t size : {63u, 1000u, 200'000u}) {
    ASSERT_TRUE(w->write_void_entry_synced(512, size));
    auto e = w->read_entry_at(512, true);
    ASSERT_TRUE(e) << size << ": " << e.error().message();
    EXPECT_EQ(e->header.entry_type, code_of(EntryType::Void));
    EXPECT_EQ(e->header.total_length, size);
    EXPECT_TRUE(e->key.empty());
    // What follows the 63-byte header is the void's value: none for size 63, 937 zeros for size
    // 1000.
    EXPECT_EQ(e->value, Bytes(size - 63, 0));
  }
}

TEST_F(AppendWriterTest, LengthLimits) {
  auto w = make();
  const std::size_t over = std::size_t(kMaxKeyLength) + 1;
  // Address space only: the limits are checked before a byte is read.
  void* p = ::mmap(nullptr, over, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  core::ByteView huge(static_cast<const std::uint8_t*>(p), over);
  auto key = w->append_entry(1, huge, {});
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind(), EngineError::Kind::InvalidInput);
  EXPECT_EQ(key.error().text(), "key length 1073741825 exceeds maximum 1073741824 bytes");
  // With both too long, the key is the one reported.
  auto both = w->append_entry(1, huge, huge);
  EXPECT_EQ(both.error().text(), "key length 1073741825 exceeds maximum 1073741824 bytes");
  auto value = w->append_entry(1, {}, huge);
  EXPECT_EQ(value.error().text(), "value length 1073741825 exceeds maximum 1073741824 bytes");
  ::munmap(p, over);
  EXPECT_EQ(w->append_offset(), 512u);
  EXPECT_EQ(testing::read_file(dir_ / "db").size(), 512u);
}

TEST_F(AppendWriterTest, ReadFailures) {
  auto w = make();
  auto [off, len] = *w->append_entry(2, bytes_of("key"), bytes_of("value"));
  // Fewer than 31 bytes before the end of the file.
  EXPECT_EQ(w->read_entry_at(off + len - 20, false).error().kind(), EngineError::Kind::UnexpectedEof);

  // One flipped value byte reads fine without verification only.
  auto f = *core::open_file(dir_ / "db", core::OpenMode::ReadWrite);
  Bytes last{'V'};
  // Offset 582 holds the final "e" of "value".
  ASSERT_TRUE(f->write_all_at(last, off + len - 1));
  EXPECT_TRUE(w->read_entry_at(off, false));
  auto bad = w->read_entry_at(off, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().offset(), off);
  EXPECT_EQ(bad.error().text(), "Hash verification failed for entry at offset 512. Data may be corrupt.");

  // Lengths that do not fit the total.
  Bytes key_len(4);
  core::store_u32le(key_len.data(), 100);
  ASSERT_TRUE(f->write_all_at(key_len, off + kEntryKeyLengthOffset));
  // 100 + 5 is more than the 71 - 63 = 8 bytes available; this is refused even with hash
  // verification off.
  auto lengths = w->read_entry_at(off, false);
  ASSERT_FALSE(lengths);
  EXPECT_EQ(lengths.error().text(), "key_length (100) + value_length (5) exceeds total_length (71) minus header (63)");

  Bytes algo{9, 0};
  ASSERT_TRUE(f->write_all_at(algo, off + kEntryHashAlgorithmOffset));
  // The bad key length is still in the file, so getting this error shows the algorithm code is
  // checked before the lengths.
  auto code = w->read_entry_at(off, false);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().kind(), EngineError::Kind::InvalidHashAlgorithm);
  EXPECT_EQ(code.error().code(), 9u);
}

TEST_F(AppendWriterTest, HeaderUpdatesAlternateSlots) {
  auto w = make();
  FileHeader h = w->header();
  h.kv_block_offset = 512;
  h.write_sequence = 999;  // ignored: the writer's own sequence counts
  ASSERT_TRUE(w->update_header(h));
  EXPECT_EQ(w->header_slot(), 1);
  EXPECT_EQ(w->header().write_sequence, 2u);
  ASSERT_TRUE(w->update_header_synced(w->header()));
  EXPECT_EQ(w->header_slot(), 0);
  EXPECT_EQ(w->header().write_sequence, 3u);
  auto f = *core::open_file(dir_ / "db", core::OpenMode::ReadOnly);
  // Slot 1 still holds sequence 2; the reader has to pick slot 0 with sequence 3.
  auto [cur, slot] = *FileHeader::read_from(*f);
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(cur, w->header());
}

TEST_F(AppendWriterTest, FailedHeaderWriteKeepsCopyAndSlot) {
  auto plan = std::make_shared<core::FaultPlan>();
  auto w = make(core::fault_file_opener(plan));
  const FileHeader before = w->header();
  FileHeader h = before;
  h.entry_count = 42;
  // Set only after make(), whose own writes must succeed. The update fails at its sync, so the
  // writer may not count slot 1 as current.
  plan->fail_sync = true;
  EXPECT_FALSE(w->update_header(h));
  EXPECT_EQ(w->header(), before);
  EXPECT_EQ(w->header_slot(), 0);
  plan->fail_sync = false;
  ASSERT_TRUE(w->update_header(h));
  EXPECT_EQ(w->header().write_sequence, 2u);  // the same slot and sequence once more
  EXPECT_EQ(w->header_slot(), 1);
}

TEST_F(AppendWriterTest, FailedAppendLeavesStateUnchanged) {
  auto plan = std::make_shared<core::FaultPlan>();
  auto w = make(core::fault_file_opener(plan));
  plan->fail_writes = true;
  EXPECT_FALSE(w->append_entry(1, bytes_of("k"), bytes_of("v")));
  // The position moves only on success, so a later append would reuse offset 512.
  EXPECT_EQ(w->append_offset(), 512u);
  EXPECT_EQ(w->header().entry_count, 0u);
}

TEST_F(AppendWriterTest, CopyRangeAndScanner) {
  auto w = make();
  auto a = *w->append_entry(1, bytes_of("a"), Bytes(100, 1));
  auto b = *w->append_entry(1, bytes_of("b"), Bytes(100, 2));
  const auto end = w->append_offset();
  // Both entries are 63 + 1 + 100 = 164 bytes, so 328 bytes go from 512 to 840 and the copy of "b"
  // starts at 1004. It passes verification there, so the hash does not depend on the offset.
  ASSERT_TRUE(w->copy_range(a.first, end, a.second + b.second));
  auto moved = w->read_entry_at(end + a.second, true);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->key, bytes_of("b"));

  auto scanner = w->open_scanner();
  ASSERT_TRUE(scanner);
  int n = 0;
  // An empty result ends the scan; a present one may still hold an error, hence the second check
  // inside the loop.
  while (auto item = scanner->next()) {
    ASSERT_TRUE(*item);
    ++n;
  }
  EXPECT_EQ(n, 4);  // no KV block and no hot tail: the scan runs to the file's end
}

}  // namespace
}  // namespace zarndb::storage
