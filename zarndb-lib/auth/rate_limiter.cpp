/*
 * Counts attempts per key in a sliding window and refuses a key whose window is full. Under one
 * hold of mu_, check evicts if the table is too big, drops the key's expired instants, then
 * refuses or records the attempt.
 */
#include "zarndb-lib/auth/rate_limiter.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace zarndb::auth {

RateLimiter::RateLimiter() : RateLimiter(core::system_clock()) {}
RateLimiter::RateLimiter(const core::Clock& clock) : clock_(clock) {}

std::size_t RateLimiter::key_count() const {
  core::MutexLock lock(mu_);
  return attempts_.size();
}

std::optional<std::size_t> RateLimiter::recorded_attempts(std::string_view key) const {
  core::MutexLock lock(mu_);
  auto it = attempts_.find(key);
  if (it == attempts_.end()) return std::nullopt;
  return it->second.size();
}

void RateLimiter::evict_locked() {
  struct Item {
    const std::string* key;
    std::optional<Instant> last;
  };
  std::vector<Item> items;
  items.reserve(attempts_.size());
  for (const auto& [key, list] : attempts_)
    items.push_back({&key, list.empty() ? std::nullopt : std::optional<Instant>(list.back())});
  const std::size_t n = std::min(kEvictionBatch, items.size());
  // Keys never attempted (nullopt) sort before every instant.
  std::partial_sort(items.begin(), items.begin() + std::ptrdiff_t(n), items.end(),
                    [](const Item& a, const Item& b) { return a.last < b.last; });
  // The keys are copied first because items points into the map, and erasing an entry destroys the
  // key pointed to.
  std::vector<std::string> doomed;
  doomed.reserve(n);
  for (std::size_t i = 0; i < n; ++i) doomed.push_back(*items[i].key);
  items.clear();
  for (const std::string& key : doomed) attempts_.erase(key);
}

RateLimitDecision RateLimiter::check(std::string_view key) {
  core::MutexLock lock(mu_);
  const Instant now = clock_.steady_now();
  // Must run before the lookup, as it may erase this very key and leave the iterator dangling.
  if (attempts_.size() > kEvictionThreshold) evict_locked();

  auto it = attempts_.find(key);
  if (it == attempts_.end()) it = attempts_.emplace(std::string(key), std::vector<Instant>{}).first;
  std::vector<Instant>& list = it->second;

  // An instant not before now has age zero, which keeps the wait at 60 or less.
  auto age = [now](Instant t) { return t < now ? now - t : Instant::duration::zero(); };
  std::erase_if(list, [&](Instant t) { return age(t) >= kWindow; });

  if (list.size() >= kMaxRequests) {
    // Fractions of a second are cut off, so the wait rounds up: an oldest attempt 12.7 s old
    // counts as 12 and gives 48.
    const auto oldest = std::chrono::duration_cast<std::chrono::seconds>(age(list.front()));
    const std::int64_t wait = kWindow.count() - oldest.count();
    return {false, std::uint64_t(std::max<std::int64_t>(wait, 1))};
  }
  list.push_back(now);
  return {true, 0};
}

}  // namespace zarndb::auth
