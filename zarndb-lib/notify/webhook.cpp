/*
 * Turns published engine events into signed HTTP POSTs to the webhooks of a stored JSON registry.
 * The dispatcher keeps a parsed copy of the registry, matches incoming events against it and
 * submits a delivery for each match. Worker threads share one queue ordered by due time, guarded
 * by a mutex: a worker takes the earliest due delivery, sends it with the lock released, and puts
 * it back with a later due time when it should be retried. Both the dispatcher and the workers end
 * through stop tokens, and the delivery pool must outlive the dispatcher, which holds it by
 * reference.
 */
#include "zarndb-lib/notify/webhook.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/http/client.h"
#include "zarndb-lib/http/reason_phrase.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/notify/email_config.h"

namespace zarndb::notify {

namespace {

using nlohmann::json;

std::unexpected<RegistryError> shape(std::string message) {
  return std::unexpected(RegistryError{RegistryError::Kind::Shape, std::move(message)});
}

// Gives for example "404 Not Found", or just the number when no reason phrase is known for it.
std::string status_text(int status) {
  std::string_view reason = http::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(reason);
}

}  // namespace

// Stops at the first problem and returns no partial registry, so one malformed webhook makes the
// whole text unusable. Shape errors name the position, as in "webhooks[2]: missing field `url`".
std::expected<WebhookRegistry, RegistryError> parse_webhook_registry(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(RegistryError{RegistryError::Kind::Syntax, e.what()});
  }
  if (!doc.is_object()) return shape("invalid type: expected an object with `webhooks`");
  auto list = doc.find("webhooks");
  if (list == doc.end()) return shape("missing field `webhooks`");
  if (!list->is_array()) return shape("invalid type for `webhooks`: expected an array");
  WebhookRegistry registry;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json& w = (*list)[i];
    const std::string at = "webhooks[" + std::to_string(i) + "]";
    if (!w.is_object()) return shape(at + ": invalid type: expected an object");
    WebhookConfig c;
    // Pairs each required key with the field of `c` it fills, so the three strings share the same
    // checks. An empty string passes them.
    for (auto [key, out] : {std::pair<const char*, std::string*>{"id", &c.id}, {"url", &c.url}, {"secret", &c.secret}}) {
      auto it = w.find(key);
      if (it == w.end()) return shape(at + ": missing field `" + key + "`");
      if (!it->is_string()) return shape(at + ": invalid type for `" + key + "`: expected a string");
      *out = it->get<std::string>();
    }
    auto events = w.find("events");
    if (events == w.end()) return shape(at + ": missing field `events`");
    if (!events->is_array()) return shape(at + ": invalid type for `events`: expected an array of strings");
    for (const json& e : *events) {
      if (!e.is_string()) return shape(at + ": invalid type for `events`: expected an array of strings");
      c.events.push_back(e.get<std::string>());
    }
    // A null prefix means the same as a missing one, which lets the null written by
    // serialize_webhook_registry be read back.
    if (auto prefix = w.find("path_prefix"); prefix != w.end() && !prefix->is_null()) {
      if (!prefix->is_string()) return shape(at + ": invalid type for `path_prefix`: expected a string or null");
      c.path_prefix = prefix->get<std::string>();
    }
    // Unlike path_prefix, a null here is refused, since null is not a boolean; leaving the key out
    // keeps the default of true.
    if (auto active = w.find("active"); active != w.end()) {
      if (!active->is_boolean()) return shape(at + ": invalid type for `active`: expected a boolean");
      c.active = active->get<bool>();
    }
    registry.webhooks.push_back(std::move(c));
  }
  return registry;
}

std::string serialize_webhook_registry(const WebhookRegistry& registry, bool mask_secrets) {
  // ordered_json writes keys in the order they are inserted; the plain json type would sort them
  // by name.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const WebhookConfig& c : registry.webhooks) {
    nlohmann::ordered_json w;
    w["id"] = c.id;
    w["url"] = c.url;
    w["events"] = c.events;
    w["path_prefix"] = c.path_prefix ? nlohmann::ordered_json(*c.path_prefix) : nlohmann::ordered_json();
    // An empty secret stays empty under masking, so a reader can see that none is set. Masked text
    // must not be stored as the registry, or the mask would become the signing key.
    w["secret"] = mask_secrets && !c.secret.empty() ? std::string(kSecretMask) : c.secret;
    w["active"] = c.active;
    list.push_back(std::move(w));
  }
  nlohmann::ordered_json doc;
  doc["webhooks"] = std::move(list);
  // By default dump throws on a string that is not valid UTF-8; with `replace` the bad bytes come
  // out as U+FFFD.
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

