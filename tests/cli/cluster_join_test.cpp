// The joining side of a cluster join against a fake member (python3): what
// it sends, what it stores, and each way a join fails.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/fake_member.h"
#include "tests/support/temp_dir.h"
#include "zarndb-cli/commands/cluster_join.h"
#include "zarndb-lib/core/base64.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/replication/peer_records.h"
#include "zarndb-lib/engine/system/system_store.h"

namespace zarndb::cli {
namespace {

using nlohmann::json;

// Base64 of 32 bytes is 44 characters: ten full groups give 40, and the two bytes left over give
// three more and one '='. The "key unpadded" case cuts this text to 43 characters, which removes
// just that '='.
const std::string kKey32 = core::base64_encode(core::Bytes(32, 7));

// A null `responding` leaves `responding_node_id` out altogether, which is how the "id missing"
// case is built. `new_peer_node_id` stays 5, a value no test passes as the responding id, so a
// join that stored the wrong one of the two would show up in the peer record.
json join_reply(const std::string& key, const json& responding) {
  json r = {{"signing_key", key}, {"new_peer_node_id", 5}};
  if (!responding.is_null()) r["responding_node_id"] = responding;
  return r;
}

// Each test gets its own directory and its own fake member. A test first scripts the replies with
// answer(), then runs join_cluster() on settings(), and then looks at the error, at the requests
// the member received, or at the database file in the directory.
class ClusterJoinTest : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so no test runs against a member
  // that did not start.
  void SetUp() override { ASSERT_TRUE(member_.up()) << "python3 did not start the fake member"; }
  JoinSettings settings(const std::string& token = "a.bearer.token") const {
    JoinSettings s;
    // The extra slashes here and on `advertise_url` are deliberate. The requests must go out
    // without them, while the peer record keeps the join URL with them.
    s.join = member_.url() + "///";
    s.join_token = token;
    s.advertise_url = "http://127.0.0.1:7001//";
    s.port = 6830;
    s.database = (dir_ / "node.zarndb").string();
    s.request_timeout = std::chrono::milliseconds(3000);
    return s;
  }
  // Scripts both endpoints at once. `delay` belongs to the join reply alone, so a slow member can
  // be tested without slowing the token exchange.
  void answer(int token_status, const std::string& token_body, int join_status, const std::string& join_body,
              double delay = 0) {
    member_.set({{"/auth/token", {{"status", token_status}, {"body", token_body}}},
                 {"/sync/join", {{"status", join_status}, {"body", join_body}, {"delay", delay}}}});
  }

  // Must stay declared before `member_`, whose initialiser uses its path. Members are destroyed in
  // reverse order, so the fake member also goes away before its directory does.
  zarndb::testing::TempDir dir_;
  zarndb::testing::FakeMember member_{dir_.path()};
};

TEST_F(ClusterJoinTest, AnApiKeyIsExchangedAndTheKeyAndMemberAreStored) {
  answer(200, R"({"token":"exchanged"})", 200, join_reply(kKey32, 77).dump());
  const std::string api_key = "zarn_k_0123456789abcdef_" + std::string(64, 'a');
  ASSERT_TRUE(join_cluster(settings(api_key)).has_value());
  const auto sent = member_.requests();
  ASSERT_EQ(sent.size(), 2u);
  // Both requests to the URL without its trailing slashes.
  EXPECT_EQ(sent[0]["path"], "/auth/token");
  // Bodies are compared as parsed JSON, so key order and spacing do not matter, but an extra field
  // would fail.
  EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>()), json({{"api_key", api_key}}));
  EXPECT_EQ(sent[1]["path"], "/sync/join");
  EXPECT_EQ(sent[1]["authorization"], "Bearer exchanged");
  EXPECT_EQ(json::parse(sent[1]["body"].get<std::string>()), json({{"node_url", "http://127.0.0.1:7001"}}));

  // Joining twice through the same value leaves one record, with the latest id.
  answer(200, "", 200, join_reply(kKey32, 78).dump());
  // The scripted exchange reply is now an empty body, which is not JSON, so this join succeeds
  // only if it skips the exchange.
  ASSERT_TRUE(join_cluster(settings()).has_value());
  EXPECT_EQ(member_.requests().size(), 1u);  // a bearer token goes straight to the join
  // This call would also create a missing database, so its success proves nothing about the join.
  // The checks of the key and the peer record below do that.
  auto db = database::Database::open_or_create(dir_ / "node.zarndb");
  ASSERT_TRUE(db.has_value());
  auto key = system::SystemStore::read_config_value((*db)->tree(), system::kJwtSigningKeyName);
  // Two layers are tested: the outer one says that the read succeeded, the inner one that a value
  // is present.
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(**key, core::Bytes(32, 7));
  auto peers = replication::load_peer_records((*db)->tree());
  ASSERT_TRUE(peers.has_value());
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].node_id, 78u);
  EXPECT_EQ((*peers)[0].address, member_.url() + "///");  // stored as given
  EXPECT_EQ((*peers)[0].label, std::optional<std::string>("Join target"));
}

