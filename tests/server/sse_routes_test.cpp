// The event streams: the stream filters, what each caller may see, the body's
// frames and keep-alives, and the wire bytes of both routes read with curl -N.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/http/test_server.h"
#include "tests/server/app_fixture.h"
#include "tests/server/test_identity.h"
#include "zarndb-lib/engine/system/single_flight_cache.h"
#include "zarndb-lib/server/routes/sse_routes.h"

namespace zarndb::server::routes {
namespace {

using events::EngineEvent;
using events::PublishedEvent;
using server::testing::install_stub_resolver;
using server::testing::StubGrant;

// Callers for the tests below. In the visibility table the caller kRoot is sent whatever is
// published, kAlice gets what her grants cover, and kBob holds no grant in the stub.
constexpr const char* kRoot = "00000000-0000-0000-0000-000000000000";
constexpr const char* kAlice = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* kBob = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";

// Without a recipient the event is addressed to nobody, which is what recipient_filter has to
// reject. Callers must keep the returned pointer alive while a filter reads the event.
std::shared_ptr<const PublishedEvent> published(std::string type, std::string payload,
                                                std::optional<std::string> recipient = std::nullopt) {
  EngineEvent e = EngineEvent::make(std::move(type), "system", std::move(payload));
  e.recipient_user_id = std::move(recipient);
  return std::make_shared<const PublishedEvent>(std::move(e));
}

// Builds a payload that carries nothing but paths: entries({"/b/x", "/a/y"}) gives
// {"entries":[{"path":"/b/x"},{"path":"/a/y"}]}. Paths go in without JSON escaping, so they must
// not contain quotes or backslashes.
std::string entries(std::initializer_list<const char*> paths) {
  std::string out = R"({"entries":[)";
  bool first = true;
  for (const char* p : paths) {
    out += std::string(first ? "" : ",") + R"({"path":")" + p + R"("})";
    first = false;
  }
  return out + "]}";
}

TEST(EventStreamFilters, EventTypeListsSplitTrimAndDropEmptyPieces) {
  EXPECT_EQ(parse_event_type_list("entries_created,entries_deleted"),
            (std::vector<std::string>{"entries_created", "entries_deleted"}));
  // The trailing comma leaves an empty last piece, which must not turn into an event type of its
  // own.
  EXPECT_EQ(parse_event_type_list("  entries_created ,"), (std::vector<std::string>{"entries_created"}));
  EXPECT_TRUE(parse_event_type_list("").empty());
  // The piece between the last two commas is a single space, so trimming has to come before the
  // check for emptiness.
  EXPECT_TRUE(parse_event_type_list(",,, ,").empty());
}

TEST(EventStreamFilters, SystemFilterByTypeAndPathPrefix) {
  struct Case {
    const char* what;
    // An absent list and an empty one mean opposite things: nullopt lets every type through, while
    // an empty vector matches no type and so drops every event.
    std::optional<std::vector<std::string>> types;
    // Here too, absent differs from empty. With nullopt a heartbeat passes although it has no
    // path; with "" the event must still carry a path to compare, so the same heartbeat is
    // dropped.
    std::optional<std::string> prefix;
    std::shared_ptr<const PublishedEvent> event;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"no filter", std::nullopt, std::nullopt, published("heartbeat", "{}"), true},
      {"listed type", std::vector<std::string>{"entries_created", "entries_deleted"}, std::nullopt,
       published("entries_deleted", entries({"/a"})), true},
      {"unlisted type", std::vector<std::string>{"entries_created"}, std::nullopt, published("metrics", "{}"), false},
      {"type is case-sensitive", std::vector<std::string>{"ENTRIES_CREATED"}, std::nullopt,
       published("entries_created", entries({"/a"})), false},
      {"empty list lets nothing through", std::vector<std::string>{}, std::nullopt,
       published("entries_created", entries({"/a"})), false},
      {"one entry under the prefix", std::nullopt, "/a", published("entries_created", entries({"/b/x", "/a/y"})), true},
      {"top-level path", std::nullopt, "/a", published("files_shared", R"({"path":"/a/z"})"), true},
      {"byte prefix, no separator check", std::nullopt, "/docs", published("entries_created", entries({"/docs2/a"})),
       true},
      {"no path", std::nullopt, "/a", published("tasks_started", "{}"), false},
      {"empty entries do not fall back to the top path", std::nullopt, "/a",
       published("entries_created", R"({"entries":[],"path":"/a/z"})"), false},
      {"empty prefix passes string paths", std::nullopt, "", published("files_shared", R"({"path":"/q"})"), true},
      {"empty prefix drops events without one", std::nullopt, "", published("heartbeat", "{}"), false},
  };
  for (const Case& c : cases) {
    SystemStreamOptions o;
    o.event_types = c.types;
    o.path_prefix = c.prefix;
    // caller_paths stays unset, so the type list and the prefix alone decide. With no caller to
    // restrict, the verdict is a plain Send or Drop, not a redaction.
    const StreamVerdict v = system_filter(std::move(o))(*c.event);
    EXPECT_EQ(v.kind, c.sent ? StreamVerdict::Kind::Send : StreamVerdict::Kind::Drop) << c.what;
  }
}

TEST(EventStreamFilters, KeyRulesReadTheFirstMatchingRule) {
  // "/public/x" matches both patterns, so the order of the rules decides: the first grants r.
  // "/secret/x" falls through to "**", which grants nothing. If the last match won, both paths
  // would be refused.
  const std::vector<auth::KeyRule> two = {{"/public/**", "-r------"}, {"**", "--------"}};
  EXPECT_TRUE(key_rules_allow_read_any({"/public/x"}, two));
  EXPECT_FALSE(key_rules_allow_read_any({"/secret/x"}, two));
  // One permitted path is enough for the whole list, even when an earlier path is refused.
  EXPECT_TRUE(key_rules_allow_read_any({"/secret/x", "/public/y"}, two));
  // The l flag alone is enough, without r. The next check shows that c alone is not.
  EXPECT_TRUE(key_rules_allow_read_any({"/public/d/"}, {{"/public/**", "----l---"}}));
  EXPECT_FALSE(key_rules_allow_read_any({"/a"}, {{"**", "c"}}));
  // An empty rule list permits nothing here, yet the visibility table expects a key record without
  // rules to leave its user unrestricted. That case therefore has to be told apart before this
  // function's answer is used.
  EXPECT_FALSE(key_rules_allow_read_any({"/a"}, {}));
}

TEST(EventStreamFilters, RecipientFilterSendsOnlyTheCallersNotices) {
  const EventStreamFilter mine = recipient_filter(kAlice);
  EXPECT_EQ(mine(*published("files_shared", R"({"path":"/a"})", kAlice)).kind, StreamVerdict::Kind::Send);
  EXPECT_EQ(mine(*published("files_shared", R"({"path":"/a"})", kBob)).kind, StreamVerdict::Kind::Drop);
  EXPECT_EQ(mine(*published("entries_created", entries({"/a"}))).kind, StreamVerdict::Kind::Drop);
  // Being root gives no exemption on this filter: an event without a recipient is dropped for root
  // as well.
  EXPECT_EQ(recipient_filter(kRoot)(*published("heartbeat", "{}")).kind, StreamVerdict::Kind::Drop);
}

// What each kind of caller gets of /system/events: alice holds r on /public
// and l on /listed; her key (when she uses one) permits /public only.
class CallerVisibilityTest : public server::testing::AppFixture {
 protected:
  // build() has to come first, because the state copied below is taken from app_. The Create grant
  // on "/" covers every path but must not make any visible, which is why alice still gets nothing
  // for /secret.
  void SetUp() override {
    build();
    stub_ = install_stub_resolver({StubGrant{kAlice, "/public", {Op::Read}}, StubGrant{kAlice, "/listed", {Op::List}},
                                   StubGrant{kAlice, "/", {Op::Create}}},
                                  [](const system::Uuid&, std::string_view, Op) {});
    state_ = app_->router.state;
    // The loader picks its outcome from the key id, so a test selects a scenario by naming it: a
    // failing lookup, no record, a revoked record, or one confined to /public. Any other id, such
    // as "unconfined", yields a valid record with no rules. The cache is replaced in the fixture's
    // own copy of the state.
    state_.api_key_cache = std::make_shared<system::ApiKeyCache>(
        [](tree::TreeHandle, const std::string& id) -> core::Result<std::optional<system::ApiKeyRecord>> {
          if (id == "lookup-fails") return core::fail(core::EngineError::io("disk gone"));
          system::ApiKeyRecord r;
          r.is_revoked = id == "revoked";
          if (id == "confined") r.rules = {{"/public/**", "-r------"}, {"**", "--------"}};
          if (id == "missing") return std::optional<system::ApiKeyRecord>();
          return std::optional<system::ApiKeyRecord>(std::move(r));
        },
        16);
  }
  // Runs the same two steps for each caller: the claims become a path visibility, which then
  // becomes the filter's only condition. Type list and prefix stay unset, so a Drop can come only
  // from what the caller may see.
  StreamVerdict verdict(const char* sub, std::optional<std::string> key, const PublishedEvent& event) {
    auth::TokenClaims claims;
    claims.sub = sub;
    claims.key_id = std::move(key);
    SystemStreamOptions o;
    o.caller_paths = caller_path_visibility(state_, claims);
    return system_filter(std::move(o))(event);
  }

