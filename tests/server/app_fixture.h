#pragma once
// Helpers for the server tests: a fresh database per test, the application
// router with access layers that count their passes in the request itself,
// and requests driven through the root handler in-process.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/http/test_server.h"
#include "tests/support/temp_dir.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/server/build_app.h"
#include "zarndb-lib/server/router.h"

namespace zarndb::server::testing {

using http::testing::make_request;
using http::testing::PiecesReader;
using http::testing::run_task;

// What the access layers did to one request, in order ("auth", "permission").
struct AccessPasses {
  std::vector<std::string> order;
  int count(std::string_view what) const {
    int n = 0;
    for (const auto& o : order) n += o == what ? 1 : 0;
    return n;
  }
};

// Access layers that record each pass in the request's extensions, and count
// how often they were installed.
struct CountingAccess {
  std::shared_ptr<int> auth_installs = std::make_shared<int>(0);
  std::shared_ptr<int> permission_installs = std::make_shared<int>(0);

  static http::Middleware recorder(std::string what) {
    return [what](http::Request& request, const http::Next& next) {
      if (request.ext.get<AccessPasses>() == nullptr) request.ext.insert(AccessPasses{});
      request.ext.get_mut<AccessPasses>()->order.push_back(what);
      return next(request);
    };
  }
  AccessLayers layers() const {
    AccessLayers layers;
    layers.authenticate = [n = auth_installs](const AppState&) {
      ++*n;
      return recorder("auth");
    };
    layers.authorize = [n = permission_installs](const AppState&) {
      ++*n;
      return recorder("permission");
    };
    return layers;
  }
};

inline AccessPasses passes_of(const http::Request& request) {
  const AccessPasses* p = request.ext.get<AccessPasses>();
  return p ? *p : AccessPasses{};
}

// A request with a body of `size` bytes in 64 KiB pieces; declared or not.
inline http::Request make_request_with_body(std::string method, std::string target, std::uint64_t size,
                                            bool declared = true) {
  http::Request r = make_request(std::move(method), target);
  std::vector<core::Bytes> pieces;
  for (std::uint64_t left = size; left > 0;) {
    std::uint64_t n = std::min<std::uint64_t>(left, 64 * 1024);
    pieces.emplace_back(n, std::uint8_t('x'));
    left -= n;
  }
  r.body = std::make_unique<PiecesReader>(std::move(pieces),
                                          declared ? std::optional<std::uint64_t>(size) : std::nullopt);
  return r;
}

// Sets target, path and query from a target with a query string.
inline http::Request make_request_target(std::string method, const std::string& target) {
  auto q = target.find('?');
  http::Request r = make_request(std::move(method), target.substr(0, q));
  r.target = target;
  if (q != std::string::npos) r.query = target.substr(q + 1);
  return r;
}

inline std::string body_text(const http::Response& response) {
  if (const auto* b = std::get_if<core::Bytes>(&response.body)) return std::string(b->begin(), b->end());
  return {};
}

inline bool body_empty(const http::Response& response) {
  if (std::holds_alternative<std::monostate>(response.body)) return true;
  const auto* b = std::get_if<core::Bytes>(&response.body);
  return b != nullptr && b->empty();
}

// A fresh database and the application built over it, served in-process.
class AppFixture : public ::testing::Test {
 protected:
  void build(std::optional<std::string> cors_origins = std::nullopt) {
    AppOptions options;
    options.database_path = dir_.file("data.zarndb");
    options.cors_origins = std::move(cors_origins);
    options.access = access_.layers();
    options.shutdown = std::make_shared<ShutdownSignal>();
    auto app = build_app(io_.get_executor(), std::move(options));
    ASSERT_TRUE(app.has_value()) << app.error();
    app_ = std::move(*app);
  }
  void TearDown() override {
    app_.reset();
  }

  http::Response call(http::Request& request) { return run_task(app_->router.handler(request)); }
  http::Response get(const std::string& target) {
    http::Request r = make_request_target("GET", target);
    return call(r);
  }

  zarndb::testing::TempDir dir_;
  boost::asio::io_context io_;  // the flush ticker is spawned here but never run
  CountingAccess access_;
  std::optional<BuiltApp> app_;
};

}  // namespace zarndb::server::testing
