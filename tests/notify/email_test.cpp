// E-mail: the stored settings, mailboxes and the MIME message, SMTP to a
// local aiosmtpd server in each transport mode (with TLS certificates made
// by the test), and the OAuth "custom" flow against a local mock.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/http/test_server.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/temp_dir.h"
#include "zarndb-lib/auth/jwt.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/live_tree.h"
#include "zarndb-lib/notify/email_config.h"
#include "zarndb-lib/notify/email_sender.h"
#include "zarndb-lib/notify/mime_message.h"

namespace zarndb::notify {
namespace {

using zarndb::testing::Parts;
using zarndb::testing::SmtpPeer;
using zarndb::testing::decode_base64_lines;
using zarndb::testing::split_alternative;

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

TEST(EmailConfig, ReadingRules) {
  // The document leaves out from_name, tls and auth, so the checks on them below read the
  // defaults. The client_id belongs to the OAuth form and must not make the SMTP form fail.
  auto smtp = deserialize_email_config(
      R"({"host":"mail.example","port":587,"username":"u","password":"p","from_address":"a@example","provider":"smtp",)"
      R"("client_id":"ignored"})");
  ASSERT_TRUE(smtp.has_value()) << smtp.error();
  const auto& s = std::get<SmtpConfig>(*smtp);
  EXPECT_EQ(s.from_name, "ZarnDB");
  EXPECT_EQ(s.tls, "starttls");
  EXPECT_EQ(s.auth, "password");
  EXPECT_EQ(s.port, 587);

  // token_url is an explicit null and send_url is absent. Both must read as nullopt, because the
  // stored form writes null for an unset URL and has to read back the same.
  auto oauth = deserialize_email_config(
      R"({"provider":"oauth","oauth_provider":"custom","client_id":"c","client_secret":"s","refresh_token":"r",)"
      R"("from_address":"a@example","token_url":null})");
  ASSERT_TRUE(oauth.has_value()) << oauth.error();
  EXPECT_FALSE(std::get<OAuthConfig>(*oauth).token_url.has_value());
  EXPECT_FALSE(std::get<OAuthConfig>(*oauth).send_url.has_value());

  // Holds neither provider nor port, so each row can add its own faulty pair. The row for a
  // missing password can't use it and spells out its fields.
  const std::string base = R"("host":"h","username":"u","password":"p","from_address":"a@b")";
  struct Bad {
    std::string text;
    std::string error;
  };
  // Error texts are compared whole, so rewording one in the library breaks its row. The port rows
  // cover three ways out of u16: 70000 is above the maximum 65535, "25" is a string and is not
  // converted, and -1 is below zero.
  for (const Bad& b : std::vector<Bad>{
           {R"({"provider":"SMTP","port":1,)" + base + "}", "unknown variant `SMTP`, expected `smtp` or `oauth`"},
           {"{\"port\":1," + base + "}", "missing field `provider`"},
           {R"({"provider":"smtp","port":1,"host":"h","username":"u","from_address":"a@b"})", "missing field `password`"},
           {R"({"provider":"smtp","port":70000,)" + base + "}", "invalid value for `port`: expected u16"},
           {R"({"provider":"smtp","port":"25",)" + base + "}", "invalid value for `port`: expected u16"},
           {R"({"provider":"smtp","port":-1,)" + base + "}", "invalid value for `port`: expected u16"},
           {R"({"provider":"smtp","port":25,"tls":5,)" + base + "}", "invalid type for `tls`: expected a string"},
           {"[1]", "invalid type: expected an object"},
       }) {
    auto r = deserialize_email_config(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error(), b.error) << b.text;
  }
  // Text cut off inside the object must come back as an error value. The wording is left open
  // here, unlike in the rows above.
  EXPECT_FALSE(deserialize_email_config("{").has_value());
}

TEST(EmailConfig, StoredFormWritesEveryKeyInOrderAndMaskingHidesSecrets) {
  OAuthConfig o;
  o.oauth_provider = "gmail";
  o.client_id = "cid";
  o.client_secret = "s3cr3t-value";
  o.refresh_token = "";
  o.from_address = "a@example";
  // from_name was not set, so its default is written. The empty refresh_token stays as "" and the
  // two unset URLs become null, which gives all nine keys whatever is filled in.
  EXPECT_EQ(serialize_email_config(o),
            "{\n  \"provider\": \"oauth\",\n  \"oauth_provider\": \"gmail\",\n  \"client_id\": \"cid\",\n"
            "  \"client_secret\": \"s3cr3t-value\",\n  \"refresh_token\": \"\",\n  \"from_address\": \"a@example\",\n"
            "  \"from_name\": \"ZarnDB\",\n  \"token_url\": null,\n  \"send_url\": null\n}");
  // The round trip compares whole EmailConfig variants, so a field lost on either side, or a
  // document read as the SMTP alternative, shows up here.
  EXPECT_EQ(deserialize_email_config(serialize_email_config(o)).value(), EmailConfig(o));
  // This form has no space after the colons, unlike the indented stored form, and the searches
  // below depend on that. The mask is eight asterisks for a secret of twelve characters, so it
  // does not give away the length.
  const std::string shown = email_config_to_value(masked_email_config(o));
  EXPECT_EQ(shown.find("s3cr3t-value"), std::string::npos);
  EXPECT_NE(shown.find(R"("client_secret":"********")"), std::string::npos);
  EXPECT_NE(shown.find(R"("refresh_token":"")"), std::string::npos);  // unset stays visibly unset
}

TEST(EmailConfig, LoadAndSaveOnADatabase) {
  zarndb::testing::TempDir dir;
  auto db = database::Database::create(dir.file("data.zarndb"));
  ASSERT_TRUE(db.has_value());
  const tree::TreeHandle tree = (*db)->tree();
  // The result has two layers: the outer one reports a failed load, the inner optional whether
  // anything is stored. A new database is a success with an empty optional, not an error.
  auto none = load_email_config(tree);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  SmtpConfig s;
  s.host = "mail.example";
  s.port = 25;
  s.from_address = "a@example";
  // Only three fields are set. The comparison after loading therefore also proves that fields left
  // at their initial values survive being stored.
  ASSERT_TRUE(save_email_config(tree, s));
  auto loaded = load_email_config(tree);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, EmailConfig(s));

