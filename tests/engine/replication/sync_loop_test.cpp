// The sync loop on a clock the test moves: which peers each tick pulls, the
// back-off after a failure, the metrics and events of every attempt, a peer
// whose slot a trigger holds, and a stop with a pull in flight. Also the
// heartbeat's slots on the same kind of clock.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/http/test_server.h"
#include "tests/support/manual_loop_clock.h"
#include "tests/support/temp_dir.h"
#include "zarndb-lib/core/random.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/events/event_bus.h"
#include "zarndb-lib/engine/replication/heartbeat.h"
#include "zarndb-lib/engine/replication/peer_records.h"
#include "zarndb-lib/engine/replication/peer_registry.h"
#include "zarndb-lib/engine/replication/sync_engine.h"
#include "zarndb-lib/engine/replication/sync_loop.h"
#include "zarndb-lib/metrics/metrics.h"

namespace zarndb::replication {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The registry's clock reads the loop's clock, so back-off and attempts
// are measured on one time line.
class LoopTime final : public core::Clock {
 public:
  explicit LoopTime(const notify::LoopClock& loop) : loop_(loop) {}
  std::uint64_t now_ms() const override { return loop_.now_ms(); }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(milliseconds(loop_.now_ms()));
  }

 private:
  const notify::LoopClock& loop_;
};

// A peer that answers the diff request as told and notes when it was asked.
class FakePeer {
 public:
  enum class Mode { Healthy, Failing, FailOnce, Blocking };

  FakePeer(const notify::LoopClock& clock, Mode mode) : clock_(clock), mode_(mode) {
    server_.emplace([this](http::Request& r) { return answer(r); });
  }
  ~FakePeer() {
    release();
    server_.reset();
  }

  std::string url() const { return server_->base_url(); }
  void set_mode(Mode mode) {
    std::lock_guard lock(mu_);
    mode_ = mode;
  }
  std::vector<std::uint64_t> hits() const {
    std::lock_guard lock(mu_);
    return hits_;
  }
  bool wait_for_hits(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(20), [&] { return hits_.size() >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::string root() const { return root_; }
  void set_root(std::string root) {
    std::lock_guard lock(mu_);
    root_ = std::move(root);
  }

 private:
  http::Task<http::Response> answer(http::Request& r) {
    (void)co_await r.read_body();
    Mode mode;
    std::string root;
    {
      std::unique_lock lock(mu_);
      hits_.push_back(clock_.now_ms());
      cv_.notify_all();
      mode = mode_;
      if (mode_ == Mode::FailOnce) mode_ = Mode::Healthy;
      if (mode == Mode::Blocking) cv_.wait_for(lock, seconds(20), [&] { return released_; });
      root = root_;
    }
    if (mode == Mode::Failing || mode == Mode::FailOnce) co_return http::Response::text(500, "down");
    co_return http::Response::json(200, json{{"root_hash", root}, {"changes", json::object()}}.dump());
  }

  const notify::LoopClock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_;
  bool released_ = false;
  std::string root_ = std::string(64, 'a');
  std::vector<std::uint64_t> hits_;
  std::optional<http::testing::TestServer> server_;
};

class SyncLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::Database::open_or_create(dir_.file("node.zarndb"));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    engine_ = std::make_shared<SyncEngine>(db_, peers_);
  }
  void TearDown() override {
    loop_.reset();
    engine_.reset();
    db_.reset();
  }

  // Ids unique in the process: the metrics registry is shared by every test.
  std::uint64_t add_peer(const std::string& url, bool active = true) {
    const std::uint64_t id = (core::random_u64() >> 12) + 1;
    peers_->add_peer({id, url, std::nullopt});
    if (active) peers_->activate_peer(id);
    return id;
  }
  void start_loop(milliseconds period) {
    SyncLoopOptions options;
    options.period = period;
    loop_ = std::make_unique<SyncLoopHandle>(engine_, options, bus_, clock_);
  }
  // One tick further, and the cycle it started is done.
  void tick(milliseconds period) {
    const std::uint64_t sleeps = ++sleeps_;
    clock_.advance(period);
    ASSERT_TRUE(clock_.wait_for_sleeps(sleeps));
  }
  // Every event of `type` published so far, each with its payload text as "$text".
  std::vector<json> events_of(const std::string& type) {
    while (auto e = subscription_->try_recv()) seen_.push_back(*e);
    std::vector<json> out;
    for (const events::EngineEvent& e : seen_) {
      if (e.event_type != type) continue;
      EXPECT_EQ(e.user_id, "sync");
      out.push_back(json::parse(e.payload_json));
      out.back()["$text"] = e.payload_json;
    }
    return out;
  }
  static double cycles(std::uint64_t id, const char* result) {
    return metrics::counter_value("zarndb_sync_cycles_total", {{"peer", std::to_string(id)}, {"result", result}});
  }
  static double failures_gauge(std::uint64_t id) {
    return metrics::gauge("zarndb_sync_consecutive_failures", {{"peer", std::to_string(id)}}).value();
  }

