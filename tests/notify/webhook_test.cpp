// Webhooks: the registry's reading rules, matching, the signature, and
// deliveries to a local receiver that checks them, with the dispatcher
// following a real bus and reloading a real registry file.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/test_server.h"
#include "tests/support/temp_dir.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/live_tree.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/notify/webhook.h"

namespace zarndb::notify {
namespace {

// Builds an event in the shared, read-only form. The user is fixed at "u" because the cases vary
// only the type and the payload.
std::shared_ptr<const events::PublishedEvent> published(std::string type, std::string payload) {
  return std::make_shared<const events::PublishedEvent>(events::EngineEvent::make(std::move(type), "u", payload));
}

// Unknown keys are ignored at both levels, a missing active means true, and a null path_prefix is
// the same as none.
TEST(WebhookRegistry, ReadingRules) {
  auto good = parse_webhook_registry(R"({"extra":1,"webhooks":[
      {"id":"a","url":"https://h/x","events":["entries_created"],"secret":"s","x":true},
      {"id":"b","url":"not a url","events":[],"path_prefix":null,"secret":"","active":false},
      {"id":"c","url":"https://h","events":["t"],"path_prefix":"/docs","secret":"k"}]})");
  ASSERT_TRUE(good.has_value()) << good.error().message;
  ASSERT_EQ(good->webhooks.size(), 3u);
  EXPECT_TRUE(good->webhooks[0].active);
  EXPECT_FALSE(good->webhooks[0].path_prefix.has_value());
  EXPECT_FALSE(good->webhooks[1].active);
  EXPECT_EQ(good->webhooks[1].url, "not a url");  // not checked when read
  EXPECT_EQ(good->webhooks[2].path_prefix, "/docs");

  // Syntax means the text is not one JSON document; Shape means it is, but a required key is
  // missing or has the wrong type.
  struct Bad {
    const char* text;
    RegistryError::Kind kind;
  };
  // Text after a complete document is a Syntax error. The secret may be empty but must be present,
  // and one event that is not a string spoils the whole registry.
  for (const Bad& b : std::vector<Bad>{
           {"{", RegistryError::Kind::Syntax},
           {"{\"webhooks\":[]} x", RegistryError::Kind::Syntax},
           {"[]", RegistryError::Kind::Shape},
           {"{}", RegistryError::Kind::Shape},
           {R"({"webhooks":[{"url":"u","events":[],"secret":""}]})", RegistryError::Kind::Shape},
           {R"({"webhooks":[{"id":"a","url":"u","events":["t"]}]})", RegistryError::Kind::Shape},
           {R"({"webhooks":[{"id":"a","url":"u","events":"t","secret":""}]})", RegistryError::Kind::Shape},
           {R"({"webhooks":[{"id":"a","url":"u","events":[1],"secret":""}]})", RegistryError::Kind::Shape},
           {R"({"webhooks":[{"id":"a","url":"u","events":[],"secret":"","active":"yes"}]})",
            RegistryError::Kind::Shape},
       }) {
    auto r = parse_webhook_registry(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error().kind, b.kind) << b.text;
  }
}

TEST(WebhookRegistry, SerialisedWithSecretsMaskedOnRequest) {
  WebhookRegistry r;
  // One hook with a secret and one without, so that both masking outcomes appear in the same
  // output.
  r.webhooks.push_back({"a", "https://h", {"t"}, std::nullopt, "hush", true});
  r.webhooks.push_back({"b", "https://h", {}, "/p", "", false});
  const std::string masked = serialize_webhook_registry(r, true);
  EXPECT_EQ(masked.find("hush"), std::string::npos);
  EXPECT_NE(masked.find("\"secret\": \"********\""), std::string::npos);
  // An empty secret is not masked, so a reader can still tell that none is set.
  EXPECT_NE(masked.find("\"secret\": \"\""), std::string::npos);
  // Without masking, writing and reading back must give an equal registry, including the absent
  // prefix and the inactive flag.
  EXPECT_EQ(parse_webhook_registry(serialize_webhook_registry(r, false)).value(), r);
}

