// The index's background page flush through the engine: inserts go on while a
// frozen buffer's pages are written, a failed flush fails the writes after it,
// and a crash at any point of that flush reopens with what was durable.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "tests/engine/storage/engine_fixture.h"
#include "zarndb-lib/core/file.h"
#include "zarndb-lib/engine/kv/disk_kv_store.h"
#include "zarndb-lib/engine/storage/storage_engine.h"

namespace zarndb::storage {
namespace {

using engine_testing::key_of;
using engine_testing::must;
using engine_testing::TempDir;
using namespace std::chrono_literals;

// Holds the first background page flush before it writes anything, until
// released; tells when that flush has ended.
class HeldFlush {
 public:
  HeldFlush() {
    kv::set_page_flush_hook([this](kv::PageFlushPoint point) {
      if (point == kv::PageFlushPoint::BeforeWrite) {
        if (held_.exchange(true)) return;
        entered_.set_value();
        release_future_.wait();
      } else if (!done_.exchange(true)) {
        done_promise_.set_value();
      }
    });
  }
  ~HeldFlush() {
    release();
    kv::set_page_flush_hook({});
  }
  [[nodiscard]] bool entered() { return entered_future_.wait_for(30s) == std::future_status::ready; }
  void release() {
    if (!released_.exchange(true)) release_.set_value();
  }
  [[nodiscard]] bool done() { return done_future_.wait_for(30s) == std::future_status::ready; }

