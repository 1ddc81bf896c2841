// Ending a running server: SIGINT or SIGTERM, idle or under load, with a
// request still in flight, and a start whose port is taken. Each ends with a
// clean database: the next start finds its header and index as written,
// without a dirty-start recovery, and every acknowledged write reads back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/process/load_client.h"
#include "tests/process/server_process.h"
#include "zarndb-lib/engine/storage/header_repair.h"

namespace zarndb::process_testing {
namespace {

// The lines of a graceful shutdown, in their order (console and log share
// standard output).
const std::vector<std::string> kShutdownSequence = {
    "Received shutdown signal",         "Waiting for background tasks to finish...",
    "Shutting down storage engine...",  "Storage engine shutdown complete",
    "ZarnDB shutting down",             "Server shut down gracefully.",
};

// Where each text first appears, in the order given; fails on a missing or
// misplaced one.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
  std::size_t from = 0;
  for (const auto& part : parts) {
    const auto at = text.find(part, from);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << part << "\n" << text;
    from = at + part.size();
  }
}

// What a start prints when it had to repair the database.
void expect_clean_open(const std::string& log) {
  for (const char* recovery : {"Dirty startup", "Corrupt or missing hot tail", "rebuilding KV index",
                               "Recovered voids via gap-scan", "Interrupted online KV expansion"}) {
    EXPECT_EQ(log.find(recovery), std::string::npos) << recovery << "\n" << log;
  }
}

class ShutdownTest : public ::testing::Test {
 protected:
  std::vector<std::string> args(std::string port = "0") {
    return {"start", "--auth", "disabled", "--host", "127.0.0.1", "--port", port, "--database", "db.zarndb"};
  }
  std::filesystem::path db() const { return dir_ / "db.zarndb"; }

  void expect_clean_header() {
    auto inspection = storage::inspect_header(db());
    ASSERT_TRUE(inspection.has_value()) << inspection.error().message();
    EXPECT_TRUE(inspection->clean);
  }

  // Starts again on the same database: no recovery, and every write reads back.
  void expect_reopens_with(const std::map<std::string, std::string>& files, const std::string& tag) {
    ServerProcess again(dir_.path());
    again.spawn(args(), {}, tag);
    ASSERT_TRUE(again.wait_until_serving());
    for (const auto& [path, content] : files) {
      const auto reply = request("GET", again.url("/files" + path));
      ASSERT_EQ(reply.status, 200) << path;
      ASSERT_EQ(reply.body, content) << path;
    }
    again.signal(SIGINT);
    EXPECT_EQ(again.wait_exit(), 0);
    expect_clean_open(again.stdout_text());
  }

  zarndb::testing::TempDir dir_;
  ServerProcess zarndb_{dir_.path()};
};

TEST_F(ShutdownTest, IdleServerStopsOnSigintAndSigterm) {
  for (int sig : {SIGINT, SIGTERM}) {
    zarndb_.spawn(args(), {}, "signal" + std::to_string(sig));
    ASSERT_TRUE(zarndb_.wait_until_serving());
    const auto before = std::chrono::steady_clock::now();
    zarndb_.signal(sig);
    EXPECT_EQ(zarndb_.wait_exit(), 0) << sig;
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5)) << "nothing to wait for";
    const std::string out = zarndb_.stdout_text();
    expect_in_order(out, kShutdownSequence);
    EXPECT_NE(out.find("uptime_seconds"), std::string::npos);
    EXPECT_TRUE(out.ends_with("Server shut down gracefully.\n")) << out;
    expect_clean_header();
  }
}

