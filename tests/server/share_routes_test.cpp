// Shares with users and groups, their listing and revocation, the
// shared-with-me view, share links and the share notification. The main
// roads run against a real server with real authentication (tokens signed by
// the server's own key) and a local SMTP sink; the refusals run in-process
// with the test identity header.

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/http/test_server.h"
#include "tests/server/app_fixture.h"
#include "tests/server/test_identity.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/temp_dir.h"
#include "zarndb-lib/auth/jwt.h"
#include "zarndb-lib/auth/provider.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/events/event_bus.h"
#include "zarndb-lib/engine/system/api_key_rules.h"
#include "zarndb-lib/engine/system/group.h"
#include "zarndb-lib/engine/system/permissions.h"
#include "zarndb-lib/engine/system/user.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/notify/email_config.h"
#include "zarndb-lib/server/build_app.h"
#include "zarndb-lib/server/routes/share_link_support.h"
#include "zarndb-lib/server/routes/share_routes.h"
#include "zarndb-lib/server/routes/share_support.h"

namespace zarndb::server {
namespace {

namespace SystemStore = system::SystemStore;
using http::testing::CurlResult;
using http::testing::run_curl;
using nlohmann::json;
using system::PathPermissions;
using system::PermissionLink;

// Copies byte for byte, so stored files can be compared as exact text, including key order and
// spacing.
std::string bytes_text(const core::Bytes& b) { return std::string(b.begin(), b.end()); }

// The context for writes that a test makes directly in the engine, with no route, token or
// permission check in between.
events::RequestContext sys() { return events::RequestContext::system(); }

// The ASSERT returns from this helper only. A failed write marks the test as failed, but the
// calling test carries on.
void put_file(tree::TreeHandle tree, const std::string& path, const std::string& content) {
  ASSERT_TRUE(tree::DirectoryOps(tree).store_file(sys(), path, core::as_bytes(content), std::nullopt));
}

// Returns nullopt when the directory has no permissions file, which differs from a file with an
// empty list of links. A failed read also gives nullopt, but is recorded as a failure first.
std::optional<std::string> permissions_file(tree::TreeHandle tree, const std::string& dir) {
  auto bytes = SystemStore::read_raw(tree, system::permissions_file_path(dir));
  EXPECT_TRUE(bytes.has_value());
  if (!bytes || !*bytes) return std::nullopt;
  return bytes_text(**bytes);
}

// The id is set when the object is made, before it is stored, so callers can build "user:<id>"
// from the returned value. An absent address and an empty one are kept apart, since the
// notification test uses both.
system::User add_user(tree::TreeHandle tree, const std::string& name, std::optional<std::string> email) {
  system::User user = system::User::make(name, std::move(email));
  EXPECT_TRUE(SystemStore::create_user(tree, sys(), user));
  return user;
}

// The n-th message of the sink, waited for (it is written before the sink's
// 250, by another process); bounded.
std::optional<json> await_message(const zarndb::testing::SmtpPeer& peer, int n) {
  // The share route answers without waiting for its mail, so a single look at the sink could come
  // too early. This polls for up to 20 seconds and then gives nullopt, which the caller reports.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto m = peer.message(n)) return m;
    std::this_thread::yield();
  }
  return std::nullopt;
}

// No user or password is set, which suits a sink started without credentials.
notify::SmtpConfig sink_config(std::uint16_t port) {
  notify::SmtpConfig smtp;
  smtp.host = "127.0.0.1";
  smtp.port = port;
  smtp.from_address = "noreply@zarndb.test";
  smtp.tls = "none";
  return smtp;
}

// Searching from the preceding CRLF matches a name only at the start of a line, so a header on the
// very first line is not found. The 4 covers that CRLF and the ": " after the name: for
// "\r\nSubject: Hi" the value starts at 0 + 7 + 4 = 11. A missing header gives an empty string,
// and a folded one gives its first line.
std::string header_of(const std::string& message, const std::string& name) {
  const auto at = message.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 4;
  return message.substr(start, message.find("\r\n", start) - start);
}

// ---------------------------------------------------------------------------
// A real server: real authentication and permission layers
// ---------------------------------------------------------------------------

class ShareServerTest : public ::testing::Test {
 protected:
  // Called by each test rather than from SetUp, because some need a public URL. state(), tree()
  // and send() work only after it has succeeded.
  void start(std::optional<std::string> public_url = std::nullopt) {
    AppOptions options;
    options.database_path = dir_.file("data.zarndb");
    // The server keeps its own signing key, so token_for can issue tokens that its authentication
    // layer accepts.
    options.auth = AuthSelfStore{};
    options.public_url = std::move(public_url);
    options.shutdown = std::make_shared<ShutdownSignal>();
    auto app = build_app(build_io_.get_executor(), std::move(options));
    ASSERT_TRUE(app.has_value()) << app.error();
    app_ = std::move(*app);
    // The test server answers with the app's own handler, so app_ has to stay alive for as long as
    // server_ does.
    server_ = std::make_unique<http::testing::TestServer>(app_->router.handler);
  }
  // The server is stopped first, because requests still running in it use the app that the second
  // line destroys.
  void TearDown() override {
    server_.reset();
    app_.reset();
  }

  const AppState& state() const { return app_->router.state; }
  tree::TreeHandle tree() const { return app_->database->tree(); }

  // Signs a token for any subject without checking that such a user exists. Claims count in
  // seconds while the clock gives milliseconds, hence the division; the token lasts 600 seconds,
  // ample for one test.
  std::string token_for(const std::string& sub) const {
    auth::TokenClaims c;
    c.sub = sub;
    c.iss = std::string(auth::kTokenIssuer);
    c.iat = static_cast<std::int64_t>(core::now_ms() / 1000);
    c.exp = c.iat + 600;
    return state().jwt_manager->create_token(c).value();
  }
  std::string root_token() const { return token_for(std::string(auth::kRootUserId)); }

