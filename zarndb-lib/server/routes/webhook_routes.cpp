/*
 * Reads and replaces the webhook registry for the root user and masks the secrets in its replies.
 * Both handlers do their tree work through http::run_job and tell two layers of failure apart: the
 * job itself failing, and the work inside it returning an error. PUT parses the body, checks for
 * root, checks the URLs and only then starts the job, which swaps masked secrets for the stored
 * ones before writing the registry. An absent registry is no error: GET answers with a
 * default-constructed one.
 */
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/server/routes/webhook_routes.h"

#include <optional>
#include <string>
#include <utility>

#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/notify/email_config.h"
#include "zarndb-lib/notify/outbound_guard.h"
#include "zarndb-lib/notify/webhook.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_errors.h"

namespace zarndb::server::routes {

namespace {

// The `true` asks for masked secrets. PUT needs it as much as GET, because its registry holds the
// real secrets again by the time it is returned.
http::Response registry_reply(const notify::WebhookRegistry& registry) {
  return http::Response::json(200, notify::serialize_webhook_registry(registry, true));
}

// The stored registry: none when absent; an error text when it is unusable or unreadable.
std::expected<std::optional<notify::WebhookRegistry>, std::string> stored_registry(tree::TreeHandle tree) {
  auto text = notify::read_webhook_registry_text(tree);
  if (!text) return std::unexpected("Failed to read webhook config: " + text.error().message());
  if (!*text) return std::optional<notify::WebhookRegistry>();
  auto parsed = notify::parse_webhook_registry(**text);
  if (!parsed) return std::unexpected("Invalid webhook config: " + parsed.error().message);
  return std::optional<notify::WebhookRegistry>(std::move(*parsed));
}

}  // namespace

http::Task<http::Response> get_webhooks_handler(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  if (auto refused = require_root(claims)) co_return std::move(*refused);
  auto work = [database = state.database] { return stored_registry(database->tree()); };
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return error_reply(500, "Failed to read webhook config: " + job.error());
  if (!*job) co_return error_reply(500, job->error());
  co_return registry_reply(job->value().value_or(notify::WebhookRegistry{}));
}

http::Task<http::Response> put_webhooks_handler(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  auto text = co_await read_json_body_text(request);
  if (!text) co_return std::move(text).error();
  auto incoming = notify::parse_webhook_registry(*text);
  if (!incoming) {
    // Text that is not JSON gets 400, while JSON that does not fit a registry gets 422; both
    // answers are plain text.
    if (incoming.error().kind == notify::RegistryError::Kind::Syntax) {
      co_return http::Response::text(400, "Failed to parse the request body as JSON: " + incoming.error().message);
    }
    co_return http::Response::text(422, "Failed to deserialize the JSON body into the target type: " +
                                            incoming.error().message);
  }
  // Moving this check above the parsing would change the answer a non-root caller gets for a
  // malformed body.
  if (auto refused = require_root(claims)) co_return std::move(*refused);
  const notify::OutboundPolicy policy = notify::OutboundPolicy::from_environment();
  // The first refused URL rejects the whole request before anything is stored.
  for (const notify::WebhookConfig& w : incoming->webhooks) {
    if (auto ok = notify::check_outbound_url(w.url, policy); !ok) {
      co_return error_reply(400, "Webhook '" + w.id + "': " + ok.error());
    }
  }

  // The registry is moved into the job, so `incoming` must not be read after this. The lambda is
  // mutable because it fills in secrets in place.
  auto work = [database = state.database, ctx = events::RequestContext::for_user(claims.sub, state.event_bus),
               registry = std::move(*incoming)]() mutable -> std::expected<notify::WebhookRegistry, http::Response> {
    bool keeps_secret = false;
    // The stored registry is read only if some secret equals the mask. A PUT that brings all its
    // secrets can therefore replace a stored registry that no longer parses.
    for (const notify::WebhookConfig& w : registry.webhooks) keeps_secret = keeps_secret || w.secret == notify::kSecretMask;
    if (keeps_secret) {
      auto stored = stored_registry(database->tree());
      if (!stored) return std::unexpected(error_reply(500, stored.error()));
      // Matching goes by id alone. With "a" stored as "s1", a masked "a" is written with "s1",
      // while a masked "c" that is not stored gets 400; a webhook given a new id thus needs its
      // secret sent again.
      for (notify::WebhookConfig& w : registry.webhooks) {
        if (w.secret != notify::kSecretMask) continue;
        const notify::WebhookConfig* before = nullptr;
        if (*stored) {
          for (const notify::WebhookConfig& s : (*stored)->webhooks) {
            if (s.id == w.id) before = &s;
          }
        }
        if (before == nullptr) {
          return std::unexpected(error_reply(400, "Webhook '" + w.id + "': no stored secret to keep"));
        }
        w.secret = before->secret;
      }
    }
    // Runs after all masks are resolved, so a 400 from the loop above leaves the stored registry
    // unchanged.
    if (auto stored = notify::store_webhook_registry(database->tree(), ctx, registry); !stored) {
      logging::error(kEngineRoutesLogTarget, "Failed to store webhook config: " + stored.error().message());
      return std::unexpected(engine_error_response("Failed to store webhook config", stored.error()));
    }
    return registry;
  };
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return task_failure_response("Engine: store webhook config", job.error(), "Failed to store webhook config");
  if (!*job) co_return std::move(*job).error();
  co_return registry_reply(**job);
}

}  // namespace zarndb::server::routes
