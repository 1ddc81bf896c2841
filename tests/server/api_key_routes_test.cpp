// The API-key routes through the real access layers: the plain key shown
// once and usable, rules and lifetimes, ownership, the administrative
// listing, and that a revocation or a relabelling counts from the next
// request and never undoes the other.

#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/server/admin_fixture.h"
#include "zarndb-lib/auth/api_key.h"
#include "zarndb-lib/auth/provider.h"
#include "zarndb-lib/engine/system/auth_records.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/server/routes/api_key_routes.h"

namespace zarndb::server::testing {
namespace {

using nlohmann::json;
namespace SystemStore = system::SystemStore;

// Covers the life of an API key: creation, sign-in with the plain key, listing, relabelling and
// revocation, both by owners and by root. Requests go through the routes, while stored() reads the
// record from the served database to confirm what a reply claims. Further suites run the server
// with authentication disabled and with a separate identity file, where keys are not in the served
// database. One test without a server checks how listed times are written.
constexpr std::int64_t kDayMs = 86'400'000;

class ApiKeyRoutesTest : public AdminFixture {
 protected:
  // The access token of a plain key, through the sign-in route.
  std::string sign_in(const std::string& key) {
    // Signing in needs no bearer token, as the key in the body is the credential.
    Reply r = call("POST", "/auth/token", "", json{{"api_key", key}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    // Takes "access_token", or "token" if that is absent, or an empty string if both are, so the
    // caller has to check for an empty result.
    return r.json().value("access_token", r.json().value("token", ""));
  }
  std::optional<system::ApiKeyRecord> stored(const std::string& key_id) {
    // The id is parsed without a check, so callers must pass a valid UUID. The lookup has two
    // layers: a failed read fails the test, while an empty optional means that no such key is
    // stored.
    auto r = SystemStore::get_api_key(app_->database->tree(), *system::Uuid::parse(key_id));
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
};

TEST_F(ApiKeyRoutesTest, TheNewKeyIsShownOnceAndWorksUntilRevoked) {
  const std::string fay = make_user("fay");
  const std::string fay_token = token(fay);
  const std::int64_t before = static_cast<std::int64_t>(core::now_ms());
  // A rule is sent as an object with one entry, glob to flags, and comes back with the named
  // fields "glob" and "permitted".
  Reply made = call("POST", "/auth/keys", fay_token, R"({"label":"laptop","rules":[{"/docs/**":"-r--l---"}]})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.keys(), (std::vector<std::string>{"expires_at", "key", "key_id", "label", "rules", "user_id"}));
  const json key = made.json();
  const std::string plain = key["key"];
  EXPECT_TRUE(plain.starts_with(auth::kApiKeyPrefix));
  EXPECT_EQ(key["user_id"], fay);
  EXPECT_EQ(key["rules"], json::parse(R"([{"glob":"/docs/**","permitted":"-r--l---"}])"));
  // Without expires_in_days a key lasts 730 days, that is 63,072,000,000 ms. The clock was read
  // before the request, so this is a lower bound.
  EXPECT_GE(key["expires_at"].get<std::int64_t>(), before + 730 * kDayMs);
  const std::string key_id = key["key_id"];
  auto record = stored(key_id);
  ASSERT_TRUE(record.has_value());
  // Only an Argon2id hash of the key is stored, so the plain text cannot be read back from the
  // record.
  EXPECT_EQ(record->key_hash.find(plain), std::string::npos);
  EXPECT_TRUE(record->key_hash.starts_with("$argon2id$"));

  // Listed without the key text, with the owner's name.
  Reply mine = call("GET", "/auth/keys", fay_token);
  ASSERT_EQ(mine.status, 200);
  // Searches for the key from its eighth character on, which also catches a listing that shows the
  // key without its beginning.
  EXPECT_EQ(mine.body.find(plain.substr(7)), std::string::npos);
  ASSERT_EQ(mine.json().size(), 1u);
  EXPECT_EQ(keys_of(mine.ordered()[0]), (std::vector<std::string>{"created_at", "expires_at", "is_revoked", "key_id", "label", "rules",
                                                "user_id", "username"}));
  EXPECT_EQ(mine.json()[0]["username"], "fay");
  EXPECT_TRUE(mine.json()[0]["created_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(call("GET", "/auth/keys", token(kRootSub)).body, "[]");  // root's own keys only

  // This token is issued for the key itself, while fay_token is not tied to any key. That is why
  // revoking the key stops the first and leaves the second usable for the checks that follow.
  const std::string key_token = sign_in(plain);
  ASSERT_FALSE(key_token.empty());
  EXPECT_EQ(call("GET", "/auth/keys", key_token).status, 200);
  Reply revoked = call("DELETE", "/auth/keys/" + key_id, fay_token);
  EXPECT_EQ(revoked.body, R"({"key_id":")" + key_id + R"(","revoked":true})");
  EXPECT_EQ(call("GET", "/auth/keys", key_token).status, 401) << "the key's tokens stop at once";
  EXPECT_EQ(call("POST", "/auth/token", "", json{{"api_key", plain}}.dump()).status, 401);
  EXPECT_EQ(call("DELETE", "/auth/keys/" + key_id, fay_token).status, 200);  // twice: 200 again
  // A revoked key stays in its owner's listing, marked as revoked.
  EXPECT_TRUE(call("GET", "/auth/keys", fay_token).json()[0]["is_revoked"].get<bool>());
}

TEST_F(ApiKeyRoutesTest, LifetimesAndRules) {
  const std::string me = token(kRootSub);
  struct Lifetime {
    const char* days;
    std::int64_t expected_days;
  };
  // The text is pasted into the JSON as it stands, so null can be tried as well as numbers. Values
  // are held between 1 and 3650 days: 0 and -5 give 1, 10000 gives 3650, and 12 stays 12. Null
  // counts as absent and gives 730.
  for (const Lifetime& c : {Lifetime{"0", 1}, Lifetime{"-5", 1}, Lifetime{"10000", 3650}, Lifetime{"null", 730},
                            Lifetime{"12", 12}}) {
    SCOPED_TRACE(c.days);
    const std::int64_t before = static_cast<std::int64_t>(core::now_ms());
    Reply r = call("POST", "/auth/keys", me, std::string(R"({"expires_in_days":)") + c.days + "}");
    ASSERT_EQ(r.status, 201) << r.body;
    const std::int64_t after = static_cast<std::int64_t>(core::now_ms());
    const std::int64_t expires = r.json()["expires_at"];
    // The server reads its clock somewhere between the two readings here, so the expiry must lie
    // between both readings plus the lifetime. For 12 days that adds 1,036,800,000 ms.
    EXPECT_GE(expires, before + c.expected_days * kDayMs);
    EXPECT_LE(expires, after + c.expected_days * kDayMs);
    EXPECT_EQ(r.json()["user_id"], kRootSub);  // root's key, stored without refusal
    EXPECT_TRUE(stored(r.json()["key_id"]).has_value());
  }

  struct RuleCase {
    std::string rules;
    std::string error;
  };
  // Mistakes of form are reported as "Invalid rules JSON", with the index of the rule where there
  // is one. The last case is well formed but too long, a slash and 1024 letters making 1025
  // characters, and gets "Invalid rules" instead.
  const RuleCase cases[] = {
      {"{}", "Invalid rules JSON: Rules must be a JSON array"},
      {R"([{"/a":"crudlifyx"}])", "Invalid rules JSON: Rule at index 0: Flags string must be exactly 8 characters, got 9"},
      {R"([{"/a":"crudlify","/b":"--------"}])",
       "Invalid rules JSON: Rule at index 0 must have exactly one key (the glob pattern), found 2"},
      {R"([{"/a":"xrudlify"}])",
       "Invalid rules JSON: Rule at index 0: Invalid character 'x' at position 0: expected 'c' or '-'"},
      {"[{\"/" + std::string(1024, 'a') + "\":\"crudlify\"}]", "Invalid rules: Glob pattern too long: 1025 chars (max 1024)"},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.rules.substr(0, 40));
    Reply r = call("POST", "/auth/keys", me, R"({"rules":)" + c.rules + "}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"], c.error);
  }
  // An empty list and an empty label are valid values and come back as given.
  Reply plain_rules = call("POST", "/auth/keys", me, R"({"rules":[],"label":""})");
  EXPECT_EQ(plain_rules.json()["rules"], json::array());
  EXPECT_EQ(plain_rules.json()["label"], "");
  // A number inside quotes is not converted; the body is refused as not fitting.
  EXPECT_EQ(call("POST", "/auth/keys", me, R"({"expires_in_days":"5"})").status, 422);
}

TEST_F(ApiKeyRoutesTest, WhoMayMakeAndRevokeWhichKeys) {
  const std::string gus = make_user("gus");
  const std::string hal = make_user("hal");
  const std::string gus_token = token(gus);

  struct Case {
    std::string sub;
    std::string body;
    int status;
    std::string error;
  };
  const std::string others =
      "Only root can create keys for other users. Omit the 'user_id' field to create a key for yourself";
  // For anyone but root the mere presence of user_id is refused, even when it names the caller.
  // The text is not looked at first, so "nonsense" gets the same 403 from gus, while root learns
  // that it is no UUID.
  const Case cases[] = {
      {gus, R"({"user_id":")" + gus + R"("})", 403, others},
      {gus, R"({"user_id":"nonsense","rules":{}})", 403, others},  // decided before the rules
      {kRootSub, R"({"user_id":"nonsense"})", 400, "Invalid user_id 'nonsense': must be a valid UUID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = call("POST", "/auth/keys", token(c.sub), c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json()["error"], c.error);
  }
  Reply for_hal = root("POST", "/auth/keys", R"({"user_id":")" + hal + R"("})");
  ASSERT_EQ(for_hal.status, 201);
  const std::string hal_key = for_hal.json()["key_id"];
  std::string upper = hal_key;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  Reply not_his = call("DELETE", "/auth/keys/" + hal_key, gus_token);
  EXPECT_EQ(not_his.status, 403);
  EXPECT_EQ(not_his.json()["error"], "Cannot revoke another user's key. You can only revoke keys you own");
  // The refused revocation must leave the record untouched.
  EXPECT_FALSE(stored(hal_key)->is_revoked);
  EXPECT_EQ(call("DELETE", "/auth/keys/xyz", gus_token).json()["error"], "Invalid key ID 'xyz': must be a valid UUID");
  const std::string missing = "0f0e0d0c-0b0a-4908-8706-050403020100";
  EXPECT_EQ(call("DELETE", "/auth/keys/" + missing, gus_token).json()["error"], "API key not found: " + missing);
  // The id is sent in upper case and answered in its stored lower-case form.
  EXPECT_EQ(call("DELETE", "/auth/keys/" + upper, token(hal)).body,
            R"({"key_id":")" + hal_key + R"(","revoked":true})");

  // Users a key may be made for: oneself, or for root everyone active.
  EXPECT_EQ(call("GET", "/auth/keys/users", gus_token).body,
            R"({"items":[{"user_id":")" + gus + R"(","username":"gus"}]})");
  // Deactivating hal takes him off root's list of possible owners. Root itself is listed first,
  // though it has no stored user record.
  ASSERT_EQ(root("DELETE", "/system/users/" + hal).status, 200);
  EXPECT_EQ(root("GET", "/auth/keys/users").body, R"({"items":[{"user_id":")" + std::string(kRootSub) +
                                                       R"(","username":"root"},{"user_id":")" + gus +
                                                       R"(","username":"gus"}]})");
}

TEST_F(ApiKeyRoutesTest, AdministrativeListCreateRevoke) {
  const std::string ida = make_user("ida");
  const std::string ida_token = token(ida);
  struct Refusal {
    const char* method;
    const char* target;
    std::optional<std::string> body;
    const char* error;
  };
  // The DELETE case uses "x", which is no valid id, and still gets the root refusal: the caller is
  // checked before the id.
  for (const Refusal& c : {Refusal{"GET", "/auth/keys/admin", std::nullopt,
                                   "root access required. Only the root user can list admin API keys"},
                           Refusal{"POST", "/auth/keys/admin", "{}",
                                   "root access required. Only the root user can create admin API keys"},
                           Refusal{"DELETE", "/auth/keys/admin/x", std::nullopt,
                                   "root access required. Only the root user can revoke admin API keys"}}) {
    SCOPED_TRACE(c.target);
    Reply r = call(c.method, c.target, ida_token, c.body);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json()["error"], c.error);
  }

  // An empty object makes a key for root itself. The reply calls the plain key "api_key", where
  // /auth/keys calls it "key".
  Reply rooted = root("POST", "/auth/keys/admin", "{}");
  ASSERT_EQ(rooted.status, 201) << rooted.body;
  EXPECT_EQ(rooted.keys(), (std::vector<std::string>{"api_key", "created_at", "key_id", "user_id"}));
  EXPECT_EQ(rooted.json()["user_id"], kRootSub);
  // A well-formed id that belongs to no user. Root may still make a key for it, and the listing
  // then shows the id in place of a name.
  const std::string ghost = "0f0e0d0c-0b0a-4908-8706-050403020100";
  ASSERT_EQ(root("POST", "/auth/keys/admin", R"({"user_id":")" + ghost + R"("})").status, 201);
  ASSERT_EQ(root("POST", "/auth/keys/admin", R"([")" + ida + R"("])").status, 201);  // the array form
  ASSERT_EQ(root("POST", "/auth/keys/admin", R"({"user_id":")" + ida + R"("})").status, 201);
  // A record whose user_id is left unset, stored directly. The listing calls its owner
  // "share-key", and includes it although its expiry is long past.
  system::ApiKeyRecord share;
  share.key_id = system::Uuid::new_v4();
  share.key_hash = "x";
  share.created_at = system::utc_now();
  share.expires_at = 1;
  ASSERT_TRUE(SystemStore::store_api_key(app_->database->tree(), events::RequestContext::system(), share));

  Reply all = root("GET", "/auth/keys/admin");
  ASSERT_EQ(all.status, 200);
  std::map<std::string, int> names;
  const json rows = all.json()["items"];
  for (const json& row : rows) ++names[row["username"].get<std::string>()];
  // Five keys in all: ida has two, one from the array form and one from the object form, and the
  // other owners have one each.
  EXPECT_EQ(names, (std::map<std::string, int>{{"root", 1}, {ghost, 1}, {"ida", 2}, {"share-key", 1}}));
  for (const json& row : rows) {
    if (row["key_id"] == rooted.json()["key_id"]) {
      EXPECT_EQ(row["label"], nullptr);
      EXPECT_EQ(row["rules"], json::array());
      EXPECT_EQ(row["created_at"], rooted.json()["created_at"]);
    }
  }

  const std::string share_id = share.key_id.to_string();
  EXPECT_EQ(root("DELETE", "/auth/keys/admin/" + share_id).body, R"({"key_id":")" + share_id + R"(","revoked":true})");
  EXPECT_TRUE(stored(share_id)->is_revoked);
  // This id owns a key but is not the id of one, so the lookup by key id finds nothing.
  Reply none = root("DELETE", "/auth/keys/admin/" + ghost);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json()["error"], "API key not found: " + ghost);
}

TEST_F(ApiKeyRoutesTest, RelabellingChangesOnlyTheLabel) {
  Reply made = root("POST", "/auth/keys", R"({"label":"old","rules":[{"/a/**":"-r------"}]})");
  const std::string id = made.json()["key_id"];
  // The key is revoked before the record is copied, so the comparisons below would show a
  // relabelling that brought it back to life.
  ASSERT_EQ(root("DELETE", "/auth/keys/admin/" + id).status, 200);
  const system::ApiKeyRecord before = *stored(id);

  struct Case {
    std::string body;
    std::optional<std::string> label;
  };
  std::string simple;
  for (char c : id)
    if (c != '-') simple += c;
  // The cases share one key, so their order matters: those that keep "old" come before the two
  // that change it. Bodies that are no object, and labels that are null or a number, change
  // nothing and still get 200. An empty string is a real label.
  for (const Case& c : {Case{"{}", "old"}, Case{"[1]", "old"}, Case{"7", "old"}, Case{R"({"label":null})", "old"},
                        Case{R"({"label":5})", "old"}, Case{R"({"label":""})", ""}, Case{R"({"label":"new"})", "new"}}) {
    SCOPED_TRACE(c.body);
    Reply r = root("PATCH", "/auth/keys/admin/" + simple, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    // The reply repeats the id as the caller wrote it, here without hyphens, unlike revocation,
    // which answers with the stored form.
    EXPECT_EQ(r.body, R"({"key_id":")" + simple + R"(","label":")" + *c.label + R"(","updated":true})");
    system::ApiKeyRecord after = *stored(id);
    EXPECT_EQ(after.label, c.label);
    // With the label made equal, comparing the whole records shows a change in any other compared
    // field.
    after.label = before.label;
    EXPECT_EQ(after, before) << "revocation, rules, owner and expiry stay";
  }

  const std::string jo = make_user("jo");
  EXPECT_EQ(call("PATCH", "/auth/keys/admin/" + id, token(jo), "{}").json()["error"],
            "Only root user can update API keys");
  EXPECT_EQ(call("PATCH", "/auth/keys/admin/" + id, token(jo), "{").status, 400);  // the body first
  // This route words a bad id differently from DELETE /auth/keys, which quotes the text it was
  // given.
  EXPECT_EQ(root("PATCH", "/auth/keys/admin/nope", "{}").json()["error"], "Invalid key ID format");
  const std::string ghost = "0F0E0D0C-0B0A-4908-8706-050403020100";
  EXPECT_EQ(root("PATCH", "/auth/keys/admin/" + ghost, "{}").json()["error"], "API key not found: " + ghost);
}

// Revocations racing relabellings of one key, both let go at once: whichever
// order they take, the key ends revoked and relabelled.
TEST_F(ApiKeyRoutesTest, ARevocationIsNeverUndoneByAConcurrentRelabelling) {
  // A single round could happen to run in a harmless order, so the race is repeated on 40 separate
  // keys.
  constexpr int kKeys = 40;
  std::vector<std::string> ids;
  for (int i = 0; i < kKeys; ++i) {
    system::ApiKeyRecord r;
    r.key_id = system::Uuid::new_v4();
    // Nobody signs in with these keys, so the hash need not be a real one. The expiry is set to
    // the largest value so that it plays no part.
    r.key_hash = "unused";
    r.user_id = system::Uuid::nil();
    r.created_at = system::utc_now();
    r.expires_at = std::numeric_limits<std::int64_t>::max();
    ASSERT_TRUE(SystemStore::store_api_key(app_->database->tree(), events::RequestContext::system(), r));
    ids.push_back(r.key_id.to_string());
  }
  const std::string me = token(kRootSub);
  for (const std::string& id : ids) {
    std::latch go(2);
    std::thread relabel([&] {
      go.arrive_and_wait();
      EXPECT_EQ(call("PATCH", "/auth/keys/admin/" + id, me, R"({"label":"new"})").status, 200);
    });
    // Both requests rewrite the same record. Releasing them together gives them a chance to
    // overlap; the join then ends the round before the latch and the id go out of scope.
    go.arrive_and_wait();
    EXPECT_EQ(call("DELETE", "/auth/keys/admin/" + id, me).status, 200);
    relabel.join();
  }
  // A relabelling that wrote back a copy read before the revocation would leave is_revoked false,
  // and the reverse case would lose "new".
  for (const std::string& id : ids) {
    const auto after = stored(id);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->is_revoked) << id;
    EXPECT_EQ(after->label, "new") << id;
  }
}

TEST(KeyRowTime, FractionDigitsAndOffset) {
  using namespace std::chrono;
  const system::UtcTime base = sys_days{year{2025} / 1 / 15} + hours{10} + minutes{20} + seconds{30};
  // The fraction has no digits, or 3, 6 or 9, whichever is the fewest that hold the value exactly.
  // So 120 ms is written .120 with its zero, 1 microsecond takes six digits and 7 ns takes nine.
  EXPECT_EQ(routes::key_row_time(base), "2025-01-15T10:20:30+00:00");
  EXPECT_EQ(routes::key_row_time(base + milliseconds{120}), "2025-01-15T10:20:30.120+00:00");
  EXPECT_EQ(routes::key_row_time(base + microseconds{1}), "2025-01-15T10:20:30.000001+00:00");
  EXPECT_EQ(routes::key_row_time(base + nanoseconds{7}), "2025-01-15T10:20:30.000000007+00:00");
}

class DisabledAuthKeysTest : public AdminFixture {
 protected:
  // Replaces the base set-up instead of extending it, so the server is built once, with
  // authentication off. The calls below therefore carry no token.
  void SetUp() override { build(AuthDisabled{}); }
};

TEST_F(DisabledAuthKeysTest, NothingIsStoredAndNothingFound) {
  EXPECT_EQ(call("GET", "/auth/keys", "").body, "[]");
  EXPECT_EQ(call("GET", "/auth/keys/admin", "").body, R"({"items":[]})");
  // Creation still answers 201 with a key_id, but the listing stays empty and revoking that very
  // id finds nothing.
  Reply made = call("POST", "/auth/keys", "", "{}");
  EXPECT_EQ(made.status, 201);
  EXPECT_EQ(call("GET", "/auth/keys/admin", "").body, R"({"items":[]})");
  EXPECT_EQ(call("DELETE", "/auth/keys/admin/" + made.json()["key_id"].get<std::string>(), "").status, 404);
}

// With an identity file, keys live in the identity database: the routes
// make, relabel and revoke them there, and the served database holds none.
class IdentityFileKeysTest : public ApiKeyRoutesTest {
 protected:
  // The identity file lies in the same temporary directory as the served database but is a
  // database of its own. Deriving from ApiKeyRoutesTest brings in its helpers; the tests written
  // for that class do not run again here.
  void SetUp() override { build(AuthIdentityFile{dir_.file("identity.zarndb")}); }
};

TEST_F(IdentityFileKeysTest, KeysAreKeptWhereTheProviderKeepsThem) {
  Reply made = root("POST", "/auth/keys/admin", "{}");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.json()["key_id"];
  ASSERT_EQ(root("PATCH", "/auth/keys/admin/" + id, R"({"label":"ops"})").status, 200);
  ASSERT_EQ(root("DELETE", "/auth/keys/admin/" + id).status, 200);
  const auto identity = app_->router.state.auth_provider->key_database();
  // The provider must hand out a database other than the served one, or the checks below could not
  // tell the two apart.
  ASSERT_TRUE(identity && identity != app_->database);
  auto record = SystemStore::get_api_key(identity->tree(), *system::Uuid::parse(id));
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->label, "ops");
  EXPECT_TRUE((*record)->is_revoked);
  // stored() looks in the served database, so finding nothing there is the expected result.
  EXPECT_FALSE(stored(id).has_value()) << "nothing in the served database";
  const std::string sign_in_key = made.json()["api_key"];
  // The plain key no longer signs in, because it was revoked above through the same routes.
  EXPECT_EQ(call("POST", "/auth/token", "", json{{"api_key", sign_in_key}}.dump()).status, 401);
}

}  // namespace
}  // namespace zarndb::server::testing
