// Patch round trip: a copy of the database at snapshot A, given the patch from
// A to HEAD with promotion, holds exactly HEAD's tree, seen through content
// keys and through the live path keys, and keeps holding it after a reopen
// and later writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/live_tree.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/engine/versions/export.h"
#include "zarndb-lib/engine/versions/import.h"
#include "zarndb-lib/engine/versions/patch.h"
#include "zarndb-lib/engine/versions/version_manager.h"
#include "zarndb-lib/engine/versions/version_tree.h"

namespace zarndb::versions {
namespace {

using storage::StorageEngine;
using tree::ChildEntry;
using tree::DirectoryOps;
using tree::testing::bytes_of;
using tree::testing::must;
using tree::testing::live_view;
using tree::testing::text_of;

// Sorting makes the comparison independent of the order in which a tree holds its chunks.
std::vector<core::Bytes> sorted_chunks(const VersionTree& t) {
  std::vector<core::Bytes> out(t.chunks.begin(), t.chunks.end());
  std::ranges::sort(out);
  return out;
}

// Takes two trees collected from different databases; equality covers the records themselves, not
// just the paths.
void expect_same_tree(const VersionTree& expected, const VersionTree& actual) {
  EXPECT_EQ(actual.files, expected.files);
  EXPECT_EQ(actual.directories, expected.directories);
  EXPECT_EQ(actual.symlinks, expected.symlinks);
  EXPECT_EQ(sorted_chunks(actual), sorted_chunks(expected));
  // The comparison above already fails on a missing directory; this loop names the path. An extra
  // directory shows up only in the comparison.
  for (const auto& [path, dir] : expected.directories) {
    EXPECT_TRUE(actual.directories.contains(path)) << "missing directory " << path;
  }
}

// Adding 1000 keeps every number at four digits (f1000 to f1261 here), so name order is also
// numeric order.
std::string big_name(int i) { return "/big/f" + std::to_string(1000 + i) + ".txt"; }

class PatchRoundTripTest : public tree::testing::TreeTest {
 protected:
  // Must run first in each test, since it sets snapshot_a_. It leaves 257 files: seven small ones
  // and 250 in /big.
  void build_version_a() {
    put("/keep.txt", "kept as it is");
    put("/mod.txt", "old content");
    put("/del.txt", "to be deleted");
    put("/ct.txt", "same bytes, new type", std::string("text/plain"));
    put("/docs/readme.md", "docs", std::string("text/markdown"));
    put("/gone/a.txt", "a");
    put("/gone/sub/b.txt", "b");
    must(ops().create_symlink(ctx_, "/link", "/keep.txt"));
    for (int i = 0; i < 250; ++i) put(big_name(i), "big " + std::to_string(i));
    snapshot_a_ = must(VersionManager(tree()).create_snapshot(ctx_, "A", {})).info.root_hash;
    // Taking a snapshot must not move HEAD. The copies made right afterwards rely on this, as they
    // are expected to open with their HEAD at A.
    ASSERT_EQ(snapshot_a_, engine().head_hash());
  }

  // Makes one change of each kind on top of A. Tests that need a copy at A must take it before
  // this call.
  void change_to_head() {
    put("/new.txt", "brand new");
    put("/docs/added.txt", "added below docs");
    put("/mod.txt", "new content, longer than before");
    must(ops().delete_file(ctx_, "/del.txt"));
    // The link already exists at A, so this retargets it in place and must not be counted as a
    // deletion.
    must(ops().create_symlink(ctx_, "/link", "/mod.txt"));
    // Only the content type differs, so the file record changes while its bytes stay the same.
    put("/ct.txt", "same bytes, new type", std::string("application/json"));
    must(ops().create_directory(ctx_, "/empty-one"));
    must(ops().create_directory(ctx_, "/docs/empty-two"));
    // Files go before the directory that holds them, and the inner directory before the outer one.
    must(ops().delete_file(ctx_, "/gone/sub/b.txt"));
    must(ops().delete_directory(ctx_, "/gone/sub"));
    must(ops().delete_file(ctx_, "/gone/a.txt"));
    must(ops().delete_directory(ctx_, "/gone"));
    // Twelve more files bring /big from 250 to 262, so an already large listing changes.
    for (int i = 250; i < 262; ++i) put(big_name(i), "big " + std::to_string(i));
  }

