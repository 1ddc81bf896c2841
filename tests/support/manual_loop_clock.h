#pragma once
// A LoopClock whose time moves only when the test says so: a loop's sleep
// ends once advance() has moved the clock past its period (or its stop token
// fires), and the test can wait until a loop has begun its next sleep.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "zarndb-lib/notify/metrics_pulse.h"

namespace zarndb::testing {

class ManualLoopClock final : public notify::LoopClock {
 public:
  explicit ManualLoopClock(std::uint64_t start_ms = 1'700'000'000'000) : now_(start_ms) {}

  bool sleep(std::chrono::milliseconds period, const std::stop_token& stop) override {
    std::unique_lock lock(mu_);
    const std::uint64_t until = now_ + static_cast<std::uint64_t>(period.count());
    ++sleeps_;
    cv_.notify_all();
    return cv_.wait(lock, stop, [&] { return now_ >= until; });
  }
  std::uint64_t now_ms() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mu_);
    now_ += static_cast<std::uint64_t>(by.count());
    cv_.notify_all();
  }
  // Waits (bounded) until `n` sleeps have begun since the clock was made.
  bool wait_for_sleeps(std::uint64_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return sleeps_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t now_;
  std::uint64_t sleeps_ = 0;
};

}  // namespace zarndb::testing
