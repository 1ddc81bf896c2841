/*
 * Keeps the state and sync results of each peer in memory and derives retry delays and a health
 * summary from them. Callers add a peer first; updates for an unknown id do nothing. Readers take
 * the lock shared and writers take it exclusively. An exception caught while adding a peer or
 * recording a failure sets a flag, after which every PeerManager operation logs a warning and
 * returns a neutral result without touching the map.
 */
#include "zarndb-lib/engine/replication/peer_registry.h"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <random>

#include "zarndb-lib/core/random.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::replication {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Dividing first detects the overflow before it happens; the test for zero keeps the division
// valid.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// Each thread has its own generator, seeded once, so draws need no lock. It serves only to spread
// retry delays.
std::uint64_t thread_random() {
  thread_local std::mt19937_64 generator(core::random_u64());
  return generator();
}

}  // namespace

std::string peer_state_debug(const PeerState& state) {
  if (const auto* h = std::get_if<Honeymoon>(&state)) {
    return fmt::format("Honeymoon {{ started_at: {}, heartbeats_received: {} }}", h->started_at,
                       h->heartbeats_received);
  }
  return std::holds_alternative<Active>(state) ? "Active" : "Disconnected";
}

std::string_view peer_state_view_name(const PeerState& state) {
  if (std::holds_alternative<Honeymoon>(state)) return "honeymoon";
  return std::holds_alternative<Active>(state) ? "active" : "disconnected";
}

// last_success_at is left alone, so the time of the last good sync survives a run of failures.
void PeerSyncStatus::record_failure(std::string message, std::uint64_t now_ms) {
  last_attempt_at = now_ms;
  last_error = std::move(message);
  ++consecutive_failures;
  ++total_syncs;
  ++total_failures;
}

// Only the consecutive count restarts; total_failures keeps its value for the life of the entry.
void PeerSyncStatus::record_success(std::uint64_t now_ms) {
  last_success_at = now_ms;
  last_attempt_at = now_ms;
  last_error.reset();
  consecutive_failures = 0;
  ++total_syncs;
}

std::uint64_t PeerSyncStatus::backoff_secs(std::uint64_t base_secs, std::uint64_t max_secs) const {
  return backoff_secs_with(base_secs, max_secs, thread_random());
}

std::uint64_t PeerSyncStatus::backoff_secs_with(std::uint64_t base_secs, std::uint64_t max_secs,
                                                std::uint64_t random) const {
  // Without failures the base is returned as given, with neither the cap nor jitter applied.
  if (consecutive_failures == 0) return base_secs;
  // With base 30 and max 3600, four failures give shift 3 and a delay of 240. The jitter is 24, so
  // the result lies from 216 to 263. Nine failures give 30 * 256 = 7680, capped to 3600. Jitter
  // comes after the cap, so that result lies from 3240 to 3959 and may exceed max_secs.
  const std::uint32_t shift = std::min<std::uint32_t>(consecutive_failures - 1, 8);
  std::uint64_t delay = saturating_mul(base_secs, std::uint64_t{1} << shift);
  delay = std::min(delay, max_secs);
  const double scaled = static_cast<double>(delay) * 0.1;
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, hence the comparison
  // first.
  const std::uint64_t jitter = scaled >= 18446744073709551616.0 ? kMax : static_cast<std::uint64_t>(scaled);
  // Delays below 10 have a jitter of 0 and are returned exactly; going on would take a remainder
  // by zero.
  if (jitter == 0) return delay;
  const std::uint64_t low = delay > jitter ? delay - jitter : 0;
  // 2j cannot overflow: j is a tenth of a 64-bit value.
  return saturating_add(low, random % (2 * jitter));
}

bool PeerManager::poisoned(std::string_view operation) const {
  if (!poisoned_.load()) return false;
  logging::warn(kPeerConnectionLogTarget,
                fmt::format("PeerManager lock poisoned in {}: poisoned lock: another task failed inside", operation));
  return true;
}

void PeerManager::poison() const { poisoned_.store(true); }

