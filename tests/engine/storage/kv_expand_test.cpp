/*
 * Tests the growth of the KV block, which pushes the log behind it towards the end of the file.
 * build() makes a stage-0 database with known entries, expand_kv_block() enlarges it, and
 * expect_moved() reads each entry back at its old offset plus the shift. Crashes are simulated
 * with a budget of written bytes, after which a second call must finish the job. The end state has
 * to be the same whether or not the move was interrupted.
 */
#include "zarndb-lib/engine/storage/kv_expand.h"

#include <gtest/gtest.h>

#include "tests/engine/storage/format_test_util.h"
#include "zarndb-lib/engine/storage/append_writer.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::storage {
namespace {

using core::Bytes;
using testing::TempDir;

// The block starts after the two header slots and ends at 66,048, where the log begins.
constexpr std::uint64_t kBlockEnd = 512 + 65'536;
// The shift from stage 0 to stage 1 is the growth of the block, 524,288 - 65,536 = 458,752 bytes.
constexpr std::uint64_t kDelta01 = 524'288 - 65'536;

struct Built {
  std::vector<std::uint64_t> offsets;  // entry offsets before the move
  std::uint64_t log_end = 0;
};

// A stage-0 database: a block full of stale bytes, a log of entries from
// 66,048 and a hot tail image behind it.
Built build(const std::filesystem::path& p, int entries = 5) {
  Built b;
  auto w = *AppendWriter::create(p);
  // Filled with a non-zero byte so that a test can see that the enlarged block has been cleared.
  EXPECT_TRUE(w->write_handle().write_all_at(Bytes(65'536, 0x5C), 512));
  // Without this the entries would not start behind the block, and the move would not find the log
  // where the header says it is.
  w->set_append_offset(kBlockEnd);
  for (int i = 0; i < entries; ++i) {
    // The sizes differ by one byte per entry, so a mixed-up entry shows. Five entries make about
    // 1.5 MB, more than the shift, so the old and new places of the log overlap and the copy order
    // matters.
    Bytes value(300'000 + i, std::uint8_t(i + 1));
    auto [off, len] = *w->append_entry(1, core::to_bytes("key" + std::to_string(i)), value);
    b.offsets.push_back(off);
  }
  // Read before the tail image is written, because that image is not part of the log.
  b.log_end = w->append_offset();
  EXPECT_TRUE(w->write_handle().write_all_at(Bytes(18, 0x77), b.log_end));  // a hot tail image
  FileHeader h = w->header();
  h.kv_block_offset = 512;
  h.kv_block_length = 65'536;
  h.hot_tail_offset = b.log_end;
  EXPECT_TRUE(w->update_header(h));
  return b;
}

FileHeader current(const std::filesystem::path& p) {
  auto f = *core::open_file(p, core::OpenMode::ReadOnly);
  return FileHeader::read_from(*f)->first;
}

// Every entry reads back, hash-checked, `delta` bytes further on.
void expect_moved(const std::filesystem::path& p, const Built& b, std::uint64_t delta) {
  auto w = *AppendWriter::open(p);
  for (std::size_t i = 0; i < b.offsets.size(); ++i) {
    auto e = w->read_entry_at(b.offsets[i] + delta, true);
    ASSERT_TRUE(e) << i << ": " << e.error().message();
    EXPECT_EQ(e->key, core::to_bytes("key" + std::to_string(i)));
    EXPECT_EQ(e->value.size(), 300'000 + i);
  }
}

TEST(KvExpand, GrowsANewDatabaseFromStageZeroToOne) {
  TempDir dir;
  Built b = build(dir / "db");
  const Bytes before = testing::read_file(dir / "db");
  logging::Capture capture;
  auto r = expand_kv_block(dir / "db", 1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (KvExpansionResult{524'288, 1, kDelta01}));

  const Bytes after = testing::read_file(dir / "db");
  // The log moves; the old hot tail image stays behind and is overwritten.
  ASSERT_EQ(after.size(), b.log_end + kDelta01);
  // The new block ends at 512 + 524,288 = 524,800, which is also where the moved log begins.
  EXPECT_EQ(Bytes(after.begin() + 512, after.begin() + 524'800), Bytes(524'288, 0));
  EXPECT_EQ(Bytes(after.begin() + kBlockEnd + kDelta01, after.end()),
            Bytes(before.begin() + kBlockEnd, before.begin() + b.log_end));
  FileHeader h = current(dir / "db");
  EXPECT_EQ(h.kv_block_length, 524'288u);
  EXPECT_EQ(h.kv_block_stage, 1);
  EXPECT_EQ(h.resize_target, 0);
  EXPECT_EQ(h.hot_tail_offset, b.log_end + kDelta01);
  EXPECT_EQ(h.kv_move_state, 0u);
  EXPECT_EQ(h.kv_move_remaining, 0u);
  expect_moved(dir / "db", b, kDelta01);

  EXPECT_TRUE(capture.contains("Expanding KV block: relocating " + std::to_string(b.log_end - kBlockEnd) +
                               " bytes of WAL data forward by 458752 bytes"));
  EXPECT_TRUE(capture.contains("KV block expansion complete"));
}

// Asking for the stage the file already has reports the present size with a shift of 0 and leaves
// the file identical, header included.
TEST(KvExpand, NothingToDoWhenLargeEnough) {
  TempDir dir;
  build(dir / "db", 1);
  const Bytes before = testing::read_file(dir / "db");
  logging::Capture capture;
  auto r = expand_kv_block(dir / "db", 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (KvExpansionResult{65'536, 0, 0}));
  EXPECT_TRUE(capture.contains("KV block already large enough (65536 >= 65536)"));
  EXPECT_EQ(testing::read_file(dir / "db"), before);
}

// Runs an expansion that crashes after `budget` written bytes, then reruns it.
TEST(KvExpand, ResumesAfterACrashAtAnyPoint) {
  TempDir dir;
  Built b = build(dir / "original");
  const Bytes original = testing::read_file(dir / "original");

  // The reference result, and how many bytes a whole run writes.
  testing::write_file(dir / "ref", original);
  auto counting = std::make_shared<core::FaultPlan>();
  constexpr std::int64_t kLots = std::int64_t(1) << 40;
  counting->write_budget = kLots;
  ASSERT_TRUE(expand_kv_block(dir / "ref", 1, core::fault_file_opener(counting)));
  // The budget goes down as bytes are written, so what is missing from the huge starting value is
  // the cost of a whole run.
  const std::int64_t total = kLots - counting->write_budget.load();
  const Bytes reference = testing::read_file(dir / "ref");
  const FileHeader ref_header = current(dir / "ref");
  ASSERT_GT(total, 3 * 458'752);

  int resumed = 0;
  // The points fall before the first write, around the 256-byte header slots, throughout the
  // copying and close to the end. Even one byte short of the total must count as a failure.
  const std::int64_t points[] = {0, 100, 256, 300, 100'000, total / 5, total / 3, total / 2, (2 * total) / 3,
                                 total - 70'000, total - 300, total - 1};
  for (std::int64_t budget : points) {
    SCOPED_TRACE("crash after " + std::to_string(budget) + " bytes");
    testing::write_file(dir / "db", original);
    auto plan = std::make_shared<core::FaultPlan>();
    plan->write_budget = budget;
    ASSERT_FALSE(expand_kv_block(dir / "db", 1, core::fault_file_opener(plan)));

    // A header that still names the old layout must not be opened once log bytes moved.
    FileHeader mid = current(dir / "db");
    if (mid.kv_block_stage == 0 && kv_move_started(mid)) {
      EXPECT_EQ(kv_move_target(mid), 1);
      EXPECT_EQ(mid.resize_target, 1);
    }
    logging::Capture capture;
    auto r = expand_kv_block(dir / "db", 1);
    ASSERT_TRUE(r) << r.error().message();
    // A crash before the move was recorded simply starts over without this message. The total is
    // checked after the loop to prove that some crash points did take the resume path.
    for (const auto& rec : capture.records()) resumed += rec.message.starts_with("Resuming KV block expansion");
    EXPECT_EQ(r->new_stage, 1u);

    const Bytes after = testing::read_file(dir / "db");
    ASSERT_EQ(after.size(), reference.size());
    // The header slots are left out, since an interrupted run may write the header a different
    // number of times. For the same reason the sequence is equalised before the headers are
    // compared.
    EXPECT_TRUE(std::equal(after.begin() + 512, after.end(), reference.begin() + 512));
    FileHeader h = current(dir / "db");
    h.write_sequence = ref_header.write_sequence;
    EXPECT_EQ(h, ref_header);
  }
  EXPECT_GT(resumed, 0);
  expect_moved(dir / "db", b, kDelta01);
}

TEST(KvExpand, ARecordedMoveIsFinishedBeforeAFurtherGrowth) {
  TempDir dir;
  Built b = build(dir / "db");
  auto plan = std::make_shared<core::FaultPlan>();
  // Enough to record the move and copy part of the log, but well short of a whole run.
  plan->write_budget = 700'000;
  ASSERT_FALSE(expand_kv_block(dir / "db", 1, core::fault_file_opener(plan)));
  ASSERT_EQ(kv_move_target(current(dir / "db")), 1);

  logging::Capture capture;
  auto r = expand_kv_block(dir / "db", 2);
  ASSERT_TRUE(r) << r.error().message();
  // The result covers both moves: 458,752 to finish stage 1 and 3,670,016 to reach stage 2,
  // together 4,128,768.
  const std::uint64_t delta = 4'194'304 - 65'536;
  EXPECT_EQ(*r, (KvExpansionResult{4'194'304, 2, delta}));
  EXPECT_EQ(capture.count("KV block expansion complete"), 2u);
  FileHeader h = current(dir / "db");
  EXPECT_EQ(h.kv_block_stage, 2);
  EXPECT_EQ(h.hot_tail_offset, b.log_end + delta);
  expect_moved(dir / "db", b, delta);
}

TEST(KvExpand, ALogEndBelowTheBlockKeepsEveryByte) {
  TempDir dir;
  Built b = build(dir / "db", 2);
  {
    auto w = *AppendWriter::open(dir / "db");
    FileHeader h = w->header();
    // A tail of 0 lies before the block, so it cannot mark the log's end. The whole file is then
    // moved, including the 18-byte tail image, and the new tail is the old file size plus the
    // shift.
    h.hot_tail_offset = 0;
    ASSERT_TRUE(w->update_header(h));
  }
  const std::uint64_t size = testing::read_file(dir / "db").size();
  ASSERT_TRUE(expand_kv_block(dir / "db", 1));
  expect_moved(dir / "db", b, kDelta01);
  EXPECT_EQ(current(dir / "db").hot_tail_offset, size + kDelta01);
}

}  // namespace
}  // namespace zarndb::storage