TEST_F(ShutdownTest, SigintUnderLoadEndsCleanAndKeepsEveryAcknowledgedWrite) {
  zarndb_.spawn(args());
  ASSERT_TRUE(zarndb_.wait_until_serving());
  WriteLoad load(zarndb_.url(""), {.threads = 4, .requests_per_thread = 1000, .duration = std::chrono::seconds(30)});
  ASSERT_TRUE(load.wait_for_acknowledged(200));
  zarndb_.signal(SIGINT);
  EXPECT_EQ(zarndb_.wait_exit(std::chrono::seconds(40)), 0);
  load.join();
  expect_in_order(zarndb_.stdout_text(), kShutdownSequence);
  expect_clean_header();
  const auto written = load.acknowledged();
  EXPECT_GE(written.size(), 200u);
  expect_reopens_with(written, "reopen");
}

// A disk that takes no more of the database file when the last flush comes
// (its size capped one byte short of what it is, for the server alone): the
// stop reports the failure and exits 1, not "Server shut down gracefully.",
// and the acknowledged write is there at the next start.
TEST_F(ShutdownTest, ALastFlushThatFailsIsReportedAndExitsOne) {
  // The child inherits an ignored SIGXFSZ: a write past the cap fails with
  // EFBIG instead of killing it.
  struct IgnoreFileSizeSignal {
    IgnoreFileSizeSignal() { previous = std::signal(SIGXFSZ, SIG_IGN); }
    ~IgnoreFileSizeSignal() { std::signal(SIGXFSZ, previous); }
    void (*previous)(int);
  } ignore;
  zarndb_.spawn(args());
  ASSERT_TRUE(zarndb_.wait_until_serving());
  ASSERT_EQ(request("PUT", zarndb_.url("/files/kept.txt"), "acknowledged").status, 201);
  const auto size = std::filesystem::file_size(db());
  rlimit cap{};
  ASSERT_EQ(::prlimit(zarndb_.pid(), RLIMIT_FSIZE, nullptr, &cap), 0);
  cap.rlim_cur = size - 1;
  ASSERT_EQ(::prlimit(zarndb_.pid(), RLIMIT_FSIZE, &cap, nullptr), 0);
  zarndb_.signal(SIGINT);
  EXPECT_EQ(zarndb_.wait_exit(), 1);
  const std::string out = zarndb_.stdout_text();
  expect_in_order(out, {"Received shutdown signal", "Shutting down storage engine...", "ZarnDB shutting down"});
  EXPECT_EQ(out.find("Server shut down gracefully."), std::string::npos) << out;
  EXPECT_NE(zarndb_.stderr_text().find("Error: the database was not shut down cleanly: IO error: File too large"),
            std::string::npos)
      << zarndb_.stderr_text();

  ServerProcess again(dir_.path());
  again.spawn(args(), {}, "after");
  ASSERT_TRUE(again.wait_until_serving());
  const auto reply = request("GET", again.url("/files/kept.txt"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "acknowledged");
  again.signal(SIGINT);
  EXPECT_EQ(again.wait_exit(), 0);
}

// Plain HTTP drains too: an upload still arriving when the signal comes is
// finished and stored before the engine closes.
TEST_F(ShutdownTest, RequestInFlightAtTheSignalFinishes) {
  zarndb_.spawn(args());
  ASSERT_TRUE(zarndb_.wait_until_serving());
  std::string body;
  for (int i = 0; body.size() < (3u << 20); ++i) body += "line " + std::to_string(i) + " of the slow upload\n";
  write_text(dir_ / "upload.bin", body);
  const auto code_file = dir_ / "upload.code";
  const auto trace_file = dir_ / "upload.trace";
  // About 3 s at 1 MiB/s. The server answers "100 Continue" when the route
  // asks for the body's first piece: the signal comes after that.
  auto upload = std::async(std::launch::async, [&] {
    return shell("curl -s -o /dev/null -w '%{http_code}' --limit-rate 1M -H 'Expect: 100-continue' --trace-ascii '" +
                 trace_file.string() + "' -T '" + (dir_ / "upload.bin").string() + "' " +
                 zarndb_.url("/files/slow/upload.bin") + " > '" + code_file.string() + "'");
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_text(trace_file).find("HTTP/1.1 100 Continue") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(read_text(trace_file).find("HTTP/1.1 100 Continue"), std::string::npos) << "the upload never began";
  zarndb_.signal(SIGINT);
  EXPECT_EQ(upload.get(), 0);
  EXPECT_EQ(read_text(code_file), "201");
  EXPECT_EQ(zarndb_.wait_exit(), 0);
  expect_in_order(zarndb_.stdout_text(), kShutdownSequence);
  expect_reopens_with({{"/slow/upload.bin", body}}, "reopen");
}

// HTTP/2 under load: a request the client has started is either answered or
// refused before the server began it (a GOAWAY that leaves it out); none is
// dropped while in flight.
TEST_F(ShutdownTest, SigintDuringHttp2LoadLosesNoStartedRequest) {
  if (shell("command -v h2load >/dev/null 2>&1") != 0) GTEST_SKIP() << "h2load not installed";
  zarndb_.spawn(args());
  ASSERT_TRUE(zarndb_.wait_until_serving());
  const std::string cmd = "timeout 60 h2load -n 20000 -c 16 -m 32 " + zarndb_.url("/system/health") + " 2>&1";
  FILE* h2load = ::popen(cmd.c_str(), "r");
  ASSERT_NE(h2load, nullptr);
  std::string out;
  bool signalled = false;
  char line[4096];
  while (std::fgets(line, sizeof line, h2load) != nullptr) {
    out += line;
    // Its progress lines come as requests complete: the signal lands mid-load.
    if (!signalled && std::string_view(line).starts_with("progress: 10% done")) {
      zarndb_.signal(SIGINT);
      signalled = true;
    }
  }
  ::pclose(h2load);
  ASSERT_TRUE(signalled) << out;
  EXPECT_EQ(zarndb_.wait_exit(), 0);

  static const std::regex requests(
      R"(requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored)");
  static const std::regex statuses(R"(status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, requests)) << out;
  const long started = std::stol(m[2]), done = std::stol(m[3]), succeeded = std::stol(m[4]);
  EXPECT_EQ(started, done) << out;  // none left without an end
  EXPECT_GT(succeeded, 0) << out;
  EXPECT_LT(done, 20000) << "the signal came after the load: " << out;
  ASSERT_TRUE(std::regex_search(out, m, statuses)) << out;
  EXPECT_EQ(std::stol(m[1]), succeeded) << out;
  EXPECT_EQ(std::stol(m[4]), 0) << out;
  expect_in_order(zarndb_.stdout_text(), kShutdownSequence);
}

TEST_F(ShutdownTest, TakenPortEndsWithTheEngineShutDown) {
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  EXPECT_EQ(zarndb_.run(args(port)), 1);
  ::close(blocker);
  EXPECT_EQ(zarndb_.stderr_text(),
            "Failed to bind to 127.0.0.1:" + port + ": Address already in use (os error 98)\n");
  const std::string out = zarndb_.stdout_text();
  EXPECT_EQ(out.find("Listening on"), std::string::npos);
  expect_in_order(out, {"Shutting down storage engine...", "Storage engine shutdown complete"});
  EXPECT_EQ(out.find("Server shut down gracefully."), std::string::npos);
  expect_clean_header();
  expect_reopens_with({}, "reopen");
}

TEST_F(ShutdownTest, PortZeroPrintsTheBoundPort) {
  zarndb_.spawn(args("0"));
  ASSERT_TRUE(zarndb_.wait_until_serving());
  EXPECT_NE(zarndb_.port(), 0);
  EXPECT_NE(zarndb_.stdout_text().find("Listening on http://127.0.0.1:" + std::to_string(zarndb_.port()) + "\n"),
            std::string::npos);
  zarndb_.signal(SIGINT);
  EXPECT_EQ(zarndb_.wait_exit(), 0);
}

}  // namespace
}  // namespace zarndb::process_testing
