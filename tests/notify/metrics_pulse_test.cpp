// The metrics pulse and the rate sampler: the payload's golden JSON, the
// figures gathered from a real database, and both loops' cadence on a clock
// the test moves.

#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/manual_loop_clock.h"
#include "tests/support/temp_dir.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/live_tree.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/notify/metrics_pulse.h"

namespace zarndb::notify {
namespace {

// The payload is compared as one string, so key order and number formatting are part of what is
// checked: keys are sorted at each level, and a zero rate prints as 0.0. The figures left unset
// here, such as the read rates, must still appear as zeros.
TEST(MetricsPayload, GoldenJsonWithFixedFigures) {
  PulseFigures f;
  f.counters.files = 5;
  f.counters.directories = 2;
  f.counters.symlinks = 1;
  f.counters.chunks = 3;
  f.counters.snapshots = 4;
  f.counters.forks = 6;
  f.counters.logical_data = 100;
  f.counters.chunk_data = 150;  // larger than logical: savings floor at 0
  f.counters.void_space = 7;
  // With 3 chunks stored and 1 hit, the expected dedup_hit_rate of 0.25 is 1 / (1 + 3).
  f.counters.dedup_hits = 1;
  f.counters.write_buffer_depth = 9;
  f.file_revisions = 11;
  f.directory_revisions = 12;
  f.disk_total = 4096;
  f.disk_usage_percent = 42.5;
  // The values are positional: 500.0 comes out as "1m", 2.5 as "5m", 0.0 as "15m" and 90.0 as
  // "peak_1m". Reordering the fields of the rates type would change this meaning without a compile
  // error.
  f.writes = {500.0, 2.5, 0.0, 90.0};
  EXPECT_EQ(metrics_payload_json(f),
            R"({"counts":{"chunks":3,"directories":2,"directory_revisions":12,"file_revisions":11,"files":5,)"
            R"("forks":6,"snapshots":4,"symlinks":1},)"
            R"("health":{"dedup_hit_rate":0.25,"disk_usage_percent":42.5,"write_buffer_depth":9},)"
            R"("sizes":{"chunk_data":150,"dedup_savings":0,"disk_total":4096,"logical_data":100,"void_space":7},)"
            R"("throughput":{"bytes_read_per_sec":{"15m":0.0,"1m":0.0,"5m":0.0,"peak_1m":0.0},)"
            R"("bytes_written_per_sec":{"15m":0.0,"1m":0.0,"5m":0.0,"peak_1m":0.0},)"
            R"("reads_per_sec":{"15m":0.0,"1m":0.0,"5m":0.0,"peak_1m":0.0},)"
            R"("writes_per_sec":{"15m":0.0,"1m":500.0,"5m":2.5,"peak_1m":90.0}}})");

  // With neither hits nor chunks the hit rate must be 0.0 and not the NaN of 0 / 0, which has no
  // JSON form. Savings are 10 - 0 = 10 here, against the floor of 0 above.
  PulseFigures empty;
  empty.counters.logical_data = 10;
  const auto doc = nlohmann::json::parse(metrics_payload_json(empty));
  EXPECT_EQ(doc["health"]["dedup_hit_rate"].get<double>(), 0.0);
  EXPECT_EQ(doc["sizes"]["dedup_savings"].get<std::uint64_t>(), 10u);
}

class PulseDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::Database::create(path_);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = std::move(*db);
    engine_ = db_->shared_engine();
  }
  void TearDown() override {
    // The engine pointer is still null when SetUp failed before reaching it.
    if (engine_) (void)engine_->shutdown();
  }

  // Declared first because path_ is initialised from it. Members are destroyed in reverse order,
  // so the directory object also outlives the database and the engine.
  zarndb::testing::TempDir dir_;
  std::filesystem::path path_ = dir_.file("data.zarndb");
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<storage::StorageEngine> engine_;
};

// Both files hold the same bytes, so the second store has to raise dedup_hits. Several checks use
// lower bounds because the database may keep revisions of its own beside those made here.
TEST_F(PulseDatabaseTest, FiguresComeFromTheEngineTheViewAndTheFileSystem) {
  tree::DirectoryOps ops(db_->tree());
  ASSERT_TRUE(ops.store_file(events::RequestContext::system(), "/docs/a.txt", core::as_bytes("hello"), std::nullopt));
  ASSERT_TRUE(ops.store_file(events::RequestContext::system(), "/docs/b.txt", core::as_bytes("hello"), std::nullopt));
  events::ThroughputTrackers trackers;
  const PulseFigures f = gather_pulse_figures(*engine_, trackers, path_);
  EXPECT_EQ(f.counters.files, 2u);
  EXPECT_GE(f.counters.dedup_hits, 1u);  // the second file's chunk was there already
  EXPECT_GE(f.file_revisions, 2u);
  EXPECT_GE(f.directory_revisions, 2u);  // the root and /docs
  // disk_total is the size of the database file, not the capacity of the volume.
  EXPECT_EQ(f.disk_total, std::filesystem::file_size(path_));
  EXPECT_GT(f.disk_usage_percent, 0.0);
  EXPECT_LE(f.disk_usage_percent, 100.0);

  // A path whose parent directories do not exist gives zeros for both disk figures; the call still
  // returns normally.
  const PulseFigures gone = gather_pulse_figures(*engine_, trackers, dir_.file("no/such/dir/x.zarndb"));
  EXPECT_EQ(gone.disk_total, 0u);
  EXPECT_EQ(gone.disk_usage_percent, 0.0);
}

