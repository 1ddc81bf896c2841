// The event bus: the JSON form of an event, the ring's lag report, closing,
// and the three ways of waiting for the next event.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "zarndb-lib/engine/events/event_bus.h"

namespace zarndb::events {
namespace {

// Fixed id and timestamp, so that the JSON can be compared as a whole string. The quotes in
// user_id make the serializer escape a value.
EngineEvent fixed_event(std::optional<std::string> recipient, std::string payload) {
  EngineEvent e;
  e.event_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  e.event_type = "files_shared";
  e.timestamp = 1700000000123;
  e.user_id = "alice \"A\"";
  e.recipient_user_id = std::move(recipient);
  e.payload_json = std::move(payload);
  return e;
}

TEST(EngineEventJson, GoldenFormsWithAndWithoutRecipient) {
  // The payload goes in as JSON, not as a quoted string. Without a recipient the key is left out
  // altogether and not written as null.
  EXPECT_EQ(serialize_engine_event(fixed_event(std::nullopt, R"({"a":1,"b":[{"path":"/x"}]})")),
            R"({"event_id":"0f8fad5b-d9cb-469f-a165-70867728950e","event_type":"files_shared",)"
            R"("timestamp":1700000000123,"user_id":"alice \"A\"","payload":{"a":1,"b":[{"path":"/x"}]}})");
  // With a recipient, its key stands between user_id and payload. The comparison is by text, so a
  // change of key order fails here.
  EXPECT_EQ(serialize_engine_event(fixed_event("bob", R"({"path":"/docs/a.txt"})")),
            R"({"event_id":"0f8fad5b-d9cb-469f-a165-70867728950e","event_type":"files_shared",)"
            R"("timestamp":1700000000123,"user_id":"alice \"A\"","recipient_user_id":"bob",)"
            R"("payload":{"path":"/docs/a.txt"}})");
}

TEST(EngineEventJson, MadeEventsCarryDistinctVersion4IdsAndTheClock) {
  // The third group must begin with 4, the version, and the fourth with 8, 9, a or b, the variant
  // bits of a random UUID.
  static const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    const EngineEvent e = EngineEvent::make("metrics", "system", "{}");
    EXPECT_TRUE(std::regex_match(e.event_id, kUuidV4)) << e.event_id;
    ids.insert(e.event_id);
  }
  // A set drops duplicates, so 200 entries after 200 inserts means that no id came twice.
  EXPECT_EQ(ids.size(), 200u);
  const EngineEvent shared = EngineEvent::make_for_recipient("files_shared", "alice", "bob", R"({"path":"/a"})");
  EXPECT_EQ(shared.recipient_user_id, "bob");
  EXPECT_EQ(shared.user_id, "alice");
  // The bound tells milliseconds from seconds: a present-day time in seconds has ten digits and
  // would fall far below it.
  EXPECT_GT(shared.timestamp, 1600000000000);
}

TEST(EventPaths, EntriesPathsThenTopLevelPathSkippingOtherTypes) {
  struct Case {
    const char* payload;
    bool has_entries;
    std::vector<std::string> all;
  };
  // Entry paths come first, in array order, then the top-level path. In the second row the number,
  // the bare string and the object without a path are skipped, which leaves /k and then /top. An
  // empty array still counts as an entries array, but an object under that key does not, and a
  // payload that is no object or does not parse gives no paths and no error.
  const std::vector<Case> cases = {
      {R"({"entries":[{"path":"/b/x"},{"path":"/a/y"}]})", true, {"/b/x", "/a/y"}},
      {R"({"entries":[{"path":1},"x",{"name":"n"},{"path":"/k"}],"path":"/top"})", true, {"/k", "/top"}},
      {R"({"entries":[],"path":"/a/z"})", true, {"/a/z"}},
      {R"({"entries":{"path":"/not/an/array"},"path":7})", false, {}},
      {R"({"path":"/a/z"})", false, {"/a/z"}},
      {R"({"dry_run":false})", false, {}},
      {R"([{"path":"/x"}])", false, {}},
      {"not json", false, {}},
  };
  for (const Case& c : cases) {
    const EventPaths p = event_paths(EngineEvent::make("t", "u", c.payload));
    EXPECT_EQ(p.has_entries_array, c.has_entries) << c.payload;
    EXPECT_EQ(p.all(), c.all) << c.payload;
  }
}

