/*
 * Checks the engine's running totals: single updates that stop at zero, updates from several
 * threads at once, and the first count taken from the index when a database opens. That count has
 * a fast form, which looks at entry kinds alone, and a full form, which also reads values to sum
 * their sizes. An environment variable chooses between them, so the last test sets and clears it
 * for the whole process.
 */
#include "zarndb-lib/engine/storage/engine_counters.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "zarndb-lib/engine/kv/kv_kind.h"

namespace zarndb::storage {
namespace {

// The kind and the deleted flag share one byte. The key is filled from the length, so entries of
// different lengths get different keys.
kv::KvEntry entry(kv::KvKind kind, std::uint32_t length, bool deleted = false) {
  kv::KvEntry e;
  e.key = core::Bytes(32, std::uint8_t(length));
  e.total_length = length;
  e.type_flags = static_cast<std::uint8_t>(kind) | (deleted ? kv::kDeletedFlag : 0);
  return e;
}

TEST(EngineCounters, DecrementsStopAtZero) {
  auto c = EngineCounters::zeroed();
  EXPECT_EQ(c->values(), CounterValues{});
  c->add(Counter::LogicalData, 100);
  c->sub(Counter::LogicalData, 250);  // a file larger than the total
  EXPECT_EQ(c->get(Counter::LogicalData), 0u);
  c->add(Counter::Files, 2);
  c->sub(Counter::Files);
  EXPECT_EQ(c->get(Counter::Files), 1u);
  c->shift(Counter::ChunkData, 0, 500);
  // The shift applies the net change, 700 down from 500, and stops at zero. Taking off 800 and
  // then adding 100 would leave 100.
  c->shift(Counter::ChunkData, 800, 100);
  EXPECT_EQ(c->get(Counter::ChunkData), 0u);
  c->set(Counter::VoidCount, 9);
  EXPECT_EQ(c->values().void_count, 9u);
}

TEST(EngineCounters, ConcurrentUpdatesAreNotLost) {
  auto c = EngineCounters::zeroed();
  // Starts at exactly the 4 x 1000 decrements to come, so a lost one leaves a remainder.
  c->add(Counter::Chunks, 4000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        c->add(Counter::Writes);
        c->sub(Counter::Chunks);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c->get(Counter::Writes), 4000u);
  EXPECT_EQ(c->get(Counter::Chunks), 0u);
}

TEST(EngineCounters, InitializeCountsLiveKinds) {
  const std::vector<kv::KvEntry> live = {
      entry(kv::KvKind::Chunk, 100),       entry(kv::KvKind::Chunk, 200), entry(kv::KvKind::Chunk, 300, true),
      entry(kv::KvKind::Symlink, 70),      entry(kv::KvKind::Snapshot, 80), entry(kv::KvKind::Fork, 90),
      entry(kv::KvKind::FileRecord, 110), entry(kv::KvKind::DirectoryIndex, 120),
  };
  CounterSources src;
  // Deleted entries are handed over too; leaving them out is up to initialize.
  src.for_each_live = [&](const std::function<void(const kv::KvEntry&)>& visit) {
    for (const auto& e : live) visit(e);
  };
  src.void_space = 4096;
  src.read_value = [](const kv::KvEntry& e) { return std::optional<core::Bytes>(core::Bytes(e.total_length - 63, 0)); };
  src.file_record_size = [](core::ByteView v) { return std::optional<std::uint64_t>(v.size() * 10); };

  ::unsetenv("ZARNDB_INIT_COUNTERS_FULL");
  CounterValues fast = EngineCounters::initialize(src)->values();
  CounterValues want;
  want.chunks = 2;  // the deleted one is not live
  want.symlinks = 1;
  want.snapshots = 1;
  want.forks = 1;
  want.void_space = 4096;
  EXPECT_EQ(fast, want);

  // Any of these texts asks for the full count, "0" and "no" included. The live chunks give 37 +
  // 137 = 174 bytes, and the file record's 47-byte value gives 470.
  for (const char* on : {"1", "0", "no"}) {
    ::setenv("ZARNDB_INIT_COUNTERS_FULL", on, 1);
    CounterValues full = EngineCounters::initialize(src)->values();
    EXPECT_EQ(full.chunk_data, (100u - 63) + (200u - 63)) << on;
    EXPECT_EQ(full.logical_data, (110u - 63) * 10) << on;
  }
  ::setenv("ZARNDB_INIT_COUNTERS_FULL", "", 1);
  EXPECT_FALSE(EngineCounters::full_count_requested());
  ::setenv("ZARNDB_INIT_COUNTERS_FULL", "\xff", 1);
  // A value that is not valid UTF-8 counts as unset, like the empty one.
  EXPECT_FALSE(EngineCounters::full_count_requested());
  ::unsetenv("ZARNDB_INIT_COUNTERS_FULL");
}

}  // namespace
}  // namespace zarndb::storage
