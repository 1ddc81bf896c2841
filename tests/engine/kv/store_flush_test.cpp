// Inserting, the 512-entry thresholds, flushing, overflow and growth.

#include <gtest/gtest.h>

#include <random>

#include "kv_store_fixture.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::kv {
namespace {

using testing::entry;
using testing::key_in_bucket;
using testing::kBlockOffset;
using testing::kHotTail;
using testing::random_key;

// Fills stores with chosen keys and checks when entries move from memory to disk. Inserts collect
// in the write buffer and hot log until a flush merges them into bucket pages of 32 entries. What
// a full page can't take stays buffered, is saved in the hot tail and leaves a request for the
// next stage. The caller serves that request with finalize_expansion, unless the block already has
// room and the flush grows it itself. The plan_ counters show how much I/O a step cost, and views
// from the store's cell must find entries wherever they are held.
class StoreFlush : public testing::StoreTest {};

// Keys of bucket 0 at stage 0 that spread over several buckets at stage 1.
core::Bytes spread_key_in_bucket0(std::uint64_t salt) {
  // The remainder keeps the big-endian prefix in the lowest 45th of the 64-bit range, which is the
  // share of bucket 0 among 45. Split into 361 buckets, that same share covers about eight, so a
  // bucket that overflows at stage 0 fits after growth.
  core::Bytes key = random_key(salt);
  std::uint64_t prefix = core::load_u64be(key.data()) % (std::numeric_limits<std::uint64_t>::max() / 45);
  core::store_u64be(key.data(), prefix);
  return key;
}

// Returns the first record with exactly this message, or null. The pointer refers into the
// caller's vector, so that vector must outlive it, and callers check for null before reading
// fields.
const logging::Record* find_record(const std::vector<logging::Record>& records, std::string_view message) {
  auto it = std::ranges::find_if(records, [&](auto& r) { return r.message == message; });
  return it == records.end() ? nullptr : &*it;
}

// The salt fixes the key, so random_key(i) gives the same key again when the entries are looked
// up. The first 511 inserts must be readable through the view without costing a write or a sync.
TEST_F(StoreFlush, NothingIsWrittenBefore512ThenHotTailAndFlush) {
  int flushes = 0;
  set_flush_duration_observer([&](double seconds) {
    EXPECT_GE(seconds, 0.0);
    ++flushes;
  });
  auto store = create();
  store->set_voids({{80000, 100}, {90000, 200}});
  // Taken after create, which writes the empty pages itself, so the comparison covers the inserts
  // alone.
  const auto writes = plan_->writes.load(), syncs = plan_->syncs.load();
  for (std::uint64_t i = 0; i < 511; ++i) ASSERT_TRUE(store->insert(entry(random_key(i), 70000 + i)));
  EXPECT_EQ(plan_->writes.load(), writes);
  EXPECT_EQ(plan_->syncs.load(), syncs);
  EXPECT_EQ(store->hot_log_size(), 511u);
  EXPECT_EQ(store->write_buffer_size(), 511u);
  EXPECT_EQ(store->view_cell()->load()->get(random_key(510))->offset, 70510u);

  // The 512th entry reaches the threshold inside insert, without an explicit flush. Buffer and hot
  // log are empty afterwards, and the saved tail carries only the two voids because the entries
  // are now on pages.
  ASSERT_TRUE(store->insert(entry(random_key(511), 70511)));
  EXPECT_EQ(store->write_buffer_size(), 0u);
  EXPECT_EQ(store->hot_log_size(), 0u);
  EXPECT_EQ(store->entry_count(), 512u);
  EXPECT_EQ(flushes, 1);
  auto tail = hot_tail_on_disk();
  ASSERT_TRUE(tail);
  EXPECT_TRUE(tail->writes.empty());
  EXPECT_EQ(tail->voids.size(), 2u);
  auto view = store->view_cell()->load();
  // Looks in the pages alone; a plain get could also be answered from the write buffer and would
  // not prove that the merge happened.
  for (std::uint64_t i = 0; i < 512; ++i) ASSERT_EQ(view->get_from_pages(random_key(i), false)->offset, 70000 + i);
  // The observer captures the local counter by reference, so it is removed before that counter
  // goes out of scope.
  set_flush_duration_observer({});
}

// The flush still empties the buffer, as it does at depth 0, but at depth 1 the saved tail lists
// the 512 entries too instead of leaving them to the pages.
TEST_F(StoreFlush, InsideATransactionTheHotTailKeepsItsEntries) {
  auto store = create();
  store->set_transaction_depth(1);
  for (std::uint64_t i = 0; i < 512; ++i) ASSERT_TRUE(store->insert(entry(random_key(i), 70000 + i)));
  EXPECT_EQ(store->write_buffer_size(), 0u);
  auto tail = hot_tail_on_disk();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->writes.size(), 512u);
}

