/*
 * Checks how a KvReadView answers lookups from two layers, the write buffer first and the bucket
 * pages below it, and how views are published. Tests build views from page images, or take them
 * from a live WriteBuffer to show that an old view does not change. The last two cover the cell
 * that holds the current view and the cache that readers keep in front of it.
 */
#include "zarndb-lib/engine/kv/kv_read_view.h"

#include <gtest/gtest.h>

#include <map>

#include "kv_test_util.h"
#include "zarndb-lib/engine/kv/kv_page.h"
#include "zarndb-lib/engine/kv/kv_page_table.h"
#include "zarndb-lib/engine/kv/nvt.h"
#include "zarndb-lib/engine/kv/write_buffer.h"

namespace zarndb::kv {
namespace {

using testing::entry;
using testing::key_in_bucket;

constexpr std::uint64_t kBuckets = 4;

std::shared_ptr<const NVT> hash_nvt(std::uint64_t n) { return std::make_shared<const NVT>(ValueConverter::hash(), n); }

// An all-zero page parses as empty, so these images need no serialize call.
std::vector<core::Bytes> empty_images(std::uint64_t n) {
  return std::vector<core::Bytes>(n, core::Bytes(1450, 0));
}

std::map<core::Bytes, KvLocation> live_entries(const KvReadView& view, std::optional<std::uint8_t> kind = {}) {
  std::map<core::Bytes, KvLocation> out;
  view.for_each_live(kind, [&](core::ByteView key, const KvLocation& loc) {
    // A key present in both buffer and page, or in two slots, must be visited once; emplace
    // refuses the second visit and fails the test.
    bool inserted = out.emplace(core::Bytes(key.begin(), key.end()), loc).second;
    EXPECT_TRUE(inserted) << "visited twice";
  });
  return out;
}

TEST(KvReadView, WriteBufferEntryWinsOverPage) {
  core::Bytes k = key_in_bucket(1, kBuckets, 1);
  auto images = empty_images(kBuckets);
  KvEntry on_page = entry(k, 100, 10, 0x01);
  images[1] = KvPage::serialize(std::span(&on_page, 1), 32);
  // Flag 0x20 marks a deletion, so 0x21 is a deleted entry of kind 1. It must hide the live page
  // entry at offset 100, or a deleted key would come back; only get_from_pages, which skips the
  // buffer, still finds it.
  auto view = KvReadView::build({entry(k, 200, 20, 0x21)}, hash_nvt(kBuckets), kBuckets, 1, 1, images);
  EXPECT_FALSE(view->get(k));
  ASSERT_TRUE(view->get_including_deleted(k));
  EXPECT_EQ(view->get_including_deleted(k)->offset, 200u);
  EXPECT_EQ(view->get_from_pages(k, false)->offset, 100u);
  EXPECT_TRUE(live_entries(*view).empty());

  auto live = KvReadView::build({entry(k, 300, 30, 0x01)}, hash_nvt(kBuckets), kBuckets, 1, 1, images);
  auto seen = live_entries(*live, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.begin()->second.offset, 300u);
  EXPECT_TRUE(live_entries(*live, 0).empty());
}

TEST(KvReadView, DuplicateSlotsAndBadPages) {
  core::Bytes k = key_in_bucket(2, kBuckets, 7);
  core::Bytes lost = key_in_bucket(3, kBuckets, 8);
  auto images = empty_images(kBuckets);
  // The deleted slot comes first. get passes over it and finds offset 2, while
  // get_including_deleted stops at the first slot with the key, offset 1.
  std::vector<KvEntry> slots = {entry(k, 1, 1, 0x20), entry(k, 2, 2, 0x00)};
  images[2] = KvPage::serialize(slots, 32);
  KvEntry l = entry(lost, 5);
  images[3] = KvPage::serialize(std::span(&l, 1), 32);
  images[3][20] ^= 1;  // CRC no longer matches
  auto view = KvReadView::build({}, hash_nvt(kBuckets), kBuckets, 1, 0, images);
  EXPECT_EQ(view->get(k)->offset, 2u);
  EXPECT_EQ(view->get_including_deleted(k)->offset, 1u);
  // A page with a bad CRC counts as empty: its keys are absent, and the other buckets still
  // answer.
  EXPECT_FALSE(view->get_including_deleted(lost));
  auto seen = live_entries(*view);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.at(k).offset, 2u);
}

TEST(KvReadView, BucketsBeyondTheViewAreAbsent) {
  // The NVT knows 8 buckets, the view only 4 pages.
  core::Bytes high = key_in_bucket(6, 8, 1);
  // The NVT sends this key to bucket 6, past the view's last page, so the view has to compare the
  // bucket with its own page count before reading.
  auto view = KvReadView::build({}, hash_nvt(8), 4, 1, 0, empty_images(4));
  EXPECT_FALSE(view->get(high));
  auto none = KvReadView::build({}, hash_nvt(0), 0, 1, 0, {});
  EXPECT_FALSE(none->get(key_in_bucket(0, 1, 1)));
  EXPECT_EQ(none->count_live({}), 0u);
}

TEST(KvReadView, KeysOfOtherLengthsNeverMatchPages) {
  core::Bytes k = key_in_bucket(0, kBuckets, 3);
  auto images = empty_images(kBuckets);
  KvEntry e = entry(k, 9);
  images[0] = KvPage::serialize(std::span(&e, 1), 32);
  auto view = KvReadView::build({}, hash_nvt(kBuckets), kBuckets, 1, 0, images);
  EXPECT_TRUE(view->get(k));
  // The short key shares its first 8 bytes with k and so lands in the same bucket; only the length
  // keeps it from matching.
  EXPECT_FALSE(view->get(core::ByteView(k).first(31)));
}

// A view answers from the write buffer as it was at publication, however the
// buffer changes afterwards (also when it moves to a bigger log).
TEST(WriteBufferSnapshots, OldViewsKeepTheirAnswers) {
  WriteBuffer wb;
  auto nvt = hash_nvt(kBuckets);
  auto pages = std::make_shared<const PageTable>(kBuckets);
  // A view keeps the log together with the record count of that moment. Later puts add records
  // past that count, which is why v1 still gives offset 10 after the key is put again with 11.
  auto snapshot = [&] {
    return std::make_shared<const KvReadView>(wb.log(), wb.record_count(), nvt, kBuckets, pages, 1, 0);
  };
  core::Bytes a = testing::random_key(1), b = testing::random_key(2);
  wb.put(entry(a, 10));
  auto v1 = snapshot();
  wb.put(entry(a, 11));
  wb.put(entry(b, 20, 100, 0x20));
  auto v2 = snapshot();
  for (std::uint64_t i = 0; i < 5000; ++i) wb.put(entry(testing::random_key(100 + i), i));  // several regrowths
  wb.put(entry(a, 12, 100, 0x20));
  auto v3 = snapshot();

  EXPECT_EQ(v1->get(a)->offset, 10u);
  EXPECT_FALSE(v1->get_including_deleted(b));
  EXPECT_FALSE(v1->get(testing::random_key(100)));
  EXPECT_EQ(v1->write_buffer_size(), 1u);
  EXPECT_EQ(v2->get(a)->offset, 11u);
  EXPECT_FALSE(v2->get(b));
  EXPECT_TRUE(v2->get_including_deleted(b)->deleted());
  EXPECT_FALSE(v3->get(a));
  // Key 4099 was put with i = 4099 - 100 = 3999 as its offset.
  EXPECT_EQ(v3->get(testing::random_key(4099))->offset, 3999u);
  // Sizes count distinct keys, not puts: a, b and 5000 others. Both a and b end up deleted, which
  // leaves 5000 live.
  EXPECT_EQ(v3->write_buffer_size(), 5002u);
  EXPECT_EQ(live_entries(*v3).size(), 5000u);
  EXPECT_EQ(wb.size(), 5002u);
  EXPECT_EQ(wb.entries().size(), 5002u);
}

TEST(KvViewSlot, LoadSeesWholeViewsAndVersionGrows) {
  auto cell = make_view_cell();
  // A cell made without a view loads null, so readers must expect that before the first store.
  EXPECT_EQ(cell->load(), nullptr);
  std::uint64_t v0 = cell->version();
  auto view = KvReadView::build({entry(testing::random_key(1), 5)}, hash_nvt(1), 1, 1, 1, empty_images(1));
  cell->store(view);
  EXPECT_EQ(cell->load(), view);
  EXPECT_GT(cell->version(), v0);
}

TEST(KvViewCache, ReloadsOnlyWhenANewerViewWasStored) {
  auto first = KvReadView::build({}, hash_nvt(1), 1, 1, 0, empty_images(1));
  // Both views have the same content, so the comparisons below tell them apart by pointer alone.
  auto second = KvReadView::build({}, hash_nvt(1), 1, 1, 0, empty_images(1));
  auto cell = make_view_cell(first);
  KvViewCache cache(cell);
  EXPECT_EQ(cache.get(), first);
  EXPECT_EQ(cache.get().get(), cache.get().get());
  // The cache gets no call about the new view; its next get has to notice the store by itself.
  cell->store(second);
  EXPECT_EQ(cache.get(), second);
}

}  // namespace
}  // namespace zarndb::kv
