// The authentication and permission layers of the application, as a client
// on 127.0.0.1 meets them: which request gets which status, body and headers.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tests/http/test_server.h"
#include "tests/support/temp_dir.h"
#include "zarndb-lib/auth/access_decisions.h"
#include "zarndb-lib/auth/jwt.h"
#include "zarndb-lib/auth/provider.h"
#include "zarndb-lib/auth/request_caches.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/system/auth_records.h"
#include "zarndb-lib/engine/system/group.h"
#include "zarndb-lib/engine/system/permissions.h"
#include "zarndb-lib/engine/system/single_flight_cache.h"
#include "zarndb-lib/engine/system/user.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/metrics/metrics.h"
#include "zarndb-lib/server/auth_layer.h"
#include "zarndb-lib/server/build_app.h"
#include "zarndb-lib/server/permission_layer.h"

namespace zarndb::server {
namespace {

namespace SystemStore = system::SystemStore;
using system::CrudlifyOp;
using system::Uuid;

// A default Reply has status 0, which no HTTP response carries, so a reply that never arrived
// fails a status check instead of passing for a real one.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // The lookup is case-sensitive and the keys are stored in lower case, so ask for
  // "cache-control", not "Cache-Control". An absent header gives nullopt, which compares unequal
  // to any string, including the empty one.
  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

// Expects a complete response: the blank line that ends the head must be present, since both the
// head and the body are cut at its position. The body is taken as it stands, without undoing any
// transfer encoding.
Reply parse_reply(const std::string& raw) {
  Reply r;
  const auto head_end = raw.find("\r\n\r\n");
  r.body = raw.substr(head_end + 4);
  std::string head = raw.substr(0, head_end);
  // The status line starts with "HTTP/1.1 ", nine characters, so the three digits sit at offset 9:
  // "HTTP/1.1 200 OK" gives 200.
  r.status = std::stoi(head.substr(9, 3));
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    const std::size_t next = head.find("\r\n", pos + 2);
    // pos stands on the CRLF before a header line, hence the two characters skipped at the start
    // and taken off the length. After "HTTP/1.1 200 OK" pos is 15; if the next CRLF is at 34, the
    // line starts at 17 and has 34 - 15 - 2 = 17 characters, as "content-length: 5" does. The last
    // header has no CRLF after it within head, so it runs to the end.
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char above 0x7F can be.
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Assignment lets the last of several headers with the same name win; a test that must see
    // repeated headers cannot use this map.
    r.headers[name] = value;
    pos = next;
  }
  return r;
}

// The message is pasted in without JSON escaping, so it must hold no quote or backslash. Tests
// compare the result with the whole body, which also pins the absence of spaces: error_body("x")
// is {"error":"x"}.
std::string error_body(const std::string& message) { return R"({"error":")" + message + R"("})"; }

// The counter keeps growing across requests, so tests read it before and after and compare the
// difference, never the absolute value.
double validations(const char* result) {
  return metrics::counter_value("zarndb_auth_validations_total", {{"result", result}});
}

// Each test gets a fresh directory, database, app and listening server. Nothing exists until the
// test body calls start(); the accessors and helpers below dereference app_ or server_ and must
// not be used before it.
class AccessLayersTest : public ::testing::Test {
 protected:
  // The ASSERT leaves start() alone, not the test that called it: after a failed build the failure
  // is recorded, but app_ and server_ stay empty.
  void start(AuthMode mode = AuthSelfStore{}) {
    AppOptions options;
    options.database_path = dir_.file("data.zarndb");
    options.auth = std::move(mode);
    options.shutdown = std::make_shared<ShutdownSignal>();
    auto app = build_app(io_.get_executor(), std::move(options));
    ASSERT_TRUE(app.has_value()) << app.error();
    app_.emplace(std::move(*app));
    server_.emplace(app_->router.handler, http::ServerOptions{}, 2);
  }
  // The server goes first because its handler comes from app_; taking the app down while requests
  // could still arrive would leave the handler without its state. Both are gone before the
  // fixture's members, and with them the directory, are destroyed.
  void TearDown() override {
    server_.reset();
    app_.reset();
  }

  const AppState& state() const { return app_->router.state; }
  storage::StorageEngine& engine() { return app_->database->engine(); }
  tree::TreeHandle tree() { return app_->database->tree(); }
  system::SystemHandle sys() { return app_->database->system(); }

