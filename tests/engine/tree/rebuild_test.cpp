/*
 * Checks that directory listings can be built again from the entries in the key-value index once
 * the listings are lost. A typical test stores files, uses wipe to point directory links at the
 * empty listing, runs the rebuild and compares its count and the new listings. Wiping has to come
 * after the stores, because a later store would write new listings over the emptied ones. The file
 * records stay in the index throughout and are what the rebuild works from. expect_head_agrees
 * then confirms that the path keys and the tree below HEAD lead to the same listings.
 */
#include "zarndb-lib/engine/tree/rebuild.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/paths.h"

namespace zarndb::tree::testing {
namespace {

constexpr std::uint8_t kDirEntryType = storage::code_of(storage::EntryType::DirectoryIndex);

class RebuildTest : public TreeTest {
 protected:
  std::uint16_t alg() { return engine().hash_algorithm(); }
  core::Bytes dir_key(const std::string& path) { return must(dir_path_key(path, alg())); }
  core::Bytes empty_listing_key() { return must(dir_content_key({}, alg())); }

  // Points the directory's path key at the empty listing, as if its listing
  // had been lost; for the root HEAD follows.
  void wipe(const std::string& path) {
    // Only the link is replaced; file records and the listings of deeper directories stay where
    // they are.
    must(engine().store_entry(kDirEntryType, dir_key(path), empty_listing_key()));
    if (path == "/") must(engine().set_head_hash(empty_listing_key()));
  }

  std::uint64_t rebuild() { return must(rebuild_dirs_from_kv(ops())); }

  // A set is used because the order in which a rebuild lists the children is not part of what is
  // tested.
  std::set<std::string> names(const std::string& path) {
    auto v = ls(path);
    return {v.begin(), v.end()};
  }

  // The pointer refers into the vector passed in and is valid only as long as that vector lives.
  // With a temporary, as in the system file test, it may be tested for null but not kept.
  const ChildEntry* find_child(const std::vector<ChildEntry>& children, const std::string& name) {
    for (const auto& c : children)
      if (c.name == name) return &c;
    return nullptr;
  }

  // Every listed directory's path key agrees with the tree HEAD reaches.
  void expect_head_agrees(const std::string& path) {
    SCOPED_TRACE(path);
    auto link = must(engine().get_entry(dir_key(path)));
    ASSERT_TRUE(link.has_value());
    // A directory can be reached in two ways, by its path key and by descending from HEAD through
    // the parents' entries. Both must end at the same listing.
    EXPECT_EQ(must(ops().canonical_dir_hash(path)), link->value);
    for (const ChildEntry& c : must(ops().list_directory(path))) {
      // Files and symlinks have no listing of their own, so the descent skips them.
      if (c.entry_type != kChildDirectory) continue;
      std::string sub = child_path(path, c.name);
      // A directory's entry carries its content key, never its path key.
      EXPECT_NE(c.hash, dir_key(sub));
      EXPECT_EQ(c.hash, must(engine().get_entry(dir_key(sub)))->value);
      expect_head_agrees(sub);
    }
  }
};

TEST_F(RebuildTest, EmptyDatabaseRebuildsNothing) {
  EXPECT_EQ(rebuild(), 0u);
  EXPECT_TRUE(ls("/").empty());
}

TEST_F(RebuildTest, LostRootIsRebuiltFromFiles) {
  put("/a.txt", "a");
  put("/d/b.txt", "b");
  put("/d/e/c.txt", "c");
  wipe("/");
  wipe("/d");
  wipe("/d/e");
  // Makes sure that the wipe took effect; otherwise the checks below would pass without any
  // rebuilding.
  ASSERT_TRUE(ls("/").empty());

  // Three files, then /d and /d/e re-linked under their content keys.
  EXPECT_EQ(rebuild(), 5u);
  EXPECT_EQ(names("/"), (std::set<std::string>{"a.txt", "d"}));
  EXPECT_EQ(names("/d"), (std::set<std::string>{"b.txt", "e"}));
  EXPECT_EQ(names("/d/e"), (std::set<std::string>{"c.txt"}));
  EXPECT_EQ(get("/d/e/c.txt"), "c");
  expect_head_agrees("/");
}

TEST_F(RebuildTest, OnlyTheLatestVersionIsListed) {
  constexpr int kVersions = 12;
  // Version i is i bytes long, so the listed size shows which version was taken: 12 bytes can only
  // be the last one.
  for (int i = 1; i <= kVersions; ++i) put("/v", std::string(static_cast<std::size_t>(i), 'x'));
  wipe("/");
  EXPECT_EQ(rebuild(), 1u) << "one path, however many versions the index holds";
  auto root = must(ops().list_directory("/"));
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].total_size, static_cast<std::uint64_t>(kVersions));
  auto record = must(ops().get_file_record("/v"));
  ASSERT_TRUE(record.has_value());
  // The child carries the identity key of the latest version.
  EXPECT_EQ(root[0].hash, must(file_identity_key("/v", record->content_type, record->chunk_hashes, alg())));
}

