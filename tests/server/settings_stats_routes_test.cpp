// The e-mail settings (secrets never shown, the mask keeping a stored
// secret, a test mail through a local SMTP server) and the server statistics
// against the engine's own counters.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/server/admin_fixture.h"
#include "tests/support/smtp_peer.h"
#include "zarndb-lib/core/base64.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/notify/email_config.h"
#include "zarndb-lib/server/routes/settings_routes.h"
#include "zarndb-lib/server/routes/stats_routes.h"
#include "zarndb-lib/server/start_extensions.h"

namespace zarndb::server::testing {
namespace {

using nlohmann::json;

// A complete SMTP settings body that the tests parse and then alter by key. It leaves out
// from_name, so the "ZarnDB" in the GET reply is the default. The password is a string that occurs
// nowhere else, so searching a reply or a mail for it is conclusive.
const std::string kSmtp =
    R"({"provider":"smtp","host":"127.0.0.1","port":2525,"username":"mailer","password":"pa55-secret",)"
    R"("from_address":"noreply@zarndb.test","tls":"none"})";
// The other kind of settings, holding two secrets instead of one. Saving it over kSmtp changes
// which alternative the stored variant holds, and the tests use that to tell whether a PUT took
// effect.
const std::string kOauth =
    R"({"provider":"oauth","oauth_provider":"gmail","client_id":"cid","client_secret":"cs-secret",)"
    R"("refresh_token":"rt-secret","from_address":"a@zarndb.test"})";

// Reads the settings directly from the tree as well as through the routes, because the routes show
// only masks and cannot prove which secret is stored.
class EmailSettingsTest : public AdminFixture {
 protected:
  // Loading can fail, or succeed with nothing stored. A failure is recorded against the test and
  // then returned as nullopt like the empty case. Callers dereference the result unchecked, so a
  // save must have come first.
  std::optional<notify::EmailConfig> stored() {
    auto c = notify::load_email_config(app_->database->tree());
    EXPECT_TRUE(c.has_value());
    return c ? *c : std::nullopt;
  }
};

// The steps build on each other: every PUT is judged against what the previous one left stored, so
// they cannot be reordered freely.
TEST_F(EmailSettingsTest, RoundTripWithoutLeakingSecrets) {
  EXPECT_EQ(root("GET", "/system/email-config").body, R"({"configured":false})");
  Reply saved = root("PUT", "/system/email-config", kSmtp);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, R"({"from_address":"noreply@zarndb.test","provider":"smtp","saved":true})");
  Reply shown = root("GET", "/system/email-config");
  // The whole body is compared, so an added field or an unmasked value fails here. Keys come out
  // in alphabetical order, and the mask is eight dashes whatever the length of the secret.
  EXPECT_EQ(shown.body,
            R"({"auth":"password","configured":true,"from_address":"noreply@zarndb.test","from_name":"ZarnDB",)"
            R"("host":"127.0.0.1","password":"--------","port":2525,"provider":"smtp","tls":"none","username":"mailer"})");

  // The form sent back as GET filled it keeps the stored secret.
  json back = shown.json();
  // "configured" belongs to the reply and not to the settings, so it is removed before sending the
  // rest back. The password is still the mask. The host is changed so that a PUT which stored
  // nothing would be noticed.
  back.erase("configured");
  back["host"] = "localhost";
  ASSERT_EQ(root("PUT", "/system/email-config", back.dump()).status, 200);
  const auto kept = std::get<notify::SmtpConfig>(*stored());
  EXPECT_EQ(kept.password, "pa55-secret");
  EXPECT_EQ(kept.host, "localhost");

