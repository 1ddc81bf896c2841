// Bulk loading: entries go to the log and the write buffer only, the index is
// written once at the end, and a file killed in the middle still opens with
// every entry (the stale hot tail sends the open to a rebuild from the log).

#include <gtest/gtest.h>

#include "tests/engine/storage/engine_fixture.h"
#include "zarndb-lib/engine/kv/disk_kv_store.h"

namespace zarndb::storage {
namespace {

using namespace engine_testing;

using BulkLoadTest = FreshEngineTest;

TEST_F(BulkLoadTest, EveryEntryIsFoundMidwayAfterAKillAndAtTheEnd) {
  // Past the hot-log and flush thresholds several times over.
  const std::size_t n = 4 * kv::kFlushThreshold + 17;
  auto key = [](std::size_t i) { return key_of("bulk" + std::to_string(i)); };
  auto value = [](std::size_t i) { return bytes_of("value " + std::to_string(i)); };
  engine_->begin_bulk_load();
  for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(engine_->store_entry(1, key(i), value(i)));
  // Nothing went to the pages or the hot tail yet; readers see the buffer.
  EXPECT_EQ(engine_->kv_status().write_buffer_size, n);
  EXPECT_EQ(text_of((*engine_->get_entry_verified(key(n - 1)))->value), "value " + std::to_string(n - 1));

  const auto image = dir_.file("killed.zarndb");
  std::filesystem::copy_file(path_, image);
  {
    auto killed = must(StorageEngine::open(image));
    for (std::size_t i = 0; i < n; ++i) {
      auto got = killed->get_entry_verified(key(i));
      ASSERT_TRUE(got && *got) << i;
      ASSERT_EQ((*got)->value, value(i)) << i;
    }
  }

  ASSERT_TRUE(engine_->end_bulk_load());
  EXPECT_LT(engine_->kv_status().write_buffer_size, kv::kFlushThreshold);
  // Inserts flush at the thresholds again.
  for (std::size_t i = n; i < n + kv::kFlushThreshold; ++i) ASSERT_TRUE(engine_->store_entry(1, key(i), value(i)));
  EXPECT_LT(engine_->kv_status().write_buffer_size, kv::kFlushThreshold);
  engine_.reset();
  auto reopened = must(StorageEngine::open(path_));
  for (std::size_t i = 0; i < n + kv::kFlushThreshold; ++i) {
    auto got = reopened->get_entry_verified(key(i));
    ASSERT_TRUE(got && *got) << i;
    ASSERT_EQ((*got)->value, value(i)) << i;
  }
}

// Keys written again during a load into a new file: the index laid out at
// the end holds each key once, at its newest entry, with the write buffer
// sized for the load up front or grown as it fills.
TEST_F(BulkLoadTest, KeysWrittenAgainMidLoadReadTheirNewestEntry) {
  const std::size_t n = 3 * kv::kFlushThreshold + 11;
  auto key = [](std::size_t i) { return key_of("again" + std::to_string(i)); };
  auto value = [](std::size_t i, int round) {
    return bytes_of("value " + std::to_string(i) + "/" + std::to_string(round));
  };
  auto newest = [](std::size_t i) { return i % 7 == 0 ? 2 : i % 3 == 0 ? 1 : 0; };
  for (const BulkLoadOptions& options : {BulkLoadOptions{}, BulkLoadOptions{.expected_entries = n},
                                         BulkLoadOptions{.expected_entries = n, .discarded_on_crash = true}}) {
    SCOPED_TRACE(::testing::Message() << "expected " << options.expected_entries << ", discarded on crash "
                                    << options.discarded_on_crash);
    const auto path = dir_.file("again-" + std::to_string(options.expected_entries) +
                                (options.discarded_on_crash ? "-d" : "") + ".zarndb");
    auto engine = must(StorageEngine::create(path));
    engine->begin_bulk_load(options);
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(engine->store_entry(1, key(i), value(i, 0)));
    for (int round = 1; round <= 2; ++round) {
      for (std::size_t i = 0; i < n; ++i) {
        if (newest(i) >= round) {
          ASSERT_TRUE(engine->store_entry(1, key(i), value(i, round)));
        }
      }
    }
    ASSERT_TRUE(engine->end_bulk_load());
    auto expect_newest = [&](StorageEngine& e) {
      EXPECT_EQ(e.kv_status().entry_count, n);
      for (std::size_t i = 0; i < n; ++i) {
        auto got = e.get_entry_verified(key(i));
        ASSERT_TRUE(got && *got) << i;
        ASSERT_EQ((*got)->value, value(i, newest(i))) << i;
      }
    };
    expect_newest(*engine);
    engine.reset();
    auto reopened = must(StorageEngine::open(path));
    EXPECT_FALSE(reopened->kv_status().needs_rebuild);
    expect_newest(*reopened);
  }
}

// A bulk load into a database whose pages already hold entries (the offline
// import): killed midway it opens at its last durable header, old entries
// and everything that header covers included; at the end the pages take the
// new entries beside the old.
TEST_F(BulkLoadTest, ALoadOverFilledPagesOpensAtItsLastDurableHeaderMidway) {
  const std::size_t old_n = 3 * kv::kFlushThreshold;
  const std::size_t half = old_n + kv::kFlushThreshold + 3;
  const std::size_t n = old_n + 2 * kv::kFlushThreshold + 5;
  auto key = [](std::size_t i) { return key_of("entry" + std::to_string(i)); };
  auto value = [](std::size_t i) { return bytes_of("value " + std::to_string(i)); };
  for (std::size_t i = 0; i < old_n; ++i) ASSERT_TRUE(engine_->store_entry(1, key(i), value(i)));
  // Closed and opened again, so that no page flush of the old entries is
  // still under way when the file is copied below.
  engine_.reset();
  engine_ = must(StorageEngine::open(path_));
  engine_->begin_bulk_load();

  auto expect_first = [&](StorageEngine& e, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto got = e.get_entry_verified(key(i));
      ASSERT_TRUE(got && *got) << i;
      ASSERT_EQ((*got)->value, value(i)) << i;
    }
  };
  auto killed_now = [&](const std::string& name) {
    const auto image = dir_.file(name);
    std::filesystem::copy_file(path_, image);
    return must(StorageEngine::open(image));
  };
  for (std::size_t i = old_n; i < half; ++i) ASSERT_TRUE(engine_->store_entry(1, key(i), value(i)));
  {
    SCOPED_TRACE("killed before any header of the load");
    expect_first(*killed_now("before.zarndb"), old_n);
  }
  ASSERT_TRUE(engine_->make_durable());
  for (std::size_t i = half; i < n; ++i) ASSERT_TRUE(engine_->store_entry(1, key(i), value(i)));
  {
    SCOPED_TRACE("killed after a durable header of the load");
    expect_first(*killed_now("after.zarndb"), half);
  }

  ASSERT_TRUE(engine_->end_bulk_load());
  EXPECT_LT(engine_->kv_status().write_buffer_size, kv::kFlushThreshold);
  {
    SCOPED_TRACE("after the load");
    expect_first(*engine_, n);
  }
  engine_.reset();
  SCOPED_TRACE("reopened");
  expect_first(*must(StorageEngine::open(path_)), n);
}

}  // namespace
}  // namespace zarndb::storage