  // Builds one curl argument string. JSON bodies go through a file, so their quotes need no
  // escaping on the command line. Token and target stand inside single quotes and must not contain
  // any; extra is inserted as it is.
  CurlResult send(const std::string& method, const std::string& target, const std::string& token,
                  const std::optional<std::string>& body = std::nullopt, const std::string& extra = "") const {
    std::string args = "-X " + method + " -H 'Authorization: Bearer " + token + "' " + extra;
    if (body) {
      const std::filesystem::path file = dir_.file("body-" + std::to_string(bodies_++));
      // The unnamed stream closes at the end of this statement, so the file is complete before
      // curl opens it.
      std::ofstream(file) << *body;
      args += " -H 'content-type: application/json' --data-binary @" + file.string();
    }
    return run_curl(args + " '" + server_->base_url() + target + "'");
  }
  // With the token in the query instead of a header (how a share URL carries it).
  CurlResult send_with_query_token(const std::string& method, const std::string& target, const std::string& token,
                                   const std::string& extra = "") const {
    // A target that already has a query takes another parameter with "&": "/files/x" gets
    // "?token=", "/files/x?path=/d" gets "&token=". A JWT consists of URL-safe characters and
    // needs no encoding.
    const char sep = target.find('?') == std::string::npos ? '?' : '&';
    return run_curl("-X " + method + " " + extra + " '" + server_->base_url() + target + sep + "token=" + token + "'");
  }

  // Declared before the app and the server, so it is destroyed after them and the database file
  // outlives its users.
  zarndb::testing::TempDir dir_;
  mutable int bodies_ = 0;
  boost::asio::io_context build_io_;
  // Empty until start() has run. Its place before server_ means that it is also destroyed after
  // it.
  std::optional<BuiltApp> app_;
  std::unique_ptr<http::testing::TestServer> server_;
};

// Follows one share through all its effects: the stored links, access with an old token, the event
// stream and the mail.
TEST_F(ShareServerTest, SharingAFileGrantsAtOnceAnnouncesItAndMailsTheUser) {
  // Started before the settings are saved, because they need its port.
  zarndb::testing::SmtpPeer sink(ZARNDB_SMTP_SERVER_SCRIPT, "none", {});
  ASSERT_NE(sink.port(), 0) << "the SMTP test server did not start: is python3-aiosmtpd installed?";
  start();
  ASSERT_TRUE(notify::save_email_config(tree(), sink_config(sink.port())));
  const system::User alice = add_user(tree(), "alice", "alice@example.test");
  // Bob has no address. He must get the same grant as Alice, but no mail.
  const system::User bob = add_user(tree(), "bob", std::nullopt);
  const std::string alice_id = alice.user_id.to_string();
  const std::string bob_id = bob.user_id.to_string();
  put_file(tree(), "/docs/a.txt", "hello");
  const std::string alice_token = token_for(alice_id);
  // Refused before the share. The same token is used again afterwards, so the later 200 comes from
  // a grant looked up per request and not from anything in the token.
  EXPECT_EQ(send("GET", "/files/docs/a.txt", alice_token).status, 403);

  // Taken before the stream opens, so that a rise above it shows that the stream has subscribed.
  const std::size_t subscribers = app_->event_bus->subscriber_count();
  // curl does not return until the stream ends, so it runs on its own thread while the test goes
  // on.
  auto stream = std::async(std::launch::async, [&] {
    return run_curl("-N -H 'Authorization: Bearer " + alice_token + "' '" + server_->base_url() + "/events/me'");
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // An event published before the subscription exists would not reach the stream, so sharing has
  // to wait until the count has risen.
  while (app_->event_bus->subscriber_count() == subscribers && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_GT(app_->event_bus->subscriber_count(), subscribers) << "the stream did not subscribe";

  CurlResult shared = send("POST", "/files/share", root_token(),
                           json{{"permissions", "-r--l---"}, {"paths", {"/docs/a.txt"}}, {"users", {alice_id, bob_id}}}.dump());
  ASSERT_EQ(shared.status, 200) << shared.body;
  // "shared" counts paths and not recipients: one path for two users gives 1.
  EXPECT_EQ(shared.body, R"({"paths":["/docs/a.txt"],"shared":1})");

  // A grant on a file is stored in its parent directory's permissions file, with the file's name
  // as path_pattern. Each user gets a link of their own, in the order of the request.
  EXPECT_EQ(permissions_file(tree(), "/docs"),
            R"({"$v":0,"links":[{"allow":"-r--l---","deny":"........","group":"user:)" + alice_id +
                R"(","path_pattern":"a.txt"},{"allow":"-r--l---","deny":"........","group":"user:)" + bob_id +
                R"(","path_pattern":"a.txt"}]})");
  CurlResult read = send("GET", "/files/docs/a.txt", alice_token);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, "hello");
  // The grant carries r and l only, so reading works and overwriting does not.
  EXPECT_EQ(send("PUT", "/files/docs/a.txt", alice_token, std::nullopt, "--data-binary 'x'").status, 403);

  // Closing the bus ends the stream, which lets curl exit. Without this, get() would wait for a
  // stream that stays open.
  app_->event_bus->close();
  CurlResult events = stream.get();
  ASSERT_EQ(events.exit_code, 0) << events.stderr_text;
  EXPECT_NE(events.body.find("event: files_shared\n"), std::string::npos) << events.body;
  EXPECT_NE(events.body.find(R"("recipient_user_id":")" + alice_id + R"(","payload":{"from":"Root","path":"/docs/a.txt","permissions":"-r--l---"})"),
            std::string::npos)
      << events.body;
  EXPECT_EQ(events.body.find(bob_id), std::string::npos) << "bob's event reached alice's stream";

  std::optional<json> mail = await_message(sink, 1);
  ASSERT_TRUE(mail.has_value()) << "no mail arrived";
  EXPECT_EQ((*mail)["rcpt_tos"], json({"alice@example.test"}));
  const std::string content = (*mail)["content"];
  EXPECT_EQ(header_of(content, "Subject"), "Root shared files with you");
  const zarndb::testing::Parts parts = zarndb::testing::split_alternative(content);
  ASSERT_EQ(parts.bodies.size(), 2u) << content;
  // No public URL is configured here, so the link is built from the address the request came in
  // on.
  EXPECT_NE(parts.bodies[0].find("\n\nView Files: " + server_->base_url() + "/?page=files&path=/docs/a.txt\n\n"),
            std::string::npos)
      << parts.bodies[0];
  EXPECT_NE(parts.bodies[0].find("Permission: View only"), std::string::npos) << parts.bodies[0];
}

