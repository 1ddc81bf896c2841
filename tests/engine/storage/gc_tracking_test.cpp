// The engine's services for garbage collection: recording of written and
// looked-up keys, the full index listing, header reads by offset, the checked
// removal of unreachable keys, and the wait for transactions older than the
// tracking.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "tests/engine/storage/engine_fixture.h"
#include "zarndb-lib/engine/kv/kv_kind.h"
#include "zarndb-lib/engine/storage/entry_batch.h"
#include "zarndb-lib/engine/storage/entry_header.h"

namespace zarndb::storage {
namespace {

using namespace engine_testing;
using namespace std::chrono_literals;

// The numbers are entry types as stored; the listing test below checks that 1 and 2 come back as
// the index kinds Chunk and FileRecord.
constexpr std::uint8_t kChunk = 1;
constexpr std::uint8_t kFile = 2;
constexpr std::uint8_t kDir = 3;
constexpr std::uint8_t kSnapshot = 5;

class GcTrackingTest : public FreshEngineTest {
 protected:
  void reopen() {
    // The old engine has to be destroyed first. With the assignment alone, open would run on the
    // file while the old engine still held it.
    engine_.reset();
    engine_ = must(StorageEngine::open(path_));
    ASSERT_TRUE(engine_);
  }
};

// Each write path, one row: what it writes and the keys it must record.
struct WritePath {
  const char* name;
  std::function<void(StorageEngine&)> write;
  std::vector<std::string> keys;
};

TEST_F(GcTrackingTest, EveryWritePathRecordsItsKeys) {
  const std::vector<WritePath> paths = {
      {"store_entry", [](StorageEngine& e) { ASSERT_TRUE(e.store_entry(kChunk, key_of("c"), bytes_of("data"))); },
       {"c"}},
      {"store_entry_with_kind",
       [](StorageEngine& e) { ASSERT_TRUE(e.store_entry_with_kind(kSnapshot, key_of("s"), bytes_of("rec"), 4)); },
       {"s"}},
      {"store_batch",
       [](StorageEngine& e) {
         EntryBatch b;
         b.push(kDir, key_of("d1"), bytes_of("l1"));
         b.push(kDir, key_of("d2"), bytes_of("l2"));
         ASSERT_TRUE(e.store_batch(std::move(b)));
       },
       {"d1", "d2"}},
      {"store_batch_with_head",
       [](StorageEngine& e) {
         EntryBatch b;
         b.push(kDir, key_of("root"), bytes_of("listing"));
         b.push(kFile, key_of("f"), bytes_of("record"));
         // The new HEAD names an entry of the same batch, so two keys are expected and the HEAD
         // move adds no third.
         ASSERT_TRUE(e.store_batch_with_head(std::move(b), key_of("root")));
       },
       {"root", "f"}},
  };
  for (const WritePath& p : paths) {
    SCOPED_TRACE(p.name);
    engine_->begin_gc_tracking();
    p.write(*engine_);
    for (const std::string& k : p.keys) EXPECT_TRUE(engine_->is_gc_tracked(key_of(k))) << k;
    KeySet drained = engine_->drain_gc_tracked();
    // The count catches keys recorded beyond the expected ones, which the lookups below would not
    // notice.
    EXPECT_EQ(drained.size(), p.keys.size());
    for (const std::string& k : p.keys) {
      EXPECT_TRUE(drained.contains(key_of(k))) << k;
      // A drained key is no longer tracked; tracking stays on.
      EXPECT_FALSE(engine_->is_gc_tracked(key_of(k))) << k;
    }
    engine_->end_gc_tracking();
    // Off: the same write records nothing.
    p.write(*engine_);
    // These keys were drained above, so a hit here could only come from the write made after
    // tracking ended.
    for (const std::string& k : p.keys) EXPECT_FALSE(engine_->is_gc_tracked(key_of(k))) << k;
    EXPECT_TRUE(engine_->drain_gc_tracked().empty());
  }
}

TEST_F(GcTrackingTest, LookupsThatFindAKeyRecordItMissesDoNot) {
  ASSERT_TRUE(engine_->store_entry(kChunk, key_of("present"), bytes_of("x")));
  ASSERT_TRUE(engine_->store_entry(kChunk, key_of("gone"), bytes_of("y")));
  ASSERT_TRUE(engine_->mark_deleted(key_of("gone")));
  // Tracking starts after the setup; otherwise the stores above would record "present" and "gone"
  // themselves and the lookups would prove nothing.
  engine_->begin_gc_tracking();
  EXPECT_TRUE(engine_->has_entry(key_of("present")));
  EXPECT_FALSE(engine_->has_entry(key_of("absent")));
  EXPECT_FALSE(engine_->has_entry(key_of("gone")));
  EXPECT_FALSE(engine_->kv_get(key_of("absent2")).has_value());
  KeySet drained = engine_->drain_gc_tracked();
  // The expected set takes over the drained set's hash function, since comparing unordered sets is
  // only defined when both hash alike.
  EXPECT_EQ(drained, KeySet({key_of("present")}, 0, drained.hash_function()));

  // The drain emptied the set but left tracking on, so this lookup records the key anew. Ending
  // the tracking then drops it without a drain.
  ASSERT_TRUE(engine_->kv_get(key_of("present")).has_value());
  EXPECT_TRUE(engine_->is_gc_tracked(key_of("present")));
  engine_->end_gc_tracking();
  EXPECT_FALSE(engine_->is_gc_tracked(key_of("present")));
}

TEST_F(GcTrackingTest, ListKvEntriesHoldsEveryKeyOnceDeletedOnesIncluded) {
  // Enough keys that most of them are flushed into the pages.
  constexpr int kKeys = 1500;
  std::set<std::string> deleted;
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_TRUE(engine_->store_entry(i % 2 ? kChunk : kFile, key_of("k" + std::to_string(i)), bytes_of("v")));
  }
  // A rewrite moves a key; the listing names its newest place.
  const core::Bytes newer = bytes_of("newer value");
  // Key 7 is odd, so it was stored as a chunk and keeps its kind. It is also no multiple of ten,
  // so the loop below does not delete it.
  ASSERT_TRUE(engine_->store_entry(kChunk, key_of("k7"), newer));
  for (int i = 0; i < kKeys; i += 10) {
    ASSERT_TRUE(engine_->mark_deleted(key_of("k" + std::to_string(i))));
    deleted.insert("k" + std::to_string(i));
  }
  // The first round lists the index of the running engine, the second the one loaded from the
  // file; both must pass the same checks.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "fresh" : "after reopen");
    auto listed = engine_->list_kv_entries();
    std::map<core::Bytes, kv::KvEntry> by_key;
    // emplace refuses a key it already holds, so a key listed at both its old and its new place
    // fails here.
    for (auto& e : listed) EXPECT_TRUE(by_key.emplace(e.key, e).second) << "listed twice";
    EXPECT_EQ(by_key.size(), static_cast<std::size_t>(kKeys));
    for (int i = 0; i < kKeys; ++i) {
      const std::string name = "k" + std::to_string(i);
      auto it = by_key.find(key_of(name));
      ASSERT_NE(it, by_key.end()) << name;
      EXPECT_EQ(it->second.deleted(), deleted.contains(name)) << name;
      EXPECT_EQ(it->second.kind(), i % 2 ? std::uint8_t(kv::KvKind::Chunk) : std::uint8_t(kv::KvKind::FileRecord))
          << name;
    }
    // Not necessarily where the rewrite went: a growth of the index block
    // that the background page write reports later copies it behind the log.
    const std::uint64_t newest = by_key.at(key_of("k7")).offset;
    // The listing and a lookup must agree on the place, and the value length read there shows that
    // it is the rewritten entry and not the old one.
    EXPECT_EQ(newest, engine_->kv_get(key_of("k7"))->offset);
    auto header = engine_->read_entry_header_at(newest);
    ASSERT_TRUE(header) << header.error().message();
    EXPECT_EQ(header->value_length, newer.size());
    reopen();
  }
}

