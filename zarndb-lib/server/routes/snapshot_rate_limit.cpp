/*
 * Keeps the time of each caller's last snapshot under one mutex. acquire records the new time and
 * hands out a ticket with the old one. release uses that ticket to undo the step, while clear
 * forgets the caller.
 */
#include "zarndb-lib/server/routes/snapshot_rate_limit.h"

#include <iterator>

namespace zarndb::server::routes {

namespace {
// Beyond this many callers, slots older than the window are dropped.
constexpr std::size_t kPruneAbove = 4096;
}  // namespace

std::expected<SnapshotRateLimit::Ticket, std::int64_t> SnapshotRateLimit::acquire(const std::string& caller) {
  const auto now = static_cast<std::int64_t>(clock_->now_ms());
  core::MutexLock lock(mu_);
  if (last_.size() > kPruneAbove) {
    for (auto it = last_.begin(); it != last_.end();) {
      it = now - it->second >= kWindowMs ? last_.erase(it) : std::next(it);
    }
  }
  std::int64_t& slot = last_[caller];
  const std::int64_t last = slot;
  // A new caller's slot starts at 0 and passes. After 45,500 ms the answer is 14, as fractions are
  // dropped.
  if (last > 0 && now - last < kWindowMs) return std::unexpected((kWindowMs - (now - last)) / 1000);
  slot = now;
  return Ticket{caller, now, last};
}

void SnapshotRateLimit::release(const Ticket& ticket) {
  core::MutexLock lock(mu_);
  auto it = last_.find(ticket.caller);
  // A different time means a later acquire owns the slot.
  if (it == last_.end() || it->second != ticket.taken_at) return;
  if (ticket.previous == 0) {
    last_.erase(it);
  } else {
    it->second = ticket.previous;
  }
}

void SnapshotRateLimit::clear(const std::string& caller) {
  core::MutexLock lock(mu_);
  last_.erase(caller);
}

}  // namespace zarndb::server::routes
