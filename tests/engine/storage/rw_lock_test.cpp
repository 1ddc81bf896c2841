// The writer lock lets a waiting writer in while readers keep arriving.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "zarndb-lib/engine/storage/rw_lock.h"

namespace zarndb::storage {
namespace {

TEST(WriterPreferringRwLock, WritersGetInUnderAConstantStreamOfReaders) {
  WriterPreferringRwLock lock;
  std::atomic<bool> stop{false};
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock hold(lock);
        inside.fetch_add(1);
        // Readers' holds overlap, so the lock is never free between them.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        inside.fetch_sub(1);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::atomic<int> writes{0};
  std::thread writer([&] {
    for (int i = 0; i < 50; ++i) {
      std::unique_lock hold(lock);
      if (inside.load() != 0) overlap = true;
      writes.fetch_add(1);
    }
  });
  // A starved writer would wait for as long as readers keep coming: give it
  // ten seconds, then stop the readers so the test ends either way.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (writes.load() < 50 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int in_time = writes.load();
  stop = true;
  for (auto& t : readers) t.join();
  writer.join();
  EXPECT_EQ(in_time, 50) << "writers starved behind readers";
  EXPECT_FALSE(overlap.load()) << "a writer held the lock together with a reader";
}

TEST(WriterPreferringRwLock, TryLockFailsWhileHeldEitherWay) {
  WriterPreferringRwLock lock;
  {
    std::shared_lock reader(lock);
    EXPECT_FALSE(lock.try_lock());
    EXPECT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
  }
  {
    std::unique_lock writer(lock);
    EXPECT_FALSE(lock.try_lock_shared());
    std::thread other([&] { EXPECT_FALSE(lock.try_lock()); });
    other.join();
  }
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace zarndb::storage
