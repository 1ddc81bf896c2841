#include "zarndb-lib/engine/system/single_flight_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/tree/tree_fixture.h"

namespace zarndb::system {
namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 16;
constexpr auto kPatience = 10s;  // upper bound of every wait below

// A one-shot signal with a bounded wait.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits (bounded) until `counter` reaches `target`.
bool wait_for_count(const std::atomic<int>& counter, int target) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (counter.load() < target) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

using IntCache = SingleFlightCache<std::string, int, StringKeyHash, std::equal_to<>>;

class SingleFlightCacheTest : public tree::testing::TreeTest {
 protected:
  // Runs `body(i)` on kThreads threads that start together.
  template <class Body>
  void run_threads(Body body) {
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    Gate start;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        start.wait();
        body(i);
      });
    }
    ASSERT_TRUE(wait_for_count(ready, kThreads));
    start.open();
    for (auto& t : threads) t.join();
  }
};

TEST_F(SingleFlightCacheTest, HitServesTheCachedCopy) {
  std::atomic<int> calls{0};
  IntCache cache([&](storage::StorageEngine&, const std::string& key) -> core::Result<int> {
    ++calls;
    return static_cast<int>(key.size());
  });
  EXPECT_EQ(*cache.get_or_load(std::string("abc"), engine()), 3);
  EXPECT_EQ(*cache.get_or_load(std::string_view("abc"), engine()), 3);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.loads_in_flight(), 0u);
}

TEST_F(SingleFlightCacheTest, AbsenceIsCachedLikeAValue) {
  std::atomic<int> calls{0};
  SingleFlightCache<std::string, std::optional<int>> cache(
      [&](storage::StorageEngine&, const std::string&) -> core::Result<std::optional<int>> {
        ++calls;
        return std::optional<int>{};
      });
  EXPECT_FALSE(cache.get_or_load(std::string("k"), engine())->has_value());
  EXPECT_FALSE(cache.get_or_load(std::string("k"), engine())->has_value());
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(SingleFlightCacheTest, SimultaneousMissesLoadOnce) {
  std::atomic<int> calls{0};
  std::atomic<int> arrived{0};
  IntCache cache([&](storage::StorageEngine&, const std::string&) -> core::Result<int> {
    ++calls;
    // Keep the load open until every thread has asked, so that they wait on it.
    EXPECT_TRUE(wait_for_count(arrived, kThreads));
    std::this_thread::sleep_for(20ms);
    return 42;
  });
  std::atomic<int> got{0};
  run_threads([&](int) {
    ++arrived;
    auto r = cache.get_or_load(std::string("key"), engine());
    if (r && *r == 42) ++got;
  });
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(got.load(), kThreads);
  EXPECT_EQ(cache.loads_in_flight(), 0u);
  // Served from the table afterwards.
  EXPECT_EQ(*cache.get_or_load(std::string("key"), engine()), 42);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(SingleFlightCacheTest, FailedLoadIsNotCachedAndNextCallerLoadsAgain) {
  std::atomic<int> calls{0};
  IntCache cache([&](storage::StorageEngine&, const std::string&) -> core::Result<int> {
    if (calls++ == 0) return core::fail(core::EngineError::not_found("first"));
    return 7;
  });
  auto first = cache.get_or_load(std::string("k"), engine());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "Not found: first");
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.loads_in_flight(), 0u);
  EXPECT_EQ(*cache.get_or_load(std::string("k"), engine()), 7);
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(SingleFlightCacheTest, FailureWhileOthersWaitLetsEachWaiterLoad) {
  std::atomic<int> calls{0};
  std::atomic<int> arrived{0};
  IntCache cache([&](storage::StorageEngine&, const std::string&) -> core::Result<int> {
    if (calls++ == 0) {
      EXPECT_TRUE(wait_for_count(arrived, kThreads));
      std::this_thread::sleep_for(20ms);
      return core::fail(core::EngineError::io("disk on fire"));
    }
    return 9;
  });
  std::atomic<int> errors{0}, values{0};
  run_threads([&](int) {
    ++arrived;
    auto r = cache.get_or_load(std::string("k"), engine());
    if (!r) {
      EXPECT_EQ(r.error().message(), "IO error: disk on fire");
      ++errors;
    } else if (*r == 9) {
      ++values;
    }
  });
  // Only the caller that ran the failed load sees its error.
  EXPECT_EQ(errors.load(), 1);
  EXPECT_EQ(values.load(), kThreads - 1);
  EXPECT_GE(calls.load(), 2);
  EXPECT_LE(calls.load(), kThreads);
  EXPECT_EQ(cache.loads_in_flight(), 0u);
  EXPECT_EQ(cache.peek(std::string("k")), std::optional<int>(9));
}

TEST_F(SingleFlightCacheTest, ThrowingLoaderNeverWedgesItsKey) {
  std::atomic<int> calls{0};
  IntCache cache([&](storage::StorageEngine&, const std::string&) -> core::Result<int> {
    if (calls++ == 0) throw std::runtime_error("boom");
    return 5;
  });
  auto first = cache.get_or_load(std::string("k"), engine());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), core::EngineError::Kind::IoError);
  EXPECT_EQ(first.error().message(), "IO error: Cache loader failed: boom");
  EXPECT_EQ(cache.loads_in_flight(), 0u);
  EXPECT_EQ(*cache.get_or_load(std::string("k"), engine()), 5);
}

