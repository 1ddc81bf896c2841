#pragma once
// The background loops of throughput and the metrics pulse: the rate sampler
// records the engine's four running totals into the throughput trackers once
// a second; the pulse publishes one `metrics` event (user "system") with the
// database's counts, sizes, rates and health every 15 s, the first 15 s after
// start. Both wait on a LoopClock, so tests drive their cadence, and end when
// their stop token fires (or the engine is gone).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "zarndb-lib/engine/events/rate_tracker.h"
#include "zarndb-lib/engine/storage/engine_counters.h"

namespace zarndb::storage {
class StorageEngine;
}
namespace zarndb::events {
class EventBus;
}

namespace zarndb::notify {

inline constexpr std::chrono::milliseconds kRateSamplePeriod{1'000};
inline constexpr std::chrono::milliseconds kMetricsPulsePeriod{15'000};
inline constexpr std::string_view kPulseLogTarget = "zarndb::engine::metrics_pulse";

// What a background loop waits on between its rounds.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  // Returns true once `period` has passed, false as soon as `stop` is requested.
  virtual bool sleep(std::chrono::milliseconds period, const std::stop_token& stop) = 0;
  // Milliseconds since the Unix epoch.
  virtual std::uint64_t now_ms() const = 0;
};
// The real clock (steady waits, wall-clock readings); shared, thread-safe.
LoopClock& real_loop_clock();

// Every period: one reading of the counters, one of the clock, four samples.
// Logs "Rate sampler shutting down" when stopped.
void run_rate_sampler(std::weak_ptr<storage::StorageEngine> engine,
                      std::shared_ptr<events::ThroughputTrackers> trackers, LoopClock& clock, std::stop_token stop);

// The inputs of one pulse.
struct PulseFigures {
  storage::CounterValues counters;
  std::uint64_t file_revisions = 0;       // live keys of KV kind 1
  std::uint64_t directory_revisions = 0;  // live keys of KV kind 2
  std::uint64_t disk_total = 0;           // size of the database file
  double disk_usage_percent = 0.0;        // used share of its file system
  events::RateSnapshot writes, reads, bytes_written, bytes_read;
};

// Reads the figures without any engine lock (the counters, the trackers one at
// a time, the current key-value view, the file system).
PulseFigures gather_pulse_figures(storage::StorageEngine& engine, const events::ThroughputTrackers& trackers,
                                  const std::filesystem::path& database_path);
// The `metrics` payload: counts, health, sizes, throughput, every key sorted.
std::string metrics_payload_json(const PulseFigures& figures);
// Used space of the file system holding `path` (statvfs) in percent; 0.0 when unreadable.
double disk_usage_percent(const std::filesystem::path& path);

// Logs "Metrics pulse shutting down" when stopped; no pulse at start or stop.
void run_metrics_pulse(std::weak_ptr<storage::StorageEngine> engine,
                       std::shared_ptr<events::ThroughputTrackers> trackers, std::shared_ptr<events::EventBus> bus,
                       std::filesystem::path database_path, LoopClock& clock, std::stop_token stop);

}  // namespace zarndb::notify