  // Kept as a member so that the override lasts through the test body. As a local of SetUp it
  // would be destroyed before the first verdict is asked for.
  std::unique_ptr<ScopedPermissionOverride> stub_;
  AppState state_;
};

TEST_F(CallerVisibilityTest, TheFilterTableOfCallers) {
  using K = StreamVerdict::Kind;
  struct Case {
    const char* sub;
    std::optional<std::string> key;
    std::shared_ptr<const PublishedEvent> event;
    K expected;
  };
  // For callers other than root, a path must be covered by a read or list grant and, if a key is
  // used, by the key's rules too. That is why alice sees /listed/a.txt without a key but not with
  // "confined". Events without paths are dropped for her, as are all events when the key is
  // revoked, missing or cannot be looked up. The recipient plays no part: a notice addressed to
  // bob reaches her through /public/z, while her own for /secret/z does not.
  const std::vector<Case> cases = {
      {kRoot, std::nullopt, published("metrics", "{}"), K::Send},
      {kRoot, "confined", published("entries_created", entries({"/secret/x"})), K::Send},
      {kRoot, std::nullopt, published("entries_created", entries({"/.zarndb-system/users/x"})), K::Send},
      {kAlice, std::nullopt, published("entries_created", entries({"/public/x"})), K::Send},
      {kAlice, std::nullopt, published("entries_deleted", entries({"/listed/a.txt"})), K::Send},
      {kAlice, std::nullopt, published("entries_created", entries({"/secret/x"})), K::Drop},
      {kAlice, std::nullopt, published("entries_created", entries({"/secret/x", "/public/y"})), K::SendRedacted},
      {kAlice, std::nullopt, published("files_shared", R"({"path":"/public/z"})", kBob), K::Send},
      {kAlice, std::nullopt, published("files_shared", R"({"path":"/secret/z"})", kAlice), K::Drop},
      {kAlice, std::nullopt, published("metrics", "{}"), K::Drop},
      {kAlice, std::nullopt, published("tasks_started", "{}"), K::Drop},
      {kAlice, std::nullopt, published("heartbeat", "{}"), K::Drop},
      {kAlice, std::nullopt, published("versions_created", R"({"versions":[]})"), K::Drop},
      {kAlice, std::nullopt, published("entries_created", entries({"/.zarndb-system/users/x"})), K::Drop},
      {kAlice, "confined", published("entries_created", entries({"/public/x"})), K::Send},
      {kAlice, "confined", published("entries_deleted", entries({"/listed/a.txt"})), K::Drop},
      {kAlice, "confined", published("heartbeat", "{}"), K::Drop},
      {kAlice, "unconfined", published("entries_deleted", entries({"/listed/a.txt"})), K::Send},
      {kAlice, "revoked", published("entries_created", entries({"/public/x"})), K::Drop},
      {kAlice, "missing", published("entries_created", entries({"/public/x"})), K::Drop},
      {kAlice, "lookup-fails", published("entries_created", entries({"/public/x"})), K::Drop},
      {kBob, std::nullopt, published("entries_created", entries({"/public/x"})), K::Drop},
      {"share:0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d", std::nullopt, published("entries_created", entries({"/public/x"})),
       K::Drop},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verdict(c.sub, c.key, *c.event).kind, c.expected)
        << c.sub << " key " << c.key.value_or("-") << ": " << c.event->event_type << " " << c.event->payload_json;
  }
}

