/*
 * Tests run against a whole application: SetUp builds it over a database file in a temporary
 * directory and serves its router's handler through a local test server. The storing helpers go
 * straight to the tree of that same application, with no HTTP request, and get and get_as then
 * read the result back with curl. A permission table stands apart from the fixture: a test fills
 * it, keeps the guard from install() for as long as it sends requests, and may change the table
 * meanwhile. The free functions at the end reduce curl's raw header text to ordered names for
 * exact comparison.
 */
#pragma once
// A real server on 127.0.0.1 over a fresh database for the read routes. The
// authentication layer takes the caller from test headers: "x-test-sub",
// "x-test-key-rules" ("glob=permitted;..."), "x-test-filtered" (names joined
// by ","); without them the caller is root. Path permissions of users come
// from a table the test fills (ScopedPermissionOverride).

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/http/test_server.h"
#include "tests/support/temp_dir.h"
#include "zarndb-lib/auth/claims.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/versions/version_manager.h"
#include "zarndb-lib/server/build_app.h"
#include "zarndb-lib/server/router.h"
#include "tests/server/test_identity.h"
#include "zarndb-lib/server/routes/file_access.h"

namespace zarndb::server::read_testing {

using testing::split_on;
using testing::test_identity_layers;

using http::testing::CurlResult;
using routes::Op;

inline constexpr const char* kRootSub = "00000000-0000-0000-0000-000000000000";
inline constexpr const char* kAlice = "2b7e1516-28ae-42a6-abf7-158809cf4f3c";

// Which (user, path, op) the stub resolver allows. Root is allowed by the
// access module itself. Paths are matched exactly, and "prefix/" entries
// allow everything below.
class PermissionTable {
 public:
  // A second call for the same path replaces its letters: "rl" followed by "d" leaves only "d".
  void allow(std::string path, std::string letters) { allowed_[std::move(path)] = std::move(letters); }
  void grant_below(std::string path) { grants_.insert(std::move(path)); }
  // Both callbacks hold a pointer to this table, so it must outlive the returned override and stay
  // where it is. They look the answer up on every call, so an allow() made after install() still
  // takes effect. The user id is ignored: one table answers for every user the resolver is asked
  // about.
  routes::ScopedPermissionOverride install() const {
    return routes::ScopedPermissionOverride(
        [this](const system::Uuid&, std::string_view path, Op op) -> core::Result<bool> {
          return allows(path, op);
        },
        [this](const system::Uuid&, std::string_view path) -> core::Result<bool> {
          // Grants match the exact path only; the "prefix/" form works in allows() alone.
          return grants_.contains(std::string(path));
        });
  }
  bool allows(std::string_view path, Op op) const {
    const char letter = routes::op_letter(op);
    // One covering entry with the letter is enough, so a narrower entry can add rights but never
    // take them away. With "/docs/" as "rl" and "/docs/gone.txt" as "d", that file may be read
    // through the first and deleted through the second. "/docs/" does not cover "/docs" itself.
    for (const auto& [p, letters] : allowed_) {
      const bool covers = p == path || (p.ends_with('/') && path.starts_with(p));
      if (covers && letters.find(letter) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::map<std::string, std::string> allowed_;
  std::set<std::string> grants_;
};

class ReadServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppOptions options;
    options.database_path = dir_.file("data.zarndb");
    options.access = test_identity_layers();
    options.shutdown = std::make_shared<ShutdownSignal>();
    auto app = build_app(io_.get_executor(), std::move(options));
    ASSERT_TRUE(app.has_value()) << app.error();
    app_ = std::move(*app);
    server_.emplace(app_->router.handler, http::ServerOptions{}, 2);
  }
  // The server goes first because its handler comes from the application's router. Both resets do
  // nothing when SetUp failed before filling the optionals.
  void TearDown() override {
    server_.reset();
    app_.reset();
  }

  storage::StorageEngine& engine() { return app_->database->engine(); }
  tree::TreeHandle tree() { return app_->database->tree(); }
  tree::DirectoryOps ops() { return tree::DirectoryOps(app_->database->tree()); }
  static events::RequestContext ctx() { return events::RequestContext::system(); }

  // A failed store is reported without stopping the test, and the caller gets an empty record.
  tree::FileRecord put(const std::string& path, std::string_view data,
                       std::optional<std::string> content_type = std::nullopt) {
    auto stored = ops().store_file(ctx(), path, core::as_bytes(data), content_type);
    EXPECT_TRUE(stored.has_value()) << path << ": " << (stored ? "" : stored.error().message());
    return stored ? *stored : tree::FileRecord{};
  }
  // A failed ASSERT here leaves only this helper; the calling test carries on. The same holds for
  // link and snapshot.
  void mkdir(const std::string& path) {
    auto made = ops().create_directory(ctx(), path);
    ASSERT_TRUE(made.has_value()) << made.error().message();
  }
  void link(const std::string& path, const std::string& target) {
    auto made = ops().create_symlink(ctx(), path, target);
    ASSERT_TRUE(made.has_value()) << path << " -> " << target << ": " << made.error().message();
  }
  void snapshot(const std::string& name) {
    versions::VersionManager vm(tree());
    auto made = vm.create_snapshot(ctx(), name, {});
    ASSERT_TRUE(made.has_value()) << made.error().message();
  }

  std::string url(const std::string& path) const { return server_->base_url() + path; }
  // curl with the identity headers of `sub` (none: root by default).
  CurlResult get(const std::string& path, const std::string& extra = "") {
    return http::testing::run_curl("--http1.1 " + extra + " '" + url(path) + "'");
  }
  CurlResult get_as(const std::string& sub, const std::string& path, const std::string& extra = "") {
    return get(path, "-H 'x-test-sub: " + sub + "' " + extra);
  }

  // Members are destroyed from the bottom up, so this order matters: the server, then the
  // application, then the context whose executor it was built on, and last the directory holding
  // the database file.
  zarndb::testing::TempDir dir_;
  boost::asio::io_context io_;
  std::optional<BuiltApp> app_;
  std::optional<http::testing::TestServer> server_;
};

// The header names of the last header block, lower-cased, in order.
inline std::vector<std::string> header_names(const std::string& headers) {
  std::vector<std::string> names;
  for (std::string line : split_on(headers, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      // Each status line starts a new block, so the names of an earlier reply, such as an interim
      // one, are dropped.
      names.clear();
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string n = line.substr(0, colon);
    for (char& c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(n);
  }
  return names;
}

// The names starting "x-zarndb-" or equal to "content-type", in order.
inline std::vector<std::string> file_header_names(const std::string& headers) {
  std::vector<std::string> out;
  for (const std::string& n : header_names(headers)) {
    if (n.starts_with("x-zarndb-") || n == "content-type") out.push_back(n);
  }
  return out;
}

}  // namespace zarndb::server::read_testing
