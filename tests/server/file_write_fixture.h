/*
 * Gives write-route tests two ways to reach one database: requests sent through curl to a running
 * server, and direct tree calls that go past the routes. SetUp builds the application on a
 * database file in a temporary directory and starts the server on its handler, so both ways see
 * the same data. The put, merge, rename and post_json helpers all end in send, which assembles one
 * curl command; store, make_dir, record_of and content_of prepare or inspect the tree. grant swaps
 * the stub resolver, whose callback shares the list behind asked_ with the test.
 */
#pragma once
// A real server on 127.0.0.1 for the write routes (PUT, PATCH, mkdir, copy),
// and the same application driven in-process when a test must decide how the
// body arrives piece by piece. The authentication layer takes the caller from
// test headers ("x-test-sub"; "x-test-key-rules" as "glob=permitted;...");
// without them the caller is root. Path permissions come from a stub table.

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/http/test_server.h"
#include "tests/support/stepped_clock.h"
#include "tests/support/temp_dir.h"
#include "zarndb-lib/auth/claims.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/server/build_app.h"
#include "zarndb-lib/server/router.h"
#include "tests/server/test_identity.h"
#include "zarndb-lib/server/routes/file_access.h"

namespace zarndb::server::write_testing {

using testing::install_stub_resolver;
using testing::test_identity_layers;

using http::testing::CurlResult;
using routes::Op;

inline constexpr const char* kRoot = "00000000-0000-0000-0000-000000000000";
inline constexpr const char* kAlice = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

using Grant = testing::StubGrant;

inline const std::vector<Op> kEveryOpButConfigureAndDeploy = {Op::Create, Op::Read,  Op::Update,
                                                              Op::Delete, Op::List, Op::Index};

struct AskedPermission {
  std::string path;
  Op op;
};

class WriteRoutesServer : public ::testing::Test {
 protected:
  void SetUp() override {
    AppOptions options;
    options.database_path = dir_.file("data.zarndb");
    options.access = test_identity_layers();
    options.shutdown = std::make_shared<ShutdownSignal>();
    options.clock = &clock_;
    auto app = build_app(io_.get_executor(), std::move(options));
    ASSERT_TRUE(app.has_value()) << app.error();
    app_ = std::move(*app);
    server_.emplace(app_->router.handler, http::ServerOptions{}, 2);
  }
  void TearDown() override {
    // server_ runs the handler owned by app_, so it must go first. If SetUp failed early these
    // members are empty, and resetting them does nothing.
    server_.reset();
    resolver_.reset();
    app_.reset();
  }

  // The stub resolver for the rest of the test; every question is recorded.
  void grant(std::vector<Grant> grants) {
    // Without this reset the assignment below would install the new override first and destroy the
    // old one afterwards; dropping the old one here keeps the two from overlapping.
    resolver_.reset();
    // The callback owns a share of the list, so the list stays valid however long the resolver
    // lives. It copies the path, which arrives only as a view, and takes the lock because a
    // request may be handled while the test reads the list. Entries pile up over several grants;
    // nothing here clears them.
    resolver_ = install_stub_resolver(std::move(grants), [asked = asked_](const system::Uuid&, std::string_view path,
                                                                          Op op) {
      std::lock_guard lock(asked->mu);
      asked->list.push_back({std::string(path), op});
    });
  }
  std::vector<AskedPermission> asked() const {
    std::lock_guard lock(asked_->mu);
    return asked_->list;
  }

  storage::StorageEngine& engine() { return app_->database->engine(); }
  tree::TreeHandle tree() { return app_->database->tree(); }
  tree::DirectoryOps ops() { return tree::DirectoryOps(app_->database->tree()); }
  static events::RequestContext test_context() { return events::RequestContext{"test", nullptr}; }

  void store(const std::string& path, const std::string& content,
             std::optional<std::string> content_type = std::string("text/plain")) {
    auto stored = ops().store_file(test_context(), path, core::as_bytes(content), content_type);
    // ASSERT returns only from this helper: the failure is recorded, but the calling test runs on.
    ASSERT_TRUE(stored.has_value()) << path << ": " << stored.error().message();
  }
  void make_dir(const std::string& path) {
    auto made = ops().create_directory(test_context(), path);
    ASSERT_TRUE(made.has_value()) << path << ": " << made.error().message();
  }
  // A failed lookup and a missing record both come back as nullopt.
  std::optional<tree::FileRecord> record_of(const std::string& path) {
    auto record = ops().get_file_record(path);
    if (!record || !*record) return std::nullopt;
    return **record;
  }
  std::optional<std::string> content_of(const std::string& path) {
    auto bytes = ops().read_file(path);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }
  bool dir_exists(const std::string& path) { return ops().list_directory(path).has_value(); }
  std::vector<std::string> children_of(const std::string& path) {
    std::vector<std::string> names;
    if (auto listed = ops().list_directory(path)) {
      for (const auto& child : *listed) names.push_back(child.name);
    }
    return names;
  }

