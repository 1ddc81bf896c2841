// Readers in several threads while one thread writes: new versions, freed and
// reused ranges, flushes, ticks and online growth of the index. Every read
// returns the key's own entry, old or new, whole - never another key's bytes.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/engine/storage/engine_fixture.h"

namespace zarndb::storage {
namespace {

using namespace engine_testing;

core::Bytes key_for(std::uint32_t id) { return key_of("concurrent:" + std::to_string(id)); }

core::Bytes value_for(std::uint32_t id, std::uint32_t version) {
  std::size_t size = 8 + (id * 7 + version * 13) % 700;
  core::Bytes v(size);
  core::store_u32le(v.data(), id);
  core::store_u32le(v.data() + 4, version);
  for (std::size_t i = 8; i < size; ++i) v[i] = std::uint8_t(id + version + i);
  return v;
}

TEST(ConcurrentReads, ReadersSeeOldOrNewNeverGarbage) {
  TempDir dir;
  auto path = dir.file("db.zarndb");
  auto engine = must(StorageEngine::create(path));
  ASSERT_TRUE(engine);

  constexpr std::uint32_t kKeys = 2500;  // beyond stage 0's 1,440 entries: the index grows online
  constexpr std::uint32_t kInitial = 300;
  constexpr int kUpdates = 6000;
  std::vector<std::uint32_t> version(kKeys, 0);
  for (std::uint32_t id = 0; id < kInitial; ++id) {
    ASSERT_TRUE(engine->store_entry(1, key_for(id), value_for(id, 1)));
    version[id] = 1;
  }
  std::atomic<std::uint32_t> created{kInitial};
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> reads{0};
  std::atomic<int> failures{0};

  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::vector<std::uint32_t> seen(kKeys, 0);
      std::uint64_t x = 0x9E3779B97F4A7C15ull * (t + 1);
      while (!done.load(std::memory_order_acquire)) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        const std::uint32_t limit = created.load(std::memory_order_acquire);
        const std::uint32_t id = std::uint32_t(x % limit);
        auto r = (x & 1) ? engine->get_entry_verified(key_for(id)) : engine->get_entry(key_for(id));
        reads.fetch_add(1, std::memory_order_relaxed);
        if (!r || !*r) {
          // Every created key stays live: absence or an error is a fault.
          if (failures.fetch_add(1) < 5) {
            ADD_FAILURE() << "id " << id << ": " << (r ? "absent" : r.error().message());
          }
          continue;
        }
        const core::Bytes& v = (*r)->value;
        const std::uint32_t got = v.size() >= 8 ? core::load_u32le(v.data() + 4) : 0;
        if (v.size() < 8 || core::load_u32le(v.data()) != id || v != value_for(id, got) || got < seen[id]) {
          if (failures.fetch_add(1) < 5) ADD_FAILURE() << "id " << id << ": wrong bytes (version " << got << ")";
          continue;
        }
        seen[id] = got;
      }
    });
  }
  std::thread ticker([&] {
    while (!done.load(std::memory_order_acquire)) {
      engine->timer_tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  std::uint64_t x = 12345;
  for (int op = 0; op < kUpdates; ++op) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::uint32_t id;
    const std::uint32_t limit = created.load();
    if (limit < kKeys && x % 3 == 0) {
      id = limit;
    } else {
      id = std::uint32_t((x >> 8) % limit);
    }
    const auto old = engine->kv_get(key_for(id));
    const auto stage = engine->kv_status().stage;
    const std::uint32_t next = version[id] + 1;
    ASSERT_TRUE(engine->store_entry(1, key_for(id), value_for(id, next))) << op;
    version[id] = next;
    if (id == limit) created.store(limit + 1, std::memory_order_release);
    // The superseded entry's bytes are free for reuse, unless the index block
    // grew over them meanwhile.
    if (old && engine->kv_status().stage == stage) {
      ASSERT_TRUE(engine->release_range(old->offset, old->total_length)) << op;
    }
  }
  done.store(true, std::memory_order_release);
  for (auto& r : readers) r.join();
  ticker.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 1000u);
  EXPECT_GE(engine->kv_status().stage, 1u) << "the index never grew";

  // And all of it survives a clean restart.
  engine.reset();
  engine = must(StorageEngine::open(path));
  ASSERT_TRUE(engine);
  for (std::uint32_t id = 0; id < created.load(); ++id) {
    auto r = engine->get_entry_verified(key_for(id));
    ASSERT_TRUE(r && *r) << id;
    ASSERT_EQ((*r)->value, value_for(id, version[id])) << id;
  }
}

}  // namespace
}  // namespace zarndb::storage