TEST_F(GcTrackingTest, ReadEntryHeaderAtGivesTheHeaderAndRefusesOffsetsOutsideTheLog) {
  auto offset = engine_->store_entry(kFile, key_of("f"), bytes_of("record bytes"), kFlagSystem);
  ASSERT_TRUE(offset);
  auto header = engine_->read_entry_header_at(*offset);
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_EQ(header->entry_type, kFile);
  EXPECT_EQ(header->flags, kFlagSystem);
  EXPECT_EQ(header->key_length, 32u);
  EXPECT_EQ(header->value_length, 12u);
  // The index and the header on disk each hold the total length, and the two must match.
  EXPECT_EQ(header->total_length, engine_->kv_get(key_of("f"))->total_length);

  const std::uint64_t end = engine_->stats().file_size;
  // Offsets 0 and 100 lie in the file header slots, end is the first byte past the file, and the
  // last is well beyond it.
  for (std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{100}, end, end + 4096}) {
    auto r = engine_->read_entry_header_at(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(core::EngineError::Kind::CorruptEntry)) << r.error().message();
  }
  // Inside the entry, not at its start: no header there.
  EXPECT_FALSE(engine_->read_entry_header_at(*offset + 7));
}

TEST_F(GcTrackingTest, RemoveGcKeysFreesOnlyWhatIsStillUnrecordedAtItsListedPlace) {
  auto offset_of = [&](const std::string& k) { return engine_->kv_get(key_of(k))->offset; };
  for (const char* k : {"free", "rewritten", "deleted", "tracked", "keep"}) {
    ASSERT_TRUE(engine_->store_entry(kChunk, key_of(k), core::Bytes(200, 'x')));
  }
  auto candidate = [&](const std::string& k) {
    // Takes the place and size that the index holds now. A removal compares them with the index
    // again later, so the candidates must be built before the changes below.
    auto e = engine_->kv_view()->get_including_deleted(key_of(k));
    return StorageEngine::GcCandidate{key_of(k), e->offset, e->total_length};
  };
  std::vector<StorageEngine::GcCandidate> candidates = {candidate("free"), candidate("rewritten"),
                                                        candidate("deleted"), candidate("tracked")};
  const std::uint64_t free_offset = offset_of("free");
  const std::uint32_t free_size = candidates[0].total_length;
  // After the listing: one rewritten elsewhere, one marked deleted, one
  // written while tracking is on.
  ASSERT_TRUE(engine_->store_entry(kChunk, key_of("rewritten"), core::Bytes(300, 'y')));
  ASSERT_TRUE(engine_->mark_deleted(key_of("deleted")));
  engine_->begin_gc_tracking();
  ASSERT_TRUE(engine_->store_entry(kChunk, key_of("tracked"), core::Bytes(200, 'x')));

  auto removal = engine_->remove_gc_keys(candidates);
  ASSERT_TRUE(removal) << removal.error().message();
  EXPECT_EQ(removal->candidates, 4u);
  EXPECT_EQ(removal->removed, 1u);
  // The bytes freed are those of the whole entry with header and key, not just the 200 of its
  // value.
  EXPECT_EQ(removal->removed_bytes, free_size);
  EXPECT_FALSE(removal->hot_tail_error.has_value());
  engine_->end_gc_tracking();

  EXPECT_FALSE(engine_->has_entry(key_of("free")));
  // The removed key stays in the index marked as deleted, which still holds after the reopen
  // below.
  EXPECT_TRUE(engine_->is_marked_deleted(key_of("free")));
  for (const char* k : {"rewritten", "tracked", "keep"}) {
    auto e = engine_->get_entry_verified(key_of(k));
    ASSERT_TRUE(e && *e) << k;
  }
  // Only the removed entry counts as void space; the replaced copy of "rewritten" and the entry
  // marked deleted add nothing.
  EXPECT_EQ(engine_->stats().void_space_bytes, free_size);
  EXPECT_EQ(engine_->counters()->get(Counter::VoidSpace), free_size);

  // The free range survives a restart and the next entry that fits goes there.
  reopen();
  EXPECT_EQ(engine_->stats().void_space_bytes, free_size);
  EXPECT_TRUE(engine_->is_marked_deleted(key_of("free")));
  const std::uint64_t end = engine_->stats().file_size;
  // Key and value are as long as those of "free", so the entry fills the freed range exactly: the
  // file does not grow and no void space is left.
  auto reused = engine_->store_entry(kChunk, key_of("new"), core::Bytes(200, 'z'));
  ASSERT_TRUE(reused);
  EXPECT_EQ(*reused, free_offset);
  EXPECT_EQ(engine_->stats().file_size, end);
  EXPECT_EQ(engine_->stats().void_space_bytes, 0u);
  auto read = engine_->get_entry_verified(key_of("new"));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->value, core::Bytes(200, 'z'));
}