  // Closes the source, copies its file, opens it again.
  std::filesystem::path copy_database(const std::string& name) {
    // The operations object works on the database's tree, so it is released before the database.
    // The file is copied only after the database is closed.
    ops_.reset();
    db_.reset();
    auto copy = dir_.file(name);
    std::filesystem::copy_file(path_, copy);
    // Reopens the source under its own path, so later changes reach the source and not the copy.
    adopt(database::Database::open(path_));
    return copy;
  }

  // Imports the patch into the database at `copy` and checks it against HEAD.
  void apply_and_compare(const std::filesystem::path& copy, const std::filesystem::path& patch, bool merge) {
    // Changes the database at the given path, so each call needs a fresh copy. The source must
    // still be open at HEAD, as it supplies the expected values.
    auto target = must(database::Database::open(copy));
    DirectoryOps target_ops(target->tree());
    // The patch starts from A, so the target has to stand at A before the import.
    ASSERT_EQ(target->engine().head_hash(), snapshot_a_);

    // In the merge call the second flag asks for promotion; the test without promotion passes
    // false there.
    auto r = merge ? import_backup_cli(ctx_, target->tree(), patch, false, true, false)
                   : import_backup(ctx_, target->tree(), patch, true, true, false, false);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->backup_type, kBackupTypePatch);
    EXPECT_TRUE(r->head_promoted);
    // Three files and two directories make five. The retargeted link and the rewritten files add
    // nothing to the count.
    EXPECT_EQ(r->deletions_applied, 5u) << "del.txt, gone/a.txt, gone/sub/b.txt and the two directories";
    EXPECT_EQ(target->engine().head_hash(), engine().head_hash());

    // Checks the tree reached from the root hash first, then the view through path keys, because
    // one could be right while the other is stale.
    const VersionTree expected = must(collect_tree(engine(), engine().head_hash()));
    expect_same_tree(expected, must(collect_tree(target->engine(), target->engine().head_hash())));
    const auto source_view = live_view(ops());
    EXPECT_EQ(live_view(target_ops), source_view);

    // The view survives a reopen and later writes build on it.
    target.reset();
    // The old database is closed first. target_ops belonged to it and must not be used from here
    // on; the new object takes over.
    target = must(database::Database::open(copy));
    DirectoryOps reopened(target->tree());
    must(reopened.check_root_directory(ctx_));
    EXPECT_EQ(live_view(reopened), source_view);
    must(reopened.store_file(ctx_, "/docs/after.txt", bytes_of("after"), std::nullopt));
    auto after = live_view(reopened);
    EXPECT_TRUE(after.contains("/docs/after.txt"));
    // With the one new path taken out, the rest must match, so the later write disturbed nothing
    // else.
    after.erase("/docs/after.txt");
    EXPECT_EQ(after, source_view);
    // 262 files in /big, six others (keep, mod, ct, readme, new, added) and after.txt make 269.
    // Links and deleted files are not counted.
    EXPECT_EQ(target->engine().counters()->get(storage::Counter::Files), 262u + 6u + 1u);
  }

