#pragma once
// The sync loop: on a fixed grid (30 s, the first tick at once, missed ticks
// skipped) it pulls, one after another, from every Active peer that is not
// waiting out a back-off after failures. Each attempt is recorded in the
// registry, counted in zarndb_sync_cycles_total{peer,result} and
// zarndb_sync_consecutive_failures{peer}, logged, and published as a
// `syncs_completed` or `syncs_failed` event of the user "sync". A peer whose
// slot another pull (a trigger) holds is skipped, not failed. The stop token
// ends the loop at once: a pull in flight is abandoned with its cursor where
// it was, and the peers after it wait for the next start.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>

namespace zarndb::events {
class EventBus;
}
namespace zarndb::notify {
class LoopClock;
}

namespace zarndb::replication {

class SyncEngine;

struct SyncLoopOptions {
  std::chrono::milliseconds period{30000};
  std::uint64_t backoff_base_secs = 30;
  std::uint64_t backoff_ceiling_secs = 300;
};

// One cycle over a snapshot of the registry. The back-off is measured with
// `clock`, which must read the time the registry records attempts in.
// Returns the number of pulls attempted.
std::uint64_t run_sync_cycle(SyncEngine& engine, const SyncLoopOptions& options, events::EventBus* bus,
                             const notify::LoopClock& clock, const std::stop_token& stop);

// The task body; returns once `stop` is requested ("Sync loop shutting down").
void sync_loop(std::shared_ptr<SyncEngine> engine, SyncLoopOptions options, std::shared_ptr<events::EventBus> bus,
               notify::LoopClock& clock, std::stop_token stop);

// The running loop on a thread of its own. stop() asks it to end; the
// destructor asks and waits.
class SyncLoopHandle {
 public:
  SyncLoopHandle(std::shared_ptr<SyncEngine> engine, SyncLoopOptions options, std::shared_ptr<events::EventBus> bus,
                 notify::LoopClock& clock);
  ~SyncLoopHandle();
  SyncLoopHandle(const SyncLoopHandle&) = delete;
  SyncLoopHandle& operator=(const SyncLoopHandle&) = delete;

  void stop() { thread_.request_stop(); }

 private:
  std::jthread thread_;
};

}  // namespace zarndb::replication