  // One request on a fresh connection, byte-exact.
  Reply send(const std::string& method, const std::string& target, const std::vector<std::string>& headers = {},
             const std::string& body = "") {
    http::testing::RawConnection conn(server_->port());
    EXPECT_TRUE(conn.connected());
    // The request is put together by hand so that the target and header bytes reach the server
    // unaltered. A client library might fold "/files/a/../x", re-encode "%2F" or reject a 0xE9
    // byte, and those are the very inputs under test.
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
    for (const std::string& h : headers) request += h + "\r\n";
    // PUT and POST announce their length even when the body is empty, as the POST to /files/search
    // does with "Content-Length: 0"; a GET without a body sends no such header.
    if (!body.empty() || method == "PUT" || method == "POST") {
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    EXPECT_TRUE(conn.send(request));
    auto raw = conn.read_response();
    // parse_reply cannot work on nothing, so a missing response is recorded as a failure here and
    // the caller goes on with status 0.
    if (!raw) {
      ADD_FAILURE() << "no response to " << method << " " << target;
      return {};
    }
    return parse_reply(*raw);
  }
  Reply get(const std::string& target, const std::string& token) {
    return send("GET", target, {"Authorization: Bearer " + token});
  }

  // The clock counts milliseconds while the token claims count seconds. Key records keep
  // milliseconds, so do not use this for expires_at.
  std::int64_t now_s() const { return std::int64_t(core::now_ms() / 1000); }
  // Signing with the running app's own manager is what makes the token verify; one from any other
  // manager is refused, as ExpiryAllowsAMinuteOfLeeway shows.
  std::string sign(auth::TokenClaims claims) { return state().jwt_manager->create_token(claims).value(); }
  // Claims for one hour from now. Neither the subject nor the key is looked up, so a test can sign
  // for a user, key or identity that does not exist and see how the layers answer.
  std::string token_for(const std::string& sub, std::optional<std::string> key_id = std::nullopt,
                        std::optional<std::string> scope = std::nullopt) {
    auth::TokenClaims c;
    c.sub = sub;
    c.iss = "zarndb";
    c.iat = now_s();
    c.exp = c.iat + 3600;
    c.key_id = std::move(key_id);
    c.scope = std::move(scope);
    return sign(c);
  }
  std::string root_token() { return token_for(std::string(auth::kRootUserId)); }

  // A key record (no usable secret: the layers never look at the hash).
  std::string add_key(std::optional<Uuid> user, std::vector<system::KeyRule> rules = {}, bool revoked = false,
                      std::int64_t expires_at = INT64_MAX) {
    system::ApiKeyRecord record;
    record.key_id = Uuid::new_v4();
    // nullopt makes the record a share key, to be used with a "share:" subject; the tests pass
    // Uuid{} for keys used with the root subject.
    record.user_id = user;
    record.created_at = system::utc_now();
    record.is_revoked = revoked;
    // In milliseconds, unlike a token's exp. The default INT64_MAX lies beyond any clock reading,
    // so such a key does not expire.
    record.expires_at = expires_at;
    record.rules = std::move(rules);
    EXPECT_TRUE(state().auth_provider->store_api_key(record).has_value());
    return record.key_id.to_string();
  }

  // Membership is not stored on the group: each group is a query for users whose tags have its
  // name, and the user gets those same names as tags. Both strings of the group are all dashes, so
  // what a test user may do is left to the links made by grant().
  Uuid add_user(const std::string& name, std::vector<std::string> groups = {}) {
    system::User user = system::User::make(name, name + "@example.com");
    user.tags = groups;
    EXPECT_TRUE(SystemStore::create_user(tree(), ctx_, user).has_value());
    for (const std::string& g : groups) {
      auto group = system::Group::make(g, "--------", "--------", "tags", "has", g);
      EXPECT_TRUE(group.has_value());
      EXPECT_TRUE(SystemStore::store_group(tree(), ctx_, g, *group).has_value());
    }
    return user.user_id;
  }

  // Writes a permission record for dir that holds exactly one link. Each letter of allow has its
  // own place among eight, so "-r--l---" gives r and l; the all-dash string after it denies
  // nothing. With only_child set, the link speaks for that one entry and not for the rest of the
  // directory.
  void grant(const std::string& dir, const std::string& group, const std::string& allow,
             std::optional<std::string> only_child = std::nullopt) {
    system::PermissionLink link{group, allow, "--------", {}, {}, std::move(only_child)};
    ASSERT_TRUE(SystemStore::store_path_permissions(sys(), ctx_, dir, system::PathPermissions{{link}}));
  }

  // Goes straight to the tree with the system context, past HTTP and both layers, so setting up
  // files needs no token and leaves the validation counters alone.
  void store(const std::string& path, const std::string& content = "x") {
    tree::DirectoryOps ops(tree());
    ASSERT_TRUE(ops.store_file(ctx_, path, core::to_bytes(content), std::nullopt).has_value()) << path;
  }

  // Declared first and therefore destroyed last, after the members that may still have files open
  // in it.
  zarndb::testing::TempDir dir_;
  boost::asio::io_context io_;
  std::optional<BuiltApp> app_;
  std::optional<http::testing::TestServer> server_;
  events::RequestContext ctx_ = events::RequestContext::system();
};

// Each row pairs a way of sending the token with the answer and the one counter it must move. A
// Bearer header is taken first, the token query parameter next, and with neither the request
// counts as missing_header.
TEST_F(AccessLayersTest, WhereTheTokenComesFrom) {
  start();
  store("/a.txt", "hello");
  const std::string token = root_token();
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    std::string query;
    int status;
    std::string body;
    bool no_store;  // the query-token headers are set
    const char* counted;
  };
  // The rows come in near pairs. "%74" is an escaped "t", so names are compared after decoding,
  // yet "Token" is not "token". An empty query token is still a token and counts as invalid, not
  // as missing. The two extra response headers belong to successful query tokens, whose secret
  // stands in the URL.
  const Case cases[] = {
      {"no credentials", {}, "", 401, error_body("Missing or invalid Authorization header"), false,
       "missing_header"},
      {"lower-case scheme", {"Authorization: bearer " + token}, "", 401,
       error_body("Missing or invalid Authorization header"), false, "missing_header"},
      {"a byte above 0x7E makes the header absent", {"Authorization: Bearer " + token + "\xE9"}, "", 401,
       error_body("Missing or invalid Authorization header"), false, "missing_header"},
      // The header's trailing space is not part of its value: "Bearer" alone names no token.
      {"bearer and nothing", {"Authorization: Bearer "}, "", 401,
       error_body("Missing or invalid Authorization header"), false, "missing_header"},
      {"a token that is no token", {"Authorization: Bearer abc.def.ghi"}, "", 401,
       error_body("Invalid or expired token"), false, "invalid"},
      {"bearer header", {"Authorization: Bearer " + token}, "", 200, "hello", false, "success"},
      {"header wins over the query", {"Authorization: Bearer " + token}, "?token=garbage", 200, "hello", false,
       "success"},
      {"query token behind another scheme", {"Authorization: Basic dXNlcjpwdw=="}, "?x=1&token=" + token, 200,
       "hello", true, "success"},
      {"escaped name still names the token", {}, "?%74oken=" + token, 200, "hello", true, "success"},
      {"capital T is another name", {}, "?Token=" + token, 401, error_body("Missing or invalid Authorization header"),
       false, "missing_header"},
      {"empty query token", {}, "?token=", 401, error_body("Invalid or expired token"), false, "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Read anew for each row, because rows share counters. A refused request stops at the first
    // pass and adds 1; one that gets through adds 2.
    const double before = validations(c.counted);
    Reply r = send("GET", "/files/a.txt" + c.query, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status != 200) {
      EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    }
    // Comparing two booleans checks both directions: the header must be there when no_store is
    // true, and must not have this value when it is false.
    EXPECT_EQ(r.header("cache-control") == "no-store", c.no_store);
    EXPECT_EQ(r.header("referrer-policy") == "no-referrer", c.no_store);
    // The file routes pass both layers twice, and each pass counts.
    EXPECT_EQ(validations(c.counted) - before, c.status == 200 ? 2.0 : 1.0);
  }
}

// The offsets keep well away from the sixty-second limit: 30 seconds past expiry passes and 120
// seconds past fails, so a slow run does not tip either result.
TEST_F(AccessLayersTest, ExpiryAllowsAMinuteOfLeeway) {
  start();
  store("/a.txt");
  auth::TokenClaims c;
  c.sub = std::string(auth::kRootUserId);
  c.iss = "zarndb";
  c.iat = now_s() - 7200;
  c.exp = now_s() - 30;
  EXPECT_EQ(get("/files/a.txt", sign(c)).status, 200);
  c.exp = now_s() - 120;
  Reply r = get("/files/a.txt", sign(c));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, error_body("Invalid or expired token"));
  // A token signed with another seed does not verify.
  auto other = auth::JwtManager::generate();
  // The expiry is moved back into the future so that the foreign signature is the one remaining
  // reason for the 401.
  c.exp = now_s() + 60;
  EXPECT_EQ(get("/files/a.txt", other.create_token(c).value()).status, 401);
}

TEST_F(AccessLayersTest, SyncTokensServeNoAuthenticatedRoute) {
  start();
  const std::string sync = token_for(std::string(auth::kRootUserId), std::nullopt, "sync");
  const std::string refused = error_body("Token scope 'sync' cannot access this endpoint");
  const double scope_before = validations("scope_violation");
  // The targets mix file, system and sync routes; even /sync/status refuses the token here.
  // "/sync/../files/x" begins with the sync prefix but leads out of it, and must not gain anything
  // by that.
  for (const char* target : {"/files/a", "/sync/../files/x", "/system/stats", "/sync/status", "/sync/conflicts"}) {
    SCOPED_TRACE(target);
    Reply r = get(target, sync);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, refused);
  }
  // Paths no route serves, judged by the layer itself: the prefix is byte-exact.
  http::Middleware layer = auth_middleware(state());
  // The inner step answers 200, so a 403 proves that the layer itself stopped the request before
  // passing it on.
  http::Next inside = [](http::Request&) -> http::Task<http::Response> { co_return http::Response::text(200, "in"); };
  for (const char* path : {"/sync", "/SYNC/status", "/syncx/a"}) {
    http::Request request;
    request.method = "GET";
    request.path = path;
    request.headers.add("authorization", "Bearer " + sync);
    EXPECT_EQ(http::testing::run_task(layer(request, inside)).status, 403) << path;
  }
  // Five requests over HTTP and three through the layer directly make 8; each refusal ends at its
  // first pass and counts once.
  EXPECT_EQ(validations("scope_violation") - scope_before, 8.0);
  // The same subject without the scope passes.
  EXPECT_NE(get("/sync/status", root_token()).status, 403);
}