// The count follows keys while the hot log follows inserts: storing a twice gives one entry but
// two log records, and the view returns the later offset.
TEST_F(StoreFlush, EntryCountCountsNewKeysOnly) {
  auto store = create();
  const core::Bytes a = random_key(1), b = random_key(2);
  ASSERT_TRUE(store->insert(entry(a, 70000)));
  ASSERT_TRUE(store->insert(entry(a, 70100)));
  EXPECT_EQ(store->entry_count(), 1u);
  EXPECT_EQ(store->hot_log_size(), 2u);
  EXPECT_EQ(store->view_cell()->load()->get(a)->offset, 70100u);
  ASSERT_TRUE(store->insert(entry(b, 70200)));
  ASSERT_TRUE(store->flush());
  ASSERT_EQ(store->remove_keys(std::vector<core::Bytes>{b}), 1u);
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(store->entry_count(), 1u);
  // Known to the view only as deleted: not a new key.
  ASSERT_TRUE(store->insert(entry(b, 70300)));
  EXPECT_EQ(store->entry_count(), 1u);
  EXPECT_EQ(store->view_cell()->load()->get(b)->offset, 70300u);
}

// The first flush puts two keys on page 0 and leaves 30 free slots. Of the next 512 keys for that
// bucket 30 fit, so 512 - 30 = 482 overflow. Stage 1 needs 361 pages of 1450 bytes, 523450 in
// total, which the 65536-byte block can't hold, so the stage stays at 0.
TEST_F(StoreFlush, FullPageOverflowStaysBufferedAndRequestsExpansion) {
  auto store = create();
  ASSERT_TRUE(store->insert(entry(key_in_bucket(0, 45, 1000), 70000)));
  ASSERT_TRUE(store->insert(entry(key_in_bucket(0, 45, 1001), 70001)));
  ASSERT_TRUE(store->flush());
  logging::Capture logs;
  for (std::uint64_t i = 0; i < 512; ++i) ASSERT_TRUE(store->insert(entry(key_in_bucket(0, 45, i), 80000 + i)));
  auto records = logs.records();
  const logging::Record* written = find_record(records, "flush: pages written");
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->get("overflow_count"), "482");
  EXPECT_EQ(written->get("modified_buckets"), "1");
  EXPECT_TRUE(logs.contains("KV block expansion needed: stage 1 requires 523450B, current block is 65536B"));
  EXPECT_TRUE(logs.contains("flush: writing overflow entries to hot tail (resize blocked)"));
  EXPECT_EQ(store->stage(), 0u);
  EXPECT_EQ(store->write_buffer_size(), 482u);
  EXPECT_EQ(page_on_disk(0).size(), 32u);
  auto tail = hot_tail_on_disk();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->writes.size(), 482u);
  auto view = store->view_cell()->load();
  // 30 of these keys are on the page and 482 only in the buffer; the view has to join both, or the
  // overflow would be invisible until the block grows.
  for (std::uint64_t i = 0; i < 512; ++i) ASSERT_EQ(view->get(key_in_bucket(0, 45, i))->offset, 80000 + i) << i;
  // Taking the request also clears it, so the second call returns nothing and one overflow is not
  // served twice.
  EXPECT_EQ(store->take_pending_expansion(), 1u);
  EXPECT_EQ(store->take_pending_expansion(), std::nullopt);

  // Replacing a key of the full page needs no free slot.
  ASSERT_TRUE(store->insert(entry(key_in_bucket(0, 45, 1000), 99000)));
  // Drops the 482 waiting entries together with the update of key 1000. The flush below then
  // carries only key 1001, which was stored second and is replaced in slot 1 of the full page.
  store->clear_write_buffer();
  ASSERT_TRUE(store->insert(entry(key_in_bucket(0, 45, 1001), 99001)));
  ASSERT_TRUE(store->flush());
  auto page = page_on_disk(0);
  ASSERT_EQ(page.size(), 32u);
  EXPECT_EQ(page[1].offset, 99001u);
  EXPECT_EQ(store->write_buffer_size(), 0u);
}

