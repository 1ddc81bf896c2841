/*
 * Gives the version tests a common base on top of the tree fixture: a way to get a version
 * manager, and helpers that read live records and counters from the engine. The helpers report a
 * failed read through EXPECT and still return a value, so the test goes on but is marked as
 * failed.
 */
#pragma once
// A fresh tree database per test plus the version manager over it.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/engine/kv/kv_kind.h"
#include "zarndb-lib/engine/storage/deletion_record.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/versions/version_manager.h"

namespace zarndb::versions::testing {

using tree::testing::bytes_of;
using tree::testing::must;
using tree::testing::text_of;

class VersionsTest : public tree::testing::TreeTest {
 protected:
  // Builds a new manager on each call, so two calls in one test work on two objects.
  VersionManager vm() { return VersionManager(tree()); }

  // Paths of every live deletion record.
  std::vector<std::string> deletion_paths() {
    std::vector<std::string> out;
    auto entries = engine().entries_by_type(static_cast<std::uint8_t>(kv::KvKind::DeletionRecord));
    EXPECT_TRUE(entries);
    // An ASSERT cannot be used here, because it needs a function that returns void.
    if (!entries) return out;
    for (const auto& [key, value] : *entries) {
      auto record = storage::DeletionRecord::deserialize(value, 0);
      EXPECT_TRUE(record);
      if (record) out.push_back(record->path);
    }
    return out;
  }

  std::size_t live_of_kind(kv::KvKind kind) {
    auto entries = engine().entries_by_type(static_cast<std::uint8_t>(kind));
    EXPECT_TRUE(entries);
    return entries ? entries->size() : 0;
  }

  std::uint64_t counter(storage::Counter c) { return engine().counters()->get(c); }
};

inline bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace zarndb::versions::testing