  // Writes to the settings path directly, past save_email_config, because a typed SmtpConfig could
  // not produce a document with its fields missing.
  ASSERT_TRUE(tree::DirectoryOps(tree).store_file(events::RequestContext::system(), kEmailConfigPath,
                                                      core::as_bytes(R"({"provider":"smtp"})"), std::nullopt));
  // A damaged document must be an error and not look like "nothing stored". Several fields are
  // missing and host is the one reported; the load puts its own prefixes before the parser's
  // message.
  auto broken = load_email_config(tree);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "JSON parse error: Invalid email config: missing field `host`");
}

// ---------------------------------------------------------------------------
// Mailboxes and the message
// ---------------------------------------------------------------------------

TEST(Mailbox, Forms) {
  EXPECT_EQ(parse_mailbox("a@example.com")->address, "a@example.com");
  auto named = parse_mailbox("ZarnDB <noreply@example.com>");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->name, "ZarnDB");
  EXPECT_EQ(named->address, "noreply@example.com");
  EXPECT_EQ(named->header_text(), "ZarnDB <noreply@example.com>");
  // The quotes are syntax, not part of the name, so parsing drops them. header_text() has to put
  // them back, since a bare comma in a header would separate two addresses.
  auto quoted = parse_mailbox("\"Doe, J.\" <j@example.com>");
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(quoted->name, "Doe, J.");
  EXPECT_EQ(quoted->header_text(), "\"Doe, J.\" <j@example.com>");
  // Blank text before the angle bracket counts as no name at all, not as an empty one.
  EXPECT_EQ(parse_mailbox(" <x@y>")->name, std::nullopt);
  // A name outside ASCII is written as an encoded word: the seven UTF-8 bytes of the name become
  // twelve base64 characters, two of them padding. The address stays readable outside it.
  EXPECT_EQ(parse_mailbox("J\xC3\xBCrgen <j@example.com>")->header_text(), "=?utf-8?b?SsO8cmdlbg==?= <j@example.com>");
  // The row with a line break matters most: if it were accepted, the text after CRLF would become
  // a header of its own and add a recipient. The last row opens a quote that is not closed.
  for (const char* bad : {"", "no-at-sign", "@example.com", "a@", "a b@example.com", "A <a@example.com",
                          "a@example.com\r\nBcc: x@y", "\"open <a@b>"}) {
    EXPECT_FALSE(parse_mailbox(bad).has_value()) << bad;
  }
}