// A block that must grow physically grows only after the caller's batch; until
// then every flush takes 512 new keys. Flushing again on each insert once the
// overflow alone fills the buffer cost two syncs an insert, which stalled a
// commit of a few thousand files for minutes on a busy disk.
TEST_F(StoreFlush, WhileTheBlockWaitsToGrowEachFlushTakes512NewKeys) {
  int flushes = 0;
  set_flush_duration_observer([&](double) { ++flushes; });
  auto store = create();
  const auto syncs = plan_->syncs.load();
  constexpr std::uint64_t kInserts = 3000;
  for (std::uint64_t i = 0; i < kInserts; ++i) ASSERT_TRUE(store->insert(entry(key_in_bucket(0, 45, i), 80000 + i)));
  set_flush_duration_observer({});
  // 3000 / 512 is 5 in whole numbers, so at most 6 flushes are allowed, and at most 3 * 6 = 18
  // syncs. A flush on each insert after the first overflow would go far beyond both limits.
  EXPECT_LE(flushes, static_cast<int>(kInserts / 512) + 1);
  EXPECT_LE(plan_->syncs.load() - syncs, 3 * (kInserts / 512 + 1));
  // The page holds what fits; the rest waits in the buffer for the growth.
  EXPECT_EQ(page_on_disk(0).size(), 32u);
  EXPECT_EQ(store->stage(), 0u);
  EXPECT_EQ(store->write_buffer_size(), kInserts - 32);
  EXPECT_EQ(store->take_pending_expansion(), 1u);
  auto view = store->view_cell()->load();
  for (std::uint64_t i = 0; i < kInserts; ++i) ASSERT_EQ(view->get(key_in_bucket(0, 45, i))->offset, 80000 + i) << i;
  // Dropping a store flushes a buffer that is not empty, so the 2968 waiting entries are discarded
  // first.
  store->clear_write_buffer();
}

TEST_F(StoreFlush, AtTheLastStageOverflowFailsButKeepsTheEntries) {
  // At stage 9 the pages take 5,924,092 * 1450 = 8,589,933,400 bytes, so the tail offset of
  // 9,000,000,000 lies behind them.
  auto store = DiskKVStore::create(std::make_unique<testing::NullFile>(), 1, kBlockOffset, 9'000'000'000ull, 9);
  ASSERT_TRUE(store);
  const std::uint64_t n = (*store)->bucket_count();
  for (std::uint64_t i = 0; i < 40; ++i) ASSERT_TRUE((*store)->write_buffer_put(entry(key_in_bucket(5, n, i), 1000 + i)));
  // Bucket 5 gets 40 keys: 32 go to its page and 8 have no stage left to grow into. The flush
  // reports the error, but it must already have published a view that finds the 40 keys, and the 8
  // stay buffered.
  auto flushed = (*store)->flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message(), "IO error: KV store at maximum stage — cannot resize further");
  EXPECT_EQ((*store)->write_buffer_size(), 8u);
  auto view = (*store)->view_cell()->load();
  for (std::uint64_t i = 0; i < 40; ++i) EXPECT_TRUE(view->get(key_in_bucket(5, n, i))) << i;
  (*store)->clear_write_buffer();
}

