#pragma once
// Wall-clock milliseconds and a monotonic clock, replaceable in tests.

#include <chrono>
#include <cstdint>

namespace zarndb::core {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch (UTC).
  virtual std::uint64_t now_ms() const;
  virtual std::chrono::steady_clock::time_point steady_now() const;
};

// The process-wide real clock.
const Clock& system_clock();
inline std::uint64_t now_ms() { return system_clock().now_ms(); }

}  // namespace zarndb::core