// A hook matches when it is active, lists the exact event type and, if it has a prefix, the event
// passes that prefix.
TEST(WebhookMatching, TheMatchingTable) {
  const WebhookConfig created{"w", "https://h", {"entries_created"}, std::nullopt, "", true};
  const WebhookConfig docs{"w", "https://h", {"entries_created", "versions_created"}, "/docs", "", true};
  WebhookConfig inactive = created;
  inactive.active = false;
  const WebhookConfig none{"w", "https://h", {}, std::nullopt, "", true};
  // An empty prefix is not the same as no prefix: every path begins with it, but at least one
  // entry is still needed, so an empty entries array does not match.
  const WebhookConfig empty_prefix{"w", "https://h", {"entries_created"}, "", "", true};
  struct Case {
    const char* what;
    // A reference to one of the hooks above, which therefore have to outlive the table.
    const WebhookConfig& hook;
    std::shared_ptr<const events::PublishedEvent> event;
    bool matches;
  };
  // The prefix is compared as bytes, not as path segments: "/docsarchive/a" starts with "/docs"
  // and matches, while "/doc" is too short. A payload without an entries key passes whatever the
  // prefix, as the versions_created row shows; a single fitting entry among several is enough.
  const std::vector<Case> cases = {
      {"listed type", created, published("entries_created", R"({"entries":[{"path":"/a"}]})"), true},
      {"other type", created, published("entries_deleted", R"({"entries":[{"path":"/a"}]})"), false},
      {"case-sensitive", created, published("Entries_Created", "{}"), false},
      {"inactive", inactive, published("entries_created", "{}"), false},
      {"empty list", none, published("entries_created", "{}"), false},
      {"one entry under the prefix", docs, published("entries_created", R"({"entries":[{"path":"/a"},{"path":"/docs/x"}]})"),
       true},
      {"no entry under the prefix", docs, published("entries_created", R"({"entries":[{"path":"/doc"}]})"), false},
      {"byte prefix", docs, published("entries_created", R"({"entries":[{"path":"/docsarchive/a"}]})"), true},
      {"no entries pass the prefix", docs, published("versions_created", R"({"versions":[]})"), true},
      {"empty entries do not", empty_prefix, published("entries_created", R"({"entries":[]})"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(webhook_matches(c.hook, *c.event), c.matches) << c.what;

  // The registry path may be any of the entries, here the second. A deletion of the file does not
  // count, nor does the path outside an entries array.
  EXPECT_TRUE(is_registry_reload(
      *published("entries_created", R"({"entries":[{"path":"/x"},{"path":"/.zarndb-config/webhooks.json"}]})")));
  EXPECT_FALSE(is_registry_reload(*published("entries_deleted", R"({"entries":[{"path":"/.zarndb-config/webhooks.json"}]})")));
  EXPECT_FALSE(is_registry_reload(*published("entries_created", R"({"path":"/.zarndb-config/webhooks.json"})")));
}

// The signature is "sha256=" followed by the digest in lowercase hex, checked against fixed
// answers so that a receiver using another HMAC implementation gets the same text.
TEST(WebhookSignature, HmacSha256KnownAnswers) {
  // RFC 4231, test case 2.
  EXPECT_EQ(webhook_signature("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(webhook_signature("", ""), "sha256=b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // A key longer than the block is hashed first (RFC 4231, test case 6).
  EXPECT_EQ(webhook_signature(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "sha256=60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// User info and fragment are dropped, and the query is replaced by an ellipsis (U+2026) after its
// question mark, so a log still shows that there was one. A URL with none of these is logged
// unchanged.
TEST(WebhookLogging, LoggedUrlsLoseUserInfoAndQuery) {
  EXPECT_EQ(loggable_url("https://user:pw@hooks.example/in?token=abc#f"), "https://hooks.example/in?\xE2\x80\xA6");
  EXPECT_EQ(loggable_url("http://127.0.0.1:8080/hook"), "http://127.0.0.1:8080/hook");
}

// What the local receiver saw of one POST.
struct Received {
  std::string method, path, body;
  // The values of four request headers; a header that was not sent is recorded as an empty string.
  std::string content_type, signature, event_type, delivery;
};

// An HTTP endpoint on 127.0.0.1 answering each POST with the next status of
// its script (the last one repeated), recording every request.
class Receiver {
 public:
  explicit Receiver(std::vector<int> statuses)
      : statuses_(std::move(statuses)), server_([this](http::Request& r) { return handle(r); }) {}

  std::string url(const std::string& path = "/hook") const { return server_.base_url() + path; }
  // Waits (bounded) for `n` requests and returns what has arrived.
  std::vector<Received> wait_for(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    // On a timeout the wait simply ends, and the copy returned may hold fewer than n requests, so
    // callers check its size.
    cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  http::Task<http::Response> handle(http::Request& r) {
    // The body is read before the lock is taken, so the mutex is not held while the coroutine is
    // suspended.
    auto body = co_await r.read_body();
    Received got;
    got.method = r.method;
    got.path = r.path;
    if (body) got.body = std::string(core::as_chars(*body));
    got.content_type = std::string(r.headers.get("content-type").value_or(""));
    got.signature = std::string(r.headers.get("x-zarndb-signature").value_or(""));
    got.event_type = std::string(r.headers.get("x-zarndb-event").value_or(""));
    got.delivery = std::string(r.headers.get("x-zarndb-delivery").value_or(""));
    int status;
    {
      std::lock_guard lock(mu_);
      // The number of requests recorded so far picks the answer. With {500, 503, 200}, requests 1
      // to 3 use indexes 0, 1 and 2, and a fourth gets min(3, 2) = 2, so 200 again. The script
      // must not be empty, since size() - 1 would wrap around.
      status = statuses_[std::min(got_.size(), statuses_.size() - 1)];
      // Appended under the same lock as the lookup, so two requests at once cannot take the same
      // place in the script.
      got_.push_back(std::move(got));
    }
    // Waiters wake before the answer is sent, so a recorded request does not mean that the sender
    // has finished with it. Tests that need this wait on the outcomes.
    cv_.notify_all();
    co_return http::Response::text(status, "ok");
  }

  std::vector<int> statuses_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> got_;
  // Declared last, so the state that handle() uses exists before the server can call it and is
  // destroyed only after the server.
  http::testing::TestServer server_;
};

// Finished deliveries, for the tests to wait on.
struct Outcomes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, bool>> done;  // webhook id, delivered
  void add(const std::string& id, bool delivered) {
    {
      std::lock_guard lock(mu);
      done.emplace_back(id, delivered);
    }
    cv.notify_all();
  }
  std::vector<std::pair<std::string, bool>> wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    // Returns after 20 seconds even if fewer deliveries have finished; the caller sees this from
    // the size of the copy.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return done.size() >= n; });
    return done;
  }
};

// Runs the dispatcher on its own thread against a real database. Events go from bus_ through the
// dispatcher to the delivery pool, which reports each finished delivery to outcomes_. Tests call
// start(), then configure(), then publish.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::Database::create(dir_.file("data.zarndb"));
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = std::move(*db);
    engine_ = db_->shared_engine();
  }
  void start(DeliveryOptions options = {}) {
    // These two settings and the callback replace whatever the caller passed; other options, such
    // as max_attempts, are kept. The short backoff keeps retries from slowing the tests.
    options.first_backoff = std::chrono::milliseconds(1);
    options.timeout = std::chrono::milliseconds(5'000);
    options.on_finished = [this](const WebhookConfig& w, const events::EngineEvent&, bool delivered) {
      outcomes_.add(w.id, delivered);
    };
    deliveries_ = std::make_unique<WebhookDeliveries>(options);
    // Subscribed before the thread starts, so an event published right after start() returns is
    // not missed.
    auto sub = bus_->subscribe();
    dispatcher_ = std::jthread([this, sub](std::stop_token stop) {
      run_webhook_dispatcher(sub, db_, *deliveries_, stop);
    });
  }
  void TearDown() override {
    // The order matters: the dispatcher uses the pool and the database, so it is joined first,
    // then the pool is stopped, and the engine shuts down last.
    dispatcher_.request_stop();
    // Not joinable when a test never called start().
    if (dispatcher_.joinable()) dispatcher_.join();
    if (deliveries_) deliveries_->stop();
    if (engine_) (void)engine_->shutdown();
  }
  // Stores the registry as the webhook route does (announced on the bus).
  void configure(const std::string& json) {
    auto registry = parse_webhook_registry(json);
    ASSERT_TRUE(registry.has_value()) << registry.error().message;
    logging::Capture* c = &logs_;
    // Counted before the store, because the reload can happen on the other thread before the store
    // returns.
    const std::size_t before = c->count("Webhook config reloaded");
    // The context carries the bus, so the write is announced there, and that event makes the
    // dispatcher reload.
    ASSERT_TRUE(store_webhook_registry(db_->tree(), events::RequestContext::for_user("root", bus_), *registry));
    // The dispatcher reloads while reading the write's own event.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waiting for the log line makes sure that events published after configure() are matched
    // against the new registry. The deadline turns a missing reload into a failure instead of a
    // hang.
    while (c->count("Webhook config reloaded") == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_GT(c->count("Webhook config reloaded"), before);
  }

  logging::Capture logs_;
  zarndb::testing::TempDir dir_;
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<storage::StorageEngine> engine_;
  std::shared_ptr<events::EventBus> bus_ = std::make_shared<events::EventBus>();
  // Declared before the pool and so destroyed after it, as the pool's callback writes here.
  Outcomes outcomes_;
  std::unique_ptr<WebhookDeliveries> deliveries_;
  // Declared last, so it is destroyed first; a jthread asks its thread to stop and joins it while
  // the members it uses still exist.
  std::jthread dispatcher_;
};

TEST_F(DispatcherTest, TheReceiverRecomputesTheSignatureOfTheRawBody) {
  Receiver receiver({200});
  start();
  // Both hooks point at the same receiver under different paths, so the path of a request tells
  // which secret must have signed it.
  configure(R"({"webhooks":[{"id":"one","url":")" + receiver.url() +
            R"(","events":["entries_created"],"secret":"s3cret"},)"
            R"({"id":"two","url":")" + receiver.url("/other") +
            R"(","events":["entries_created"],"secret":"other"}]})");
  // The registry write itself is delivered to nobody.
  events::EngineEvent event = events::EngineEvent::make("entries_created", "alice", R"({"entries":[{"path":"/a"}]})");
  bus_->publish(event);
  const auto got = receiver.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  // Serialised again on this side: the request body must be byte for byte the event's JSON, since
  // the signature covers exactly those bytes.
  const std::string body = events::serialize_engine_event(event);
  for (const Received& r : got) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.event_type, "entries_created");
    EXPECT_EQ(r.delivery, event.event_id);
    // The two requests may arrive in either order, so the secret is chosen by path and not by
    // position.
    EXPECT_EQ(r.signature, webhook_signature(r.path == "/hook" ? "s3cret" : "other", r.body)) << r.path;
  }
  EXPECT_NE(got[0].signature, got[1].signature);
  // Waits until both deliveries are reported finished, so that the log lines about them are
  // covered by the search for the secret.
  outcomes_.wait_for(2);
  for (const auto& rec : logs_.records()) {
    EXPECT_EQ(rec.message.find("s3cret"), std::string::npos);
    for (const auto& f : rec.fields) EXPECT_EQ(f.value.find("s3cret"), std::string::npos) << f.name;
  }
}