  std::string url(const std::string& path) const { return server_->base_url() + path; }
  static std::string identity(const std::string& sub, const std::string& rules) {
    std::string h;
    if (!sub.empty()) h += " -H 'x-test-sub: " + sub + "'";
    if (!rules.empty()) h += " -H 'x-test-key-rules: " + rules + "'";
    return h;
  }
  // Writes `body` to a file of its own so that any bytes reach the server unchanged.
  std::string body_file(const std::string& body) {
    const auto file = dir_.file("body-" + std::to_string(files_++));
    // The counter gives each body its own name, so sending one never overwrites another. The
    // stream closes when the function returns, so the bytes are written out before curl opens the
    // file.
    std::ofstream out(file, std::ios::binary);
    out << body;
    return file.string();
  }

  // A missing body leaves the data option out, while an empty string sends an empty body. Without
  // a content type curl supplies its own for a data body, application/x-www-form-urlencoded, so
  // nullopt does not mean that the header is absent. Values go between single quotes unescaped and
  // must not contain one.
  CurlResult send(const std::string& method, const std::string& target, const std::optional<std::string>& body,
                  const std::optional<std::string>& content_type, const std::string& sub = "",
                  const std::string& rules = "", const std::string& flags = "--http1.1") {
    std::string args = flags + " -X " + method + identity(sub, rules);
    if (content_type) args += " -H 'content-type: " + *content_type + "'";
    if (body) args += " --data-binary @'" + body_file(*body) + "'";
    args += " '" + url(target) + "'";
    return http::testing::run_curl(args, 60);
  }
  CurlResult put(const std::string& path, const std::string& body, std::optional<std::string> content_type = {},
                 const std::string& sub = "", const std::string& rules = "") {
    return send("PUT", "/files/" + path, body, content_type, sub, rules);
  }
  CurlResult merge(const std::string& path_and_query, const std::string& patch, const std::string& sub = "",
                   const std::string& rules = "") {
    return send("PATCH", "/files/" + path_and_query, patch, std::string("application/merge-patch+json"), sub, rules);
  }
  // Merge and rename share method and URL; the content type is what sets them apart.
  CurlResult rename(const std::string& path, const std::string& body, const std::string& sub = "",
                    const std::string& rules = "") {
    return send("PATCH", "/files/" + path, body, std::string("application/json"), sub, rules);
  }
  CurlResult post_json(const std::string& target, const std::string& body, const std::string& sub = "",
                       const std::string& rules = "") {
    return send("POST", target, body, std::string("application/json"), sub, rules);
  }

  // The chunk keys the tree gives `content` cut at 262,144 bytes.
  std::vector<core::Bytes> expected_chunk_keys(const std::string& content) {
    std::vector<core::Bytes> keys;
    // Empty content gives no keys at all; 262,145 bytes give two, the second for a single byte,
    // since substr stops at the end of the data.
    for (std::size_t at = 0; at < content.size(); at += tree::kChunkSize) {
      auto piece = core::as_bytes(std::string_view(content).substr(at, tree::kChunkSize));
      auto key = tree::chunk_key(piece, engine().hash_algorithm());
      EXPECT_TRUE(key.has_value());
      keys.push_back(key.value_or(core::Bytes{}));
    }
    return keys;
  }

  struct Asked {
    std::mutex mu;
    std::vector<AskedPermission> list;
  };

  // Members are destroyed in reverse order, so the directory declared first goes last, after the
  // application has let go of the database file in it.
  zarndb::testing::TempDir dir_;
  zarndb::testing::SteppedClock clock_;  // the database's; outlives it
  boost::asio::io_context io_;  // the flush ticker is spawned here but never run
  std::optional<BuiltApp> app_;
  std::optional<http::testing::TestServer> server_;
  std::unique_ptr<routes::ScopedPermissionOverride> resolver_;
  std::shared_ptr<Asked> asked_ = std::make_shared<Asked>();
  int files_ = 0;
};

// Deterministic content that does not repeat within a chunk.
inline std::string patterned(std::size_t size, std::uint32_t seed = 1) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    // The arithmetic wraps modulo 2^32, so a seed gives the same bytes on every platform. The top
    // byte is taken because the low byte of such a generator repeats after at most 256 steps.
    x = x * 1664525u + 1013904223u;
    s[i] = char(x >> 24);
  }
  return s;
}

}  // namespace zarndb::server::write_testing
