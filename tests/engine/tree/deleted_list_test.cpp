// The deleted-files list of a directory.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/tree/mutation_test_util.h"
#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/engine/kv/kv_kind.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/tree/keys.h"

namespace zarndb::tree::testing {
namespace {

// Deletes, renames and rewrites paths through the tree operations and checks what list_deleted
// then reports for a directory. The list is built from stored deletion records: direct children
// only, newest first, one row for each path, with reserved paths left out. Since order depends on
// deletion times, remove moves on to a new millisecond after each delete, while store_tombstone
// writes a record with a chosen time for ties and odd paths.
class DeletedListTest : public TreeTest {
 protected:
  std::vector<std::string> deleted_paths(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& r : must(ops().list_deleted(dir))) out.push_back(r.path);
    return out;
  }
  void remove(const std::string& path) {
    must(ops().delete_file(ctx_, path));
    next_millisecond();
  }
  // A tombstone written directly, with a chosen time.
  void store_tombstone(const std::string& path, std::int64_t deleted_at) {
    DeletionRecord r{path, deleted_at, std::nullopt};
    // Writes only the record, with no path key or listing, so the path never has to exist as a
    // file.
    must(engine().store_entry(storage::code_of(storage::EntryType::DeletionRecord),
                              must(deletion_key(path, deleted_at, 1)), must(r.serialize())));
  }
};

TEST_F(DeletedListTest, ListsDirectChildrenOnlyNewestFirst) {
  put("/d/a.txt", "a");
  put("/d/e/b.txt", "b");
  put("/d/keep.txt", "k");
  put("/x.txt", "x");
  must(ops().create_directory(ctx_, "/d/sub"));
  remove("/d/a.txt");
  remove("/d/e/b.txt");
  must(ops().delete_directory(ctx_, "/d/sub"));
  // This delete did not go through remove, so the step to a new millisecond has to be made here.
  next_millisecond();
  remove("/x.txt");

  EXPECT_EQ(deleted_paths("/d"), (std::vector<std::string>{"/d/sub", "/d/a.txt"}));
  EXPECT_EQ(deleted_paths("//d/"), (std::vector<std::string>{"/d/sub", "/d/a.txt"}));
  // b.txt is listed under its own parent and not under /d, although its path also starts with /d/.
  EXPECT_EQ(deleted_paths("/d/e"), std::vector<std::string>{"/d/e/b.txt"});
  EXPECT_EQ(deleted_paths("/"), std::vector<std::string>{"/x.txt"});
  // A directory that never existed gives an empty list, not an error, and so does the deleted
  // /d/sub.
  EXPECT_TRUE(deleted_paths("/nowhere").empty());
  EXPECT_TRUE(deleted_paths("/d/sub").empty());

  auto records = must(ops().list_deleted("/d"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_GT(records[0].deleted_at, records[1].deleted_at);
  EXPECT_FALSE(records[0].reason.has_value());
}

TEST_F(DeletedListTest, PathDeletedTwiceIsListedOnceWithItsNewestDeletion) {
  put("/a.txt", "1");
  remove("/a.txt");
  put("/b.txt", "b");
  remove("/b.txt");
  put("/a.txt", "2");
  remove("/a.txt");

  auto records = must(ops().list_deleted("/"));
  ASSERT_EQ(records.size(), 2u);
  // a.txt leads through its second deletion; going by its first one, b.txt would come before it.
  EXPECT_EQ(records[0].path, "/a.txt");
  EXPECT_EQ(records[1].path, "/b.txt");
  EXPECT_GT(records[0].deleted_at, records[1].deleted_at);
}

TEST_F(DeletedListTest, DeletedThenRewrittenIsStillListed) {
  put("/a.txt", "1");
  remove("/a.txt");
  put("/a.txt", "2");
  // The live file does not hide the earlier deletion, because the record of it stays in the log.
  EXPECT_EQ(deleted_paths("/"), std::vector<std::string>{"/a.txt"});
}

TEST_F(DeletedListTest, RenamedAndSymlinkSourcesAreListed) {
  put("/a.txt", "a");
  must(ops().rename_file(ctx_, "/a.txt", "/b.txt"));
  // Keeps the rename's record older than the symlink's, which fixes the order checked below.
  next_millisecond();
  must(ops().create_symlink(ctx_, "/l", "/b.txt"));
  must(ops().delete_symlink(ctx_, "/l"));
  EXPECT_EQ(deleted_paths("/"), (std::vector<std::string>{"/l", "/a.txt"}));
}

TEST_F(DeletedListTest, ReservedPathsAreNeverListed) {
  put("/.zarndb-system/users/u1", "u");
  put("/.zarndb-config/cors.json", "c");
  put("/.zarndb-other/z", "z");
  put("/.zarndb-top", "t");
  remove("/.zarndb-system/users/u1");
  remove("/.zarndb-config/cors.json");
  remove("/.zarndb-other/z");
  remove("/.zarndb-top");
  // The reserved directories are asked directly as well as the root, so the paths are left out by
  // their own name and not merely for lying deeper.
  for (const char* dir : {"/", "/.zarndb-system", "/.zarndb-system/users", "/.zarndb-config", "/.zarndb-other"}) {
    SCOPED_TRACE(dir);
    EXPECT_TRUE(deleted_paths(dir).empty());
  }
}

TEST_F(DeletedListTest, EqualTimesKeepTheOrderOfTheKindScan) {
  // Enough of them that an unstable sort would show.
  for (int i = 0; i < 40; ++i) store_tombstone("/p" + std::to_string(i), 5000);
  store_tombstone("/newer", 6000);
  // The expected order is read from the same scan the list is compared with, since the order of
  // storing says nothing about the order of keys.
  std::vector<std::string> scan_order;
  for (const auto& [key, value] : must(engine().entries_by_type(static_cast<std::uint8_t>(kv::KvKind::DeletionRecord)))) {
    scan_order.push_back(must(DeletionRecord::deserialize(value, 0)).path);
  }
  // Only /newer moves to the front, as 6000 is later than 5000; the 40 equal records must keep
  // their scan order. The find succeeds because the record was stored above.
  scan_order.erase(std::find(scan_order.begin(), scan_order.end(), "/newer"));
  scan_order.insert(scan_order.begin(), "/newer");
  EXPECT_EQ(deleted_paths("/"), scan_order);
}

TEST_F(DeletedListTest, UndecodableRecordsAreSkipped) {
  store_tombstone("/ok", 1000);
  const core::Bytes junk = {0xff, 0xff, 0x01};
  must(engine().store_entry(storage::code_of(storage::EntryType::DeletionRecord), must(deletion_key("/bad", 1, 1)),
                            junk));
  // One unreadable record does not fail the call or hide the readable ones.
  EXPECT_EQ(deleted_paths("/"), std::vector<std::string>{"/ok"});
}

TEST_F(DeletedListTest, PathsWithoutALeadingSlashAreSkipped) {
  // This record decodes, but its path names no parent directory from the root, so it is not taken
  // for a child of /.
  store_tombstone("relative", 1000);
  store_tombstone("/abs", 1000);
  EXPECT_EQ(deleted_paths("/"), std::vector<std::string>{"/abs"});
}

}  // namespace
}  // namespace zarndb::tree::testing