TEST_F(GcTrackingTest, NeighbouringEntriesFreedTogetherMakeOneRange) {
  std::vector<StorageEngine::GcCandidate> candidates;
  for (const char* k : {"a", "b", "c"}) {
    auto offset = engine_->store_entry(kChunk, key_of(k), core::Bytes(100, 'x'));
    ASSERT_TRUE(offset);
    candidates.push_back({key_of(k), *offset, engine_->kv_get(key_of(k))->total_length});
  }
  // This entry is not a candidate and lies between c and "lone", so the two freed ranges cannot
  // merge into one.
  ASSERT_TRUE(engine_->store_entry(kChunk, key_of("between"), core::Bytes(100, 'x')));
  auto lone = engine_->store_entry(kChunk, key_of("lone"), core::Bytes(100, 'x'));
  ASSERT_TRUE(lone);
  candidates.push_back({key_of("lone"), *lone, engine_->kv_get(key_of("lone"))->total_length});
  // In any order.
  std::swap(candidates[0], candidates[3]);
  // Index 1 is "b", untouched by the swap; the four candidates have equal sizes because their
  // values are all 100 bytes long.
  const std::uint32_t each = candidates[1].total_length;

  auto removal = engine_->remove_gc_keys(candidates);
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->removed, 4u);
  EXPECT_EQ(removal->ranges, 2u);
  const auto voids = engine_->kv_status().voids;
  ASSERT_EQ(voids.size(), 2u);
  // The ranges come back in file order, not in the order of the candidates.
  EXPECT_EQ(voids[0], (FreeRange{candidates[3].offset, 3 * each}));
  EXPECT_EQ(voids[1], (FreeRange{*lone, each}));
  // One entry as large as the three fits the merged range.
  auto big = engine_->store_entry(kChunk, key_of("big"), core::Bytes(3 * each - 63 - 32, 'y'));
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, candidates[3].offset);
  // The merged range ends where this entry begins, so a write running past the range would damage
  // it.
  auto read = engine_->get_entry_verified(key_of("between"));
  ASSERT_TRUE(read && *read);
}