TEST_F(CallerVisibilityTest, AMixedEventComesWithOnlyTheVisiblePaths) {
  // The hidden path appears twice, as an entry and as the top-level path, and both have to
  // disappear. The surviving entry keeps its other fields, here size 2.
  auto event = published("entries_created",
                         R"({"entries":[{"path":"/secret/x","size":1},{"path":"/public/y","size":2}],"path":"/secret"})");
  const StreamVerdict v = verdict(kAlice, std::nullopt, *event);
  ASSERT_EQ(v.kind, StreamVerdict::Kind::SendRedacted);
  // Copying the event keeps its id and other fields, so the comparison also shows that redaction
  // changes the payload and nothing else.
  EngineEvent expected = *event;
  expected.payload_json = R"({"entries":[{"path":"/public/y","size":2}]})";
  EXPECT_EQ(v.redacted_json, events::serialize_engine_event(expected));
}

// Drives an event stream body on a private io_context.
class StreamBodyTest : public ::testing::Test {
 protected:
  // Runs one next() to completion and returns its result: bytes, an empty optional at the end of
  // the stream, or an error. restart() is needed because run() leaves the io_context stopped once
  // it is out of work, and a later run() would return at once. When run() returns the coroutine
  // has finished, so get() does not wait.
  std::expected<std::optional<core::Bytes>, std::string> pull(http::BodyProducer& body) {
    auto fut = boost::asio::co_spawn(io_, body.next(), boost::asio::use_future);
    io_.restart();
    io_.run();
    return fut.get();
  }
  // An error and a normal end both read as "<end>".
  static std::string text(const std::expected<std::optional<core::Bytes>, std::string>& piece) {
    if (!piece || !*piece) return "<end>";
    return std::string((*piece)->begin(), (*piece)->end());
  }

