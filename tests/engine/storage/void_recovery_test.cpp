// Free ranges after a dirty start: the gap scan finds the space no indexed
// entry uses, never hands out a byte of an indexed entry (deleted ones
// included) or of the KV block, and never lets two free ranges overlap.

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "tests/engine/storage/recovery_fixture.h"
#include "zarndb-lib/engine/kv/hot_tail.h"
#include "zarndb-lib/engine/storage/deletion_record.h"
#include "zarndb-lib/engine/storage/path_keys.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/storage/void_reconcile.h"

namespace zarndb::storage {
namespace {

using namespace recovery_testing;
using engine_testing::bytes_of;
using engine_testing::key_of;
using engine_testing::must;

constexpr std::uint64_t W = 66'048;  // first log byte
constexpr std::uint64_t kMin = 63;

struct ReconcileCase {
  const char* name;
  std::vector<ByteRange> occupied;
  std::vector<FreeRange> known;
  std::uint64_t log_end;
  bool add_gaps;
  std::vector<FreeRange> expected;
};

const ReconcileCase kCases[] = {
    {"gaps between entries", {{W + 100, W + 150}, {W + 400, W + 500}}, {}, W + 900, true,
     {{W, 100}, {W + 150, 250}}},
    {"entries end to end leave nothing", {{W, W + 100}, {W + 100, W + 300}}, {}, W + 900, true, {}},
    {"nothing behind the last entry", {{W + 200, W + 300}}, {}, W + 900, true, {{W, 200}}},
    {"no entry closes a gap", {}, {}, W + 900, true, {}},
    {"a known void over an entry is cut back", {{W + 100, W + 150}}, {{W, 500}}, W + 900, false,
     {{W, 100}, {W + 150, 350}}},
    {"a known void behind the last entry stays", {{W, W + 100}}, {{W + 200, 300}}, W + 900, true,
     {{W + 200, 300}}},
    {"a gap holding a known void becomes one range", {{W + 1000, W + 1100}}, {{W + 300, 200}}, W + 2000, true,
     {{W, 1000}}},
    {"adjacent known voids join", {}, {{W, 100}, {W + 100, 100}}, W + 900, false, {{W, 200}}},
    {"voids in the block or past the log end are clipped", {}, {{W - 200, 300}, {W + 800, 300}}, W + 900, false,
     {{W, 100}, {W + 800, 100}}},
    {"pieces too small for an entry are dropped", {{W + 62, W + 100}, {W + 163, W + 200}}, {}, W + 900, true,
     {{W + 100, 63}}},
};

class ReconcileFreeRanges : public ::testing::TestWithParam<ReconcileCase> {};

TEST_P(ReconcileFreeRanges, KeepsOnlyBytesNoEntryUses) {
  const ReconcileCase& c = GetParam();
  EXPECT_EQ(reconcile_free_ranges(c.occupied, c.known, W, c.log_end, kMin, c.add_gaps), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReconcileFreeRanges, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReconcileCase>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(ReconcileFreeRanges, SplitsAGapTooLargeForOneRange) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t end = W + kMax + 10;  // the second piece would be 10 bytes
  auto voids = reconcile_free_ranges({{end, end + 100}}, {}, W, end + 100, kMin, true);
  ASSERT_EQ(voids.size(), 2u);
  EXPECT_EQ(voids[0].first, W);
  EXPECT_EQ(voids[1].first, W + voids[0].second);
  EXPECT_EQ(std::uint64_t(voids[0].second) + voids[1].second, kMax + 10);
  EXPECT_GE(voids[1].second, kMin);
}

std::vector<FreeRange> voids_of(StorageEngine& engine) { return engine.kv_status().voids; }

TEST(VoidRecovery, GapScanFreesSupersededEntriesAndKeepsDeletedOnes) {
  TempDir dir;
  const auto path = dir.file("gaps.zarndb");
  const core::Bytes file_p = file_path_key("/p", 1).value();
  Expected expected;
  std::uint64_t old_a = 0, deleted_p = 0;
  std::uint32_t old_a_size = 0;
  {
    auto engine = must(StorageEngine::create(path));
    ASSERT_TRUE(engine);
    old_a = expected.put(*engine, "a", value_of(1, 300));
    old_a_size = engine->kv_get(key_of("a"))->total_length;
    expected.put(*engine, "b", value_of(2, 100));
    deleted_p = engine->store_entry(code_of(EntryType::FileRecord), file_p, bytes_of("p-record")).value();
    expected.put(*engine, "a", value_of(3, 50));  // the first "a" is garbage now
    auto del = DeletionRecord{"/p", 1, std::nullopt}.serialize().value();
    ASSERT_TRUE(engine->store_entry(code_of(EntryType::DeletionRecord), key_of("del:p"), del).has_value());
    ASSERT_TRUE(engine->mark_deleted(file_p).has_value());
    expected.put(*engine, "c", value_of(4, 100));
    ASSERT_TRUE(engine->shutdown().has_value());
  }
  wreck_hot_tail(path);
  auto engine = open_db(path);
  ASSERT_TRUE(engine);
  // Only the superseded "a" is free: the deleted file record keeps its bytes
  // (it can still be read, including deleted).
  EXPECT_EQ(voids_of(*engine), (std::vector<FreeRange>{{old_a, old_a_size}}));
  auto counters = engine->counters()->values();
  EXPECT_EQ(counters.void_count, 1u);
  EXPECT_EQ(counters.void_space, old_a_size);
  EXPECT_TRUE(engine->is_marked_deleted(file_p));

  // The free range is used, and the deleted record is left alone.
  EXPECT_EQ(expected.put(*engine, "d", value_of(5, 300)), old_a);
  for (int i = 0; i < 5; ++i) expected.put(*engine, "e" + std::to_string(i), value_of(10 + i, 8));
  auto p = engine->get_entry_including_deleted(file_p);
  ASSERT_TRUE(p.has_value() && p->has_value());
  EXPECT_EQ((*p)->value, bytes_of("p-record"));
  EXPECT_NE(deleted_p, old_a);
  EXPECT_EQ(expected.check(*engine, "after reusing the free range"), 0u);
}

// A free range the hot tail still lists over an entry the log holds (the
// engine's own writes no longer leave one: every header write names a hot tail
// written with it, and what came after the last one is dropped at a dirty
// start; a damaged or older image can). The dirty start (here caused by a
// damaged page) indexes that entry, so the range must not be handed out over it.
TEST(VoidRecovery, KnownFreeRangeOverAnIndexedEntryIsCutBack) {
  TempDir dir;
  const auto path = dir.file("stale.zarndb");
  Expected expected;
  std::uint64_t hole = 0;
  std::uint32_t size = 0;
  {
    auto engine = must(StorageEngine::create(path));
    ASSERT_TRUE(engine);
    for (int i = 0; i < 40; ++i) expected.put(*engine, "k" + std::to_string(i), value_of(i, 200));
    hole = engine->kv_get(key_of("k5"))->offset;
    size = engine->kv_get(key_of("k5"))->total_length;
    ASSERT_TRUE(engine->shutdown().has_value());
  }
  {
    // The hot tail the header names lists k5's bytes as free.
    const auto tail = engine_testing::header_on_disk(path).first.hot_tail_offset;
    kv::HotTail image;
    image.voids.emplace_back(hole, size);
    auto f = core::open_file(path, core::OpenMode::ReadWrite);
    ASSERT_TRUE(f);
    ASSERT_TRUE(kv::HotTail::write_at(**f, tail, image, 32));
  }
  // A damaged bucket page forces the rebuild while the hot tail stays valid.
  for (std::uint64_t page = 512;; page += 1450) {
    ASSERT_LT(page, 66'048u) << "no bucket page holds an entry";
    if (engine_testing::read_bytes(path, page, 4) != core::Bytes(4, 0)) {
      core::Bytes b = engine_testing::read_bytes(path, page + 20, 1);
      b[0] ^= 0x40;
      engine_testing::write_bytes(path, page + 20, b);
      break;
    }
  }

  auto engine = open_db(path);
  ASSERT_TRUE(engine);
  EXPECT_EQ(expected.check(*engine, "after the dirty start"), 0u);
  for (const auto& [offset, length] : voids_of(*engine)) {
    EXPECT_FALSE(offset < hole + size && hole < offset + length) << "free range at " << offset << " over the entry";
  }
  expected.put(*engine, "same-size", value_of(8, 200));
  EXPECT_EQ(expected.check(*engine, "after another write"), 0u);
}

}  // namespace
}  // namespace zarndb::storage
