#pragma once
// A clock that runs with the system clock and jumps ahead when a test steps
// it: a test that needs two distinct times steps it instead of sleeping,
// while code that compares with the real time still sees time pass.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "zarndb-lib/core/clock.h"

namespace zarndb::testing {

class SteppedClock final : public core::Clock {
 public:
  std::uint64_t now_ms() const override {
    return core::system_clock().now_ms() + offset_ms_.load(std::memory_order_acquire);
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return core::system_clock().steady_now() +
           std::chrono::milliseconds(offset_ms_.load(std::memory_order_acquire));
  }
  void step(std::chrono::milliseconds by) {
    offset_ms_.fetch_add(static_cast<std::uint64_t>(by.count()), std::memory_order_acq_rel);
  }

 private:
  std::atomic<std::uint64_t> offset_ms_{0};
};

}  // namespace zarndb::testing