TEST_F(ShareServerTest, TheMailLinkUsesTheConfiguredPublicUrlNotForwardingHeaders) {
  zarndb::testing::SmtpPeer sink(ZARNDB_SMTP_SERVER_SCRIPT, "none", {});
  ASSERT_NE(sink.port(), 0);
  // The trailing slash is deliberate: the link must still have a single slash between the host and
  // the query.
  start("https://files.example.com/");
  ASSERT_TRUE(notify::save_email_config(tree(), sink_config(sink.port())));
  const system::User alice = add_user(tree(), "alice", "alice@example.test");
  put_file(tree(), "/docs/a.txt", "hello");
  // With no configured URL, forwarding headers would decide the address in the link, as
  // PublicBaseUrlFromHeaders shows. Here they must have no effect, in either the text or the HTML
  // part of the mail.
  CurlResult shared = send("POST", "/files/share", root_token(),
                           json{{"permissions", "crudlify"}, {"paths", {"/docs"}}, {"users", {alice.user_id.to_string()}}}.dump(),
                           "-H 'X-Forwarded-Host: evil.example' -H 'X-Forwarded-Proto: https'");
  ASSERT_EQ(shared.status, 200) << shared.body;
  std::optional<json> mail = await_message(sink, 1);
  ASSERT_TRUE(mail.has_value());
  const zarndb::testing::Parts parts = zarndb::testing::split_alternative((*mail)["content"]);
  ASSERT_EQ(parts.bodies.size(), 2u);
  EXPECT_NE(parts.bodies[0].find("View Files: https://files.example.com/?page=files&path=/docs\n"), std::string::npos)
      << parts.bodies[0];
  EXPECT_EQ(parts.bodies[1].find("evil.example"), std::string::npos) << parts.bodies[1];
}

TEST_F(ShareServerTest, ReshareReplacesAllowOnlyAndRevokeEndsAccessAtOnce) {
  start();
  const system::User alice = add_user(tree(), "alice", std::nullopt);
  const std::string group = "user:" + alice.user_id.to_string();
  put_file(tree(), "/docs/a.txt", "hello");
  PathPermissions before;
  // A link for the same group on the same directory, with a deny of its own. The share must find
  // and change this link rather than add a second one.
  before.links.push_back(PermissionLink{group, "-r------", "---d----", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(SystemStore::store_path_permissions(app_->database->system(), sys(), "/docs", before));

  CurlResult shared = send("POST", "/files/share", root_token(),
                           json{{"permissions", "crudl..."}, {"paths", {"/docs"}}, {"users", {alice.user_id.to_string()}}}.dump());
  ASSERT_EQ(shared.status, 200) << shared.body;
  // Allow is replaced by the new letters, with dots stored as dashes. Deny keeps its "d", which a
  // share request cannot set, and there is still just one link.
  EXPECT_EQ(permissions_file(tree(), "/docs"),
            R"({"$v":0,"links":[{"allow":"crudl---","deny":"---d----","group":")" + group + R"("}]})");
  const std::string alice_token = token_for(alice.user_id.to_string());
  EXPECT_EQ(send("PUT", "/files/docs/b.txt", alice_token, std::nullopt, "--data-binary 'b'").status, 201);
  EXPECT_EQ(send("GET", "/files/docs/a.txt", alice_token).status, 200);

  // A link is identified by path and group together, so the same body can be sent twice to see
  // what a repeated revocation gives.
  const std::string revoke = json{{"path", "/docs"}, {"group", group}}.dump();
  CurlResult first = send("DELETE", "/files/shares", root_token(), revoke);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"group":")" + group + R"(","revoked":true})");
  // The token is still valid; only the grant is gone, and the next request already sees that.
  EXPECT_EQ(send("GET", "/files/docs/a.txt", alice_token).status, 403);
  CurlResult second = send("DELETE", "/files/shares", root_token(), revoke);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.body, R"({"error":"No matching permission link found"})");
  // Removing the last link leaves a file with an empty list instead of deleting the file.
  EXPECT_EQ(permissions_file(tree(), "/docs"), R"({"$v":0,"links":[]})");
}

// Checks how a requested path becomes a key rule and a URL. Only two paths are created beforehand,
// since whether a path is an existing directory decides the form of its rule.
TEST_F(ShareServerTest, ShareLinkGlobsAndUrls) {
  start();
  put_file(tree(), "/docs/a.pdf", "pdf");
  put_file(tree(), "/a b/c/x.txt", "x");
  struct Case {
    std::string path;
    std::string glob;
    std::string url_path;
  };
  for (const Case& c : std::vector<Case>{
           {"/docs/", "/docs/**", "/docs/"},
           {"/docs", "/docs/**", "/docs/"},
           {"docs//x/../", "/docs/**", "/docs/"},
           {"/docs/a.pdf", "/docs/a.pdf", "/docs/a.pdf"},
           {"/missing", "/missing", "/missing"},
           {"/", "/**", "/"},
           {"/a b/c", "/a b/c/**", "/a%20b/c/"},
           {"/odd*[1]{x,y}?", "/odd\\*\\[1\\]\\{x\\,y\\}\\?", "/odd%2A%5B1%5D%7Bx%2Cy%7D%3F"},
       }) {
    CurlResult made = send("POST", "/files/share-link", root_token(),
                           json{{"permissions", "-r--l---"}, {"paths", {c.path}}}.dump());
    ASSERT_EQ(made.status, 201) << c.path << ": " << made.body;
    const json reply = json::parse(made.body);
    const auto id = system::Uuid::parse(reply["key_id"].get<std::string>());
    ASSERT_TRUE(id.has_value());
    auto record = state().auth_provider->get_api_key(*id);
    ASSERT_TRUE(record && *record) << c.path;
    // A key without a user is what marks a share link; the listing selects on this.
    EXPECT_FALSE((*record)->user_id.has_value());
    // The first rule opens the path. The catch-all after it grants nothing, so whatever the first
    // does not cover stays closed.
    EXPECT_EQ((*record)->rules, (std::vector<system::KeyRule>{{c.glob, "-r--l---"}, {"**", "--------"}})) << c.path;
    EXPECT_EQ(reply["url"], "/?token=" + reply["token"].get<std::string>() + "&path=" + c.url_path + "&perm=-r--l---")
        << c.path;
  }
}

