/*
 * Builds the whole application on a database in a temporary directory for each test and lets the
 * test reach it from two sides. Helpers such as store and mkdir change the tree directly through
 * the engine, while del, restore and repair send real HTTP requests with curl, so state can be
 * prepared and inspected without the routes being tested. Both sides work on the one application
 * held by the fixture. A call to grant replaces the permission stub, and what the stub is asked
 * goes into a log that the test can read afterwards.
 */
#pragma once
// A real server on 127.0.0.1 for the delete, restore, deleted-listing and
// repair routes. The authentication layer takes the caller from test headers
// ("x-test-sub", and "x-test-key-rules" as "glob=permitted;..."), so each
// request can act for root, a user, a share key or a malformed subject.
// Path permissions come from a stub table installed per test.

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <memory>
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
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/indexing/field_index.h"
#include "zarndb-lib/engine/indexing/index_store.h"
#include "zarndb-lib/engine/storage/path_keys.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/server/build_app.h"
#include "zarndb-lib/server/router.h"
#include "tests/server/test_identity.h"
#include "zarndb-lib/server/routes/file_access.h"

namespace zarndb::server::testing {

inline constexpr const char* kRootSub = "00000000-0000-0000-0000-000000000000";
// This and the next subject are well-formed UUIDs other than the root one, so they count as two
// separate ordinary users.
inline constexpr const char* kUserSub = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
inline constexpr const char* kOtherSub = "11111111-2222-4333-8444-555555555555";

// Every question the stub resolver was asked, in order.
struct ResolverLog {
  struct Question {
    std::string user;
    std::string path;
    routes::Op op;
  };
  // Hands out a copy made under the lock, so a test can go through it while server threads may
  // still be adding questions.
  std::vector<Question> all() const {
    std::lock_guard lock(mu);
    return questions;
  }
  void add(Question q) {
    std::lock_guard lock(mu);
    questions.push_back(std::move(q));
  }
  // Mutable because the const reader has to lock it as well.
  mutable std::mutex mu;
  std::vector<Question> questions;
};

class FileManageServer : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, but TearDown still runs, possibly with the server
  // and application never created.
  void SetUp() override {
    AppOptions options;
    options.database_path = dir_.file("data.zarndb");
    options.access = test_identity_layers();
    options.shutdown = std::make_shared<ShutdownSignal>();
    // The application gets a bare pointer, so the fixture's clock has to live longer than the
    // database.
    options.clock = &clock_;
    auto app = build_app(io_.get_executor(), std::move(options));
    ASSERT_TRUE(app.has_value()) << app.error();
    app_ = std::move(*app);
    // Comes last because the handler belongs to the application, which must already be in its
    // final place.
    server_.emplace(app_->router.handler, http::ServerOptions{}, 2);
  }
  // The server goes first so that no request can reach the stub or the application while they are
  // being taken down. Resetting a member that was never filled does nothing.
  void TearDown() override {
    server_.reset();
    stub_.reset();
    app_.reset();
  }

  // Installs the stub resolver for the rest of the test.
  void grant(std::vector<StubGrant> grants) {
    // The old stub has to be gone before the new one is installed. Assignment alone would create
    // the new one first and destroy the old one afterwards, so the old one's clean-up would run on
    // top of the new installation.
    stub_.reset();
    // The lambda holds its own share of the log, so the log lives as long as the stub does. It is
    // not cleared here: questions asked before a second grant stay in it.
    stub_ = install_stub_resolver(std::move(grants), [log = resolver_log_](const system::Uuid& user,
                                                                          std::string_view path, routes::Op op) {
      log->add({user.to_string(), std::string(path), op});
    });
  }

  storage::StorageEngine& engine() { return app_->database->engine(); }
  tree::TreeHandle tree() { return app_->database->tree(); }
  tree::DirectoryOps ops() { return tree::DirectoryOps(app_->database->tree()); }
  static events::RequestContext test_context() { return events::RequestContext{"test", nullptr}; }

  // A fatal assertion in a helper leaves only the helper, so the test goes on after a failed
  // store, already marked as failed.
  void store(const std::string& path, const std::string& content) {
    auto stored = ops().store_file(test_context(), path,
                                   core::ByteView(reinterpret_cast<const std::uint8_t*>(content.data()),
                                                  content.size()),
                                   std::string("text/plain"));
    ASSERT_TRUE(stored.has_value()) << path << ": " << stored.error().message();
  }
  void mkdir(const std::string& path) {
    auto made = ops().create_directory(test_context(), path);
    ASSERT_TRUE(made.has_value()) << path << ": " << made.error().message();
  }
  void remove_file(const std::string& path) {
    auto gone = ops().delete_file(test_context(), path);
    ASSERT_TRUE(gone.has_value()) << path << ": " << gone.error().message();
  }
  bool file_exists(const std::string& path) {
    auto record = ops().get_file_record(path);
    // The outer value tells whether the lookup worked and the inner one whether there is a record;
    // a failed lookup therefore also reads as "no such file".
    return record.has_value() && record->has_value();
  }
  std::optional<std::string> content_of(const std::string& path) {
    auto bytes = ops().read_file(path);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }
  // Names listed in a directory (empty when it cannot be listed).
  std::vector<std::string> children_of(const std::string& path) {
    std::vector<std::string> names;
    if (auto listed = ops().list_directory(path)) {
      for (const auto& child : *listed) names.push_back(child.name);
    }
    return names;
  }

