#pragma once
// Throughput rates from running totals: a tracker keeps a bounded window of
// timestamped samples of one cumulative total and turns it into per-second
// rates over the last 1, 5 and 15 minutes, plus the highest rate between two
// consecutive samples among the last 60. The rate sampler records the
// engine's four totals once a second; the metrics pulse and the statistics
// route read the rates.
//
// Thread-safety: each tracker has its own lock, held only while a sample is
// appended or the rates are computed from one consistent view.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace zarndb::events {

inline constexpr std::size_t kRateTrackerCapacity = 900;

struct RateSnapshot {
  double one_minute = 0.0;      // "1m"
  double five_minutes = 0.0;    // "5m"
  double fifteen_minutes = 0.0; // "15m"
  double peak_1m = 0.0;         // "peak_1m"
  friend bool operator==(const RateSnapshot&, const RateSnapshot&) = default;
};

// {"1m":…,"5m":…,"15m":…,"peak_1m":…}, each number with a fraction part.
std::string serialize_rate_snapshot(const RateSnapshot& snapshot);

class RateTracker {
 public:
  explicit RateTracker(std::size_t capacity = kRateTrackerCapacity) : capacity_(capacity) {}
  RateTracker(const RateTracker&) = delete;
  RateTracker& operator=(const RateTracker&) = delete;

  // Appends (timestamp in ms since the epoch, cumulative value); the oldest
  // sample goes once more than `capacity` are held.
  void record(std::uint64_t timestamp_ms, std::uint64_t value);
  RateSnapshot rates() const;
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> samples_;  // oldest first; guarded by mu_
};

// The four trackers of the engine's throughput, in this order.
struct ThroughputTrackers {
  RateTracker writes;
  RateTracker reads;
  RateTracker bytes_written;
  RateTracker bytes_read;

  // One sample of the four totals, all with the same timestamp.
  void record(std::uint64_t timestamp_ms, std::uint64_t total_writes, std::uint64_t total_reads,
              std::uint64_t total_bytes_written, std::uint64_t total_bytes_read);
};

}  // namespace zarndb::events