core::Result<std::optional<std::string>> read_webhook_registry_text(tree::TreeHandle tree) {
  auto bytes = tree::DirectoryOps(tree).read_file(kWebhookRegistryPath);
  if (!bytes) {
    // An absent file is a normal result, not an error; other read failures are passed on so that
    // the caller can tell the two apart.
    if (bytes.error().is(core::EngineError::Kind::NotFound)) return std::optional<std::string>();
    return std::unexpected(std::move(bytes).error());
  }
  return std::optional<std::string>(std::string(core::as_chars(*bytes)));
}

std::optional<WebhookRegistry> load_webhook_registry(tree::TreeHandle tree) {
  auto text = read_webhook_registry_text(tree);
  // Read error, absent file and unparsable text all end as nullopt here; a caller that needs the
  // reason uses the two functions beneath this one.
  if (!text || !*text) return std::nullopt;
  auto registry = parse_webhook_registry(**text);
  if (!registry) return std::nullopt;
  return std::move(*registry);
}

core::Status store_webhook_registry(tree::TreeHandle tree, const events::RequestContext& ctx,
                                    const WebhookRegistry& registry) {
  // Written with the real secrets, because load_webhook_registry later reads the signing keys from
  // this file.
  const std::string text = serialize_webhook_registry(registry, false);
  auto stored = tree::DirectoryOps(tree).store_file(ctx, kWebhookRegistryPath, core::as_bytes(text),
                                                      std::string("application/json"));
  if (!stored) return std::unexpected(std::move(stored).error());
  return {};
}

bool is_registry_reload(const events::PublishedEvent& event) {
  if (event.event_type != "entries_created") return false;
  const auto& paths = event.paths().entry_paths;
  return std::find(paths.begin(), paths.end(), kWebhookRegistryPath) != paths.end();
}

bool webhook_matches(const WebhookConfig& webhook, const events::PublishedEvent& event) {
  if (!webhook.active) return false;
  if (std::find(webhook.events.begin(), webhook.events.end(), event.event_type) == webhook.events.end()) return false;
  if (!webhook.path_prefix) return true;
  const events::EventPaths& paths = event.paths();
  if (!paths.has_entries_array) return true;
  // The prefix is compared as plain text: "/docs" also matches "/docs2/a.txt", while "/docs/" does
  // not. One matching entry is enough, and the event is then sent whole, including its entries
  // outside the prefix.
  return std::any_of(paths.entry_paths.begin(), paths.entry_paths.end(),
                     [&](const std::string& p) { return p.starts_with(*webhook.path_prefix); });
}

std::string webhook_signature(std::string_view secret, std::string_view body) {
  static const unsigned char kNoKey = 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The data pointer of an empty view may be null, and OpenSSL's HMAC setup takes a null key to
  // mean that an earlier key is kept. An empty secret is therefore passed as a non-null pointer
  // with length 0.
  const void* key = secret.empty() ? static_cast<const void*>(&kNoKey) : static_cast<const void*>(secret.data());
  HMAC(EVP_sha256(), key, static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), digest, &length);
  // SHA-256 yields 32 bytes, so the result is the 7-character prefix and 64 hex digits.
  return "sha256=" + core::to_hex(core::ByteView(digest, length));
}

std::string loggable_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  // The raw text is not echoed, since what cannot be parsed cannot have its private parts removed
  // either.
  if (!parsed) return "<unparsable URL>";
  boost::urls::url u(*parsed);
  u.remove_userinfo();
  u.remove_fragment();
  // Must be read before the query is removed. The path and query "/hook?token=x#y" end up as
  // "/hook?…".
  const bool had_query = u.has_query();
  u.remove_query();
  return std::string(u.buffer()) + (had_query ? "?\xE2\x80\xA6" : "");
}