  ASSERT_EQ(root("PUT", "/system/email-config", kOauth).status, 200);
  Reply oauth = root("GET", "/system/email-config");
  // The raw text is searched rather than single fields, so a secret appearing under any key would
  // be caught.
  EXPECT_EQ(oauth.body.find("cs-secret"), std::string::npos);
  EXPECT_EQ(oauth.body.find("rt-secret"), std::string::npos);
  EXPECT_EQ(oauth.json()["client_secret"], "--------");
  EXPECT_EQ(oauth.json()["refresh_token"], "--------");
  EXPECT_FALSE(oauth.json().contains("password"));
  EXPECT_EQ(oauth.json()["token_url"], nullptr);
  EXPECT_EQ(oauth.json()["send_url"], nullptr);
  // A mask with nothing of its kind stored to keep is refused.
  json switched = json::parse(kSmtp);
  // OAuth settings are stored at this point, so the mask has no SMTP password to stand for. The
  // 400 must also leave the OAuth settings as they were, which the client secret confirms.
  switched["password"] = "--------";
  EXPECT_EQ(root("PUT", "/system/email-config", switched.dump()).status, 400);
  EXPECT_EQ(std::get<notify::OAuthConfig>(*stored()).client_secret, "cs-secret");

  // An empty secret reads as unset, not as a masked one.
  json empty = json::parse(kSmtp);
  empty["password"] = "";
  ASSERT_EQ(root("PUT", "/system/email-config", empty.dump()).status, 200);
  EXPECT_EQ(root("GET", "/system/email-config").json()["password"], "");
}

// Shows the order of the checks for a user who is not root: a body that cannot be read is refused
// for its form, and a well-formed one gets 403.
TEST_F(EmailSettingsTest, Refusals) {
  const std::string kim = token(make_user("kim"));
  Reply not_root = call("PUT", "/system/email-config", kim, kSmtp);
  EXPECT_EQ(not_root.status, 403);
  EXPECT_EQ(not_root.json()["error"], "root access required. This endpoint is restricted to the root user");
  EXPECT_EQ(call("GET", "/system/email-config", kim).status, 403);
  EXPECT_EQ(call("POST", "/system/email-test", kim, R"({"to":"x@y.z"})").status, 403);
  struct Case {
    std::string body;
    int status;
  };
  // 422 is for JSON that parses but does not fit: no provider, an smtp provider without its other
  // fields, an unknown provider. 400 is for text that is not JSON. Kim gets these codes instead of
  // 403, so the body is read before root access is checked.
  for (const Case& c : {Case{R"({"host":"h","port":1})", 422}, Case{R"({"provider":"smtp"})", 422},
                        Case{R"({"provider":"fax","from_address":"a"})", 422}, Case{"{", 400}}) {
    SCOPED_TRACE(c.body);
    Reply r = call("PUT", "/system/email-config", kim, c.body);
    EXPECT_EQ(r.status, c.status);
    // Refusals of the body's form do not use the {"error": ...} object that the 403 above carries.
    EXPECT_EQ(r.body.find("{\"error\""), std::string::npos);
  }
  EXPECT_EQ(root("PUT", "/system/email-config", kSmtp).status == 200, true);
  // Root has just stored SMTP settings and Kim sends OAuth ones. Had her request been carried out,
  // the variant would hold OAuthConfig and the next check would fail.
  EXPECT_EQ(call("PUT", "/system/email-config", kim, kOauth).status, 403);
  EXPECT_TRUE(std::holds_alternative<notify::SmtpConfig>(*stored())) << "nothing stored by the refusals";
}

TEST_F(EmailSettingsTest, TestMailThroughALocalSmtpServer) {
  Reply unset = root("POST", "/system/email-test", R"({"to":"bob@example.com"})");
  EXPECT_EQ(unset.status, 400);
  EXPECT_EQ(unset.json()["error"], "Email is not configured. Use PUT /system/email-config first");
  // "to" is missing, and the answer is 422 although no settings are stored yet, so the body is
  // checked before the settings are looked up.
  EXPECT_EQ(root("POST", "/system/email-test", "{}").status, 422);

  // The peer demands the same user and password as kSmtp carries, and "none" matches its tls
  // value. A port of 0 means that it did not start.
  zarndb::testing::SmtpPeer smtp(ZARNDB_SMTP_SERVER_SCRIPT, "none", {"--user", "mailer", "--password", "pa55-secret"});
  ASSERT_NE(smtp.port(), 0) << "the SMTP test server did not start: is python3-aiosmtpd installed?";
  json config = json::parse(kSmtp);
  // The peer's port is known only once it runs, so it replaces the fixed 2525.
  config["port"] = smtp.port();
  ASSERT_EQ(root("PUT", "/system/email-config", config.dump()).status, 200);

  // A display name is allowed in "to". The reply echoes the text as sent, while the envelope
  // recipient checked below is the bare address. The unknown key "cc" adds no recipient and causes
  // no refusal.
  Reply sent = root("POST", "/system/email-test", R"({"to":"Bob <bob@example.com>","cc":"ignored"})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.body, R"({"sent":true,"to":"Bob <bob@example.com>"})");
  auto mail = smtp.message(1);
  ASSERT_TRUE(mail.has_value());
  EXPECT_EQ((*mail)["rcpt_tos"], json::parse(R"(["bob@example.com"])"));
  const std::string content = (*mail)["content"];
  EXPECT_NE(content.find("Subject: ZarnDB Test Email"), std::string::npos);
  // Both parts, base64 with its line breaks dropped, are exactly the test texts.
  std::string unfolded;
  // Base64 in a mail is folded into lines. Without CR and LF each encoded part is one unbroken run
  // that a plain substring search can find.
  for (char c : content)
    if (c != '\r' && c != '\n') unfolded += c;
  for (std::string_view part :
       {std::string_view("ZarnDB Email Test\n\nIf you can read this, email delivery is working."),
        std::string_view("<h1>ZarnDB Email Test</h1><p>If you can read this, email delivery is working.</p>")}) {
    EXPECT_NE(unfolded.find(core::base64_encode(core::as_bytes(part))), std::string::npos) << part << "\n" << content;
  }
  EXPECT_EQ(content.find("pa55-secret"), std::string::npos);

  // A bare array fills the request's fields by position, so its first element is taken as "to".
  EXPECT_EQ(root("POST", "/system/email-test", R"(["carl@example.com"])").status, 200);  // the array form
  EXPECT_TRUE(smtp.message(2).has_value());

  // With a wrong password the peer refuses the login. That surfaces as a 500 with a fixed prefix,
  // and the error text must not repeat the password that was tried.
  config["password"] = "wrong";
  ASSERT_EQ(root("PUT", "/system/email-config", config.dump()).status, 200);
  Reply failed = root("POST", "/system/email-test", R"({"to":"bob@example.com"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.json()["error"].get<std::string>().starts_with("Failed to send test email: ")) << failed.body;
  EXPECT_EQ(failed.body.find("wrong"), std::string::npos);
}

class StatsTest : public AdminFixture {
 protected:
  // Calls the router's handler directly so that the start extensions can be attached or left out
  // for each request. An empty bearer sends no authorization header. The body is copied only when
  // the response holds it as bytes; otherwise it stays empty.
  Reply stats(const std::string& bearer, bool with_start = true) {
    http::Request r = http::testing::make_request("GET", "/system/stats");
    if (!bearer.empty()) r.headers.add("authorization", "Bearer " + bearer);
    if (with_start) r.ext.insert(StartExtensions{dir_.file("data.zarndb").string(), trackers_});
    http::Response response = http::testing::run_task(app_->router.handler(r));
    Reply out{response.status, {}};
    if (const auto* b = std::get_if<core::Bytes>(&response.body)) out.body.assign(b->begin(), b->end());
    return out;
  }
  // Shared with every request made by stats(), so samples recorded by a test appear in the figures
  // it then asks for.
  std::shared_ptr<events::ThroughputTrackers> trackers_ = std::make_shared<events::ThroughputTrackers>();
};

TEST_F(StatsTest, FiguresAfterAKnownWorkload) {
  const std::string me = token(kRootSub);
  // At a chunk size of 262,144 bytes, 300,000 bytes make one full chunk and one of 37,856.
  const std::string same(300'000, 'z');  // two chunks, the second shorter
  ASSERT_EQ(root("PUT", "/files/a/one.bin", same).status, 201);
  ASSERT_EQ(root("PUT", "/files/a/two.bin", same).status, 201);  // deduplicated
  ASSERT_EQ(root("PUT", "/files/b.txt", "small").status, 201);
  // Arguments are a time in milliseconds, then running totals of writes, reads, bytes written and
  // bytes read. From 1,000 to 2,000 ms is one second, so the rates are 10 writes and 400 bytes
  // read per second, as checked below.
  trackers_->record(1'000, 0, 0, 0, 0);
  trackers_->record(2'000, 10, 4, 1'000, 400);

  Reply r = stats(me);
  ASSERT_EQ(r.status, 200) << r.body;
  // The ordered type keeps the keys as they were sent; plain json would sort them and hide a
  // change of order.
  const nlohmann::ordered_json s = r.ordered();
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"identity", "counts", "sizes", "throughput", "health"}));
  EXPECT_EQ(keys_of(s["identity"]), (std::vector<std::string>{"version", "database_path", "hash_algorithm",
                                                               "chunk_size", "node_id", "uptime_seconds"}));
  EXPECT_EQ(keys_of(s["counts"]), (std::vector<std::string>{"files", "directories", "symlinks", "chunks", "snapshots",
                                                             "forks", "file_revisions", "directory_revisions"}));
  EXPECT_EQ(keys_of(s["sizes"]), (std::vector<std::string>{"disk_total", "kv_file", "logical_data", "chunk_data",
                                                            "void_space", "dedup_savings"}));
  EXPECT_EQ(keys_of(s["throughput"]), (std::vector<std::string>{"writes_per_sec", "reads_per_sec",
                                                                 "bytes_written_per_sec", "bytes_read_per_sec"}));
  EXPECT_EQ(keys_of(s["throughput"]["writes_per_sec"]), (std::vector<std::string>{"1m", "5m", "15m", "peak_1m"}));
  EXPECT_EQ(keys_of(s["health"]), (std::vector<std::string>{"disk_usage_percent", "dedup_hit_rate",
                                                             "write_buffer_depth"}));

  EXPECT_EQ(s["identity"]["version"], "0.9.5");
  EXPECT_EQ(s["identity"]["database_path"], "data.zarndb");
  EXPECT_EQ(s["identity"]["hash_algorithm"], "Blake3_256");
  EXPECT_EQ(s["identity"]["chunk_size"], 262144);
  EXPECT_EQ(s["identity"]["node_id"], 1);
  EXPECT_EQ(s["health"]["disk_usage_percent"], 0.0);

  // Nothing is written between the reply and this reading, so the two must agree exactly. Fixed
  // numbers serve only as lower bounds, since the counters cover everything in the database and
  // not just these three files.
  const storage::CounterValues c = app_->database->engine().counters()->values();
  EXPECT_EQ(s["counts"]["files"], c.files);
  EXPECT_GE(c.files, 3u);
  EXPECT_EQ(s["counts"]["directories"], c.directories);
  EXPECT_EQ(s["counts"]["chunks"], c.chunks);
  EXPECT_EQ(s["sizes"]["logical_data"], c.logical_data);
  EXPECT_EQ(s["sizes"]["chunk_data"], c.chunk_data);
  // Logical size counts each copy in full: 300,000 + 300,000 + 5 = 600,005.
  EXPECT_GE(c.logical_data, 600'005u);
  EXPECT_EQ(s["sizes"]["dedup_savings"], c.logical_data - c.chunk_data);
  EXPECT_GE(c.logical_data - c.chunk_data, 300'000u) << "the second copy stored no chunk";
  // Both chunks of the second file were already stored, which makes two hits.
  EXPECT_GE(c.dedup_hits, 2u);
  // The rate is hits divided by hits plus stored chunks. For these three files alone that would be
  // 2 hits and 3 chunks, so 2 / 5 = 0.4.
  EXPECT_DOUBLE_EQ(s["health"]["dedup_hit_rate"].get<double>(),
                   static_cast<double>(c.dedup_hits) / static_cast<double>(c.dedup_hits + c.chunks));
  EXPECT_EQ(s["sizes"]["disk_total"], std::filesystem::file_size(dir_.file("data.zarndb")));
  EXPECT_DOUBLE_EQ(s["throughput"]["writes_per_sec"]["1m"].get<double>(), 10.0);
  EXPECT_DOUBLE_EQ(s["throughput"]["bytes_read_per_sec"]["1m"].get<double>(), 400.0);
  EXPECT_GE(s["counts"]["file_revisions"].get<std::uint64_t>(), 3u);
}

TEST_F(StatsTest, ShareLinksAreRefusedAndAMissingPathIsUnknown) {
  // The "share:" prefix of the subject is enough for the refusal; no key named abc has been
  // created.
  Reply share = stats(token("share:abc"));
  EXPECT_EQ(share.status, 403);
  EXPECT_EQ(share.body, R"({"error":"Not available for share links"})");
  const std::string user = make_user("lee");
  EXPECT_EQ(stats(token(user)).status, 200);  // no root needed

  // Without the start extensions the request still succeeds. The path reads "unknown", and the
  // file sizes and rates fall back to zero.
  Reply bare = stats(token(kRootSub), false);
  ASSERT_EQ(bare.status, 200);
  EXPECT_EQ(bare.json()["identity"]["database_path"], "unknown");
  EXPECT_EQ(bare.json()["sizes"]["disk_total"], 0);
  EXPECT_EQ(bare.json()["sizes"]["kv_file"], 0);
  EXPECT_EQ(bare.json()["throughput"]["reads_per_sec"]["peak_1m"], 0.0);
}

// With unsigned numbers, logical minus chunk bytes would wrap to a huge value once the chunks
// outweigh the files. The reply must show 0 instead.
TEST(StatsRoute, DedupSavingsNeverWrap) {
  // A deleted file leaves its chunks until the collector runs: more chunk
  // bytes than logical bytes.
  zarndb::testing::TempDir dir;
  const std::filesystem::path path = dir.file("data.zarndb");
  AppOptions options;
  options.database_path = path;
  options.shutdown = std::make_shared<ShutdownSignal>();
  boost::asio::io_context io;
  auto app = build_app(io.get_executor(), std::move(options));
  ASSERT_TRUE(app.has_value());
  http::Request put = http::testing::make_request("PUT", "/files/x.bin");
  const std::string body(1000, 'q');
  // The body is handed over as one piece together with its total length, as a reader would deliver
  // it from a connection.
  put.body = std::make_unique<http::testing::PiecesReader>(std::vector<core::Bytes>{core::to_bytes(body)}, body.size());
  ASSERT_EQ(http::testing::run_task(app->router.handler(put)).status, 201);
  http::Request del = http::testing::make_request("DELETE", "/files/x.bin");
  ASSERT_LT(http::testing::run_task(app->router.handler(del)).status, 300);
  const storage::CounterValues c = app->database->engine().counters()->values();
  // Guards the test itself: unless chunk bytes exceed logical bytes, the subtraction could not go
  // below zero and the check on savings would prove nothing.
  ASSERT_GT(c.chunk_data, c.logical_data);
  // The figures are collected without a request. The null stands where the throughput trackers
  // would go, so this also covers running without them.
  const json s = json::parse(routes::collect_system_stats(app->router.state, nullptr, path));
  EXPECT_EQ(s["sizes"]["dedup_savings"], 0);
  EXPECT_EQ(s["sizes"]["chunk_data"], c.chunk_data);
}

}  // namespace
}  // namespace zarndb::server::testing
