// A page found damaged (at open; flushes merge good pages from memory) is
// reset by the next flush that touches it; the file must then make the next
// open rebuild the index, even if the process dies right after the reset.

#include <gtest/gtest.h>

#include "kv_store_fixture.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::kv {
namespace {

using testing::entry;
using testing::key_in_bucket;
using testing::kBlockOffset;
using testing::kHotTail;

class RebuildMarker : public testing::StoreTest {
 protected:
  // Damages the page of `bucket` and opens the store again, as a restart does.
  std::unique_ptr<DiskKVStore> damage_and_reopen(std::unique_ptr<DiskKVStore> store, std::uint64_t bucket) {
    store.reset();
    flip_byte(kBlockOffset + bucket * 1450 + 30);
    auto f = fault_file();
    std::vector<KvEntry> hot;
    if (auto tail = HotTail::read_at(*f, kHotTail, 32)) hot = tail->writes;
    auto s = DiskKVStore::open(std::move(f), 1, kBlockOffset, kHotTail, 0, std::move(hot), 1);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }
};

TEST_F(RebuildMarker, ResetPageInvalidatesTheHotTailForGood) {
  auto store = create();
  const core::Bytes old_key = key_in_bucket(3, 45, 1), new_key = key_in_bucket(3, 45, 2);
  ASSERT_TRUE(store->insert(entry(old_key, 70000)));
  ASSERT_TRUE(store->flush());
  ASSERT_TRUE(hot_tail_on_disk());
  store = damage_and_reopen(std::move(store), 3);
  ASSERT_TRUE(store);

  logging::Capture logs;
  store->set_transaction_depth(1);  // no hot-tail rewrite after the flush
  ASSERT_TRUE(store->insert(entry(new_key, 70100)));
  ASSERT_TRUE(store->flush());
  auto records = logs.records();
  auto resets = std::ranges::count_if(records, [](auto& r) {
    return r.message.starts_with("Corrupt KV page at bucket 3: Corrupt entry at offset 0: page CRC mismatch") &&
           r.message.ends_with(". Resetting.");
  });
  EXPECT_EQ(resets, 1);
  EXPECT_TRUE(store->needs_rebuild());
  // The page holds only this flush's entry, and the hot tail reads as absent.
  auto page = page_on_disk(3);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].key, new_key);
  EXPECT_FALSE(hot_tail_on_disk());

  // Every later hot-tail write keeps it that way.
  store->set_transaction_depth(0);
  ASSERT_TRUE(store->insert(entry(key_in_bucket(8, 45, 1), 70200)));
  ASSERT_TRUE(store->save_hot_tail());
  EXPECT_FALSE(hot_tail_on_disk());
  ASSERT_TRUE(store->flush());
  EXPECT_FALSE(hot_tail_on_disk());
  ASSERT_TRUE(store->save_hot_tail_forced());
  EXPECT_FALSE(hot_tail_on_disk());
}

TEST_F(RebuildMarker, MarkerIsOnDiskBeforeThePageIsReset) {
  auto store = create();
  const core::Bytes k = key_in_bucket(3, 45, 1);
  ASSERT_TRUE(store->insert(entry(k, 70000)));
  ASSERT_TRUE(store->flush());
  store = damage_and_reopen(std::move(store), 3);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->insert(entry(key_in_bucket(3, 45, 2), 70100)));
  // The process "dies" on the write that resets the page: only the marker
  // (written and synced first) gets through.
  plan_->write_budget = 18 + 46 + 1;  // marker with one buffered entry, not the zero page
  EXPECT_FALSE(store->flush());
  plan_->write_budget = -1;
  EXPECT_FALSE(hot_tail_on_disk());
  store->clear_write_buffer();
}

TEST_F(RebuildMarker, FlushToPagesResetsQuietly) {
  auto store = create();
  ASSERT_TRUE(store->insert(entry(key_in_bucket(5, 45, 1), 70000)));
  ASSERT_TRUE(store->flush());
  store = damage_and_reopen(std::move(store), 5);
  ASSERT_TRUE(store);
  logging::Capture logs;
  ASSERT_TRUE(store->bulk_insert({entry(key_in_bucket(5, 45, 2), 70100)}));
  ASSERT_TRUE(store->flush_to_pages());
  EXPECT_TRUE(store->needs_rebuild());
  auto records = logs.records();
  EXPECT_EQ(std::ranges::count_if(records, [](auto& r) { return r.message.starts_with("Corrupt KV page"); }), 0);
  EXPECT_FALSE(hot_tail_on_disk());
}

}  // namespace
}  // namespace zarndb::kv
