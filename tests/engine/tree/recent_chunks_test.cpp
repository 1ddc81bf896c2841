// The note of recently uploaded chunks: a length is given only for the offset
// it was noted at, and the oldest notes go first once the bound is reached,
// while a key noted again keeps its newer note.

#include <gtest/gtest.h>

#include <string>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/tree/recent_chunks.h"

namespace zarndb::tree {
namespace {

core::Bytes key_of(std::size_t i) { return core::to_bytes("key-" + std::to_string(i)); }

TEST(RecentChunksTest, LengthOnlyAtTheNotedOffsetAndOldestForgottenFirst) {
  RecentChunks recent;
  recent.remember(key_of(0), 4096, 262144);
  EXPECT_EQ(recent.length_at(key_of(0), 4096), std::optional<std::uint64_t>(262144));
  EXPECT_EQ(recent.length_at(key_of(0), 8192), std::nullopt);  // the entry moved or was written anew
  EXPECT_EQ(recent.length_at(key_of(1), 4096), std::nullopt);

  recent.remember(key_of(1), 100, 10);
  recent.remember(key_of(0), 200, 262144);  // key 0 again, after key 1
  EXPECT_EQ(recent.length_at(key_of(0), 4096), std::nullopt);
  // Three notes so far; fill up to the bound.
  for (std::size_t i = 2; i < RecentChunks::kKept - 1; ++i) recent.remember(key_of(i), 1000 + i, 1);
  const auto more = [&recent](std::size_t n) { recent.remember(key_of(RecentChunks::kKept + n), n, n); };
  more(0);  // pushes out key 0's first note, which no longer counted
  EXPECT_EQ(recent.length_at(key_of(0), 200), std::optional<std::uint64_t>(262144));
  EXPECT_EQ(recent.length_at(key_of(1), 100), std::optional<std::uint64_t>(10));
  more(1);  // key 1
  EXPECT_EQ(recent.length_at(key_of(1), 100), std::nullopt);
  EXPECT_EQ(recent.length_at(key_of(0), 200), std::optional<std::uint64_t>(262144));
  more(2);  // key 0's newer note
  EXPECT_EQ(recent.length_at(key_of(0), 200), std::nullopt);
  EXPECT_EQ(recent.length_at(key_of(2), 1002), std::optional<std::uint64_t>(1));
}

}  // namespace
}  // namespace zarndb::tree
