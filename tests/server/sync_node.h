/*
 * Creates a database on disk, seeds it with a signing key and a peer list, closes it, then lets
 * the app open the same file and serves that app over a real socket. A wrapper around the app's
 * router counts two of the sync routes before passing each request on. Tests reach a node either
 * over HTTP, with tokens it signs itself, or directly through the app's own database handle, so
 * what one way writes the other can read. The order of construction and of teardown matters,
 * because the server's handler calls into the app.
 */
#pragma once
// One served database for the cluster tests: its app behind a real server on
// 127.0.0.1, with the signing key and peer list it starts from, and requests
// to it.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "tests/http/test_server.h"
#include "zarndb-lib/auth/jwt.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/core/random.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/replication/peer_records.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/http/client.h"
#include "zarndb-lib/server/build_app.h"

namespace zarndb::server::testing {

// Subject of the root token. The same subject with the scope "sync" is treated as a peer instead
// and may not use the trigger.
inline constexpr std::string_view kNil = "00000000-0000-0000-0000-000000000000";

inline core::Bytes bytes_of(std::string_view s) { return core::Bytes(s.begin(), s.end()); }

// One served database: its app, a real server, and requests to it.
// A peer of the stored list.
inline replication::PeerConfigRecord peer(std::uint64_t id, std::string address) {
  replication::PeerConfigRecord p;
  p.node_id = id;
  p.address = std::move(address);
  return p;
}

class Node {
 public:
  // `seed` becomes the signing key before the app opens the database;
  // `peers` are stored as the peer list. The background sync loop runs only
  // when `sync_loop`: tests drive their pulls through the trigger. The app
  // opens the database's files through `file_opener` (tests inject faults
  // there); its flush ticker never runs, so only requests write.
  Node(const std::filesystem::path& path, const core::Bytes& seed, std::vector<replication::PeerConfigRecord> peers,
       AuthMode auth = AuthSelfStore{}, http::ServerOptions server_options = {}, std::uint64_t chunks_limit = 0,
       bool sync_loop = false, core::FileOpener file_opener = core::default_file_opener()) {
    {
      // The inner scope closes this handle before build_app opens the same path. Failures throw
      // because gtest's ASSERT macros cannot be used in a constructor.
      auto db = database::Database::open_or_create(path);
      if (!db) throw std::runtime_error(db.error().message());
      const auto ctx = events::RequestContext::system();
      if (!system::SystemStore::write_config_value((*db)->tree(), ctx, system::kJwtSigningKeyName, seed)) {
        throw std::runtime_error("cannot store the signing key");
      }
      std::vector<system::PeerConfig> stored;
      for (const auto& p : peers) stored.push_back(replication::to_stored_peer_config(p));
      if (!system::SystemStore::save_peers((*db)->tree(), ctx, stored)) throw std::runtime_error("cannot store peers");
    }
    AppOptions options;
    options.database_path = path;
    options.auth = std::move(auth);
    options.shutdown = std::make_shared<ShutdownSignal>();
    options.file_opener = std::move(file_opener);
    options.sync_loop = sync_loop;
    // The limit travels through the environment, which the whole process shares, so it is set just
    // for build_app and removed before the error check can throw; otherwise the next node would
    // inherit it. Zero leaves the variable unset. Nodes with different limits must not be built at
    // the same time.
    if (chunks_limit != 0) ::setenv("ZARNDB_SYNC_CHUNKS_LIMIT", std::to_string(chunks_limit).c_str(), 1);
    auto app = build_app(io_.get_executor(), std::move(options));
    ::unsetenv("ZARNDB_SYNC_CHUNKS_LIMIT");
    if (!app) throw std::runtime_error(app.error());
    app_.emplace(std::move(*app));
    http::Handler inner = app_->router.handler;
    auto counts = counts_;
    server_.emplace(
        [inner, counts](http::Request& r) {
          // Counted before the inner handler runs, so requests that end up refused are counted as
          // well.
          if (r.path == "/sync/chunks") ++counts->chunk_calls;
          if (r.path == "/sync/diff") ++counts->diff_calls;
          return inner(r);
        },
        std::move(server_options), 2);
  }
  ~Node() {
    // The server goes first, since its handler still reaches into the app. io_ is declared before
    // app_ and so outlives the app that was given its executor.
    server_.reset();
    app_.reset();
  }

