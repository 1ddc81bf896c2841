/*
 * Counts the files and directories reachable from the root and checks how the engine's counters
 * are filled from that count. Some tests write ordinary files and reopen the database, so the
 * counters are computed at startup; others store hand-made listings and call count_live_tree
 * directly. set_root has to come after store_listing for any subdirectory, because a parent refers
 * to its child by content key. The root itself is never included in the directory count.
 */
#include "zarndb-lib/engine/tree/live_tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::tree::testing {
namespace {

using storage::Counter;

// Compared with the logged message as a whole, so it has to stay identical to the text the engine
// logs.
constexpr std::string_view kCountFailed = "count_live_tree failed at startup; live file/dir counts default to 0";
constexpr std::uint8_t kDirEntryType = storage::code_of(storage::EntryType::DirectoryIndex);

class LiveTreeTest : public TreeTest {
 protected:
  std::uint16_t alg() { return engine().hash_algorithm(); }
  std::size_t H() { return ops().digest_length(); }

  ChildEntry child(std::uint8_t type, const std::string& name, core::Bytes hash = {}) {
    ChildEntry c;
    c.entry_type = type;
    c.name = name;
    // Without a hash the child gets a filler of digest length, which is enough where the count
    // does not follow the child.
    c.hash = hash.empty() ? core::Bytes(H(), 0x5a) : std::move(hash);
    return c;
  }

  // Stores a flat listing under its content key; returns the key.
  core::Bytes store_listing(const std::vector<ChildEntry>& children) {
    core::Bytes listing = must(serialize_child_entries(children, H()));
    core::Bytes key = must(dir_content_key(listing, alg()));
    must(engine().store_entry(kDirEntryType, key, listing));
    return key;
  }

  // Makes `children` the root listing (dir:/ link and HEAD).
  void set_root(const std::vector<ChildEntry>& children) {
    core::Bytes key = store_listing(children);
    must(engine().store_entry(kDirEntryType, must(dir_path_key("/", alg())), key));
    // The root's path key and HEAD are set to the same listing, so the count sees one consistent
    // tree whichever of them it starts from.
    must(engine().set_head_hash(key));
  }

  LiveTreeCount count() { return must(count_live_tree(tree())); }
};

TEST(LiveTreeOpenTest, FreshDatabaseCountsAllZero) {
  TempDir dir;
  logging::Capture logs;
  // The file as the engine made it: no root directory written yet.
  auto db = database::Database::create(dir.file("db.zarndb"), database::OpenOptions{.prepare_tree = false});
  ASSERT_TRUE(db.has_value()) << db.error().message();
  // A database without a root entry is an ordinary state: the count succeeds with zeros, and the
  // startup failure is not logged.
  EXPECT_EQ((*db)->engine().counters()->values(), storage::CounterValues{});
  auto counted = count_live_tree((*db)->tree());
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->files, 0u);
  EXPECT_EQ(counted->directories, 0u);
  EXPECT_FALSE(logs.contains(kCountFailed));
}

TEST_F(LiveTreeTest, EmptyRootCountsNothing) {
  LiveTreeCount c = count();
  EXPECT_EQ(c.files, 0u);
  EXPECT_EQ(c.directories, 0u);
}

TEST_F(LiveTreeTest, FilesAndDirectoriesCountedAfterReopen) {
  put("/a/x", "1");
  put("/a/b/y", "22");
  put("/c", "333");
  put("/c", "overwritten");  // older versions stay in the index under other keys
  put("/a/b/y", "again");
  reopen();
  auto v = engine().counters()->values();
  // Three paths are live: /a/x, /a/b/y and /c. The two overwrites add no files, and the
  // directories are /a and /a/b.
  EXPECT_EQ(v.files, 3u);
  EXPECT_EQ(v.directories, 2u);
  EXPECT_EQ(v.logical_data, 0u) << "without the full count no sizes are read";
}

TEST_F(LiveTreeTest, BTreeDirectoriesAreCounted) {
  for (int i = 0; i < 300; ++i) put("/big/f" + std::to_string(i), "x");
  put("/big/sub/inner", "y");
  reopen();
  auto v = engine().counters()->values();
  // The 300 files plus inner make 301; the directories are /big and /big/sub, the second found
  // inside a B-tree listing.
  EXPECT_EQ(v.files, 301u);
  EXPECT_EQ(v.directories, 2u);
}

TEST_F(LiveTreeTest, FullCountAddsEachPathsLatestSizeOnce) {
  put("/a", "12345");
  put("/a", "12");
  put("/d/b", "xyz");
  // The value is "0" and the full count still runs, so it is the presence of the variable that
  // switches it on, not its value.
  ASSERT_EQ(::setenv("ZARNDB_INIT_COUNTERS_FULL", "0", 1), 0);
  reopen();
  ::unsetenv("ZARNDB_INIT_COUNTERS_FULL");
  // Two bytes for the latest /a and three for /d/b. Adding the older five-byte version of /a would
  // give 10.
  EXPECT_EQ(engine().counters()->get(Counter::LogicalData), 5u);
  EXPECT_EQ(engine().counters()->get(Counter::Files), 2u);
}

