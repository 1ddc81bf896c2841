/*
 * Turns a bounded queue of running totals into per-second rates. Samples enter at the back and
 * rates() reads the same queue under the same lock, so one result never mixes two states.
 * ThroughputTrackers fills its four queues one after another under separate locks, so a reader in
 * between can find some of them one sample ahead.
 */
#include "zarndb-lib/engine/events/rate_tracker.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace zarndb::events {

namespace {

constexpr std::uint64_t kWindowsMs[3] = {60'000, 300'000, 900'000};
constexpr std::size_t kPeakSamples = 60;

double rate_between(std::uint64_t t0, std::uint64_t v0, std::uint64_t t1, std::uint64_t v1) {
  // A total that went down counts as no progress instead of wrapping. Callers ensure t1 > t0; 300
  // more over 2000 ms gives 150 per second.
  const std::uint64_t dv = v1 >= v0 ? v1 - v0 : 0;
  return static_cast<double>(dv) / static_cast<double>(t1 - t0) * 1000.0;
}

}  // namespace

std::string serialize_rate_snapshot(const RateSnapshot& s) {
  nlohmann::ordered_json j;
  j["1m"] = s.one_minute;
  j["5m"] = s.five_minutes;
  j["15m"] = s.fifteen_minutes;
  j["peak_1m"] = s.peak_1m;
  return j.dump();
}

void RateTracker::record(std::uint64_t timestamp_ms, std::uint64_t value) {
  std::lock_guard lock(mu_);
  samples_.emplace_back(timestamp_ms, value);
  while (samples_.size() > capacity_) samples_.pop_front();
}

std::size_t RateTracker::size() const {
  std::lock_guard lock(mu_);
  return samples_.size();
}

RateSnapshot RateTracker::rates() const {
  std::lock_guard lock(mu_);
  RateSnapshot out;
  const std::size_t n = samples_.size();
  if (n < 2) return out;
  const auto [t_last, v_last] = samples_.back();
  double* windows[3] = {&out.one_minute, &out.five_minutes, &out.fifteen_minutes};
  for (int w = 0; w < 3; ++w) {
    // Clamped to 0, since the unsigned subtraction would wrap for timestamps smaller than the
    // window.
    const std::uint64_t start = kWindowsMs[w] > t_last ? 0 : t_last - kWindowsMs[w];
    // The last sample always qualifies, so this finds one.
    auto it = std::find_if(samples_.begin(), samples_.end(), [start](const auto& s) { return s.first >= start; });
    *windows[w] = it->first < t_last ? rate_between(it->first, it->second, t_last, v_last) : 0.0;
  }
  // Sixty samples form 59 neighbouring pairs; pairs with equal timestamps are skipped to avoid
  // dividing by zero.
  for (std::size_t i = n > kPeakSamples ? n - kPeakSamples : 0; i + 1 < n; ++i) {
    const auto& [ta, va] = samples_[i];
    const auto& [tb, vb] = samples_[i + 1];
    if (tb > ta) out.peak_1m = std::max(out.peak_1m, rate_between(ta, va, tb, vb));
  }
  return out;
}

void ThroughputTrackers::record(std::uint64_t timestamp_ms, std::uint64_t total_writes, std::uint64_t total_reads,
                                std::uint64_t total_bytes_written, std::uint64_t total_bytes_read) {
  writes.record(timestamp_ms, total_writes);
  reads.record(timestamp_ms, total_reads);
  bytes_written.record(timestamp_ms, total_bytes_written);
  bytes_read.record(timestamp_ms, total_bytes_read);
}

}  // namespace zarndb::events
