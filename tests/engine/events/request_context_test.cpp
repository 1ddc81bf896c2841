// Request contexts: a write is announced on the context's bus with its user,
// and a context without bus announces nothing.

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/engine/events/request_context.h"

namespace zarndb::events {
namespace {

TEST(RequestContext, ContextsWithoutBusPublishNothingEvenWithSubscribers) {
  auto bus = std::make_shared<EventBus>();
  auto sub = bus->subscribe();
  // A null bus makes emit do nothing, so callers need no check of their own. The subscriber on the
  // unrelated bus is there to show that nothing arrives by another way.
  RequestContext{"alice", nullptr}.emit("entries_created", "{}");
  const RequestContext sys = RequestContext::system();
  EXPECT_EQ(sys.user_id, "system");
  EXPECT_EQ(sys.event_bus, nullptr);
  sys.emit("entries_created", "{}");
  EXPECT_EQ(sub->recv().kind, Received::Kind::Empty);
}

TEST(RequestContext, EmitPublishesWithTheContextsUserToEverySubscriber) {
  auto bus = std::make_shared<EventBus>();
  auto a = bus->subscribe();
  auto b = bus->subscribe();
  // Read before and after both emits, so an event's timestamp must lie between the two, ends
  // included.
  const std::int64_t before = static_cast<std::int64_t>(core::now_ms());
  RequestContext::for_user("alice", bus).emit("entries_created", "{\"entries\":[]}");
  RequestContext::system_with_bus(bus).emit("entries_deleted", "{\"entries\":[]}");
  const std::int64_t after = static_cast<std::int64_t>(core::now_ms());
  static const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  // Each subscriber reads at its own position: what a takes is still there for b, in the order of
  // the emits.
  for (const auto& sub : {a, b}) {
    auto first = sub->try_recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->event_type, "entries_created");
    EXPECT_EQ(first->user_id, "alice");
    EXPECT_EQ(first->payload_json, "{\"entries\":[]}");
    // emit addresses no one in particular, so the recipient stays unset.
    EXPECT_FALSE(first->recipient_user_id.has_value());
    EXPECT_GE(first->timestamp, before);
    EXPECT_LE(first->timestamp, after);
    EXPECT_TRUE(std::regex_match(first->event_id, kUuidV4)) << first->event_id;
    auto second = sub->try_recv();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->event_type, "entries_deleted");
    EXPECT_EQ(second->user_id, "system");
    // Two emits give exactly two events; a third would mean that one was delivered twice.
    EXPECT_FALSE(sub->try_recv().has_value());
  }
}

}  // namespace
}  // namespace zarndb::events
