// Batches, HEAD, backup info and write transactions.

#include <gtest/gtest.h>

#include <functional>

#include "tests/engine/storage/engine_fixture.h"
#include "zarndb-lib/engine/kv/disk_kv_store.h"
#include "zarndb-lib/engine/kv/hot_tail.h"

namespace zarndb::storage {
namespace {

using namespace engine_testing;

using BatchTest = FreshEngineTest;

TEST_F(BatchTest, EntriesAreAppendedBackToBackAndIndexedInOrder) {
  EntryBatch batch;
  batch.push(3, key_of("dir:/"), bytes_of("root listing"));
  batch.push(3, key_of("dir:/a"), bytes_of("a"));
  batch.push(2, key_of("file:/a/x"), bytes_of("record"));
  engine_->begin_gc_tracking();
  auto offsets = engine_->store_batch(std::move(batch));
  ASSERT_TRUE(offsets);
  ASSERT_EQ(offsets->size(), 3u);
  const std::uint64_t lengths[] = {63 + 32 + 12, 63 + 32 + 1, 63 + 32 + 6};
  EXPECT_EQ((*offsets)[0], 66048u);
  EXPECT_EQ((*offsets)[1], (*offsets)[0] + lengths[0]);
  EXPECT_EQ((*offsets)[2], (*offsets)[1] + lengths[1]);
  EXPECT_EQ(engine_->kv_get(key_of("dir:/a"))->type_flags, 2);
  EXPECT_EQ(engine_->kv_get(key_of("file:/a/x"))->type_flags, 1);
  EXPECT_EQ(text_of((*engine_->get_entry_verified(key_of("file:/a/x")))->value), "record");
  // Batches are recorded for the collector, every key of them.
  KeySet tracked = engine_->drain_gc_tracked();
  EXPECT_EQ(tracked.size(), 3u);
  for (const char* k : {"dir:/", "dir:/a", "file:/a/x"}) EXPECT_TRUE(tracked.contains(key_of(k))) << k;
}

TEST_F(BatchTest, EmptyBatchWritesNothingButStillMovesHead) {
  const auto end = engine_->stats().file_size;
  auto none = engine_->store_batch(EntryBatch{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto with_head = engine_->store_batch_with_head(EntryBatch{}, key_of("head"));
  ASSERT_TRUE(with_head);
  EXPECT_TRUE(with_head->empty());
  EXPECT_EQ(engine_->stats().file_size, end);
  EXPECT_EQ(engine_->head_hash(), key_of("head"));
  EXPECT_EQ(header_on_disk(path_).first.head_hash, key_of("head"));
}

TEST_F(BatchTest, BatchWithHeadPersistsHeadAndTheLogEnd) {
  EntryBatch batch;
  batch.push(3, key_of("dir:/"), bytes_of("listing"));
  auto offsets = engine_->store_batch_with_head(std::move(batch), key_of("new root"));
  ASSERT_TRUE(offsets);
  EXPECT_EQ(engine_->head_hash(), key_of("new root"));
  const FileHeader on_disk = header_on_disk(path_).first;
  EXPECT_EQ(on_disk.head_hash, key_of("new root"));
  EXPECT_EQ(on_disk.hot_tail_offset, engine_->stats().file_size);
  EXPECT_EQ(engine_->current_header().hot_tail_offset, engine_->stats().file_size);
}

// The file as a killed writer leaves it is the file as it stands: every write
// is in it, nothing a clean stop adds is. A batch whose inserts cross the
// hot-log and flush thresholds writes the hot tail halfway through; the header
// then names that offset, and a reopen trusts what the hot tail holds there.
TEST_F(BatchTest, ABatchCrossingTheIndexThresholdsIsWholeAfterAKill) {
  for (const std::size_t before : {kv::kHotLogThreshold - 12, kv::kFlushThreshold - 1, std::size_t{0}}) {
    SCOPED_TRACE("entries before the batch: " + std::to_string(before));
    TempDir dir;
    const auto path = dir.file("db.zarndb");
    auto engine = must(StorageEngine::create(path));
    for (std::size_t i = 0; i < before; ++i) {
      ASSERT_TRUE(engine->store_entry(1, key_of("pre" + std::to_string(i)), bytes_of("v")));
    }
    EntryBatch batch;
    std::vector<core::Bytes> keys;
    for (int i = 0; i < 40; ++i) {
      keys.push_back(key_of("batch" + std::to_string(i)));
      batch.push(3, keys.back(), bytes_of("listing " + std::to_string(i)));
    }
    ASSERT_TRUE(engine->store_batch_with_head(std::move(batch), keys.back()));

    const auto image = dir.file("killed.zarndb");
    std::filesystem::copy_file(path, image);
    auto reopened = must(StorageEngine::open(image));
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->head_hash(), keys.back());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto got = reopened->get_entry_verified(keys[i]);
      ASSERT_TRUE(got && *got) << "batch entry " << i << " is lost";
      EXPECT_EQ(text_of((*got)->value), "listing " + std::to_string(i));
    }
    for (std::size_t i = 0; i < before; ++i) {
      EXPECT_TRUE(reopened->has_entry(key_of("pre" + std::to_string(i)))) << "entry " << i << " before the batch";
    }
  }
}

// An entry written into a free range leaves the hot tail where it was (it is
// not at the end of the log), so a header write that keeps naming that hot
// tail must first bring it up to date: else a kill right after the synced
// header leaves an index without the entry.
TEST_F(BatchTest, HeaderWritesOwnTheEntriesWrittenIntoFreeRangesBeforeThem) {
  struct Case {
    const char* name;
    std::function<core::Status(StorageEngine&)> write_header;
  };
  const Case cases[] = {
      {"set_head_hash", [](StorageEngine& e) { return e.set_head_hash(key_of("head")); }},
      {"set_backup_info", [](StorageEngine& e) { return e.set_backup_info(0, key_of("a"), key_of("b")); }},
      {"empty batch with head",
       [](StorageEngine& e) -> core::Status {
         ZARN_TRY(e.store_batch_with_head(EntryBatch{}, key_of("head")));
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.file("db.zarndb");
    auto engine = must(StorageEngine::create(path));
    const auto first = engine->store_entry(1, key_of("old"), core::Bytes(2000, 1));
    ASSERT_TRUE(first);
    ASSERT_TRUE(engine->store_entry(1, key_of("old"), core::Bytes(2000, 2)));
    ASSERT_TRUE(engine->release_range(*first, static_cast<std::uint32_t>(engine->kv_get(key_of("old"))->total_length)));
    engine->timer_tick();
    const auto reused = engine->store_entry(1, key_of("new"), bytes_of("into the free range"));
    ASSERT_TRUE(reused);
    ASSERT_EQ(*reused, *first) << "the entry did not go into the free range";
    ASSERT_TRUE(c.write_header(*engine));

    const auto image = dir.file("killed.zarndb");
    std::filesystem::copy_file(path, image);
    auto reopened = must(StorageEngine::open(image));
    ASSERT_TRUE(reopened);
    auto got = reopened->get_entry_verified(key_of("new"));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(*got) << "the entry written into the free range is lost";
    EXPECT_EQ(text_of((*got)->value), "into the free range");
  }
}

TEST_F(BatchTest, AnInvalidEntryFailsTheBatchBeforeAnythingIsWritten) {
  EntryBatch batch;
  batch.push(1, key_of("ok"), bytes_of("fine"));
  batch.push(0, key_of("bad"), bytes_of("type 0"));
  const auto end = engine_->stats().file_size;
  auto r = engine_->store_batch(std::move(batch));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::EngineError::Kind::InvalidEntryType));
  EXPECT_EQ(engine_->stats().file_size, end);
  EXPECT_FALSE(engine_->has_entry(key_of("ok")));
}

// Entries of a batch are gathered into few writes, several when they pass the
// gathering bound; a write that fails leaves none of its entries indexed and
// the next batch lands where it should.
TEST(BatchGatherTest, ABatchIsWrittenInFewWritesAndAFailedOneLeavesTheLogWhole) {
  TempDir dir;
  const auto path = dir.file("db.zarndb");
  auto plan = std::make_shared<core::FaultPlan>();
  auto engine = must(StorageEngine::create(path, core::fault_file_opener(plan)));
  // Small ones, one longer than the bound, small ones again.
  std::vector<std::pair<core::Bytes, core::Bytes>> entries;
  for (int i = 0; i < 120; ++i) {
    const std::size_t size = i == 60 ? 100 * 1024 : 1000 + std::size_t(i);
    entries.emplace_back(key_of("k" + std::to_string(i)), core::Bytes(size, std::uint8_t('a' + i % 26)));
  }
  // Values are written as given, under the compression byte they come with.
  auto compression_of = [](const core::Bytes& v) { return v.size() % 2 ? storage::kCompressionZstd : std::uint8_t{0}; };
  auto batch_of = [&](const auto& list) {
    EntryBatch batch;
    for (const auto& [k, v] : list) batch.push(3, k, v, 0, compression_of(v));
    return batch;
  };
  const std::uint64_t writes_before = plan->writes.load();
  auto offsets = engine->store_batch(batch_of(entries));
  ASSERT_TRUE(offsets) << offsets.error().message();
  EXPECT_LT(plan->writes.load() - writes_before, 12u) << "one write per entry";
  for (std::size_t i = 1; i < offsets->size(); ++i) {
    EXPECT_EQ((*offsets)[i], (*offsets)[i - 1] + 63 + 32 + entries[i - 1].second.size()) << i;
  }

  const std::vector<std::pair<core::Bytes, core::Bytes>> refused = {{key_of("lost"), bytes_of("never indexed")}};
  plan->fail_writes = true;
  EXPECT_FALSE(engine->store_batch(batch_of(refused)));
  plan->fail_writes = false;
  EXPECT_FALSE(engine->has_entry(key_of("lost")));
  const std::vector<std::pair<core::Bytes, core::Bytes>> after = {{key_of("after"), bytes_of("lands next")}};
  ASSERT_TRUE(engine->store_batch_with_head(batch_of(after), key_of("head")));
  ASSERT_TRUE(engine->shutdown());
  engine.reset();

  // Every entry reads back whole (its hash checked), from a clean open.
  auto reopened = must(StorageEngine::open(path));
  ASSERT_TRUE(reopened);
  entries.insert(entries.end(), after.begin(), after.end());
  for (const auto& [k, v] : entries) {
    auto got = reopened->get_entry_verified(k);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->value, v);
    EXPECT_EQ((*got)->header.compression, compression_of(v));
  }
  EXPECT_FALSE(reopened->has_entry(key_of("lost")));
}

TEST_F(BatchTest, OnlyTheOutermostTransactionEndWritesTheHotTail) {
  ASSERT_TRUE(engine_->store_entry(1, key_of("a"), bytes_of("1")));
  ASSERT_TRUE(engine_->store_entry(1, key_of("b"), bytes_of("2")));
  ASSERT_EQ(engine_->kv_status().hot_log_size, 2u);

  engine_->begin_transaction();
  engine_->begin_transaction();
  EXPECT_EQ(engine_->kv_status().transaction_depth, 2u);
  engine_->end_transaction();
  EXPECT_EQ(engine_->kv_status().transaction_depth, 1u);
  EXPECT_EQ(engine_->kv_status().hot_log_size, 2u);

  engine_->end_transaction();
  const auto status = engine_->kv_status();
  EXPECT_EQ(status.transaction_depth, 0u);
  EXPECT_EQ(status.hot_log_size, 0u);
  auto file = core::open_file(path_, core::OpenMode::ReadOnly);
  auto tail = kv::HotTail::read_at(**file, status.hot_tail_offset, 32);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->writes.size(), 2u);

  // Unbalanced: the depth stays 0.
  engine_->end_transaction();
  EXPECT_EQ(engine_->kv_status().transaction_depth, 0u);
}

TEST_F(BatchTest, BackupInfoSurvivesAReopen) {
  const core::Bytes a(32, 0x0A), b(32, 0x0B);
  ASSERT_TRUE(engine_->set_backup_info(2, a, b));
  EXPECT_EQ(engine_->backup_info(), (BackupInfo{2, a, b}));
  engine_.reset();
  auto reopened = must(StorageEngine::open_allowing_patch(path_));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->backup_info(), (BackupInfo{2, a, b}));
}

}  // namespace
}  // namespace zarndb::storage
