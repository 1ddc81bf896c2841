#pragma once
// The administration route tests' server: a fresh database served with its
// own API keys and the real authentication and permission layers, driven
// in-process with bearer tokens signed by the server's own key.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/http/test_server.h"
#include "tests/support/temp_dir.h"
#include "zarndb-lib/auth/jwt.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/server/build_app.h"

namespace zarndb::server::testing {

inline constexpr const char* kRootSub = "00000000-0000-0000-0000-000000000000";

class AdminFixture : public ::testing::Test {
 protected:
  void SetUp() override { build(AuthSelfStore{}); }
  void build(AuthMode mode) {
    app_.reset();
    AppOptions options;
    options.database_path = dir_.file("data.zarndb");
    options.auth = std::move(mode);
    options.shutdown = std::make_shared<ShutdownSignal>();
    auto app = build_app(io_.get_executor(), std::move(options));
    ASSERT_TRUE(app.has_value()) << app.error();
    app_ = std::move(*app);
  }

  // A token of `sub`, carrying `key_id` when given.
  std::string token(const std::string& sub, std::optional<std::string> key_id = std::nullopt) const {
    auth::TokenClaims c;
    c.sub = sub;
    c.iss = "zarndb";
    c.iat = static_cast<std::int64_t>(core::now_ms() / 1000);
    c.exp = c.iat + 600;
    c.key_id = std::move(key_id);
    return app_->router.state.jwt_manager->create_token(c).value();
  }

  struct Reply {
    int status = 0;
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
    // Keys in the order the body wrote them.
    nlohmann::ordered_json ordered() const { return nlohmann::ordered_json::parse(body, nullptr, false); }
    // The top-level keys of the body (an object), in the order written.
    std::vector<std::string> keys() const { return keys_of(ordered()); }
  };
  static std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
  }
  // `bearer` empty: no Authorization header.
  Reply call(const std::string& method, const std::string& target, const std::string& bearer,
             std::optional<std::string> body = std::nullopt, std::string content_type = "application/json") {
    auto q = target.find('?');
    http::Request r = http::testing::make_request(method, target.substr(0, q));
    r.target = target;
    if (q != std::string::npos) r.query = target.substr(q + 1);
    if (!bearer.empty()) r.headers.add("authorization", "Bearer " + bearer);
    if (body) {
      r.headers.add("content-type", content_type);
      r.body = std::make_unique<http::testing::PiecesReader>(std::vector<core::Bytes>{core::to_bytes(*body)},
                                                             body->size());
    }
    http::Response response = http::testing::run_task(app_->router.handler(r));
    Reply out{response.status, {}};
    if (const auto* b = std::get_if<core::Bytes>(&response.body)) out.body.assign(b->begin(), b->end());
    return out;
  }
  Reply root(const std::string& method, const std::string& target, std::optional<std::string> body = std::nullopt) {
    return call(method, target, token(kRootSub), std::move(body));
  }

  // A stored user, made through the route; its id.
  std::string make_user(const std::string& name, const std::vector<std::string>& tags = {}) {
    nlohmann::json body{{"username", name}, {"email", name + "@example.com"}, {"tags", tags}};
    Reply r = root("POST", "/system/users", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json().value("user_id", "");
  }

  zarndb::testing::TempDir dir_;
  boost::asio::io_context io_;
  std::optional<BuiltApp> app_;
};

}  // namespace zarndb::server::testing