TEST(MimeMessage, AlternativeWithPlainFirstAndEncodedHeaders) {
  // The subject literal is split before its last letter because a hex escape takes in every hex
  // digit that follows, and "e" is one. The two bodies are given as plain text, then HTML.
  MailContent mail{*parse_mailbox("ZarnDB <noreply@example.com>"), *parse_mailbox("bob@example.com"),
                   "Gr\xC3\xBC\xC3\x9F" "e", "plain \xE2\x9C\x93\nline", "<p>html</p>"};
  auto message = build_alternative_message(mail);
  ASSERT_TRUE(message.has_value()) << message.error();
  // Fixes the order From, To, Subject, Date and stops before the date's value, which changes from
  // run to run.
  EXPECT_TRUE(message->starts_with("From: ZarnDB <noreply@example.com>\r\nTo: bob@example.com\r\n"
                                   "Subject: =?utf-8?b?R3LDvMOfZQ==?=\r\nDate: "));
  EXPECT_NE(message->find("\r\nMIME-Version: 1.0\r\n"), std::string::npos);
  EXPECT_NE(message->find("\r\nContent-Type: multipart/alternative; boundary=\""), std::string::npos);
  // The order of the parts is checked along with their content: mail readers prefer the last
  // alternative they can show, so HTML has to come after plain text.
  const Parts parts = split_alternative(*message);
  EXPECT_EQ(parts.types, (std::vector<std::string>{"text/plain; charset=utf-8", "text/html; charset=utf-8"}));
  EXPECT_EQ(parts.bodies, (std::vector<std::string>{"plain \xE2\x9C\x93\nline", "<p>html</p>"}));

  // The rest of the mail is still valid, so the refusal can come only from the subject. A subject
  // outside ASCII is encoded, but one with a line break is rejected.
  mail.subject = "hi\r\nBcc: everyone@example.com";
  EXPECT_FALSE(build_alternative_message(mail).has_value());
}

// ---------------------------------------------------------------------------
// SMTP against aiosmtpd
// ---------------------------------------------------------------------------

class SmtpTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a
  // certificate that was not made.
  void SetUp() override { ASSERT_TRUE(cert_.ok) << "openssl could not make a test certificate"; }
  // A peer whose failure to start is loud: the package is a test dependency.
  std::unique_ptr<zarndb::testing::SmtpPeer> peer(const std::string& mode, std::vector<std::string> extra) {
    // extra is taken by value, so adding the certificate arguments leaves the caller's list alone.
    // They are passed in every mode, "none" included.
    extra.insert(extra.end(), {"--cert", cert_.cert.string(), "--key", cert_.key.string()});
    auto p = std::make_unique<zarndb::testing::SmtpPeer>(ZARNDB_SMTP_SERVER_SCRIPT, mode, extra);
    // An ASSERT can't be used in a function that returns a value, so this records the failure and
    // goes on. Callers check the port again with ASSERT_NE to stop before they connect to port 0.
    EXPECT_NE(p->port(), 0) << "the SMTP test server did not start: is python3-aiosmtpd installed "
                               "(scripts/install-deps.sh)?";
    return p;
  }
  // The login matches the --user and --password the tests give the server. The loopback host is
  // what lets mode "none" send it without TLS. from_name and auth keep their defaults.
  SmtpConfig config(std::uint16_t port, std::string tls) const {
    SmtpConfig s;
    s.host = "127.0.0.1";
    s.port = port;
    s.username = "mailer";
    s.password = "pa55";
    s.from_address = "noreply@zarndb.test";
    s.tls = std::move(tls);
    return s;
  }
  SendOptions options() const {
    SendOptions o;
    // The test certificate is self-signed, so the client is told to accept it as its own
    // authority. It must be the same file that peer() hands to the server.
    o.ca_file = cert_.cert.string();
    o.smtp_command_timeout = std::chrono::seconds(10);
    o.smtp_total_timeout = std::chrono::seconds(30);
    return o;
  }

  http::testing::SelfSignedCert cert_;
};

TEST_F(SmtpTest, AMultipartAlternativeMailArrivesInEachTransportMode) {
  struct Mode {
    const char* server;
    const char* tls;  // the configured value
    bool encrypted;
  };
  // In the "TLS" row the server speaks STARTTLS, so it starts in clear. A client that ignored case
  // would open with a TLS handshake and the send would fail.
  for (const Mode& m : std::vector<Mode>{{"tls", "tls", true},
                                         {"starttls", "starttls", true},
                                         {"starttls", "TLS", true},  // only "tls" exactly is implicit TLS
                                         {"none", "none", false}}) {
    SCOPED_TRACE(m.tls);
    auto server = peer(m.server, {"--user", "mailer", "--password", "pa55"});
    ASSERT_NE(server->port(), 0);
    // HTML comes before plain text in this argument list, the reverse of their order in the
    // message checked below.
    auto sent = send_email(config(server->port(), m.tls), "Bob <bob@example.com>", "Shared files", "<b>hi</b>",
                           "hi", options());
    ASSERT_TRUE(sent.has_value()) << sent.error();
    auto got = server->message(1);
    ASSERT_TRUE(got.has_value());
    // The envelope carries bare addresses, while the display names appear only in the From and To
    // headers checked further down.
    EXPECT_EQ((*got)["mail_from"], "noreply@zarndb.test");
    EXPECT_EQ((*got)["rcpt_tos"], nlohmann::json::array({"bob@example.com"}));
    // Encryption is read from what the server saw, not from the client's settings, so a silent
    // fall back to clear text would be caught.
    EXPECT_EQ((*got)["tls"].get<bool>(), m.encrypted);
    EXPECT_EQ((*got)["auth"]["login"], "mailer");
    const std::string content = (*got)["content"].get<std::string>();
    EXPECT_NE(content.find("From: ZarnDB <noreply@zarndb.test>\r\n"), std::string::npos) << content;
    EXPECT_NE(content.find("To: Bob <bob@example.com>\r\n"), std::string::npos);
    EXPECT_NE(content.find("Subject: Shared files\r\n"), std::string::npos);
    const Parts parts = split_alternative(content);
    EXPECT_EQ(parts.types, (std::vector<std::string>{"text/plain; charset=utf-8", "text/html; charset=utf-8"}));
    EXPECT_EQ(parts.bodies, (std::vector<std::string>{"hi", "<b>hi</b>"}));
  }
}

