#pragma once
// The one-per-minute limit of snapshot creation, per caller. A creation takes
// its caller's slot before it runs; one that fails gives the slot back, and
// one that found HEAD already pinned clears it, so that only creations that
// wrote a snapshot count.

#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>

#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/core/thread_annotations.h"

namespace zarndb::server::routes {

class SnapshotRateLimit {
 public:
  static constexpr std::int64_t kWindowMs = 60'000;

  // `clock` must outlive the table.
  explicit SnapshotRateLimit(const core::Clock& clock = core::system_clock()) : clock_(&clock) {}

  struct Ticket {
    std::string caller;
    std::int64_t taken_at = 0;
    std::int64_t previous = 0;  // 0: no slot was pending before
  };
  // The caller's slot, or the whole seconds left until it frees (a clock
  // that went back counts as within the window).
  std::expected<Ticket, std::int64_t> acquire(const std::string& caller);
  // The creation failed: the slot goes back to what it was, unless another
  // creation of the caller took it since.
  void release(const Ticket& ticket);
  // The creation wrote nothing: no limit is pending for the caller.
  void clear(const std::string& caller);

 private:
  const core::Clock* clock_;
  core::Mutex mu_;
  std::unordered_map<std::string, std::int64_t> last_ GUARDED_BY(mu_);
};

}  // namespace zarndb::server::routes