TEST_F(ClusterJoinTest, EachFailureNamesItsCauseAndLeavesNoDatabase) {
  const std::string api_key = "zarn_k_0123456789abcdef_" + std::string(64, 'a');
  struct Case {
    std::string name;
    std::string token;
    int token_status;
    std::string token_body;
    int join_status;
    std::string join_body;
    double delay;
    std::string error;  // the whole text, or its start when it ends in "..."
  };
  // The token picks the path: the API key goes through the exchange first, while "t" goes straight
  // to the join and its exchange fields are unused. The refused exchange is reported with its JSON
  // written out again, keys sorted and spaces gone. "no key, no id" lacks both fields and so fixes
  // that the key is checked first. An id that is a string, negative or fractional is reported just
  // like a missing one.
  const Case cases[] = {
      {"exchange not JSON", api_key, 200, "nope", 200, "", 0, "token exchange response parse failed: ..."},
      {"exchange refused", api_key, 401, R"({"error":"bad key", "code": 1})", 200, "", 0,
       R"(token exchange did not return a token: {"code":1,"error":"bad key"})"},
      {"join refused", "t", 200, "", 429, "slow down", 0, "status 429 Too Many Requests: slow down"},
      {"unknown status", "t", 200, "", 577, "odd", 0, "status 577 <unknown status code>: odd"},
      {"join not JSON", "t", 200, "", 200, "<html>", 0, "response parse failed: ..."},
      {"no key, no id", "t", 200, "", 200, R"({"new_peer_node_id":1})", 0, "response missing 'signing_key'"},
      {"key not a string", "t", 200, "", 200, R"({"signing_key":5,"responding_node_id":1})", 0,
       "response missing 'signing_key'"},
      {"key unpadded", "t", 200, "", 200, join_reply(kKey32.substr(0, 43), 1).dump(), 0,
       "invalid base64 signing key: ..."},
      {"id a string", "t", 200, "", 200, join_reply(kKey32, "7").dump(), 0, "response missing 'responding_node_id'"},
      {"id negative", "t", 200, "", 200, join_reply(kKey32, -1).dump(), 0, "response missing 'responding_node_id'"},
      {"id fractional", "t", 200, "", 200, join_reply(kKey32, 1.5).dump(), 0,
       "response missing 'responding_node_id'"},
      {"id missing", "t", 200, "", 200, join_reply(kKey32, nullptr).dump(), 0,
       "response missing 'responding_node_id'"},
      {"31-byte key", "t", 200, "", 200, join_reply(core::base64_encode(core::Bytes(31, 1)), 1).dump(), 0,
       "signing key is 31 bytes, expected 32"},
      {"member too slow", "t", 200, "", 200, join_reply(kKey32, 1).dump(), 5, "HTTP request failed: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.token_status, c.token_body, c.join_status, c.join_body, c.delay);
    // In "member too slow" the reply takes 5 seconds against a request time-out of 3, so a run
    // under 4 seconds shows that the client gave up by itself.
    const auto started = std::chrono::steady_clock::now();
    auto joined = join_cluster(settings(c.token));
    ASSERT_FALSE(joined.has_value());
    // Dropping the three dots leaves the prefix to compare, so the wording that follows it is not
    // pinned down.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(joined.error().starts_with(c.error.substr(0, c.error.size() - 3))) << joined.error();
    } else {
      EXPECT_EQ(joined.error(), c.error);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));  // the time-out holds
    // The cases share one directory, so checking after each of them lets the trace name the case
    // that left a file behind.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "node.zarndb"));
  }
}

TEST_F(ClusterJoinTest, NoReplyAndPlainHttpOffThisHost) {
  JoinSettings s = settings("zarn_k_x");
  // The test counts on nothing listening on this loopback port, so that the connection fails. The
  // short key "zarn_k_x" still takes the exchange path, as the error prefix shows.
  s.join = "http://127.0.0.1:1";
  auto refused = join_cluster(s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("token exchange request failed: ")) << refused.error();
  // With a bearer token the join is the first request sent, so the same dead port now gives the
  // other prefix.
  s.join_token = "t";
  refused = join_cluster(s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("HTTP request failed: ")) << refused.error();

  // The join token is a root credential: not over plain http to another host.
  s.join = "http://192.0.2.1:6830/";
  // The full refusal text is expected instead of a "request failed" prefix, so the URL is judged
  // before a connection error can arise.
  refused = join_cluster(s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "refusing to send the join token to http://192.0.2.1:6830: plain http is used only with loopback peers; "
            "use https or set ZARNDB_SYNC_ALLOW_HTTP");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "node.zarndb"));
}

}  // namespace
}  // namespace zarndb::cli
