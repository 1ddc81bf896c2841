// Request contexts and the event bus: events reach every live subscriber, are
// dropped without a bus, and a subscriber that falls behind loses the oldest.

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/engine/events/request_context.h"

namespace zarndb::events {
namespace {

bool is_uuid_v4(const std::string& s) {
  static const std::regex kForm("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, kForm);
}

TEST(RequestContext, EmitWithoutBusIsDropped) {
  auto unrelated = std::make_shared<EventBus>();
  auto sub = unrelated->subscribe();
  RequestContext ctx{"alice", nullptr};
  ctx.emit("entries_created", "{}");
  const RequestContext sys = RequestContext::system();
  EXPECT_EQ(sys.user_id, "system");
  EXPECT_EQ(sys.event_bus, nullptr);
  sys.emit("entries_created", "{}");
  EXPECT_FALSE(sub->try_recv().has_value());
  EXPECT_EQ(sub->missed(), 0u);
}

TEST(RequestContext, EmitReachesEverySubscriber) {
  auto bus = std::make_shared<EventBus>();
  auto a = bus->subscribe();
  auto b = bus->subscribe();
  RequestContext ctx{"alice", bus};
  const std::int64_t before = static_cast<std::int64_t>(core::now_ms());
  ctx.emit("entries_created", "{\"entries\":[]}");
  const std::int64_t after = static_cast<std::int64_t>(core::now_ms());
  for (const auto& sub : {a, b}) {
    auto e = sub->try_recv();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->event_type, "entries_created");
    EXPECT_EQ(e->user_id, "alice");
    EXPECT_EQ(e->payload_json, "{\"entries\":[]}");
    EXPECT_FALSE(e->recipient_user_id.has_value());
    EXPECT_GE(e->timestamp, before);
    EXPECT_LE(e->timestamp, after);
    EXPECT_TRUE(is_uuid_v4(e->event_id)) << e->event_id;
    EXPECT_FALSE(sub->try_recv().has_value());
  }
}

TEST(RequestContext, EventsArriveInOrder) {
  auto bus = std::make_shared<EventBus>();
  auto sub = bus->subscribe();
  RequestContext ctx{"u", bus};
  for (int i = 0; i < 5; ++i) ctx.emit("t", std::to_string(i));
  for (int i = 0; i < 5; ++i) {
    auto e = sub->try_recv();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->payload_json, std::to_string(i));
  }
}

TEST(EventBus, SendCountsOnlyLiveSubscribers) {
  EventBus bus;
  const EngineEvent e = EngineEvent::make("t", "u", "{}");
  EXPECT_EQ(bus.send(e), 0u);
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  EXPECT_EQ(bus.send(e), 2u);
  b.reset();
  EXPECT_EQ(bus.send(e), 1u);
  EXPECT_TRUE(a->try_recv().has_value());
}

TEST(EventBus, FullQueueDropsTheOldestAndCountsThem) {
  auto bus = std::make_shared<EventBus>(3);
  auto sub = bus->subscribe();
  RequestContext ctx{"u", bus};
  for (int i = 0; i < 5; ++i) ctx.emit("t", std::to_string(i));
  EXPECT_EQ(sub->missed(), 2u);
  for (int i = 2; i < 5; ++i) {
    auto e = sub->try_recv();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->payload_json, std::to_string(i));
  }
  EXPECT_FALSE(sub->try_recv().has_value());
}

TEST(EventBus, EventIdsAreDistinctVersion4Uuids) {
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    const EngineEvent e = EngineEvent::make("t", "u", "{}");
    EXPECT_TRUE(is_uuid_v4(e.event_id)) << e.event_id;
    ids.insert(e.event_id);
  }
  EXPECT_EQ(ids.size(), 200u);
}

TEST(EventBus, ConcurrentEmittersLoseNothingWithinCapacity) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  auto bus = std::make_shared<EventBus>(kThreads * kPerThread);
  auto sub = bus->subscribe();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([bus, t] {
      RequestContext ctx{"u" + std::to_string(t), bus};
      for (int i = 0; i < kPerThread; ++i) ctx.emit("t", std::to_string(t * kPerThread + i));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  while (auto e = sub->try_recv()) seen.insert(e->payload_json);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(sub->missed(), 0u);
}

}  // namespace
}  // namespace zarndb::events