  boost::asio::io_context io_;
  events::EventBus bus_;
};

TEST_F(StreamBodyTest, FramesOfWhatIsWaitingGoOutTogetherThenTheStreamEndsWithTheBus) {
  // The subscription is taken before anything is published, so the events wait for the first pull.
  // The one-hour period keeps keep-alive frames out of the expected text.
  auto body = event_stream_body(bus_.subscribe(), recipient_filter(kAlice), std::chrono::hours(1));
  EngineEvent a = EngineEvent::make_for_recipient("files_shared", kBob, kAlice, R"({"path":"/a"})");
  EngineEvent other = EngineEvent::make_for_recipient("files_shared", kBob, kBob, R"({"path":"/b"})");
  EngineEvent c = EngineEvent::make_for_recipient("files_shared", kBob, kAlice, R"({"path":"/c"})");
  const std::string expected = event_frame(a.event_id, "files_shared", events::serialize_engine_event(a)) +
                               event_frame(c.event_id, "files_shared", events::serialize_engine_event(c));
  bus_.publish(a);
  bus_.publish(other);
  bus_.publish(c);
  EXPECT_EQ(text(pull(*body)), expected);
  // Checks the start of the frame without relying on event_frame, which built the expected text.
  // The 41 characters are 4 for "id: ", 36 for the event id and 1 for the newline.
  EXPECT_EQ(expected.substr(0, 41), "id: " + a.event_id + "\n");
  bus_.close();
  EXPECT_EQ(text(pull(*body)), "<end>");
}

