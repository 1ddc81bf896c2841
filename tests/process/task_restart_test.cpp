// kill -9 while a task runs: the next start puts it back to pending and runs
// it to its end, resuming after its checkpoint.

#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/process/server_process.h"
#include "zarndb-lib/core/hash.h"

namespace zarndb::process_testing {
namespace {

nlohmann::json get_json(ServerProcess& zarndb, const std::string& path) {
  const auto reply = request("GET", zarndb.url(path));
  return reply.status == 200 ? nlohmann::json::parse(reply.body, nullptr, false) : nlohmann::json();
}

// The reindex task of `dir`, polled until `done` holds (bounded).
nlohmann::json wait_for_reindex(ServerProcess& zarndb, const std::string& dir,
                                const std::function<bool(const nlohmann::json&)>& done,
                                std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const nlohmann::json list = get_json(zarndb, "/system/tasks");
    if (list.is_object()) {
      for (const auto& t : list["items"]) {
        if (t["task_type"] == "reindex" && t["args"].value("path", "") == dir && done(t)) return t;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling a server, not ordering threads
  }
  return nlohmann::json();
}

TEST(TaskRestartTest, ARunningTaskKilledWithSigkillRunsAgainAfterTheRestart) {
  zarndb::testing::TempDir dir;
  const std::vector<std::string> args = {"start",  "--auth", "disabled", "--host",     "127.0.0.1",
                                         "--port", "0",      "--database", "db.zarndb"};
  // Enough files that the reindex runs for many batches even in a fast build:
  // the poll below must find it running before its end.
  constexpr int kFiles = 5000;
  std::string id;
  {
    ServerProcess zarndb(dir.path());
    zarndb.spawn(args, {}, "killed");
    ASSERT_TRUE(zarndb.wait_until_serving());
    // One chunk, one commit of every file.
    const std::string content = R"({"title":"t"})";
    const core::Hash key = core::blake3_prefixed("chunk:", core::as_bytes(content));
    const std::string hex = core::to_hex(core::ByteView(key.data(), key.size()));
    ASSERT_EQ(request("PUT", zarndb.url("/blobs/chunks/" + hex), content).status, 201);
    nlohmann::json files = nlohmann::json::array();
    for (int i = 0; i < kFiles; ++i) {
      files.push_back({{"path", fmt::format("/docs/f{:04}.json", i)}, {"chunks", {hex}}});
    }
    http::ClientRequest commit;
    commit.method = "POST";
    commit.url = zarndb.url("/blobs/commit");
    commit.headers = {{"content-type", "application/json"}};
    commit.body = nlohmann::json{{"files", files}}.dump();
    commit.timeout = std::chrono::seconds(60);
    const auto committed = http::send(commit);
    ASSERT_TRUE(committed.has_value()) << committed.error();
    ASSERT_EQ(committed->status, 200) << committed->body;
    // Writing the configuration queues the directory's reindex.
    ASSERT_EQ(request("PUT", zarndb.url("/files/docs/.zarndb-config/indexes.json"),
                      R"({"indexes":[{"name":"title","type":"string"}]})")
                  .status,
              201);
    const nlohmann::json running = wait_for_reindex(
        zarndb, "/docs", [](const nlohmann::json& t) { return t["status"] == "running" && t.contains("progress"); },
        std::chrono::seconds(120));
    ASSERT_TRUE(running.is_object()) << "the reindex never reported progress";
    zarndb.signal(SIGKILL);
    EXPECT_EQ(zarndb.wait_exit(), std::nullopt);
    id = running["id"];
    ASSERT_LT(running["progress"].get<double>(), 1.0) << "killed before its end";
  }

  ServerProcess zarndb(dir.path());
  zarndb.spawn(args, {}, "restarted");
  ASSERT_TRUE(zarndb.wait_until_serving());
  const nlohmann::json done = wait_for_reindex(
      zarndb, "/docs", [](const nlohmann::json& t) { return t["status"] != "pending" && t["status"] != "running"; },
      std::chrono::seconds(120));
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done["id"], id);
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["checkpoint"], fmt::format("/docs/f{:04}.json", kFiles - 1));
  zarndb.signal(SIGINT);
  EXPECT_EQ(zarndb.wait_exit(), 0);
}

}  // namespace
}  // namespace zarndb::process_testing
