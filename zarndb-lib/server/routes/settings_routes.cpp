/*
 * Reads, replaces and tries out the stored e-mail settings on behalf of the root user. The
 * handlers check caller and body in the coroutine, then pass a lambda to reply_from_pool that does
 * the storage and mail work and builds the reply. The settings are loaded from the database tree
 * on each request; the one piece of state kept here is the mutex-guarded SendOptions override for
 * the test mail. Reading and saving share one mask constant: masked_email_config writes it and
 * keep_masked_secrets looks for it, so the two must not drift apart.
 */
#include "zarndb-lib/server/routes/settings_routes.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/notify/email_config.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_errors.h"
#include "zarndb-lib/server/routes/pool_reply.h"

namespace zarndb::server::routes {

namespace {

using nlohmann::json;  // sorted keys

constexpr std::string_view kTestSubject = "ZarnDB Test Email";
constexpr std::string_view kTestHtml =
    "<h1>ZarnDB Email Test</h1><p>If you can read this, email delivery is working.</p>";
constexpr std::string_view kTestText = "ZarnDB Email Test\n\nIf you can read this, email delivery is working.";

// A function-local static is built on first use, so a caller running during static initialization
// still finds a live mutex.
std::mutex& options_mutex() {
  static std::mutex mu;
  return mu;
}
// Hands out a reference to the shared slot, so hold options_mutex() for as long as the reference
// is used. An empty slot means default SendOptions.
std::optional<notify::SendOptions>& options_override() {
  static std::optional<notify::SendOptions> options;
  return options;
}
// Returns a copy taken under the lock: a slow send does not hold the mutex, and a later change
// does not reach a send already under way.
notify::SendOptions test_email_options() {
  std::lock_guard lock(options_mutex());
  return options_override().value_or(notify::SendOptions{});
}

// The replace handler turns invalid UTF-8 into U+FFFD; with the default handler dump() would throw
// on such a string.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The settings as GET shows them.
std::string masked_reply(const notify::EmailConfig& config) {
  // Masking comes before serializing, so an unmasked secret never enters the JSON. The text is
  // parsed back only so that "configured" can be added.
  json shown = json::parse(notify::email_config_to_value(notify::masked_email_config(config, notify::kEmailSecretMask)));
  shown["configured"] = true;
  return dump(shown);
}

// The body reader's refusals for a body that is not JSON (400) and one that
// does not fit the type (422).
std::optional<http::Response> refuse_unreadable(const std::string& text) {
  // Checks syntax only and drops the parsed value. Typed decoding is a separate step, which is how
  // broken JSON gets 400 and a wrong shape 422.
  try {
    const json parsed = json::parse(text);
  } catch (const json::exception& e) {
    return http::Response::text(400, std::string("Failed to parse the request body as JSON: ") + e.what());
  }
  return std::nullopt;
}
http::Response refuse_shape(const std::string& message) {
  return http::Response::text(422, "Failed to deserialize the JSON body into the target type: " + message);
}

// `to` from {"to": ...} (other keys skipped) or ["..."].
struct TestEmailRequest {
  std::string to;
};
std::vector<JsonMember<TestEmailRequest>> test_email_members() {
  return {json_member::required<TestEmailRequest>("to", &TestEmailRequest::to)};
}

}  // namespace

void set_test_email_options(notify::SendOptions options) {
  std::lock_guard lock(options_mutex());
  options_override() = std::move(options);
}

http::Task<http::Response> get_email_config(AppState state, http::Request& request) {
  if (auto refused = require_root(caller(request))) co_return std::move(*refused);
  auto work = [state]() -> http::Response {
    auto config = notify::load_email_config(state.database->tree());
    if (!config) {
      const std::string text = "Failed to load email config: " + config.error().message();
      logging::error(kSettingsRoutesLogTarget, text);
      return error_reply(500, text);
    }
    // Two levels: the outer result failing means the load failed, while an empty optional inside
    // means nothing is stored, which is a normal 200 answer.
    if (!*config) return http::Response::json(200, R"({"configured":false})");
    return http::Response::json(200, masked_reply(**config));
  };
  co_return co_await reply_from_pool(std::move(work), "Failed to load email config");
}

http::Task<http::Response> put_email_config(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  auto text = co_await read_json_body_text(request);
  if (!text) co_return std::move(text).error();
  if (auto refused = refuse_unreadable(*text)) co_return std::move(*refused);
  auto incoming = notify::deserialize_email_config(*text);
  if (!incoming) co_return refuse_shape(incoming.error());
  if (auto refused = require_root(claims)) co_return std::move(*refused);
  // Mutable because config is adjusted in place before it is saved.
  auto work = [state, config = std::move(*incoming)]() mutable -> http::Response {
    // The stored settings are read only when a secret is to be kept, so
    // that unreadable stored settings can still be replaced whole.
    if (!notify::keep_masked_secrets(config, std::nullopt, notify::kEmailSecretMask)) {
      // Reached only when the attempt without stored settings failed. The retry gets whatever was
      // loaded, which may be an empty optional.
      auto stored = notify::load_email_config(state.database->tree());
      if (!stored) {
        const std::string text = "Failed to load email config: " + stored.error().message();
        logging::error(kSettingsRoutesLogTarget, text);
        return error_reply(500, text);
      }
      if (auto kept = notify::keep_masked_secrets(config, *stored, notify::kEmailSecretMask); !kept) {
        return error_reply(400, "Cannot keep the stored secret: " + kept.error());
      }
    }
    // Saving has to follow the merge above, or the mask itself would be stored as the secret.
    if (auto saved = notify::save_email_config(state.database->tree(), config); !saved) {
      const std::string text = "Failed to save email config: " + saved.error().message();
      logging::error(kSettingsRoutesLogTarget, text);
      return error_reply(500, text);
    }
    // Whatever is not SmtpConfig is read as OAuthConfig; a further alternative in the variant
    // would make std::get throw here.
    const bool smtp = std::holds_alternative<notify::SmtpConfig>(config);
    json reply;
    reply["from_address"] =
        smtp ? std::get<notify::SmtpConfig>(config).from_address : std::get<notify::OAuthConfig>(config).from_address;
    reply["provider"] = smtp ? "smtp" : "oauth";
    reply["saved"] = true;
    return http::Response::json(200, dump(reply));
  };
  co_return co_await reply_from_pool(std::move(work), "Failed to save email config");
}

http::Task<http::Response> send_test_email(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  auto body = co_await read_json_body<TestEmailRequest>(request, "struct TestEmailRequest", test_email_members());
  if (!body) co_return std::move(body).error();
  if (auto refused = require_root(claims)) co_return std::move(*refused);
  auto work = [state, to = std::move(body->to)]() -> http::Response {
    auto config = notify::load_email_config(state.database->tree());
    if (!config) {
      logging::error(kSettingsRoutesLogTarget, "Failed to load email config for test: " + config.error().message());
      return error_reply(500, "Failed to load email config: " + config.error().message());
    }
    // Absent settings are answered with 400, not 500, since the caller can cure that by storing
    // some.
    if (!*config) return error_reply(400, "Email is not configured. Use PUT /system/email-config first");
    auto sent = notify::send_email(**config, to, kTestSubject, kTestHtml, kTestText, test_email_options());
    if (!sent) return error_reply(500, "Failed to send test email: " + sent.error());
    json reply;
    reply["sent"] = true;
    reply["to"] = to;
    return http::Response::json(200, dump(reply));
  };
  co_return co_await reply_from_pool(std::move(work), "Failed to send test email");
}

}  // namespace zarndb::server::routes
