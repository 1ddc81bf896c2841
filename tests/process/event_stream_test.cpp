// The event services of the real executable: a stream follows writes, and
// Ctrl-C ends the stream cleanly and stops the sampler, the pulse and the
// webhook dispatcher without waiting out the server's grace period.

#include <signal.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/process/server_process.h"

namespace zarndb::process_testing {
namespace {

TEST(EventServicesProcess, AStreamFollowsWritesAndEndsWithTheShutdownSignal) {
  zarndb::testing::TempDir dir;
  ServerProcess zarndb(dir.path());
  zarndb.spawn({"start", "--auth", "disabled", "--host", "127.0.0.1", "--port", "0", "--database", "db.zarndb"});
  ASSERT_TRUE(zarndb.wait_until_serving());

  const auto body = dir / "stream.txt";
  auto stream = std::async(std::launch::async, [&] {
    return shell("curl -sS -N --max-time 60 -o '" + body.string() + "' '" +
                 zarndb.url("/system/events?events=entries_created") + "' 2>'" + (dir / "curl.err").string() + "'");
  });
  // Writes until one of them reaches the stream (it subscribes when curl's request arrives).
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    ASSERT_EQ(request("PUT", zarndb.url("/files/docs/f" + std::to_string(i) + ".txt"), "x").status, 201);
    seen = read_text(body).find("\"path\":\"/docs/f") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(seen) << read_text(body);
  EXPECT_NE(read_text(body).find("\nevent: entries_created\ndata: {\"event_id\":\""), std::string::npos);

  const auto signalled = std::chrono::steady_clock::now();
  zarndb.signal(SIGINT);
  EXPECT_EQ(zarndb.wait_exit(), 0);
  // The stream ended with the bus, not with the server's 10 s grace.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(8));
  EXPECT_EQ(stream.get(), 0) << read_text(dir / "curl.err");
  const std::string out = zarndb.stdout_text();
  for (const char* line : {"Rate sampler shutting down", "Metrics pulse shutting down"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // Whichever it saw first: the signal or the closed bus.
  EXPECT_TRUE(out.find("Webhook dispatcher shutting down (cancelled)") != std::string::npos ||
              out.find("EventBus closed, webhook dispatcher shutting down") != std::string::npos)
      << out;
}

}  // namespace
}  // namespace zarndb::process_testing