// The block length is set to 524288, which covers the 523450 bytes of stage 1, so the flush can
// resize without asking the caller. That is why no expansion request is left and the buffer ends
// up empty.
TEST_F(StoreFlush, GrowsInPlaceWhenTheBlockHasRoom) {
  auto store = create(0, 600000);
  store->set_kv_block_length(524288);
  for (std::uint64_t i = 0; i < 30; ++i) ASSERT_TRUE(store->insert(entry(spread_key_in_bucket0(i), 700000 + i)));
  ASSERT_TRUE(store->flush());
  ASSERT_EQ(store->remove_keys(std::vector<core::Bytes>{spread_key_in_bucket0(0)}), 1u);
  // With the first 30 entries, one of them deleted since, bucket 0 now has 60 keys for 32 slots,
  // which forces the growth in the next flush.
  for (std::uint64_t i = 30; i < 60; ++i) ASSERT_TRUE(store->insert(entry(spread_key_in_bucket0(i), 700000 + i)));
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(store->stage(), 1u);
  EXPECT_EQ(store->bucket_count(), 361u);
  EXPECT_EQ(store->entry_count(), 60u);  // deleted key included
  EXPECT_EQ(store->pending_expansion(), std::nullopt);
  EXPECT_EQ(store->write_buffer_size(), 0u);
  auto view = store->view_cell()->load();
  EXPECT_EQ(view->bucket_count(), 361u);
  EXPECT_FALSE(view->get(spread_key_in_bucket0(0)));
  // Growth in place carries the deletion along: the key is hidden from get but still found as
  // deleted. It therefore counts in the 60 entries above, while the live count after reopening is
  // 59.
  EXPECT_TRUE(view->get_including_deleted(spread_key_in_bucket0(0))->deleted());
  for (std::uint64_t i = 1; i < 60; ++i) ASSERT_EQ(view->get_from_pages(spread_key_in_bucket0(i), false)->offset, 700000 + i);
  auto tail = hot_tail_on_disk(600000);
  ASSERT_TRUE(tail);
  EXPECT_TRUE(tail->writes.empty());
  store.reset();
  auto again = reopen(1, 600000);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->view_cell()->load()->count_live({}), 59u);
}

// The bare page flush leaves the other steps to its caller. 32 of 40 entries fit on page 9; the
// remaining 8 must stay in both the buffer and the hot log, so that save_hot_tail can still write
// them out.
TEST_F(StoreFlush, FlushToPagesKeepsWhatDoesNotFit) {
  auto store = create();
  std::vector<KvEntry> batch;
  for (std::uint64_t i = 0; i < 40; ++i) batch.push_back(entry(key_in_bucket(9, 45, i), 70000 + i));
  ASSERT_TRUE(store->bulk_insert(batch));
  ASSERT_TRUE(store->flush_to_pages());
  EXPECT_EQ(page_on_disk(9).size(), 32u);
  EXPECT_EQ(store->write_buffer_size(), 8u);
  // Unlike take_pending_expansion, this only reads the request and leaves it in place.
  EXPECT_EQ(store->pending_expansion(), 1u);
  EXPECT_GE(store->hot_log_size(), 8u);
  ASSERT_TRUE(store->save_hot_tail());
  EXPECT_EQ(hot_tail_on_disk()->writes.size(), 8u);
  store->publish_view();
  auto view = store->view_cell()->load();
  for (std::uint64_t i = 0; i < 40; ++i) ASSERT_TRUE(view->get(key_in_bucket(9, 45, i))) << i;
  store->clear_write_buffer();
}

