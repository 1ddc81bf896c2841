// The per-thread block cache libcurl allocates from in `stress`: blocks keep
// their bytes across a reallocation, come back zeroed from allocate_zeroed
// after a dirty use, and may be freed on another thread.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zarndb-cli/lib/block_cache.h"

namespace zarndb::cli {
namespace {

void fill(void* p, std::size_t n, std::uint8_t seed) {
  auto* b = static_cast<std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
}

bool holds(const void* p, std::size_t n, std::uint8_t seed) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (b[i] != static_cast<std::uint8_t>(seed + i * 7)) return false;
  return true;
}

TEST(BlockCache, ReallocationKeepsTheBytesAcrossSizeClasses) {
  struct Case {
    std::size_t from, to;
  };
  // Within a class, into the next, from small to large and back, large to larger.
  const std::vector<Case> cases = {{1, 20},      {32, 33},      {33, 700},   {500, 8192}, {8192, 8193},
                                   {100, 40000}, {40000, 9000}, {40000, 50}, {9000, 70000}, {64, 3}};
  for (const Case& c : cases) {
    void* p = block_cache::allocate(c.from);
    ASSERT_NE(p, nullptr);
    fill(p, c.from, 11);
    p = block_cache::reallocate(p, c.to);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(holds(p, std::min(c.from, c.to), 11)) << c.from << " -> " << c.to;
    fill(p, c.to, 3);  // the whole new size is writable
    EXPECT_TRUE(holds(p, c.to, 3));
    block_cache::release(p);
  }
  block_cache::release(nullptr);
  void* fresh = block_cache::reallocate(nullptr, 100);
  ASSERT_NE(fresh, nullptr);
  block_cache::release(fresh);
}

// Runs `body` on a new thread, whose cache starts empty.
template <typename Body>
void on_fresh_thread(Body body) {
  std::thread t(body);
  t.join();
}

TEST(BlockCache, ReusedBlocksComeBackZeroedAndCopiesAreWhole) {
  on_fresh_thread([] {
    void* dirty = block_cache::allocate(64);
    std::memset(dirty, 0xab, 64);
    block_cache::release(dirty);
    const std::size_t cached = block_cache::cached_blocks();
    auto* zeroed = static_cast<std::uint8_t*>(block_cache::allocate_zeroed(8, 8));
    EXPECT_EQ(zeroed, dirty) << "the freed block is handed out again";
    EXPECT_EQ(block_cache::cached_blocks(), cached - 1);
    for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(zeroed[i], 0) << i;
    block_cache::release(zeroed);

    EXPECT_EQ(block_cache::allocate_zeroed(SIZE_MAX / 2, 3), nullptr) << "count times size overflows";

    const std::string text(300, 'q');
    char* copy = block_cache::duplicate(text.c_str());
    EXPECT_EQ(std::string(copy), text);
    block_cache::release(copy);
    char* empty = block_cache::duplicate("");
    EXPECT_STREQ(empty, "");
    block_cache::release(empty);
  });
}

TEST(BlockCache, BlocksMadeOnOneThreadAreFreedAndReusedOnAnother) {
  std::vector<void*> made;
  std::thread maker([&] {
    for (int i = 0; i < 50; ++i) {
      made.push_back(block_cache::allocate(200));
      fill(made.back(), 200, static_cast<std::uint8_t>(i));
    }
    // Some go back on this thread and stay cached when it ends.
    block_cache::release(block_cache::allocate(1000));
    EXPECT_GT(block_cache::cached_blocks(), 0u);
  });
  maker.join();
  on_fresh_thread([&] {
    for (std::size_t i = 0; i < made.size(); ++i) {
      EXPECT_TRUE(holds(made[i], 200, static_cast<std::uint8_t>(i)));
      block_cache::release(made[i]);
    }
    EXPECT_EQ(block_cache::cached_blocks(), made.size());
    void* again = block_cache::allocate(150);
    EXPECT_EQ(again, made.back()) << "same size class, most recently freed";
    block_cache::release(again);
  });
}

}  // namespace
}  // namespace zarndb::cli