TEST_F(SmtpTest, XOAuth2SendsTheBearerTokenAfterStartTls) {
  auto server = peer("starttls", {"--token", "ya29.token"});
  ASSERT_NE(server->port(), 0);
  SmtpConfig s = config(server->port(), "starttls");
  // With this auth value the password field carries the access token, and the username goes along
  // as the login the server reports.
  s.auth = "xoauth2";
  s.username = "mailer@zarndb.test";
  s.password = "ya29.token";
  ASSERT_TRUE(send_email(s, "bob@example.com", "s", "<p>h</p>", "t", options()).has_value());
  auto got = server->message(1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["auth"]["mechanism"], "XOAUTH2");
  EXPECT_EQ((*got)["auth"]["login"], "mailer@zarndb.test");

  // Server and settings stay the same and only the token changes, so the refusal is due to the
  // token. Just the prefix is compared.
  s.password = "wrong";
  auto refused = send_email(s, "bob@example.com", "s", "<p>h</p>", "t", options());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("SMTP send failed: ")) << refused.error();
}

TEST_F(SmtpTest, RefusalsBeforeAndDuringTheSession) {
  // Credentials never go out in clear to a host that is not loopback.
  SmtpConfig far = config(25, "none");
  // Names under .invalid are reserved and do not resolve. Getting the exact credentials error, and
  // not a lookup failure, shows that this rule is applied before the host is contacted.
  far.host = "mail.example.invalid";
  EXPECT_EQ(send_email(far, "bob@example.com", "s", "h", "t", options()).error(),
            "SMTP send failed: credentials are sent only over TLS unless the host is loopback");
  // STARTTLS demanded of a server that does not offer it.
  auto plain = peer("none", {"--user", "mailer", "--password", "pa55"});
  ASSERT_NE(plain->port(), 0);
  auto no_starttls = send_email(config(plain->port(), "starttls"), "bob@example.com", "s", "h", "t", options());
  ASSERT_FALSE(no_starttls.has_value());
  EXPECT_TRUE(no_starttls.error().starts_with("SMTP send failed: ")) << no_starttls.error();
  // The client must give up when STARTTLS is not offered. A mail arriving here would mean it had
  // carried on in clear.
  EXPECT_FALSE(plain->message(1).has_value());
  // Addresses are judged before any connection.
  SmtpConfig bad_from = config(plain->port(), "none");
  bad_from.from_address = "not an address";
  EXPECT_TRUE(send_email(bad_from, "bob@example.com", "s", "h", "t", options()).error().starts_with(
      "Invalid from address: "));
  EXPECT_TRUE(send_email(config(plain->port(), "none"), "bob", "s", "h", "t", options()).error().starts_with(
      "Invalid to address: "));
  EXPECT_EQ(send_email(config(plain->port(), "none"), "bob@example.com", "a\nb", "h", "t", options()).error(),
            "Failed to build email: line break in the subject");
}

// ---------------------------------------------------------------------------
// OAuth mail APIs against a local mock
// ---------------------------------------------------------------------------

struct MockCall {
  // An absent header or a body that could not be read is recorded as an empty string, so a test
  // can't tell it from one that was sent empty.
  std::string path, content_type, authorization, body;
};

// The token and send endpoints of a custom provider on 127.0.0.1.
class OAuthMock {
 public:
  // The handler reads these four answers without taking the mutex, so a test sets them before it
  // calls send_email.
  int token_status = 200;
  std::string token_body = R"({"access_token":"tok-1","expires_in":3600})";
  int send_status = 200;
  std::string send_body = R"({"id":"m1"})";

  // The handler captures this, so the mock has to stay at one address while the server lives. Its
  // mutex already prevents copying and moving.
  OAuthMock() : server_([this](http::Request& r) { return handle(r); }) {}
  std::string url(const char* path) const { return server_.base_url() + path; }
  // Returns a copy made under the lock, so a test can go through the calls while the server is
  // still able to add more.
  std::vector<MockCall> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  http::Task<http::Response> handle(http::Request& r) {
    auto body = co_await r.read_body();
    MockCall c{r.path, std::string(r.headers.get("content-type").value_or("")),
               std::string(r.headers.get("authorization").value_or("")),
               body ? std::string(core::as_chars(*body)) : std::string()};
    {
      // The lock covers just this block and is released before the reply. The call is recorded
      // first, so a client that has its answer can rely on finding the call in calls().
      std::lock_guard lock(mu_);
      calls_.push_back(c);
    }
    // Every path other than /token gets the send answer, so a test that cares about the send path
    // has to check the recorded one.
    if (r.path == "/token") co_return http::Response::text(token_status, token_body, "application/json");
    co_return http::Response::text(send_status, send_body, "application/json");
  }