// The caller is root, so the 404 is not a matter of missing rights. "%2F" is a slash and "%2E" a
// dot: all five spellings lead to one path, and the message names that resolved path, which shows
// that the check comes after decoding and folding.
TEST_F(AccessLayersTest, SystemPathsAreNotFoundForEveryCaller) {
  start();
  const std::string token = root_token();
  for (const char* target :
       {"/files/.zarndb-system/users/x", "/files/a/..%2F.zarndb-system/users/x", "/files/%2Ezarndb-system/users/x",
        "/files/a/../.zarndb-system/users/x", "/links/.zarndb-system/users/x"}) {
    SCOPED_TRACE(target);
    Reply r = get(target, token);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, error_body("Not found: /.zarndb-system/users/x"));
  }
}

TEST_F(AccessLayersTest, KeyRulesConfineAKey) {
  start();
  store("/docs/a.txt", "doc");
  store("/other.txt");
  // The token's subject is root, whom the key's rule still binds, so each refusal below comes from
  // the rule and not from path permissions.
  const std::string key = add_key(Uuid{}, {{"/docs/**", "-r--l---"}});
  const std::string token = token_for(std::string(auth::kRootUserId), key);
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;
  };
  // A refusal by a key rule reads as 404, not 403: /other.txt exists, but the answer does not tell
  // the caller so. The directories above the rule can be listed, or its files could not be reached
  // by browsing.
  const Case cases[] = {
      {"GET", "/files/", 200, ""},            // on the way to the rule
      {"GET", "/files/docs/", 200, ""},
      {"GET", "/files/docs/a.txt", 200, "doc"},
      {"PUT", "/files/docs/a.txt", 404, error_body("Not found: docs/a.txt")},
      {"GET", "/files/other.txt", 404, error_body("Not found: other.txt")},
      {"DELETE", "/files/docs/a.txt", 404, error_body("Not found: docs/a.txt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Reply r = send(c.method, c.target, {"Authorization: Bearer " + token});
    EXPECT_EQ(r.status, c.status) << r.body;
    // An empty expected body means "not compared", as for the two listings; it does not demand an
    // empty response.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST_F(AccessLayersTest, AnUnusableKeyIsRefusedOnEveryRoute) {
  start();
  store("/a");
  const std::string revoked = add_key(Uuid{}, {}, /*revoked=*/true);
  // One millisecond before now, so the key has already expired when the first request arrives.
  const std::string expired = add_key(Uuid{}, {}, false, std::int64_t(core::now_ms()) - 1);
  const std::string missing = Uuid::new_v4().to_string();
  struct Case {
    std::string key;
    std::string message;
  };
  for (const Case& c : {Case{revoked, "API key has been revoked"}, Case{expired, "API key expired"},
                        Case{missing, "API key not found"}}) {
    const std::string token = token_for(std::string(auth::kRootUserId), c.key);
    // /files/search and /system/stats are not guarded paths, so these rows show that the key's
    // state is judged even where no path is.
    for (const char* target : {"/files/a", "/files/search", "/system/stats"}) {
      SCOPED_TRACE(c.message + " on " + target);
      Reply r = send(std::string(target) == "/files/search" ? "POST" : "GET", target,
                     {"Authorization: Bearer " + token});
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, error_body(c.message));
    }
  }
  // A usable key without rules imposes nothing.
  const std::string plain = add_key(Uuid{});
  EXPECT_EQ(get("/files/a", token_for(std::string(auth::kRootUserId), plain)).status, 200);
}

TEST_F(AccessLayersTest, ShareLinkCallersAreJudgedByTheirKeyAlone) {
  start();
  store("/docs/a.txt", "doc");
  const std::string with_rules = add_key(std::nullopt, {{"/docs/**", "-r------"}});
  const std::string without = add_key(std::nullopt);
  Reply ok = get("/files/docs/a.txt", token_for("share:" + with_rules, with_rules));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "doc");
  // Without rules a share key opens nothing, the opposite of a key for root, which is then
  // unrestricted. The second token carries no key_id and names the key in its subject alone; the
  // answer is the same.
  for (const auto& token : {token_for("share:" + without, without), token_for("share:" + without)}) {
    Reply r = get("/files/docs/a.txt", token);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, error_body("Share key has no permission rules"));
  }
}

