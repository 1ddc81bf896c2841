#pragma once
// At most 30 attempts per key in any sliding window of 60 seconds, in memory
// only. One mutex guards the whole table for each check (eviction included);
// thread-safe, shared by every request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/core/thread_annotations.h"

namespace zarndb::auth {

struct RateLimitDecision {
  bool allowed = true;
  std::uint64_t retry_after_secs = 0;  // 1..60 when refused
};

class RateLimiter {
 public:
  static constexpr std::size_t kMaxRequests = 30;
  static constexpr std::chrono::seconds kWindow{60};
  // Eviction starts above this many keys and removes at most a batch, the
  // keys with the oldest last attempt first (keys without attempts before all).
  static constexpr std::size_t kEvictionThreshold = 100'000;
  static constexpr std::size_t kEvictionBatch = 10'000;

  RateLimiter();  // the system clock
  // `clock` supplies the monotonic time (steady_now); it must outlive the
  // limiter.
  explicit RateLimiter(const core::Clock& clock);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // An allowed check records the attempt; a refused one records nothing.
  RateLimitDecision check(std::string_view key);

  std::size_t key_count() const;
  // The attempts kept for `key` (not pruned); nullopt when the key is not in
  // the table.
  std::optional<std::size_t> recorded_attempts(std::string_view key) const;

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Instant = std::chrono::steady_clock::time_point;

  void evict_locked() REQUIRES(mu_);

  const core::Clock& clock_;
  mutable core::Mutex mu_;
  // Attempt instants per key, oldest first.
  std::unordered_map<std::string, std::vector<Instant>, StringHash, std::equal_to<>> attempts_ GUARDED_BY(mu_);
};

}  // namespace zarndb::auth