TEST_F(SingleFlightCacheTest, ThrowWhileOthersWaitLetsEachWaiterLoad) {
  std::atomic<int> calls{0};
  std::atomic<int> arrived{0};
  IntCache cache([&](storage::StorageEngine&, const std::string&) -> core::Result<int> {
    if (calls++ == 0) {
      EXPECT_TRUE(wait_for_count(arrived, kThreads));
      std::this_thread::sleep_for(20ms);
      throw 17;  // not even an exception type
    }
    return 3;
  });
  std::atomic<int> errors{0}, values{0};
  run_threads([&](int) {
    ++arrived;
    auto r = cache.get_or_load(std::string("k"), engine());
    if (!r)
      ++errors;
    else if (*r == 3)
      ++values;
  });
  EXPECT_EQ(errors.load(), 1);
  EXPECT_EQ(values.load(), kThreads - 1);
  EXPECT_EQ(cache.loads_in_flight(), 0u);
}

// A loader that reads a shared "record" and can be held between the read and
// its return, to place invalidations inside a load.
struct HeldLoader {
  std::atomic<int> record{1};
  std::atomic<int> calls{0};
  std::atomic<bool> hold_first{true};
  Gate read_done;
  Gate release;

  core::Result<int> operator()(storage::StorageEngine&, const std::string&) {
    const int value = record.load();
    if (calls++ == 0 && hold_first) {
      read_done.open();
      EXPECT_TRUE(release.wait());
    }
    return value;
  }
};

TEST_F(SingleFlightCacheTest, InvalidationDuringALoadDiscardsTheStaleResult) {
  HeldLoader loader;
  IntCache cache([&](storage::StorageEngine& e, const std::string& k) { return loader(e, k); });
  std::optional<core::Result<int>> first;
  std::thread t([&] { first = cache.get_or_load(std::string("k"), engine()); });
  ASSERT_TRUE(loader.read_done.wait());
  loader.record = 2;  // the writer stores the new record, then invalidates
  cache.invalidate(std::string_view("k"));
  loader.release.open();
  t.join();
  // The caller gets what its load read, but the table does not keep it.
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(**first, 1);
  EXPECT_FALSE(cache.peek(std::string("k")).has_value());
  EXPECT_EQ(*cache.get_or_load(std::string("k"), engine()), 2);
  EXPECT_EQ(cache.peek(std::string("k")), std::optional<int>(2));
}

TEST_F(SingleFlightCacheTest, ClearDuringALoadDiscardsTheStaleResult) {
  HeldLoader loader;
  IntCache cache([&](storage::StorageEngine& e, const std::string& k) { return loader(e, k); });
  std::thread t([&] { (void)cache.get_or_load(std::string("k"), engine()); });
  ASSERT_TRUE(loader.read_done.wait());
  loader.record = 2;
  cache.clear();
  loader.release.open();
  t.join();
  EXPECT_FALSE(cache.peek(std::string("k")).has_value());
  EXPECT_EQ(*cache.get_or_load(std::string("k"), engine()), 2);
}

TEST_F(SingleFlightCacheTest, InvalidationOfAnotherKeyKeepsTheLoad) {
  HeldLoader loader;
  IntCache cache([&](storage::StorageEngine& e, const std::string& k) { return loader(e, k); });
  std::thread t([&] { (void)cache.get_or_load(std::string("k"), engine()); });
  ASSERT_TRUE(loader.read_done.wait());
  cache.invalidate(std::string("other"));
  loader.release.open();
  t.join();
  EXPECT_EQ(cache.peek(std::string("k")), std::optional<int>(1));
}