TEST_F(AccessLayersTest, UsersAreJudgedByThePathPermissions) {
  start();
  store("/a/b/c.txt", "shared");
  store("/a/x.txt", "private");
  store("/pub/p.txt", "public");
  const Uuid alice = add_user("alice", {"readers"});
  grant("/a/b", "readers", "-r------", "c.txt");  // a link naming only the file
  grant("/pub", "readers", "-r--l---");
  const std::string token = token_for(alice.to_string());

  // alice has no grant on /a itself. Listing it works because a grant lies below it, and the
  // result is cut down to the entries leading there.
  Reply root_listing = get("/files/a/", token);
  ASSERT_EQ(root_listing.status, 200) << root_listing.body;
  EXPECT_NE(root_listing.body.find(R"("path":"/a/b")"), std::string::npos) << root_listing.body;
  EXPECT_EQ(root_listing.body.find("x.txt"), std::string::npos) << "only the way to the grant is shown";
  EXPECT_EQ(get("/files/a/b/c.txt", token).body, "shared");
  EXPECT_EQ(get("/files/pub/p.txt", token).status, 200);

  const std::string denied = error_body("Permission denied");
  // Three ways to fall short: a file beside the granted one, an operation on a directory that is
  // merely on the way, and creating a file where the grant gives r and l but not c. Unlike key
  // rules, these answer 403.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/files/a/x.txt"}, {"DELETE", "/files/a"}, {"PUT", "/files/pub/new.txt"}}) {
    SCOPED_TRACE(method + " " + target);
    Reply r = send(method, target, {"Authorization: Bearer " + token}, "data");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, denied);
  }
}