// The script fails twice and then succeeds, so one event leads to three requests, two failure
// lines and one delivered line.
TEST_F(DispatcherTest, AnAnswerOutsideTwoHundredIsRetriedWithTheSameDelivery) {
  Receiver receiver({500, 503, 200});
  start();
  configure(R"({"webhooks":[{"id":"flaky","url":")" + receiver.url() + R"(","events":["metrics"],"secret":""}]})");
  events::EngineEvent event = events::EngineEvent::make("metrics", "system", "{}");
  bus_->publish(event);
  // The callback runs once per delivery and not per attempt: three requests, one outcome.
  const auto done = outcomes_.wait_for(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].second);
  const auto got = receiver.wait_for(3);
  ASSERT_EQ(got.size(), 3u);
  for (const Received& r : got) {
    // The delivery header repeats the event's id on each attempt, which lets a receiver recognise
    // a repeat.
    EXPECT_EQ(r.delivery, event.event_id);
    EXPECT_EQ(r.signature, webhook_signature("", r.body));
  }
  EXPECT_EQ(logs_.count("Webhook delivery failed"), 2u);
  EXPECT_EQ(logs_.count("Webhook delivered"), 1u);
  std::vector<std::string> statuses;
  for (const auto& rec : logs_.records()) {
    if (rec.message == "Webhook delivery failed") statuses.push_back(rec.get("status"));
  }
  // The status is logged with its reason phrase, in the order of the attempts.
  EXPECT_EQ(statuses, (std::vector<std::string>{"500 Internal Server Error", "503 Service Unavailable"}));
}