TEST_F(ShareServerTest, ShareLinkLifetimes) {
  start();
  struct Case {
    std::string expires_in_days;  // JSON text; empty: key left out
    std::optional<std::int64_t> days;  // none: never expires
  };
  constexpr std::int64_t kDay = 86'400'000;
  // Lifetimes are held between 1 and 3650 days: 0 and -5 become 1, and 5000 becomes 3650. JSON
  // null and a missing key both mean no expiry.
  for (const Case& c : std::vector<Case>{{"0", 1}, {"-5", 1}, {"1", 1}, {"7", 7}, {"5000", 3650}, {"null", {}}, {"", {}}}) {
    const std::string body = c.expires_in_days.empty()
                                 ? R"({"permissions":"-r--l---","paths":["/x"]})"
                                 : R"({"permissions":"-r--l---","paths":["/x"],"expires_in_days":)" + c.expires_in_days + "}";
    // The server reads its clock somewhere between these two readings, so the expiry must lie
    // between before and after plus the lifetime. No tolerance has to be guessed.
    const auto before = static_cast<std::int64_t>(core::now_ms());
    CurlResult made = send("POST", "/files/share-link", root_token(), body);
    const auto after = static_cast<std::int64_t>(core::now_ms());
    ASSERT_EQ(made.status, 201) << body << ": " << made.body;
    const json reply = json::parse(made.body);
    const std::int64_t expires_at = reply["expires_at"];
    auto claims = state().jwt_manager->verify_token(reply["token"].get<std::string>());
    ASSERT_TRUE(claims.has_value()) << claims.error();
    if (c.days) {
      EXPECT_GE(expires_at, before + *c.days * kDay) << body;
      EXPECT_LE(expires_at, after + *c.days * kDay) << body;
      // The record counts in milliseconds and the token in seconds, with the remainder dropped.
      EXPECT_EQ(claims->exp, expires_at / 1000) << body;
    } else {
      // A link without expiry still carries end times, and they are set differently: the record
      // has a fixed instant, while the token has a fixed span from its issue. So exp is not
      // expires_at / 1000 here.
      EXPECT_EQ(expires_at, 7'258'118'400'000) << body;
      EXPECT_EQ(claims->exp - claims->iat, 3'153'600'000) << body;
    }
    // The key's id appears both in the subject after "share:" and in a claim of its own, which
    // ties the token to the record that revocation acts on.
    EXPECT_EQ(claims->sub, "share:" + reply["key_id"].get<std::string>());
    EXPECT_EQ(claims->key_id, reply["key_id"].get<std::string>());
  }
  // A fraction of a day is refused as the wrong type; it is not rounded.
  CurlResult fractional = send("POST", "/files/share-link", root_token(),
                               R"({"permissions":"-r--l---","paths":["/x"],"expires_in_days":1.5})");
  EXPECT_EQ(fractional.status, 422) << fractional.body;
}

// One link is used for everything it may and may not do, then listed and finally revoked.
TEST_F(ShareServerTest, AShareLinkTokenIsConfinedToItsPathsAndEndsWhenRevoked) {
  start();
  put_file(tree(), "/docs/a.txt", "inside");
  put_file(tree(), "/other.txt", "outside");
  CurlResult made = send("POST", "/files/share-link", root_token(),
                         json{{"permissions", "crudl..."}, {"paths", {"/docs/"}}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const json reply = json::parse(made.body);
  EXPECT_EQ(reply["permissions"], "crudl---");
  const std::string token = reply["token"];
  const std::string key_id = reply["key_id"];

  CurlResult inside = send_with_query_token("GET", "/files/docs/a.txt", token);
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(inside.body, "inside");
  // The file exists, but a path outside the link's rules is answered as though it did not.
  EXPECT_EQ(send_with_query_token("GET", "/files/other.txt", token).status, 404);
  EXPECT_EQ(send("PUT", "/files/docs/new.txt", token, std::nullopt, "--data-binary 'n'").status, 201);
  // This file lies under /docs and the link may write there, yet it is answered as not found.
  // Otherwise the holder could grant access to others by writing permissions.
  CurlResult permissions = send("PUT", "/files/docs/.zarndb-permissions", token, std::nullopt,
                                R"(--data-binary '{"$v":0,"links":[{"group":"g","allow":"crudlify","deny":"--------"}]}')");
  EXPECT_EQ(permissions.status, 404) << permissions.body;
  EXPECT_EQ(permissions_file(tree(), "/docs"), std::nullopt);

  // The last target fails with a different message because it needs a user id, which a "share:"
  // subject does not have; the first two refuse share links by name.
  for (const auto& [method, target, message] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/files/shared-with-me", "Not available for share links"},
           {"GET", "/files/shares?path=/docs", "Not available for share links"},
           {"GET", "/files/share-links", "Invalid user identity"}}) {
    CurlResult refused = send(method, target, token);
    EXPECT_EQ(refused.status, 403) << target;
    EXPECT_EQ(refused.body, (json{{"error", message}}.dump())) << target;
  }

  // The filter asks which links cover a path, so a link to the whole of /docs is found through a
  // file inside it.
  CurlResult listed = send("GET", "/files/share-links?path=/docs/a.txt", root_token());
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json links = json::parse(listed.body)["links"];
  ASSERT_EQ(links.size(), 1u) << listed.body;
  EXPECT_EQ(links[0]["key_id"], key_id);
  EXPECT_EQ(links[0]["label"], "Share: /docs (Can edit)");
  EXPECT_EQ(links[0]["paths"], json({"/docs"}));
  EXPECT_EQ(links[0]["permissions"], "crudl---");
  EXPECT_TRUE(links[0]["created_at"].get<std::string>().ends_with("+00:00")) << links[0];

  // Revoking an already revoked link gives the same reply, so a repeated request does no harm. An
  // id that was never issued gives 404 instead, as RefusalsInTheirOrder shows.
  for (int round = 0; round < 2; ++round) {
    CurlResult revoked = send("DELETE", "/files/share-links/" + key_id, root_token());
    EXPECT_EQ(revoked.status, 200) << revoked.body;
    EXPECT_EQ(revoked.body, R"({"key_id":")" + key_id + R"(","revoked":true})");
  }
  // 401 and not 404: the token itself is no longer accepted, although its own expiry has not been
  // reached.
  CurlResult after = send_with_query_token("GET", "/files/docs/a.txt", token);
  EXPECT_EQ(after.status, 401) << after.body;
  EXPECT_EQ(json::parse(send("GET", "/files/share-links", root_token()).body)["links"], json::array());
}

// Each share reads, changes and rewrites the same permissions file. Unless these edits take turns,
// one could write back an older list and lose another's link.
TEST_F(ShareServerTest, ParallelSharesToOneDirectoryKeepEveryLink) {
  start();
  put_file(tree(), "/docs/a.txt", "x");
  constexpr int kShares = 50;
  const std::string token = root_token();
  std::vector<std::future<int>> done;
  for (int i = 0; i < kShares; ++i) {
    // The index is captured by copy because the loop changes it while the task runs; the token is
    // only read and outlives the tasks.
    done.push_back(std::async(std::launch::async, [&, i] {
      return send("POST", "/files/share", token,
                  json{{"permissions", "-r--l---"}, {"paths", {"/docs"}}, {"groups", {"team-" + std::to_string(i)}}}.dump())
          .status;
    }));
  }
  // Waits for every request, so the file read next contains all the edits.
  for (auto& d : done) EXPECT_EQ(d.get(), 200);
  auto record = SystemStore::load_path_permissions(tree(), "/docs");
  ASSERT_TRUE(record && *record);
  std::vector<std::string> groups;
  for (const PermissionLink& link : (*record)->links) groups.push_back(link.group);
  // Links are stored in order of arrival, which varies. Both lists are sorted as text, where
  // "team-10" comes before "team-2", so they still line up.
  std::sort(groups.begin(), groups.end());
  std::vector<std::string> expected;
  for (int i = 0; i < kShares; ++i) expected.push_back("team-" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(groups, expected);
}

// A permissions file written whole through the file routes waits for a
// share's edit in progress instead of being overwritten by its older reading.
TEST_F(ShareServerTest, AWholePermissionsFileWriteWaitsForAShareInProgress) {
  start();
  put_file(tree(), "/docs/a.txt", "x");
  const std::string token = root_token();
  const std::string file = R"({"links":[]})";
  // Declared outside the block on purpose. A future from std::async waits in its destructor, so
  // inside the block it would wait for the request while the lock the request needs was still
  // held.
  std::future<int> put;
  {
    // Holding this mutex puts the test in the place of a share that is between its reading and its
    // writing.
    core::MutexLock edit(SystemStore::permission_edit_mutex(app_->database->system()));
    put = std::async(std::launch::async, [&] {
      return send("PUT", "/files/docs/.zarndb-permissions", token, file).status;
    });
    // Still unfinished after 300 ms means that the request is waiting for the lock. It completes
    // once the block ends and releases it.
    EXPECT_EQ(put.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  }
  EXPECT_EQ(put.get(), 201);
  // Other files never take the lock.
  core::MutexLock edit(SystemStore::permission_edit_mutex(app_->database->system()));
  // This thread holds the lock itself while it sends, so if this route took the lock the call
  // would not return.
  EXPECT_EQ(send("PUT", "/files/docs/b.txt", token, std::string("y")).status, 201);
}

// ---------------------------------------------------------------------------
// The notification task on its own
// ---------------------------------------------------------------------------

TEST(ShareNotification, MailsEachRecipientWithAnAddressOnceInOrder) {
  // Calls the task directly, without a server, so its work is finished when the call returns.
  zarndb::testing::SmtpPeer sink(ZARNDB_SMTP_SERVER_SCRIPT, "none", {});
  ASSERT_NE(sink.port(), 0);
  zarndb::testing::TempDir dir;
  auto db = database::Database::create(dir.file("data.zarndb"));
  ASSERT_TRUE(db.has_value());
  // The notification takes shared ownership, which keeps the database open for as long as the task
  // needs it.
  std::shared_ptr<database::Database> database = std::move(*db);
  const tree::TreeHandle tree = database->tree();
  ASSERT_TRUE(notify::save_email_config(tree, sink_config(sink.port())));
  const system::User alice = add_user(tree, "alice", "alice@example.test");
  const system::User nomail = add_user(tree, "nomail", std::nullopt);
  const system::User empty = add_user(tree, "empty", "");
  const system::User carol = add_user(tree, "carol", "carol@example.test");

  // Two usable recipients stand at the ends. Between them are a user with no address, a malformed
  // id, an id with no user and a user with an empty address. Each of these is passed over without
  // stopping the rest.
  routes::ShareNotification n{database,
                              {"/a b/\xC3\xA9.txt", "/docs/"},
                              "crudlify",
                              {alice.user_id.to_string(), nomail.user_id.to_string(), "not-a-uuid",
                               system::Uuid::new_v4().to_string(), empty.user_id.to_string(), carol.user_id.to_string()},
                              "Root",
                              "https://files.example.com//"};
  routes::share_notification_task(n);

  std::vector<json> to;
  // Messages are numbered from 1, so the first missing number ends the list. An extra or repeated
  // mail would make the list longer than expected.
  for (int i = 1; auto m = sink.message(i); ++i) to.push_back((*m)["rcpt_tos"]);
  EXPECT_EQ(to, (std::vector<json>{json({"alice@example.test"}), json({"carol@example.test"})}));
  const zarndb::testing::Parts parts = zarndb::testing::split_alternative((*sink.message(1))["content"]);
  ASSERT_EQ(parts.bodies.size(), 2u);
  // The link opens the first path. Both trailing slashes of the base URL are dropped, the space
  // becomes %20 and the two UTF-8 bytes of the accented letter become %C3%A9, while the slashes in
  // the path stay.
  EXPECT_NE(parts.bodies[0].find("View Files: https://files.example.com/?page=files&path=/a%20b/%C3%A9.txt\n"),
            std::string::npos)
      << parts.bodies[0];
  EXPECT_NE(parts.bodies[0].find("  - /docs/\n"), std::string::npos) << parts.bodies[0];
}

TEST(ShareNotification, WithoutEmailSettingsNothingIsSent) {
  // The sink runs, but its port is never stored, so the task has no settings to send with and must
  // return quietly.
  zarndb::testing::SmtpPeer sink(ZARNDB_SMTP_SERVER_SCRIPT, "none", {});
  zarndb::testing::TempDir dir;
  auto db = database::Database::create(dir.file("data.zarndb"));
  ASSERT_TRUE(db.has_value());
  std::shared_ptr<database::Database> database = std::move(*db);
  const system::User alice = add_user(database->tree(), "alice", "alice@example.test");
  routes::share_notification_task({database, {"/x"}, "-r--l---", {alice.user_id.to_string()}, "Root", std::nullopt});
  EXPECT_FALSE(sink.message(1).has_value());
}

// ---------------------------------------------------------------------------
// Refusals and the listings, in-process
// ---------------------------------------------------------------------------

constexpr std::string_view kAlice = "11111111-1111-4111-8111-111111111111";
// A well-formed id for which no user is created. A grant to it can be stored and listed, but there
// is no user name to show with it.
constexpr std::string_view kBob = "22222222-2222-4222-8222-222222222222";

// Runs requests in-process and takes the caller's identity from a header, so a test can pose as
// any subject, even one for which no token would be issued.
class ShareRoutesTest : public server::testing::AppFixture {
 protected:
  void SetUp() override {
    AppOptions options;
    options.database_path = dir_.file("data.zarndb");
    options.access = server::testing::test_identity_layers();
    options.shutdown = std::make_shared<ShutdownSignal>();
    auto app = build_app(io_.get_executor(), std::move(options));
    ASSERT_TRUE(app.has_value()) << app.error();
    app_ = std::move(*app);
  }
  tree::TreeHandle tree() const { return app_->database->tree(); }

  // Leaving sub out sends no identity header, and the request then acts as root, as the replies in
  // these tests show. A body goes in as one piece with its length.
  http::Response request(const std::string& method, const std::string& target, std::optional<std::string> sub,
                         std::optional<std::string> body = std::nullopt) {
    http::Request r = server::testing::make_request_target(method, target);
    if (sub) r.headers.set("x-test-sub", *sub);
    if (body) {
      r.headers.set("content-type", "application/json");
      std::vector<core::Bytes> pieces;
      pieces.emplace_back(body->begin(), body->end());
      r.body = std::make_unique<http::testing::PiecesReader>(std::move(pieces), body->size());
    }
    return call(r);
  }
};

// Each row breaks one rule, or two where the order of the checks is the point, and the exact
// message tells which check answered.
TEST_F(ShareRoutesTest, RefusalsInTheirOrder) {
  put_file(tree(), "/docs/a.txt", "a");
  const std::string share_sub = "share:" + system::Uuid::new_v4().to_string();
  // A valid request, used to show that identity and rights are refused even when nothing else is
  // wrong.
  const std::string ok_share = R"({"permissions":"-r--l---","paths":["/docs"],"groups":["g"]})";
  struct Case {
    std::string method, target;
    std::optional<std::string> sub, body;
    int status;
    std::string error;
  };
  const std::string missing_key = system::Uuid::new_v4().to_string();
  // A bad identity is reported before missing rights. An empty path list is reported before the
  // bad permissions "x" in the same body. The accented letter makes eight characters but nine
  // bytes, and is refused. "/a/../.zarndb-config" is caught because paths are normalised before
  // the system check. "/docs" with "/missing" fails as a whole.
  for (const Case& c : std::vector<Case>{
           {"POST", "/files/share", share_sub, ok_share, 403, "Invalid user identity"},
           {"POST", "/files/share", std::string(kAlice), ok_share, 403, "Only root can share files"},
           {"POST", "/files/share", {}, R"({"permissions":"x","paths":[],"groups":["g"]})", 400,
            "At least one path is required"},
           {"POST", "/files/share", {}, R"({"permissions":"-r--l---","paths":["/docs"],"users":[],"groups":null})", 400,
            "At least one user or group is required"},
           {"POST", "/files/share", {}, R"({"permissions":"crudlif","paths":["/docs"],"groups":["g"]})", 400,
            "permissions must be exactly 8 characters (crudlify pattern)"},
           {"POST", "/files/share", {}, "{\"permissions\":\"crudlif\xC3\xA9\",\"paths\":[\"/docs\"],\"groups\":[\"g\"]}",
            400, "permissions must be exactly 8 characters (crudlify pattern)"},
           {"POST", "/files/share", {}, R"({"permissions":"-r--l---","paths":["/.zarndb-system/users"],"groups":["g"]})",
            400, "Cannot share system paths"},
           {"POST", "/files/share", {}, R"({"permissions":"-r--l---","paths":["/a/../.zarndb-config"],"groups":["g"]})",
            400, "Cannot share system paths"},
           {"POST", "/files/share", {}, R"({"permissions":"-r--l---","paths":["/docs","/missing"],"groups":["g"]})", 404,
            "Path not found: /missing"},
           {"DELETE", "/files/shares", std::string(kAlice), R"({"path":"/docs","group":"g"})", 403,
            "Only root can revoke shares"},
           {"DELETE", "/files/shares", share_sub, R"({"path":"/docs","group":"g"})", 403, "Invalid user identity"},
           {"DELETE", "/files/shares", {}, R"({"path":"/docs","group":"g"})", 404, "No permissions found for this path"},
           {"GET", "/files/shares?path=/docs", share_sub, {}, 403, "Not available for share links"},
           {"GET", "/files/shares?path=/docs", std::string("alice"), {}, 403, "Invalid user identity"},
           {"GET", "/files/shares?path=/docs/", std::string(kAlice), {}, 404, "Not found: /docs"},
           {"GET", "/files/shared-with-me", share_sub, {}, 403, "Not available for share links"},
           {"GET", "/files/shared-with-me", std::string("alice"), {}, 403, "Invalid identity"},
           {"POST", "/files/share-link", std::string(kAlice), R"({"permissions":"-r--l---","paths":["/docs"]})", 403,
            "Only root can create share links"},
           {"POST", "/files/share-link", {}, R"({"permissions":"-r--l---","paths":[]})", 400,
            "At least one path is required"},
           {"POST", "/files/share-link", {}, R"({"permissions":"-r--l---","paths":["/photos","/.zarndb-system/users"]})",
            400, "Cannot share system paths"},
           {"GET", "/files/share-links", std::string(kAlice), {}, 403, "Only root can list share links"},
           {"DELETE", "/files/share-links/" + missing_key, std::string(kAlice), {}, 403, "Only root can revoke share links"},
           {"DELETE", "/files/share-links/not-a-uuid", {}, {}, 400, "Invalid key ID 'not-a-uuid': must be a valid UUID"},
           {"DELETE", "/files/share-links/" + missing_key, {}, {}, 404, "Share link not found: " + missing_key},
       }) {
    http::Response r = request(c.method, c.target, c.sub, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body.value_or("");
    EXPECT_EQ(server::testing::body_text(r), (json{{"error", c.error}}.dump()))
        << c.method << " " << c.target << " " << c.body.value_or("");
  }
  // Nothing of the refused shares was written, not even for the path that existed.
  EXPECT_EQ(permissions_file(tree(), "/docs"), std::nullopt);
  // The root directory is checked too, since a grant on a top-level entry would be stored there.
  EXPECT_EQ(permissions_file(tree(), "/"), std::nullopt);
  // The refused share links must not have left a key behind either.
  EXPECT_TRUE(app_->router.state.auth_provider->list_api_keys()->empty());
}

TEST_F(ShareRoutesTest, AnUnreadablePermissionsFileIsAnErrorAndStaysAsItWas) {
  put_file(tree(), "/docs/a.txt", "a");
  // Written directly, so that the share finds a file it cannot parse.
  put_file(tree(), "/docs/.zarndb-permissions", "{not json");
  http::Response r = request("POST", "/files/share", {}, R"({"permissions":"-r--l---","paths":["/docs"],"groups":["g"]})");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(server::testing::body_text(r).find("Failed to read permissions of /docs"), std::string::npos)
      << server::testing::body_text(r);
  // Treating the file as empty and writing a new list would have destroyed its contents, so the
  // bytes must be unchanged.
  EXPECT_EQ(permissions_file(tree(), "/docs"), "{not json");
}

TEST_F(ShareRoutesTest, ListingsShowTheGrantsThatBearOnAPath) {
  put_file(tree(), "/docs/a.txt", "aaa");
  put_file(tree(), "/docs/b.txt", "b");
  put_file(tree(), "/top.txt", "t");
  const system::User alice = add_user(tree(), "alice", std::nullopt);
  const std::string alice_group = "user:" + alice.user_id.to_string();
  // Membership follows from a rule and not a list: whoever has this user_id belongs to the group,
  // so Alice is in "editors" without being added.
  auto editors =
      system::Group::make("editors", "--------", "--------", "user_id", "eq", alice.user_id.to_string());
  ASSERT_TRUE(editors.has_value());
  ASSERT_TRUE(SystemStore::store_group(tree(), sys(), "editors", *editors));
  // The grants are made through the route, so the listings are tested on files in the form the
  // server writes. "xxxxxxxx" has no valid letter and is stored as a grant of nothing.
  for (const std::string& body : {
           json{{"permissions", "-r--l---"}, {"paths", {"/docs"}}, {"groups", {"editors"}}}.dump(),
           json{{"permissions", "crudl..."}, {"paths", {"/docs/a.txt", "/top.txt"}}, {"users", {alice.user_id.to_string()}}}.dump(),
           json{{"permissions", "xxxxxxxx"}, {"paths", {"/docs/b.txt"}}, {"users", {std::string(kBob)}}}.dump(),
       }) {
    http::Response shared = request("POST", "/files/share", {}, body);
    ASSERT_EQ(shared.status, 200) << server::testing::body_text(shared);
  }

  const std::string dir_grant = R"({"allow":"-r--l---","deny":"........","group":"editors"})";
  // The user name is added when the id in the group belongs to a stored user. The grant for kBob
  // therefore has none.
  const std::string a_grant = R"({"allow":"crudl---","deny":"........","group":")" + alice_group +
                              R"(","path_pattern":"a.txt","username":"alice"})";
  const std::string b_grant = R"({"allow":"--------","deny":"........","group":"user:)" + std::string(kBob) +
                              R"(","path_pattern":"b.txt"})";
  struct Case {
    std::string path, reply;
  };
  // A directory lists every link in its file. A file lists the links for the whole directory and
  // those naming it, so the grant on b.txt is missing for a.txt. For root a path that does not
  // exist gives an empty list, whereas a caller without access gets 404.
  for (const Case& c : std::vector<Case>{
           {"/docs", R"({"path":"/docs","shares":[)" + dir_grant + "," + a_grant + "," + b_grant + "]}"},
           {"docs/a.txt", R"({"path":"/docs/a.txt","shares":[)" + dir_grant + "," + a_grant + "]}"},
           {"/nothing/here", R"({"path":"/nothing/here","shares":[]})"},
       }) {
    http::Response r = request("GET", "/files/shares?path=" + c.path, {});
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(server::testing::body_text(r), c.reply) << c.path;
  }
  // Alice may list /docs through her group, so she is served too.
  EXPECT_EQ(request("GET", "/files/shares?path=/docs", alice.user_id.to_string()).status, 200);

  // Asks afresh on each call, because the same question is put again after the file is deleted.
  auto mine = [&] { return json::parse(server::testing::body_text(request("GET", "/files/shared-with-me", alice.user_id.to_string()))); };
  auto a_record = tree::DirectoryOps(tree()).get_file_record("/docs/a.txt");
  ASSERT_TRUE(a_record && *a_record);
  const json paths = mine()["paths"];
  // Alice's three are /docs through the group, /docs/a.txt and /top.txt by name. Kbob's grant on
  // b.txt is not hers and must not appear.
  ASSERT_EQ(paths.size(), 3u) << paths;
  std::vector<std::pair<std::string, json>> seen;
  for (const json& e : paths) seen.emplace_back(e["path"].get<std::string>(), e["path_pattern"]);
  // Sorted by path and then pattern, so the test does not depend on the order of the reply. JSON
  // null sorts before any string, which puts the grant on the whole of /docs ahead of a.txt.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, json>>{{"/", "top.txt"}, {"/docs", nullptr}, {"/docs", "a.txt"}}));
  for (const json& e : paths) {
    // A grant on one file carries that file's details: "aaa" gives size 3, and the times equal
    // those in the engine's record.
    if (e["path_pattern"] == "a.txt") {
      EXPECT_EQ(e["size"], 3);
      EXPECT_EQ(e["created_at"], (*a_record)->created_at);
      EXPECT_EQ(e["updated_at"], (*a_record)->updated_at);
      EXPECT_TRUE(e.contains("content_type"));
      EXPECT_EQ(e["permissions"], "crudl---");
    }
    // A grant on a whole directory has no single file behind it, so it shows no size.
    if (e["path_pattern"].is_null()) {
      EXPECT_FALSE(e.contains("size"));
      EXPECT_EQ(e["permissions"], "-r--l---");
    }
  }
  // The grant is stored with the directory and not in the file, so an entry for a.txt may still be
  // listed. It must then carry no file details.
  ASSERT_TRUE(tree::DirectoryOps(tree()).delete_file(sys(), "/docs/a.txt"));
  const json after_delete = mine();
  for (const json& e : after_delete["paths"]) {
    if (e["path_pattern"] == "a.txt") {
      EXPECT_FALSE(e.contains("size")) << e;
    }
  }
  // The request acts as root, to whom nothing has been shared by a link.
  EXPECT_EQ(server::testing::body_text(request("GET", "/files/shared-with-me", {})), R"({"paths":[]})");
}

