// Version trees: what a walk from a root records (flat and B-tree listings,
// symlinks, shared listings at several paths, deleted-marked entries, bad
// children), the live system records, and the difference of two trees.

#include "zarndb-lib/engine/versions/version_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/engine/versions/versions_fixture.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/tree/binary_utils.h"
#include "zarndb-lib/engine/tree/keys.h"

namespace zarndb::versions {
namespace {

using testing::VersionsTest;
using tree::testing::bytes_of;
using tree::testing::must;

// Sorting makes the result independent of the order in which the map is walked, so it can be
// compared with a written-out list.
template <class Map>
std::vector<std::string> keys_of(const Map& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Collecting by root hash lets a test hold on to an earlier head and walk it after later writes.
// collect_head asks for the head at the moment of the call, so it has to come after the writes it
// should see.
class VersionTreeTest : public VersionsTest {
 protected:
  VersionTree collect(const core::Bytes& root) { return must(collect_tree(engine(), root)); }
  VersionTree collect_head() { return collect(engine().head_hash()); }
  void mkdir(const std::string& path) { must(ops().create_directory(ctx_, path)); }
  void link(const std::string& path, const std::string& target) { must(ops().create_symlink(ctx_, path, target)); }
};

TEST_F(VersionTreeTest, CollectsFlatAndBTreeDirectoriesAndSymlinks) {
  put("/a.txt", "alpha", "text/plain");
  put("/docs/readme.md", "read me");
  put("/docs/deep/x.bin", std::string(300000, 'x'));  // two chunks
  for (int i = 0; i < 300; ++i) put("/big/f" + std::to_string(i), "n" + std::to_string(i));
  link("/docs/to-a", "/a.txt");
  mkdir("/empty");

  VersionTree tree = collect_head();

  // 300 files in /big plus /a.txt, /docs/readme.md and /docs/deep/x.bin. The symlink is counted
  // apart and is not followed to a second copy of its target.
  EXPECT_EQ(tree.files.size(), 303u);
  EXPECT_TRUE(tree.files.contains("/big/f0"));
  EXPECT_TRUE(tree.files.contains("/big/f299"));
  ASSERT_TRUE(tree.files.contains("/a.txt"));
  EXPECT_EQ(tree.files.at("/a.txt").record.content_type, std::optional<std::string>("text/plain"));
  EXPECT_EQ(tree.files.at("/docs/deep/x.bin").record.chunk_hashes.size(), 2u);
  EXPECT_EQ(keys_of(tree.directories), (std::vector<std::string>{"/", "/big", "/docs", "/docs/deep", "/empty"}));
  EXPECT_EQ(tree.directories.at("/").key, engine().head_hash());
  // The big directory is held by its B-tree root node.
  ASSERT_FALSE(tree.directories.at("/big").listing.empty());
  // The first byte tells the two forms of listing apart: a B-tree node starts with 0 or 1, while a
  // flat listing starts with the type of its first child. The check for an empty listing has to
  // come first, because an empty directory has no byte to look at.
  EXPECT_LE(tree.directories.at("/big").listing[0], 1);
  EXPECT_TRUE(tree.directories.at("/empty").listing.empty());
  ASSERT_EQ(keys_of(tree.symlinks), std::vector<std::string>{"/docs/to-a"});
  EXPECT_EQ(tree.symlinks.at("/docs/to-a").record.target, "/a.txt");

  // Chunks: one per small file, two for the large one, none twice.
  std::size_t listed = 0;
  for (const auto& [p, f] : tree.files) listed += f.record.chunk_hashes.size();
  // The contents differ from file to file, so no chunk is shared here: 302 small files with one
  // chunk and the large file with two make 304. With repeated contents the set would be smaller
  // than the sum.
  EXPECT_EQ(tree.chunks.size(), listed);

  // The file hash is the identity key the parent listing names.
  const TreeFile& a = tree.files.at("/a.txt");
  // The path and the content type go into the key along with the chunk hashes, so a change of type
  // alone gives the file a new hash.
  EXPECT_EQ(a.hash, must(tree::file_identity_key("/a.txt", a.record.content_type, a.record.chunk_hashes,
                                                 engine().hash_algorithm())));
}

// Directories with equal contents have the same key. A walk that skipped a listing because it had
// met the key before would lose /e2, /nest/e3 or the files under /dst, so the paths must be
// recorded per place and not per key.
TEST_F(VersionTreeTest, EveryPathOfASharedListingIsRecorded) {
  mkdir("/e1");
  mkdir("/e2");
  mkdir("/nest/e3");
  put("/src/f.txt", "same");
  must(ops().copy_path(ctx_, "/src", "/dst"));

  VersionTree tree = collect_head();
  // The empty directories share one listing; the copy shares the source's.
  EXPECT_EQ(tree.directories.at("/e1").key, tree.directories.at("/e2").key);
  EXPECT_EQ(tree.directories.at("/e1").key, tree.directories.at("/nest/e3").key);
  EXPECT_TRUE(tree.files.contains("/src/f.txt"));
  EXPECT_TRUE(tree.files.contains("/dst/f.txt"));
  EXPECT_EQ(keys_of(tree.directories),
            (std::vector<std::string>{"/", "/dst", "/e1", "/e2", "/nest", "/nest/e3", "/src"}));
}

// A root hash with no stored entry is not an error. The result does not even hold "/", which sets
// it apart from the tree of an empty root directory.
TEST_F(VersionTreeTest, AbsentRootGivesAnEmptyTree) {
  core::Bytes nothing(32, 0xAB);
  VersionTree tree = collect(nothing);
  EXPECT_TRUE(tree.files.empty());
  EXPECT_TRUE(tree.directories.empty());
  EXPECT_TRUE(tree.symlinks.empty());
  EXPECT_TRUE(tree.chunks.empty());
}

TEST_F(VersionTreeTest, OldRootStillHoldsDeletedFiles) {
  put("/d/f.txt", "old");
  // Taken before the deletions, since the head moves on with them and the old hash is then the
  // only way back to this state.
  core::Bytes old_root = engine().head_hash();
  must(ops().delete_file(ctx_, "/d/f.txt"));
  must(ops().delete_directory(ctx_, "/d"));

  VersionTree now = collect_head();
  EXPECT_FALSE(now.files.contains("/d/f.txt"));
  VersionTree then = collect(old_root);
  ASSERT_TRUE(then.files.contains("/d/f.txt"));
  // Finding the path is not enough: the record must still be readable through the old root, with
  // the 3 bytes of "old".
  EXPECT_EQ(then.files.at("/d/f.txt").record.total_size, 3u);
}

// An unknown child must stop the walk with an error. Skipping it would return a tree that looks
// complete but lacks an entry.
TEST_F(VersionTreeTest, ChildOfUnknownTypeFailsTheWalk) {
  for (std::uint8_t type : {std::uint8_t{0}, std::uint8_t{9}}) {
    SCOPED_TRACE(static_cast<int>(type));
    tree::ChildEntry child;
    child.entry_type = type;
    child.hash = core::Bytes(32, 0x11);
    child.name = "odd";
    // With type 9 the single child can stand alone, because a first byte of 9 is not taken for a
    // B-tree node.
    core::Bytes listing = must(tree::serialize_child_entries({child}, 32));
    if (type == 0) {
      // A first byte of 0 would read as a B-tree leaf: lead with a file child.
      tree::ChildEntry first = child;
      first.entry_type = tree::kChildFile;
      first.name = "a";
      listing = must(tree::serialize_child_entries({first, child}, 32));
    }
    core::Bytes key = must(tree::dir_content_key(listing, engine().hash_algorithm()));
    // The listing is stored straight through the engine and the walk is given its key, so the head
    // of the database plays no part.
    must(engine().store_entry(storage::code_of(storage::EntryType::DirectoryIndex), key, listing));
    auto tree = collect_tree(engine(), key);
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error().kind(), core::EngineError::Kind::InvalidEntryType);
  }
}

TEST_F(VersionTreeTest, ListingThatNamesItselfIsWalkedOnce) {
  // Content keys cannot form a cycle unless the file was tampered with.
  core::Bytes key(32, 0x42);
  tree::ChildEntry self;
  self.entry_type = tree::kChildDirectory;
  self.hash = key;
  self.name = "loop";
  core::Bytes listing = must(tree::serialize_child_entries({self}, 32));
  must(engine().store_entry(storage::code_of(storage::EntryType::DirectoryIndex), key, listing));
  VersionTree tree = must(collect_tree(engine(), key));
  // The root is recorded, but "/loop" is not, since it would lead back to a listing that is still
  // being walked. This is the counterpart to the shared listing test: a repeat in another place is
  // recorded, a repeat below itself is not.
  EXPECT_EQ(keys_of(tree.directories), std::vector<std::string>{"/"});
}

// A walk from the head leaves out the system paths, so they need a second step that adds them to
// the tree already collected.
TEST_F(VersionTreeTest, SystemRecordsComeFromLivePathKeys) {
  put("/.zarndb-system/users/alice.json", "{}");
  put("/.zarndb-config/cors.json", "[]");
  put("/.zarndb-system/email-config.json", "{\"smtp\":1}");
  put("/.zarndb-system/api-keys/k1", "secret");
  put("/user.txt", "u");

  VersionTree head = collect_head();
  EXPECT_FALSE(head.files.contains("/.zarndb-system/users/alice.json"));

  // Adds to the given tree and keeps what it holds, which is why /user.txt is looked for again
  // afterwards.
  collect_system_records(engine(), head);
  EXPECT_TRUE(head.files.contains("/user.txt"));
  EXPECT_TRUE(head.files.contains("/.zarndb-system/users/alice.json"));
  EXPECT_TRUE(head.files.contains("/.zarndb-config/cors.json"));
  EXPECT_TRUE(head.files.contains("/.zarndb-system/email-config.json"));
  // The keys under api-keys are left out on purpose of the collection, although they were stored
  // in the same way as the records above.
  EXPECT_FALSE(head.files.contains("/.zarndb-system/api-keys/k1"));
  EXPECT_TRUE(head.directories.contains("/.zarndb-system/users"));
  EXPECT_TRUE(head.directories.contains("/.zarndb-config"));
  // A system directory appears only when a record was found in it; nothing was put under groups.
  EXPECT_FALSE(head.directories.contains("/.zarndb-system/groups"));
}

// --- diff ---

class DiffTest;

// One change to the base tree and the differences it must give. The lists default to empty, and an
// empty list is itself a check: nothing of that kind may be reported. Designated initializers must
// follow the order of the fields, so a new field also fixes its place in the table entries.
struct DiffCase {
  std::string name;
  std::function<void(DiffTest&)> change;
  std::vector<std::string> files_added{}, files_modified{}, files_deleted{};
  std::vector<std::string> symlinks_added{}, symlinks_modified{}, symlinks_deleted{};
  std::vector<std::string> directories_added{}, directories_deleted{};
  bool new_chunks = false;
};

// The using lines make inherited protected members public, because the change functions in the
// table are plain lambdas outside the class hierarchy.
class DiffTest : public VersionTreeTest, public ::testing::WithParamInterface<DiffCase> {
 public:
  using VersionTreeTest::link;
  using VersionTreeTest::mkdir;
  using VersionTreeTest::ops;
  using VersionTreeTest::put;
  void rm(const std::string& path) { must(ops().delete_file(ctx_, path)); }
  void rmdir(const std::string& path) { must(ops().delete_directory(ctx_, path)); }
  void rmlink(const std::string& path) { must(ops().delete_symlink(ctx_, path)); }
};

// Builds the same base tree for each case, notes the head, applies the change, notes the head
// again and compares the two trees. The base has a nested directory, an empty one and a symlink,
// so the table has something of each sort to change or delete.
TEST_P(DiffTest, ReportsExactlyWhatChanged) {
  const DiffCase& c = GetParam();
  put("/keep.txt", "keep", "text/plain");
  put("/d/f.txt", "hello");
  put("/d/sub/g.txt", "world");
  link("/ln", "/keep.txt");
  mkdir("/was-empty");
  // Must be read after the whole base is built, or parts of the base would be reported as added.
  const core::Bytes before = engine().head_hash();
  c.change(*this);
  const core::Bytes after = engine().head_hash();

  TreeDiff diff = diff_trees(collect(before), collect(after));
  EXPECT_EQ(keys_of(diff.files_added), sorted(c.files_added));
  EXPECT_EQ(keys_of(diff.files_modified), sorted(c.files_modified));
  EXPECT_EQ(sorted(diff.files_deleted), sorted(c.files_deleted));
  EXPECT_EQ(keys_of(diff.symlinks_added), sorted(c.symlinks_added));
  EXPECT_EQ(keys_of(diff.symlinks_modified), sorted(c.symlinks_modified));
  EXPECT_EQ(sorted(diff.symlinks_deleted), sorted(c.symlinks_deleted));
  EXPECT_EQ(sorted(diff.directories_added), sorted(c.directories_added));
  EXPECT_EQ(sorted(diff.directories_deleted), sorted(c.directories_deleted));
  // Only the presence of new chunks is compared, not their number.
  EXPECT_EQ(!diff.chunks_added.empty(), c.new_chunks);
  // An added directory must also be listed as changed, so code that writes out directories_changed
  // covers the new ones too.
  for (const std::string& d : diff.directories_added) EXPECT_TRUE(diff.directories_changed.contains(d)) << d;
  // New chunks are left out of this, as has_path_changes is about paths alone.
  const bool expect_changes = !(c.files_added.empty() && c.files_modified.empty() && c.files_deleted.empty() &&
                                c.symlinks_added.empty() && c.symlinks_modified.empty() && c.symlinks_deleted.empty() &&
                                c.directories_added.empty() && c.directories_deleted.empty());
  EXPECT_EQ(diff.has_path_changes(), expect_changes);
  // A different root hash means that the root listing differs, so "/" has to be among the changed
  // directories even when no path was added, modified or deleted.
  if (before != after) {
    EXPECT_TRUE(diff.directories_changed.contains("/"));
  }
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores. Chunks are compared by content across the whole tree: /copy.txt with
// "hello" is a new file without a new chunk, because /d/f.txt already holds those bytes. A new
// content type likewise modifies a file without adding chunks.
INSTANTIATE_TEST_SUITE_P(
    Table, DiffTest,
    ::testing::Values(DiffCase{.name = "nothing", .change = [](DiffTest&) {}},
                      DiffCase{.name = "added_file",
                               .change = [](DiffTest& t) { t.put("/d/new.txt", "new"); },
                               .files_added = {"/d/new.txt"},
                               .new_chunks = true},
                      DiffCase{.name = "modified_content",
                               .change = [](DiffTest& t) { t.put("/d/f.txt", "changed"); },
                               .files_modified = {"/d/f.txt"},
                               .new_chunks = true},
                      DiffCase{.name = "content_type_only",
                               .change = [](DiffTest& t) { t.put("/keep.txt", "keep", "text/markdown"); },
                               .files_modified = {"/keep.txt"}},
                      DiffCase{.name = "same_bytes_rewritten",
                               .change = [](DiffTest& t) { t.put("/keep.txt", "keep", "text/plain"); }},
                      DiffCase{.name = "content_moved_to_a_new_path",
                               .change = [](DiffTest& t) { t.put("/copy.txt", "hello"); },
                               .files_added = {"/copy.txt"}},
                      DiffCase{.name = "deleted_file",
                               .change = [](DiffTest& t) { t.rm("/d/f.txt"); },
                               .files_deleted = {"/d/f.txt"}},
                      DiffCase{.name = "symlink_retargeted",
                               .change =
                                   [](DiffTest& d) {
                                     // The link is removed and made again, but only the two end
                                     // states are compared, so it counts as modified and not as
                                     // deleted and added.
                                     d.rmlink("/ln");
                                     d.link("/ln", "/d/f.txt");
                                   },
                               .symlinks_modified = {"/ln"}},
                      DiffCase{.name = "symlink_recreated_same_target",
                               .change =
                                   [](DiffTest& d) {
                                     // The new link has the same path and target as the old one,
                                     // so the diff must stay silent even though the link was
                                     // written anew.
                                     d.rmlink("/ln");
                                     d.link("/ln", "/keep.txt");
                                   }},
                      DiffCase{.name = "symlink_added_and_deleted",
                               .change =
                                   [](DiffTest& d) {
                                     // A link that goes from one path and appears at another is
                                     // two changes; the diff does not join them into a move.
                                     d.rmlink("/ln");
                                     d.link("/d/ln2", "/keep.txt");
                                   },
                               .symlinks_added = {"/d/ln2"},
                               .symlinks_deleted = {"/ln"}},
                      DiffCase{.name = "two_empty_directories",
                               .change =
                                   [](DiffTest& d) {
                                     d.mkdir("/e1");
                                     d.mkdir("/d/e2");
                                   },
                               .directories_added = {"/e1", "/d/e2"}},
                      DiffCase{.name = "deleted_directory",
                               .change =
                                   [](DiffTest& d) {
                                     // Works from the inside out, files before their directories
                                     // and /d/sub before /d. The diff must then name both files
                                     // and both directories, not just the topmost path.
                                     d.rm("/d/f.txt");
                                     d.rm("/d/sub/g.txt");
                                     d.rmdir("/d/sub");
                                     d.rmdir("/d");
                                   },
                               .files_deleted = {"/d/f.txt", "/d/sub/g.txt"},
                               .directories_deleted = {"/d", "/d/sub"}},
                      DiffCase{.name = "deleted_empty_directory",
                               .change = [](DiffTest& t) { t.rmdir("/was-empty"); },
                               .directories_deleted = {"/was-empty"}},
                      DiffCase{.name = "file_becomes_symlink",
                               .change =
                                   [](DiffTest& d) {
                                     // A path that changes its kind is reported as a deleted file
                                     // and an added symlink, never as modified, since files and
                                     // symlinks are compared separately.
                                     d.rm("/keep.txt");
                                     d.link("/keep.txt", "/d/f.txt");
                                     d.rmlink("/ln");
                                   },
                               .files_deleted = {"/keep.txt"},
                               .symlinks_added = {"/keep.txt"},
                               .symlinks_deleted = {"/ln"}}),
    [](const ::testing::TestParamInfo<DiffCase>& info) { return info.param.name; });

// The directory changes from one storage form to the other between the two roots. The 250 old
// files must not show up as modified or as deleted and added again; only f250 to f259 are new.
TEST_F(VersionTreeTest, DiffOfGrowthPastTheFlatLimit) {
  for (int i = 0; i < 250; ++i) put("/grow/f" + std::to_string(i), "v");
  const core::Bytes before = engine().head_hash();
  for (int i = 250; i < 260; ++i) put("/grow/f" + std::to_string(i), "v");
  TreeDiff diff = diff_trees(collect(before), collect_head());
  EXPECT_EQ(diff.files_added.size(), 10u);
  EXPECT_TRUE(diff.files_modified.empty());
  EXPECT_TRUE(diff.files_deleted.empty());
  ASSERT_TRUE(diff.directories_changed.contains("/grow"));
  EXPECT_LE(diff.directories_changed.at("/grow").listing[0], 1);  // now a B-tree
  // Same content "v" everywhere: no new chunk.
  EXPECT_TRUE(diff.chunks_added.empty());
}

}  // namespace
}  // namespace zarndb::versions