  std::mutex mu_;
  std::vector<MockCall> calls_;
  // Declared last so that it is built after the mutex, the list and the answers its handler uses,
  // and destroyed before them.
  http::testing::TestServer server_;
};

// The client id, secret and refresh token contain a space, "&" and "/" on purpose: each must be
// escaped in the form body of the token request.
OAuthConfig custom(const OAuthMock& mock) {
  OAuthConfig o;
  o.oauth_provider = "custom";
  o.client_id = "client id";
  o.client_secret = "s&cret";
  o.refresh_token = "rt/1";
  o.from_address = "noreply@zarndb.test";
  o.token_url = mock.url("/token");
  o.send_url = mock.url("/send");
  return o;
}

TEST(OAuthMail, TheCustomFlowRefreshesATokenThenPostsTheGmailFormatToItsOwnEndpoint) {
  OAuthMock mock;
  // The last argument is the plain text. This format carries the HTML alone, so "ignored" must not
  // turn up in the message compared below.
  auto sent = send_email(custom(mock), "bob@example.com", "Shared", "<p>hello</p>", "ignored");
  ASSERT_TRUE(sent.has_value()) << sent.error();
  const auto calls = mock.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/token");
  EXPECT_EQ(calls[0].content_type, "application/x-www-form-urlencoded");
  // Form encoding turns the space into "+", "&" into %26 and "/" into %2F. An unescaped "&" would
  // cut the secret short and start another field.
  EXPECT_EQ(calls[0].body, "grant_type=refresh_token&client_id=client+id&client_secret=s%26cret&refresh_token=rt%2F1");
  EXPECT_EQ(calls[1].path, "/send");
  EXPECT_EQ(calls[1].authorization, "Bearer tok-1");
  EXPECT_EQ(calls[1].content_type, "application/json");
  const auto doc = nlohmann::json::parse(calls[1].body);
  ASSERT_EQ(doc.size(), 1u);
  const std::string raw = doc["raw"].get<std::string>();
  // Built with the library's own function, so the next check compares it with a literal. Otherwise
  // an error in that function would appear on both sides and go unseen.
  const std::string expected_raw = gmail_raw_message("noreply@zarndb.test", "bob@example.com", "Shared", "<p>hello</p>");
  EXPECT_EQ(expected_raw,
            "From: noreply@zarndb.test\r\nTo: bob@example.com\r\nSubject: Shared\r\n"
            "Content-Type: text/html; charset=utf-8\r\n\r\n<p>hello</p>");
  // Together these describe padded base64url: a length divisible by four, and neither of the two
  // characters that differ from plain base64.
  EXPECT_EQ(raw.size() % 4, 0u);
  EXPECT_EQ(raw.find_first_of("+/"), std::string::npos);
  // The padding is removed before base64url_decode is called on the text.
  std::string unpadded = raw;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // The message is 119 bytes; 119 % 3 is 2, so one "=" is expected and the whole text has 160
  // characters. The outer % 3 turns a result of 3 into 0 when the length divides evenly.
  EXPECT_EQ(raw.size() - unpadded.size(), (3 - expected_raw.size() % 3) % 3);
  EXPECT_EQ(core::as_chars(*auth::base64url_decode(unpadded)), expected_raw);
}