  std::string url(const std::string& path) const { return server_->base_url() + path; }

  // Headers for a caller; empty `sub` sends none (the root user).
  static std::string identity(const std::string& sub, const std::string& rules = "") {
    // Each part starts with a space so that it can be appended to a curl command as it is. Values
    // stand in single quotes and must not contain one.
    std::string h;
    if (!sub.empty()) h += " -H 'x-test-sub: " + sub + "'";
    if (!rules.empty()) h += " -H 'x-test-key-rules: " + rules + "'";
    return h;
  }
  // The path is given without a leading slash and goes into the URL unchanged, so special
  // characters have to be percent-encoded by the caller.
  http::testing::CurlResult del(const std::string& path, const std::string& who = "") {
    return http::testing::run_curl("--http1.1 -X DELETE" + identity(who) + " '" + url("/files/" + path) + "'");
  }
  http::testing::CurlResult del_as(const std::string& path, const std::string& sub, const std::string& rules) {
    return http::testing::run_curl("--http1.1 -X DELETE" + identity(sub, rules) + " '" + url("/files/" + path) +
                                   "'");
  }
  // An 8-byte big-endian value, as a u64 field index stores it.
  static core::Bytes be64(std::uint64_t v) {
    // The most significant byte comes first: 258 becomes six zero bytes, then 01 and 02. Comparing
    // such keys byte by byte gives the numeric order.
    core::Bytes out(8);
    core::store_u64be(out.data(), v);
    return out;
  }
  // The body goes through a file so that any bytes reach the server unchanged;
  // an empty `content_type` sends none.
  http::testing::CurlResult post_body(const std::string& route, const std::string& body, const std::string& sub = "",
                                      const std::string& rules = "",
                                      const std::string& content_type = "application/json") {
    // The counter gives each request a file of its own, so a second post in the same test does not
    // overwrite the first body.
    const auto file = dir_.file("post-body-" + std::to_string(body_counter_++));
    {
      // The inner block closes the stream before curl starts, otherwise the last bytes might still
      // sit in the buffer. Binary mode keeps line ends as they are.
      std::ofstream out(file, std::ios::binary);
      out << body;
    }
    std::string args = "--http1.1 -X POST" + identity(sub, rules);
    if (!content_type.empty()) args += " -H 'content-type: " + content_type + "'";
    args += " --data-binary @'" + file.string() + "' '" + url(route) + "'";
    return http::testing::run_curl(args);
  }
  http::testing::CurlResult restore(const std::string& body, const std::string& sub = "",
                                    const std::string& rules = "",
                                    const std::string& content_type = "application/json") {
    return post_body("/files/restore", body, sub, rules, content_type);
  }
  // An index of `field` at `dir` holding each file with its value.
  void build_index(const std::string& dir, const std::string& field, kv::ValueConverter converter,
                   const std::vector<std::pair<std::string, core::Bytes>>& values) {
    // The values must already be encoded the way the converter expects, for example with be64 for
    // a u64 field. Every value goes in before the buckets are rebuilt and the index is saved, so
    // the stored index covers all the files.
    indexing::FieldIndex index(field, converter);
    for (const auto& [path, v] : values) index.insert(v, *storage::file_path_key(path, 1));
    index.rebuild_buckets();
    ASSERT_TRUE(indexing::IndexStore(tree()).save_index(dir, index));
  }
  http::testing::CurlResult list_deleted(const std::string& query, const std::string& sub = "",
                                         const std::string& rules = "") {
    // The query is appended directly, so it is either empty or starts with its own "?".
    return http::testing::run_curl("--http1.1" + identity(sub, rules) + " '" + url("/files/deleted" + query) + "'");
  }
  // The flag takes the place of the default --http1.1, so a caller that passes another one also
  // decides about the protocol option.
  http::testing::CurlResult repair(const std::string& sub = "", const std::string& flag = "--http1.1") {
    return http::testing::run_curl(flag + " -X POST" + identity(sub) + " '" + url("/system/repair") + "'");
  }

  zarndb::testing::TempDir dir_;
  zarndb::testing::SteppedClock clock_;  // the database's; outlives it
  boost::asio::io_context io_;  // the flush ticker is spawned here but never run
  // Declared after the directory, clock and io_context it uses, so it is destroyed before them
  // even without TearDown.
  std::optional<BuiltApp> app_;
  std::optional<http::testing::TestServer> server_;
  std::shared_ptr<ResolverLog> resolver_log_ = std::make_shared<ResolverLog>();
  std::unique_ptr<routes::ScopedPermissionOverride> stub_;
  int body_counter_ = 0;
};

}  // namespace zarndb::server::testing
