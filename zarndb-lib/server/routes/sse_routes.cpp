/*
 * Turns a subscription to the event bus into a long-lived HTTP reply of server-sent events. A
 * handler subscribes, builds a filter for its caller and hands both to a body producer; the HTTP
 * layer then pulls the stream piece by piece through next(), which drains the bus, asks the filter
 * about each event and frames what passes. A drain that finds nothing arms a waker, and one timer
 * serves both as the wake-up signal and as the keep-alive clock. Filters that look up permissions
 * are run on events collected first, after the drain has returned.
 */
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/server/routes/sse_routes.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zarndb-lib/engine/system/api_key_rules.h"
#include "zarndb-lib/engine/system/single_flight_cache.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_errors.h"

namespace zarndb::server::routes {

namespace asio = boost::asio;

namespace {

// Events read at once go out as one piece up to about this size; the ring is
// read this many events per drain.
constexpr std::size_t kBatchBytes = 64 * 1024;
constexpr std::size_t kDrainEvents = 256;

void append(core::Bytes& out, std::string_view text) {
  out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(text.data()),
             reinterpret_cast<const std::uint8_t*>(text.data()) + text.size());
}

// Nothing is escaped here, so no argument may hold a line break: a line break ends a field, and
// the empty line at the end closes the frame. Id 7, type x and data {} give "id: 7\nevent:
// x\ndata: {}\n\n".
void append_frame(core::Bytes& out, std::string_view id, std::string_view type, std::string_view data) {
  append(out, "id: ");
  append(out, id);
  append(out, "\nevent: ");
  append(out, type);
  append(out, "\ndata: ");
  append(out, data);
  append(out, "\n\n");
}

class EventStreamBody final : public http::BodyProducer {
 public:
  EventStreamBody(std::shared_ptr<events::EventSubscription> subscription, EventStreamFilter filter,
                  std::chrono::milliseconds keep_alive)
      : subscription_(std::move(subscription)), filter_(std::move(filter)), keep_alive_(keep_alive) {}

  // Yields one piece of the stream, an empty optional at its end, or an error once the
  // connection's wait was cancelled.
  http::Task<std::expected<std::optional<core::Bytes>, std::string>> next() override {
    if (ended_) co_return std::optional<core::Bytes>();
    if (!timer_) {
      // The waker runs on a publisher's thread: it only posts the timer's
      // cancellation to this stream's executor (a connection's strand).
      auto executor = co_await asio::this_coro::executor;
      timer_ = std::make_shared<asio::steady_timer>(executor);
      // The subscription keeps the waker while this body keeps the timer. Holding the timer weakly
      // lets a waker that fires after the body is gone find nothing to cancel.
      std::weak_ptr<asio::steady_timer> weak = timer_;
      subscription_->set_waker([executor, weak] {
        asio::post(executor, [weak] {
          if (auto timer = weak.lock()) timer->cancel();
        });
      });
      deadline_ = std::chrono::steady_clock::now() + keep_alive_;
    }
    core::Bytes out;
    for (;;) {
      // A lag is a gap the client is not told of.
      events::Drain d;
      if (filter_.looks_up) {
        // The callback only takes a reference to each event, which keeps it alive past the drain;
        // the lookups in add() start once drain() has returned.
        held_.clear();
        d = subscription_->drain([this](const events::PublishedEvent& event) { held_.push_back(event.shared_from_this()); },
                                 kDrainEvents);
        for (const auto& event : held_) add(out, *event);
        held_.clear();
      } else {
        d = subscription_->drain([this, &out](const events::PublishedEvent& event) { add(out, event); }, kDrainEvents);
      }
      if (d.closed) {
        // Events read by the drain that reported the close still go out; the next call finds
        // ended_ set and reports the end.
        ended_ = true;
        if (out.empty()) co_return std::optional<core::Bytes>();
        co_return std::optional<core::Bytes>(std::move(out));
      }
      // The count covers events the filter dropped too: 256 read with 3 passed still means that
      // more may wait. Frames are held back until a drain comes up short or they reach
      // kBatchBytes.
      const bool more = d.events == kDrainEvents;
      const auto now = std::chrono::steady_clock::now();
      if (!out.empty() && (!more || out.size() >= kBatchBytes)) {
        deadline_ = now + keep_alive_;
        co_return std::optional<core::Bytes>(std::move(out));
      }
      // Only a drain that found nothing armed the waker: read again first.
      if (!d.armed) continue;
      // `out` is empty here: an armed drain read nothing, so frames from earlier rounds were
      // returned above.
      if (now >= deadline_) {
        deadline_ = now + keep_alive_;
        append(out, kKeepAliveFrame);
        co_return std::optional<core::Bytes>(std::move(out));
      }
      // The wait ends at the deadline or when the waker cancels it. A cancellation posted before
      // the wait begins is not lost, because on the strand it can run only after this coroutine
      // has suspended.
      timer_->expires_at(deadline_);
      boost::system::error_code ec;
      co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // The waker and a cancelled connection both end the wait early with an error, so `ec` cannot
      // tell them apart; the coroutine's own cancellation state can. After a plain wake-up the
      // loop drains again.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return std::unexpected(std::string("cancelled"));
    }
  }