std::expected<int, std::string> post_webhook(const WebhookConfig& webhook, const events::PublishedEvent& event,
                                             const DeliveryOptions& options, std::function<bool()> abort) {
  if (auto ok = check_outbound_url(webhook.url, options.policy); !ok) return std::unexpected(ok.error());
  // The same string is signed and sent. The receiver computes the signature over the bytes it
  // gets, so serializing a second time could break the match.
  const std::string& body = event.json();
  http::ClientRequest r;
  r.method = "POST";
  r.url = webhook.url;
  r.headers = {{"Content-Type", "application/json"},
               {"X-ZarnDB-Signature", webhook_signature(webhook.secret, body)},
               {"X-ZarnDB-Event", event.event_type},
               {"X-ZarnDB-Delivery", event.event_id}};
  r.body = body;
  r.timeout = options.timeout;
  // Connecting may take at most 10 seconds and never longer than the whole attempt: a timeout of
  // 30 s gives 10 s, one of 3 s gives 3 s.
  r.connect_timeout = std::min(options.timeout, std::chrono::milliseconds(10'000));
  r.ca_file = options.ca_file;
  // Caps the answer at 1 MiB (1,048,576 bytes); only its status is used.
  r.max_response_bytes = std::size_t(1) << 20;
  r.abort = std::move(abort);
  guard_request(r, options.policy);
  auto answer = http::send(r);
  if (!answer) {
    // The client names the URL; only the loggable form may appear.
    std::string text = answer.error();
    const std::string lead = r.method + " " + r.url + ": ";
    if (text.starts_with(lead)) text.erase(0, lead.size());
    return std::unexpected(std::move(text));
  }
  return answer->status;
}

WebhookDeliveries::WebhookDeliveries(DeliveryOptions options) : options_(std::move(options)) {
  // At least one worker starts even when the option is 0, as otherwise nothing would take
  // deliveries from the queue. The threads use the mutex, condition variable and queue at once, so
  // workers_ must stay declared after them.
  for (std::size_t i = 0; i < std::max<std::size_t>(1, options_.workers); ++i) {
    workers_.emplace_back([this](std::stop_token stop) { work(stop); });
  }
}

WebhookDeliveries::~WebhookDeliveries() { stop(); }

// All workers are asked to stop before the first join, so their running requests abort side by
// side instead of one after another. A second call finds nothing joinable, which lets the
// destructor follow an explicit stop. It must not be called from on_finished: that runs on a
// worker, which would then join itself.
void WebhookDeliveries::stop() {
  for (auto& w : workers_) w.request_stop();
  cv_.notify_all();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
}

// Queues a copy of the webhook, so a later registry reload does not change deliveries already
// waiting. The event is shared, not copied. After stop() an entry is still queued, but no worker
// is left to take it.
void WebhookDeliveries::submit(const WebhookConfig& webhook, std::shared_ptr<const events::PublishedEvent> event) {
  {
    std::lock_guard lock(mu_);
    // The limit applies to new deliveries only; a retry goes back into the queue without this
    // check, and requests in flight are not counted.
    if (queue_.size() >= options_.max_pending) {
      logging::warn(kWebhookLogTarget, "Webhook delivery queue full, delivery dropped",
                    {logging::field("webhook_id", webhook.id), logging::field("event_id", event->event_id)});
      return;
    }
    queue_.emplace(std::chrono::steady_clock::now(), Pending{webhook, std::move(event), 1});
  }
  cv_.notify_one();
}

bool WebhookDeliveries::attempt(const Pending& p, const std::stop_token& stop) {
  auto status = post_webhook(p.webhook, *p.event, options_, [&stop] { return stop.stop_requested(); });
  // A 3xx answer counts as failed, because redirects are not followed.
  const bool delivered = status && *status >= 200 && *status <= 299;
  if (delivered) {
    logging::debug(kWebhookLogTarget, "Webhook delivered",
                   {logging::field("webhook_id", p.webhook.id), logging::field("status", status_text(*status))});
    if (options_.on_finished) options_.on_finished(p.webhook, *p.event, true);
    return true;
  }
  // An attempt cut short by stop() says nothing about the endpoint, so it ends without a failure
  // log, a retry or a call to on_finished. A delivery that succeeded before this point has already
  // been reported.
  if (stop.stop_requested()) return true;
  std::vector<logging::Field> fields = {logging::field("webhook_id", p.webhook.id),
                                        logging::field("url", loggable_url(p.webhook.url)),
                                        logging::field("attempt", p.attempt)};
  if (status) {
    fields.push_back(logging::field("status", status_text(*status)));
  } else {
    fields.push_back(logging::field("error", status.error()));
  }
  logging::warn(kWebhookLogTarget, "Webhook delivery failed", fields);
  // Attempts count from 1, so a maximum of 4 means four requests in all, and a maximum of 0 still
  // makes one.
  if (p.attempt >= options_.max_attempts) {
    logging::warn(kWebhookLogTarget, "Webhook delivery abandoned",
                  {logging::field("webhook_id", p.webhook.id), logging::field("event_id", p.event->event_id),
                   logging::field("attempts", p.attempt)});
    if (options_.on_finished) options_.on_finished(p.webhook, *p.event, false);
    return true;
  }
  return false;
}

// Holds the lock except while waiting and during the attempt itself, so slow endpoints do not
// block submit() or the other workers.
void WebhookDeliveries::work(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (queue_.empty()) {
      cv_.wait(lock, stop, [this] { return !queue_.empty(); });
      continue;
    }
    // A copy, because the wait below releases the lock and another worker may erase this entry
    // meanwhile.
    const auto due = queue_.begin()->first;
    if (due > std::chrono::steady_clock::now()) {
      // Woken early by a newer (earlier) delivery or by stop; look again.
      cv_.wait_until(lock, stop, due, [this, due] { return !queue_.empty() && queue_.begin()->first < due; });
      continue;
    }
    // Moved out and erased before the lock is released, so that no other worker can take the same
    // delivery.
    Pending p = std::move(queue_.begin()->second);
    queue_.erase(queue_.begin());
    lock.unlock();
    const bool done = attempt(p, stop);
    lock.lock();
    if (!done) {
      // With the default of 2 s the waits are 2, 4 and 8 s after attempts 1, 2 and 3; the fourth
      // failure is final. The exponent is computed before the attempt number goes up, and its cap
      // of 20 keeps the shift in range when max_attempts is large.
      const auto backoff = options_.first_backoff * (1LL << std::min<std::size_t>(p.attempt - 1, 20));
      ++p.attempt;
      queue_.emplace(std::chrono::steady_clock::now() + backoff, std::move(p));
      // Workers may be asleep until a later due time; this one may now be the earliest.
      cv_.notify_one();
    }
  }
}

void run_webhook_dispatcher(std::shared_ptr<events::EventSubscription> subscription,
                            std::weak_ptr<database::Database> database, WebhookDeliveries& deliveries,
                            std::stop_token stop) {
  using Kind = events::Received::Kind;
  std::optional<WebhookRegistry> registry;
  // The database is held only for the length of the load, so the dispatcher does not keep it
  // alive.
  if (auto strong = database.lock()) registry = load_webhook_registry(strong->tree());
  for (;;) {
    if (stop.stop_requested()) {
      logging::info(kWebhookLogTarget, "Webhook dispatcher shutting down (cancelled)");
      return;
    }
    events::Received got = subscription->recv_wait(std::chrono::hours(1), stop);
    // The hour passed or the wait ended early without an event; going round again checks the stop
    // token.
    if (got.kind == Kind::Empty) continue;
    if (got.kind == Kind::Closed) {
      logging::info(kWebhookLogTarget, "EventBus closed, webhook dispatcher shutting down");
      return;
    }
    if (got.kind == Kind::Lagged) {
      logging::warn(kWebhookLogTarget, "Webhook dispatcher lagged, skipped events",
                    {logging::field("missed", got.missed)});
      continue;
    }
    // Handled before matching, so the event that announces a registry write is not itself
    // delivered to webhooks. Events read after it are matched against the new registry.
    if (is_registry_reload(*got.event)) {
      auto strong = database.lock();
      // A file that cannot be read or parsed replaces the old registry with nothing, which halts
      // new deliveries until a later write brings a usable one.
      registry = strong ? load_webhook_registry(strong->tree()) : std::nullopt;
      logging::info(kWebhookLogTarget, "Webhook config reloaded");
      continue;
    }
    if (!registry) continue;
    for (const WebhookConfig& w : registry->webhooks) {
      if (webhook_matches(w, *got.event)) deliveries.submit(w, got.event);
    }
  }
}

}  // namespace zarndb::notify