TEST_F(GcTrackingTest, RemovingNothingWritesNothing) {
  ASSERT_TRUE(engine_->store_entry(kChunk, key_of("c"), bytes_of("x")));
  // Shutting down first settles pending writes, so a difference between the two file images can
  // only come from the removal.
  ASSERT_TRUE(engine_->shutdown());
  const core::Bytes before = read_file(path_);
  auto removal = engine_->remove_gc_keys({});
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->removed, 0u);
  EXPECT_EQ(read_file(path_), before);
}

TEST_F(GcTrackingTest, WaitCoversOnlyTransactionsOpenedBeforeTracking) {
  std::promise<void> opened, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread early([&] {
    engine_->begin_transaction();
    opened.set_value();
    released.wait();
    engine_->end_transaction();
  });
  // Waiting for the signal makes sure that the transaction is open before tracking begins;
  // otherwise it might count as a later one.
  opened.get_future().wait();
  engine_->begin_gc_tracking();

  // One opened after the tracking began, and one of the waiting thread itself
  // (nested twice), do not hold the wait.
  std::promise<void> late_opened;
  std::thread late([&] {
    engine_->begin_transaction();
    late_opened.set_value();
    released.wait();
    engine_->end_transaction();
  });
  late_opened.get_future().wait();
  engine_->begin_transaction();
  engine_->begin_transaction();

  // Atomic because this thread polls it while the waiter sets it.
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    engine_->wait_for_transactions_before_gc_tracking();
    done = true;
  });
  // Either the wait blocks (and then holds until the older transaction
  // ends) or it returned early.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (engine_->gc_blocked_waiters() == 0 && !done.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(done.load()) << "returned while an older transaction was open";
  EXPECT_EQ(engine_->gc_blocked_waiters(), 1u);
  release.set_value();
  early.join();
  // This thread's two later transactions are still open here, so the join returns only if the wait
  // ignores them.
  waiter.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(engine_->gc_blocked_waiters(), 0u);
  late.join();

  // The caller's own older transaction does not make it wait for itself.
  engine_->end_transaction();
  engine_->end_transaction();
  // Opened before the second begin_gc_tracking and ended only after the wait, so a wait that
  // counted its own thread's transaction would never return.
  engine_->begin_transaction();
  engine_->begin_gc_tracking();
  engine_->wait_for_transactions_before_gc_tracking();
  engine_->end_transaction();
  engine_->end_gc_tracking();
}

TEST_F(GcTrackingTest, ATransactionEndedOnAnotherThreadDoesNotHoldTheWait) {
  // The join means that the beginning thread is gone before tracking starts, so it can never end
  // the transaction itself.
  std::thread([&] { engine_->begin_transaction(); }).join();
  engine_->begin_gc_tracking();
  engine_->end_transaction();  // not the thread that began it
  // Runs on its own thread so that the test can put a time limit on it. If the end above were not
  // matched to the transaction, the wait would stay blocked on it.
  auto waited = std::async(std::launch::async, [&] { engine_->wait_for_transactions_before_gc_tracking(); });
  EXPECT_EQ(waited.wait_for(5s), std::future_status::ready);
  engine_->end_gc_tracking();
}

}  // namespace
}  // namespace zarndb::storage
