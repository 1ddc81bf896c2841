/*
 * Checks a limiter that admits 30 attempts per key within a sliding 60 s window, tells refused
 * callers how long to wait and evicts old keys when it holds too many. Most tests drive it with
 * FakeClock, so time passes only through advance() and waits can be compared exactly. The last
 * test runs on the default clock.
 */
#include "zarndb-lib/auth/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zarndb::auth {
namespace {

using namespace std::chrono_literals;

// A monotonic clock that moves only when told to.
class FakeClock : public core::Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override { return now_.load(); }
  // Loading and storing are two steps, so only one thread may advance the clock at a time, though
  // others may read it meanwhile.
  void advance(std::chrono::steady_clock::duration d) { now_.store(now_.load() + d); }

 private:
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point(1000s)};
};

class RateLimiterTest : public ::testing::Test {
 protected:
  // `n` checks of `key`, all expected to pass.
  void allow(const std::string& key, int n) {
    // A failed ASSERT leaves this helper only; the calling test goes on.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(limiter_.check(key).allowed) << key << " #" << i;
  }

  // Must stay above limiter_, which is built from it and is destroyed before it.
  FakeClock clock_;
  RateLimiter limiter_{clock_};
};

TEST_F(RateLimiterTest, ThirtyPerKeyThenRefusedWithoutRecording) {
  allow("token:0123456789abcdef", 30);
  for (int i = 0; i < 5; ++i) {
    const RateLimitDecision d = limiter_.check("token:0123456789abcdef");
    EXPECT_FALSE(d.allowed);
    EXPECT_GE(d.retry_after_secs, 1u);
    EXPECT_LE(d.retry_after_secs, 60u);
  }
  EXPECT_EQ(limiter_.recorded_attempts("token:0123456789abcdef"), 30u);
  // Refusals are not recorded, so the block ends 60 s after the first attempt.
  clock_.advance(60s);
  EXPECT_TRUE(limiter_.check("token:0123456789abcdef").allowed);
}

TEST_F(RateLimiterTest, RetryAfterFollowsTheOldestAttempt) {
  struct Case {
    std::chrono::milliseconds oldest_age;
    std::uint64_t retry_after;
  };
  // The wait is 60 s less the age of the oldest attempt, rounded up: 59.6 gives 60, 49.8 gives 50
  // and 0.3 gives 1. Rounding down would send callers back too early.
  const std::vector<Case> cases = {{400ms, 60}, {10'200ms, 50}, {59'700ms, 1}, {0ms, 60}, {59'000ms, 1}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string key = "k" + std::to_string(n++);
    allow(key, 30);
    clock_.advance(c.oldest_age);
    const RateLimitDecision d = limiter_.check(key);
    EXPECT_FALSE(d.allowed) << c.oldest_age.count();
    EXPECT_EQ(d.retry_after_secs, c.retry_after) << c.oldest_age.count();
    clock_.advance(61s);
  }
}

TEST_F(RateLimiterTest, TheWindowSlides) {
  // 15 attempts at 0 s and 15 at 30 s fill the limit. An attempt still counts at 59.999 s and no
  // longer at exactly 60 s, when only the first half makes room.
  allow("k", 15);
  clock_.advance(30s);
  allow("k", 15);
  clock_.advance(29'999ms);
  EXPECT_FALSE(limiter_.check("k").allowed);  // the first 15 are 59.999 s old
  clock_.advance(1ms);
  allow("k", 15);  // the first 15 have left the window
  EXPECT_FALSE(limiter_.check("k").allowed);
  EXPECT_EQ(limiter_.recorded_attempts("k"), 30u);
}

TEST_F(RateLimiterTest, KeysAreIndependentAndTheEmptyKeyIsAKey) {
  allow("token:aaaaaaaaaaaaaaaa", 30);
  EXPECT_FALSE(limiter_.check("token:aaaaaaaaaaaaaaaa").allowed);
  allow("token:bbbbbbbbbbbbbbbb", 30);
  allow("someone@example.com", 30);
  allow("Someone@example.com", 1);
  allow("", 30);
  EXPECT_FALSE(limiter_.check("").allowed);
  // The two addresses differ in case alone and count apart. The refused checks add no key.
  EXPECT_EQ(limiter_.key_count(), 5u);
}

TEST_F(RateLimiterTest, EvictionDropsTheKeysWithTheOldestLastAttempt) {
  const std::size_t total = RateLimiter::kEvictionThreshold + 1;
  for (std::size_t i = 0; i < total; ++i) {
    ASSERT_TRUE(limiter_.check("key" + std::to_string(i)).allowed);
    // Gives each key a last attempt of its own, so the order of eviction is fixed. All of it takes
    // about 0.1 s of fake time.
    clock_.advance(1us);
  }
  // key0 is checked again last, so its last attempt is the newest of all.
  clock_.advance(61s);
  // Keys whose attempts have left the window are still held; time alone does not remove them.
  EXPECT_EQ(limiter_.key_count(), total);
  ASSERT_TRUE(limiter_.check("key0").allowed);
  // The check found 100,001 keys, evicted the 10,000 oldest (key0 among
  // them, re-entered as new), leaving 90,001 plus key0.
  EXPECT_EQ(limiter_.key_count(), total - RateLimiter::kEvictionBatch + 1);
  EXPECT_EQ(limiter_.recorded_attempts("key0"), 1u);
  for (std::size_t i = 1; i < RateLimiter::kEvictionBatch; ++i)
    ASSERT_FALSE(limiter_.recorded_attempts("key" + std::to_string(i)).has_value()) << i;
  // Samples every 997th survivor. The newest key is checked by itself below, as the steps may miss
  // it.
  for (std::size_t i = RateLimiter::kEvictionBatch; i < total; i += 997)
    ASSERT_EQ(limiter_.recorded_attempts("key" + std::to_string(i)), 1u) << i;
  EXPECT_EQ(limiter_.recorded_attempts("key" + std::to_string(total - 1)), 1u);
}

TEST_F(RateLimiterTest, ConcurrentChecksAdmitExactlyThirty) {
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // 160 checks compete for 30 places while the clock stands still, so none frees up. Were
      // counting and recording not one step, more than 30 could pass.
      for (int i = 0; i < 20; ++i)
        if (limiter_.check("shared").allowed) allowed.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 30);
}

TEST(RateLimiterRealClock, Constants) {
  RateLimiter limiter;
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(limiter.check("k").allowed);
  const RateLimitDecision d = limiter.check("k");
  EXPECT_FALSE(d.allowed);
  // Holds while the loop takes less than a second, since a remainder above 59 s rounds up to 60.
  EXPECT_EQ(d.retry_after_secs, 60u);
}

}  // namespace
}  // namespace zarndb::auth