// The link gives d but not r. Both directories above c.txt can be listed because a grant of any
// letter below opens the way, yet reading the file itself needs r and fails.
TEST_F(AccessLayersTest, AGrantOfAnotherLetterOnlyOpensTheWay) {
  start();
  store("/a/b/c.txt", "shared");
  const Uuid bob = add_user("bob", {"deleters"});
  grant("/a/b", "deleters", "---d----", "c.txt");
  const std::string token = token_for(bob.to_string());
  EXPECT_EQ(get("/files/a/", token).status, 200);
  EXPECT_EQ(get("/files/a/b/", token).status, 200);
  Reply r = get("/files/a/b/c.txt", token);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, error_body("Permission denied"));
}

TEST_F(AccessLayersTest, IdentitiesThatAreNeitherUserNorShare) {
  start();
  const std::string token = token_for("nobody");
  Reply r = get("/files/x", token);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, error_body("Invalid user identity"));
  // Routes that name no database path let it through to the route.
  Reply stats = get("/system/stats", token);
  // The route's own status is left open; what matters is that neither layer refused.
  EXPECT_NE(stats.status, 403);
  EXPECT_NE(stats.status, 401);
}

TEST_F(AccessLayersTest, ADeactivatedUserIsRefusedOnTheNextRequest) {
  start();
  store("/pub/p.txt", "public");
  const Uuid carol = add_user("carol", {"readers"});
  grant("/pub", "readers", "-r--l---");
  const std::string token = token_for(carol.to_string());
  // A successful request comes first, so that anything remembered about carol is already in place
  // when her record changes. The same token is used throughout: the refusal must come from the
  // record, not from the token.
  ASSERT_EQ(get("/files/pub/p.txt", token).status, 200);

  auto user = SystemStore::get_user(tree(), carol).value().value();
  user.is_active = false;
  ASSERT_TRUE(SystemStore::update_user(tree(), ctx_, user));
  // The second target names no database path, so the account check does not hang on the permission
  // check for files.
  for (const char* target : {"/files/pub/p.txt", "/system/stats"}) {
    SCOPED_TRACE(target);
    Reply r = get(target, token);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, error_body("Account deactivated. Contact your administrator."));
  }
  user.is_active = true;
  ASSERT_TRUE(SystemStore::update_user(tree(), ctx_, user));
  EXPECT_EQ(get("/files/pub/p.txt", token).status, 200);
}