TEST_F(RebuildTest, DeletedFileIsNotListedAgain) {
  put("/a/keep", "k");
  put("/a/gone", "g");
  // The file is deleted before the listings are wiped, so nothing but the state of its entries can
  // tell the rebuild to leave it out.
  must(ops().delete_file(ctx_, "/a/gone"));
  wipe("/");
  wipe("/a");
  rebuild();
  EXPECT_EQ(names("/a"), (std::set<std::string>{"keep"}));
}

TEST_F(RebuildTest, SystemFilesAreSkippedOtherDotNamesAreNot) {
  put("/.zarndb-system/users/u1", "{}");
  put("/.zarndb-conflicts/x.meta", "m");
  // The link is remembered before the rebuild, because the check is that the very same listing is
  // still named afterwards.
  const core::Bytes system_link = must(engine().get_entry(dir_key("/.zarndb-system/users")))->value;
  wipe("/");
  wipe("/.zarndb-conflicts");
  // The conflict record, then its directory.
  EXPECT_EQ(rebuild(), 2u);
  EXPECT_EQ(ls("/.zarndb-conflicts"), std::vector<std::string>{"x.meta"});
  EXPECT_EQ(must(engine().get_entry(dir_key("/.zarndb-system/users")))->value, system_link)
      << "system listings are left as they are";
  EXPECT_FALSE(find_child(must(ops().list_directory("/")), ".zarndb-system"));
}

TEST_F(RebuildTest, DirectoriesHoldingOnlySymlinksReturn) {
  put("/target", "t");
  // No file lies below /links, so going through file records alone would never come across this
  // directory.
  must(ops().create_symlink(ctx_, "/links/l", "/target"));
  wipe("/");
  wipe("/links");
  rebuild();
  EXPECT_EQ(names("/"), (std::set<std::string>{"target", "links"}));
  auto links = must(ops().list_directory("/links"));
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].entry_type, kChildSymlink);
  EXPECT_EQ(must(ops().get_symlink("/links/l"))->target, "/target");
  expect_head_agrees("/");
}

TEST_F(RebuildTest, UnlinkedDirectoryIsLinkedIntoItsParentAgain) {
  put("/p/q/f", "f");
  wipe("/");
  wipe("/p");  // /p/q keeps its listing
  EXPECT_EQ(rebuild(), 3u);  // f, then /p and /p/q
  EXPECT_EQ(names("/p"), (std::set<std::string>{"q"}));
  EXPECT_EQ(names("/p/q"), (std::set<std::string>{"f"}));
  expect_head_agrees("/");
}

TEST_F(RebuildTest, MissingIdentityEntryIsWrittenAgain) {
  put("/i", "content");
  auto record = must(ops().get_file_record("/i"));
  ASSERT_TRUE(record.has_value());
  core::Bytes identity = must(file_identity_key("/i", record->content_type, record->chunk_hashes, alg()));
  // Only the identity entry is removed. The record under the path key remains, and the same
  // identity key can be computed from its content type and chunk hashes.
  must(engine().mark_deleted(identity));
  wipe("/");
  rebuild();
  EXPECT_TRUE(engine().has_entry(identity));
  auto root = must(ops().list_directory("/"));
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].hash, identity);
}

TEST_F(RebuildTest, RebuildIsRepeatable) {
  put("/x/y", "1");
  put("/z", "2");
  wipe("/");
  const std::uint64_t first = rebuild();
  // The result counts what was processed, not what was missing, so a second run over intact
  // listings returns the same number and not 0.
  EXPECT_EQ(rebuild(), first);
  EXPECT_EQ(names("/"), (std::set<std::string>{"x", "z"}));
  EXPECT_EQ(names("/x"), (std::set<std::string>{"y"}));
  expect_head_agrees("/");
}

}  // namespace
}  // namespace zarndb::tree::testing