  zarndb::testing::TempDir dir_;
  zarndb::testing::ManualLoopClock clock_;
  LoopTime time_{clock_};
  std::shared_ptr<PeerManager> peers_ = std::make_shared<PeerManager>(time_);
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<SyncEngine> engine_;
  std::shared_ptr<events::EventBus> bus_ = std::make_shared<events::EventBus>();
  std::shared_ptr<events::EventSubscription> subscription_ = bus_->subscribe();
  std::vector<events::EngineEvent> seen_;
  std::unique_ptr<SyncLoopHandle> loop_;
  std::uint64_t sleeps_ = 1;  // the first cycle runs before the first sleep
};

TEST_F(SyncLoopTest, EveryTickPullsTheActivePeersAndAFailedPeerWaitsItsBackoff) {
  FakePeer healthy(clock_, FakePeer::Mode::Healthy);
  FakePeer flaky(clock_, FakePeer::Mode::FailOnce);
  FakePeer idle(clock_, FakePeer::Mode::Healthy);
  const std::uint64_t h = add_peer(healthy.url());
  const std::uint64_t f = add_peer(flaky.url());
  const std::uint64_t d = add_peer(idle.url(), /*active=*/false);
  const std::uint64_t start = clock_.now_ms();
  constexpr milliseconds kPeriod(1000);
  start_loop(kPeriod);
  ASSERT_TRUE(clock_.wait_for_sleeps(1));

  // The first tick comes at once.
  EXPECT_EQ(healthy.hits().size(), 1u);
  EXPECT_EQ(flaky.hits().size(), 1u);
  EXPECT_EQ(cycles(h, "success"), 1);
  EXPECT_EQ(failures_gauge(h), 0);
  EXPECT_EQ(cycles(f, "failure"), 1);
  EXPECT_EQ(failures_gauge(f), 1);
  const auto completed = events_of("syncs_completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["$text"],
            json({{"conflicts_detected", 0}, {"operations_applied", 0}, {"peer_node_id", h}}).dump());
  const std::string error = "Peer " + std::to_string(f) + " returned 500 Internal Server Error: down";
  const auto failed = events_of("syncs_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["$text"], json({{"consecutive_failures", 1}, {"error", error}, {"peer_node_id", f}}).dump());
  ASSERT_EQ(peers_->get_sync_status(f)->consecutive_failures, 1u);
  EXPECT_EQ(peers_->get_sync_status(f)->last_error, std::optional<std::string>(error));

  for (int i = 0; i < 70; ++i) tick(kPeriod);
  // The healthy peer on every tick; the idle one never; no metric for it.
  EXPECT_EQ(healthy.hits().size(), 71u);
  EXPECT_TRUE(idle.hits().empty());
  EXPECT_EQ(cycles(d, "success") + cycles(d, "failure"), 0);
  // The failed peer again only after 27 to 32 s (on the next tick), then on every tick.
  const auto times = flaky.hits();
  ASSERT_GE(times.size(), 2u);
  EXPECT_EQ(times[0], start);
  EXPECT_GE(times[1] - times[0], 27000u);
  EXPECT_LE(times[1] - times[0], 33000u);
  for (std::size_t i = 2; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 1000u);
  EXPECT_EQ(failures_gauge(f), 0);
  EXPECT_EQ(cycles(f, "failure"), 1);
  EXPECT_EQ(cycles(f, "success"), static_cast<double>(times.size() - 1));
  EXPECT_EQ(events_of("syncs_failed").size(), 1u);
  EXPECT_EQ(events_of("syncs_completed").size(), 71u + times.size() - 1);
}

TEST_F(SyncLoopTest, TicksStayOnTheirGridAndAnOverrunSkipsTheMissedOnes) {
  FakePeer peer(clock_, FakePeer::Mode::Healthy);
  add_peer(peer.url());
  const std::uint64_t start = clock_.now_ms();
  constexpr milliseconds kPeriod(30000);
  start_loop(kPeriod);
  ASSERT_TRUE(clock_.wait_for_sleeps(1));
  // The wait ends 75 s in, two and a half periods: one cycle, no burst for
  // the tick missed, and the next one at 90 s, on the grid.
  clock_.advance(milliseconds(75000));
  ASSERT_TRUE(clock_.wait_for_sleeps(2));
  clock_.advance(milliseconds(15000));
  ASSERT_TRUE(clock_.wait_for_sleeps(3));
  EXPECT_EQ(peer.hits(), (std::vector<std::uint64_t>{start, start + 75000, start + 90000}));
}

TEST_F(SyncLoopTest, APeerWhoseSlotATriggerHoldsIsSkippedNotFailed) {
  FakePeer slow(clock_, FakePeer::Mode::Blocking);
  const std::uint64_t id = add_peer(slow.url());
  auto trigger = std::async(std::launch::async, [&] { return engine_->sync_peer_blocking(id); });
  ASSERT_TRUE(slow.wait_for_hits(1));
  const std::stop_source never;
  EXPECT_EQ(run_sync_cycle(*engine_, SyncLoopOptions{}, bus_.get(), clock_, never.get_token()), 0u);
  EXPECT_EQ(peers_->get_sync_status(id), PeerSyncStatus{});
  EXPECT_EQ(cycles(id, "failure") + cycles(id, "success"), 0);
  EXPECT_TRUE(events_of("syncs_failed").empty());
  slow.release();
  EXPECT_TRUE(trigger.get().has_value());
}

TEST_F(SyncLoopTest, AStopAbandonsThePullInFlightAndKeepsTheCursor) {
  FakePeer peer(clock_, FakePeer::Mode::Healthy);
  const std::uint64_t id = add_peer(peer.url());
  ASSERT_TRUE(engine_->sync_peer_blocking(id).has_value());
  const auto cursor_of = [&] {
    auto c = load_sync_cursor(db_->tree(), id);
    return c && *c ? (*c)->last_synced_root_hash : std::nullopt;
  };
  ASSERT_EQ(cursor_of(), std::optional<std::string>(std::string(64, 'a')));

  peer.set_root(std::string(64, 'b'));
  peer.set_mode(FakePeer::Mode::Blocking);
  start_loop(milliseconds(30000));
  ASSERT_TRUE(peer.wait_for_hits(2));
  const auto before = std::chrono::steady_clock::now();
  loop_.reset();  // asks the loop to stop and waits for it; the peer still has not answered
  EXPECT_LT(std::chrono::steady_clock::now() - before, seconds(10));
  EXPECT_EQ(cursor_of(), std::optional<std::string>(std::string(64, 'a')));
  EXPECT_EQ(peers_->get_sync_status(id)->consecutive_failures, 0u);
  EXPECT_TRUE(events_of("syncs_failed").empty());
}

TEST(SyncBackoff, DelayForEachFailureCountUpToTwelve) {
  // n: the range of delays in seconds with base 30 and ceiling 300.
  const std::pair<std::uint64_t, std::uint64_t> expected[] = {
      {30, 30},   {27, 32},   {54, 65},   {108, 131}, {216, 263}, {270, 329}, {270, 329},
      {270, 329}, {270, 329}, {270, 329}, {270, 329}, {270, 329}, {270, 329},
  };
  for (std::uint32_t n = 0; n <= 12; ++n) {
    SCOPED_TRACE(n);
    PeerSyncStatus s;
    s.consecutive_failures = n;
    EXPECT_EQ(s.backoff_secs_with(30, 300, 0), expected[n].first);
    // The remainder r mod 2j is at most 2j - 1, the width of the range.
    EXPECT_EQ(s.backoff_secs_with(30, 300, expected[n].second - expected[n].first), expected[n].second);
    for (int i = 0; i < 50; ++i) {
      const std::uint64_t d = s.backoff_secs(30, 300);
      EXPECT_GE(d, expected[n].first);
      EXPECT_LE(d, expected[n].second);
    }
  }
}

// Heartbeat: one beat per 15 s wall-clock slot.
TEST(Heartbeat, BeatsOnSlotBoundariesAndNeverTwiceForOneSlot) {
  // 12:00:07.250 on some day: the first beat is due 7750 ms later.
  constexpr std::uint64_t kStart = 1'700'000'000'000 - 1'700'000'000'000 % 60000 + 7250;
  EXPECT_EQ(heartbeat_wait_ms(kStart), 7750u);
  EXPECT_EQ(heartbeat_wait_ms(kStart - 7250 + 15000), 15000u);  // on a boundary: a whole slot
  EXPECT_EQ(heartbeat_wait_ms(kStart - 7250 + 14999), 1u);

  zarndb::testing::ManualLoopClock clock(kStart);
  auto bus = std::make_shared<events::EventBus>();
  auto sub = bus->subscribe();
  std::stop_source stop;
  std::thread beat([&] { heartbeat_loop(4242, bus, clock, stop.get_token()); });
  ASSERT_TRUE(clock.wait_for_sleeps(1));
  clock.advance(milliseconds(7750));  // the first boundary
  ASSERT_TRUE(clock.wait_for_sleeps(2));
  clock.advance(milliseconds(16000));  // late: past the next boundary, into the one after
  ASSERT_TRUE(clock.wait_for_sleeps(3));
  stop.request_stop();
  beat.join();

  std::vector<json> beats;
  while (auto e = sub->try_recv()) {
    EXPECT_EQ(e->event_type, "heartbeat");
    EXPECT_EQ(e->user_id, "system");
    beats.push_back(json::parse(e->payload_json));
  }
  ASSERT_EQ(beats.size(), 2u);
  const std::uint64_t first_slot = kStart + 7750;
  EXPECT_EQ(beats[0].dump(), heartbeat_payload(first_slot, first_slot, 4242));
  // The late beat belongs to the slot it was built in.
  EXPECT_EQ(beats[1]["clock"]["intent_time"], first_slot + 15000);
  EXPECT_EQ(beats[1]["clock"]["construct_time"], first_slot + 16000);
  EXPECT_EQ(beats[1]["clock"]["node_id"], 4242);
}

}  // namespace
}  // namespace zarndb::replication
