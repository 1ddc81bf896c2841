// The periodic tick and the shutdown sequence: what each writes, what each
// skips, and how failures are reported.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/engine/storage/engine_fixture.h"
#include "zarndb-lib/engine/kv/hot_tail.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::storage {
namespace {

using namespace engine_testing;
using namespace std::chrono_literals;

// Log target of the engine's own messages, used to leave out lines that other components write.
constexpr std::string_view kTarget = "zarndb::engine::storage_engine";

// Messages keep the order in which they were logged, so a test can compare the whole sequence.
std::vector<std::string> engine_messages(const logging::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.target == kTarget) out.push_back(r.message);
  }
  return out;
}

// Matches by prefix because many messages end in an error text, and looks at records of any
// target.
bool logged_prefix(const logging::Capture& capture, std::string_view prefix) {
  for (const auto& r : capture.records()) {
    if (r.message.starts_with(prefix)) return true;
  }
  return false;
}

// The plan is shared with the files the engine opens, so a test can switch faults on and read the
// write and sync counts while the engine runs.
class TickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("db.zarndb");
    plan_ = std::make_shared<core::FaultPlan>();
    engine_ = must(StorageEngine::create(path_, core::fault_file_opener(plan_)));
    ASSERT_TRUE(engine_);
  }
  // Runs before the members are destroyed. The engine shuts down when it is dropped, and that
  // shutdown should not run into a fault the test left switched on.
  void TearDown() override {
    plan_->fail_sync = false;
    plan_->fail_writes = false;
  }

  TempDir dir_;
  std::filesystem::path path_;
  std::shared_ptr<core::FaultPlan> plan_;
  std::shared_ptr<StorageEngine> engine_;
};

// A tick with nothing new must cost no disk work: same bytes, same number of syncs, and the header
// still at the sequence 2 it had after creation.
TEST_F(TickTest, IdleTickWritesNothing) {
  const auto before = read_file(path_);
  const auto syncs = plan_->syncs.load();
  engine_->timer_tick();
  EXPECT_EQ(read_file(path_), before);
  EXPECT_EQ(plan_->syncs.load(), syncs);
  EXPECT_EQ(header_on_disk(path_).first.write_sequence, 2u);
}

// One insert leads to one header write: the sequence rises by 1 and the header goes into the other
// slot, leaving the previous one in place. The header must point at the hot tail just written, so
// the test follows its offset and finds the key there.
TEST_F(TickTest, TickAfterAnInsertWritesHotTailAndHeaderOnce) {
  ASSERT_TRUE(engine_->store_entry(1, key_of("a"), bytes_of("alpha")));
  ASSERT_EQ(engine_->kv_status().hot_log_size, 1u);
  const auto [before, before_slot] = header_on_disk(path_);

  engine_->timer_tick();
  const auto status = engine_->kv_status();
  EXPECT_EQ(status.hot_log_size, 0u);
  const auto [after, after_slot] = header_on_disk(path_);
  EXPECT_EQ(after.write_sequence, before.write_sequence + 1);
  EXPECT_NE(after_slot, before_slot);
  EXPECT_EQ(after.entry_count, status.entry_count);
  EXPECT_EQ(after.hot_tail_offset, status.hot_tail_offset);
  auto file = core::open_file(path_, core::OpenMode::ReadOnly);
  auto tail = kv::HotTail::read_at(**file, after.hot_tail_offset, 32);
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->writes.size(), 1u);
  EXPECT_EQ(tail->writes[0].key, key_of("a"));

  // Nothing new since: the next tick is idle again.
  engine_->timer_tick();
  EXPECT_EQ(header_on_disk(path_).first.write_sequence, after.write_sequence);
}

// The tick runs on the thread that already holds the writer guard, so it has to try the lock and
// go on without it; waiting would hang this test forever. The hot log is still emptied, while the
// header update is put off and the sequence stays as it was.
TEST_F(TickTest, BusyWriterLockSkipsSyncAndHeaderButNotTheHotTail) {
  ASSERT_TRUE(engine_->store_entry(1, key_of("a"), bytes_of("alpha")));
  const auto sequence = header_on_disk(path_).first.write_sequence;
  {
    WriterReadGuard held = engine_->read_writer();
    engine_->timer_tick();
    EXPECT_EQ(engine_->kv_status().hot_log_size, 0u);
    EXPECT_EQ(held->header().write_sequence, sequence);
  }
  EXPECT_EQ(header_on_disk(path_).first.write_sequence, sequence);
}