  // Atomic because the server's threads add to the counters while the test thread reads them.
  struct Counts {
    std::atomic<int> chunk_calls{0};
    std::atomic<int> diff_calls{0};
  };

  std::string url() const { return server_->base_url(); }
  const AppState& state() const { return app_->router.state; }
  database::Database& db() { return *app_->database; }
  tree::DirectoryOps ops() { return tree::DirectoryOps(db().tree()); }
  Counts& counts() { return *counts_; }

  // Signs with the node's own key and does not check the arguments, so tests can also make tokens
  // the server must refuse. The lifetime is ten minutes: a clock of 1700000000999 ms gives iat
  // 1700000000 and exp 1700000600.
  std::string token(std::string sub, std::optional<std::string> scope = std::nullopt,
                    std::optional<std::string> key_id = std::nullopt) const {
    auth::TokenClaims c;
    c.sub = std::move(sub);
    c.iss = "zarndb";
    c.iat = static_cast<std::int64_t>(core::now_ms() / 1000);
    c.exp = c.iat + 600;
    c.scope = std::move(scope);
    c.key_id = std::move(key_id);
    return state().jwt_manager->create_token(c).value();
  }
  std::string root_token() const { return token(std::string(kNil)); }

  http::ClientResponse post(const std::string& target, const std::string& body,
                            std::optional<std::string> authorization) const {
    // The content type is sent even with an empty body, unlike in request(). Without an
    // authorization value the header is left out altogether, not sent empty.
    http::ClientRequest r;
    r.method = "POST";
    r.url = url() + target;
    r.body = body;
    r.headers.emplace_back("content-type", "application/json");
    if (authorization) r.headers.emplace_back("authorization", *authorization);
    auto sent = http::send(r);
    // EXPECT rather than ASSERT, since a function that returns a value cannot use the fatal form;
    // a failed send is reported and yields a default response.
    EXPECT_TRUE(sent.has_value()) << (sent ? "" : sent.error());
    return sent ? *sent : http::ClientResponse{};
  }
  // Any request; the response (status 0 when none came).
  http::ClientResponse request(const std::string& method, const std::string& target, const std::string& body = "",
                               std::optional<std::string> authorization = std::nullopt,
                               std::vector<std::pair<std::string, std::string>> headers = {}) const {
    http::ClientRequest r;
    r.method = method;
    r.url = url() + target;
    r.body = body;
    if (!body.empty()) r.headers.emplace_back("content-type", "application/json");
    if (authorization) r.headers.emplace_back("authorization", *authorization);
    for (auto& h : headers) r.headers.push_back(std::move(h));
    auto sent = http::send(r);
    EXPECT_TRUE(sent.has_value()) << (sent ? "" : sent.error());
    return sent ? *sent : http::ClientResponse{};
  }
  std::string root() const { return "Bearer " + root_token(); }
  // The first value() unwraps the read, the second the optional id; either throws when there is
  // nothing to unwrap.
  std::uint64_t node_id() { return system::SystemStore::read_node_id(db().tree()).value().value(); }
  std::vector<replication::PeerConfigRecord> stored_peers() {
    return replication::load_peer_records(db().tree()).value();
  }

  // Forcing is the default because stored peers start out disconnected and an unforced trigger
  // skips them. The reply carries the results of the pulls, so tests can inspect the node right
  // after it.
  nlohmann::json trigger(bool force = true) const {
    auto r = post(force ? "/sync/trigger?force_activate=true" : "/sync/trigger", "", "Bearer " + root_token());
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  void write(const std::string& path, const std::string& content) {
    auto stored = ops().store_file(events::RequestContext::system(), path, bytes_of(content), std::nullopt);
    // A failed ASSERT here leaves only this helper; the calling test runs on with the failure
    // recorded.
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
  }
  // A missing file and a failed read both come back as nullopt.
  std::optional<std::string> read(const std::string& path) {
    auto bytes = ops().read_file(path);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }

 private:
  // This class never runs the context, which is why the app's background tickers stay idle.
  boost::asio::io_context io_;
  std::optional<BuiltApp> app_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  std::optional<http::testing::TestServer> server_;
};

inline core::Bytes fresh_seed() {
  core::Bytes seed(32);
  for (auto& b : seed) b = static_cast<std::uint8_t>(core::random_u64());
  return seed;
}

}  // namespace zarndb::server::testing
