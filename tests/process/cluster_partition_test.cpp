// Three real nodes in a network namespace of the test's own: B and C join A,
// each pulls the other two, and bounded writers change own and shared paths
// on all three while C is cut off (a drop rule on its port), then stopped,
// then killed and restarted. After healing the three hold the same files;
// every acknowledged write survives, lost to a later write, or is named by a
// conflict record that restores it; nothing deleted comes back.

#include <sched.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/process/server_process.h"

namespace zarndb::process_testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Enters a fresh network namespace on the calling thread (and the children
// it forks) and returns to the old one when it goes.
class OwnNetwork {
 public:
  OwnNetwork() {
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      refused_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    if (shell("ip link set lo up") != 0) refused_ = "ip link set lo up failed";
  }
  ~OwnNetwork() {
    if (entered_) (void)::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
  }
  const std::string& refused() const { return refused_; }

 private:
  int original_ = -1;
  bool entered_ = false;
  std::string refused_;
};

constexpr int kPorts[] = {17001, 17002, 17003};
const char* const kNames[] = {"A", "B", "C"};

// The address peers use, and the one the test's writers use: a drop rule on
// 127.0.0.1:port cuts the node off from its peers but not from its writer.
std::string peer_url(int i) { return "http://127.0.0.1:" + std::to_string(kPorts[i]); }
std::string client_url(int i) { return "http://127.0.0.2:" + std::to_string(kPorts[i]); }

http::ClientResponse call(const std::string& method, const std::string& url, const std::string& token,
                          std::string body = {}, std::chrono::milliseconds timeout = 30s) {
  http::ClientRequest r;
  r.method = method;
  r.url = url;
  r.body = std::move(body);
  r.timeout = timeout;
  r.connect_timeout = timeout;
  r.use_proxy = false;
  if (!token.empty()) r.headers.emplace_back("authorization", "Bearer " + token);
  if (!r.body.empty() && r.body.front() == '{') r.headers.emplace_back("content-type", "application/json");
  auto reply = http::send(r);
  return reply ? *reply : http::ClientResponse{};
}

struct Op {
  std::uint64_t seq = 0;  // order of sending, over all writers
  int node = 0;
  bool put = true;
  std::string path;
  std::string content;
  bool acked = false;
};

class ClusterPartitionTest : public ::testing::Test {
 protected:
  std::vector<std::string> args(int i, bool join) {
    std::vector<std::string> a{"start", "--auth", "self", "--host", "0.0.0.0", "--port", std::to_string(kPorts[i]),
                               "--database", std::string(kNames[i]) + ".zarndb"};
    if (join) {
      a.insert(a.end(), {"--join", peer_url(0), "--join-token", key_, "--advertise-url", peer_url(i)});
    }
    return a;
  }
  EnvChanges env() const { return {{"ZARNDB_ALLOW_UNAUTHENTICATED_PUBLIC_BIND", std::nullopt}}; }
  bool start(int i, bool join, const std::string& tag) {
    nodes_[i] = std::make_unique<ServerProcess>(dir_.path());
    nodes_[i]->spawn(args(i, join), env(), tag);
    return nodes_[i]->wait_until_serving();
  }

  // Runs `count` operations on node i: own files, some deleted again, and shared ones.
  void writer(int i, int from, int count) {
    for (int n = from; n < from + count; ++n) {
      Op op;
      op.node = i;
      if (n % 4 == 3) {
        op.put = false;
        op.path = "/own/" + std::string(kNames[i]) + "/f" + std::to_string(n - 2);
      } else {
        op.path = n % 3 == 0 ? "/shared/s" + std::to_string(n % 5) : "/own/" + std::string(kNames[i]) + "/f" + std::to_string(n);
        op.content = std::string(kNames[i]) + "-" + std::to_string(n);
      }
      op.seq = seq_.fetch_add(1);
      const auto r = call(op.put ? "PUT" : "DELETE", client_url(i) + "/files" + op.path, token_, op.content, 5s);
      op.acked = op.put ? r.status == 201 || r.status == 200 : r.status == 200 || r.status == 204;
      std::lock_guard lock(mu_);
      ops_.push_back(std::move(op));
    }
  }

  // path -> content of every user file under /own and /shared on node i.
  std::map<std::string, std::string> files_of(int i) {
    std::map<std::string, std::string> out;
    for (const char* dir : {"/own", "/shared"}) {
      auto listed = call("GET", client_url(i) + "/files" + dir + "?depth=-1", token_);
      if (listed.status != 200) continue;
      const json doc = json::parse(listed.body, nullptr, false);
      std::vector<const json*> stack{&doc};
      while (!stack.empty()) {
        const json* v = stack.back();
        stack.pop_back();
        if (v->is_array()) {
          for (const json& e : *v) stack.push_back(&e);
        } else if (v->is_object()) {
          if (v->contains("path") && v->value("entry_type", 0) == 2) {
            const std::string path = (*v)["path"].get<std::string>();
            out[path] = call("GET", client_url(i) + "/files" + path, token_).body;
          }
          for (const auto& [k, member] : v->items()) {
            if (member.is_structured()) stack.push_back(&member);
          }
        }
      }
    }
    return out;
  }

  // One trigger on every node; false when a pull failed.
  bool sync_round() {
    bool ok = true;
    for (int i = 0; i < 3; ++i) {
      auto r = call("POST", client_url(i) + "/sync/trigger", token_);
      const json reply = json::parse(r.body, nullptr, false);
      if (r.status != 200 || reply.value("peers_failed", 1) != 0 || reply.value("peers_synced", 0) != 2) {
        ok = false;
        last_round_ = std::string(kNames[i]) + ": " + r.body;
      }
    }
    return ok;
  }
  // Rounds until one is clean (a pull of the loop may hold a slot).
  bool clean_round(int tries = 5) {
    for (int t = 0; t < tries; ++t) {
      if (sync_round()) return true;
    }
    return false;
  }

  zarndb::testing::TempDir dir_;
  std::unique_ptr<ServerProcess> nodes_[3];
  std::string key_, token_;
  std::string last_round_;  // the last trigger reply that was not clean
  std::atomic<std::uint64_t> seq_{0};
  std::mutex mu_;
  std::vector<Op> ops_;
};

TEST_F(ClusterPartitionTest, ConvergesAfterACutStopAndKillWithoutLosingAcknowledgedWrites) {
  OwnNetwork net;
  if (!net.refused().empty()) GTEST_SKIP() << "this machine refuses network namespaces: " << net.refused();
  ASSERT_EQ(shell("nft add table inet zarndb_cut"), 0) << "nft is missing: run scripts/install-deps.sh";

  ASSERT_TRUE(start(0, false, "a0"));
  const auto keys = framed_keys(nodes_[0]->stdout_text());
  ASSERT_EQ(keys.size(), 1u);
  key_ = keys[0];
  auto exchanged = call("POST", client_url(0) + "/auth/token", "", json({{"api_key", key_}}).dump());
  ASSERT_EQ(exchanged.status, 200) << exchanged.body;
  token_ = json::parse(exchanged.body)["token"];
  // No route out of the namespace: an address off this host is refused before any attempt.
  EXPECT_EQ(call("POST", client_url(0) + "/sync/peers", token_, R"({"address":"http://192.0.2.1"})").status, 400);

  ASSERT_TRUE(start(1, true, "b0"));
  ASSERT_TRUE(start(2, true, "c0"));
  // B and C learn of each other and pull once, with their own root keys: A's
  // key records reach them with that first pull.
  for (int i : {1, 2}) {
    const auto own = framed_keys(nodes_[i]->stdout_text());
    ASSERT_EQ(own.size(), 1u);
    auto r = call("POST", client_url(i) + "/auth/token", "", json({{"api_key", own[0]}}).dump());
    const std::string token = json::parse(r.body, nullptr, false).value("token", "");
    ASSERT_EQ(call("POST", client_url(i) + "/sync/peers", token, json({{"address", peer_url(3 - i)}}).dump()).status,
              201);
    r = call("POST", client_url(i) + "/sync/trigger?force_activate=true", token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["forced_active"].size(), 2u) << kNames[i] << r.body;
  }
  auto forced = call("POST", client_url(0) + "/sync/trigger?force_activate=true", token_);
  ASSERT_EQ(forced.status, 200) << forced.body;
  EXPECT_EQ(json::parse(forced.body)["forced_active"].size(), 2u) << forced.body;
  // From here on a token of A's root key is used on all three.
  for (int i : {1, 2}) ASSERT_EQ(call("GET", client_url(i) + "/sync/status", token_).status, 200) << kNames[i];

  auto run_writers = [&](std::vector<int> which, int from, int count) {
    std::vector<std::thread> threads;
    for (int i : which) threads.emplace_back([this, i, from, count] { writer(i, from, count); });
    for (auto& t : threads) t.join();
  };
  run_writers({0, 1, 2}, 0, 24);
  ASSERT_TRUE(clean_round()) << last_round_;

  // Cut: nothing reaches C's port on the peers' address.
  ASSERT_EQ(shell("nft add chain inet zarndb_cut out '{ type filter hook output priority 0; }' && "
                  "nft add rule inet zarndb_cut out ip daddr 127.0.0.1 tcp dport " + std::to_string(kPorts[2]) +
                  " drop"),
            0);
  run_writers({0, 1, 2}, 24, 24);
  (void)sync_round();  // A and B fail to reach C, C still pulls
  // Stopped: C takes no writes; A's and B's go on.
  nodes_[2]->signal(SIGSTOP);
  run_writers({0, 1}, 48, 12);
  // Killed; healed; started again (it takes writes at once and pulls from its
  // stored cursors without a trigger) while A and B go on writing.
  nodes_[2]->signal(SIGKILL);
  (void)nodes_[2]->wait_exit(10s);
  ASSERT_EQ(shell("nft delete table inet zarndb_cut"), 0);
  ASSERT_TRUE(start(2, false, "c1"));
  run_writers({0, 1, 2}, 60, 12);

  bool converged = false;
  for (int round = 0; round < 10 && !converged; ++round) {
    const bool clean = sync_round();
    const auto a = files_of(0);
    converged = clean && a == files_of(1) && a == files_of(2) && sync_round() && a == files_of(0);
  }
  ASSERT_TRUE(converged) << "the three nodes never held the same files; " << last_round_;
  const auto final_files = files_of(0);
  ASSERT_FALSE(final_files.empty());

  // Every acknowledged PUT: final, overwritten by a later write to its path,
  // or lost to a conflict on its node, whose record restores it.
  std::map<std::string, std::uint64_t> last_seq;
  for (const Op& op : ops_) last_seq[op.path] = std::max(last_seq[op.path], op.seq);
  std::vector<const Op*> conflicted;
  for (const Op& op : ops_) {
    if (!op.acked) continue;
    auto it = final_files.find(op.path);
    if (!op.put) {
      EXPECT_EQ(it, final_files.end()) << op.path << " was deleted by " << kNames[op.node] << " and is back";
      continue;
    }
    if (it != final_files.end() && it->second == op.content) continue;
    if (last_seq[op.path] > op.seq) continue;
    conflicted.push_back(&op);
  }
  for (const Op* op : conflicted) {
    SCOPED_TRACE(op->path + " = " + op->content + " on " + kNames[op->node]);
    auto record = call("GET", client_url(op->node) + "/sync/conflicts" + op->path, token_);
    EXPECT_EQ(record.status, 200) << "an acknowledged write is lost without a conflict record";
  }
  if (!conflicted.empty()) {
    const Op* op = conflicted.front();
    auto resolved = call("POST", client_url(op->node) + "/sync/resolve" + op->path, token_, R"({"pick":"loser"})");
    EXPECT_EQ(resolved.status, 200) << resolved.body;
    EXPECT_EQ(call("GET", client_url(op->node) + "/files" + op->path, token_).body, op->content);
  }
  for (auto& n : nodes_) {
    n->signal(SIGINT);
    EXPECT_EQ(n->wait_exit(), 0);
  }
}

}  // namespace
}  // namespace zarndb::process_testing
