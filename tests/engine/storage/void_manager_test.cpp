/*
 * Exercises free-range bookkeeping: ranges go in as offset and size, a best-fit request takes one
 * out whole, and the unused tail goes back in when it is big enough. The returned pair is the
 * range before the cut, so it shows the full size and not the size asked for. The offset
 * identifies a range, so a second insert at the same offset replaces the first.
 */
#include "zarndb-lib/engine/storage/void_manager.h"

#include <gtest/gtest.h>

namespace zarndb::storage {
namespace {

using Ranges = std::vector<FreeRange>;

TEST(VoidManager, BestFitTakesTheSmallestThenTheLowestOffset) {
  VoidManager vm(1);
  vm.insert(100, 200);
  vm.insert(300, 150);
  EXPECT_EQ(vm.take_best_fit(150), FreeRange(300, 150));
  EXPECT_EQ(vm.list(), (Ranges{{100, 200}}));
  // Remainder 100 >= 63 is kept at 100 + 100.
  EXPECT_EQ(vm.take_best_fit(100), FreeRange(100, 200));
  EXPECT_EQ(vm.list(), (Ranges{{200, 100}}));

  VoidManager eq(1);
  eq.insert(900, 80);
  eq.insert(500, 80);
  EXPECT_EQ(eq.take_best_fit(70), FreeRange(500, 80));  // remainder 10 dropped
  EXPECT_EQ(eq.list(), (Ranges{{900, 80}}));
}

TEST(VoidManager, RemainderThresholdFollowsTheHeaderSize) {
  struct Case {
    std::uint16_t algorithm;
    std::uint32_t size;
    bool kept;
  };
  // 163 - 100 leaves 63 and is kept, 162 - 100 leaves 62 and is dropped, so the threshold for 1 is
  // exactly 63.
  for (Case c : {Case{1, 163, true}, Case{1, 162, false}, Case{3, 195, true}, Case{5, 194, false}}) {
    VoidManager vm(c.algorithm);
    vm.insert(0, c.size);
    ASSERT_TRUE(vm.take_best_fit(100));
    EXPECT_EQ(vm.count(), c.kept ? 1u : 0u) << c.algorithm << " " << c.size;
    if (c.kept) {
      EXPECT_EQ(vm.list(), (Ranges{{100, c.size - 100}}));
    }
  }
}

TEST(VoidManager, NothingFits) {
  VoidManager vm(1);
  EXPECT_FALSE(vm.take_best_fit(1));
  vm.insert(10, 64);
  EXPECT_FALSE(vm.take_best_fit(65));
  EXPECT_EQ(vm.count(), 1u);
}

TEST(VoidManager, InsertReplacesAndIgnoresEmpty) {
  VoidManager vm(1);
  vm.insert(700, 0);
  EXPECT_TRUE(vm.empty());
  vm.insert(700, 64);
  vm.insert(700, 64);
  EXPECT_EQ(vm.count(), 1u);
  vm.insert(700, 128);
  EXPECT_EQ(vm.list(), (Ranges{{700, 128}}));
  // No offset 700 is left under size 64: the 128-byte void is the one taken.
  EXPECT_EQ(vm.take_best_fit(64), FreeRange(700, 128));
  EXPECT_EQ(vm.list(), (Ranges{{764, 64}}));
}

TEST(VoidManager, TotalsAndRangeRemoval) {
  VoidManager vm(1);
  vm.insert(0, 64);
  vm.insert(1000, 64);
  vm.insert(5000, 200);
  EXPECT_EQ(vm.total_bytes(), 328u);
  // The end of the extracted span is exclusive, so the void starting at 5000 stays. The total then
  // goes 328 - 64 - 200 = 64.
  EXPECT_EQ(vm.extract_range(500, 5000), (Ranges{{1000, 64}}));
  EXPECT_TRUE(vm.erase(5000));
  EXPECT_FALSE(vm.erase(5000));
  EXPECT_EQ(vm.total_bytes(), 64u);
  EXPECT_EQ(vm.list(), (Ranges{{0, 64}}));
  EXPECT_EQ(vm.take_best_fit(64), FreeRange(0, 64));
  EXPECT_EQ(vm.total_bytes(), 0u);
}

}  // namespace
}  // namespace zarndb::storage