TEST(OAuthMail, FailuresOfTheRoadInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void(OAuthMock&, OAuthConfig&)> arrange;
    std::string to;
    std::string error;
    // How many requests the mock sees before the failure, which fixes where each check takes
    // place: 0 before any traffic, 1 after the token request, 2 after the send request.
    std::size_t calls;
  };
  // Both URLs are judged before the token is requested, so a bad send_url costs no call. The
  // recipient's line break is found only after the refresh, hence its 1. Status 432 has no
  // standard phrase and takes the placeholder text.
  const std::vector<Case> cases = {
      {"provider names are exact", [](OAuthMock&, OAuthConfig& o) { o.oauth_provider = "Gmail"; }, "bob@example.com",
       "Unknown OAuth provider: Gmail", 0},
      {"custom needs token_url", [](OAuthMock&, OAuthConfig& o) { o.token_url.reset(); }, "bob@example.com",
       "Custom provider requires token_url", 0},
      {"custom needs send_url", [](OAuthMock&, OAuthConfig& o) { o.send_url.reset(); }, "bob@example.com",
       "Custom provider requires send_url", 0},
      {"plain HTTP elsewhere", [](OAuthMock&, OAuthConfig& o) { o.token_url = "http://auth.example.com/token"; },
       "bob@example.com", "token_url rejected: URL must use HTTPS: http://auth.example.com/token", 0},
      {"a private send address", [](OAuthMock&, OAuthConfig& o) { o.send_url = "https://192.168.1.20/send"; },
       "bob@example.com", "send_url rejected: URL targets a blocked address: https://192.168.1.20/send", 0},
      {"token refused", [](OAuthMock& m, OAuthConfig&) { m.token_status = 401, m.token_body = "bad client"; },
       "bob@example.com", "Token refresh returned 401 Unauthorized: bad client", 1},
      {"token status without a phrase", [](OAuthMock& m, OAuthConfig&) { m.token_status = 432, m.token_body = "?"; },
       "bob@example.com", "Token refresh returned 432 <unknown status code>: ?", 1},
      {"token not a string", [](OAuthMock& m, OAuthConfig&) { m.token_body = R"({"access_token":5})"; },
       "bob@example.com", "No access_token in token response", 1},
      {"newline in the recipient", [](OAuthMock&, OAuthConfig&) {}, "bob@example.com\nBcc: x@y",
       "Invalid email address: contains newline characters", 1},
      {"send refused", [](OAuthMock& m, OAuthConfig&) { m.send_status = 500, m.send_body = "boom"; },
       "bob@example.com", "Gmail API error: boom", 2},
  };
  for (const Case& c : cases) {
    // A new mock for each row starts the call count at zero. arrange runs after custom() so that
    // it can overwrite the mock's URLs, and before the send so that its answers are in place.
    OAuthMock mock;
    OAuthConfig o = custom(mock);
    c.arrange(mock, o);
    auto sent = send_email(o, c.to, "s", "<p>h</p>", "t");
    ASSERT_FALSE(sent.has_value()) << c.what;
    EXPECT_EQ(sent.error(), c.error) << c.what;
    EXPECT_EQ(mock.calls().size(), c.calls) << c.what;
  }
  OAuthMock mock;
  // The status stays 200, so the failure comes from parsing the body and not from the status check
  // that the 401 row exercises.
  mock.token_body = "not json";
  auto unparsable = send_email(custom(mock), "bob@example.com", "s", "h", "t");
  EXPECT_TRUE(unparsable.error().starts_with("Token response parse error: ")) << unparsable.error();
}

TEST(OAuthMail, GraphBodyHoldsExactlyTheMessage) {
  // The text is compared whole, so the order of the keys counts as well: they are alphabetical at
  // each level. No sender appears, and the function is not given one.
  EXPECT_EQ(outlook_message_body("r@example.com", "S", "<p>H</p>"),
            R"({"message":{"body":{"content":"<p>H</p>","contentType":"HTML"},"subject":"S",)"
            R"("toRecipients":[{"emailAddress":{"address":"r@example.com"}}]}})");
}

}  // namespace
}  // namespace zarndb::notify
