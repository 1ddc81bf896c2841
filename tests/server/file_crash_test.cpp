// A server process killed with SIGKILL in the middle of a 50 MB PUT: after
// the restart the path holds the old version or nothing (or, once the 201 was
// sent, the new one), never a part of the upload. The server runs in a child
// process started afresh from this test binary, so that it shares no threads
// or pools with the test process.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/http/test_server.h"
#include "tests/support/temp_dir.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/storage/engine_counters.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/server/build_app.h"

extern char** environ;

namespace zarndb::server {
namespace {

constexpr const char* kDbVar = "ZARNDB_CRASH_TEST_DB";
constexpr const char* kPortFileVar = "ZARNDB_CRASH_TEST_PORT_FILE";
constexpr const char* kPath = "/crash/big.bin";
constexpr std::size_t kBigSize = 50u << 20;

std::string patterned(std::size_t size, std::uint32_t seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 7;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = char(x >> 24);
  }
  return s;
}

// The child's side: serve the database until killed (two minutes at most).
TEST(FileCrashChild, DISABLED_ServeUntilKilled) {
  const char* db = std::getenv(kDbVar);
  const char* port_file = std::getenv(kPortFileVar);
  if (db == nullptr || port_file == nullptr) GTEST_SKIP() << "run by FileCrashTest only";
  boost::asio::io_context io;
  AppOptions options;
  options.database_path = db;
  options.shutdown = std::make_shared<ShutdownSignal>();
  auto app = build_app(io.get_executor(), std::move(options));
  ASSERT_TRUE(app.has_value()) << app.error();
  std::thread ticker([&io] { io.run(); });  // the engine flush ticker runs as in the real server
  http::testing::TestServer server(app->router.handler, http::ServerOptions{}, 4);
  {
    const std::string tmp = std::string(port_file) + ".tmp";
    std::ofstream(tmp) << server.port();
    std::filesystem::rename(tmp, port_file);
  }
  for (int i = 0; i < 1200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  options.shutdown->trigger();
  io.stop();
  ticker.join();
}

class FileCrashTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (child_ > 0) kill_child();
    if (HasFailure()) std::cerr << "child log:\n" << http::testing::read_file_text(dir_.file("child.log")) << "\n";
  }