TEST_F(StoreFlush, PagesAreMergedFromMemoryAndAdjacentOnesWrittenTogether) {
  auto store = create();
  const core::Bytes a = key_in_bucket(3, 45, 1), b = key_in_bucket(3, 45, 2), c = key_in_bucket(4, 45, 1),
                    d = key_in_bucket(5, 45, 1), e = key_in_bucket(9, 45, 1);
  ASSERT_TRUE(store->bulk_insert({entry(a, 70000), entry(b, 70100)}));
  ASSERT_TRUE(store->flush_to_pages());
  // Damage on disk that the store did not write is not read back: the page
  // is rewritten whole from what the store holds.
  flip_byte(kBlockOffset + 3 * 1450 + 30);

  const auto writes = plan_->writes.load(), syncs = plan_->syncs.load();
  // The batch is deliberately out of bucket order (9, 5, 3, 4). Pages 3 to 5 can share a single
  // write only if the flush sorts the touched buckets first.
  ASSERT_TRUE(store->bulk_insert({entry(e, 70400), entry(d, 70300), entry(b, 70150), entry(c, 70200)}));
  ASSERT_TRUE(store->flush_to_pages());
  EXPECT_EQ(plan_->writes.load() - writes, 2u);  // buckets 3..5, then 9
  EXPECT_EQ(plan_->syncs.load() - syncs, 1u);
  // Reading the damaged page 3 back would have marked the store for a rebuild, so a clear mark
  // shows that the page came from memory.
  EXPECT_FALSE(store->needs_rebuild());

  // Existing slots keep their order, an update stays in place.
  EXPECT_EQ(page_on_disk(3), (std::vector<KvEntry>{entry(a, 70000), entry(b, 70150)}));
  EXPECT_EQ(page_on_disk(4), (std::vector<KvEntry>{entry(c, 70200)}));
  EXPECT_EQ(page_on_disk(5), (std::vector<KvEntry>{entry(d, 70300)}));
  EXPECT_EQ(page_on_disk(9), (std::vector<KvEntry>{entry(e, 70400)}));
  // The decoded pages the views get are the ones written.
  store->publish_view();
  auto view = store->view_cell()->load();
  for (const auto& [key, offset] : {std::pair{a, 70000u}, {b, 70150u}, {c, 70200u}, {d, 70300u}, {e, 70400u}}) {
    auto found = view->get_from_pages(key, false);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->offset, offset);
  }
}

// A failed write leaves it unknown what the page on disk holds, so the copy in memory no longer
// counts and the next flush has to read the page again.
TEST_F(StoreFlush, AfterAFailedPageWriteThePagesAreReadBack) {
  auto store = create();
  const core::Bytes a = key_in_bucket(3, 45, 1), b = key_in_bucket(3, 45, 2);
  ASSERT_TRUE(store->bulk_insert({entry(a, 70000)}));
  plan_->write_budget = 40;  // the page write is cut short inside its slot
  EXPECT_FALSE(store->flush_to_pages());
  plan_->write_budget = -1;
  plan_->fail_writes = false;
  // The torn page is found by the next flush, which resets it.
  ASSERT_TRUE(store->bulk_insert({entry(b, 70100)}));
  ASSERT_TRUE(store->flush_to_pages());
  EXPECT_TRUE(store->needs_rebuild());
  EXPECT_FALSE(hot_tail_on_disk());
  // Entry a is there although its own flush failed: it stayed in the buffer and was written
  // together with b once writes worked again.
  EXPECT_EQ(page_on_disk(3), (std::vector<KvEntry>{entry(a, 70000), entry(b, 70100)}));
}

// Of 1000 keys the first 512 are written with a single sync and 488 remain buffered. The hot log
// stays empty, so unlike insert, this path does not record its buffered entries there.
TEST_F(StoreFlush, BulkInsertWritesPagesEvery512Keys) {
  auto store = create();
  std::vector<KvEntry> batch;
  for (std::uint64_t i = 0; i < 1000; ++i) batch.push_back(entry(random_key(i), 70000 + i));
  const auto syncs = plan_->syncs.load();
  ASSERT_TRUE(store->bulk_insert(batch));
  EXPECT_EQ(plan_->syncs.load(), syncs + 1);
  EXPECT_EQ(store->write_buffer_size(), 488u);
  EXPECT_EQ(store->entry_count(), 1000u);
  EXPECT_EQ(store->hot_log_size(), 0u);
}