TEST(EventBus, IdleSubscriberIsToldWhatItMissedThenReadsTheNewestInOrder) {
  EventBus bus;
  auto idle = bus.subscribe();
  // The default ring holds 1024 events, so 1030 publishes overwrite the oldest 1030 - 1024 = 6,
  // numbers 0 to 5.
  for (int i = 0; i < 1030; ++i) bus.publish(EngineEvent::make("t", "u", std::to_string(i)));
  EXPECT_EQ(idle->missed(), 6u);
  Received first = idle->recv();
  ASSERT_EQ(first.kind, Received::Kind::Lagged);
  EXPECT_EQ(first.missed, 6u);
  // The lag report takes one recv of its own and uses up no event: the next one returned is 6, the
  // oldest still held.
  for (int i = 6; i < 1030; ++i) {
    Received got = idle->recv();
    ASSERT_EQ(got.kind, Received::Kind::Event) << i;
    EXPECT_EQ(got.event->payload_json, std::to_string(i));
  }
  EXPECT_EQ(idle->recv().kind, Received::Kind::Empty);
  // missed() is a running total. Neither the lag report nor the reads after it set it back to
  // zero.
  EXPECT_EQ(idle->missed(), 6u);
}

TEST(EventBus, EventsPublishedBeforeSubscribingAreLost) {
  EventBus bus;
  EXPECT_EQ(bus.publish(EngineEvent::make("t", "u", "0")), 0u);
  auto late = bus.subscribe();
  EXPECT_EQ(late->recv().kind, Received::Kind::Empty);
  auto other = bus.subscribe();
  // publish returns the number of live subscriptions, two here and one after other is destroyed.
  EXPECT_EQ(bus.publish(EngineEvent::make("t", "u", "1")), 2u);
  other.reset();
  EXPECT_EQ(bus.publish(EngineEvent::make("t", "u", "2")), 1u);
  // Event 0 went out before late subscribed, so its first event is 1.
  EXPECT_EQ(late->try_recv()->payload_json, "1");
  EXPECT_EQ(late->try_recv()->payload_json, "2");
}

TEST(EventBus, ClosingDrainsWhatIsHeldThenReportsClosed) {
  auto bus = std::make_shared<EventBus>();
  auto sub = bus->subscribe();
  bus->publish(EngineEvent::make("t", "u", "kept"));
  bus.reset();  // the last handle: the ring closes
  // The subscription outlives the bus and can still read what the ring holds. Closed is reported
  // only after the last held event.
  Received kept = sub->recv();
  ASSERT_EQ(kept.kind, Received::Kind::Event);
  EXPECT_EQ(kept.event->payload_json, "kept");
  EXPECT_EQ(kept.event->json(), serialize_engine_event(*kept.event));
  EXPECT_EQ(sub->recv().kind, Received::Kind::Closed);
  // On a closed ring the wait must return at once; if it did not, the test would hang for an hour.
  EXPECT_EQ(sub->recv_wait(std::chrono::hours(1)).kind, Received::Kind::Closed);

  EventBus closed;
  auto late = closed.subscribe();
  closed.close();
  // After close an event reaches no one: publish returns 0, and the subscriber next sees Closed
  // instead of the event.
  EXPECT_EQ(closed.publish(EngineEvent::make("t", "u", "dropped")), 0u);
  EXPECT_EQ(late->recv().kind, Received::Kind::Closed);
}