// While the gate is shut, the sync numbered `hold_at` (counting from the
// shutting) and every later one wait; the ones before it pass.
struct SyncGate {
  // Guards all the fields below. The one condition variable serves both the test, which waits for
  // a sync to arrive, and the held syncs, which wait for the gate to open.
  std::mutex mu;
  std::condition_variable cv;
  bool shut = false;
  int hold_at = 1;
  int seen = 0;
  int waiting = 0;
  void pass() {
    std::unique_lock lock(mu);
    // While the gate is open the test stops at the first operand and seen does not move. With
    // hold_at 2 the first sync after the shutting makes seen 1 and passes; the second makes it 2
    // and waits.
    if (!shut || ++seen < hold_at) return;
    ++waiting;
    // Wakes the test thread, which waits for the waiting count to rise above 0.
    cv.notify_all();
    cv.wait(lock, [this] { return !shut; });
    --waiting;
  }
  void open() {
    std::lock_guard lock(mu);
    shut = false;
    cv.notify_all();
  }
};

// Passes each call on to the real file and adds the gate to sync alone, so that reads and writes
// go through while a sync is held.
class GatedFile final : public core::File {
 public:
  GatedFile(std::unique_ptr<core::File> inner, std::shared_ptr<SyncGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  core::Result<std::size_t> read_at(core::MutableByteView buf, std::uint64_t offset) override {
    return inner_->read_at(buf, offset);
  }
  core::Status write_all_at(core::ByteView data, std::uint64_t offset) override {
    return inner_->write_all_at(data, offset);
  }
  core::Status sync() override {
    // Comes before the real sync, so a held call has not reached the disk yet.
    gate_->pass();
    return inner_->sync();
  }
  core::Result<std::uint64_t> size() override { return inner_->size(); }
  core::Status truncate(std::uint64_t length) override { return inner_->truncate(length); }
  core::Result<std::unique_ptr<core::File>> duplicate() override {
    auto copy = ZARN_TRY(inner_->duplicate());
    // A duplicate needs the same gate, or syncs made through it would slip past the count and
    // never be held.
    return std::unique_ptr<core::File>(new GatedFile(std::move(copy), gate_));
  }

 private:
  std::unique_ptr<core::File> inner_;
  std::shared_ptr<SyncGate> gate_;
};

// While either sync of a tick waits on the disk (the log's, then the hot
// tail image's), a writer still gets the writer lock and the KV mutex and
// stores.
TEST(TickSync, NeitherSyncOfATickHoldsAWriterUp) {
  for (int hold_at : {1, 2}) {
    SCOPED_TRACE(hold_at == 1 ? "the log sync" : "the hot tail's sync");
    TempDir dir;
    auto gate = std::make_shared<SyncGate>();
    core::FileOpener opener = [gate](const std::filesystem::path& p,
                                     core::OpenMode mode) -> core::Result<std::unique_ptr<core::File>> {
      auto file = ZARN_TRY(core::open_file(p, mode));
      return std::unique_ptr<core::File>(new GatedFile(std::move(file), gate));
    };
    auto engine = must(StorageEngine::create(dir.file("db.zarndb"), opener));
    // Gives the tick something to write. It comes before the gate is shut, so syncs made by
    // creation or by this store are not counted.
    ASSERT_TRUE(engine->store_entry(1, key_of("a"), bytes_of("alpha")));
    {
      std::lock_guard lock(gate->mu);
      gate->shut = true;
      gate->hold_at = hold_at;
    }
    std::thread tick([&] { engine->timer_tick(); });
    bool held = false;
    {
      std::unique_lock lock(gate->mu);
      // The time limit turns a tick with too few syncs into a failed test instead of an endless
      // wait.
      held = gate->cv.wait_for(lock, 5s, [&] { return gate->waiting > 0; });
    }
    std::optional<std::future<core::Result<std::uint64_t>>> stored;
    bool in_time = false;
    if (held) {
      // Runs on its own thread so that a blocked writer can be noticed after 5 seconds and then
      // let go by opening the gate.
      stored = std::async(std::launch::async, [&] { return engine->store_entry(1, key_of("b"), bytes_of("beta")); });
      in_time = stored->wait_for(5s) == std::future_status::ready;
    }
    // The gate is opened and the thread joined before the first ASSERT. An ASSERT returns from the
    // test at once, and destroying a thread that is still joinable ends the whole process.
    gate->open();
    tick.join();
    ASSERT_TRUE(held) << "the tick made fewer syncs than expected";
    EXPECT_TRUE(in_time) << "the writer waited for the tick's sync";
    // Reached only when held is true, which is also the condition for stored to have a value.
    EXPECT_TRUE(stored->get().has_value());
    EXPECT_TRUE(engine->has_entry(key_of("b")));
  }
}

// After fdatasync fails the kernel may have dropped the pages it could not
// write; a later sync that succeeds proves nothing about them.
TEST_F(TickTest, ASyncFailedOnceFailsEveryLaterWriteUntilTheDatabaseIsOpenedAgain) {
  struct Case {
    const char* where;
    std::function<void(StorageEngine&)> fail_once;
  };
  const Case cases[] = {
      {"at the tick", [](StorageEngine& e) { e.timer_tick(); }},
      {"in a write", [](StorageEngine& e) { EXPECT_FALSE(e.set_head_hash(key_of("head"))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    TempDir dir;
    const auto path = dir.file("db.zarndb");
    auto plan = std::make_shared<core::FaultPlan>();
    {
      auto engine = must(StorageEngine::create(path, core::fault_file_opener(plan)));
      ASSERT_TRUE(engine->store_entry(1, key_of("a"), bytes_of("alpha")));
      EXPECT_FALSE(engine->sync_failure());
      // Exactly one sync fails. The count must be back at 0 afterwards, or the step never synced
      // and the checks that follow would prove nothing.
      plan->fail_next_syncs = 1;
      logging::Capture capture;
      c.fail_once(*engine);
      EXPECT_EQ(plan->fail_next_syncs.load(), 0) << "no sync was made";
      EXPECT_TRUE(logged_prefix(capture, "Database sync failed: IO error: injected sync failure"));
      ASSERT_TRUE(engine->sync_failure());
      EXPECT_EQ(engine->sync_failure()->message(), "IO error: injected sync failure");

      // The disk works again; the engine does not write again.
      const auto writes = plan->writes.load();
      const auto syncs = plan->syncs.load();
      // ASSERT_FALSE leaves just this lambda, so one call that wrongly succeeds is reported and
      // the remaining calls are still tried.
      auto expect_refused = [&](const char* what, const core::Status& s) {
        ASSERT_FALSE(s) << what;
        EXPECT_EQ(s.error().message(), "IO error: injected sync failure") << what;
        EXPECT_EQ(s.error().os_errno(), EIO) << what;
      };
      auto stored = engine->store_entry(1, key_of("b"), bytes_of("beta"));
      // store_entry returns an offset on success, so its result is reduced to a plain status to
      // fit the shared check.
      expect_refused("store_entry", stored ? core::Status{} : core::Status(core::fail(stored.error())));
      EntryBatch batch;
      batch.push(1, key_of("c"), bytes_of("gamma"));
      auto batched = engine->store_batch_with_head(std::move(batch), key_of("head"));
      expect_refused("store_batch_with_head", batched ? core::Status{} : core::Status(core::fail(batched.error())));
      expect_refused("mark_deleted", engine->mark_deleted(key_of("a")));
      expect_refused("set_head_hash", engine->set_head_hash(key_of("other")));
      // The tick returns nothing; that it did no work shows in the write and sync counts compared
      // below.
      engine->timer_tick();
      expect_refused("shutdown", engine->shutdown());
      EXPECT_EQ(plan->writes.load(), writes);
      EXPECT_EQ(plan->syncs.load(), syncs);
      // The refused store must not leave an index entry behind for data that was never logged.
      EXPECT_FALSE(engine->has_entry(key_of("b")));
      // Reads go on.
      EXPECT_EQ(text_of((*engine->get_entry_verified(key_of("a")))->value), "alpha");
    }
    // Opened again, the database writes as before.
    auto engine = must(StorageEngine::open(path));
    ASSERT_TRUE(engine);
    // The failure belongs to the old engine object and is not recorded in the file. That engine
    // was dropped at the end of the inner scope, before this one was opened.
    EXPECT_FALSE(engine->sync_failure());
    EXPECT_TRUE(engine->store_entry(1, key_of("b"), bytes_of("beta")));
    EXPECT_TRUE(engine->shutdown());
  }
}

// Comparing the full list of engine messages also proves that no step logged a failure in between.
// Afterwards the buffer is empty and the header on disk agrees with the status in memory.
TEST_F(TickTest, HealthyShutdownLogsTwoLinesAndEmptiesTheWriteBuffer) {
  ASSERT_TRUE(engine_->store_entry(1, key_of("a"), bytes_of("alpha")));
  logging::Capture capture;
  auto s = engine_->shutdown();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(engine_messages(capture),
            (std::vector<std::string>{"Shutting down storage engine...", "Storage engine shutdown complete"}));
  const auto status = engine_->kv_status();
  EXPECT_EQ(status.write_buffer_size, 0u);
  const auto header = header_on_disk(path_).first;
  EXPECT_EQ(header.entry_count, status.entry_count);
  EXPECT_EQ(header.hot_tail_offset, status.hot_tail_offset);
  // The entry now lives in its page.
  EXPECT_EQ(text_of((*engine_->get_entry_verified(key_of("a")))->value), "alpha");
}

// Shutdown does not skip the header when nothing has changed, so calling it again is allowed and
// raises the sequence by 1 each time.
TEST_F(TickTest, ShutdownTwiceRewritesTheHeaderEachTime) {
  ASSERT_TRUE(engine_->shutdown());
  const auto first = header_on_disk(path_).first.write_sequence;
  ASSERT_TRUE(engine_->shutdown());
  EXPECT_EQ(header_on_disk(path_).first.write_sequence, first + 1);
}

// With all syncs failing, the four steps still each run and log their own line, and the completion
// line follows. An early return at the first failure would leave later steps untried. The caller
// learns of the trouble from the returned status, not from the last log line.
TEST_F(TickTest, FailedShutdownStepsAreReportedAfterEveryStepRan) {
  ASSERT_TRUE(engine_->store_entry(1, key_of("a"), bytes_of("alpha")));
  plan_->fail_sync = true;
  logging::Capture capture;
  auto s = engine_->shutdown();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(core::EngineError::Kind::IoError));
  EXPECT_TRUE(logged_prefix(capture, "KV flush failed during shutdown: "));
  EXPECT_TRUE(logged_prefix(capture, "Hot file flush failed during shutdown: "));
  EXPECT_TRUE(logged_prefix(capture, "Header update failed during shutdown: "));
  EXPECT_TRUE(logged_prefix(capture, "WAL sync failed during shutdown: "));
  EXPECT_TRUE(capture.contains("Storage engine shutdown complete"));
  // The failed sync stays failed: a second shutdown writes nothing and says so.
  plan_->fail_sync = false;
  const auto writes = plan_->writes.load();
  auto again = engine_->shutdown();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "IO error: injected sync failure");
  EXPECT_EQ(plan_->writes.load(), writes);
}

// No shutdown call is made here; leaving the inner scope drops the last holder of the engine and
// has to do the same work.
TEST(EngineDrop, DroppingTheEngineShutsDownCleanly) {
  TempDir dir;
  auto path = dir.file("db.zarndb");
  {
    auto engine = must(StorageEngine::create(path));
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(engine->store_entry(1, key_of(std::to_string(i)), bytes_of("v")));
  }
  // Read before the database is opened again, so the count of 40 is what the drop wrote and not
  // something the next engine repaired.
  const auto header = header_on_disk(path).first;
  EXPECT_EQ(header.entry_count, 40u);
  logging::Capture capture;
  auto engine = must(StorageEngine::open(path));
  ASSERT_TRUE(engine);
  // This warning marks a dirty startup with a rebuild from the log. The entries would be found
  // after a rebuild too, so its absence is what proves the clean stop.
  EXPECT_FALSE(capture.contains("Corrupt or missing hot tail — will rebuild KV from WAL (dirty startup)"));
  // A clean stop leaves every entry in its page, none in the hot tail.
  EXPECT_EQ(engine->kv_status().write_buffer_size, 0u);
  EXPECT_EQ(engine->kv_view()->entry_count(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(engine->has_entry(key_of(std::to_string(i))));
}

}  // namespace
}  // namespace zarndb::storage
