// `stress` run by the real executable against a started server and against
// a small HTTP peer (python3) that logs the requests it gets or never answers.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/tree/tree_fixture.h"
#include "tests/process/server_process.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/tree/directory_ops.h"

namespace zarndb::process_testing {
namespace {

constexpr const char* kPeerScript = R"PY(
import sys, threading, time
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
mode, log_path, port_path = sys.argv[1], sys.argv[2], sys.argv[3]
lock = threading.Lock()
sign_ins = [0]
class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def record(self):
        # The request line as sent: the parsed path has leading slashes collapsed.
        with lock, open(log_path, "a") as f: f.write(" ".join(self.requestline.split(" ")[:2]) + "\n")
    def drain(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
    def reply(self, code, body=b""):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        # "close": every connection carries one request.
        if mode == "close": self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
    def do_POST(self):
        self.record(); self.drain()
        with lock: sign_ins[0] += 1
        self.reply(200, b'{"token":"t%d"}' % sign_ins[0])
    def do_PUT(self):
        self.record(); self.drain()
        if mode == "hang": time.sleep(3600)
        # "expire": the first token stops working; only a new sign-in helps.
        if mode == "expire" and self.headers.get("Authorization") == "Bearer t1":
            return self.reply(401, b'{"error":"expired"}')
        self.reply(201)
    def do_GET(self):
        self.record()
        if mode == "hang": time.sleep(3600)
        self.reply(200, b"x")
server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(port_path + ".tmp", "w") as f: f.write(str(server.server_address[1]))
import os; os.rename(port_path + ".tmp", port_path)
server.serve_forever()
)PY";

// The python3 peer as a child process, killed at the end.
class Peer {
 public:
  Peer(const std::filesystem::path& dir, const std::string& mode) : log_(dir / ("peer-" + mode + ".log")) {
    const auto script = dir / "peer.py", port = dir / ("peer-" + mode + ".port");
    write_text(script, kPeerScript);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("python3", "python3", script.c_str(), mode.c_str(), log_.c_str(), port.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !std::filesystem::exists(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port_ = read_text(port);
  }
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  std::string url() const { return "http://127.0.0.1:" + port_; }
  std::vector<std::string> requests() const { return split_lines(read_text(log_)); }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::string port_;
};

class StressCommandTest : public ::testing::Test {
 protected:
  std::optional<int> stress(const std::vector<std::string>& args) {
    std::vector<std::string> all{"stress"};
    all.insert(all.end(), args.begin(), args.end());
    return child_.run(all, {{"ZARNDB_API_KEY", std::nullopt}});
  }
  std::string out() const { return child_.stdout_text(); }
  std::string err() const { return child_.stderr_text(); }

  zarndb::testing::TempDir dir_;
  ServerProcess child_{dir_.path()};
};

TEST_F(StressCommandTest, AgainstAServer) {
  ServerProcess server(dir_.path());
  server.spawn({"start", "--auth", "self", "--host", "127.0.0.1", "--port", "0", "--database", "db.zarndb"}, {},
               "server");
  ASSERT_TRUE(server.wait_until_serving());
  const auto keys = framed_keys(server.stdout_text());
  ASSERT_EQ(keys.size(), 1u);
  const std::string target = server.url("");

  ASSERT_EQ(stress({"-t", target, "-a", keys[0], "-c", "2", "-d", "1s", "-o", "write", "-f", "2kb"}), 0) << err();
  EXPECT_TRUE(out().starts_with("Authenticating with " + target + "...\nAuthenticated successfully.\n"
                                "Starting stress test: 2 workers, 1.0s duration, write operation, 2.0 KB file size\n"))
      << out();
  std::smatch m;
  const std::string report = out();
  ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(  Write Operations:   (\d+)\n)"))) << report;
  EXPECT_GT(std::stoul(m[1]), 0u);
  EXPECT_NE(report.find("  Errors:  0 (0.00%)\n"), std::string::npos) << report;

  EXPECT_EQ(stress({"-t", target, "-a", keys[0], "-d", "1s", "-o", "read", "-p", "/nothing-here"}), 0);
  EXPECT_EQ(err(), "Warning: Failed to list directory '/nothing-here': directory listing failed with status 404 "
                   "Not Found\nRun a write stress test first to create files.\n");
  EXPECT_EQ(out().find("Results"), std::string::npos) << out();

  EXPECT_EQ(stress({"-t", target, "-a", "zarn_k_0000000000000000_00", "-d", "1s"}), 1);
  EXPECT_TRUE(err().starts_with("Stress test failed: authentication failed with status 401 Unauthorized: ")) << err();
  EXPECT_EQ(out(), "Authenticating with " + target + "...\n");

  server.signal(SIGINT);
  ASSERT_EQ(server.wait_exit(), 0);
  // Every file written has a UUID for a name and the size asked for.
  auto db = tree::testing::must(database::Database::open(dir_ / "db.zarndb"));
  ASSERT_TRUE(db);
  tree::DirectoryOps ops(db->tree());
  auto children = ops.list_directory("/stress-test");
  ASSERT_TRUE(children);
  EXPECT_EQ(children->size(), std::stoul(m[1]));
  for (const auto& c : *children) {
    EXPECT_TRUE(std::regex_match(c.name, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << c.name;
    EXPECT_EQ(c.total_size, 2048u) << c.name;
  }
}

TEST_F(StressCommandTest, WritesAndMixedRunsListNothingAndTargetsAreUsedAsTyped) {
  Peer peer(dir_.path(), "ok");
  ASSERT_EQ(stress({"-t", peer.url() + "/", "-a", "k", "-c", "1", "-d", "0.3s", "-o", "write"}), 0) << err();
  ASSERT_EQ(stress({"-t", peer.url(), "-a", "k", "-c", "2", "-d", "0.3s", "-o", " MIXED "}), 0) << err();
  EXPECT_NE(out().find(", 0.3s duration,  MIXED  operation, "), std::string::npos) << out();
  EXPECT_NE(out().find("  Operation:    mixed\n"), std::string::npos) << out();
  const auto requests = peer.requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests.front(), "POST //auth/token");
  std::size_t double_slash_puts = 0;
  for (const auto& r : requests) {
    EXPECT_NE(r, "GET /files/stress-test/") << "no listing outside a read run";
    if (std::regex_match(r, std::regex("PUT //files/stress-test/[0-9a-f-]{36}"))) ++double_slash_puts;
  }
  EXPECT_GT(double_slash_puts, 0u);
}

TEST_F(StressCommandTest, ATokenRefusedMidRunIsRenewedOnce) {
  Peer peer(dir_.path(), "expire");
  ASSERT_EQ(stress({"-t", peer.url(), "-a", "k", "-c", "2", "-d", "0.5s", "-o", "write"}), 0) << err();
  std::size_t sign_ins = 0;
  for (const auto& r : peer.requests()) sign_ins += r == "POST /auth/token";
  EXPECT_EQ(sign_ins, 2u);
  std::smatch m;
  const std::string report = out();
  ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(  Write Operations:   (\d+)\n[^]*  Errors:  (\d+) )")))
      << report;
  EXPECT_GE(std::stoul(m[2]), 1u);
  EXPECT_LT(std::stoul(m[2]), std::stoul(m[1])) << "writes succeed with the new token";
}

TEST_F(StressCommandTest, ConnectionsThePeerClosesAreReplacedWithoutStalling) {
  // Every answer closes its connection: the next request goes out on a new
  // one, mostly under the descriptor number just closed, and must be watched
  // afresh, else it fails only 30 s past the deadline.
  Peer peer(dir_.path(), "close");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(stress({"-t", peer.url(), "-a", "k", "-c", "2", "-d", "0.5s", "-o", "write"}), 0) << err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  std::smatch m;
  const std::string report = out();
  ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(  Write Operations:   (\d+)\n)"))) << report;
  EXPECT_GE(std::stoul(m[1]), 10u) << "one request per connection, one after the other";
  EXPECT_NE(report.find("  Errors:  0 (0.00%)\n"), std::string::npos) << report;
}

TEST_F(StressCommandTest, APeerThatNeverAnswersStillEndsTheRun) {
  Peer peer(dir_.path(), "hang");
  const auto start = std::chrono::steady_clock::now();
  child_.spawn({"stress", "-t", peer.url(), "-a", "k", "-c", "2", "-d", "1s", "-o", "write"});
  ASSERT_EQ(child_.wait_exit(std::chrono::seconds(60)), 0) << err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
  EXPECT_NE(out().find("  Write Operations:   2\n"), std::string::npos) << out();
  EXPECT_NE(out().find("  Errors:  2 (100.00%)\n"), std::string::npos) << out();
}

TEST_F(StressCommandTest, OptionsAreCheckedInOrderBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-d", "5x", "-f", "bad"}, "invalid duration format: '5x'. Expected a suffix of 's', 'm', or 'h' (e.g., '30s', "
                                  "'5m', '1h')"},
      {{"-f", "0b"}, "file size must be positive"},
      {{"-o", "writes"}, "invalid operation type: 'writes'. Expected 'write', 'read', or 'mixed'"},
      {{"-c", "0"}, "concurrency must be at least 1"},
      {{"-c", "10001"}, "concurrency must be at most 10000"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"-t", "http://127.0.0.1:9", "-a", "k"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(stress(args), 1) << c.error;
    EXPECT_EQ(err(), "Stress test failed: " + c.error + "\n");
    EXPECT_EQ(out(), "");
  }
}

}  // namespace
}  // namespace zarndb::process_testing
