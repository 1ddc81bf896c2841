// Power loss under the file routes: PUTs through the application's whole
// route stack, in-process, on a database whose file loses power at a random
// write. A 201 is an acknowledgement. After each of twenty crashes the
// application starts again on the database, and GET answers every
// acknowledged file with its bytes; the upload in flight left its path as it
// was before or as it would have been after, never a part of it.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/http/test_server.h"
#include "tests/support/noise.h"
#include "tests/support/power_loss.h"
#include "tests/support/temp_dir.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/storage/lock_file.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/server/build_app.h"

namespace zarndb::server {
namespace {

using http::testing::make_request;
using http::testing::PiecesReader;
using zarndb::testing::PowerLossRound;

constexpr int kRounds = 20;
constexpr int kPutsPerRound = 10;

// One io_context runs every task of the test: a blocking-pool job may let go
// of what it shares with a task (a channel) after the task has ended, so the
// context must outlive every application of the test.
template <class T>
T run(http::Task<T> task) {
  static boost::asio::io_context io;
  io.restart();
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return done.get();
}

// The whole body; a streamed one is drained here ("<ended abnormally: ...>"
// when its producer fails part way).
std::string text_of(const http::Response& response) {
  if (const auto* b = std::get_if<core::Bytes>(&response.body)) return std::string(b->begin(), b->end());
  const auto* producer = std::get_if<std::shared_ptr<http::BodyProducer>>(&response.body);
  if (producer == nullptr) return {};
  return run([](std::shared_ptr<http::BodyProducer> p) -> http::Task<std::string> {
    std::string out;
    for (;;) {
      auto piece = co_await p->next();
      if (!piece) co_return out + "<ended abnormally: " + piece.error() + ">";
      if (!*piece) co_return out;
      out.append((*piece)->begin(), (*piece)->end());
    }
  }(*producer));
}

std::string content_of(std::mt19937_64& rng, std::uint64_t serial) {
  const std::size_t size = rng() % 4 == 0 ? 2 * tree::kChunkSize + rng() % tree::kChunkSize : 1 + rng() % 5000;
  return zarndb::testing::noise_bytes(size, serial * 0x9E3779B97F4A7C15ull + 3);
}

// The application on the database, its flush ticker never run.
struct App {
  App(const std::filesystem::path& db, core::FileOpener opener) : db(db) {
    AppOptions options;
    options.database_path = db;
    options.shutdown = std::make_shared<ShutdownSignal>();
    options.file_opener = std::move(opener);
    auto app = build_app(io.get_executor(), std::move(options));
    EXPECT_TRUE(app.has_value()) << app.error();
    if (app) built.emplace(std::move(*app));
  }
  http::Response call(const std::string& method, const std::string& path, std::optional<std::string> body = {}) {
    http::Request request = make_request(method, "/files" + path);
    if (body) {
      std::vector<core::Bytes> pieces;
      for (std::size_t at = 0; at < body->size(); at += 65536)
        pieces.push_back(core::to_bytes(body->substr(at, 65536)));
      request.body = std::make_unique<PiecesReader>(std::move(pieces), body->size());
    }
    return run(built->router.handler(request));
  }
  // A blocking-pool job may drop its handle of the engine (and the engine
  // its lock) a moment after the request it served has ended: the next
  // application on the file waits for that.
  ~App() {
    if (!built) return;
    std::weak_ptr<storage::StorageEngine> engine = built->database->shared_engine();
    built.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool released = false;
    while (!released && std::chrono::steady_clock::now() < deadline) {
      released = engine.expired() && storage::lock_database_file(storage::lock_path_for(db)).has_value();
      if (!released) std::this_thread::yield();
    }
    EXPECT_TRUE(released) << "the application still holds its database";
  }

  std::filesystem::path db;
  boost::asio::io_context io;
  std::optional<BuiltApp> built;
};

TEST(PowerLoss, FileRoutesKeepEveryAcknowledgedUpload) {
  zarndb::testing::TempDir dir;
  const auto db = dir.file("routes.zarndb");
  {
    App first(db, core::default_file_opener());
    ASSERT_TRUE(first.built);
  }
  std::map<std::string, std::string> stored;  // path -> acknowledged content
  std::uint64_t serial = 0;
  int crashed_inside = 0, acknowledged = 0;
  for (int r = 0; r < kRounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    PowerLossRound round(20270303, r, 150);
    std::optional<std::pair<std::string, std::string>> in_flight;  // path, content
    {
      App app(db, round.opener());
      ASSERT_TRUE(app.built) << round.trace();
      for (int i = 0; i < kPutsPerRound && !in_flight; ++i) {
        const std::string path = "/up/f" + std::to_string(round.rng()() % 6) + ".bin";
        const std::string content = content_of(round.rng(), ++serial);
        const http::Response put = app.call("PUT", path, content);
        if (put.status == 201) {
          stored[path] = content;
          ++acknowledged;
        } else {
          EXPECT_TRUE(round.crashed()) << "PUT " << path << " answered " << put.status << " before any crash: "
                                       << text_of(put);
          in_flight = std::pair{path, content};
        }
      }
      crashed_inside += round.crashed() ? 1 : 0;
      round.crash();
    }
    const std::string trace = round.trace();
    App app(db, core::default_file_opener());
    ASSERT_TRUE(app.built) << "the application does not start after the crash\n" << trace;
    // GET answers a path with its status and whole body.
    auto get = [&](const std::string& path) {
      http::Response got = app.call("GET", path);
      return std::pair{got.status, text_of(got)};
    };
    for (const auto& [path, content] : stored) {
      const auto [status, body] = get(path);
      const bool new_version = in_flight && in_flight->first == path;
      if (new_version && status == 200 && body == in_flight->second) continue;
      ASSERT_EQ(status, 200) << path << ": " << body << "\n" << trace;
      ASSERT_TRUE(body == content) << path << " holds " << body.size() << " bytes, acknowledged " << content.size()
                                   << (new_version ? " (a new version was in flight)" : "") << "\n" << trace;
    }
    if (in_flight) {
      const auto [status, body] = get(in_flight->first);
      if (!stored.contains(in_flight->first)) {
        ASSERT_TRUE(status == 404 || (status == 200 && body == in_flight->second))
            << in_flight->first << " answers " << status << " with " << body.size() << " bytes\n" << trace;
      }
      // The upload in flight may have landed: it is owed from here on.
      if (status == 200) stored[in_flight->first] = body;
    }
  }
  EXPECT_GE(crashed_inside, kRounds / 2) << "most crashes should land inside an upload";
  EXPECT_GT(acknowledged, 40);
}

}  // namespace
}  // namespace zarndb::server
