// The health decision from the stored peer list and signing key, and the
// exact reply of GET /system/health.

#include <string>

#include <gtest/gtest.h>

#include "tests/server/app_fixture.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/server/routes/system.h"
#include "zarndb-lib/server/system_records.h"

namespace zarndb::server::testing {
namespace {

// Checks how a node's health follows from three facts: whether peers are stored, whether the
// signing key is usable and whether a peer is failing. The pure decision function is tested first,
// then the same rules through a real database and the HTTP route. Fixture tests write records
// straight into the tree and read them back through the health report, the route or the record
// readers. The sync failure test builds its own apps, since it needs an injected file opener and a
// second start on the same file.
TEST(HealthDecision, ClusterWithoutKeyIsUnhealthyElseDegradedPeersElseHealthy) {
  struct Case {
    bool cluster, key_ok, peers_degraded;
    HealthStatus expected;
  };
  // Outside a cluster the key does not matter: the first two rows differ only in key_ok and both
  // are healthy. In a cluster a missing key outranks failing peers, so {true, false, true} is
  // Unhealthy and not Degraded.
  const Case cases[] = {
      {false, false, false, HealthStatus::Healthy},   {false, true, false, HealthStatus::Healthy},
      {false, false, true, HealthStatus::Degraded},   {true, true, false, HealthStatus::Healthy},
      {true, true, true, HealthStatus::Degraded},     {true, false, false, HealthStatus::Unhealthy},
      {true, false, true, HealthStatus::Unhealthy},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_health(c.cluster, c.key_ok, c.peers_degraded), c.expected)
        << c.cluster << c.key_ok << c.peers_degraded;
  }
  EXPECT_EQ(health_status_text(HealthStatus::Healthy), "healthy");
  EXPECT_EQ(health_status_text(HealthStatus::Degraded), "degraded");
  EXPECT_EQ(health_status_text(HealthStatus::Unhealthy), "unhealthy");
}

class HealthTest : public AppFixture {
 protected:
  void SetUp() override { build(); }
  // Writes through the tree as the system context, without going through HTTP. A failed ASSERT
  // here only returns from this helper: the test is marked failed but carries on.
  void store(std::string_view path, const std::string& content) {
    tree::DirectoryOps ops(app_->database->tree());
    auto r = ops.store_file(events::RequestContext::system(), path, core::as_bytes(content), std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
};

TEST_F(HealthTest, AFreshStandaloneNodeAnswersTheExactReply) {
  http::Response response = get("/system/health");
  EXPECT_EQ(response.status, 200);
  // The whole body is compared as text, so the field order counts, and a new version number has to
  // be changed in each literal of these tests.
  EXPECT_EQ(body_text(response), R"({"status":"healthy","version":"0.9.5"})");
  EXPECT_EQ(response.headers.get("content-type").value_or(""), "application/json");
  EXPECT_EQ(node_mode(app_->database->tree()), "standalone");
}

TEST_F(HealthTest, StoredPeersAndTheSigningKeyDecideTheStatus) {
  struct Case {
    const char* name;
    // nullopt stores no peer list at all, which differs from storing an empty or unreadable one.
    std::optional<std::string> peers;
    // Only the length varies; the key itself is the letter k repeated.
    std::optional<std::size_t> key_size;
    bool peers_degraded;
    HealthStatus expected;
  };
  const std::string one_peer = R"({"$v":0,"peers":[{"node_id":7,"address":"http://10.0.0.2:6830"}]})";
  // The 31 and 32 byte rows pin the shortest accepted key. An empty list, text that is not JSON
  // and an object without peers all count as no cluster, so the missing key does no harm there.
  const Case cases[] = {
      {"cluster, no key", one_peer, std::nullopt, false, HealthStatus::Unhealthy},
      {"cluster, 31-byte key", one_peer, 31, false, HealthStatus::Unhealthy},
      {"cluster, 32-byte key", one_peer, 32, false, HealthStatus::Healthy},
      {"cluster, 64-byte key", one_peer, 64, false, HealthStatus::Healthy},
      {"cluster, key, failing peer", one_peer, 32, true, HealthStatus::Degraded},
      {"cluster, no key, failing peer", one_peer, std::nullopt, true, HealthStatus::Unhealthy},
      {"empty list", std::string(R"({"peers":[]})"), std::nullopt, false, HealthStatus::Healthy},
      {"unreadable list", std::string("not json"), std::nullopt, false, HealthStatus::Healthy},
      {"list without peers", std::string(R"({"$v":0})"), std::nullopt, false, HealthStatus::Healthy},
      {"standalone, failing peer", std::nullopt, std::nullopt, true, HealthStatus::Degraded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a fresh database.
    app_.reset();
    // The app is released before its file is removed; without the removal, build() would open the
    // peers and key left by the previous case.
    std::filesystem::remove(dir_.file("data.zarndb"));
    build();
    if (c.peers) store(kPeerListPath, *c.peers);
    if (c.key_size) store(std::string(kSystemConfigDir) + "jwt_signing_key", std::string(*c.key_size, 'k'));
    EXPECT_EQ(build_health_report(app_->database->tree(), c.peers_degraded), c.expected);
    // The route always answers 200 with the status in the body.
    if (!c.peers_degraded) {
      // The request has no way to carry the peers_degraded flag, so cases that set it are checked
      // through build_health_report alone.
      http::Response response = get("/system/health");
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(body_text(response), std::string("{\"status\":\"") +
                                         std::string(health_status_text(c.expected)) + "\",\"version\":\"0.9.5\"}");
    }
  }
}

// One failed sync of the database file: that write and every later one fail
// with the I/O error, the node reports itself unhealthy, and a restart on the
// same file writes again.
TEST(HealthAfterASyncFailure, WritesFailUntilTheDatabaseIsReopenedAndHealthSaysSo) {
  zarndb::testing::TempDir dir;
  // Shared with the file opener, so the test can arm a failure after the database is already open.
  auto plan = std::make_shared<core::FaultPlan>();
  auto start = [&](core::FileOpener opener) {
    boost::asio::io_context io;
    AppOptions options;
    options.database_path = dir.file("data.zarndb");
    options.shutdown = std::make_shared<ShutdownSignal>();
    options.file_opener = std::move(opener);
    auto app = build_app(io.get_executor(), std::move(options));
    // EXPECT is used because ASSERT needs a function that returns void; callers get nullopt and
    // stop on their own ASSERT.
    EXPECT_TRUE(app.has_value()) << app.error();
    return app ? std::optional<BuiltApp>(std::move(*app)) : std::nullopt;
  };
  auto health = [](BuiltApp& app) {
    http::Request request = make_request("GET", "/system/health");
    return body_text(run_task(app.router.handler(request)));
  };
  auto store = [](BuiltApp& app, const std::string& path) {
    tree::DirectoryOps ops(app.database->tree());
    // The temporary string lives until the end of the full expression, so the bytes stay valid
    // during the call.
    return ops.store_file(events::RequestContext::system(), path, core::as_bytes(std::string("content")),
                          std::nullopt);
  };
  {
    // The enclosing block ends this app's life before the second start opens the same file.
    auto app = start(core::fault_file_opener(plan));
    ASSERT_TRUE(app);
    ASSERT_TRUE(store(*app, "/before.txt"));
    EXPECT_EQ(health(*app), R"({"status":"healthy","version":"0.9.5"})");

    plan->fail_next_syncs = 1;
    auto failed = store(*app, "/during.txt");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "IO error: injected sync failure");
    // The single injected failure is used up here, so the errors below come from the database
    // holding on to the first one and not from the plan.
    ASSERT_EQ(plan->fail_next_syncs.load(), 0);
    // The disk answers again; the database does not write again.
    for (const char* path : {"/after-1.txt", "/after-2.txt"}) {
      auto later = store(*app, path);
      ASSERT_FALSE(later) << path;
      EXPECT_EQ(later.error().message(), "IO error: injected sync failure") << path;
    }
    EXPECT_EQ(health(*app), R"({"status":"unhealthy","version":"0.9.5"})");
  }
  // The default opener leaves the plan out, so this start shows what the file itself holds.
  auto app = start(core::default_file_opener());
  ASSERT_TRUE(app);
  EXPECT_EQ(health(*app), R"({"status":"healthy","version":"0.9.5"})");
  EXPECT_TRUE(store(*app, "/reopened.txt"));
  tree::DirectoryOps ops(app->database->tree());
  EXPECT_TRUE(ops.read_file("/before.txt"));
}

TEST_F(HealthTest, SystemRecordsReadBackWhatWasStored) {
  // An absent value is a success holding nullopt, not an error; value() would throw on an error.
  EXPECT_EQ(read_config_value(app_->database->tree(), "absent").value(), std::nullopt);
  store(std::string(kSystemConfigDir) + "some_value", "abc");
  auto value = read_config_value(app_->database->tree(), "some_value");
  ASSERT_TRUE(value.has_value());
  ASSERT_TRUE(value->has_value());
  EXPECT_EQ(core::as_chars(**value), "abc");
  // The entries are empty objects, so the count comes from the length of the array and not from
  // the peers' fields.
  store(kPeerListPath, R"({"peers":[{},{},{}]})");
  EXPECT_EQ(read_peer_count(app_->database->tree()).value(), 3u);
  // A bare array is refused with an error and is not counted as two peers.
  store(kPeerListPath, R"([1,2])");
  EXPECT_FALSE(read_peer_count(app_->database->tree()).has_value());
}

}  // namespace
}  // namespace zarndb::server::testing
