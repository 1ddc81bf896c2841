// Creating, opening, looking up and dropping a store.

#include <gtest/gtest.h>

#include "kv_store_fixture.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::kv {
namespace {

using testing::entry;
using testing::key_in_bucket;
using testing::kBlockOffset;
using testing::kHotTail;
using testing::random_key;

// Follows a store through creation, reopening and destruction on the same file. What one instance
// leaves in its pages and hot tail must be found by the next, so a test usually closes the first
// store before it changes the file or opens it again. Opening checks the format version, the
// length of the file and the checksum of each page. A bad page does not stop the open but asks for
// a rebuild, while a wrong version or a short file fails it.
class StoreLifecycle : public testing::StoreTest {};

TEST_F(StoreLifecycle, CreateWritesWholeEmptyPagesOnly) {
  {
    // The 0xEE bytes make untouched space visible. Create writes 45 * 1450 = 65250 zero bytes; the
    // last 286 bytes of the 65536-byte block must keep the old pattern.
    auto f = raw_file();
    ASSERT_TRUE(f->write_all_at(core::Bytes(70000, 0xEE), 0));
  }
  logging::Capture logs;
  auto store = create();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->bucket_count(), 45u);
  EXPECT_EQ(store->kv_block_length(), 65536u);
  EXPECT_EQ(store->entry_count(), 0u);
  EXPECT_FALSE(store->needs_rebuild());
  auto f = raw_file();
  core::Bytes block(65536);
  ASSERT_TRUE(f->read_exact_at(block, kBlockOffset));
  EXPECT_TRUE(std::all_of(block.begin(), block.begin() + 65250, [](auto b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(block.begin() + 65250, block.end(), [](auto b) { return b == 0xEE; }));
  auto records = logs.records();
  auto it = std::ranges::find_if(records, [](auto& r) { return r.message == "DiskKVStore::create"; });
  ASSERT_NE(it, records.end());
  EXPECT_EQ(it->get("bucket_count"), "45");
  EXPECT_EQ(it->get("psize"), "1450");
  EXPECT_EQ(it->get("pages_bytes"), "65250");
  EXPECT_EQ(it->get("max_entries"), "1440");
}

// A stage of 12 is lowered to 9 before the bucket count is derived, and the log shows the lowered
// value. An unknown hash algorithm is not replaced by a default but makes create fail.
TEST_F(StoreLifecycle, StageAboveNineIsNine) {
  logging::Capture logs;
  auto store = DiskKVStore::create(std::make_unique<testing::NullFile>(), 1, kBlockOffset, 1ull << 40, 12);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->stage(), 9u);
  EXPECT_EQ((*store)->bucket_count(), 5924092u);
  auto records = logs.records();
  auto it = std::ranges::find_if(records, [](auto& r) { return r.message == "DiskKVStore::create"; });
  ASSERT_NE(it, records.end());
  EXPECT_EQ(it->get("stage"), "9");
  auto h64 = DiskKVStore::create(std::make_unique<testing::NullFile>(), 3, kBlockOffset, kHotTail, 0);
  ASSERT_TRUE(h64);
  // Pages are larger for algorithm 3: 26 * 2474 = 64324 bytes fit into 65536, and a 27th page
  // would not.
  EXPECT_EQ((*h64)->bucket_count(), 26u);
  EXPECT_EQ((*h64)->page_size(), 2474u);
  auto unknown = DiskKVStore::create(std::make_unique<testing::NullFile>(), 9, kBlockOffset, kHotTail, 0);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(core::EngineError::Kind::InvalidHashAlgorithm));
}

TEST_F(StoreLifecycle, ReopenFindsPagesAndHotTail) {
  auto store = create();
  ASSERT_TRUE(store);
  for (std::uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(store->insert(entry(random_key(i), 70000 + i, 50, 1)));
  ASSERT_TRUE(store->flush());
  for (std::uint64_t i = 100; i < 110; ++i) ASSERT_TRUE(store->insert(entry(random_key(i), 70000 + i, 50, 2)));
  // Key 100 is now in the hot log twice, so 11 records become 10 writes in the saved tail. The
  // later offset, 99999, has to win after reopening.
  ASSERT_TRUE(store->insert(entry(random_key(100), 99999, 51, 2)));  // a repeated hot key
  store->set_voids({{90000, 64}});
  ASSERT_TRUE(store->save_hot_tail());
  EXPECT_EQ(store->hot_log_size(), 0u);

  auto tail = hot_tail_on_disk();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->writes.size(), 10u);
  EXPECT_EQ(tail->voids, (std::vector<VoidRange>{{90000, 64}}));

  logging::Capture logs;
  auto again = reopen();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE((*again)->needs_rebuild());
  EXPECT_EQ(logs.count("KV bucket page failed CRC on open — triggering dirty startup"), 0u);
  // The open adds up both sources: 100 entries counted on the pages and 10 from the hot tail.
  EXPECT_EQ((*again)->entry_count(), 110u);
  auto view = (*again)->view_cell()->load();
  for (std::uint64_t i = 0; i < 110; ++i) {
    auto found = view->get(random_key(i));
    ASSERT_TRUE(found) << i;
    EXPECT_EQ(found->offset, i == 100 ? 99999u : 70000 + i);
  }
  EXPECT_EQ(view->count_live(1), 100u);
  EXPECT_EQ(view->count_live(2), 10u);
  EXPECT_EQ((*again)->load_entry(random_key(5))->offset, 70005u);
}