// ---------------------------------------------------------------------------
// Plain functions
// ---------------------------------------------------------------------------

TEST(ShareSupport, PermissionStringsKeepOnlyTheirPositionsOwnLetters) {
  // Each of the eight positions accepts its own letter of "crudlify" and turns anything else into
  // a dash. In "ryyyyyyy" only the last y is in place, giving "-------y"; in "lcrudify" the last
  // three are, giving "-----ify". Capitals do not count.
  for (const auto& [sent, granted] : std::vector<std::pair<std::string, std::string>>{
           {"crudlify", "crudlify"}, {"crudl...", "crudl---"}, {"xxxxxxxx", "--------"},
           {"-r--l---", "-r--l---"}, {"CRUDLIFY", "--------"}, {"ryyyyyyy", "-------y"}, {"lcrudify", "-----ify"}}) {
    EXPECT_EQ(routes::normalize_share_permissions(sent), granted) << sent;
  }
  EXPECT_EQ(routes::share_link_preset_label("crudl---"), "Can edit");
  EXPECT_EQ(routes::share_link_preset_label("-r--l---"), "View only");
  EXPECT_EQ(routes::share_link_preset_label("crudlify"), "Full access");
  // A combination without a preset name is still labelled instead of being refused.
  EXPECT_EQ(routes::share_link_preset_label("cr------"), "Custom");
}

