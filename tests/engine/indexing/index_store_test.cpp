/*
 * Checks how index files are named, listed, loaded and discovered in the stored tree. save()
 * builds a small index for one field and kind and writes it, and the tests read it back through a
 * newly made IndexStore. Much of the behaviour rests on file names alone: field and kind are both
 * part of the name, and field names may contain dots themselves, so the store has to split a name
 * without confusing one field with another.
 */
#include <gtest/gtest.h>

#include "tests/engine/indexing/indexing_fixture.h"

namespace zarndb::indexing::testing {
namespace {

class IndexStoreTest : public IndexingTest {
 protected:
  // Returns a new store for each call, so what a test reads back cannot depend on state held in an
  // earlier store object.
  IndexStore store() { return IndexStore(tree()); }
  // Writes an index holding one value for the file key of "/f". Another kind of the same field
  // goes to a separate file, because the converter's type is part of the name.
  void save(const std::string& dir, const std::string& field, kv::ValueConverter converter, const std::string& value) {
    FieldIndex index(field, converter);
    index.insert(core::as_bytes(value), key_of("/f"));
    must(store().save_index(dir, index));
  }
  // Gives "" both for an absent index and for one without values. Otherwise it takes the first
  // value of the first file, which requires that file's list not to be empty.
  std::string value_in(const std::optional<FieldIndex>& index) {
    if (!index || index->raw_values().empty()) return "";
    return text_of(index->raw_values().begin()->second.front());
  }
};

TEST_F(IndexStoreTest, PathsAndStems) {
  EXPECT_EQ(index_file_path("/docs", "title", "string"), "/docs/.zarndb-indexes/title.string.idx");
  EXPECT_EQ(index_file_path("/docs/", "title", "string"), "/docs/.zarndb-indexes/title.string.idx");
  EXPECT_EQ(index_file_path("/", "t", "u64"), "/.zarndb-indexes/t.u64.idx");
  EXPECT_EQ(legacy_index_file_path("/docs", "title"), "/docs/.zarndb-indexes/title.idx");

  // A directory without indexes is an ordinary empty result for listing and loading, not an error.
  EXPECT_TRUE(must(store().list_index_files("/nothing")).empty());
  EXPECT_FALSE(must(store().load_index("/nothing", "title")));
  // Repeated suffixes are all stripped, so "x.idx.idx" yields "x" and ".idx" yields an empty stem.
  // "idx" has no dot and is left out, like "notes.txt".
  for (const char* name : {"x.idx.idx", ".idx", "idx", "notes.txt", "a.string.idx"}) {
    put(std::string("/d/.zarndb-indexes/") + name, "-");
  }
  std::vector<std::string> stems = must(store().list_index_files("/d"));
  // Sorted first so that the test does not depend on the listing order.
  std::sort(stems.begin(), stems.end());
  EXPECT_EQ(stems, std::vector<std::string>({"", "a.string", "x"}));
}

TEST_F(IndexStoreTest, FieldsFindOnlyTheirOwnKinds) {
  save("/d", "metadata.format", kv::ValueConverter::string(0), "pdf");
  save("/d", "metadata.duration", kv::ValueConverter::f64(0, 100), "12");
  EXPECT_FALSE(must(store().load_index("/d", "metadata"))) << "metadata.format.string is not a kind of metadata";
  EXPECT_TRUE(must(store().load_field_indexes("/d", "metadata")).empty());
  EXPECT_EQ(value_in(must(store().load_index("/d", "metadata.format"))), "pdf");
  const auto duration = must(store().load_field_indexes("/d", "metadata.duration"));
  ASSERT_EQ(duration.size(), 1u);
  EXPECT_EQ(duration[0].converter().type_name(), "f64");

  // A legacy file is preferred by load_index and counts as the string kind.
  FieldIndex legacy("title", kv::ValueConverter::string(0));
  legacy.insert(core::as_bytes("old"), key_of("/f"));
  // Writes to an explicit path, since save_index would put the kind into the file name and a
  // legacy name has none.
  must(store().save_index_to(legacy_index_file_path("/d", "title"), legacy));
  save("/d", "title", kv::ValueConverter::trigram(), "new");
  EXPECT_EQ(value_in(must(store().load_index("/d", "title"))), "old");
  const auto both = must(store().load_field_indexes("/d", "title"));
  ASSERT_EQ(both.size(), 2u);
  std::vector<std::string> kinds{std::string(both[0].converter().type_name()), std::string(both[1].converter().type_name())};
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, std::vector<std::string>({"string", "trigram"}));

  // The first byte is read as the version, so this file is refused. A damaged index surfaces as an
  // error instead of passing for a missing one.
  put("/d/.zarndb-indexes/broken.u64.idx", "\x01");
  EXPECT_EQ(error_text(store().load_index("/d", "broken")), "Invalid entry version: 1");
}

TEST_F(IndexStoreTest, DiscoverIndexedDirectories) {
  save("/a", "t", kv::ValueConverter::string(0), "1");
  save("/a/b", "t", kv::ValueConverter::string(0), "2");
  put("/c/plain.txt", "x");
  // /c holds no index and is left out. The result is compared unsorted, so parents are expected
  // before their children.
  EXPECT_EQ(must(store().discover_indexed_directories("/")), std::vector<std::string>({"/a", "/a/b"}));
  save("/", "t", kv::ValueConverter::string(0), "0");
  EXPECT_EQ(must(store().discover_indexed_directories("/")), std::vector<std::string>({"/", "/a", "/a/b"}));
  // The starting directory itself is included, and its trailing slash is removed from the result.
  EXPECT_EQ(must(store().discover_indexed_directories("/a/")), std::vector<std::string>({"/a", "/a/b"}));
}

}  // namespace
}  // namespace zarndb::indexing::testing