TEST_F(AccessLayersTest, GuardedRequestsWithoutClaimsAreRefused) {
  // A permission layer that runs without the authentication layer in front.
  start();
  http::Middleware layer = permission_middleware(state());
  // Answers 200 if it is ever reached, so the 401 below shows that the layer did not call it.
  http::Next never = [](http::Request&) -> http::Task<http::Response> { co_return http::Response::text(200, "in"); };
  http::Request request;
  request.method = "GET";
  request.path = "/files/a";
  http::Response r = http::testing::run_task(layer(request, never));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(std::string(std::get<core::Bytes>(r.body).begin(), std::get<core::Bytes>(r.body).end()),
            error_body("Authentication required"));
}

TEST_F(AccessLayersTest, WithAuthenticationDisabledEveryoneIsRoot) {
  start(AuthDisabled{});
  store("/a.txt", "hello");
  // Both counters are summed, so a disabled layer that counted its requests either as successes or
  // as lacking a header would be noticed.
  const double before = validations("success") + validations("missing_header");
  Reply r = send("GET", "/files/a.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  // Being root without a token opens no system path either; the answer is the one an authenticated
  // root gets.
  Reply system_path = send("GET", "/files/.zarndb-system/users/x");
  EXPECT_EQ(system_path.status, 404);
  EXPECT_EQ(system_path.body, error_body("Not found: /.zarndb-system/users/x"));
  EXPECT_EQ(validations("success") + validations("missing_header"), before) << "a disabled layer counts nothing";

  const auth::TokenClaims claims = auth::disabled_claims(1000);
  EXPECT_TRUE(claims.is_root());
  // In seconds: 604800 is 7 * 86400, so these claims last one week.
  EXPECT_EQ(claims.exp - claims.iat, 604800);
  EXPECT_FALSE(claims.key_id.has_value());
}

// The token-signing seed lives in /.zarndb-system/config: whoever reads it
// can sign root tokens. Followed step by step as a hostile caller would (the
// dir: key of the directory is public knowledge, its value names the listing,
// the listing names the record, the record its chunk), every step is refused,
// and the listing read as a version finds nothing.
TEST_F(AccessLayersTest, TheSigningSeedIsReadByNoCallerThroughHashes) {
  start();
  store("/pub/a.txt", "public");
  const Uuid reader = add_user("reader", {"everyone"});
  // The user, the share key and the ruled key all get r and l from the root down, so the refusals
  // below cannot be put down to missing rights.
  grant("/", "everyone", "-r--l---");
  const std::string share_key = add_key(std::nullopt, {{"/**", "-r--l---"}});
  const std::string ruled_key = add_key(Uuid{}, {{"/**", "-r--l---"}});

  const std::uint16_t alg = engine().hash_algorithm();
  const std::size_t H = storage::hash_length(alg);
  const core::Bytes dir_key = tree::dir_path_key("/.zarndb-system/config", alg).value();
  const core::Bytes system_key = tree::dir_path_key("/.zarndb-system", alg).value();
  auto link = engine().get_entry(dir_key).value();
  auto system_link = engine().get_entry(system_key).value();
  // A directory key must hold exactly one hash, the key of its listing; otherwise the hashes
  // gathered below would not form the chain and their 404s would prove nothing.
  ASSERT_TRUE(link && link->value.size() == H);
  ASSERT_TRUE(system_link && system_link->value.size() == H);
  const core::Bytes listing_key = link->value;
  tree::DirectoryOps ops(tree());
  auto children = ops.list_directory("/.zarndb-system/config").value();
  auto seed = std::find_if(children.begin(), children.end(),
                           [](const tree::ChildEntry& c) { return c.name == "jwt_signing_key"; });
  ASSERT_NE(seed, children.end());
  auto record = ops.get_file_record("/.zarndb-system/config/jwt_signing_key").value();
  ASSERT_TRUE(record && !record->chunk_hashes.empty());

  // The first four follow the chain from directory key to listing, record and chunk; the last two
  // are the same first steps for the parent directory. They are read through the engine and tree,
  // so they are real keys and a 404 means refusal, not a mistyped hash.
  const std::vector<std::string> hashes = {core::to_hex(dir_key), core::to_hex(listing_key), core::to_hex(seed->hash),
                                           core::to_hex(record->chunk_hashes[0]), core::to_hex(system_key),
                                           core::to_hex(system_link->value)};
  struct Caller {
    const char* who;
    std::string token;
  };
  const Caller callers[] = {
      {"root", root_token()},
      {"a user with r at /", token_for(reader.to_string())},
      {"a share key", token_for("share:" + share_key, share_key)},
      {"a key with rules", token_for(std::string(auth::kRootUserId), ruled_key)},
  };
  for (const Caller& c : callers) {
    SCOPED_TRACE(c.who);
    // The control: without it, a token that failed everywhere would pass the checks that follow.
    ASSERT_EQ(get("/files/pub/a.txt", c.token).body, "public") << "the caller reads what it may";
    for (const std::string& hex : hashes) {
      Reply r = get("/blobs/" + hex, c.token);
      EXPECT_EQ(r.status, 404) << hex;
      EXPECT_EQ(r.body, error_body("Entry not found: " + hex));
    }
    struct AtVersion {
      std::string target;
      std::string path;
    };
    // Each version is the hash of a system directory's listing, offered as if it were a root. Were
    // it accepted, the seed would stand at /jwt_signing_key under the first and at
    // /config/jwt_signing_key under the second, with no system name left in the path.
    for (const AtVersion& v :
         {AtVersion{"/files/jwt_signing_key?version=" + core::to_hex(listing_key), "jwt_signing_key"},
          AtVersion{"/files/config/jwt_signing_key?version=" + core::to_hex(system_link->value),
                    "config/jwt_signing_key"}}) {
      Reply r = get(v.target, c.token);
      EXPECT_EQ(r.status, 404) << v.target;
      EXPECT_EQ(r.body, error_body("Directory not found at version for path '" + v.path + "'"));
    }
  }
}

// ---------------------------------------------------------------------------

TEST(OpForRequest, MethodAndPathChooseTheOperation) {
  zarndb::testing::TempDir dir;
  auto db = database::Database::create(dir.file("db.zarndb")).value();
  tree::DirectoryOps ops(db->tree());
  // The one stored file gives the tree something to find: PUT is Update for docs/existing.txt and
  // for its directory docs, but Create for docs/new.txt.
  ASSERT_TRUE(ops.store_file(events::RequestContext::system(), "/docs/existing.txt", core::to_bytes("x"), std::nullopt));
  struct Case {
    const char* method;
    const char* relative;
    CrudlifyOp op;
  };
  // Reserved names decide before existence does, so even DELETE on .zarndb-config/x is Configure.
  // They match as whole segments: .zarndb-functions is Deploy, .zarndb-functions.bak an ordinary
  // Create. A trailing slash means List for GET but not for HEAD.
  const Case cases[] = {
      {"GET", "docs/", CrudlifyOp::List},
      {"GET", "docs", CrudlifyOp::Read},
      {"GET", "", CrudlifyOp::Read},
      {"HEAD", "docs/", CrudlifyOp::Read},
      {"OPTIONS", "x", CrudlifyOp::Read},
      {"POST", "plugins/x/invoke", CrudlifyOp::Invoke},
      {"POST", "plugins/x", CrudlifyOp::Create},
      {"POST", "a/.zarndb-permissions", CrudlifyOp::Configure},
      {"PUT", "a/.zarndb-permissions", CrudlifyOp::Configure},
      {"PUT", ".zarndb-permissions", CrudlifyOp::Configure},
      {"PUT", "a/.zarndb-config/indexes.json", CrudlifyOp::Configure},
      {"PUT", ".zarndb-config/indexes.json", CrudlifyOp::Configure},
      {"PUT", "a/.zarndb-config", CrudlifyOp::Configure},
      {"PUT", "a/.zarndb-functions", CrudlifyOp::Deploy},
      {"PUT", "a/.zarndb-functions.bak", CrudlifyOp::Create},
      {"PUT", "docs/existing.txt", CrudlifyOp::Update},
      {"PUT", "docs", CrudlifyOp::Update},  // a directory exists there
      {"PUT", "docs/new.txt", CrudlifyOp::Create},
      {"PATCH", "docs/existing.txt", CrudlifyOp::Update},
      {"PATCH", "a/.zarndb-permissions", CrudlifyOp::Configure},
      {"DELETE", "docs/existing.txt", CrudlifyOp::Delete},
      {"DELETE", "a/.zarndb-config/x", CrudlifyOp::Configure},
      {"DELETE", "a/.zarndb-functions", CrudlifyOp::Deploy},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(auth::op_for_request(c.method, c.relative, db->tree()), c.op) << c.method << " " << c.relative;
  }
}

// Exempt names match whole, so /files/searches is a file path while /files/search is not.
// /files/copy/x is guarded although /files/copy is exempt, whereas share-links also exempts what
// lies below it.
TEST(GuardedPaths, SpecialEndpointsNameTheirPathsElsewhere) {
  for (const char* p : {"/files/", "/files/a", "/files/searches", "/files/copy/x", "/links/a", "/links/"}) {
    EXPECT_TRUE(auth::is_guarded_path(p)) << p;
  }
  for (const char* p : {"/files", "/files/copy", "/files/search", "/files/share", "/files/shares",
                        "/files/share-links", "/files/share-links/123", "/files/shared-with-me", "/links",
                        "/system/stats", "/filesx/a"}) {
    EXPECT_FALSE(auth::is_guarded_path(p)) << p;
  }
}

// The limit is inclusive: with a leeway of 60 seconds, a token with exp 1000 is found at 1060 and
// no longer at 1061. The claims are the same in both lookups, so the time passed to find()
// decides.
TEST(VerifiedTokenCache, AHitNeverOutlivesTheTokensExpiry) {
  auth::VerifiedTokenCache cache(32);
  auth::TokenClaims c = auth::root_claims();
  c.exp = 1000;
  cache.remember("t", c);
  EXPECT_TRUE(cache.find("t", 1000 + auth::kExpiryLeewaySeconds).has_value());
  EXPECT_FALSE(cache.find("t", 1001 + auth::kExpiryLeewaySeconds).has_value());
  EXPECT_FALSE(cache.find("other", 0).has_value());
  // Bounded: filling it far beyond its size keeps it at its size.
  for (int i = 0; i < 1000; ++i) cache.remember("t" + std::to_string(i), c);
  // Only the bound is checked; which tokens survive the 1000 insertions is left open, so callers
  // must be ready for a miss.
  EXPECT_LE(cache.size(), 32u);
}

}  // namespace
}  // namespace zarndb::server