TEST_F(StoreFlush, FinalizeExpansionShiftsMovedOffsets) {
  auto store = create();
  const core::Bytes at_start = random_key(1), at_end = random_key(2), inside = random_key(3), below = random_key(4),
                    gone = random_key(5), buffered = random_key(6);
  ASSERT_TRUE(store->insert(entry(at_start, 65536)));
  ASSERT_TRUE(store->insert(entry(at_end, 524288)));
  ASSERT_TRUE(store->insert(entry(inside, 66000)));
  ASSERT_TRUE(store->insert(entry(below, 1000)));
  ASSERT_TRUE(store->insert(entry(gone, 70000)));
  ASSERT_TRUE(store->flush());
  ASSERT_EQ(store->remove_keys(std::vector<core::Bytes>{gone}), 1u);
  ASSERT_TRUE(store->insert(entry(buffered, 100000)));
  store->set_voids({{1'500'000, 80}});

  logging::Capture logs;
  // Entries with offsets from 65536 up to but not including 524288 move by 1,000,000, and the hot
  // tail goes to 2,000,000. So 65536 becomes 1,065,536, while 524288 and 1000 stay. The shift also
  // reaches the entry that is still buffered: 100000 becomes 1,100,000.
  ASSERT_TRUE(store->finalize_expansion(1, 65536, 524288, 1'000'000, 2'000'000));
  EXPECT_EQ(store->stage(), 1u);
  EXPECT_EQ(store->bucket_count(), 361u);
  EXPECT_EQ(store->kv_block_length(), 523450u);
  EXPECT_EQ(store->hot_tail_offset(), 2'000'000u);
  EXPECT_EQ(store->entry_count(), 5u);
  auto records = logs.records();
  const logging::Record* done = find_record(records, "KV block expansion finalized");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->get("new_bucket_count"), "361");
  EXPECT_EQ(done->get("new_pages_size"), "523450");

  auto view = store->view_cell()->load();
  EXPECT_EQ(view->get(at_start)->offset, 1'065'536u);
  EXPECT_EQ(view->get(at_end)->offset, 524'288u);
  EXPECT_EQ(view->get(inside)->offset, 1'066'000u);
  EXPECT_EQ(view->get(below)->offset, 1000u);
  EXPECT_EQ(view->get(buffered)->offset, 100000u + 1'000'000u);
  // Finalizing drops deleted entries, whereas growth in place keeps them. Of the six keys five
  // remain, which is the entry count checked above.
  EXPECT_FALSE(view->get_including_deleted(gone));
  auto tail = hot_tail_on_disk(2'000'000);
  ASSERT_TRUE(tail);
  EXPECT_TRUE(tail->writes.empty());
  EXPECT_EQ(tail->voids.size(), 1u);

  store.reset();
  auto again = reopen(1, 2'000'000);
  ASSERT_TRUE(again);
  auto reopened = (*again)->view_cell()->load();
  EXPECT_EQ(reopened->get(inside)->offset, 1'066'000u);
  EXPECT_EQ(reopened->count_live({}), 5u);
}

TEST_F(StoreFlush, ManyRandomKeysAcrossStagesStayFindable) {
  // Stage 0 overflows quickly; each request is served as the engine would:
  // take it, move nothing (no log here), finalize.
  auto store = create(0, 50'000'000);
  // A fixed seed gives the same keys on each run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  std::vector<std::pair<core::Bytes, std::uint64_t>> all;
  for (std::uint64_t i = 0; i < 6000; ++i) {
    all.emplace_back(random_key(rng()), 60'000'000 + i);
    ASSERT_TRUE(store->insert(entry(all.back().first, all.back().second)));
    if (auto target = store->take_pending_expansion()) {
      // The moved range from 0 to 0 is empty, so no offset shifts, and the tail stays where it
      // was. Stage 0 holds at most 45 * 32 = 1440 entries on its pages, so 6000 keys have to pass
      // through here at least once.
      ASSERT_TRUE(store->finalize_expansion(*target, 0, 0, 0, 50'000'000));
    }
  }
  ASSERT_TRUE(store->flush());
  EXPECT_GE(store->stage(), 1u);
  EXPECT_EQ(store->entry_count(), 6000u);
  auto view = store->view_cell()->load();
  for (auto& [key, offset] : all) ASSERT_EQ(view->get(key)->offset, offset);
  EXPECT_EQ(view->count_live({}), 6000u);
}

}  // namespace
}  // namespace zarndb::kv
