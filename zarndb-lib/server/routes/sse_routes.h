#pragma once
// The two server-sent event streams over the event bus:
//   GET /events/me      the events addressed to the caller (files_shared)
//   GET /system/events  every event the caller may see, narrowed by the
//                       query's `events` and `path_prefix`
// What a caller may see: the root user every event; any other caller only
// events that name paths, and of those only the paths on which it holds r or
// l (its user permissions, its API key's rules, never a system path) - an
// event naming other paths too comes with those left out. Events without a
// path (metrics, tasks, heartbeats, versions) are for the root user alone.
//
// Each stream holds its own subscription from the moment the handler runs;
// nothing is replayed. Frames: "id: …\nevent: …\ndata: {json}\n\n", and
// ": ping\n\n" after 30 s without a frame. A stream ends when the bus closes.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/auth/claims.h"
#include "zarndb-lib/engine/events/event_bus.h"
#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::server::routes {

inline constexpr std::chrono::milliseconds kEventStreamKeepAlive{30'000};
inline constexpr std::string_view kKeepAliveFrame = ": ping\n\n";

// GET /events/me and GET /system/events.
http::Task<http::Response> sse_my_events(AppState state, http::Request& request);
http::Task<http::Response> sse_system_events(AppState state, http::Request& request);

// What one stream does with one event.
struct StreamVerdict {
  enum class Kind { Drop, Send, SendRedacted } kind = Kind::Drop;
  std::string redacted_json;  // SendRedacted: the event's JSON as this caller may see it
};
struct EventStreamFilter {
  std::function<StreamVerdict(const events::PublishedEvent&)> verdict;
  // The verdict looks up permissions: it is asked outside the bus's lock.
  bool looks_up = false;
  StreamVerdict operator()(const events::PublishedEvent& event) const { return verdict(event); }
};

// /events/me: only events whose recipient is `sub`, byte for byte.
EventStreamFilter recipient_filter(std::string sub);

// Which of a non-root caller's paths it may see.
using PathVisibility = std::function<bool(std::string_view path)>;

// /system/events. `caller_paths` is empty for the root user (no caller
// narrowing); for anyone else it says which paths the caller may see.
struct SystemStreamOptions {
  std::optional<std::vector<std::string>> event_types;
  std::optional<std::string> path_prefix;
  PathVisibility caller_paths;
};
EventStreamFilter system_filter(SystemStreamOptions options);

// The caller narrowing of /system/events for `claims`: none (empty function)
// for the root user; otherwise r or l by the key's rules (read once, now,
// through the API-key cache: a lookup that fails or finds the key missing or
// revoked sees no path) and by the user's path permissions, never a system path.
PathVisibility caller_path_visibility(const AppState& state, const auth::TokenClaims& claims);

// `events` split at commas, each piece trimmed of white space, empty pieces dropped.
std::vector<std::string> parse_event_type_list(std::string_view text);
// A payload with an `entries` array matches when one of its entry paths
// begins with `prefix`; otherwise its top-level path must. Byte prefix.
bool event_matches_path_prefix(const events::EventPaths& paths, std::string_view prefix);
// Whether the first rule matching some path grants r or l on it.
bool key_rules_allow_read_any(const std::vector<std::string>& paths, const std::vector<auth::KeyRule>& rules);

std::string event_frame(std::string_view id, std::string_view type, std::string_view data);

// The body of a stream: frames of the events `filter` lets through, a
// keep-alive frame whenever `keep_alive` passes without one, the end when
// the bus closes. Events read at once are sent together.
std::shared_ptr<http::BodyProducer> event_stream_body(std::shared_ptr<events::EventSubscription> subscription,
                                                      EventStreamFilter filter,
                                                      std::chrono::milliseconds keep_alive = kEventStreamKeepAlive);

}  // namespace zarndb::server::routes