 private:
  std::atomic<bool> held_{false}, released_{false}, done_{false};
  std::promise<void> entered_, release_, done_promise_;
  std::future<void> entered_future_ = entered_.get_future();
  std::shared_future<void> release_future_ = release_.get_future().share();
  std::future<void> done_future_ = done_promise_.get_future();
};

using Model = std::map<std::string, std::string>;

void store(StorageEngine& engine, Model& model, const std::string& name, const std::string& value) {
  auto stored = engine.store_entry(1, key_of(name), core::to_bytes(value));
  ASSERT_TRUE(stored.has_value()) << name << ": " << stored.error().message();
  model[name] = value;
}

void expect_reads(const StorageEngine& engine, const Model& model) {
  for (const auto& [name, value] : model) {
    auto got = engine.get_entry(key_of(name));
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().message();
    ASSERT_TRUE(got->has_value()) << name << " is missing";
    ASSERT_EQ(std::string((*got)->value.begin(), (*got)->value.end()), value) << name;
  }
}

TEST(BackgroundFlush, InsertsAreTakenAndReadBackWhileAPageFlushIsHeld) {
  TempDir dir;
  const auto db = dir.file("held.zarndb");
  auto engine = must(StorageEngine::create(db));
  ASSERT_TRUE(engine);
  Model model;
  HeldFlush held;
  for (int i = 0; i < 512; ++i) store(*engine, model, "a-" + std::to_string(i), "first " + std::to_string(i));
  ASSERT_TRUE(held.entered()) << "512 keys froze no buffer";
  // The frozen keys are still answered from memory, newer versions of some
  // of them from the fresh buffer, and new keys as they come.
  for (int i = 0; i < 400; ++i) store(*engine, model, "b-" + std::to_string(i), "new " + std::to_string(i));
  for (int i = 0; i < 512; i += 5) store(*engine, model, "a-" + std::to_string(i), "second " + std::to_string(i));
  expect_reads(*engine, model);
  EXPECT_EQ(engine->kv_status().entry_count, 912u);

  held.release();
  ASSERT_TRUE(held.done());
  // Past the first stage's room: later flushes grow the block.
  for (int i = 0; i < 1200; ++i) store(*engine, model, "c-" + std::to_string(i), "late " + std::to_string(i));
  expect_reads(*engine, model);
  ASSERT_TRUE(engine->shutdown().has_value());
  engine.reset();

  auto reopened = must(StorageEngine::open(db));
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->kv_status().needs_rebuild);
  EXPECT_EQ(reopened->kv_status().entry_count, model.size());
  expect_reads(*reopened, model);
}

TEST(BackgroundFlush, AFailedPageSyncFailsTheWritesAfterItAndTheFileReopens) {
  TempDir dir;
  const auto db = dir.file("failed.zarndb");
  auto plan = std::make_shared<core::FaultPlan>();
  auto engine = must(StorageEngine::create(db, core::fault_file_opener(plan)));
  ASSERT_TRUE(engine);
  Model durable;
  for (int i = 0; i < 100; ++i) store(*engine, durable, "d-" + std::to_string(i), "kept " + std::to_string(i));
  ASSERT_TRUE(engine->make_durable().has_value());
  Model later;
  HeldFlush held;
  for (int i = 0; i < 412; ++i) store(*engine, later, "e-" + std::to_string(i), "later " + std::to_string(i));
  ASSERT_TRUE(held.entered());
  plan->fail_next_syncs = 1;
  held.release();
  ASSERT_TRUE(held.done());
  // The frozen entries are answered still; no write is taken any more.
  expect_reads(*engine, later);
  EXPECT_FALSE(engine->store_entry(1, key_of("refused"), core::to_bytes("x")).has_value());
  EXPECT_FALSE(engine->make_durable().has_value());
  EXPECT_FALSE(engine->shutdown().has_value());
  engine.reset();

  auto reopened = must(StorageEngine::open(db));
  ASSERT_TRUE(reopened);
  expect_reads(*reopened, durable);
  auto refused = reopened->get_entry(key_of("refused"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->has_value());
}

// Where the machine stops, after the buffer was frozen (its hot tail synced).
TEST(BackgroundFlush, TheHotTailImageOfAFullBufferIsSyncedByThePageWriteNotByTheInsert) {
  // The insert that fills the buffer writes the hot tail under the engine's
  // locks; the sync that makes it durable is the flush thread's, before any
  // page names the entries.
  TempDir dir;
  const auto db = dir.file("sync.zarndb");
  ASSERT_TRUE(StorageEngine::create(db).has_value());
  auto plan = std::make_shared<core::FaultPlan>();
  auto engine = must(StorageEngine::open(db, core::fault_file_opener(plan)));
  ASSERT_TRUE(engine);
  Model model;
  HeldFlush held;
  const std::uint64_t before = plan->syncs.load();
  for (int i = 0; i < static_cast<int>(kv::kFlushThreshold); ++i) {
    store(*engine, model, "k-" + std::to_string(i), "v " + std::to_string(i));
  }
  ASSERT_TRUE(held.entered());
  EXPECT_EQ(plan->syncs.load(), before) << "an insert synced the file";
  const std::uint64_t writes = plan->writes.load();
  held.release();
  ASSERT_TRUE(held.done());
  // One sync before the pages, one after them.
  EXPECT_GE(plan->syncs.load(), before + 2);
  EXPECT_GT(plan->writes.load(), writes);
  expect_reads(*engine, model);
}

enum class CrashAt { BeforeWriting, LogSync, PageWrite, PageSync };

TEST(BackgroundFlush, ACrashInsideAPageFlushReopensWithWhatWasDurable) {
  const std::pair<CrashAt, const char*> points[] = {
      {CrashAt::BeforeWriting, "before the pages are written"},
      {CrashAt::LogSync, "at the sync of the log and hot tail before the pages"},
      {CrashAt::PageWrite, "at the page write"},
      {CrashAt::PageSync, "at the sync after the page write"},
  };
  for (const auto& [point, name] : points) {
    SCOPED_TRACE(name);
    TempDir dir;
    const auto db = dir.file("crash.zarndb");
    ASSERT_TRUE(StorageEngine::create(db).has_value());
    auto plan = std::make_shared<core::FaultPlan>();
    plan->enable_power_loss(20270301);
    Model durable, unacknowledged;
    {
      auto engine = must(StorageEngine::open(db, core::fault_file_opener(plan)));
      ASSERT_TRUE(engine);
      for (int i = 0; i < 300; ++i) store(*engine, durable, "f-" + std::to_string(i), "kept " + std::to_string(i));
      ASSERT_TRUE(engine->make_durable().has_value());
      HeldFlush held;
      for (int i = 0; i < 212; ++i) {
        store(*engine, unacknowledged, "g-" + std::to_string(i), "frozen " + std::to_string(i));
      }
      ASSERT_TRUE(held.entered());
      for (int i = 0; i < 100; ++i) store(*engine, unacknowledged, "h-" + std::to_string(i), "live " + std::to_string(i));
      expect_reads(*engine, unacknowledged);
      // From here on only the flush thread writes.
      switch (point) {
        case CrashAt::BeforeWriting: plan->crash(); break;
        // The flush syncs what the pages will point at first, then writes them.
        case CrashAt::LogSync: plan->crash_at_sync = plan->syncs.load() + 1; break;
        case CrashAt::PageWrite: plan->crash_at_step = plan->steps.load() + 2; break;
        case CrashAt::PageSync: plan->crash_at_sync = plan->syncs.load() + 2; break;
      }
      held.release();
      ASSERT_TRUE(held.done());
      ASSERT_TRUE(plan->crashed()) << "the flush did not reach the crash point";
      EXPECT_FALSE(engine->shutdown().has_value());
    }
    auto reopened = must(StorageEngine::open(db));
    ASSERT_TRUE(reopened) << plan->crash_report();
    EXPECT_FALSE(reopened->kv_status().needs_rebuild);
    expect_reads(*reopened, durable);
    // A write nobody made durable may be there or not, but never other bytes.
    for (const auto& [name, value] : unacknowledged) {
      auto got = reopened->get_entry(key_of(name));
      ASSERT_TRUE(got.has_value()) << name;
      if (got->has_value()) {
        EXPECT_EQ(std::string((*got)->value.begin(), (*got)->value.end()), value) << name;
      }
    }
    EXPECT_EQ(reopened->kv_status().entry_count, reopened->kv_view()->count_live(std::nullopt));
  }
}

}  // namespace
}  // namespace zarndb::storage
