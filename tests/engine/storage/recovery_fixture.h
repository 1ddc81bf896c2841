#pragma once
// Helpers of the recovery tests (index rebuild, online expansion, free ranges,
// integrity): a set of stored entries that can be checked against an engine,
// and ways to damage a file the way a crash or a bad disk would.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "tests/engine/storage/engine_fixture.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/kv/hot_tail.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"

namespace zarndb::storage::recovery_testing {

using engine_testing::TempDir;

// What the tests stored: key -> value (the newest version).
class Expected {
 public:
  // Stores a chunk under the key of `name` and remembers it.
  std::uint64_t put(StorageEngine& engine, const std::string& name, const core::Bytes& value,
                    std::uint8_t type = code_of(EntryType::Chunk)) {
    core::Bytes key = engine_testing::key_of(name);
    auto offset = engine.store_entry(type, key, value);
    EXPECT_TRUE(offset.has_value()) << (offset ? "" : offset.error().message());
    values_[key] = value;
    return offset.value_or(0);
  }
  void forget(const std::string& name) { values_.erase(engine_testing::key_of(name)); }

  // Every remembered key reads back verified with its newest value. Returns
  // the number of mismatches (each also reported).
  std::size_t check(StorageEngine& engine, const std::string& when) const {
    std::size_t bad = 0;
    for (const auto& [key, value] : values_) {
      auto got = engine.get_entry_verified(key);
      if (!got || !*got || (*got)->value != value) {
        if (++bad <= 5) {
          ADD_FAILURE() << when << ": key " << core::to_hex(key) << " "
                        << (!got ? got.error().message() : !*got ? "absent" : "has another value");
        }
      }
    }
    return bad;
  }
  std::size_t size() const { return values_.size(); }

 private:
  std::map<core::Bytes, core::Bytes> values_;
};

// A value of `n` bytes that differs per seed.
inline core::Bytes value_of(std::uint64_t seed, std::size_t n) {
  core::Bytes v(n);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

// Overwrites the hot tail the current header names with zeros, as a crash
// between an append and the next hot-tail write leaves it.
inline void wreck_hot_tail(const std::filesystem::path& path) {
  auto [header, slot] = engine_testing::header_on_disk(path);
  (void)slot;
  engine_testing::write_bytes(path, header.hot_tail_offset, core::Bytes(kv::kHotTailHeaderSize, 0));
}

inline std::shared_ptr<StorageEngine> open_db(const std::filesystem::path& path,
                                              const core::FileOpener& opener = core::default_file_opener()) {
  return engine_testing::must(StorageEngine::open(path, opener));
}

}  // namespace zarndb::storage::recovery_testing
