#pragma once
// What a member keeps of the nodes asking to join: a per-address limiter (at
// most 5 admitted attempts in any 60 s and 30 in any hour, only admitted
// attempts counted) and one audit file per audited attempt under
// /.zarndb-system/join-audit/. The address is the connection's, never a
// header the caller wrote.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/engine/tree/tree_state.h"

namespace zarndb::replication {

inline constexpr std::string_view kJoinAuditDir = "/.zarndb-system/join-audit";

struct JoinLimitExceeded {
  std::uint64_t retry_after_secs = 0;  // 60 or 3600
  std::string reason;                  // "per-minute limit exceeded", "per-hour limit exceeded"
};

// Thread-safe; one lock held for one check. Addresses without an admission
// in the last hour are forgotten, so the table holds only recent callers.
class JoinRateLimiter {
 public:
  static constexpr std::size_t kPerMinute = 5;
  static constexpr std::size_t kPerHour = 30;

  // `clock` supplies the monotonic time; it must outlive the limiter.
  explicit JoinRateLimiter(const core::Clock& clock = core::system_clock()) : clock_(clock) {}
  JoinRateLimiter(const JoinRateLimiter&) = delete;
  JoinRateLimiter& operator=(const JoinRateLimiter&) = delete;

  // nullopt: admitted (and recorded). A refusal records nothing.
  std::optional<JoinLimitExceeded> check(std::string_view client_ip);
  std::size_t key_count() const;

 private:
  using Instant = std::chrono::steady_clock::time_point;
  void forget_idle(Instant now);

  const core::Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::deque<Instant>> admitted_;  // guarded by mu_
  std::optional<Instant> last_sweep_;                              // guarded by mu_
};

// Letters, digits, '.' and '-' stay; every other character (of however many
// bytes) becomes one '_'.
std::string sanitize_audit_name(std::string_view text);

// Stores {node_url, remote_ip, result, timestamp_ms} (indented, keys sorted)
// at kJoinAuditDir/{timestamp_ms}-{sanitized ip}.json as the user "system",
// without events. A failure is logged and otherwise ignored.
void write_join_audit(tree::TreeHandle tree, std::string_view client_ip, std::string_view node_url,
                      std::string_view result, std::uint64_t timestamp_ms);

}  // namespace zarndb::replication