// The version is checked before the file is touched. Otherwise the empty file would give an
// end-of-file error, as in the next test, instead of one whose code is the rejected version.
TEST_F(StoreLifecycle, OpenRejectsOtherKvVersionsBeforeReading) {
  for (std::uint8_t version : {0, 2}) {
    // An empty file: reading any page would fail differently.
    auto r = DiskKVStore::open(raw_file(), 1, kBlockOffset, kHotTail, 0, {}, version);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(core::EngineError::Kind::InvalidEntryVersion));
    EXPECT_EQ(r.error().code(), version);
  }
}

TEST_F(StoreLifecycle, OpenOfAFileEndingInsideTheBlockFails) {
  { ASSERT_TRUE(create()); }
  // Cuts the file inside the block, whose pages need 65250 bytes. The missing pages are an error
  // and are not taken as empty ones.
  ASSERT_TRUE(raw_file()->truncate(30000));
  auto r = reopen();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::EngineError::Kind::UnexpectedEof));
}

TEST_F(StoreLifecycle, BadPageAtOpenStillCountsAndAsksForRebuild) {
  const core::Bytes k1 = key_in_bucket(7, 45, 1), k2 = key_in_bucket(7, 45, 2);
  {
    auto store = create();
    ASSERT_TRUE(store->insert(entry(k1, 70000)));
    ASSERT_TRUE(store->insert(entry(k2, 70100)));
    ASSERT_TRUE(store->flush());
  }
  // Damages page 7 behind its slot count. The checksum fails, but the count of 2 is still read and
  // added, while the view serves nothing from that page.
  flip_byte(kBlockOffset + 7 * 1450 + 200);
  logging::Capture logs;
  auto r = reopen();
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)->needs_rebuild());
  EXPECT_EQ((*r)->entry_count(), 2u);  // the header's slot count
  auto records = logs.records();
  auto warned = std::ranges::count_if(records, [](auto& rec) {
    return rec.message == "KV bucket page failed CRC on open — triggering dirty startup" && rec.get("bucket") == "7";
  });
  EXPECT_EQ(warned, 1);
  EXPECT_FALSE((*r)->view_cell()->load()->get(k1));
}

TEST_F(StoreLifecycle, LoadEntryPrefersTheWriteBuffer) {
  const core::Bytes k = key_in_bucket(3, 45, 1);
  auto store = create();
  ASSERT_TRUE(store->insert(entry(k, 70000)));
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(store->load_entry(k)->offset, 70000u);
  // The removal puts a deleted entry into the write buffer and does not touch the page. Lookups
  // have to stop at that entry, or the older live one below it would come back.
  ASSERT_EQ(store->remove_keys(std::vector<core::Bytes>{k}), 1u);
  EXPECT_FALSE(store->load_entry(k));  // the page still holds it live
}

// With an empty buffer the destructor must not write at all. With one buffered entry it flushes,
// and the last check finds that entry on the pages and not merely in the hot tail.
TEST_F(StoreLifecycle, DropFlushesOnlyANonEmptyBuffer) {
  {
    auto store = create();
    ASSERT_TRUE(store->insert(entry(random_key(1), 70000)));
    ASSERT_TRUE(store->flush());
    const auto writes = plan_->writes.load();
    store.reset();
    EXPECT_EQ(plan_->writes.load(), writes);
  }
  {
    auto store = reopen();
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->insert(entry(random_key(2), 70100)));
  }
  auto store = reopen();
  ASSERT_TRUE(store);
  EXPECT_TRUE((*store)->view_cell()->load()->get_from_pages(random_key(2), false));
}

}  // namespace
}  // namespace zarndb::kv