TEST_F(StreamBodyTest, AnIdleStreamSendsKeepAlivesAndAnEventRestartsTheirClock) {
  constexpr auto kPeriod = std::chrono::milliseconds(150);
  SystemStreamOptions all;
  auto body = event_stream_body(bus_.subscribe(), system_filter(std::move(all)), kPeriod);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(text(pull(*body)), kKeepAliveFrame);
  // Only a lower bound is checked, so a slow machine cannot make this fail.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kPeriod);

  // An event published while the body waits wakes it at once. It comes half
  // a period into the wait, so a clock that kept running would send the next
  // keep-alive half a period early.
  std::thread publisher;
  EngineEvent e = EngineEvent::make("heartbeat", "system", "{}");
  // pull() would block until the body produced something, so its steps are spread out here to
  // leave room for publishing while the body waits.
  auto fut = boost::asio::co_spawn(io_, body->next(), boost::asio::use_future);
  io_.restart();
  io_.poll();  // the body is now waiting on its timer
  std::this_thread::sleep_for(kPeriod / 2);
  // The clock restarts when the event is taken, which is no earlier than this.
  const auto published_at = std::chrono::steady_clock::now();
  // The publish comes from another thread because this one is about to be busy in run(). The event
  // and the bus are captured by reference, and the join below ends the thread before either goes
  // away.
  publisher = std::thread([&] { bus_.publish(e); });
  io_.run();
  publisher.join();
  EXPECT_EQ(text(fut.get()), event_frame(e.event_id, "heartbeat", events::serialize_engine_event(e)));
  EXPECT_EQ(text(pull(*body)), kKeepAliveFrame);
  // With a period of 150 ms the event arrives about 75 ms into the wait. A restarted clock sends
  // the next keep-alive at least 150 ms after published_at; one that kept running would send it
  // after about 75 ms and fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - published_at, kPeriod);
}