// A path may contain characters that globs treat specially. Each row pairs the name itself with
// one that an unescaped glob could match by mistake, or that lies just outside.
TEST(ShareSupport, EscapedGlobsMatchOnlyTheirOwnNames) {
  struct Case {
    std::string path;
    bool directory;
    std::string matches, misses;
  };
  for (const Case& c : std::vector<Case>{
           {"/a*", false, "/a*", "/ab"},
           {"/a?", false, "/a?", "/ab"},
           {"/[ab]", false, "/[ab]", "/a"},
           {"/{x,y}", true, "/{x,y}/f", "/x/f"},
           {"/!x", false, "/!x", "/y"},
           {"/back\\slash", false, "/back\\slash", "/back/slash"},
           {"/docs", true, "/docs/deep/er.txt", "/docsx"},
       }) {
    // The glob comes from the real function and is tried with the matcher used for key rules, so
    // the test fails if the two disagree on escaping. Unescaped, "/a*" would match "/ab".
    const std::string glob = routes::share_link_glob(c.path, c.directory);
    EXPECT_TRUE(system::key_glob_matches(glob, c.matches)) << glob << " vs " << c.matches;
    EXPECT_FALSE(system::key_glob_matches(glob, c.misses)) << glob << " vs " << c.misses;
    EXPECT_EQ(routes::unescape_glob(glob), c.directory ? c.path + "/**" : c.path);
  }
}