  // Starts this binary again as the serving child; returns its port.
  std::uint16_t start_child() {
    const auto port_file = dir_.file("port");
    std::filesystem::remove(port_file);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Everything the child needs is made before the fork: between fork and
    // exec it only duplicates a descriptor and executes.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kDbVar) + "=" + dir_.file("data.zarndb").string());
    env_text.push_back(std::string(kPortFileVar) + "=" + port_file.string());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=FileCrashChild.DISABLED_ServeUntilKilled";
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::string argv0 = self;
    char* argv[] = {argv0.data(), filter.data(), disabled.data(), nullptr};
    const int log_fd = ::open(dir_.file("child.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    child_ = ::fork();
    if (child_ == 0) {
      if (log_fd >= 0) {
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
      }
      ::execve(self.c_str(), argv, envp.data());
      ::_exit(127);
    }
    if (log_fd >= 0) ::close(log_fd);
    for (int i = 0; i < 300; ++i) {
      if (std::filesystem::exists(port_file)) {
        return static_cast<std::uint16_t>(std::stoi(http::testing::read_file_text(port_file)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the child never reported its port";
    return 0;
  }
  void kill_child() {
    ::kill(child_, SIGKILL);
    int status = 0;
    ::waitpid(child_, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended on its own with status " << WEXITSTATUS(status);
    child_ = -1;
  }

  // Sends a PUT of `body` declaring its full length, stopping after `send_bytes`.
  // With `wait_reply`, waits for the status line and returns it.
  std::optional<int> put_partially(http::testing::RawConnection& conn, const std::string& body,
                                   std::size_t send_bytes, bool wait_reply) {
    std::string head = std::string("PUT /files") + kPath + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
    EXPECT_TRUE(conn.send(head));
    for (std::size_t at = 0; at < send_bytes;) {
      const std::size_t n = std::min<std::size_t>(send_bytes - at, 1 << 20);
      if (!conn.send(std::string_view(body).substr(at, n))) break;
      at += n;
    }
    if (!wait_reply) return std::nullopt;
    auto response = conn.read_response(std::chrono::milliseconds(60000));
    if (!response || response->size() < 12) return 0;
    return std::stoi(response->substr(9, 3));
  }

  // What the database holds at the path after the kill, read by a fresh open.
  std::optional<std::string> stored_after_restart() {
    auto db = database::Database::open(dir_.file("data.zarndb"));
    EXPECT_TRUE(db.has_value()) << db.error().message();
    if (!db) return std::nullopt;
    tree::DirectoryOps ops((*db)->tree());
    chunks_after_restart_ = (*db)->engine().counters()->get(storage::Counter::Chunks);
    auto record = ops.get_file_record(kPath);
    EXPECT_TRUE(record.has_value()) << record.error().message();
    if (!record || !*record) return std::nullopt;
    auto bytes = ops.read_file(kPath);
    EXPECT_TRUE(bytes.has_value()) << "a stored version must read back whole: " << bytes.error().message();
    if (!bytes) return std::string("<unreadable>");
    EXPECT_EQ((*record)->total_size, bytes->size());
    return std::string(bytes->begin(), bytes->end());
  }

  // Waits until the database file has stopped growing (the server stored
  // what it received) for a few polls; bounded, so a loaded machine gets
  // the time it needs and an idle one none to spare.
  void wait_until_stored() {
    const auto path = dir_.file("data.zarndb");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::uintmax_t last = 0;
    int quiet = 0;
    while (quiet < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::error_code ec;
      const std::uintmax_t size = std::filesystem::file_size(path, ec);
      quiet = !ec && size == last ? quiet + 1 : 0;
      last = ec ? 0 : size;
    }
  }

  zarndb::testing::TempDir dir_;
  pid_t child_ = -1;
  std::uint64_t chunks_after_restart_ = 0;  // chunk entries the reopened database holds
};

TEST_F(FileCrashTest, AKilledUploadLeavesTheOldVersionOrNothingNeverAPartialFile) {
  const std::string old_version = patterned(300000, 1);
  const std::string new_version = patterned(kBigSize, 2);

  // No file before: a killed upload leaves nothing.
  {
    SCOPED_TRACE("first upload killed half-way");
    http::testing::RawConnection conn(start_child());
    ASSERT_TRUE(conn.connected());
    put_partially(conn, new_version, kBigSize / 2, false);
    wait_until_stored();
    kill_child();
    EXPECT_EQ(stored_after_restart(), std::nullopt);
    // The server was storing the body when it died: its chunks are there,
    // only no record names them.
    EXPECT_GT(chunks_after_restart_, 0u);
  }
  // Store the old version and see it survive a kill.
  {
    http::testing::RawConnection conn(start_child());
    ASSERT_TRUE(conn.connected());
    ASSERT_EQ(put_partially(conn, old_version, old_version.size(), true), 201);
    kill_child();
    ASSERT_EQ(stored_after_restart(), old_version);
  }
  struct Round {
    const char* name;
    std::size_t sent;
  };
  for (const Round& round : {Round{"a tenth sent", kBigSize / 10}, Round{"all but one byte sent", kBigSize - 1},
                             Round{"all but one chunk sent", kBigSize - tree::kChunkSize}}) {
    SCOPED_TRACE(round.name);
    http::testing::RawConnection conn(start_child());
    ASSERT_TRUE(conn.connected());
    put_partially(conn, new_version, round.sent, false);
    wait_until_stored();
    kill_child();
    auto stored = stored_after_restart();
    EXPECT_TRUE(stored == old_version) << "holds " << (stored ? std::to_string(stored->size()) + " bytes" : "nothing");
    EXPECT_GE(chunks_after_restart_, round.sent / tree::kChunkSize / 2) << "the upload was barely under way";
  }
  // The whole body sent, killed without waiting: the old version or the new one.
  {
    SCOPED_TRACE("killed right after the last byte");
    http::testing::RawConnection conn(start_child());
    ASSERT_TRUE(conn.connected());
    put_partially(conn, new_version, kBigSize, false);
    kill_child();
    auto stored = stored_after_restart();
    EXPECT_TRUE(stored == old_version || stored == new_version)
        << "holds " << (stored ? std::to_string(stored->size()) + " bytes" : "nothing");
  }
  // Once the 201 is out, the new version is there after the kill.
  {
    SCOPED_TRACE("killed after the reply");
    http::testing::RawConnection conn(start_child());
    ASSERT_TRUE(conn.connected());
    ASSERT_EQ(put_partially(conn, new_version, kBigSize, true), 201);
    kill_child();
    EXPECT_TRUE(stored_after_restart() == new_version);
  }
}

}  // namespace
}  // namespace zarndb::server