// The connection is built before the flag is checked, so the caller gets one even when it was not
// registered.
PeerConnection PeerManager::add_peer(const PeerEntry& peer) {
  PeerConnection c;
  c.node_id = peer.node_id;
  c.address = peer.address;
  c.label = peer.label;
  if (poisoned("add_peer")) return c;
  std::unique_lock lock(mu_);
  try {
    // Stores a copy, which may fail to allocate. The exception ends here and sets the flag instead
    // of reaching the caller.
    peers_.insert_or_assign(peer.node_id, c);
  } catch (...) {
    poison();
  }
  return c;
}

bool PeerManager::remove_peer(std::uint64_t node_id) {
  if (poisoned("remove_peer")) return false;
  std::unique_lock lock(mu_);
  return peers_.erase(node_id) > 0;
}

std::optional<PeerConnection> PeerManager::get_peer(std::uint64_t node_id) const {
  if (poisoned("get_peer")) return std::nullopt;
  std::shared_lock lock(mu_);
  auto it = peers_.find(node_id);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

// The order of the result is unspecified, as the map is unordered.
std::vector<PeerConnection> PeerManager::all_peers() const {
  if (poisoned("all_peers")) return {};
  std::shared_lock lock(mu_);
  std::vector<PeerConnection> out;
  out.reserve(peers_.size());
  for (const auto& [id, peer] : peers_) out.push_back(peer);
  return out;
}

std::optional<PeerSyncStatus> PeerManager::get_sync_status(std::uint64_t node_id) const {
  if (poisoned("get_sync_status")) return std::nullopt;
  std::shared_lock lock(mu_);
  auto it = peers_.find(node_id);
  if (it == peers_.end()) return std::nullopt;
  return it->second.sync_status;
}

void PeerManager::activate_peer(std::uint64_t node_id) {
  if (poisoned("activate_peer")) return;
  std::unique_lock lock(mu_);
  if (auto it = peers_.find(node_id); it != peers_.end()) it->second.state = Active{};
}

// Touches only the root hash and time; the counters and last_error change through
// record_sync_success and record_sync_failure.
void PeerManager::update_sync_state(std::uint64_t node_id, std::string root_hash, std::uint64_t time_ms) {
  if (poisoned("update_sync_state")) return;
  std::unique_lock lock(mu_);
  if (auto it = peers_.find(node_id); it != peers_.end()) {
    it->second.last_synced_root_hash = std::move(root_hash);
    it->second.last_sync_at = time_ms;
  }
}

void PeerManager::record_sync_failure(std::uint64_t node_id, std::string message) {
  if (poisoned("record_sync_failure")) return;
  // The clock is read before the lock is taken, so the lock covers only the map operation.
  const std::uint64_t now = clock_.now_ms();
  std::unique_lock lock(mu_);
  try {
    if (auto it = peers_.find(node_id); it != peers_.end()) it->second.sync_status.record_failure(std::move(message), now);
  } catch (...) {
    poison();
  }
}

void PeerManager::record_sync_success(std::uint64_t node_id) {
  if (poisoned("record_sync_success")) return;
  const std::uint64_t now = clock_.now_ms();
  std::unique_lock lock(mu_);
  if (auto it = peers_.find(node_id); it != peers_.end()) it->second.sync_status.record_success(now);
}

// Counts over one copy of the registry, so both numbers describe the same moment. A peer can count
// as active and failing at once.
PeerHealthSummary summarize_peer_health(const PeerManager& peers) {
  PeerHealthSummary s;
  for (const PeerConnection& p : peers.all_peers()) {
    if (is_active(p.state)) ++s.active_peers;
    // The comparison is strict: 10 failures in a row are not yet failing, 11 are. The warning text
    // spells out the 10, so it must change together with kFailingPeerThreshold.
    if (p.sync_status.consecutive_failures > kFailingPeerThreshold) ++s.failing_peers;
  }
  if (s.failing_peers > 0) {
    s.warning = fmt::format("{} peer(s) with >10 consecutive sync failures", s.failing_peers);
    s.has_warning = true;
  }
  return s;
}

}  // namespace zarndb::replication
