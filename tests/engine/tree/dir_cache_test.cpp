// The directory cache of a database's tree state: last value wins, a clear
// forgets everything.

#include <gtest/gtest.h>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/tree/dir_cache.h"

namespace zarndb::tree {
namespace {

TEST(DirCacheTest, KeepsTheLastValueUntilCleared) {
  DirCache cache(7);
  const core::Bytes k = core::to_bytes("dir");
  EXPECT_FALSE(cache.lookup(k));
  cache.insert(k, core::to_bytes("x"));
  cache.insert(k, core::to_bytes("y"));
  EXPECT_EQ(cache.lookup(k), core::to_bytes("y"));
  EXPECT_GT(cache.bytes(), 0u);
  cache.clear();
  EXPECT_FALSE(cache.lookup(k));
  EXPECT_EQ(cache.bytes(), 0u);
}

}  // namespace
}  // namespace zarndb::tree