TEST(EventBus, BlockingWaitReturnsOnPublishOnStopAndOnTimeout) {
  EventBus bus;
  auto sub = bus.subscribe();
  // The publish may come before or after this thread starts to wait. Either way the event is
  // delivered, because the subscription already exists.
  auto waiting = std::async(std::launch::async, [&] { return sub->recv_wait(std::chrono::hours(1)); });
  bus.publish(EngineEvent::make("t", "u", "woke"));
  Received got = waiting.get();
  ASSERT_EQ(got.kind, Received::Kind::Event);
  EXPECT_EQ(got.event->payload_json, "woke");

  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { return sub->recv_wait(std::chrono::hours(1), stop.get_token()); });
  stop.request_stop();
  // A stop and a timeout both give Empty, so a caller that must tell them apart has to ask its
  // stop token.
  EXPECT_EQ(stopped.get().kind, Received::Kind::Empty);
  EXPECT_EQ(sub->recv_wait(std::chrono::milliseconds(1)).kind, Received::Kind::Empty);
}

TEST(EventBus, DrainVisitsWhatIsThereWithTheLagFirstAndArmsTheWakerWhenEmpty) {
  EventBus bus(4);
  auto sub = bus.subscribe();
  std::atomic<int> wakes{0};
  sub->set_waker([&] { ++wakes; });
  std::vector<std::string> seen;
  auto visit = [&](const PublishedEvent& e) { seen.push_back(e.payload_json); };
  // Six events in a ring of four overwrite 0 and 1, which leaves 2 to 5 for the drains below.
  for (int i = 0; i < 6; ++i) bus.publish(EngineEvent::make("t", "u", std::to_string(i)));
  EXPECT_EQ(wakes.load(), 0);  // never armed yet
  // The limit of 3 ends this drain after events 2, 3 and 4. Event 5 is still waiting, so the waker
  // must not be armed yet.
  Drain d = sub->drain(visit, 3);
  EXPECT_EQ(d.missed, 2u);
  EXPECT_EQ(d.events, 3u);
  EXPECT_FALSE(d.armed);
  d = sub->drain(visit, 3);
  EXPECT_EQ(d.events, 1u);
  EXPECT_EQ(seen, (std::vector<std::string>{"2", "3", "4", "5"}));
  // Only a drain that finds the ring empty is sure to arm the waker, so a consumer keeps draining
  // until armed is true before it goes idle.
  d = sub->drain(visit, 3);
  EXPECT_TRUE(d.armed);
  EXPECT_EQ(d.events, 0u);
  bus.publish(EngineEvent::make("t", "u", "6"));
  bus.publish(EngineEvent::make("t", "u", "7"));
  // The first publish uses up the arming and the second finds none, so two events cause one wake.
  // The next wake needs another drain that reports armed.
  EXPECT_EQ(wakes.load(), 1);  // once per arming
  d = sub->drain(visit, 8);
  EXPECT_EQ(d.events, 2u);
  EXPECT_TRUE(sub->drain(visit, 8).armed);
  bus.close();
  // Closing wakes an armed subscriber just as an event does; otherwise an idle consumer would not
  // learn that the bus has closed.
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_TRUE(sub->drain(visit, 8).closed);
  EXPECT_EQ(sub->missed(), 2u);
}

TEST(EventBus, ADestroyedSubscriptionIsNeverWoken) {
  EventBus bus;
  std::atomic<int> wakes{0};
  {
    auto sub = bus.subscribe();
    sub->set_waker([&] { ++wakes; });
    // The subscription is destroyed while armed. If the bus still held the waker, the publish
    // below would call it and wakes would be 1.
    EXPECT_TRUE(sub->drain([](const auto&) {}, 8).armed);
  }
  bus.publish(EngineEvent::make("t", "u", "1"));
  EXPECT_EQ(wakes.load(), 0);
}

