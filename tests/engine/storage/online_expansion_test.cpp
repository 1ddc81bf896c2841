// Growing the KV block while the engine runs: every entry stays readable at
// its moved offset, the header describes the new layout, and a crash at any
// byte of the expansion leaves a file that opens with every entry.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/engine/storage/recovery_fixture.h"
#include "zarndb-lib/core/file.h"
#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/engine/kv/kv_stages.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::storage {
namespace {

using namespace recovery_testing;
using engine_testing::header_on_disk;
using engine_testing::key_of;
using engine_testing::must;

constexpr std::uint64_t kBlockOffset = 512;
constexpr std::uint64_t kLogStart = 66'048;                     // stage-0 block end
constexpr std::uint64_t kStage1Pages = 361 * 1450;              // 523,450
constexpr std::uint64_t kStage1End = kBlockOffset + kStage1Pages;  // 523,962
constexpr std::uint64_t kEntryOverhead = 63 + 32;                // header + 32-byte key

constexpr const char* kDirty = "Dirty startup: rebuilding KV index from full WAL scan...";
constexpr const char* kInterrupted = "Interrupted online KV expansion: rebuilding KV index from full WAL scan...";

void expect_clean_header(const std::filesystem::path& path, std::uint64_t stage, std::uint64_t block_length) {
  auto [h, slot] = header_on_disk(path);
  (void)slot;
  EXPECT_FALSE(h.resize_in_progress);
  EXPECT_EQ(h.resize_target, 0);
  EXPECT_EQ(h.kv_block_stage, stage);
  EXPECT_EQ(h.kv_block_length, block_length);
}

// Reopens cleanly (no rebuild), then once more after wrecking the hot tail;
// both times every entry must read back.
void expect_survives_reopen(const std::filesystem::path& path, const Expected& expected) {
  {
    logging::Capture log;
    auto engine = open_db(path);
    ASSERT_TRUE(engine);
    EXPECT_FALSE(log.contains(kDirty));
    EXPECT_FALSE(log.contains(kInterrupted));
    EXPECT_EQ(expected.check(*engine, "clean reopen"), 0u);
  }
  wreck_hot_tail(path);
  {
    logging::Capture log;
    auto engine = open_db(path);
    ASSERT_TRUE(engine);
    EXPECT_TRUE(log.contains(kDirty));
    EXPECT_EQ(expected.check(*engine, "dirty reopen"), 0u);
  }
}

TEST(OnlineExpansion, GrowsThroughSeveralStagesWhileStoring) {
  TempDir dir;
  const auto path = dir.file("grow.zarndb");
  auto engine = must(StorageEngine::create(path));
  ASSERT_TRUE(engine);
  Expected expected;

  std::uint64_t stage = 0;
  std::vector<std::uint64_t> seen_stages;
  for (std::uint64_t i = 0; stage < 3 && i < 200'000; ++i) {
    expected.put(*engine, "key-" + std::to_string(i), value_of(i, 24));
    std::uint64_t now = engine->kv_status().stage;
    if (now != stage) {
      stage = now;
      seen_stages.push_back(stage);
      ASSERT_EQ(expected.check(*engine, "after growing to stage " + std::to_string(stage)), 0u);
      FileHeader h = engine->current_header();
      EXPECT_FALSE(h.resize_in_progress);
      EXPECT_EQ(h.resize_target, 0);
      EXPECT_EQ(h.kv_block_stage, stage);
      EXPECT_GE(h.kv_block_length, kv::kv_stage_size(stage, 1450).second * 1450);
    }
  }
  ASSERT_EQ(seen_stages, (std::vector<std::uint64_t>{1, 2, 3}));
  // A few more writes land behind the moved log.
  for (std::uint64_t i = 0; i < 100; ++i) expected.put(*engine, "late-" + std::to_string(i), value_of(i, 300));
  EXPECT_EQ(expected.check(*engine, "after the late writes"), 0u);
  ASSERT_TRUE(engine->shutdown().has_value());
  engine.reset();

  expect_survives_reopen(path, expected);
}

// Every insert into a full block asks for the expansion again until it has
// run (a batch runs it only after its last insert); the log says so once per
// expansion, not once per insert.
TEST(OnlineExpansion, EachExpansionIsAnnouncedOnce) {
  TempDir dir;
  auto engine = must(StorageEngine::create(dir.file("batch.zarndb")));
  ASSERT_TRUE(engine);
  // Stage 0 takes about 1,500 such entries: the batch fills it and goes on.
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "single-" + std::to_string(i);
    ASSERT_TRUE(engine->store_entry(code_of(EntryType::Chunk), key_of(name), core::to_bytes(name)).has_value());
  }
  ASSERT_EQ(engine->kv_status().stage, 0u);
  logging::Capture log;
  EntryBatch batch;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "batch-" + std::to_string(i);
    batch.push(code_of(EntryType::Chunk), key_of(name), core::to_bytes(name));
  }
  ASSERT_TRUE(engine->store_batch(std::move(batch)).has_value());
  EXPECT_EQ(engine->kv_status().stage, 1u);
  std::size_t announced = 0;
  for (const logging::Record& r : log.records()) {
    if (r.message.starts_with("KV block expansion needed:")) ++announced;
  }
  EXPECT_EQ(log.count("KV block expansion finalized"), 1u);
  EXPECT_EQ(announced, 1u);
}

