/*
 * Gives the indexing tests their common steps: store a configuration, store and index a file, then
 * read the resulting index back. A test calls configure() before index(), because the pipeline
 * looks up the configuration when it runs. Reading goes through load() and values_of(), which use
 * a separate IndexStore and so see what was written to the tree.
 */
#pragma once
// A fresh database per test with short forms for configurations, stored
// files and the index files the pipeline writes.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/engine/indexing/field_index.h"
#include "zarndb-lib/engine/indexing/index_store.h"
#include "zarndb-lib/engine/indexing/pipeline.h"
#include "zarndb-lib/engine/system/single_flight_cache.h"
#include "zarndb-lib/engine/storage/path_keys.h"

namespace zarndb::indexing::testing {

using tree::testing::bytes_of;
using tree::testing::must;
using tree::testing::text_of;
using zarndb::testing::TempDir;

// Success yields an empty string, so comparing with an expected message also fails when the
// operation unexpectedly succeeds.
template <class T>
std::string error_text(const core::Result<T>& r) {
  return r ? std::string() : r.error().message();
}

// Tests find the pipeline's values by this key, so it must be derived exactly as the pipeline
// derives its own.
inline core::Bytes key_of(const std::string& path) { return must(storage::file_path_key(path, 1)); }

class IndexingTest : public tree::testing::TreeTest {
 protected:
  // Writes <dir>/.zarndb-config/indexes.json and drops the cached copy.
  void configure(const std::string& dir, const std::string& json) {
    // The root is special because "/" plus the suffix would begin with two slashes. Other
    // directories must come without a trailing slash.
    const std::string path = (dir == "/" ? std::string() : dir) + "/.zarndb-config/indexes.json";
    put(path, json, "application/json");
    // Done after the write, so that the next lookup cannot be answered from a copy of the previous
    // text.
    sys().caches().index_configs->invalidate_index_config(dir);
  }
  IndexingContext context() { return IndexingContext{sys(), locks_}; }
  void index(const std::string& path, const std::string& content,
             std::optional<std::string> content_type = std::string("application/json")) {
    put(path, content, content_type);
    must(index_file(context(), path, bytes_of(content), content_type));
  }
  // Empty when this kind of the field has no index file, which differs from an index that exists
  // but holds no entries.
  std::optional<FieldIndex> load(const std::string& dir, const std::string& field, const std::string& kind) {
    return must(IndexStore(tree()).load_index_at(dir, field, kind));
  }
  // The raw values the index holds for the file, in order ("" when none).
  std::vector<std::string> values_of(const std::string& dir, const std::string& field, const std::string& kind,
                                     const std::string& path) {
    // An absent index and a file without values both give an empty list here. A test that must
    // tell them apart calls load().
    std::vector<std::string> out;
    auto index = load(dir, field, kind);
    if (!index) return out;
    auto it = index->raw_values().find(key_of(path));
    if (it == index->raw_values().end()) return out;
    for (const core::Bytes& v : it->second) out.push_back(text_of(v));
    return out;
  }
  std::size_t entries_of(const FieldIndex& index, const std::string& path) {
    std::size_t n = 0;
    const core::Bytes key = key_of(path);
    for (const FieldIndexEntry& e : index.entries()) n += e.hash == key;
    return n;
  }

  // Shared by each context() of a test, so separate pipeline calls use the same set of locks.
  std::shared_ptr<IndexLocks> locks_ = std::make_shared<IndexLocks>();
};

}  // namespace zarndb::indexing::testing
