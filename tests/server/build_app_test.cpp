// Server assembly: open or create, node identity across restarts, and the
// engine flush ticker's two ways to end.

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/server/app_fixture.h"
#include "zarndb-lib/engine/database/node_identity.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/server/system_records.h"

namespace zarndb::server::testing {
namespace {

using namespace std::chrono_literals;

// Checks how the server is put together from its database file, and how the background flush
// ticker stops. The assembly tests restart by resetting app_ before they build again, so the first
// instance has let go of the file when the second opens it, and captured log lines show which path
// the start took. The ticker tests hold only an engine and run an io_context on a thread of their
// own. They poll the counters in the ticker's status, then drop the work guard to see whether the
// ticker left anything queued.
std::optional<std::uint64_t> stored_node_id(tree::TreeHandle tree) {
  auto id = database::read_node_id(tree);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(id.has_value()) << id.error().message();
  return id ? *id : std::nullopt;
}

class BuildAppTest : public AppFixture {};

TEST_F(BuildAppTest, ANewDatabaseGetsARootAndANodeIdThatARestartKeeps) {
  logging::Capture logs;
  build();
  EXPECT_TRUE(std::filesystem::exists(dir_.file("data.zarndb")));
  EXPECT_EQ(logs.count("Generated and persisted new node_id"), 1u);
  tree::DirectoryOps ops(app_->database->tree());
  EXPECT_TRUE(ops.list_directory("/").has_value());
  const auto first = stored_node_id(app_->database->tree());
  ASSERT_TRUE(first.has_value());

  // The app must be gone before the second build opens the same file. Clearing the log makes the
  // counts below cover the restart alone.
  app_.reset();
  logs.clear();
  build();
  EXPECT_EQ(logs.count("Generated and persisted new node_id"), 0u);
  EXPECT_EQ(logs.count("Loaded existing node_id"), 1u);
  EXPECT_EQ(stored_node_id(app_->database->tree()), first);
}

TEST_F(BuildAppTest, AnUnreadableNodeIdIsLoggedAndNotReplaced) {
  build();
  tree::DirectoryOps ops(app_->database->tree());
  // Five bytes of text are no readable id. The start must report that and carry on, and must not
  // write a fresh id over the stored one, since the node would then change its identity.
  ASSERT_TRUE(ops.store_file(events::RequestContext::system(), system::kNodeIdPath, core::as_bytes("12345"), std::nullopt)
                  .has_value());
  app_.reset();
  logging::Capture logs;
  build();
  bool logged = false;
  for (const auto& r : logs.records()) {
    logged |= r.level == logging::Level::Error && r.message.starts_with("Failed to read node_id at startup: ");
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(logs.count("Generated and persisted new node_id"), 0u);
  auto bytes = read_system_file(app_->database->tree(), system::kNodeIdPath);
  ASSERT_TRUE(bytes.has_value() && bytes->has_value());
  EXPECT_EQ(core::as_chars(**bytes), "12345");
}

TEST_F(BuildAppTest, AFileThatIsNotADatabaseStopsTheStartUntouched) {
  const auto path = dir_.file("not-a-db");
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(4096, 'z');
  }
  AppOptions options;
  options.database_path = path;
  auto app = build_app(io_.get_executor(), std::move(options));
  ASSERT_FALSE(app.has_value());
  EXPECT_TRUE(app.error().starts_with("failed to open storage engine: ")) << app.error();
  // The size is still 4096, so the failed open neither truncated the file nor appended to it.
  EXPECT_EQ(std::filesystem::file_size(path), 4096u);
}

TEST_F(BuildAppTest, AMissingDirectoryCannotBeCreated) {
  // The parent directory does not exist and is not made on demand, so the call takes the create
  // path and fails there.
  auto db = database::Database::open_or_create(dir_.file("missing") / "data.zarndb");
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(db.error().message().starts_with("failed to create storage engine: ")) << db.error().message();
}

// An io_context run by one thread for the ticker.
class TickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine alone: the ticker holds nothing else.
    auto db = database::Database::open_or_create(dir_.file("data.zarndb"));
    ASSERT_TRUE(db.has_value()) << db.error().message();
    // The database object goes away when SetUp returns, which leaves engine_ as the owner of the
    // engine. The later checks on expiry and on a use count of 1 rely on this.
    engine_ = (*db)->shared_engine();
    thread_ = std::thread([this] {
      io_.run();
      ran_out_.set_value();
    });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    // The thread may already be joined by runs_out_of_work, or never started if the database did
    // not open; joining it then would throw.
    if (thread_.joinable()) thread_.join();
  }
  // Lets the io_context run out of work: true once nothing is left queued or
  // waiting on it (a ticker that still ticks keeps it running).
  bool runs_out_of_work() {
    // While the guard exists, run() does not return even when idle. The timed wait turns a ticker
    // that never ends into a false result instead of a hang. A promise gives out its future once,
    // so a test can call this only once.
    work_.reset();
    if (ran_out_.get_future().wait_for(5s) != std::future_status::ready) return false;
    thread_.join();
    return true;
  }
  template <class Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  zarndb::testing::TempDir dir_;
  std::shared_ptr<storage::StorageEngine> engine_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::promise<void> ran_out_;
};

TEST_F(TickerTest, EndsOnceTheEngineIsDroppedAndNeverKeepsItAlive) {
  std::weak_ptr<storage::StorageEngine> weak = engine_;
  // With no shutdown signal, losing the engine is the only thing that can end this ticker.
  auto status = spawn_engine_flush_ticker(io_.get_executor(), engine_, nullptr, 5ms);
  EXPECT_TRUE(eventually([&] { return status->ticks.load() >= 3; }));
  EXPECT_FALSE(status->finished.load());
  engine_.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_TRUE(eventually([&] { return status->finished.load(); }));
  const auto ticks = status->ticks.load();
  EXPECT_TRUE(runs_out_of_work());
  // An unchanged count after run() has returned shows that no tick followed the finished flag.
  EXPECT_EQ(status->ticks.load(), ticks);
  // The lock file went with the engine: the database opens again.
  EXPECT_TRUE(database::Database::open_or_create(dir_.file("data.zarndb")).has_value());
}

TEST_F(TickerTest, EndsAtTheNextTickAfterTheSignalWhileTheEngineLives) {
  auto signal = std::make_shared<ShutdownSignal>();
  auto status = spawn_engine_flush_ticker(io_.get_executor(), engine_, signal, 5ms);
  EXPECT_TRUE(eventually([&] { return status->ticks.load() >= 2; }));
  signal->trigger();
  EXPECT_TRUE(eventually([&] { return status->finished.load(); }));
  const auto ticks = status->ticks.load();
  EXPECT_TRUE(runs_out_of_work());
  EXPECT_EQ(status->ticks.load(), ticks);
  // The test holds the one reference left, so the ended ticker kept none.
  EXPECT_EQ(engine_.use_count(), 1);
}

TEST_F(TickerTest, TheFirstTickComesAtOnce) {
  // The period is a minute and the wait two seconds, so a tick seen here cannot have waited for
  // the period to pass.
  auto status = spawn_engine_flush_ticker(io_.get_executor(), engine_, nullptr, std::chrono::milliseconds(60000));
  EXPECT_TRUE(eventually([&] { return status->ticks.load() == 1; }, 2000ms));
}

}  // namespace
}  // namespace zarndb::server::testing
