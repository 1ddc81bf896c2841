// DiskKVStore::load_pages, the whole-block write of the index rebuild: every
// page is written (stale bytes in the block are gone), each entry lands in its
// bucket's page with the bytes an ordinary flush gives, entries of a full page
// stay buffered, and a failed write keeps everything in memory and marks the
// store for a rebuild.

#include <gtest/gtest.h>

#include "kv_store_fixture.h"
#include "zarndb-lib/engine/kv/kv_stages.h"

namespace zarndb::kv {
namespace {

using testing::entry;
using testing::kBlockOffset;
using testing::key_in_bucket;
using testing::kHotTail;
using testing::kStage0Buckets;
using testing::random_key;

class StoreLoadPages : public testing::StoreTest {
 protected:
  // The block full of bytes that parse as no page, as an old index would leave.
  void fill_block_with_garbage() {
    auto f = raw_file();
    ASSERT_TRUE(f->write_all_at(core::Bytes(kStage0Buckets * 1450, 0xAB), kBlockOffset));
  }
  std::unique_ptr<DiskKVStore> create_deferred() {
    auto s = DiskKVStore::create(fault_file(), 1, kBlockOffset, kHotTail, 0, PageInit::Deferred);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }
  static std::vector<KvEntryRef> refs_of(const std::vector<KvEntry>& entries) {
    std::vector<KvEntryRef> refs;
    for (const KvEntry& e : entries) refs.push_back({e.key, e.offset, e.total_length, e.type_flags});
    return refs;
  }
};

TEST_F(StoreLoadPages, WritesEveryPageAsAFlushWouldAndKeepsTheOverflowBuffered) {
  fill_block_with_garbage();
  std::vector<KvEntry> entries;
  for (std::uint64_t i = 0; i < 600; ++i) entries.push_back(entry(random_key(i), 100000 + i, 3));
  // 40 more keys for bucket 7: it overflows.
  for (std::uint64_t i = 0; i < 40; ++i) entries.push_back(entry(key_in_bucket(7, kStage0Buckets, i), 200000 + i, 1));
  entries.back().type_flags |= kDeletedFlag;

  auto store = create_deferred();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->load_pages(refs_of(entries)));
  std::vector<std::size_t> per_bucket(kStage0Buckets, 0);
  for (const KvEntry& e : entries) ++per_bucket[store->bucket_for(e.key)];
  std::size_t overflow = 0;
  for (std::size_t n : per_bucket) overflow += n > kPageCapacity ? n - kPageCapacity : 0;
  ASSERT_GE(overflow, 8u);
  EXPECT_EQ(store->entry_count(), entries.size());
  EXPECT_EQ(store->write_buffer_size(), overflow);
  EXPECT_FALSE(store->needs_rebuild());

  // On disk: every page valid, holding just the entries of its bucket, in the
  // order given, byte for byte what KvPage::serialize makes of them.
  std::size_t on_pages = 0;
  for (std::uint64_t b = 0; b < kStage0Buckets; ++b) {
    std::vector<KvEntry> mine;
    for (const KvEntry& e : entries)
      if (store->bucket_for(e.key) == b && mine.size() < kPageCapacity) mine.push_back(e);
    auto f = raw_file();
    core::Bytes image(1450);
    ASSERT_TRUE(f->read_exact_at(image, kBlockOffset + b * 1450));
    if (mine.empty()) {
      EXPECT_EQ(image, core::Bytes(1450, 0)) << "bucket " << b;
    } else {
      EXPECT_EQ(image, KvPage::serialize(mine, 32)) << "bucket " << b;
    }
    on_pages += mine.size();
  }
  EXPECT_EQ(on_pages + overflow, entries.size());

  // The view finds every entry, the buffered ones included; deleted stays deleted.
  auto view = store->view_cell()->load();
  for (const KvEntry& e : entries) {
    auto got = view->get_including_deleted(e.key);
    ASSERT_TRUE(got) << e.offset;
    EXPECT_EQ(got->offset, e.offset);
    EXPECT_EQ(got->type_flags, e.type_flags);
  }
  EXPECT_FALSE(view->get(entries.back().key));

  // The flush the rebuild follows with keeps the overflow and asks for growth.
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(store->write_buffer_size(), overflow);
  EXPECT_EQ(store->take_pending_expansion(), 1u);

  // A reopen reads what was written.
  store.reset();
  auto reopened = reopen();
  ASSERT_TRUE(reopened);
  EXPECT_FALSE((*reopened)->needs_rebuild());
  for (std::uint64_t i = 0; i < 600; ++i) EXPECT_EQ((*reopened)->load_entry(random_key(i))->offset, 100000 + i);
}

TEST_F(StoreLoadPages, FailedWriteKeepsEveryEntryAndMarksTheStore) {
  fill_block_with_garbage();
  std::vector<KvEntry> entries;
  for (std::uint64_t i = 0; i < 300; ++i) entries.push_back(entry(random_key(i), 5000 + i, 1));
  auto store = create_deferred();
  ASSERT_TRUE(store);
  plan_->fail_writes = true;
  EXPECT_FALSE(store->load_pages(refs_of(entries)));
  plan_->fail_writes = false;
  EXPECT_TRUE(store->needs_rebuild());
  EXPECT_EQ(store->entry_count(), entries.size());
  EXPECT_EQ(store->write_buffer_size(), entries.size());
  auto view = store->view_cell()->load();
  for (const KvEntry& e : entries) ASSERT_EQ(view->get(e.key)->offset, e.offset);
  // Every later hot tail tells the next open to rebuild.
  ASSERT_TRUE(store->save_hot_tail_forced());
  EXPECT_FALSE(hot_tail_on_disk());
  store->clear_write_buffer();
}

}  // namespace
}  // namespace zarndb::kv
