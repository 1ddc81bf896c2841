// Statistics and scans by index kind.

#include <gtest/gtest.h>

#include "tests/engine/storage/engine_fixture.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::storage {
namespace {

using namespace engine_testing;

using StatsTest = FreshEngineTest;

// Nothing is stored yet, so file_size is simply where the log will begin: 66048 bytes, the 65536
// of the index block plus 512 in front of it. Both figures are fixed here, so a changed layout
// shows up in this test first.
TEST_F(StatsTest, NewDatabase) {
  const EngineStats s = engine_->stats();
  EXPECT_EQ(s.hash_algorithm, "Blake3_256");
  EXPECT_EQ(s.chunk_count, 0u);
  EXPECT_EQ(s.snapshot_count, 0u);
  EXPECT_EQ(s.fork_count, 0u);
  EXPECT_EQ(s.void_count, 0u);
  EXPECT_EQ(s.void_space_bytes, 0u);
  EXPECT_EQ(s.kv_size_bytes, 65536u);
  EXPECT_EQ(s.bucket_count, 45u);
  EXPECT_EQ(s.file_size, 66048u);
  EXPECT_GT(s.created_at, 0u);
}

// Seven entries go in and c2 is then marked deleted. The chunk count drops from 2 to 1, yet
// kv_entries and entry_count stay at 7, because a deleted key keeps its place in the index. The
// type 4 entry shows up in the two totals but in none of the per-kind counts checked here.
TEST_F(StatsTest, CountsLiveEntriesPerKind) {
  ASSERT_TRUE(engine_->store_entry(1, key_of("c1"), bytes_of("a")));
  ASSERT_TRUE(engine_->store_entry(1, key_of("c2"), bytes_of("b")));
  ASSERT_TRUE(engine_->store_entry(2, key_of("f1"), bytes_of("rec")));
  ASSERT_TRUE(engine_->store_entry(3, key_of("d1"), bytes_of("dir")));
  ASSERT_TRUE(engine_->store_entry_with_kind(5, key_of("s1"), bytes_of("snap"), 4));
  ASSERT_TRUE(engine_->store_entry_with_kind(7, key_of("k1"), bytes_of("fork"), 7));
  ASSERT_TRUE(engine_->store_entry(4, key_of("del"), bytes_of("tomb")));
  ASSERT_TRUE(engine_->mark_deleted(key_of("c2")));
  const EngineStats s = engine_->stats();
  EXPECT_EQ(s.chunk_count, 1u);
  EXPECT_EQ(s.file_record_count, 1u);
  EXPECT_EQ(s.directory_count, 1u);
  EXPECT_EQ(s.snapshot_count, 1u);
  EXPECT_EQ(s.fork_count, 1u);
  EXPECT_EQ(s.kv_entries, 7u);
  EXPECT_EQ(s.entry_count, 7u);
}

// Three chunks less one deleted give 2 after the reopen. The writes counter is back at 0 although
// five entries were stored, since it counts what this engine object wrote and not what the index
// holds.
TEST_F(StatsTest, OpenCountsTheLiveIndexIntoTheCounters) {
  ASSERT_TRUE(engine_->store_entry(1, key_of("c1"), bytes_of("a")));
  ASSERT_TRUE(engine_->store_entry(1, key_of("c2"), bytes_of("b")));
  ASSERT_TRUE(engine_->store_entry(1, key_of("c3"), bytes_of("c")));
  ASSERT_TRUE(engine_->store_entry(8, key_of("l1"), bytes_of("link")));
  ASSERT_TRUE(engine_->store_entry_with_kind(5, key_of("s1"), bytes_of("snap"), 4));
  ASSERT_TRUE(engine_->mark_deleted(key_of("c3")));
  // Without this reset, open would run before the assignment let go of the old engine, and so
  // before that engine had shut down and written its index.
  engine_.reset();
  engine_ = must(StorageEngine::open(path_));
  ASSERT_TRUE(engine_);
  const CounterValues c = engine_->counters()->values();
  EXPECT_EQ(c.chunks, 2u);
  EXPECT_EQ(c.symlinks, 1u);
  EXPECT_EQ(c.snapshots, 1u);
  EXPECT_EQ(c.forks, 0u);
  EXPECT_EQ(c.writes, 0u);
}

TEST_F(StatsTest, EntriesByTypeSelectsOnKindCodes) {
  ASSERT_TRUE(engine_->store_entry_with_kind(5, key_of("snap a"), bytes_of("A"), 4));
  ASSERT_TRUE(engine_->store_entry_with_kind(5, key_of("snap b"), bytes_of("B"), 4));
  ASSERT_TRUE(engine_->store_entry(2, key_of("file"), bytes_of("record")));
  ASSERT_TRUE(engine_->store_entry(3, key_of("dir"), bytes_of("listing")));

  auto snaps = engine_->entries_by_type(4);
  ASSERT_TRUE(snaps);
  // Collecting into a map keeps the check independent of the order in which the scan returns
  // entries.
  std::map<core::Bytes, std::string> got;
  for (auto& [k, v] : *snaps) got[k] = text_of(v);
  EXPECT_EQ(got, (std::map<core::Bytes, std::string>{{key_of("snap a"), "A"}, {key_of("snap b"), "B"}}));

  ASSERT_TRUE(engine_->mark_deleted(key_of("snap a")));
  EXPECT_EQ(engine_->entries_by_type(4)->size(), 1u);

  // Kind 1 is the file record; 2 (its entry type code) the directory listing.
  auto files = *engine_->entries_by_type(1);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(text_of(files[0].second), "record");
  auto dirs = *engine_->entries_by_type(2);
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(text_of(dirs[0].second), "listing");
  // A kind with no entries gives an empty list, not an error.
  EXPECT_TRUE(engine_->entries_by_type(6)->empty());
}

// The order of the two stores matters: good lies below the cut and stays readable, while lost
// begins exactly at it. The index still names both, so the scan meets one entry it cannot read.
TEST_F(StatsTest, UnreadableEntriesAreSkippedWithAWarning) {
  ASSERT_TRUE(engine_->store_entry_with_kind(5, key_of("good"), bytes_of("readable"), 4));
  auto lost = *engine_->store_entry_with_kind(5, key_of("lost"), bytes_of("gone"), 4);
  // The log loses its tail under the index.
  auto file = core::open_file(path_, core::OpenMode::ReadWrite);
  ASSERT_TRUE((*file)->truncate(lost).has_value());

  logging::Capture capture;
  auto r = engine_->entries_by_type(4);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().first, key_of("good"));
  std::size_t warnings = 0;
  for (const auto& rec : capture.records()) {
    // Only the text up to the colon is compared; the read error that follows is left open.
    if (rec.message.starts_with("Skipping corrupt entry at offset " + std::to_string(lost) +
                                " during entries_by_type: ")) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1u);
}

}  // namespace
}  // namespace zarndb::storage
