// Rebuilding the index from the log after a dirty start: every intact entry is
// found, the entry written last wins even where a free range put it below an
// older one, deletion records are replayed by the same order, and a rebuild
// that fails part way is never mistaken for a finished one.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/engine/storage/recovery_fixture.h"
#include "zarndb-lib/core/file.h"
#include "zarndb-lib/engine/kv/hot_tail.h"
#include "zarndb-lib/engine/storage/deletion_record.h"
#include "zarndb-lib/engine/storage/path_keys.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::storage {
namespace {

using namespace recovery_testing;
using engine_testing::bytes_of;
using engine_testing::header_on_disk;
using engine_testing::key_of;
using engine_testing::must;

constexpr const char* kDirty = "Dirty startup: rebuilding KV index from full WAL scan...";

core::Bytes must_key(core::Result<core::Bytes> k) {
  EXPECT_TRUE(k.has_value());
  return k.value_or(core::Bytes{});
}

std::optional<core::Bytes> value_at(StorageEngine& engine, core::ByteView key, bool include_deleted = false) {
  auto got = include_deleted ? engine.get_entry_including_deleted(key) : engine.get_entry(key);
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
  if (!got || !*got) return std::nullopt;
  return (*got)->value;
}

TEST(Rebuild, DirtyStartFindsEveryKeyOnce) {
  TempDir dir;
  const auto path = dir.file("dirty.zarndb");
  Expected expected;
  {
    auto engine = must(StorageEngine::create(path));
    ASSERT_TRUE(engine);
    // Enough keys for pages, a grown block and a hot tail with entries.
    for (int i = 0; i < 3000; ++i) expected.put(*engine, "k" + std::to_string(i), value_of(i, 50 + i % 40));
    for (int i = 0; i < 3000; i += 3) expected.put(*engine, "k" + std::to_string(i), value_of(i + 7, 20));
    ASSERT_TRUE(engine->shutdown().has_value());
  }
  wreck_hot_tail(path);
  {
    logging::Capture log;
    auto engine = open_db(path);
    ASSERT_TRUE(engine);
    EXPECT_TRUE(log.contains(kDirty));
    EXPECT_EQ(expected.check(*engine, "after the dirty start"), 0u);
    EXPECT_EQ(engine->kv_view()->count_live(std::nullopt), expected.size());
    FileHeader h = engine->current_header();
    EXPECT_EQ(h.entry_count, 4000u);  // every scanned entry
    EXPECT_FALSE(h.resize_in_progress);
    EXPECT_EQ(h.resize_target, 0);
  }
  logging::Capture log;
  auto engine = open_db(path);
  EXPECT_FALSE(log.contains(kDirty));
  EXPECT_EQ(expected.check(*engine, "after the clean reopen"), 0u);
}

// A log long enough that its hashes are checked on several threads: an entry
// whose bytes were damaged is skipped wherever it lies, so the key falls back
// to its previous entry or, having none, is not indexed.
TEST(Rebuild, DamagedEntriesOfALargeLogAreSkipped) {
  TempDir dir;
  const auto path = dir.file("large.zarndb");
  Expected expected;
  std::uint64_t damaged_newer = 0, damaged_only = 0;
  const std::uint64_t value_at_offset = entry_header_size(kBlake3HashAlgorithm) + 32;
  {
    auto engine = must(StorageEngine::create(path));
    ASSERT_TRUE(engine);
    for (int i = 0; i < 24000; ++i) expected.put(*engine, "k" + std::to_string(i), value_of(i, 12));
    expected.put(*engine, "k5", value_of(5, 12));  // the same bytes again: k5 then has two entries
    damaged_newer = engine->kv_get(key_of("k5"))->offset;
    for (int i = 0; i < 12000; ++i) expected.put(*engine, "k" + std::to_string(i + 6), value_of(i + 99, 12));
    damaged_only = engine->kv_get(key_of("k23999"))->offset;
    ASSERT_TRUE(engine->shutdown().has_value());
  }
  for (std::uint64_t off : {damaged_newer, damaged_only}) {
    auto opened = core::open_file(path, core::OpenMode::ReadWrite);
    ASSERT_TRUE(opened);
    auto& f = *opened;
    std::uint8_t b = 0;
    ASSERT_TRUE(f->read_exact_at(core::MutableByteView(&b, 1), off + value_at_offset + 3));
    b ^= 0x40;
    ASSERT_TRUE(f->write_all_at(core::ByteView(&b, 1), off + value_at_offset + 3));
  }
  expected.forget("k23999");
  wreck_hot_tail(path);
  logging::Capture log;
  auto engine = open_db(path);
  ASSERT_TRUE(engine);
  EXPECT_TRUE(log.contains(kDirty));
  EXPECT_TRUE(log.contains(fmt::format("Hash verification failed for entry at offset {}. Skipping.", damaged_newer)));
  EXPECT_TRUE(log.contains(fmt::format("Hash verification failed for entry at offset {}. Skipping.", damaged_only)));
  EXPECT_EQ(expected.check(*engine, "after the rebuild"), 0u);
  EXPECT_NE(engine->kv_get(key_of("k5"))->offset, damaged_newer);
  EXPECT_FALSE(engine->has_entry(key_of("k23999")));
  EXPECT_EQ(engine->current_header().entry_count, 24000u + 1 + 12000 - 2);
}

// The hot tail's checksum covers its first bytes only. A power loss can keep
// them and lose the rest (the next appends overwrite the hot tail, a rewrite
// in place can tear), or keep an older image beside newer pages; either is a
// dirty start, not an index to trust.
TEST(Rebuild, AHotTailThatDoesNotMatchTheLogLeadsToADirtyStart) {
  struct Case {
    const char* name;
    // Damages the killed file whose header names its hot tail at `tail`.
    std::function<void(const std::filesystem::path&, std::uint64_t tail, std::uint64_t live_entry,
                       std::uint32_t live_length)>
        damage;
  };
  const Case cases[] = {
      {"records overwritten behind intact first bytes",
       [](const std::filesystem::path& p, std::uint64_t tail, std::uint64_t, std::uint32_t) {
         engine_testing::write_bytes(p, tail + kv::kHotTailHeaderSize + 100, value_of(77, 600));
       }},
      {"a free range over an entry of the pages",
       [](const std::filesystem::path& p, std::uint64_t tail, std::uint64_t live_entry, std::uint32_t live_length) {
         kv::HotTail image;
         image.voids.emplace_back(live_entry, live_length);
         auto f = core::open_file(p, core::OpenMode::ReadWrite);
         ASSERT_TRUE(f);
         ASSERT_TRUE(kv::HotTail::write_at(**f, tail, image, 32));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.file("db.zarndb");
    Expected expected;
    std::uint64_t live_entry = 0;
    std::uint32_t live_length = 0;
    {
      auto engine = must(StorageEngine::create(path));
      ASSERT_TRUE(engine);
      live_entry = expected.put(*engine, "in the pages", value_of(5, 700));
      live_length = engine->kv_get(key_of("in the pages"))->total_length;
      ASSERT_TRUE(engine->shutdown());
      for (int i = 0; i < 40; ++i) expected.put(*engine, "k" + std::to_string(i), value_of(i, 50));
      engine->timer_tick();
      std::filesystem::copy_file(path, dir.file("killed.zarndb"));
    }
    const auto killed = dir.file("killed.zarndb");
    c.damage(killed, header_on_disk(killed).first.hot_tail_offset, live_entry, live_length);
    logging::Capture log;
    auto engine = open_db(killed);
    ASSERT_TRUE(engine);
    EXPECT_TRUE(log.contains("Corrupt or missing hot tail — will rebuild KV from WAL (dirty startup)"));
    EXPECT_TRUE(log.contains(kDirty));
    EXPECT_EQ(expected.check(*engine, "after the dirty start"), 0u);
    // The entry the free range covered is not handed out again.
    ASSERT_TRUE(engine->store_entry(1, key_of("new"), value_of(6, 700)));
    EXPECT_EQ(expected.check(*engine, "after a new write"), 0u);
  }
}

// Every acknowledgement of a write is a header write (a tick, a HEAD move, a
// shutdown), which syncs the log before itself. What was written after the
// last one reached the disk in no particular order when the power went: a
// file record without its chunks, a listing without the record it names. A
// dirty start keeps none of it, and the next one does not bring it back.
TEST(Rebuild, ADirtyStartKeepsNothingWrittenAfterTheLastHeaderWrite) {
  TempDir dir;
  const auto path = dir.file("db.zarndb");
  Expected committed;
  {
    auto engine = must(StorageEngine::create(path));
    ASSERT_TRUE(engine);
    for (int i = 0; i < 5; ++i) committed.put(*engine, "committed" + std::to_string(i), value_of(i, 500));
    const auto doomed = engine->store_entry(1, key_of("doomed"), value_of(9, 900));
    ASSERT_TRUE(doomed);
    const std::uint32_t doomed_length = engine->kv_get(key_of("doomed"))->total_length;
    committed.put(*engine, "doomed", value_of(10, 100));
    ASSERT_TRUE(engine->release_range(*doomed, doomed_length));
    ASSERT_TRUE(engine->set_head_hash(key_of("head")));  // the last header write
    // After it: one entry into the free range, two at the end of the log.
    ASSERT_EQ(engine->store_entry(1, key_of("late in the free range"), value_of(11, 400)).value_or(0), *doomed);
    ASSERT_TRUE(engine->store_entry(1, key_of("late 1"), value_of(12, 400)));
    ASSERT_TRUE(engine->store_entry(1, key_of("late 2"), value_of(13, 400)));
    std::filesystem::copy_file(path, dir.file("killed.zarndb"));
  }
  const auto killed = dir.file("killed.zarndb");
  for (const char* when : {"the dirty start", "a second dirty start after a clean stop"}) {
    SCOPED_TRACE(when);
    logging::Capture log;
    {
      auto engine = open_db(killed);
      ASSERT_TRUE(engine);
      EXPECT_TRUE(log.contains(kDirty));
      EXPECT_EQ(committed.check(*engine, when), 0u);
      for (const char* late : {"late in the free range", "late 1", "late 2"}) {
        EXPECT_FALSE(engine->has_entry(key_of(late))) << late;
      }
      EXPECT_EQ(engine->head_hash(), key_of("head"));
    }
    wreck_hot_tail(killed);
  }
}

// A write torn by a power loss can leave an entry header whose magic came
// through but whose lengths are the bytes that were there before: its hash
// fails, and the length it names says nothing about where the next entry is.
// The entries inside that length are found all the same.
TEST(Rebuild, EntriesUnderADamagedEntrysLengthAreFound) {
  TempDir dir;
  const auto path = dir.file("torn.zarndb");
  Expected expected;
  std::uint64_t torn = 0;
  {
    auto engine = must(StorageEngine::create(path));
    ASSERT_TRUE(engine);
    expected.put(*engine, "before", value_of(1, 300));
    torn = expected.put(*engine, "torn", value_of(2, 40));
    for (int i = 0; i < 5; ++i) expected.put(*engine, "under" + std::to_string(i), value_of(10 + i, 200));
    expected.put(*engine, "after", value_of(3, 300));
    ASSERT_TRUE(engine->shutdown().has_value());
  }
  expected.forget("torn");
  {
    // The torn entry claims the five entries behind it (and more), and its
    // value no longer matches its hash.
    auto opened = core::open_file(path, core::OpenMode::ReadWrite);
    ASSERT_TRUE(opened);
    const std::uint64_t header_size = entry_header_size(kBlake3HashAlgorithm);
    std::uint8_t claimed[4];
    core::store_u32le(claimed, static_cast<std::uint32_t>(header_size + 32 + 40 + 5 * (header_size + 32 + 200) + 100));
    ASSERT_TRUE((*opened)->write_all_at(core::ByteView(claimed, 4), torn + kEntryTotalLengthOffset));
    std::uint8_t value_length[4];
    core::store_u32le(value_length, 40 + 5 * (static_cast<std::uint32_t>(header_size) + 32 + 200));
    ASSERT_TRUE((*opened)->write_all_at(core::ByteView(value_length, 4), torn + kEntryValueLengthOffset));
  }
  wreck_hot_tail(path);
  logging::Capture log;
  auto engine = open_db(path);
  ASSERT_TRUE(engine);
  EXPECT_TRUE(log.contains(kDirty));
  EXPECT_TRUE(log.contains(fmt::format("Hash verification failed for entry at offset {}. Skipping.", torn)));
  EXPECT_EQ(expected.check(*engine, "after the rebuild"), 0u);
  EXPECT_FALSE(engine->has_entry(key_of("torn")));
}

// An entry that no key points at any more once `name` is stored again: its
// (offset, total_length). Release it later to make it a free range, as
// garbage collection would.
std::pair<std::uint64_t, std::uint32_t> dead_entry(StorageEngine& engine, const std::string& name,
                                                   std::size_t value_size) {
  core::Bytes key = key_of(name);
  std::uint64_t offset = engine.store_entry(code_of(EntryType::Chunk), key, value_of(1, value_size)).value();
  auto total = engine.kv_get(key)->total_length;
  EXPECT_TRUE(engine.store_entry(code_of(EntryType::Chunk), key, value_of(2, 10)).has_value());
  return {offset, total};
}

TEST(Rebuild, EntryWrittenLastWinsAlsoBelowAnOlderOne) {
  TempDir dir;
  const auto path = dir.file("order.zarndb");
  const core::Bytes file_p = must_key(file_path_key("/docs/p.txt", 1));
  const core::Bytes file_q = must_key(file_path_key("/docs/q.txt", 1));
  const core::Bytes chunk_a = key_of("chunk-a");
  std::uint64_t low_p = 0, low_del_q = 0, low_a = 0, del_p = 0, high_q = 0, high_a = 0;
  {
    auto engine = must(StorageEngine::create(path));
    ASSERT_TRUE(engine);
    // Three dead entries low in the log, of sizes that each fit one later entry.
    auto hole_a = dead_entry(*engine, "pad-a", 400);  // 495 bytes
    auto hole_p = dead_entry(*engine, "pad-p", 600);  // 695 bytes
    auto hole_q = dead_entry(*engine, "pad-q", 30);   // 125 bytes

    // Older versions high in the log.
    high_a = engine->store_entry(code_of(EntryType::Chunk), chunk_a, bytes_of("a-old")).value();
    ASSERT_TRUE(engine->store_entry(code_of(EntryType::FileRecord), file_p, bytes_of("p-old")).has_value());
    auto del = DeletionRecord{"/docs/p.txt", 1, std::nullopt}.serialize().value();
    del_p = engine->store_entry(code_of(EntryType::DeletionRecord), key_of("del:p"), del).value();
    high_q = engine->store_entry(code_of(EntryType::FileRecord), file_q, bytes_of("q-old")).value();
    for (auto [offset, size] : {hole_a, hole_p, hole_q}) ASSERT_TRUE(engine->release_range(offset, size).has_value());

    // Newer entries land in the free ranges, below the older ones.
    low_a = engine->store_entry(code_of(EntryType::Chunk), chunk_a, value_of(3, 400)).value();
    low_p = engine->store_entry(code_of(EntryType::FileRecord), file_p, value_of(4, 600)).value();
    auto del_q = DeletionRecord{"docs//q.txt/", 2, std::string("gone")}.serialize().value();
    del_q.resize(30, 0);  // trailing bytes are ignored by the record reader
    low_del_q = engine->store_entry(code_of(EntryType::DeletionRecord), key_of("del:q"), del_q).value();
    ASSERT_TRUE(engine->mark_deleted(file_q).has_value());
    ASSERT_EQ(low_a, hole_a.first);
    ASSERT_EQ(low_p, hole_p.first);
    ASSERT_EQ(low_del_q, hole_q.first);
    ASSERT_LT(low_a, high_a);
    ASSERT_LT(low_p, del_p);
    ASSERT_LT(low_del_q, high_q);
    ASSERT_TRUE(engine->shutdown().has_value());
  }
  wreck_hot_tail(path);
  auto engine = open_db(path);
  ASSERT_TRUE(engine);
  // The newest chunk, although an older one lies behind it.
  EXPECT_EQ(value_at(*engine, chunk_a), value_of(3, 400));
  EXPECT_EQ(engine->kv_get(chunk_a)->offset, low_a);
  // Stored again after its deletion (lower in the file): live.
  EXPECT_EQ(value_at(*engine, file_p), value_of(4, 600));
  // Deleted after it was stored (the record lies lower in the file): deleted.
  EXPECT_EQ(value_at(*engine, file_q), std::nullopt);
  EXPECT_TRUE(engine->is_marked_deleted(file_q));
  EXPECT_EQ(value_at(*engine, file_q, /*include_deleted=*/true), bytes_of("q-old"));

}

TEST(Rebuild, EmptyDirectoryListingDoesNotReplaceAListing) {
  TempDir dir;
  const auto path = dir.file("dirs.zarndb");
  const core::Bytes listed = key_of("dir:/a"), fresh = key_of("dir:/b");
  {
    auto engine = must(StorageEngine::create(path));
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->store_entry(code_of(EntryType::DirectoryIndex), listed, bytes_of("listing")).has_value());
    ASSERT_TRUE(engine->store_entry(code_of(EntryType::DirectoryIndex), listed, core::Bytes{}).has_value());
    ASSERT_TRUE(engine->store_entry(code_of(EntryType::DirectoryIndex), fresh, core::Bytes{}).has_value());
    ASSERT_TRUE(engine->shutdown().has_value());
  }
  wreck_hot_tail(path);
  auto engine = open_db(path);
  ASSERT_TRUE(engine);
  EXPECT_EQ(value_at(*engine, listed), bytes_of("listing"));
  EXPECT_EQ(value_at(*engine, fresh), core::Bytes{});
}

// A rebuild on a running engine (the repair path) stopped by failing writes at
// every point: once writes work again and the engine shuts down, the next open
// must still find every key, never a header and hot tail that describe the
// half-rewritten pages as a finished index.
TEST(Rebuild, InterruptedRebuildIsRebuiltAtTheNextOpen) {
  TempDir dir;
  const auto templ = dir.file("template.zarndb");
  Expected expected;
  {
    auto engine = must(StorageEngine::create(templ));
    ASSERT_TRUE(engine);
    for (int i = 0; i < 1200; ++i) expected.put(*engine, "k" + std::to_string(i), value_of(i, 40));
    ASSERT_TRUE(engine->shutdown().has_value());
  }

  // Bytes an uninterrupted rebuild writes.
  std::int64_t total = 0;
  {
    const auto path = dir.file("full.zarndb");
    std::filesystem::copy_file(templ, path);
    auto plan = std::make_shared<core::FaultPlan>();
    auto engine = open_db(path, core::fault_file_opener(plan));
    constexpr std::int64_t kPlenty = std::int64_t(1) << 40;
    plan->write_budget = kPlenty;
    ASSERT_TRUE(engine->rebuild_kv().has_value());
    total = kPlenty - plan->write_budget.load();
    EXPECT_EQ(expected.check(*engine, "after the rebuild"), 0u);
  }
  ASSERT_GT(total, 60'000);

  for (int step = 0; step <= 40; ++step) {
    const std::int64_t budget = total * step / 40;
    SCOPED_TRACE("write budget " + std::to_string(budget) + " of " + std::to_string(total));
    const auto path = dir.file("cut-" + std::to_string(step) + ".zarndb");
    std::filesystem::copy_file(templ, path);
    {
      auto plan = std::make_shared<core::FaultPlan>();
      auto engine = open_db(path, core::fault_file_opener(plan));
      ASSERT_TRUE(engine);
      plan->write_budget = budget;
      (void)engine->rebuild_kv();
      plan->fail_writes = false;
      plan->write_budget = -1;
      // Dropping the engine runs its shutdown, which now succeeds.
    }
    auto engine = open_db(path);
    ASSERT_TRUE(engine);
    ASSERT_EQ(expected.check(*engine, "after reopening"), 0u);
    engine.reset();
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace zarndb::storage
