// The administration routes of a running server: root makes an account and a
// key for it, the account manages its own keys, and a deactivation stops the
// account's tokens and its key at the next request. The statistics know the
// database the start command serves.

#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/process/server_process.h"
#include "zarndb-lib/http/client.h"

namespace zarndb::process_testing {
namespace {

using nlohmann::json;

// Drives a server process over HTTP as two users: root, whose key is taken from the server's
// output, and mia, whom root creates. sign_in exchanges an API key for a token, and send carries
// that token on each later request. The order of the test matters: mia's token and key must be
// shown to work before the deactivation, so that the later 401 replies can only come from it.
class AdministrationTest : public ::testing::Test {
 protected:
  struct Reply {
    int status = 0;
    json body;
  };
  Reply send(const std::string& method, const std::string& path, const std::string& token,
             std::optional<std::string> body = std::nullopt) {
    http::ClientRequest r;
    r.method = method;
    r.url = zarndb_->url(path);
    // The server listens on loopback, so a proxy set in the environment must not get in the way.
    r.use_proxy = false;
    if (!token.empty()) r.headers.emplace_back("authorization", "Bearer " + token);
    if (body) {
      r.headers.emplace_back("content-type", "application/json");
      r.body = *body;
    }
    auto response = http::send(r);
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error());
    if (!response) return {};
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so the
    // caller can still check the status.
    return {response->status, json::parse(response->body, nullptr, false)};
  }
  std::string sign_in(const std::string& key) {
    Reply r = send("POST", "/auth/token", "", json{{"api_key", key}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body.value("token", "");
  }

  // Declared before the process so that it is destroyed after it: the server's directory outlives
  // the server.
  zarndb::testing::TempDir dir_;
  std::optional<ServerProcess> zarndb_;
};

TEST_F(AdministrationTest, AnAccountItsKeysAndItsDeactivation) {
  zarndb_.emplace(dir_.path());
  // Port 0 lets the system pick a free port, so the URL is usable only once the server is serving.
  zarndb_->spawn({"start", "--auth", "self", "--host", "127.0.0.1", "--port", "0", "--database", "db.zarndb"});
  ASSERT_TRUE(zarndb_->wait_until_serving());
  const auto root_keys = framed_keys(zarndb_->stdout_text());
  ASSERT_EQ(root_keys.size(), 1u);
  const std::string root = sign_in(root_keys[0]);
  ASSERT_FALSE(root.empty());

  Reply user = send("POST", "/system/users", root, R"({"username":"mia","email":"mia@example.com"})");
  ASSERT_EQ(user.status, 201) << user.body;
  const std::string id = user.body["user_id"];
  Reply key = send("POST", "/auth/keys/admin", root, json{{"user_id", id}}.dump());
  ASSERT_EQ(key.status, 201) << key.body;
  const std::string mia = sign_in(key.body["api_key"]);
  ASSERT_FALSE(mia.empty());

  Reply own = send("POST", "/auth/keys", mia, R"({"label":"spare"})");
  ASSERT_EQ(own.status, 201) << own.body;
  Reply listed = send("GET", "/auth/keys", mia);
  ASSERT_EQ(listed.status, 200);
  // The key root made for mia and the spare one.
  ASSERT_EQ(listed.body.size(), 2u) << listed.body;
  for (const json& row : listed.body) {
    EXPECT_EQ(row["username"], "mia");
    EXPECT_FALSE(row.contains("key"));
  }
  // Deletes only the spare, so the first key is still there to be refused after the deactivation.
  EXPECT_EQ(send("DELETE", "/auth/keys/" + own.body["key_id"].get<std::string>(), mia).status, 200);
  EXPECT_EQ(send("GET", "/system/users", mia).status, 403);

  Reply stats = send("GET", "/system/stats", root);
  ASSERT_EQ(stats.status, 200);
  // The path is reported as it was given to --database, not made absolute.
  EXPECT_EQ(stats.body["identity"]["database_path"], "db.zarndb");
  EXPECT_GT(stats.body["sizes"]["disk_total"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(stats.body["throughput"]["writes_per_sec"].contains("peak_1m"));

  ASSERT_EQ(send("DELETE", "/system/users/" + id, root).status, 200);
  // The token was issued before the deactivation and is refused all the same; the last request
  // shows that the key cannot fetch a new one either.
  Reply refused = send("GET", "/auth/keys", mia);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body["error"], "Account deactivated. Contact your administrator.");
  EXPECT_EQ(send("POST", "/auth/token", "", json{{"api_key", key.body["api_key"]}}.dump()).status, 401);

  zarndb_->signal(SIGINT);
  EXPECT_EQ(zarndb_->wait_exit(), 0);
}

}  // namespace
}  // namespace zarndb::process_testing