TEST_F(LiveTreeTest, ChildOfInvalidTypeFailsTheCountAndLeavesZero) {
  for (std::uint8_t bad : {std::uint8_t{0}, std::uint8_t{9}, std::uint8_t{200}}) {
    SCOPED_TRACE(static_cast<int>(bad));
    // A real file puts a chunk into the index, so the chunk counter has something to show after
    // the tree count has failed.
    put("/keep/file", "k");
    // The valid file comes first because a leading type 0 would make the listing read as a B-tree
    // node instead of reaching the type check.
    set_root({child(kChildFile, "f"), child(bad, "odd")});
    auto counted = count_live_tree(tree());
    ASSERT_FALSE(counted.has_value());
    EXPECT_TRUE(counted.error().is(core::EngineError::Kind::InvalidEntryType));
    EXPECT_EQ(counted.error().code(), bad);

    logging::Capture logs;
    reopen();
    EXPECT_EQ(logs.count(kCountFailed), 1u);
    auto v = engine().counters()->values();
    // The valid file "f" is not reported either: a failed count leaves zeros, not a partial
    // result.
    EXPECT_EQ(v.files, 0u);
    EXPECT_EQ(v.directories, 0u);
    EXPECT_GT(v.chunks, 0u) << "the other counters are still filled";
  }
}

TEST_F(LiveTreeTest, OtherChildTypesAreNotCounted) {
  // A flat listing cannot start with type 0 or 1: that first byte marks a B-tree node.
  set_root({child(kChildFile, "f"), child(1, "chunk"), child(4, "del"), child(kChildSymlink, "link")});
  LiveTreeCount c = count();
  EXPECT_EQ(c.files, 1u);
  EXPECT_EQ(c.directories, 0u);
}

TEST_F(LiveTreeTest, MissingDirectoryListingCountsTheDirectoryOnly) {
  core::Bytes sub = store_listing({child(kChildFile, "one"), child(kChildFile, "two")});
  // "gone" points to a hash with no stored listing. It still counts as a directory because its
  // parent names it, but it adds no files and no error; both files come from "here".
  set_root({child(kChildDirectory, "gone", core::Bytes(H(), 0x77)), child(kChildDirectory, "here", sub)});
  LiveTreeCount c = count();
  EXPECT_EQ(c.directories, 2u);
  EXPECT_EQ(c.files, 2u);
}

TEST_F(LiveTreeTest, NameListedTwiceCountsOnce) {
  // Three children but two distinct names, so the result is 2.
  set_root({child(kChildFile, "same"), child(kChildFile, "same"), child(kChildFile, "other")});
  EXPECT_EQ(count().files, 2u);
}

TEST_F(LiveTreeTest, DeepestLegalTreeIsCountedWhole) {
  std::string path;
  // 999 nested directories with the file as the 1000th level.
  for (int i = 0; i < 999; ++i) path += "/d";
  put(path + "/f", "bottom");  // 1000 levels: the deepest a file may be
  LiveTreeCount c = count();
  EXPECT_EQ(c.files, 1u);
  EXPECT_EQ(c.directories, 999u);
}

// A chain of listings far deeper than any writer makes: the count stops at the
// depth bound instead of exhausting the stack.
TEST_F(LiveTreeTest, TreeBeyondTheDepthBoundIsCutOff) {
  constexpr int kLevels = 5000;
  core::Bytes below = store_listing({child(kChildFile, "leaf")});
  // Built from the bottom up, since each listing needs the content key of the one below it. With
  // the root's own child this makes 5000 nested directories.
  for (int i = 0; i < kLevels - 1; ++i) below = store_listing({child(kChildDirectory, "d", below)});
  set_root({child(kChildDirectory, "d", below)});
  logging::Capture logs;
  LiveTreeCount c = count();
  // Reaching the bound is not an error: the directories down to it are counted, and the leaf file
  // far below is never seen.
  EXPECT_EQ(c.directories, kMaxDirectoryDepth);
  EXPECT_EQ(c.files, 0u);
}

TEST_F(LiveTreeTest, RootHardLinkToMissingListingCountsNothing) {
  // The root key holds a link to a listing that was never stored, which counts as an empty tree
  // instead of failing.
  must(engine().store_entry(kDirEntryType, must(dir_path_key("/", alg())), core::Bytes(H(), 0x42)));
  LiveTreeCount c = count();
  EXPECT_EQ(c.files, 0u);
  EXPECT_EQ(c.directories, 0u);
}

TEST_F(LiveTreeTest, RefreshRecountsEntitiesAndKeepsActivity) {
  put("/a/x", "1");
  put("/b", "22");
  auto counters = engine().counters();
  // Every counter gets its own value, none of them the true one, so it is clear which are
  // recomputed and which are kept.
  counters->set(Counter::Files, 40);
  counters->set(Counter::Directories, 41);
  counters->set(Counter::Chunks, 42);
  counters->set(Counter::WriteBufferDepth, 9);
  counters->set(Counter::Writes, 77);
  counters->set(Counter::Reads, 78);
  counters->set(Counter::BytesWritten, 79);
  counters->set(Counter::BytesRead, 80);
  counters->set(Counter::DedupHits, 81);
  counters->set(Counter::LogicalData, 82);
  counters->set(Counter::ChunkData, 83);

  refresh_counters(tree());
  auto v = engine().counters()->values();
  // Recomputed values: files /a/x and /b, directory /a, and one chunk for each of the two
  // different contents. The write buffer depth goes back to zero.
  EXPECT_EQ(v.files, 2u);
  EXPECT_EQ(v.directories, 1u);
  EXPECT_EQ(v.chunks, 2u);
  EXPECT_EQ(v.write_buffer_depth, 0u);
  EXPECT_EQ(v.writes, 77u);
  EXPECT_EQ(v.reads, 78u);
  EXPECT_EQ(v.bytes_written, 79u);
  EXPECT_EQ(v.bytes_read, 80u);
  EXPECT_EQ(v.dedup_hits, 81u);
  // The two data totals keep their set values like the activity counters, so a refresh does not
  // correct sizes.
  EXPECT_EQ(v.logical_data, 82u);
  EXPECT_EQ(v.chunk_data, 83u);
}

}  // namespace
}  // namespace zarndb::tree::testing
