/*
 * Limits how often one client address is admitted, and writes audit files about joins.
 * JoinRateLimiter keeps admission times per address under one mutex and clears out idle addresses
 * during its checks. write_join_audit works apart from the limiter and logs its failures,
 * returning nothing to the caller.
 */
#include "zarndb-lib/engine/replication/join_admission.h"

#include <nlohmann/json.hpp>

#include "zarndb-lib/core/utf8.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::replication {

namespace {

constexpr std::string_view kClusterRoutesLogTarget = "zarndb::server::cluster_routes";
constexpr std::chrono::seconds kMinute{60};
constexpr std::chrono::seconds kHour{3600};

// '/' and ':' are not kept, so an address cannot add a directory level to the audit path.
bool kept_as_is(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

}  // namespace

// The caller must hold mu_. Sweeping at most once a minute spares most checks a scan of the whole
// map.
void JoinRateLimiter::forget_idle(Instant now) {
  if (last_sweep_ && now - *last_sweep_ < kMinute) return;
  last_sweep_ = now;
  std::erase_if(admitted_, [now](const auto& entry) { return entry.second.empty() || now - entry.second.back() > kHour; });
}

std::optional<JoinLimitExceeded> JoinRateLimiter::check(std::string_view client_ip) {
  const Instant now = clock_.steady_now();
  std::lock_guard lock(mu_);
  forget_idle(now);
  std::deque<Instant>& list = admitted_[std::string(client_ip)];
  while (!list.empty() && now - list.front() > kHour) list.pop_front();
  std::size_t last_minute = 0;
  // Counts back from the latest admission and stops at the first one older than a minute.
  for (auto it = list.rbegin(); it != list.rend() && now - *it <= kMinute; ++it) ++last_minute;
  if (last_minute >= kPerMinute) return JoinLimitExceeded{60, "per-minute limit exceeded"};
  // Older times were dropped above, so the size is the count for the last hour. Refused attempts
  // are not recorded and do not prolong the wait.
  if (list.size() >= kPerHour) return JoinLimitExceeded{3600, "per-hour limit exceeded"};
  list.push_back(now);
  return std::nullopt;
}

std::size_t JoinRateLimiter::key_count() const {
  std::lock_guard lock(mu_);
  return admitted_.size();
}

std::string sanitize_audit_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (kept_as_is(c)) {
      out.push_back(static_cast<char>(c));
      ++pos;
      continue;
    }
    out.push_back('_');
    // A valid multi-byte character becomes one '_', and an invalid byte is stepped over alone:
    // "::1" gives "__1".
    const core::Utf8Step step = core::decode_utf8_at(text, pos);
    pos += step.ok() ? step.length : 1;
  }
  return out;
}

void write_join_audit(tree::TreeHandle tree, std::string_view client_ip, std::string_view node_url,
                      std::string_view result, std::uint64_t timestamp_ms) {
  const std::string path =
      std::string(kJoinAuditDir) + "/" + std::to_string(timestamp_ms) + "-" + sanitize_audit_name(client_ip) + ".json";
  nlohmann::json record = nlohmann::json::object();
  record["node_url"] = std::string(node_url);
  record["remote_ip"] = std::string(client_ip);
  record["result"] = std::string(result);
  record["timestamp_ms"] = timestamp_ms;
  std::string text;
  try {
    // dump throws on text that is not valid UTF-8, such as a malformed node_url; the audit is then
    // given up with a warning.
    text = record.dump(2);
  } catch (const std::exception& e) {
    logging::warn(kClusterRoutesLogTarget, std::string("join_audit: serialize failed: ") + e.what());
    return;
  }
  tree::DirectoryOps ops(tree);
  auto stored = ops.store_file(events::RequestContext::system(), path, core::as_bytes(text),
                               std::string("application/json"));
  if (!stored) {
    logging::warn(kClusterRoutesLogTarget, "join_audit: write failed at " + path + ": " + stored.error().message());
  }
}

}  // namespace zarndb::replication
