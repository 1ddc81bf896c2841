// The root user's webhook settings route: stored and announced, shown with
// secrets masked, the placeholder keeping a stored secret, and the refusals.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "tests/server/app_fixture.h"
#include "tests/server/test_identity.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/notify/webhook.h"

namespace zarndb::server {
namespace {

using server::testing::body_text;

// Sent in the x-test-sub header to pick the caller: a valid body from kRoot is accepted, while the
// same body from kAlice gets 403.
constexpr const char* kRoot = "00000000-0000-0000-0000-000000000000";
constexpr const char* kAlice = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// Builds a new app on its own temporary directory for each test and passes requests straight to
// the router's handler, with no listening socket, so nothing stored by one test is seen by the
// next.
class WebhookRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppOptions options;
    options.database_path = dir_.file("data.zarndb");
    options.access = server::testing::test_identity_layers();
    options.shutdown = std::make_shared<ShutdownSignal>();
    auto app = build_app(io_.get_executor(), std::move(options));
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference app_
    // unchecked.
    ASSERT_TRUE(app.has_value()) << app.error();
    app_ = std::move(*app);
  }

  // Runs one request to completion. With no body, neither the content type nor a reader is set,
  // and content_type is ignored.
  http::Response call(const std::string& method, const std::string& sub, std::optional<std::string> body,
                      std::string content_type = "application/json") {
    http::Request r = http::testing::make_request(method, "/system/webhooks");
    r.headers.add("x-test-sub", sub);
    if (body) {
      r.headers.add("content-type", content_type);
      r.body = std::make_unique<http::testing::PiecesReader>(std::vector<core::Bytes>{core::to_bytes(*body)},
                                                             body->size());
    }
    return http::testing::run_task(app_->router.handler(r));
  }
  std::string stored_text() {
    auto text = notify::read_webhook_registry_text(app_->database->tree());
    return text && *text ? **text : std::string("<none>");
  }

  // Members are destroyed in reverse order: the app goes first, while its executor and database
  // directory still exist.
  zarndb::testing::TempDir dir_;
  boost::asio::io_context io_;
  std::optional<BuiltApp> app_;
};

const std::string kRegistry =
    R"({"webhooks":[{"id":"ci","url":"https://ci.example.com/hook","events":["entries_created"],"secret":"hush"}]})";

TEST_F(WebhookRoutesTest, RootStoresTheRegistryAnnouncedAndSeesSecretsMasked) {
  http::Response empty = call("GET", kRoot, std::nullopt);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(body_text(empty), "{\n  \"webhooks\": []\n}");

  // Subscribed before the PUT so that its event reaches this receiver; try_recv() below takes what
  // has already arrived.
  auto events = app_->event_bus->subscribe();
  http::Response put = call("PUT", kRoot, kRegistry);
  ASSERT_EQ(put.status, 200) << body_text(put);
  EXPECT_EQ(body_text(put).find("hush"), std::string::npos);
  EXPECT_NE(body_text(put).find("\"secret\": \"********\""), std::string::npos);
  // The space after the colon matters: kRegistry is sent without one, so this matches the registry
  // as written out again, not the bytes of the request.
  EXPECT_NE(stored_text().find("\"secret\": \"hush\""), std::string::npos);
  auto announced = events->try_recv();
  ASSERT_TRUE(announced.has_value());
  EXPECT_EQ(announced->event_type, "entries_created");
  EXPECT_EQ(announced->user_id, kRoot);
  // The event type alone is an ordinary entries_created, so the reload check is made on the whole
  // event.
  EXPECT_TRUE(notify::is_registry_reload(events::PublishedEvent(*announced)));

  http::Response get = call("GET", kRoot, std::nullopt);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(body_text(get), body_text(put));
}

TEST_F(WebhookRoutesTest, ThePlaceholderKeepsTheStoredSecretOfThatWebhook) {
  ASSERT_EQ(call("PUT", kRoot, kRegistry).status, 200);
  // Same id, new URL and events, with the mask as secret: "hush" must be carried over while the
  // other fields are replaced.
  http::Response again = call(
      "PUT", kRoot,
      R"({"webhooks":[{"id":"ci","url":"https://ci.example.com/v2","events":["metrics"],"secret":"********"}]})");
  ASSERT_EQ(again.status, 200) << body_text(again);
  const auto stored = notify::parse_webhook_registry(stored_text());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->webhooks.at(0).secret, "hush");
  EXPECT_EQ(stored->webhooks.at(0).url, "https://ci.example.com/v2");

  // The id "new" matches no stored webhook, so the mask has no secret to stand for and the request
  // is refused.
  http::Response unknown = call(
      "PUT", kRoot, R"({"webhooks":[{"id":"new","url":"https://x.example.com","events":[],"secret":"********"}]})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(body_text(unknown), R"({"error":"Webhook 'new': no stored secret to keep"})");
}

TEST_F(WebhookRoutesTest, Refusals) {
  // The body is judged before the caller.
  http::Response malformed = call("PUT", kAlice, "{");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_TRUE(body_text(malformed).starts_with("Failed to parse the request body as JSON: ")) << body_text(malformed);
  // Well-formed JSON that lacks required fields gives 422, where unparsable text gives 400; kAlice
  // would get 403 if the caller were checked first.
  http::Response shape = call("PUT", kAlice, R"({"webhooks":[{"id":"a"}]})");
  EXPECT_EQ(shape.status, 422);
  // Root and a valid body leave the content type as the sole reason for refusal.
  EXPECT_EQ(call("PUT", kRoot, kRegistry, "text/plain").status, 415);

  http::Response not_root = call("PUT", kAlice, kRegistry);
  EXPECT_EQ(not_root.status, 403);
  EXPECT_EQ(body_text(not_root), R"({"error":"root access required. This endpoint is restricted to the root user"})");
  EXPECT_EQ(call("GET", kAlice, std::nullopt).status, 403);
  // Checked directly in the database: none of the refused requests left a registry behind.
  EXPECT_EQ(stored_text(), "<none>");

  http::Response private_target = call(
      "PUT", kRoot, R"({"webhooks":[{"id":"lan","url":"http://10.0.0.5/hook","events":["metrics"],"secret":""}]})");
  EXPECT_EQ(private_target.status, 400);
  EXPECT_EQ(body_text(private_target), R"({"error":"Webhook 'lan': URL must use HTTPS: http://10.0.0.5/hook"})");
  // With https the scheme rule above no longer applies, so this 400 has to come from the check on
  // the link-local address.
  http::Response blocked = call(
      "PUT", kRoot, R"({"webhooks":[{"id":"meta","url":"https://169.254.169.254/","events":["metrics"],"secret":""}]})");
  EXPECT_EQ(blocked.status, 400);
  EXPECT_EQ(stored_text(), "<none>");
}

}  // namespace
}  // namespace zarndb::server