TEST_F(SingleFlightCacheTest, WaiterOfAStaleLoadReadsAfresh) {
  HeldLoader loader;
  IntCache cache([&](storage::StorageEngine& e, const std::string& k) { return loader(e, k); });
  std::optional<core::Result<int>> leader, waiter;
  std::thread a([&] { leader = cache.get_or_load(std::string("k"), engine()); });
  ASSERT_TRUE(loader.read_done.wait());
  std::thread b([&] { waiter = cache.get_or_load(std::string("k"), engine()); });
  // Let the second caller reach its wait on the first load.
  std::this_thread::sleep_for(50ms);
  loader.record = 2;
  cache.invalidate(std::string("k"));
  loader.release.open();
  a.join();
  b.join();
  EXPECT_EQ(**leader, 1);
  EXPECT_EQ(**waiter, 2);
  EXPECT_EQ(loader.calls.load(), 2);
  EXPECT_EQ(cache.peek(std::string("k")), std::optional<int>(2));
}

TEST_F(SingleFlightCacheTest, LoadsOfDifferentKeysRunInParallel) {
  Gate b_loaded;
  IntCache cache([&](storage::StorageEngine&, const std::string& key) -> core::Result<int> {
    if (key == "a") {
      // Finishes only once b has been loaded meanwhile.
      if (!b_loaded.wait()) return core::fail(core::EngineError::io("b never loaded"));
      return 1;
    }
    b_loaded.open();
    return 2;
  });
  std::optional<core::Result<int>> a;
  std::thread t([&] { a = cache.get_or_load(std::string("a"), engine()); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*cache.get_or_load(std::string("b"), engine()), 2);
  t.join();
  ASSERT_TRUE(a->has_value()) << a->error().message();
  EXPECT_EQ(**a, 1);
}

TEST_F(SingleFlightCacheTest, InvalidateAndClearOfNothingDoNothing) {
  IntCache cache([](storage::StorageEngine&, const std::string&) -> core::Result<int> { return 1; });
  cache.invalidate(std::string("missing"));
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(*cache.get_or_load(std::string("x"), engine()), 1);
  cache.invalidate(std::string("missing"));
  EXPECT_EQ(cache.size(), 1u);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(SingleFlightCacheTest, InvalidateIfDropsMatchingKeys) {
  IntCache cache([](storage::StorageEngine&, const std::string& k) -> core::Result<int> {
    return static_cast<int>(k.size());
  });
  for (const char* k : {"/a", "/a/b", "/ab", "/c"}) (void)cache.get_or_load(std::string(k), engine());
  cache.invalidate_if([](const std::string& k) { return k == "/a" || k.starts_with("/a/"); });
  EXPECT_FALSE(cache.peek(std::string("/a")));
  EXPECT_FALSE(cache.peek(std::string("/a/b")));
  EXPECT_TRUE(cache.peek(std::string("/ab")));
  EXPECT_TRUE(cache.peek(std::string("/c")));
}

TEST_F(SingleFlightCacheTest, CapacityBoundsTheTable) {
  std::atomic<int> calls{0};
  IntCache cache(
      [&](storage::StorageEngine&, const std::string& k) -> core::Result<int> {
        ++calls;
        return static_cast<int>(k.size());
      },
      8);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(cache.get_or_load("/dir" + std::to_string(i), engine()).has_value());
    ASSERT_LE(cache.size(), 8u);
  }
  EXPECT_EQ(calls.load(), 1000);
}

TEST_F(SingleFlightCacheTest, EntryReadSinceTheLastSweepSurvivesTheNext) {
  IntCache cache([](storage::StorageEngine&, const std::string&) -> core::Result<int> { return 1; }, 8);
  auto key = [](int i) { return "k" + std::to_string(i); };
  for (int i = 0; i < 8; ++i) (void)cache.get_or_load(key(i), engine());
  (void)cache.get_or_load(std::string("first-sweep"), engine());  // every mark cleared, one entry dropped
  // Read one of the older survivors; the others stay unread.
  std::string survivor;
  for (int i = 0; i < 8 && survivor.empty(); ++i)
    if (cache.peek(key(i))) survivor = key(i);
  ASSERT_FALSE(survivor.empty());
  (void)cache.get_or_load(survivor, engine());
  ASSERT_EQ(cache.size(), 8u);
  (void)cache.get_or_load(std::string("second-sweep"), engine());
  EXPECT_TRUE(cache.peek(survivor).has_value());
  EXPECT_TRUE(cache.peek(std::string("second-sweep")).has_value());
  for (int i = 0; i < 8; ++i) {
    if (key(i) == survivor) continue;
    EXPECT_FALSE(cache.peek(key(i)).has_value()) << key(i);
  }
}

}  // namespace
}  // namespace zarndb::system
