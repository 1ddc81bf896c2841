// Replication services of the real executable: a node joining another with
// --join and pulling from it, --join refusals, and one real 30 s cycle of the
// sync loop beside the heartbeat, both seen on /system/events.

#include <signal.h>

#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/process/server_process.h"
#include "tests/support/fake_member.h"

namespace zarndb::process_testing {
namespace {

using nlohmann::json;

// Starts real server processes, talks to them over HTTP and checks what they print, store and
// report. start_args gives every server that must come up a port of the system's choosing, call
// sends one request, and token_for turns an API key into the bearer token that later calls carry.
// The join tests pair a node with a second process or with a FakeMember that answers from a
// script. The event stream test records the stream to a file with curl and reads it only after
// curl has ended.
std::vector<std::string> start_args(const std::string& db, std::vector<std::string> more = {}) {
  std::vector<std::string> args{"start", "--auth", "self", "--host", "127.0.0.1", "--port", "0", "--database", db};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

http::ClientResponse call(const std::string& method, const std::string& url, const std::string& token,
                          std::string body = {}) {
  http::ClientRequest r;
  r.method = method;
  r.url = url;
  r.body = std::move(body);
  r.timeout = std::chrono::seconds(30);
  if (!token.empty()) r.headers.emplace_back("authorization", "Bearer " + token);
  if (!r.body.empty()) r.headers.emplace_back("content-type", "application/json");
  auto reply = http::send(r);
  // A request that got no answer becomes a default response, so it fails at the caller's status
  // check instead of needing a check of its own.
  return reply ? *reply : http::ClientResponse{};
}

std::string token_for(const ServerProcess& node, const std::string& api_key) {
  auto r = call("POST", node.url("/auth/token"), "", json({{"api_key", api_key}}).dump());
  // EXPECT rather than ASSERT, since a fatal assertion cannot leave a function that returns a
  // value.
  EXPECT_EQ(r.status, 200) << r.body;
  return json::parse(r.body, nullptr, false).value("token", "");
}

// The data lines of an event stream, as events.
std::vector<json> stream_events(const std::string& text) {
  std::vector<json> out;
  for (const std::string& line : split_lines(text)) {
    if (!line.starts_with("data: ")) continue;
    json e = json::parse(line.substr(6), nullptr, false);
    // Lines that do not parse are dropped; the last one may be cut short when curl stops in the
    // middle of the stream.
    if (!e.is_discarded()) out.push_back(std::move(e));
  }
  return out;
}

TEST(ClusterProcess, AJoinedNodeSharesTheKeyAndPullsFromItsMember) {
  zarndb::testing::TempDir dir;
  ServerProcess a(dir.path());
  a.spawn(start_args("a.zarndb"), {}, "a");
  ASSERT_TRUE(a.wait_until_serving());
  const auto keys = framed_keys(a.stdout_text());
  ASSERT_EQ(keys.size(), 1u);
  const std::string root_a = token_for(a, keys[0]);
  // Written before B exists, so B can only get the file by pulling it.
  ASSERT_EQ(call("PUT", a.url("/files/docs/hello.txt"), root_a, "from a").status, 201);

  ServerProcess b(dir.path());
  // A only has to record the advertised address; the test pulls from A to B and never needs A to
  // reach B. The trailing slash is there to be stripped, as the check of A's peer list shows.
  b.spawn(start_args("b.zarndb", {"--join", a.url(""), "--join-token", keys[0], "--advertise-url",
                                  "http://127.0.0.1:9/"}),
          {}, "b");
  ASSERT_TRUE(b.wait_until_serving());
  EXPECT_NE(b.stdout_text().find("Cluster join complete. Adopting shared signing key.\n"), std::string::npos);
  // B's own root key until A's key records came over with the first pull.
  const auto b_keys = framed_keys(b.stdout_text());
  ASSERT_EQ(b_keys.size(), 1u);
  // B's first pull must be authorized with B's own key, because A's key records arrive only with
  // that pull.
  auto trigger = call("POST", b.url("/sync/trigger?force_activate=true"), token_for(b, b_keys[0]));
  ASSERT_EQ(trigger.status, 200) << trigger.body;
  EXPECT_EQ(json::parse(trigger.body)["results"][0]["ok"], true) << trigger.body;
  // Now a token of A's root key works on B.
  auto status = call("GET", b.url("/sync/status"), root_a);
  ASSERT_EQ(status.status, 200) << status.body;
  const json s = json::parse(status.body);
  const json a_status = json::parse(call("GET", a.url("/sync/status"), root_a).body);
  ASSERT_EQ(s["peer_count"], 1);
  EXPECT_EQ(s["peers"][0]["node_id"], a_status["node_id"]);
  EXPECT_EQ(s["peers"][0]["address"], a.url(""));
  EXPECT_EQ(s["peers"][0]["label"], "Join target");
  // A admitted B under the advertised address.
  ASSERT_EQ(a_status["peer_count"], 1);
  EXPECT_EQ(a_status["peers"][0]["address"], "http://127.0.0.1:9");

  // Read from B with A's token: both the file and the right to read it came over with the pull.
  auto read = call("GET", b.url("/files/docs/hello.txt"), root_a);
  EXPECT_EQ(read.body, "from a");
  for (ServerProcess* p : {&a, &b}) {
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(), 0);
  }
}

TEST(ClusterProcess, AFailedJoinEndsTheStartAndCreatesNoDatabase) {
  zarndb::testing::TempDir dir;
  zarndb::testing::FakeMember member(dir.path());
  ASSERT_TRUE(member.up());
  // The refusal is scripted, so its status and body can be matched word for word in the error B
  // prints.
  member.set({{"/sync/join", {{"status", 429}, {"body", "slow down"}}}});
  ServerProcess b(dir.path());
  // The port is fixed here because it appears in the default advertised URL, both in the warning
  // and in the join request.
  const auto code = b.run({"start", "--auth", "self", "--host", "127.0.0.1", "--port", "6830", "--database",
                           "b.zarndb", "--join", member.url(), "--join-token", "bearer"});
  EXPECT_EQ(code, 1);
  const std::string err = b.stderr_text();
  EXPECT_NE(err.find("Warning: --advertise-url not set; advertising http://localhost:6830 to the join target. The "
                     "peer will be unable to reach this node from a different host. Pass --advertise-url "
                     "https://your-host:6830 on a multi-host cluster.\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Error: --join failed: status 429 Too Many Requests: slow down\n"), std::string::npos) << err;
  // The join is settled before the database is created, so a failed start leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "b.zarndb"));
  const auto sent = member.requests();
  // Exactly one request: the 429 is not retried.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>()), json({{"node_url", "http://localhost:6830"}}));
}

// One real cycle: the loop's second tick, 30 s after the start, pulls the
// peer activated in between, fails, and says so; the heartbeat beats on its
// 15 s slots with this node's id meanwhile.
TEST(ClusterProcess, TheLoopsSecondTickAndTheHeartbeatOnTheEventStream) {
  zarndb::testing::TempDir dir;
  ServerProcess a(dir.path());
  // The peer's address is on loopback at port 1, where no server is expected, so pulls from it
  // fail.
  a.spawn(start_args("a.zarndb", {"--peers", "http://127.0.0.1:1"}), {}, "a");
  ASSERT_TRUE(a.wait_until_serving());
  const auto started = std::chrono::steady_clock::now();
  const auto keys = framed_keys(a.stdout_text());
  ASSERT_EQ(keys.size(), 1u);
  const std::string root = token_for(a, keys[0]);
  const json status = json::parse(call("GET", a.url("/sync/status"), root).body);
  // Kept as decimal text because the metric labels below contain it in that form; it is read as an
  // unsigned 64-bit number.
  const std::string peer = std::to_string(status["peers"][0]["node_id"].get<std::uint64_t>());
  // Activates the peer so that the loop's next tick tries it. The request itself answers 200
  // although its pull fails.
  ASSERT_EQ(call("POST", a.url("/sync/trigger?force_activate=true"), root).status, 200);

  const auto body = dir / "stream.txt";
  // 36 seconds leave some room after the tick at 30 s, and -N makes curl write events as they
  // arrive. The call blocks for the whole window.
  const int code = shell("curl -sS -N --max-time 36 -H 'Authorization: Bearer " + root + "' -o '" + body.string() +
                         "' '" + a.url("/system/events?events=heartbeat,syncs_failed,syncs_completed") + "'");
  EXPECT_EQ(code, 28);  // curl's time-out: the stream was open all along
  const auto events = stream_events(read_text(body));
  std::set<std::uint64_t> slots;
  int beats = 0;
  std::vector<json> failed;
  for (const json& e : events) {
    const json payload = e["payload"];
    if (e["event_type"] == "heartbeat") {
      ++beats;
      const std::uint64_t intent = payload["clock"]["intent_time"].get<std::uint64_t>();
      // Slots are multiples of 15,000 ms on the clock, not counted from the start of the server:
      // 1,700,000,010,000 is one, since it is 113,333,334 times 15,000.
      EXPECT_EQ(intent % 15000, 0u);
      EXPECT_TRUE(slots.insert(intent).second) << "two beats for one slot";
      EXPECT_EQ(payload["clock"]["node_id"], status["node_id"]);
      // A beat may be built late but not before the slot it stands for.
      EXPECT_GE(payload["clock"]["construct_time"].get<std::uint64_t>(), intent);
    } else if (e["event_type"] == "syncs_failed") {
      failed.push_back(e);
    }
  }
  // Any window of 36 seconds contains at least two multiples of 15, wherever it begins.
  EXPECT_GE(beats, 2);
  // The set is sorted, so neighbours are successive slots, and a difference of 30,000 would mean a
  // skipped beat.
  for (auto it = slots.begin(); it != slots.end() && std::next(it) != slots.end(); ++it) {
    EXPECT_EQ(*std::next(it) - *it, 15000u);
  }
  // The trigger's own failure is not the loop's; the 30 s tick is.
  ASSERT_EQ(failed.size(), 1u) << read_text(body);
  EXPECT_EQ(failed[0]["user_id"], "sync");
  EXPECT_EQ(failed[0]["payload"]["peer_node_id"].get<std::uint64_t>(), std::stoull(peer));
  // Still 1 although the trigger failed earlier: only the loop's own failure is counted, and the
  // metrics below must agree.
  EXPECT_EQ(failed[0]["payload"]["consecutive_failures"], 1);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

  const std::string metrics = call("GET", a.url("/system/metrics"), root).body;
  EXPECT_NE(metrics.find("zarndb_sync_cycles_total{peer=\"" + peer + "\",result=\"failure\"} 1"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("zarndb_sync_consecutive_failures{peer=\"" + peer + "\"} 1"), std::string::npos);
  a.signal(SIGINT);
  EXPECT_EQ(a.wait_exit(), 0);
  // Both services announce their end on standard output, which is complete once the process has
  // exited.
  EXPECT_NE(a.stdout_text().find("Sync loop shutting down"), std::string::npos);
  EXPECT_NE(a.stdout_text().find("Heartbeat shutting down"), std::string::npos);
}

}  // namespace
}  // namespace zarndb::process_testing
