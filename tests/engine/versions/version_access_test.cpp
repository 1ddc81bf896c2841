// Reading files and listings at a version, and the live tree after HEAD moved
// to a snapshot's or a fork's root.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/engine/versions/versions_fixture.h"
#include "zarndb-lib/engine/storage/engine_counters.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/versions/version_access.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::versions::testing {
namespace {

using Kind = core::EngineError::Kind;
using tree::testing::names_of;

// Adds the helpers the tests below share. A test holds a root hash as plain bytes and passes it in
// with a path, so the same path can be read at several versions side by side.
class VersionAccessTest : public VersionsTest {
 protected:
  // Flat listings keep insertion order; compare names as a set.
  std::vector<std::string> sorted_ls(const std::string& path) {
    std::vector<std::string> names = ls(path);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string at(core::ByteView root, const std::string& path) {
    return text_of(must(read_file_at_version(versions(), root, path)));
  }
  // Expects the lookup to fail and returns its message for comparison. If the lookup succeeds, the
  // check is recorded as failed and an empty string comes back, so error() is not called on a
  // success and a table loop can go on to its next row.
  std::string error_at(core::ByteView root, const std::string& path) {
    auto r = resolve_file_at_version(versions(), root, path);
    EXPECT_FALSE(r) << path;
    return r ? std::string() : r.error().message();
  }
};

TEST_F(VersionAccessTest, OldSnapshotKeepsBytesAfterOverwriteAndDelete) {
  put("/d/f.txt", "old bytes", std::string("text/plain"));
  CreatedSnapshot snap = must(vm().create_snapshot(ctx_, "before", {}));
  // This put gives no content type, so the "text/plain" expected below can come only from the
  // record of the old version.
  put("/d/f.txt", "new bytes");
  EXPECT_EQ(at(engine().head_hash(), "/d/f.txt"), "new bytes");
  must(ops().delete_file(ctx_, "/d/f.txt"));
  must(ops().delete_directory(ctx_, "/d"));
  EXPECT_FALSE(ops().read_file("/d/f.txt"));

  // The root is copied out by name and must equal the one returned at creation: the overwrite and
  // both deletions moved HEAD but not the snapshot.
  const core::Bytes root = must(vm().snapshot_root_hash("before"));
  EXPECT_EQ(root, snap.info.root_hash);
  FileAtVersion file = must(resolve_file_at_version(versions(), root, "/d/f.txt"));
  EXPECT_EQ(file.record.content_type, std::optional<std::string>("text/plain"));
  // The identity hash is recomputed from the path, content type, chunk hashes and hash algorithm.
  // A resolve that mixed in the newer record would differ in content type and chunks, and so in
  // this hash.
  EXPECT_EQ(file.identity_hash, must(tree::file_identity_key("/d/f.txt", file.record.content_type,
                                                             file.record.chunk_hashes, engine().hash_algorithm())));
  EXPECT_EQ(at(root, "/d/f.txt"), "old bytes");
  EXPECT_EQ(names_of(must(list_directory_at_version(versions(), root, "/d"))), (std::vector<std::string>{"f.txt"}));

  reopen();
  // The root hash is held by the test across reopen(), so the old bytes have to be found from what
  // was stored.
  EXPECT_EQ(at(root, "/d/f.txt"), "old bytes");
}

TEST_F(VersionAccessTest, PathsAreNormalisedAndNamesExact) {
  put("/a/b/c", "deep");
  put("/top.txt", "top");
  const core::Bytes root = engine().head_hash();
  // In the last spelling ".." cancels "x" although no /a/x was ever put, so the path is reduced as
  // text before any directory is looked up.
  for (const std::string p : {"/a/b/c", "/a//b/./c", "a/b/c", "/a/x/../b/c"}) EXPECT_EQ(at(root, p), "deep") << p;
  EXPECT_EQ(at(root, "top.txt"), "top");
  // Names are case-sensitive: top.txt exists, Top.txt does not. The message quotes the path as the
  // caller gave it.
  EXPECT_EQ(error_at(root, "/Top.txt"), "Not found: File '/Top.txt' not found at version");
}

TEST_F(VersionAccessTest, NotFoundTable) {
  put("/a.txt", "a");
  put("/dir/f", "f");
  must(ops().create_symlink(ctx_, "/dir/link", "/dir/f"));
  must(ops().create_symlink(ctx_, "/dirlink", "/dir"));
  const core::Bytes root = engine().head_hash();
  // A root that names no stored tree, to tell an unknown version from a path missing inside a
  // known one.
  const core::Bytes nowhere(32, 0x42);

  struct Case {
    core::Bytes root;
    std::string path;
    std::string message;
  };
  // Each stage of the walk has its own message. An unknown root quotes the whole path, a failing
  // middle segment names just that segment, and a failing last segment quotes the path
  // unnormalised, as "//dir/nope" shows. Symlinks are not followed: /dirlink/f fails although
  // /dir/f exists, and a link in last place is reported as a link.
  std::vector<Case> cases = {
      {root, "/", "Not found: Empty path"},
      {root, "", "Not found: Empty path"},
      {nowhere, "/a.txt", "Not found: Directory not found at version for path '/a.txt'"},
      {root, "/a.txt/b", "Not found: Directory 'a.txt' not found at version"},
      {root, "/dirlink/f", "Not found: Directory 'dirlink' not found at version"},
      {root, "/missing/f", "Not found: Directory 'missing' not found at version"},
      {root, "/dir", "Not found: File '/dir' not found at version"},
      {root, "/dir/nope", "Not found: File '/dir/nope' not found at version"},
      {root, "//dir/nope", "Not found: File '//dir/nope' not found at version"},
      {root, "/dir/link", "Not found: Path '/dir/link' is a symlink at this version, not a file"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_at(c.root, c.path), c.message) << c.path;

  // The table has already run both kinds of failure, so the capture starts after it and must pick
  // up the messages of the two calls below.
  logging::Capture capture;
  (void)resolve_file_at_version(versions(), root, "/missing/f");
  EXPECT_TRUE(capture.contains("resolve_file_at_version: directory segment not found"));
  (void)resolve_file_at_version(versions(), nowhere, "/x");
  EXPECT_TRUE(capture.contains("resolve_file_at_version: root hash not found in KV"));
}

TEST_F(VersionAccessTest, BTreeListingsAreWalked) {
  for (int i = 0; i < 300; ++i) put("/big/f" + std::to_string(i), "v" + std::to_string(i));
  put("/big/sub/leaf", "leaf");
  const core::Bytes root = engine().head_hash();
  auto listed = must(list_directory_at_version(versions(), root, "/big"));
  // 300 files, f0 to f299, plus the directory sub give 301 entries. The reads after this check the
  // first and last file put and a path that passes through the large directory.
  EXPECT_EQ(listed.size(), 301u);
  EXPECT_EQ(at(root, "/big/f0"), "v0");
  EXPECT_EQ(at(root, "/big/f299"), "v299");
  EXPECT_EQ(at(root, "/big/sub/leaf"), "leaf");
}

// Restore and promote: the live tree (reads, listings, later writes) is the
// version HEAD now names.
class HeadMoveTest : public VersionAccessTest {
 protected:
  // Snapshot "s" holds /d/f.txt = v1, /keep.txt, /gone/x; afterwards /d/f.txt
  // is overwritten, /keep.txt deleted, /new.txt and /newdir/y created and
  // /gone/x turned into a directory /gone/x/z.
  void build_history() {
    put("/d/f.txt", "v1");
    put("/keep.txt", "k1");
    put("/gone/x", "file x");
    // The link belongs to the snapshot too. Its deletion further down means that a restore has to
    // bring back a symlink as well as files.
    must(ops().create_symlink(ctx_, "/ln", "/d/f.txt"));
    snap_root_ = must(vm().create_snapshot(ctx_, "s", {})).info.root_hash;
    put("/d/f.txt", "v2");
    must(ops().delete_file(ctx_, "/keep.txt"));
    put("/new.txt", "n");
    put("/newdir/y", "y");
    // The file is deleted first to free the name, because the next put needs /gone/x to be a
    // directory.
    must(ops().delete_file(ctx_, "/gone/x"));
    put("/gone/x/z", "z");
    must(ops().delete_symlink(ctx_, "/ln"));
  }

  // Checks both sides of the change: what the snapshot held is back, and what came later is gone
  // from reads as well as listings. Needs build_history() to have set snap_root_, and HEAD not to
  // have moved since the restore or promotion.
  void expect_snapshot_tree() {
    EXPECT_EQ(engine().head_hash(), snap_root_);
    EXPECT_EQ(get("/d/f.txt"), "v1");
    EXPECT_EQ(get("/keep.txt"), "k1");
    EXPECT_EQ(get("/gone/x"), "file x");
    EXPECT_FALSE(ops().read_file("/new.txt"));
    EXPECT_FALSE(ops().read_file("/newdir/y"));
    // /gone/x is a file again, so nothing may still answer for a path below it.
    EXPECT_FALSE(ops().read_file("/gone/x/z"));
    EXPECT_FALSE(ops().list_directory("/newdir"));
    auto link = must(ops().get_symlink("/ln"));
    // ASSERT_TRUE leaves only this helper, which avoids dereferencing an empty link; the calling
    // test carries on.
    ASSERT_TRUE(link);
    EXPECT_EQ(link->target, "/d/f.txt");
    EXPECT_EQ(sorted_ls("/"), (std::vector<std::string>{"d", "gone", "keep.txt", "ln"}));
    EXPECT_EQ(ls("/gone"), (std::vector<std::string>{"x"}));
  }

  // Moves HEAD with its first put, so it has to run after expect_snapshot_tree(), which compares
  // HEAD with the snapshot's root.
  void expect_writes_build_on_it() {
    put("/later.txt", "l");
    EXPECT_EQ(get("/d/f.txt"), "v1");
    EXPECT_EQ(get("/keep.txt"), "k1");
    EXPECT_FALSE(ops().read_file("/new.txt"));
    EXPECT_EQ(sorted_ls("/"), (std::vector<std::string>{"d", "gone", "keep.txt", "later.txt", "ln"}));
    const core::Bytes head = engine().head_hash();
    // Reading through the new HEAD shows what the put built on. Had it started from the tree
    // before the restore, this would be v2 and /new.txt would still resolve.
    EXPECT_EQ(at(head, "/d/f.txt"), "v1");
    EXPECT_EQ(at(head, "/later.txt"), "l");
    EXPECT_FALSE(resolve_file_at_version(versions(), head, "/new.txt"));
    // The file that came back can be changed and removed like any other.
    put("/keep.txt", "k2");
    EXPECT_EQ(get("/keep.txt"), "k2");
    must(ops().delete_file(ctx_, "/keep.txt"));
    EXPECT_FALSE(ops().read_file("/keep.txt"));
    // A directory that did not exist at the snapshot can be made again.
    put("/newdir/again", "a");
    // Only "again" may be listed: the y put here after the snapshot must not come back along with
    // the directory.
    EXPECT_EQ(ls("/newdir"), (std::vector<std::string>{"again"}));
  }

  core::Bytes snap_root_;
};

TEST_F(HeadMoveTest, RestoreSnapshotMakesTheLiveTreeTheSnapshot) {
  build_history();
  must(vm().restore_snapshot(ctx_, "s"));
  expect_snapshot_tree();
  // The snapshot holds three files, /d/f.txt, /keep.txt and /gone/x, and the link is not counted.
  // The live tree had four before the restore, so the counter has to be corrected along with HEAD.
  EXPECT_EQ(counter(storage::Counter::Files), 3u);
  reopen();
  expect_snapshot_tree();
  expect_writes_build_on_it();
  // The restored snapshot stays.
  EXPECT_EQ(must(vm().snapshot_root_hash("s")), snap_root_);
}

TEST_F(HeadMoveTest, PromoteForkMakesTheLiveTreeTheFork) {
  build_history();
  // The fork starts from "s" and so has the same root, which lets the snapshot checks serve for
  // promotion too.
  must(vm().create_fork(ctx_, "f", std::string("s")));
  must(vm().promote_fork(ctx_, "f"));
  EXPECT_EQ(must(vm().get_fork("f")), std::nullopt);
  expect_snapshot_tree();
  expect_writes_build_on_it();
}

TEST_F(HeadMoveTest, RestoringForwardAgainBringsTheLaterTreeBack) {
  build_history();
  // The later tree needs a name before the restore moves HEAD away from it, or the second restore
  // would have nothing to go to.
  must(vm().create_snapshot(ctx_, "later", {}));
  must(vm().restore_snapshot(ctx_, "s"));
  must(vm().restore_snapshot(ctx_, "later"));
  EXPECT_EQ(get("/d/f.txt"), "v2");
  EXPECT_EQ(get("/new.txt"), "n");
  EXPECT_EQ(get("/gone/x/z"), "z");
  EXPECT_FALSE(ops().read_file("/keep.txt"));
  // /gone/x goes from file back to directory here, the opposite of the change made by the first
  // restore.
  EXPECT_FALSE(ops().read_file("/gone/x"));
  EXPECT_EQ(must(ops().get_symlink("/ln")), std::nullopt);
  EXPECT_EQ(sorted_ls("/"), (std::vector<std::string>{"d", "gone", "new.txt", "newdir"}));
}

TEST_F(HeadMoveTest, AlignmentLeavesSystemTreesAlone) {
  put("/.zarndb-system/cfg", "system");
  put("/a", "1");
  must(vm().create_snapshot(ctx_, "s", {}));
  put("/.zarndb-system/cfg", "system 2");
  put("/b", "2");
  must(vm().restore_snapshot(ctx_, "s"));
  // The system file was rewritten after the snapshot just as /b was added after it, yet only /b is
  // undone: restoring must not roll back what lies under /.zarndb-system.
  EXPECT_EQ(get("/.zarndb-system/cfg"), "system 2");
  EXPECT_EQ(get("/a"), "1");
  EXPECT_FALSE(ops().read_file("/b"));
}

TEST_F(HeadMoveTest, RestoreAcrossLargeDirectories) {
  for (int i = 0; i < 300; ++i) put("/big/f" + std::to_string(i), "v" + std::to_string(i));
  must(vm().create_snapshot(ctx_, "s", {}));
  for (int i = 0; i < 60; ++i) must(ops().delete_file(ctx_, "/big/f" + std::to_string(i)));
  for (int i = 0; i < 5; ++i) put("/big/extra" + std::to_string(i), "x");
  put("/big/f299", "changed");
  must(vm().restore_snapshot(ctx_, "s"));
  // Before the restore the directory holds 300 - 60 + 5 = 245 entries. Getting 300 back takes both
  // the return of the deleted files and the removal of the extras. The reads below sample one
  // deleted, one overwritten and one added file.
  EXPECT_EQ(ls("/big").size(), 300u);
  EXPECT_EQ(get("/big/f0"), "v0");
  EXPECT_EQ(get("/big/f299"), "v299");
  EXPECT_FALSE(ops().read_file("/big/extra0"));
}

TEST_F(HeadMoveTest, RestoreOfASnapshotWhoseTreeIsGoneChangesNothing) {
  put("/a", "1");
  const core::Bytes head = engine().head_hash();
  const std::size_t H = storage::hash_length(engine().hash_algorithm());
  // The record itself is well formed, but its root names no stored tree. It is written straight to
  // the engine because create_snapshot() would record the current HEAD.
  SnapshotInfo broken{"broken", core::Bytes(H, 0x77), {{"type", "manual"}}, 1};
  core::Bytes key = must(tree::snapshot_key("broken", engine().hash_algorithm()));
  must(engine().store_entry_with_kind(storage::code_of(storage::EntryType::Snapshot), key, must(broken.serialize(H)),
                                      static_cast<std::uint8_t>(kv::KvKind::Snapshot)));
  auto restored = vm().restore_snapshot(ctx_, "broken");
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind(), Kind::NotFound);
  EXPECT_EQ(engine().head_hash(), head);
  EXPECT_EQ(get("/a"), "1");
  // A further write and listing show that the failed restore left the live tree usable as well as
  // unchanged.
  put("/b", "2");
  EXPECT_EQ(sorted_ls("/"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(HeadMoveTest, UnreadableTargetRootLeavesHeadAndKeysAlone) {
  put("/a", "1");
  const core::Bytes head = engine().head_hash();
  const core::Bytes bogus(32, 0x77);
  // Calls the alignment step directly, without a snapshot record. The target root has to be found
  // unreadable before any path key is changed, or /a could be lost while HEAD still names its
  // tree.
  auto aligned = align_path_keys(tree(), head, bogus);
  ASSERT_FALSE(aligned);
  EXPECT_EQ(aligned.error().kind(), Kind::NotFound);
  EXPECT_EQ(get("/a"), "1");
  EXPECT_EQ(engine().head_hash(), head);
}

}  // namespace
}  // namespace zarndb::versions::testing
