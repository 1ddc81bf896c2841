// kill -9 in the middle of a write load: the next start recovers the
// database, and every write that was acknowledged reads back with its bytes.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/process/load_client.h"
#include "tests/process/server_process.h"

namespace zarndb::process_testing {
namespace {

struct KillCase {
  const char* name;
  int clients;
  int rounds;
  std::size_t acknowledged_before_kill;  // per round
};

class CrashRecoveryTest : public ::testing::TestWithParam<KillCase> {};

// Each round starts the server on the database the last one left, checks that
// every write acknowledged so far reads back byte-identical, puts a new load on
// it and kills it once enough writes of that load were acknowledged.
TEST_P(CrashRecoveryTest, KillUnderLoadKeepsEveryAcknowledgedWrite) {
  const KillCase c = GetParam();
  zarndb::testing::TempDir dir;
  const std::vector<std::string> args = {"start",      "--auth", "disabled", "--host",   "127.0.0.1",
                                         "--port",     "0",      "--database", "db.zarndb"};
  std::map<std::string, std::string> written;
  auto check_written = [&](ServerProcess& zarndb) {
    for (const auto& [path, content] : written) {
      const auto reply = request("GET", zarndb.url("/files" + path));
      ASSERT_EQ(reply.status, 200) << path;
      ASSERT_EQ(reply.body, content) << path;
    }
  };
  for (int round = 0; round < c.rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServerProcess zarndb(dir.path());
    zarndb.spawn(args, {}, "round" + std::to_string(round));
    ASSERT_TRUE(zarndb.wait_until_serving());
    check_written(zarndb);
    if (::testing::Test::HasFatalFailure()) return;
    WriteLoad load(zarndb.url(""), {.threads = c.clients,
                                    .requests_per_thread = 1000,
                                    .duration = std::chrono::seconds(30),
                                    .prefix = "/load/r" + std::to_string(round)});
    ASSERT_TRUE(load.wait_for_acknowledged(c.acknowledged_before_kill));
    zarndb.signal(SIGKILL);
    EXPECT_EQ(zarndb.wait_exit(), std::nullopt);
    EXPECT_EQ(zarndb.term_signal(), SIGKILL);
    load.join();
    const auto acknowledged = load.acknowledged();
    ASSERT_GE(acknowledged.size(), c.acknowledged_before_kill);
    written.insert(acknowledged.begin(), acknowledged.end());
  }

  // The lock file of the killed process does not keep the database shut.
  ServerProcess zarndb(dir.path());
  zarndb.spawn(args, {}, "recovered");
  ASSERT_TRUE(zarndb.wait_until_serving());
  check_written(zarndb);
  // New writes go on where the old ones ended.
  EXPECT_EQ(request("PUT", zarndb.url("/files/after-the-crash.txt"), "still writable").status, 201);
  zarndb.signal(SIGINT);
  EXPECT_EQ(zarndb.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Loads, CrashRecoveryTest,
                         ::testing::Values(KillCase{"FewClientsOnce", 4, 1, 300},
                                           // Group commit: many writers share each flush.
                                           KillCase{"SixtyFourClientsTwentyRounds", 64, 20, 64}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarndb::process_testing