TEST(ShareSupport, PublicBaseUrlFromHeaders) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> url;
  };
  for (const Case& c : std::vector<Case>{
           {{{"host", "localhost:6830"}}, "http://localhost:6830"},
           {{{"host", "127.0.0.1"}}, "http://127.0.0.1"},
           {{{"host", "files.example.com"}}, "https://files.example.com"},
           {{{"host", "a.io"}}, "https://a.io"},
           {{{"host", "localhost:1"}, {"x-forwarded-host", "proxy.example"}, {"x-forwarded-proto", " http , https"}},
            "http://proxy.example"},
           {{{"host", "localhost:1"}, {"x-forwarded-host", "proxy.example"}}, "https://proxy.example"},
           {{{"host", "localhost:1"}, {"x-forwarded-host", ""}}, std::nullopt},
           {{{"host", ""}}, std::nullopt},
           {{}, std::nullopt},
       }) {
    http::Headers h;
    std::string shown;
    for (const auto& [name, value] : c.headers) {
      h.add(name, value);
      shown += name + "=" + value + ";";
    }
    EXPECT_EQ(routes::public_base_url(h), c.url) << shown;
  }
}

TEST(ShareSupport, ShareLinkListingSelection) {
  // Builds a record with just the fields the selection looks at; each gets a fresh id, so the kept
  // ones can be told apart.
  auto key = [](std::optional<system::Uuid> user, bool revoked, std::int64_t expires, std::vector<system::KeyRule> rules) {
    system::ApiKeyRecord r;
    r.key_id = system::Uuid::new_v4();
    r.user_id = user;
    r.is_revoked = revoked;
    r.expires_at = expires;
    r.rules = std::move(rules);
    return r;
  };
  const std::vector<system::KeyRule> photos = {{"/photos/**", "-r--l---"}, {"**", "--------"}};
  const std::vector<system::KeyRule> file = {{"/docs/a.pdf", "-r--l---"}, {"**", "--------"}};
  const std::vector<system::ApiKeyRecord> keys = {
      key(std::nullopt, false, 2000, photos),        // kept
      key(system::Uuid::new_v4(), false, 2000, photos),  // a user's key
      key(std::nullopt, true, 2000, photos),         // revoked
      key(std::nullopt, false, 1000, photos),        // expired (not after now)
      key(std::nullopt, false, 2000, file),          // kept
  };
  // With 1000 as the current time, a key expiring at exactly 1000 is already out and one at 2000
  // is kept. The order of the input is preserved, which the index checks rely on.
  const auto active = routes::active_share_link_keys(keys, 1000);
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].key_id, keys[0].key_id);
  EXPECT_EQ(active[1].key_id, keys[4].key_id);
  struct Case {
    std::string path;
    std::vector<std::size_t> kept;  // indexes into `active`
  };
  // A key is kept when its opening rule covers the path; "/" keeps both. The "**" rule that every
  // link ends with must not count, or both keys would match "/music" as well.
  for (const Case& c : std::vector<Case>{{"/photos/2024/x.jpg", {0}}, {"/", {0, 1}}, {"/docs/a.pdf", {1}}, {"/music", {}}}) {
    const auto kept = routes::filter_keys_by_rule_path(active, c.path);
    std::vector<std::size_t> got;
    // Two keys are active, so one that is not the first must be the second.
    for (const auto& k : kept) got.push_back(k.key_id == active[0].key_id ? 0 : 1);
    EXPECT_EQ(got, c.kept) << c.path;
  }
  EXPECT_EQ(routes::share_link_rule_paths(photos), std::vector<std::string>{"/photos"});
  EXPECT_TRUE(routes::share_link_rule_paths(file).empty());
}

}  // namespace
}  // namespace zarndb::server
