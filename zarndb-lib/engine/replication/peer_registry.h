#pragma once
// The in-memory registry of the peers this process pulls from: one
// PeerConnection per node id with its state and its sync status. Filled from
// the stored peer list when the application is assembled; nothing here reads
// or writes stored records. Thread-safe: one read-write lock held only for
// each call's own map operation; every result is a copy.

#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "zarndb-lib/core/clock.h"

namespace zarndb::replication {

inline constexpr std::string_view kPeerConnectionLogTarget = "zarndb::engine::peer_connection";

struct Disconnected {
  friend bool operator==(const Disconnected&, const Disconnected&) = default;
};
struct Honeymoon {
  std::uint64_t started_at = 0;
  std::uint32_t heartbeats_received = 0;
  friend bool operator==(const Honeymoon&, const Honeymoon&) = default;
};
struct Active {
  friend bool operator==(const Active&, const Active&) = default;
};
using PeerState = std::variant<Disconnected, Honeymoon, Active>;

// "Disconnected", "Honeymoon { started_at: S, heartbeats_received: H }", "Active".
std::string peer_state_debug(const PeerState& state);
// "disconnected", "honeymoon", "active".
std::string_view peer_state_view_name(const PeerState& state);
inline bool is_active(const PeerState& state) { return std::holds_alternative<Active>(state); }

struct PeerSyncStatus {
  std::optional<std::uint64_t> last_success_at;  // ms since the epoch
  std::optional<std::uint64_t> last_attempt_at;
  std::optional<std::string> last_error;
  std::uint32_t consecutive_failures = 0;
  std::uint64_t total_syncs = 0;  // every attempt recorded
  std::uint64_t total_failures = 0;

  void record_failure(std::string message, std::uint64_t now_ms);
  void record_success(std::uint64_t now_ms);
  // The retry delay in seconds: base for no failure; else base * 2^min(n-1, 8)
  // capped at `max_secs`, with +-10 % jitter (r mod 2j); saturating.
  std::uint64_t backoff_secs(std::uint64_t base_secs, std::uint64_t max_secs) const;
  // backoff_secs with the random draw given (tests).
  std::uint64_t backoff_secs_with(std::uint64_t base_secs, std::uint64_t max_secs, std::uint64_t random) const;
  friend bool operator==(const PeerSyncStatus&, const PeerSyncStatus&) = default;
};

struct PeerConnection {
  std::uint64_t node_id = 0;
  std::string address;
  std::optional<std::string> label;
  PeerState state = Disconnected{};
  PeerSyncStatus sync_status;
  std::optional<std::string> last_synced_root_hash;  // hex
  std::optional<std::uint64_t> last_sync_at;          // ms
};

// What the registry takes from a stored peer record.
struct PeerEntry {
  std::uint64_t node_id = 0;
  std::string address;
  std::optional<std::string> label;
};

struct PeerHealthSummary {
  std::uint64_t active_peers = 0;
  std::uint64_t failing_peers = 0;  // more than 10 consecutive failures
  std::optional<std::string> warning;
  bool has_warning = false;
};
inline constexpr std::uint32_t kFailingPeerThreshold = 10;

class PeerManager {
 public:
  explicit PeerManager(const core::Clock& clock = core::system_clock()) : clock_(clock) {}
  PeerManager(const PeerManager&) = delete;
  PeerManager& operator=(const PeerManager&) = delete;

  // Inserts or replaces (re-adding resets state and status).
  PeerConnection add_peer(const PeerEntry& peer);
  bool remove_peer(std::uint64_t node_id);
  std::optional<PeerConnection> get_peer(std::uint64_t node_id) const;
  std::vector<PeerConnection> all_peers() const;
  std::optional<PeerSyncStatus> get_sync_status(std::uint64_t node_id) const;
  void activate_peer(std::uint64_t node_id);
  void update_sync_state(std::uint64_t node_id, std::string root_hash, std::uint64_t time_ms);
  void record_sync_failure(std::uint64_t node_id, std::string message);
  void record_sync_success(std::uint64_t node_id);

 private:
  bool poisoned(std::string_view operation) const;
  void poison() const;

  const core::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint64_t, PeerConnection> peers_;  // guarded by mu_
  mutable std::atomic<bool> poisoned_{false};  // set when a write ends abnormally; never cleared
};

PeerHealthSummary summarize_peer_health(const PeerManager& peers);

}  // namespace zarndb::replication