TEST_F(DispatcherTest, RetriesAreBoundedAndRefusedTargetsAreFailures) {
  Receiver receiver({500});
  DeliveryOptions options;
  options.max_attempts = 3;
  start(options);
  // The second hook never reaches the network: plain http to an address that is not loopback is
  // already refused by the URL check. It still has to end as a failed delivery, like the one that
  // is answered with 500 each time.
  configure(R"({"webhooks":[{"id":"down","url":")" + receiver.url() + R"(","events":["tasks_failed"],"secret":""},)"
            R"({"id":"private","url":"http://10.1.2.3/hook","events":["tasks_failed"],"secret":""}]})");
  bus_->publish(events::EngineEvent::make("tasks_failed", "system", "{}"));
  const auto done = outcomes_.wait_for(2);
  ASSERT_EQ(done.size(), 2u);
  // The outcomes can come in either order; both must be false, so the ids need no checking.
  EXPECT_FALSE(done[0].second);
  EXPECT_FALSE(done[1].second);
  // Both deliveries have finished by now, so a fourth attempt would already have been recorded.
  // Exactly 3 therefore proves the bound.
  EXPECT_EQ(receiver.wait_for(3).size(), 3u);
  EXPECT_EQ(logs_.count("Webhook delivery abandoned"), 2u);
  bool refused_logged = false;
  for (const auto& rec : logs_.records()) {
    if (rec.message == "Webhook delivery failed" && rec.get("webhook_id") == "private") {
      // A hook that was never tried would leave the flag false, so this checks both that the
      // failure was logged and its reason.
      refused_logged = rec.get("error").starts_with("URL must use HTTPS");
    }
  }
  EXPECT_TRUE(refused_logged);
}

TEST_F(DispatcherTest, WithoutARegistryNothingIsDeliveredAndALagIsLogged) {
  Receiver receiver({200});
  // Stored without an announcement before the dispatcher starts: loaded at start.
  WebhookRegistry registry;
  registry.webhooks.push_back({"w", receiver.url(), {"versions_created"}, std::nullopt, "", true});
  // Room for 4 events: the 6 heartbeats published below before anyone reads push out the 2 oldest,
  // which is the "missed" figure.
  bus_ = std::make_shared<events::EventBus>(4);
  // Built by hand because start() would launch a dispatcher thread, while this test runs the
  // dispatcher on its own thread.
  DeliveryOptions options;
  options.on_finished = [this](const WebhookConfig& w, const events::EngineEvent&, bool delivered) {
    outcomes_.add(w.id, delivered);
  };
  deliveries_ = std::make_unique<WebhookDeliveries>(options);
  auto sub = bus_->subscribe();
  for (int i = 0; i < 6; ++i) bus_->publish(events::EngineEvent::make("heartbeat", "system", "{}"));
  // Closing the bus is what ends the dispatcher below. It first reads what is still queued, and
  // the empty stop token passed to it can never ask for a stop.
  bus_->close();
  run_webhook_dispatcher(sub, db_, *deliveries_, {});
  EXPECT_EQ(logs_.count("Webhook dispatcher lagged, skipped events"), 1u);
  for (const auto& rec : logs_.records()) {
    if (rec.message == "Webhook dispatcher lagged, skipped events") {
      EXPECT_EQ(rec.get("missed"), "2");
    }
  }
  EXPECT_EQ(logs_.count("EventBus closed, webhook dispatcher shutting down"), 1u);
  EXPECT_TRUE(outcomes_.done.empty());  // nothing was handed to the pool

  // Now with the registry stored silently: a matching event is delivered.
  ASSERT_TRUE(store_webhook_registry(db_->tree(), events::RequestContext::system(), registry));
  // A fresh bus is needed, as the first one is closed. The event is queued before the dispatcher
  // runs, so the registry must be loaded at its start, before the first event is matched.
  auto bus = std::make_shared<events::EventBus>();
  auto second = bus->subscribe();
  bus->publish(events::EngineEvent::make("versions_created", "root", R"({"versions":[]})"));
  bus->close();
  run_webhook_dispatcher(second, db_, *deliveries_, {});
  // The dispatcher only hands the delivery to the pool and may return before it is done, hence the
  // wait. The same pool serves both runs.
  EXPECT_EQ(outcomes_.wait_for(1).size(), 1u);
  EXPECT_EQ(receiver.wait_for(1).size(), 1u);
}

}  // namespace
}  // namespace zarndb::notify