TEST_F(PulseDatabaseTest, PulsesEveryFifteenSecondsOfTheLoopClockAndStopsWithoutAFinalOne) {
  logging::Capture logs;
  auto bus = std::make_shared<events::EventBus>();
  auto sub = bus->subscribe();
  auto trackers = std::make_shared<events::ThroughputTrackers>();
  zarndb::testing::ManualLoopClock clock;
  std::stop_source stop;
  // The token is copied into the lambda while everything else is captured by reference, so the
  // thread has to be joined before these locals go out of scope.
  std::thread pulse([&, token = stop.get_token()] {
    run_metrics_pulse(engine_, trackers, bus, path_, clock, token);
  });

  // The clock may only move once the loop is asleep; otherwise the loop could work out its wake-up
  // time from the advanced clock. The argument is a running total, hence 1, 2 and 3 through the
  // test.
  ASSERT_TRUE(clock.wait_for_sleeps(1));
  EXPECT_EQ(sub->recv().kind, events::Received::Kind::Empty);  // no pulse at start
  // 14'999 ms and then 1 ms bracket the period: nothing at one millisecond short, a pulse at
  // exactly 15'000.
  clock.advance(std::chrono::milliseconds(14'999));
  EXPECT_EQ(sub->recv().kind, events::Received::Kind::Empty);
  clock.advance(std::chrono::milliseconds(1));
  // The loop publishes before it sleeps again, so once the second sleep is seen the event is
  // already queued and recv() needs no waiting.
  ASSERT_TRUE(clock.wait_for_sleeps(2));
  events::Received first = sub->recv();
  ASSERT_EQ(first.kind, events::Received::Kind::Event);
  EXPECT_EQ(first.event->event_type, "metrics");
  EXPECT_EQ(first.event->user_id, "system");
  EXPECT_FALSE(first.event->recipient_user_id.has_value());
  const auto payload = nlohmann::json::parse(first.event->payload_json);
  EXPECT_EQ(payload["sizes"]["disk_total"].get<std::uint64_t>(), std::filesystem::file_size(path_));
  // Nothing feeds these trackers in this test, so the rate without samples is 0.0 and not an
  // error.
  EXPECT_EQ(payload["throughput"]["writes_per_sec"]["1m"].get<double>(), 0.0);

  clock.advance(std::chrono::milliseconds(15'000));
  ASSERT_TRUE(clock.wait_for_sleeps(3));
  EXPECT_EQ(sub->recv().kind, events::Received::Kind::Event);
  // The stop arrives during the third sleep and must end it, since the clock no longer moves.
  // After the join nothing else can be published, so an empty queue proves there was no final
  // pulse.
  stop.request_stop();
  pulse.join();
  EXPECT_EQ(sub->recv().kind, events::Received::Kind::Empty);
  EXPECT_EQ(logs.count("Metrics pulse shutting down"), 1u);
}

TEST_F(PulseDatabaseTest, SamplerRecordsTheFourTotalsOncePerSecond) {
  logging::Capture logs;
  auto trackers = std::make_shared<events::ThroughputTrackers>();
  zarndb::testing::ManualLoopClock clock(10'000);
  std::stop_source stop;
  std::thread sampler([&, token = stop.get_token()] { run_rate_sampler(engine_, trackers, clock, token); });

  // The first sample is taken one second after the start, not at once: one advance gives one
  // sample.
  ASSERT_TRUE(clock.wait_for_sleeps(1));
  clock.advance(std::chrono::milliseconds(1'000));
  ASSERT_TRUE(clock.wait_for_sleeps(2));
  EXPECT_EQ(trackers->writes.size(), 1u);
  // Two writes of 5 bytes within the next second.
  const storage::CounterValues before = engine_->counters()->values();
  tree::DirectoryOps ops(db_->tree());
  ASSERT_TRUE(ops.store_file(events::RequestContext::system(), "/a", core::as_bytes("12345"), std::nullopt));
  ASSERT_TRUE(ops.store_file(events::RequestContext::system(), "/b", core::as_bytes("67890"), std::nullopt));
  // Read before the clock moves, while the sampler still sleeps, so the next sample sees exactly
  // these totals.
  const storage::CounterValues after = engine_->counters()->values();
  // Makes sure the rate checks below compare real differences and not 0 with 0.
  ASSERT_GT(after.bytes_written, before.bytes_written);
  clock.advance(std::chrono::milliseconds(1'000));
  ASSERT_TRUE(clock.wait_for_sleeps(3));
  // The sampler is joined before the trackers are compared, so they no longer change.
  stop.request_stop();
  sampler.join();
  EXPECT_EQ(trackers->writes.size(), 2u);
  EXPECT_EQ(trackers->bytes_read.size(), 2u);
  // The samples are one clock second apart: the rates are the differences.
  EXPECT_DOUBLE_EQ(trackers->writes.rates().one_minute, static_cast<double>(after.writes - before.writes));
  // Two samples make a single interval, so the peak equals that interval's rate.
  EXPECT_DOUBLE_EQ(trackers->bytes_written.rates().peak_1m,
                   static_cast<double>(after.bytes_written - before.bytes_written));
  EXPECT_EQ(logs.count("Rate sampler shutting down"), 1u);
}

}  // namespace
}  // namespace zarndb::notify