TEST(EventBus, ParallelReadersAndAPublisherLoseNothingWithinCapacity) {
  constexpr int kReaders = 8;
  constexpr int kEvents = 800;  // below the ring's capacity: nothing may be lost
  EventBus bus;
  std::vector<std::shared_ptr<EventSubscription>> subs;
  // All subscriptions are made before the first publish, since events from before a subscription
  // are lost to it.
  for (int i = 0; i < kReaders; ++i) subs.push_back(bus.subscribe());
  std::vector<std::thread> readers;
  // Sized before the threads start, so the outer vector does not move and each reader appends only
  // to its own element.
  std::vector<std::vector<std::string>> seen(kReaders);
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      for (;;) {
        Received got = subs[i]->recv_wait(std::chrono::seconds(10));
        // Closed is the normal way out. A lag or a ten-second timeout ends the reader too, and the
        // missing events then fail the size check instead of hanging the test.
        if (got.kind != Received::Kind::Event) return;
        seen[i].push_back(got.event->payload_json);
      }
    });
  }
  for (int i = 0; i < kEvents; ++i) bus.publish(EngineEvent::make("t", "u", std::to_string(i)));
  // Closing while readers are still behind is fine: they read what the ring holds before they see
  // Closed.
  bus.close();
  for (auto& t : readers) t.join();
  for (int i = 0; i < kReaders; ++i) {
    ASSERT_EQ(seen[i].size(), static_cast<std::size_t>(kEvents)) << i;
    for (int k = 0; k < kEvents; ++k) ASSERT_EQ(seen[i][k], std::to_string(k)) << i;
  }
}

TEST(EventBus, ConcurrentPublishersAreSeenInOneOrderByEverySubscriber) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  EventBus bus;
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&bus, t] {
      // Each thread has its own range of numbers, for example 250 to 499 for t = 1, so every
      // payload is unique. The 1000 events in total fit in the ring of 1024, so neither subscriber
      // lags.
      for (int i = 0; i < kPerThread; ++i) bus.publish(EngineEvent::make("t", "u", std::to_string(t * kPerThread + i)));
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> seen_a, seen_b;
  while (auto e = a->try_recv()) seen_a.push_back(e->payload_json);
  while (auto e = b->try_recv()) seen_b.push_back(e->payload_json);
  EXPECT_EQ(seen_a.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // The order between threads differs from run to run, so no fixed sequence is expected, only the
  // same one for both subscribers.
  EXPECT_EQ(seen_a, seen_b);
  EXPECT_EQ(std::set<std::string>(seen_a.begin(), seen_a.end()).size(), seen_a.size());
}

// Publishers lapping a tiny ring while readers visit what they read: an event
// overwritten during a visit must stay alive until the visit ends (the
// sanitizer build reports a visit of a freed event).
TEST(EventBus, VisitsOfEventsOverwrittenByConcurrentPublishersReadLiveEvents) {
  constexpr int kPublishers = 4;
  constexpr int kPerPublisher = 20000;
  constexpr int kReaders = 4;
  EventBus bus(2);
  std::vector<std::shared_ptr<EventSubscription>> subs;
  for (int i = 0; i < kReaders; ++i) subs.push_back(bus.subscribe());
  std::vector<std::uint64_t> visited(kReaders, 0);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      const EventSubscription::Visitor visit = [&visited, i](const PublishedEvent& e) {
        // Asking for the JSON and the paths makes the visit read the event's contents while
        // publishers overwrite its slot in the ring.
        visited[i] += e.json().size() + e.paths().entry_paths.size();
      };
      for (;;) {
        Drain d = subs[i]->drain(visit, 64);
        if (d.closed) return;
        // No waker is set here, so the readers poll, and yield when a drain brought nothing.
        if (d.events == 0) std::this_thread::yield();
      }
    });
  }
  std::vector<std::thread> publishers;
  for (int t = 0; t < kPublishers; ++t) {
    publishers.emplace_back([&bus, t] {
      for (int i = 0; i < kPerPublisher; ++i) {
        bus.publish(EngineEvent::make("entries_created", "u",
                                      R"({"entries":[{"path":"/p/)" + std::to_string(t * kPerPublisher + i) + R"("}]})"));
      }
    });
  }
  for (auto& th : publishers) th.join();
  // The bus closes only after all publishers are done, because an event published later would be
  // dropped. Closing is also what ends the readers' loops.
  bus.close();
  for (auto& th : readers) th.join();
  // How many events a reader visits depends on how often it was lapped, so only a nonzero sum can
  // be expected.
  for (int i = 0; i < kReaders; ++i) EXPECT_GT(visited[i], 0u) << i;
}

}  // namespace
}  // namespace zarndb::events