 private:
  // A redacted event keeps its id and type; only its data differs from what other streams get.
  void add(core::Bytes& out, const events::PublishedEvent& event) {
    StreamVerdict verdict = filter_(event);
    if (verdict.kind == StreamVerdict::Kind::Drop) return;
    append_frame(out, event.event_id, event.event_type,
                 verdict.kind == StreamVerdict::Kind::Send ? event.json() : verdict.redacted_json);
  }

  std::shared_ptr<events::EventSubscription> subscription_;
  EventStreamFilter filter_;
  const std::chrono::milliseconds keep_alive_;
  std::vector<std::shared_ptr<const events::PublishedEvent>> held_;  // events judged outside the bus's lock
  std::shared_ptr<asio::steady_timer> timer_;
  // When the next keep-alive is due. Sending a piece moves it on, dropped events do not.
  std::chrono::steady_clock::time_point deadline_;
  bool ended_ = false;
};

// Takes an unsigned char because std::isspace is undefined for negative values, which a plain char
// above 127 may have.
bool is_white(unsigned char c) { return std::isspace(c) != 0; }

// The payload without the entries and top-level path the caller may not see.
std::string redact_payload(const std::string& payload_json, const PathVisibility& visible) {
  nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (!payload.is_object()) return payload_json;
  if (auto entries = payload.find("entries"); entries != payload.end() && entries->is_array()) {
    nlohmann::json kept = nlohmann::json::array();
    // With /a/x and /b/y in `entries` and only /a/x visible, one entry stays. An entry without a
    // string `path` names nothing to judge and is kept.
    for (auto& entry : *entries) {
      if (entry.is_object()) {
        auto path = entry.find("path");
        if (path != entry.end() && path->is_string() && !visible(path->get_ref<const std::string&>())) continue;
      }
      kept.push_back(std::move(entry));
    }
    *entries = std::move(kept);
  }
  if (auto path = payload.find("path"); path != payload.end() && path->is_string()) {
    if (!visible(path->get_ref<const std::string&>())) payload.erase(path);
  }
  // Bytes that are not valid UTF-8 become the replacement character; the default handler would
  // throw.
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

http::Response stream_response(std::shared_ptr<events::EventSubscription> subscription, EventStreamFilter filter) {
  http::Response r = http::Response::stream(200, event_stream_body(std::move(subscription), std::move(filter)),
                                            "text/event-stream");
  r.headers.add("cache-control", "no-cache");
  return r;
}

}  // namespace

http::Task<http::Response> sse_my_events(AppState state, http::Request& request) {
  auto subscription = state.event_bus->subscribe();
  co_return stream_response(std::move(subscription), recipient_filter(caller(request).sub));
}

http::Task<http::Response> sse_system_events(AppState state, http::Request& request) {
  auto query = read_query(request, {"events", "path_prefix"});
  if (!query) co_return std::move(query).error();
  // Subscribing comes before the permission set-up below, so events published during the key
  // lookup already belong to this stream. A bad query has been refused by then and costs no
  // subscription.
  auto subscription = state.event_bus->subscribe();
  SystemStreamOptions options;
  // A value of only commas or blanks gives a list that is set but empty, and system_filter then
  // passes no event; leaving the parameter out means no narrowing by type.
  if (const std::string* events = query->get("events")) options.event_types = parse_event_type_list(*events);
  if (const std::string* prefix = query->get("path_prefix")) options.path_prefix = *prefix;
  options.caller_paths = caller_path_visibility(state, caller(request));
  co_return stream_response(std::move(subscription), system_filter(std::move(options)));
}

// " a, ,b" gives "a" and "b". The last piece has no comma after it: substr then takes the whole
// rest and the loop ends.
std::vector<std::string> parse_event_type_list(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    while (!piece.empty() && is_white(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && is_white(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// An `entries` array decides alone, even when empty: such an event matches no prefix, whatever its
// top-level path. The prefix "/do" matches "/docs" as well as "/do/x".
bool event_matches_path_prefix(const events::EventPaths& paths, std::string_view prefix) {
  if (paths.has_entries_array) {
    return std::any_of(paths.entry_paths.begin(), paths.entry_paths.end(),
                       [prefix](const std::string& p) { return p.starts_with(prefix); });
  }
  return paths.top_path && paths.top_path->starts_with(prefix);
}

// For each path the first matching rule settles the matter, so a later, wider rule cannot help
// that path. A path without a rule grants nothing, and an empty list of paths gives false.
bool key_rules_allow_read_any(const std::vector<std::string>& paths, const std::vector<auth::KeyRule>& rules) {
  for (const std::string& path : paths) {
    const auth::KeyRule* rule = system::first_matching_rule(rules, path);
    if (rule != nullptr && (system::rule_permits(rule->permitted, 'r') || system::rule_permits(rule->permitted, 'l')))
      return true;
  }
  return false;
}

std::string event_frame(std::string_view id, std::string_view type, std::string_view data) {
  core::Bytes out;
  append_frame(out, id, type, data);
  return std::string(out.begin(), out.end());
}

std::shared_ptr<http::BodyProducer> event_stream_body(std::shared_ptr<events::EventSubscription> subscription,
                                                      EventStreamFilter filter, std::chrono::milliseconds keep_alive) {
  return std::make_shared<EventStreamBody>(std::move(subscription), std::move(filter), keep_alive);
}

// An event without a recipient stays at the default verdict, Drop. The test is a string
// comparison, so it can run inside the drain with looks_up left false.
EventStreamFilter recipient_filter(std::string sub) {
  EventStreamFilter f;
  f.verdict = [sub = std::move(sub)](const events::PublishedEvent& event) {
    StreamVerdict v;
    if (event.recipient_user_id && *event.recipient_user_id == sub) v.kind = StreamVerdict::Kind::Send;
    return v;
  };
  return f;
}

EventStreamFilter system_filter(SystemStreamOptions options) {
  EventStreamFilter f;
  // Must be read before `options` is moved into the lambda below.
  f.looks_up = static_cast<bool>(options.caller_paths);
  f.verdict = [o = std::move(options)](const events::PublishedEvent& event) {
    StreamVerdict v;
    if (o.event_types && std::find(o.event_types->begin(), o.event_types->end(), event.event_type) ==
                             o.event_types->end()) {
      return v;
    }
    if (o.path_prefix && !event_matches_path_prefix(event.paths(), *o.path_prefix)) return v;
    if (!o.caller_paths) {
      v.kind = StreamVerdict::Kind::Send;
      return v;
    }
    const events::EventPaths& paths = event.paths();
    if (paths.empty()) return v;  // system-wide events are the root user's
    std::size_t seen = 0;
    const std::vector<std::string> all = paths.all();
    // Seeing none of the paths drops the event and seeing all sends it unchanged; with 2 of 3
    // visible it is sent redacted.
    for (const std::string& p : all) seen += o.caller_paths(p) ? 1 : 0;
    if (seen == 0) return v;
    if (seen == all.size()) {
      v.kind = StreamVerdict::Kind::Send;
      return v;
    }
    // The event is shared with other subscribers, so the narrowing works on a copy.
    events::EngineEvent narrowed = event;
    narrowed.payload_json = redact_payload(event.payload_json, o.caller_paths);
    v.kind = StreamVerdict::Kind::SendRedacted;
    v.redacted_json = events::serialize_engine_event(narrowed);
    return v;
  };
  return f;
}

PathVisibility caller_path_visibility(const AppState& state, const auth::TokenClaims& claims) {
  if (subject_of(claims).kind == SubjectKind::Root) return {};
  enum class Rules { None, List, DenyAll };
  Rules mode = Rules::None;
  std::vector<auth::KeyRule> rules;
  if (claims.key_id) {
    // Denial is the starting point for a caller with a key: no cache or database, a failed lookup,
    // a missing key or a revoked one all leave it in place. Only a live record replaces it, and
    // one without rules adds no narrowing.
    mode = Rules::DenyAll;
    if (state.api_key_cache && state.database) {
      auto record = state.api_key_cache->get_api_key(*claims.key_id, state.database->tree());
      if (record && *record && !(*record)->is_revoked) {
        rules = (*record)->rules;
        mode = rules.empty() ? Rules::None : Rules::List;
      }
    }
  }
  // State and claims are captured by value because the function lives as long as the stream, well
  // past the handler. The key's rules are fixed at this point, while user permissions are asked
  // for again on each call.
  return [state, claims, mode, rules = std::move(rules)](std::string_view path) {
    if (tree::is_system_path(path) || mode == Rules::DenyAll) return false;
    if (mode == Rules::List) {
      const auth::KeyRule* rule = system::first_matching_rule(rules, path);
      if (rule == nullptr ||
          !(system::rule_permits(rule->permitted, 'r') || system::rule_permits(rule->permitted, 'l'))) {
        return false;
      }
    }
    // Either permission is enough. A check that fails with an error counts as a refusal.
    for (Op op : {Op::Read, Op::List}) {
      auto allowed = check_permission(state, claims, path, op);
      if (allowed && *allowed) return true;
    }
    return false;
  };
}

}  // namespace zarndb::server::routes
