// Flags, removal and what readers see through published views.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kv_store_fixture.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::kv {
namespace {

using testing::entry;
using testing::key_in_bucket;
using testing::kBlockOffset;
using testing::random_key;

// Checks how deletions and other flag changes show up for readers. A change goes to the write
// buffer first and hides the page's entry until a flush merges it. Readers don't ask the store
// itself: they load a view from its cell, and that view stays as it was while the store publishes
// newer ones. The scans and the concurrent readers rely on each view being complete in itself.
class StoreViews : public testing::StoreTest {};

// Only the high four bits are replaced and the kind in the low four stays: 0x49 with 0x20 becomes
// 0x29. The call changes neither the entry count nor the length of the hot log.
TEST_F(StoreViews, SetFlagsReplacesTheFlagNibble) {
  auto store = create();
  const core::Bytes chunk = random_key(1), symlink = random_key(2);
  ASSERT_TRUE(store->insert(entry(chunk, 70000, 10, 0x00)));
  ASSERT_TRUE(store->insert(entry(symlink, 70100, 10, 0x49)));
  EXPECT_TRUE(store->set_flags(chunk, 0x20));
  EXPECT_TRUE(store->set_flags(symlink, 0x20));
  auto view = store->view_cell()->load();
  EXPECT_EQ(view->get_including_deleted(chunk)->type_flags, 0x20);
  EXPECT_EQ(view->get_including_deleted(symlink)->type_flags, 0x29);
  EXPECT_EQ(store->entry_count(), 2u);
  EXPECT_EQ(store->hot_log_size(), 2u);
  EXPECT_FALSE(store->set_flags(chunk, 0x20));  // no live entry any more
  EXPECT_FALSE(store->set_flags(random_key(3), 0x20));
}

TEST_F(StoreViews, SetFlagsOnAPageEntryLeavesThePageUntilTheNextFlush) {
  auto store = create();
  const core::Bytes k = key_in_bucket(4, 45, 1);
  ASSERT_TRUE(store->insert(entry(k, 70000, 10, 0x01)));
  ASSERT_TRUE(store->flush());
  // The changed entry is a copy in the write buffer, so page 4 shows 0x01 until the next flush.
  // The refused 0x40 leaves no trace: the page ends with 0x21.
  ASSERT_TRUE(store->set_flags(k, 0x20));
  EXPECT_EQ(page_on_disk(4).at(0).type_flags, 0x01);
  EXPECT_EQ(store->write_buffer_size(), 1u);
  // Deleted in the write buffer: false although the page still has it live.
  EXPECT_FALSE(store->set_flags(k, 0x40));
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(page_on_disk(4).at(0).type_flags, 0x21);
}

TEST_F(StoreViews, RemoveKeysMarksEachLiveKeyOnce) {
  auto store = create();
  const core::Bytes a = random_key(1), b = random_key(2);
  ASSERT_TRUE(store->insert(entry(a, 70000, 10, 0x02)));
  ASSERT_TRUE(store->insert(entry(b, 70100)));
  ASSERT_TRUE(store->flush());
  // The second a finds its key already deleted and key 9 was never stored, so only one removal
  // counts. The deleted entry keeps its kind and offset: 0x02 becomes 0x22, still at 70000.
  EXPECT_EQ(store->remove_keys(std::vector<core::Bytes>{a, a, random_key(9)}), 1u);
  EXPECT_EQ(store->entry_count(), 1u);
  auto view = store->view_cell()->load();
  EXPECT_FALSE(view->get(a));
  EXPECT_EQ(view->get_including_deleted(a)->type_flags, 0x22);
  EXPECT_EQ(view->get_including_deleted(a)->offset, 70000u);
  // Forces the count below the number of live keys. Removing b must leave it at 0 and not wrap the
  // unsigned value around.
  store->set_entry_count(0);
  EXPECT_EQ(store->remove_keys(std::vector<core::Bytes>{b}), 1u);
  EXPECT_EQ(store->entry_count(), 0u);
}

TEST_F(StoreViews, AReaderKeepsTheViewItLoaded) {
  auto store = create();
  const core::Bytes a = random_key(1), b = random_key(2);
  ASSERT_TRUE(store->insert(entry(a, 70000)));
  auto old_view = store->view_cell()->load();
  ASSERT_TRUE(store->insert(entry(a, 71000)));
  ASSERT_TRUE(store->insert(entry(b, 72000)));
  ASSERT_TRUE(store->flush());
  ASSERT_EQ(store->remove_keys(std::vector<core::Bytes>{a}), 1u);
  // These 1990 inserts cause several flushes while the old view is held; it must still show only a
  // at its first offset. The new view counts them plus b, which makes 1991.
  for (std::uint64_t i = 10; i < 2000; ++i) ASSERT_TRUE(store->insert(entry(random_key(i), 80000 + i)));

  EXPECT_EQ(old_view->get(a)->offset, 70000u);
  EXPECT_FALSE(old_view->get(b));
  EXPECT_FALSE(old_view->get(random_key(10)));
  EXPECT_EQ(old_view->count_live({}), 1u);
  auto now = store->view_cell()->load();
  EXPECT_FALSE(now->get(a));
  EXPECT_EQ(now->get(b)->offset, 72000u);
  EXPECT_EQ(now->count_live({}), 1991u);
}

TEST_F(StoreViews, ConcurrentReadersSeeAGrowingPrefix) {
  // Keys are inserted in order; any view a reader loads must hold exactly a
  // prefix of them, with the right offsets, across buffer growth and flushes.
  auto store = create(1, 600000);
  constexpr std::uint64_t kKeys = 3000;
  std::vector<core::Bytes> keys;
  for (std::uint64_t i = 0; i < kKeys; ++i) keys.push_back(random_key(i));
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> checks{0};
  auto cell = store->view_cell();
  auto reader = [&] {
    while (!done.load()) {
      auto view = cell->load();
      // The binary search assumes that the found keys form a prefix, so by itself it could miss a
      // gap. The loop after it tests this by probing each seventh key on both sides of the
      // boundary.
      std::uint64_t lo = 0, hi = kKeys;  // find the prefix length
      while (lo < hi) {
        std::uint64_t mid = (lo + hi) / 2;
        if (view->locate(keys[mid])) lo = mid + 1; else hi = mid;
      }
      for (std::uint64_t i = 0; i < kKeys; i += 7) {
        auto loc = view->locate(keys[i]);
        if (i < lo) {
          ASSERT_TRUE(loc);
          ASSERT_EQ(loc->offset, 700000 + i);
        } else {
          ASSERT_FALSE(loc);
        }
      }
      // Counts the views that were checked to the end; the final check needs at least one, or the
      // test would pass without having read anything.
      checks.fetch_add(1);
    }
  };
  std::thread r1(reader), r2(reader);
  for (std::uint64_t i = 0; i < kKeys; ++i) ASSERT_TRUE(store->insert(entry(keys[i], 700000 + i)));
  done = true;
  r1.join();
  r2.join();
  EXPECT_GT(checks.load(), 0u);
}

// Attaching makes the second store publish into the cell that readers already hold, so their next
// load sees its entries and none of the first store's. Its block at 200000 takes 65536 bytes and
// ends before its tail at 300000.
TEST_F(StoreViews, AttachedCellSeesTheNewStore) {
  auto first = create();
  ASSERT_TRUE(first->insert(entry(random_key(1), 70000)));
  auto cell = first->view_cell();
  // A second store over another block of the same file, as an index rebuild makes one.
  auto second = DiskKVStore::create(raw_file(), 1, 200000, 300000, 0);
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->write_buffer_put(entry(random_key(2), 70100)));
  ASSERT_TRUE((*second)->flush());
  (*second)->attach_view_cell(cell);
  auto view = cell->load();
  EXPECT_FALSE(view->get(random_key(1)));
  EXPECT_EQ(view->get(random_key(2))->offset, 70100u);
  first->clear_write_buffer();
}

TEST_F(StoreViews, KindScansVisitLiveEntriesOfTheirKind) {
  auto store = create();
  for (std::uint64_t i = 0; i < 600; ++i) ASSERT_TRUE(store->insert(entry(random_key(i), 70000 + i, 10, std::uint8_t(i % 3))));
  // Both keys are of kind 0, which leaves 198 of its 200. Their live entries went to the pages
  // with the first 512 inserts and their deletions are in the buffer, so a scan has to let the
  // buffer override the pages.
  ASSERT_EQ(store->remove_keys(std::vector<core::Bytes>{random_key(0), random_key(3)}), 2u);
  auto view = store->view_cell()->load();
  EXPECT_EQ(view->count_live(0), 198u);
  EXPECT_EQ(view->count_live(1), 200u);
  EXPECT_EQ(view->count_live({}), 598u);
  auto twos = view->entries_of_kind(2);
  ASSERT_EQ(twos.size(), 200u);
  for (const KvEntry& e : twos) EXPECT_EQ(e.kind(), 2);
}

}  // namespace
}  // namespace zarndb::kv