// Both routes through a real server, read with curl -N; the caller comes from
// the test header x-test-sub.
class EventStreamServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppOptions options;
    options.database_path = dir_.file("data.zarndb");
    options.access = server::testing::test_identity_layers();
    options.shutdown = std::make_shared<ShutdownSignal>();
    auto app = build_app(build_io_.get_executor(), std::move(options));
    ASSERT_TRUE(app.has_value()) << app.error();
    app_ = std::move(*app);
    server_ = std::make_unique<http::testing::TestServer>(app_->router.handler);
  }
  // The server goes first because it serves the handler taken from app_.
  void TearDown() override {
    server_.reset();
    app_.reset();
  }
  // Starts curl -N on `target` and returns once its stream has subscribed.
  std::future<http::testing::CurlResult> open_stream(const std::string& target, const std::string& sub,
                                                     const std::string& protocol = "--http1.1") {
    const std::size_t before = app_->event_bus->subscriber_count();
    // The strings are captured by value because open_stream returns while curl is still running. A
    // future from std::async also waits in its destructor, so a test has to close the bus for curl
    // to finish.
    auto run = std::async(std::launch::async, [this, target, sub, protocol] {
      return http::testing::run_curl(protocol + " -N -H 'x-test-sub: " + sub + "' '" + server_->base_url() + target +
                                         "'",
                                     20);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waiting for the subscriber count to rise ensures that events published right after this call
    // reach the stream. The ten-second deadline turns a stream that does not open into a test
    // failure instead of a hang.
    while (app_->event_bus->subscriber_count() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be
    // used in a function that returns the future.
    EXPECT_GT(app_->event_bus->subscriber_count(), before) << "the stream did not subscribe";
    return run;
  }

  // Declared first so that it is destroyed last, after the app that keeps its database file in
  // this directory.
  zarndb::testing::TempDir dir_;
  boost::asio::io_context build_io_;
  std::optional<BuiltApp> app_;
  std::unique_ptr<http::testing::TestServer> server_;
};

// Over HTTP/1.1 (chunked) and HTTP/2 (cleartext, prior knowledge).
class EventStreamWireTest : public EventStreamServerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(EventStreamWireTest, SystemEventsFramesAreByteExactOnTheWire) {
  // The %20 decodes to a space that the type list trims away, so metrics still matches. The extra
  // token parameter must be accepted without effect.
  auto stream = open_stream("/system/events?events=entries_created,%20metrics&token=ignored", kRoot, GetParam());
  EngineEvent created = EngineEvent::make("entries_created", kAlice, entries({"/docs/a.txt"}));
  EngineEvent deleted = EngineEvent::make("entries_deleted", kAlice, entries({"/docs/a.txt"}));
  EngineEvent metrics = EngineEvent::make("metrics", "system", R"({"counts":{"files":1}})");
  app_->event_bus->publish(created);
  app_->event_bus->publish(deleted);
  app_->event_bus->publish(metrics);
  // Closing ends the response, which lets curl exit and stream.get() return. The events published
  // just before must still be delivered ahead of that end.
  app_->event_bus->close();
  http::testing::CurlResult r = stream.get();
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  // The frames are spelled out instead of built with event_frame, so a change in the wire format
  // shows up here. The deleted event is missing because its type was not requested.
  EXPECT_EQ(r.body, "id: " + created.event_id + "\nevent: entries_created\ndata: " +
                        events::serialize_engine_event(created) + "\n\n" + "id: " + metrics.event_id +
                        "\nevent: metrics\ndata: " + events::serialize_engine_event(metrics) + "\n\n");
}

INSTANTIATE_TEST_SUITE_P(Protocols, EventStreamWireTest, ::testing::Values("--http1.1", "--http2-prior-knowledge"));

TEST_F(EventStreamServerTest, MyEventsCarriesOnlyTheCallersFilesShared) {
  auto alice = open_stream("/events/me", kAlice);
  // Root sees everything on /system/events but is addressed by none of these events, so its stream
  // here must end with an empty body.
  auto root = open_stream("/events/me", kRoot);
  EngineEvent to_alice = EngineEvent::make_for_recipient("files_shared", kBob, kAlice, R"({"path":"/docs/a.txt"})");
  app_->event_bus->publish(EngineEvent::make_for_recipient("files_shared", kAlice, kBob, R"({"path":"/x"})"));
  app_->event_bus->publish(EngineEvent::make("entries_created", kAlice, entries({"/docs/a.txt"})));
  app_->event_bus->publish(EngineEvent::make("heartbeat", "system", "{}"));
  // Published last, so alice's stream has to pass over a notice for bob and two events without a
  // recipient before it reaches this one.
  app_->event_bus->publish(to_alice);
  app_->event_bus->close();
  http::testing::CurlResult mine = alice.get();
  ASSERT_EQ(mine.exit_code, 0) << mine.stderr_text;
  EXPECT_EQ(mine.body, event_frame(to_alice.event_id, "files_shared", events::serialize_engine_event(to_alice)));
  http::testing::CurlResult roots = root.get();
  ASSERT_EQ(roots.exit_code, 0) << roots.stderr_text;
  EXPECT_EQ(roots.body, "");
}

TEST_F(EventStreamServerTest, AFileWriteReachesTheStreamAndARepeatedQueryKeyIsRefused) {
  auto stream = open_stream("/system/events?path_prefix=/docs", kRoot);
  http::testing::CurlResult put = http::testing::run_curl("-X PUT --data-binary 'hello' '" + server_->base_url() +
                                                          "/files/docs/a.txt'");
  EXPECT_EQ(put.status, 201) << put.body;
  app_->event_bus->close();
  http::testing::CurlResult r = stream.get();
  // The event id is not known in advance, so the frame is matched in parts: the event line with
  // the start of its data, then the path.
  EXPECT_NE(r.body.find("\nevent: entries_created\ndata: {\"event_id\":"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"path\":\"/docs/a.txt\""), std::string::npos) << r.body;

  // Giving the same key twice is an error; neither value wins. The bus is already closed at this
  // point, so the refusal does not depend on a live stream.
  http::testing::CurlResult twice =
      http::testing::run_curl("'" + server_->base_url() + "/system/events?events=a&events=b'");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `events`");
}

}  // namespace
}  // namespace zarndb::server::routes
