/*
 * Runs two periodic loops over a storage engine: one feeds its running totals to the rate
 * trackers, the other turns a snapshot of counters, rates and disk figures into a JSON event on
 * the bus. The loops meet in the shared trackers: the sampler writes them and the pulse reads
 * rates from them. Each holds the engine weakly and locks it for one round at a time, so a waiting
 * loop does not keep it alive.
 */
#include "zarndb-lib/notify/metrics_pulse.h"

#include <sys/statvfs.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/engine/events/event_bus.h"
#include "zarndb-lib/engine/kv/kv_kind.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::notify {

namespace {

class RealLoopClock final : public LoopClock {
 public:
  // The mutex and condition variable are local because nobody notifies them; they exist just to
  // wait with a stop token.
  bool sleep(std::chrono::milliseconds period, const std::stop_token& stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is constantly false, so wait_for returns false both on time-out and on stop,
    // and spurious wake-ups go on waiting. The second test separates the two cases.
    return !cv.wait_for(lock, stop, period, [] { return false; }) && !stop.stop_requested();
  }
  std::uint64_t now_ms() const override { return core::now_ms(); }
};

nlohmann::json rates_json(const events::RateSnapshot& s) {
  return nlohmann::json{{"1m", s.one_minute}, {"5m", s.five_minutes}, {"15m", s.fifteen_minutes},
                        {"peak_1m", s.peak_1m}};
}

}  // namespace

LoopClock& real_loop_clock() {
  static RealLoopClock clock;
  return clock;
}

void run_rate_sampler(std::weak_ptr<storage::StorageEngine> engine,
                      std::shared_ptr<events::ThroughputTrackers> trackers, LoopClock& clock, std::stop_token stop) {
  while (clock.sleep(kRateSamplePeriod, stop)) {
    auto strong = engine.lock();
    // Once the engine is gone the loop ends at once, without the shutdown line that a stop request
    // logs.
    if (!strong) return;
    const storage::CounterValues v = strong->counters()->values();
    // The four samples share one clock reading, so their rates cover the same interval. The
    // argument order is writes, reads, bytes written, bytes read.
    trackers->record(clock.now_ms(), v.writes, v.reads, v.bytes_written, v.bytes_read);
  }
  logging::info(kPulseLogTarget, "Rate sampler shutting down");
}

double disk_usage_percent(const std::filesystem::path& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) {
    // A database file that does not exist yet is measured through its directory; a bare name such
    // as "data.db" has an empty parent, hence ".".
    const std::filesystem::path parent = path.parent_path().empty() ? "." : path.parent_path();
    if (::statvfs(parent.c_str(), &fs) != 0) return 0.0;
  }
  // As df counts it: used over what is used plus what is available to users.
  const double used = static_cast<double>(fs.f_blocks - fs.f_bfree);
  // With 1000 blocks, 300 free and 250 available, used is 700 and usable 950, giving about 73.7
  // percent. The 50 reserved blocks count on neither side.
  const double usable = used + static_cast<double>(fs.f_bavail);
  return usable > 0 ? used / usable * 100.0 : 0.0;
}

PulseFigures gather_pulse_figures(storage::StorageEngine& engine, const events::ThroughputTrackers& trackers,
                                  const std::filesystem::path& database_path) {
  PulseFigures f;
  f.counters = engine.counters()->values();
  f.writes = trackers.writes.rates();
  f.reads = trackers.reads.rates();
  f.bytes_written = trackers.bytes_written.rates();
  f.bytes_read = trackers.bytes_read.rates();
  // Without a view both revision counts stay at 0.
  if (auto view = engine.kv_view()) {
    f.file_revisions = view->count_live(static_cast<std::uint8_t>(kv::KvKind::FileRecord));
    f.directory_revisions = view->count_live(static_cast<std::uint8_t>(kv::KvKind::DirectoryIndex));
  }
  std::error_code ec;
  // The error_code overload does not throw for a missing file; the size is then reported as 0.
  const std::uintmax_t size = std::filesystem::file_size(database_path, ec);
  f.disk_total = ec ? 0 : static_cast<std::uint64_t>(size);
  f.disk_usage_percent = disk_usage_percent(database_path);
  return f;
}

std::string metrics_payload_json(const PulseFigures& f) {
  const storage::CounterValues& c = f.counters;
  // Hits plus stored chunks approximate the store attempts: 30 hits and 70 chunks give a rate of
  // 0.3. Zero attempts are handled apart to avoid dividing by zero.
  const std::uint64_t stores = c.dedup_hits + c.chunks;
  nlohmann::json payload;
  payload["counts"] = {{"chunks", c.chunks},         {"directories", c.directories},
                       {"directory_revisions", f.directory_revisions},
                       {"file_revisions", f.file_revisions},
                       {"files", c.files},           {"forks", c.forks},
                       {"snapshots", c.snapshots},   {"symlinks", c.symlinks}};
  payload["health"] = {
      {"dedup_hit_rate", stores == 0 ? 0.0 : static_cast<double>(c.dedup_hits) / static_cast<double>(stores)},
      {"disk_usage_percent", f.disk_usage_percent},
      {"write_buffer_depth", c.write_buffer_depth}};
  payload["sizes"] = {{"chunk_data", c.chunk_data},
                      {"dedup_savings", c.logical_data > c.chunk_data ? c.logical_data - c.chunk_data : 0},
                      {"disk_total", f.disk_total},
                      {"logical_data", c.logical_data},
                      {"void_space", c.void_space}};
  payload["throughput"] = {{"bytes_read_per_sec", rates_json(f.bytes_read)},
                           {"bytes_written_per_sec", rates_json(f.bytes_written)},
                           {"reads_per_sec", rates_json(f.reads)},
                           {"writes_per_sec", rates_json(f.writes)}};
  return payload.dump();
}

void run_metrics_pulse(std::weak_ptr<storage::StorageEngine> engine,
                       std::shared_ptr<events::ThroughputTrackers> trackers, std::shared_ptr<events::EventBus> bus,
                       std::filesystem::path database_path, LoopClock& clock, std::stop_token stop) {
  while (clock.sleep(kMetricsPulsePeriod, stop)) {
    auto strong = engine.lock();
    if (!strong) return;
    const PulseFigures figures = gather_pulse_figures(*strong, *trackers, database_path);
    // Released before publishing, so that the engine is not held while the event is built and
    // delivered.
    strong.reset();
    bus->publish(events::EngineEvent::make("metrics", "system", metrics_payload_json(figures)));
  }
  logging::info(kPulseLogTarget, "Metrics pulse shutting down");
}

}  // namespace zarndb::notify
