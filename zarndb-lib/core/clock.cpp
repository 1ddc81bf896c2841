/*
 * Reads the operating system's wall and monotonic clocks, reporting zero for a wall time before
 * the epoch, and holds one shared Clock built on first use.
 */
#include "zarndb-lib/core/clock.h"

namespace zarndb::core {

std::uint64_t Clock::now_ms() const {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : std::uint64_t(ms);
}

std::chrono::steady_clock::time_point Clock::steady_now() const { return std::chrono::steady_clock::now(); }

const Clock& system_clock() {
  static const Clock clock;
  return clock;
}

}  // namespace zarndb::core
