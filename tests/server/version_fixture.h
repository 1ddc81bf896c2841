#pragma once
// Real servers on 127.0.0.1 for the version, backup and maintenance routes.
// The caller comes from the test header "x-test-sub" (none: root); the path
// permissions are the real ones, read from the served tree. A test may start
// a second database beside the first (the target of an import).

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/http/test_server.h"
#include "tests/server/test_identity.h"
#include "tests/support/temp_dir.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/server/build_app.h"
#include "zarndb-lib/server/router.h"

namespace zarndb::server::testing {

inline constexpr const char* kRoot = "00000000-0000-0000-0000-000000000000";
inline constexpr const char* kUser = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
inline constexpr const char* kShare = "share:0f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

using http::testing::CurlResult;

// One database served over HTTP.
class ServedDatabase {
 public:
  explicit ServedDatabase(const std::filesystem::path& file) : file_(file) { start(); }
  ~ServedDatabase() { stop(); }
  ServedDatabase(const ServedDatabase&) = delete;
  ServedDatabase& operator=(const ServedDatabase&) = delete;

  // The server and the application go; the same file is opened again.
  void restart() {
    stop();
    start();
  }

  const AppState& state() const { return app_->router.state; }
  storage::StorageEngine& engine() { return app_->database->engine(); }
  tree::DirectoryOps ops() { return tree::DirectoryOps(app_->database->tree()); }
  std::string head() { return core::to_hex(engine().head_hash()); }
  std::filesystem::path backup_dir() const {
    std::filesystem::path dir = file_;
    dir += ".backup-tmp";
    return dir;
  }

  void store(const std::string& path, const std::string& content) {
    auto stored = ops().store_file(events::RequestContext{"test", nullptr}, path,
                                   core::ByteView(reinterpret_cast<const std::uint8_t*>(content.data()),
                                                  content.size()),
                                   std::string("text/plain"));
    ASSERT_TRUE(stored.has_value()) << path << ": " << stored.error().message();
  }
  std::optional<std::string> content_of(const std::string& path) {
    auto bytes = ops().read_file(path);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }

  // method, path (with query), caller (empty: root), JSON body (empty: none).
  CurlResult call(const std::string& method, const std::string& target, const std::string& sub = "",
                  const std::optional<std::string>& json = std::nullopt, const std::string& extra = "") {
    std::string args = "--http1.1 -X " + method;
    if (!sub.empty()) args += " -H 'x-test-sub: " + sub + "'";
    if (json) {
      std::filesystem::path body_file = file_.parent_path() / ("body-" + std::to_string(counter_++));
      std::ofstream(body_file, std::ios::binary) << *json;
      args += " -H 'content-type: application/json' --data-binary @'" + body_file.string() + "'";
    }
    if (!extra.empty()) args += " " + extra;
    args += " '" + server_->base_url() + target + "'";
    return http::testing::run_curl(args, 60);
  }

 private:
  void start() {
    AppOptions options;
    options.database_path = file_;
    options.access = test_identity_layers();
    options.shutdown = std::make_shared<ShutdownSignal>();
    auto app = build_app(io_.get_executor(), std::move(options));
    ASSERT_TRUE(app.has_value()) << app.error();
    app_ = std::move(*app);
    server_.emplace(app_->router.handler, http::ServerOptions{}, 2);
  }
  void stop() {
    server_.reset();
    app_.reset();
  }

  std::filesystem::path file_;
  boost::asio::io_context io_;  // the flush ticker is spawned here but never run
  std::optional<BuiltApp> app_;
  std::optional<http::testing::TestServer> server_;
  int counter_ = 0;
};

inline nlohmann::json json_of(const CurlResult& r) { return nlohmann::json::parse(r.body, nullptr, false); }
inline std::string error_of(const CurlResult& r) {
  auto doc = json_of(r);
  return doc.is_object() && doc.contains("error") ? doc["error"].get<std::string>() : "<no error: " + r.body + ">";
}

// Snapshot creation is limited to one a minute; most tests make many.
class VersionRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (limit_snapshots_) {
      ::unsetenv("ZARNDB_DISABLE_SNAPSHOT_RATE_LIMIT");
    } else {
      ::setenv("ZARNDB_DISABLE_SNAPSHOT_RATE_LIMIT", "", 1);
    }
    db_.emplace(dir_.file("data.zarndb"));
  }
  void TearDown() override {
    db_.reset();
    ::unsetenv("ZARNDB_DISABLE_SNAPSHOT_RATE_LIMIT");
  }

  ServedDatabase& db() { return *db_; }
  // A snapshot made over HTTP by root; its root hash.
  std::string snapshot(const std::string& name) {
    auto r = db().call("POST", "/versions/snapshots", "", nlohmann::json{{"name", name}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return json_of(r).value("root_hash", "");
  }

  bool limit_snapshots_ = false;
  zarndb::testing::TempDir dir_;
  std::optional<ServedDatabase> db_;
};

}  // namespace zarndb::server::testing
