/*
 * Drives periodic pulls from peers on a background thread. A handle starts that thread, which runs
 * one cycle at once and then one on each tick of a fixed time grid. A cycle walks the peers in
 * turn and pulls from each Active one that is not waiting out a backoff. The outcome goes back
 * into the peer manager, whose failure count and last attempt time decide whether the next cycle
 * skips that peer. One stop token reaches the cycle, the pull in progress and the sleep.
 */
#include "zarndb-lib/engine/replication/sync_loop.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "zarndb-lib/engine/events/event_bus.h"
#include "zarndb-lib/engine/replication/peer_registry.h"
#include "zarndb-lib/engine/replication/sync_engine.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/metrics/metrics.h"
#include "zarndb-lib/notify/metrics_pulse.h"

namespace zarndb::replication {

namespace {

constexpr std::string_view kCyclesMetric = "zarndb_sync_cycles_total";
constexpr std::string_view kFailuresMetric = "zarndb_sync_consecutive_failures";
constexpr std::string_view kSyncUser = "sync";

// Without a bus the event is dropped. Bytes that are not valid UTF-8, as an error text may hold,
// are replaced, since a strict dump would throw.
void publish(events::EventBus* bus, std::string type, const nlohmann::json& payload) {
  if (bus == nullptr) return;
  (void)bus->publish(events::EngineEvent::make(std::move(type), std::string(kSyncUser),
                                               payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

// True while a failed peer's delay since its last attempt is still running. An attempt at 50000 ms
// with a 4 s delay holds the peer back through 53999 and releases it at 54000.
bool waiting_out_backoff(const PeerManager& peers, std::uint64_t node_id, const SyncLoopOptions& options,
                         std::uint64_t now_ms) {
  const std::optional<PeerSyncStatus> status = peers.get_sync_status(node_id);
  if (!status || status->consecutive_failures == 0 || !status->last_attempt_at) return false;
  const std::uint64_t delay = status->backoff_secs(options.backoff_base_secs, options.backoff_ceiling_secs);
  // The cap on the delay keeps the conversion from seconds to milliseconds from overflowing.
  const std::uint64_t until = *status->last_attempt_at + std::min(delay, UINT64_MAX / 1000) * 1000;
  return now_ms < until;
}

}  // namespace

// Returns how many pulls ended in success or failure; peers skipped, already being pulled or cut
// off by a stop are not counted.
std::uint64_t run_sync_cycle(SyncEngine& engine, const SyncLoopOptions& options, events::EventBus* bus,
                             const notify::LoopClock& clock, const std::stop_token& stop) {
  PeerManager& peers = *engine.peer_manager();
  std::uint64_t attempted = 0;
  for (const PeerConnection& peer : peers.all_peers()) {
    if (stop.stop_requested()) break;
    if (!is_active(peer.state)) continue;
    const std::uint64_t id = peer.node_id;
    // The clock is read anew for each peer, because earlier pulls in this cycle block and may take
    // long.
    if (waiting_out_backoff(peers, id, options, clock.now_ms())) continue;
    // A busy slot is told from a real failure by its exact error text, so the engine and
    // slot_taken_message must keep the same wording.
    const SyncOutcome outcome = engine.sync_peer_blocking(id, stop);
    // An abandoned pull is neither a success nor a failure of the peer.
    if (stop.stop_requested()) break;
    // The trigger is pulling this peer right now: nothing to add.
    if (!outcome && outcome.error() == slot_taken_message(id)) continue;
    ++attempted;
    const std::string peer_label = std::to_string(id);
    if (outcome) {
      peers.record_sync_success(id);
      metrics::counter(kCyclesMetric, {{"peer", peer_label}, {"result", "success"}}).increment();
      metrics::gauge(kFailuresMetric, {{"peer", peer_label}}).set(0);
      if (outcome->changes_applied) {
        logging::info(kSyncEngineLogTarget, "Sync with peer completed",
                      {logging::field("peer", id), logging::field("operations", outcome->operations_applied),
                       logging::field("conflicts", outcome->conflicts_detected)});
      }
      nlohmann::json payload = nlohmann::json::object();
      payload["peer_node_id"] = id;
      payload["operations_applied"] = outcome->operations_applied;
      payload["conflicts_detected"] = outcome->conflicts_detected;
      publish(bus, "syncs_completed", payload);
      continue;
    }
    peers.record_sync_failure(id, outcome.error());
    // Read only after the failure is recorded, so the gauge, log and event can report the updated
    // count. A peer with no status reports 0.
    const std::optional<PeerSyncStatus> status = peers.get_sync_status(id);
    const std::uint32_t failures = status ? status->consecutive_failures : 0;
    metrics::counter(kCyclesMetric, {{"peer", peer_label}, {"result", "failure"}}).increment();
    metrics::gauge(kFailuresMetric, {{"peer", peer_label}}).set(static_cast<double>(failures));
    logging::warn(kSyncEngineLogTarget, "Sync with peer failed",
                  {logging::field("peer", id), logging::field("attempt", failures),
                   logging::field("error", outcome.error())});
    nlohmann::json payload = nlohmann::json::object();
    payload["peer_node_id"] = id;
    payload["error"] = outcome.error();
    payload["consecutive_failures"] = failures;
    publish(bus, "syncs_failed", payload);
  }
  return attempted;
}

void sync_loop(std::shared_ptr<SyncEngine> engine, SyncLoopOptions options, std::shared_ptr<events::EventBus> bus,
               notify::LoopClock& clock, std::stop_token stop) {
  // At least 1, as the period is a divisor below.
  const auto period = static_cast<std::uint64_t>(std::max<std::int64_t>(options.period.count(), 1));
  const std::uint64_t grid_start = clock.now_ms();
  for (;;) {
    run_sync_cycle(*engine, options, bus.get(), clock, stop);
    if (stop.stop_requested()) break;
    // The next tick of the grid after now: ticks missed by a long cycle are skipped.
    const std::uint64_t now = clock.now_ms();
    const std::uint64_t elapsed = now > grid_start ? now - grid_start : 0;
    // With a grid start of 1000, a period of 500 and now at 2200, elapsed / period is 2, so the
    // next tick is 2500 and the sleep 300 ms. If the clock falls behind the grid start, the sleep
    // is one period.
    const std::uint64_t next = grid_start + (elapsed / period + 1) * period;
    if (!clock.sleep(std::chrono::milliseconds(next - std::max(now, grid_start)), stop)) break;
  }
  logging::info(kSyncEngineLogTarget, "Sync loop shutting down");
}

// The thread shares ownership of the engine and bus but holds the clock by reference, so the clock
// must outlive this handle.
SyncLoopHandle::SyncLoopHandle(std::shared_ptr<SyncEngine> engine, SyncLoopOptions options,
                               std::shared_ptr<events::EventBus> bus, notify::LoopClock& clock)
    : thread_([engine = std::move(engine), options, bus = std::move(bus), &clock](std::stop_token stop) mutable {
        sync_loop(std::move(engine), options, std::move(bus), clock, std::move(stop));
      }) {}

SyncLoopHandle::~SyncLoopHandle() {
  // The stop must come before the join, which otherwise would wait on a loop with no reason to
  // end.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace zarndb::replication