  // Root hash of A, which is both the base of the patch and the HEAD expected in an unpatched
  // target.
  core::Bytes snapshot_a_;
};

// Checks the source alone, so that the round trips below are known to start from real differences
// of each kind.
TEST_F(PatchRoundTripTest, SourceChangesCoverEveryKindOfDifference) {
  build_version_a();
  change_to_head();
  const auto view = live_view(ops());
  EXPECT_EQ(view.at("/link"), "link:/mod.txt");
  EXPECT_EQ(view.at("/ct.txt"), "file:same bytes, new type:application/json");
  EXPECT_EQ(view.at("/empty-one"), "empty dir");
  EXPECT_EQ(view.at("/docs/empty-two"), "empty dir");
  EXPECT_FALSE(view.contains("/gone"));
  EXPECT_FALSE(view.contains("/del.txt"));
  EXPECT_EQ(ls("/big").size(), 262u);
  auto listing = must(engine().get_entry(must(ops().canonical_dir_hash("/big")).value()));
  ASSERT_TRUE(listing);
  // A first byte of 0 or 1 marks a B-tree node. With a flat listing, the round trips would not
  // exercise tree nodes at all.
  EXPECT_LT(listing->value.at(0), 2) << "/big is a B-tree listing";
}

TEST_F(PatchRoundTripTest, CopyOfTheFileAtAEqualsHeadAfterThePatch) {
  build_version_a();
  // Both copies are taken while the source is still at A, one per mode, because an import changes
  // its target.
  const auto copy_merge = copy_database("copy-merge.zarndb");
  const auto copy_restore = copy_database("copy-restore.zarndb");
  change_to_head();
  const auto patch = dir_.file("a-to-head.zpatch");
  auto written = write_patch(engine(), snapshot_a_, engine().head_hash(), patch);
  ASSERT_TRUE(written) << written.error().message();
  {
    SCOPED_TRACE("merge (the offline command's mode)");
    apply_and_compare(copy_merge, patch, true);
  }
  {
    SCOPED_TRACE("restore, forced");
    apply_and_compare(copy_restore, patch, false);
  }
}

TEST_F(PatchRoundTripTest, ExportOfSnapshotAEqualsHeadAfterThePatch) {
  build_version_a();
  change_to_head();
  const auto exported = dir_.file("a.zexport");
  // The export is made after the source has moved on, so its content has to come from the snapshot
  // named A and not from HEAD.
  auto ex = export_snapshot(engine(), std::string("A"), exported, false);
  ASSERT_TRUE(ex) << ex.error().message();
  const auto patch = dir_.file("a-to-head.zpatch");
  ASSERT_TRUE(write_patch(engine(), snapshot_a_, engine().head_hash(), patch));
  apply_and_compare(exported, patch, true);
}

// Without promotion a merge leaves the target's HEAD where it was, since the
// target's own versions of changed files are kept; the new paths are linked in.
TEST_F(PatchRoundTripTest, MergeWithoutPromotionAddsOnlyWhatTheCopyLacks) {
  build_version_a();
  const auto copy = copy_database("copy.zarndb");
  change_to_head();
  const auto patch = dir_.file("p.zpatch");
  ASSERT_TRUE(write_patch(engine(), snapshot_a_, engine().head_hash(), patch));

  auto target = must(database::Database::open(copy));
  // This local object hides the fixture's ops(), so every view and listing below is of the target
  // and not of the source.
  DirectoryOps ops(target->tree());
  auto r = import_backup_cli(ctx_, target->tree(), patch, false, false, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->head_promoted);
  auto view = live_view(ops);
  // The content type follows the last colon and is left open, so only the bytes are checked.
  EXPECT_TRUE(view.at("/new.txt").starts_with("file:brand new:")) << view.at("/new.txt");
  EXPECT_EQ(view.at("/empty-one"), "empty dir");
  EXPECT_EQ(view.at("/docs/empty-two"), "empty dir");
  // The 16 characters are the five of "file:" and the eleven of "old content", which cuts off the
  // content type.
  EXPECT_EQ(view.at("/mod.txt").substr(0, 16), "file:old content") << "a name both have keeps the target's version";
  EXPECT_EQ(view.at("/link"), "link:/keep.txt");
  // Both paths existed in the copy at A, so the patch's deletions take effect even without
  // promotion.
  EXPECT_FALSE(view.contains("/del.txt"));
  EXPECT_FALSE(view.contains("/gone"));
  // The copy's own 250 files plus the twelve that were linked in.
  EXPECT_EQ(must(ops.list_directory("/big")).size(), 262u);
}

}  // namespace
}  // namespace zarndb::versions