// Layouts around the new block end; `block_end` gives the first log byte the
// expansion must leave (the block reaches up to the first whole entry).
struct Layout {
  const char* name;
  std::vector<std::size_t> value_sizes;  // stored in order from the log start
  std::uint64_t (*block_end)(const std::vector<std::uint64_t>& offsets, std::uint64_t log_end);
};

std::uint64_t stage1_end(const std::vector<std::uint64_t>&, std::uint64_t) { return kStage1End; }
std::uint64_t second_entry(const std::vector<std::uint64_t>& o, std::uint64_t) { return o[2]; }
std::uint64_t log_end_of(const std::vector<std::uint64_t>&, std::uint64_t log_end) { return log_end; }

const Layout kLayouts[] = {
    // The whole log lies in front of the new block end: it all moves behind it.
    {"log ends before the new block end", {100, 2000, 50, 700}, stage1_end},
    // A 700 KB entry crosses the new block end: it moves whole, and the block
    // reaches up to the entry behind it.
    {"entry crosses the new block end", {100, 700'000, 500, 500}, second_entry},
    // The crossing entry is the last one: everything moves.
    {"log ends inside the crossing entry", {100, 700'000}, log_end_of},
    // An entry starts exactly at the new block end: nothing behind it moves.
    {"entry starts at the new block end", {kStage1End - kLogStart - kEntryOverhead, 1000, 1000}, stage1_end},
};

class OnlineExpansionLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(OnlineExpansionLayout, EveryEntryStaysReadableAndTheHeaderNamesTheNewLayout) {
  const Layout& layout = GetParam();
  TempDir dir;
  const auto path = dir.file("layout.zarndb");
  auto engine = must(StorageEngine::create(path));
  ASSERT_TRUE(engine);
  Expected expected;
  std::vector<std::uint64_t> offsets;
  for (std::size_t i = 0; i < layout.value_sizes.size(); ++i) {
    offsets.push_back(expected.put(*engine, "entry-" + std::to_string(i), value_of(i, layout.value_sizes[i])));
  }
  const std::uint64_t log_end = engine->kv_status().hot_tail_offset;
  ASSERT_EQ(offsets[0], kLogStart);
  // A key deleted before the expansion stays deleted.
  ASSERT_TRUE(engine->mark_deleted(key_of("entry-1")).has_value());
  expected.forget("entry-1");

  ASSERT_TRUE(engine->expand_kv_online(1).has_value());

  const std::uint64_t block_end = layout.block_end(offsets, log_end);
  EXPECT_EQ(engine->kv_status().stage, 1u);
  EXPECT_EQ(expected.check(*engine, layout.name), 0u);
  EXPECT_FALSE(engine->get_entry(key_of("entry-1")).value_or(std::nullopt).has_value());
  expect_clean_header(path, 1, block_end - kBlockOffset);
  // The log behind the block: the moved bytes went behind the old log end (or
  // behind the new block end when the log ended before it).
  const std::uint64_t moved = std::min(block_end, log_end) - kLogStart;
  const std::uint64_t dest = std::max(log_end, kStage1End);
  EXPECT_EQ(header_on_disk(path).first.hot_tail_offset, dest + moved);

  // Appends go behind the moved bytes.
  expected.put(*engine, "after", value_of(99, 64));
  EXPECT_EQ(expected.check(*engine, "after an append"), 0u);
  ASSERT_TRUE(engine->shutdown().has_value());
  engine.reset();
  expect_survives_reopen(path, expected);
}

INSTANTIATE_TEST_SUITE_P(Layouts, OnlineExpansionLayout, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// A complete, valid entry as bytes (what a client could upload as content).
core::Bytes forged_entry(const std::string& name, std::size_t value_size) {
  EntryHeader h;
  h.entry_type = code_of(EntryType::Chunk);
  h.key_length = 32;
  h.value_length = static_cast<std::uint32_t>(value_size);
  h.timestamp = 4'000'000'000'000;
  h.total_length = static_cast<std::uint32_t>(kEntryOverhead + value_size);
  core::Bytes key = key_of(name);
  core::Bytes value = value_of(name.size(), value_size);
  auto hash = compute_entry_hash(h.entry_type, key, value, 1);
  h.entry_hash.assign(hash->begin(), hash->end());
  core::Bytes out = h.serialize();
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

TEST(OnlineExpansion, BoundaryIsNeverAnEntryForgedInsideAValue) {
  TempDir dir;
  const auto path = dir.file("forged.zarndb");
  auto engine = must(StorageEngine::create(path));
  ASSERT_TRUE(engine);

  // A 700 KB value made of back-to-back valid entries crosses the new block
  // end. Its own header is then damaged, so the walk over the log loses the
  // chain exactly there and must not take a forged entry for a boundary.
  core::Bytes content;
  for (int i = 0; content.size() < 700'000; ++i) {
    core::Bytes e = forged_entry("forged-" + std::to_string(i), 4000);
    content.insert(content.end(), e.begin(), e.end());
  }
  Expected expected;
  const std::uint64_t big = expected.put(*engine, "big", content);
  expected.forget("big");
  const std::uint64_t after = expected.put(*engine, "after", value_of(1, 300));
  expected.put(*engine, "last", value_of(2, 300));
  ASSERT_GT(after, kStage1End);
  ASSERT_TRUE(engine->shutdown().has_value());
  engine.reset();
  engine_testing::write_bytes(path, big, core::Bytes(4, 0));  // the big entry's magic

  engine = open_db(path);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->expand_kv_online(1).has_value());
  // The damaged entry moved whole: the block ends where the next real entry starts.
  expect_clean_header(path, 1, after - kBlockOffset);
  EXPECT_EQ(expected.check(*engine, "after the expansion"), 0u);
  EXPECT_FALSE(engine->kv_get(key_of("forged-0")).has_value());
  EXPECT_FALSE(engine->kv_get(key_of("forged-100")).has_value());
  ASSERT_TRUE(engine->shutdown().has_value());
  engine.reset();
  engine = open_db(path);
  EXPECT_EQ(expected.check(*engine, "after reopening"), 0u);
}

// Crash at every point of an expansion: the writes stop at a byte budget (the
// rest of that write and everything after it is lost), the engine is dropped,
// and the file is opened again.
TEST(OnlineExpansion, CrashAtAnyByteLeavesEveryAcknowledgedEntry) {
  TempDir dir;
  const auto templ = dir.file("template.zarndb");
  Expected expected;
  {
    auto engine = must(StorageEngine::create(templ));
    ASSERT_TRUE(engine);
    // About 700 KB of log: the new block end falls inside it.
    for (int i = 0; i < 600; ++i) expected.put(*engine, "entry-" + std::to_string(i), value_of(i, 1000 + i % 7));
    ASSERT_TRUE(engine->shutdown().has_value());  // all of them acknowledged
  }
  ASSERT_EQ(header_on_disk(templ).first.kv_block_stage, 0);

  auto run = [&](const std::filesystem::path& path, std::int64_t budget) -> std::int64_t {
    auto plan = std::make_shared<core::FaultPlan>();
    auto engine = open_db(path, core::fault_file_opener(plan));
    if (!engine) return -1;
    plan->write_budget = budget;
    (void)engine->expand_kv_online(1);
    std::int64_t left = plan->write_budget.load();
    engine.reset();  // its shutdown writes fail once the budget is spent
    return left;
  };

  // The bytes a whole expansion writes.
  const auto full = dir.file("full.zarndb");
  std::filesystem::copy_file(templ, full);
  constexpr std::int64_t kPlenty = std::int64_t(1) << 40;
  const std::int64_t total = kPlenty - run(full, kPlenty);
  ASSERT_GT(total, 500'000);
  {
    auto engine = open_db(full);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->kv_status().stage, 1u);
    EXPECT_EQ(expected.check(*engine, "uninterrupted"), 0u);
  }

  std::vector<std::int64_t> budgets = {0, 1, 100, 255, 256, 257, 511, 512, 513, 700, 1000};
  for (int i = 1; i < 60; ++i) budgets.push_back(total * i / 60);
  for (std::int64_t tail = 1; tail <= 1024; tail *= 2) budgets.push_back(total - tail);
  for (std::int64_t budget : budgets) {
    SCOPED_TRACE("write budget " + std::to_string(budget) + " of " + std::to_string(total));
    const auto path = dir.file("crash-" + std::to_string(budget) + ".zarndb");
    std::filesystem::copy_file(templ, path);
    run(path, budget);
    auto engine = open_db(path);
    ASSERT_TRUE(engine);
    ASSERT_EQ(expected.check(*engine, "after the crash"), 0u);
    // The reopened database takes new writes and grows again.
    Expected more;
    more.put(*engine, "new", value_of(7, 100));
    ASSERT_TRUE(engine->expand_kv_online(2).has_value());
    ASSERT_EQ(expected.check(*engine, "after a later expansion"), 0u);
    ASSERT_EQ(more.check(*engine, "after a later expansion"), 0u);
    engine.reset();
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace zarndb::storage
