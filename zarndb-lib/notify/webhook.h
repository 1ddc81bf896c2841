#pragma once
// Webhooks: engine events pushed to outside endpoints as signed HTTP POSTs.
// The registry lives at /.zarndb-config/webhooks.json (written by the root
// user's webhook route, which announces the write); one dispatcher follows
// the bus, reloads the registry when that file is written, and hands every
// matching event to the delivery pool. A delivery is one POST of the event's
// JSON with X-ZarnDB-Signature, X-ZarnDB-Event and X-ZarnDB-Delivery; a
// transport failure or an answer outside 2xx is logged as failed and tried
// again after a doubling back-off, a bounded number of times. Webhook
// secrets are never logged; logged URLs lose their user info and query.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/events/event_bus.h"
#include "zarndb-lib/engine/tree/tree_state.h"
#include "zarndb-lib/notify/outbound_guard.h"

namespace zarndb::database {
class Database;
}
namespace zarndb::events {
struct RequestContext;
}

namespace zarndb::notify {

inline constexpr std::string_view kWebhookRegistryPath = "/.zarndb-config/webhooks.json";
inline constexpr std::string_view kWebhookLogTarget = "zarndb::engine::webhook";

struct WebhookConfig {
  std::string id;  // the webhook's name in log lines
  std::string url;
  std::vector<std::string> events;  // event types, exact; empty never matches
  std::optional<std::string> path_prefix;
  std::string secret;  // the signature key (its UTF-8 bytes)
  bool active = true;
  friend bool operator==(const WebhookConfig&, const WebhookConfig&) = default;
};

struct WebhookRegistry {
  std::vector<WebhookConfig> webhooks;  // in matching order
  friend bool operator==(const WebhookRegistry&, const WebhookRegistry&) = default;
};

struct RegistryError {
  enum class Kind { Syntax, Shape } kind;  // not JSON / JSON of the wrong shape
  std::string message;
};

// `webhooks` required; in each webhook `id`, `url`, `events` and `secret`
// required, `path_prefix` a string or null, `active` a boolean (default
// true); other keys ignored.
[[nodiscard]] std::expected<WebhookRegistry, RegistryError> parse_webhook_registry(std::string_view text);
// Two-space indented JSON; with `mask_secrets` every non-empty secret reads kSecretMask.
std::string serialize_webhook_registry(const WebhookRegistry& registry, bool mask_secrets);

// The stored registry; nothing when the file is absent or unusable (not UTF-8,
// not JSON, wrong shape). Logs nothing.
std::optional<WebhookRegistry> load_webhook_registry(tree::TreeHandle tree);
// The file's text; nullopt when absent.
[[nodiscard]] core::Result<std::optional<std::string>> read_webhook_registry_text(tree::TreeHandle tree);
// Stores the registry through `ctx` (a context with the bus announces it,
// which is what makes the dispatcher reload).
[[nodiscard]] core::Status store_webhook_registry(tree::TreeHandle tree, const events::RequestContext& ctx,
                                                  const WebhookRegistry& registry);

// An entries_created event whose entries name the registry file.
bool is_registry_reload(const events::PublishedEvent& event);
// Active, the type listed, and - with a path prefix - an event with entries
// must have one under it (events without entries pass; empty entries do not).
bool webhook_matches(const WebhookConfig& webhook, const events::PublishedEvent& event);
// "sha256=" and the lower-case hex HMAC-SHA256 of `body` keyed with `secret`.
std::string webhook_signature(std::string_view secret, std::string_view body);
// The URL as it may be logged: no user info, the query replaced by "?…".
std::string loggable_url(std::string_view url);

struct DeliveryOptions {
  std::chrono::milliseconds timeout{10'000};  // per attempt
  std::size_t max_attempts = 4;               // the first and three retries
  std::chrono::milliseconds first_backoff{2'000};  // doubled after each failed retry
  std::size_t workers = 4;
  std::size_t max_pending = 10'000;  // beyond it new deliveries are dropped (logged)
  OutboundPolicy policy = OutboundPolicy::from_environment();
  std::optional<std::string> ca_file;
  // Told once per delivery when it is done with: delivered, or given up.
  std::function<void(const WebhookConfig&, const events::EngineEvent&, bool delivered)> on_finished;
};

// One attempt: the signed POST. The answer's status, or the transport error.
[[nodiscard]] std::expected<int, std::string> post_webhook(const WebhookConfig& webhook,
                                                           const events::PublishedEvent& event,
                                                           const DeliveryOptions& options,
                                                           std::function<bool()> abort = {});

// The delivery pool: worker threads take due deliveries, a failed one comes
// back later with its next attempt. Deliveries are unordered. stop() (or the
// destructor) ends the workers; deliveries not yet made are dropped and a
// request in flight is aborted.
class WebhookDeliveries {
 public:
  explicit WebhookDeliveries(DeliveryOptions options);
  ~WebhookDeliveries();
  WebhookDeliveries(const WebhookDeliveries&) = delete;
  WebhookDeliveries& operator=(const WebhookDeliveries&) = delete;

  void submit(const WebhookConfig& webhook, std::shared_ptr<const events::PublishedEvent> event);
  void stop();

 private:
  struct Pending {
    WebhookConfig webhook;
    std::shared_ptr<const events::PublishedEvent> event;
    std::size_t attempt = 1;
  };
  void work(std::stop_token stop);
  // One attempt of `p`; true when it is done with (delivered or given up).
  bool attempt(const Pending& p, const std::stop_token& stop);

  const DeliveryOptions options_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<std::chrono::steady_clock::time_point, Pending> queue_;  // by due time; guarded by mu_
  std::vector<std::jthread> workers_;
};

// The dispatcher: loads the registry, then reads the bus until `stop` or the
// bus closes, reloading on a registry write and submitting every match.
void run_webhook_dispatcher(std::shared_ptr<events::EventSubscription> subscription,
                            std::weak_ptr<database::Database> database, WebhookDeliveries& deliveries,
                            std::stop_token stop);

}  // namespace zarndb::notify
