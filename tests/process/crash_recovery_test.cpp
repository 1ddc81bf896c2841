// kill -9 in the middle of a write load: the next start recovers the
// database, and every write that was acknowledged reads back with its bytes.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/process/load_client.h"
#include "tests/process/server_process.h"

namespace zarndb::process_testing {
namespace {

TEST(CrashRecoveryTest, KillUnderLoadKeepsEveryAcknowledgedWrite) {
  zarndb::testing::TempDir dir;
  const std::vector<std::string> args = {"start",      "--auth", "disabled", "--host",   "127.0.0.1",
                                         "--port",     "0",      "--database", "db.zarndb"};
  std::map<std::string, std::string> written;
  {
    ServerProcess zarndb(dir.path());
    zarndb.spawn(args, {}, "crashed");
    ASSERT_TRUE(zarndb.wait_until_serving());
    WriteLoad load(zarndb.url(""), {.threads = 4, .requests_per_thread = 1000, .duration = std::chrono::seconds(30)});
    ASSERT_TRUE(load.wait_for_acknowledged(300));
    zarndb.signal(SIGKILL);
    EXPECT_EQ(zarndb.wait_exit(), std::nullopt);
    EXPECT_EQ(zarndb.term_signal(), SIGKILL);
    load.join();
    written = load.acknowledged();
  }
  ASSERT_GE(written.size(), 300u);

  // The lock file of the killed process does not keep the database shut.
  ServerProcess zarndb(dir.path());
  zarndb.spawn(args, {}, "recovered");
  ASSERT_TRUE(zarndb.wait_until_serving());
  for (const auto& [path, content] : written) {
    const auto reply = request("GET", zarndb.url("/files" + path));
    ASSERT_EQ(reply.status, 200) << path;
    ASSERT_EQ(reply.body, content) << path;
  }
  // New writes go on where the old ones ended.
  EXPECT_EQ(request("PUT", zarndb.url("/files/after-the-crash.txt"), "still writable").status, 201);
  zarndb.signal(SIGINT);
  EXPECT_EQ(zarndb.wait_exit(), 0);
}

}  // namespace
}  // namespace zarndb::process_testing
