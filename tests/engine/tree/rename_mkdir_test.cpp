// Renaming files and making directories.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/tree/mutation_test_util.h"
#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/paths.h"

namespace zarndb::tree::testing {
namespace {

using core::EngineError;
using storage::Counter;

// Shared by the rename tests and, through MkdirTest, by the directory tests. It adds direct access
// to the engine's keys and counters and a recorder for events.
class RenameTest : public TreeTest {
 protected:
  // Gives the key a file's record is stored under, so that a test can read the raw entry from the
  // engine without going through the directory operations.
  core::Bytes file_key(const std::string& p) { return key_or_die(file_path_key(p, engine().hash_algorithm())); }
  storage::CounterValues counts() { return engine().counters()->values(); }
  // Sees the operations that are run with events_.ctx(). Setup done through put or ctx_ does not
  // show up here, so tests can expect exact event counts.
  EventRecorder events_;
};

TEST_F(RenameTest, RenameInOneDirectoryKeepsCreationTimeAndChunks) {
  put("/d/other.txt", "o");
  FileRecord source = put("/d/a.txt", "abc", "text/plain");
  // Times are kept in milliseconds. Without this wait the rename could fall in the same
  // millisecond as the store, and the strict comparison of updated_at would fail now and then.
  next_millisecond();
  const auto before = counts();

  // The doubled slash in the destination checks that the record, the listing and the events carry
  // the normalized path /d/b.txt.
  FileRecord moved = must(ops().rename_file(events_.ctx(), "/d/a.txt", "/d//b.txt"));
  EXPECT_EQ(moved.path, "/d/b.txt");
  EXPECT_EQ(moved.created_at, source.created_at);
  EXPECT_GT(moved.updated_at, source.updated_at);
  EXPECT_EQ(moved.chunk_hashes, source.chunk_hashes);
  EXPECT_EQ(moved.total_size, 3u);
  EXPECT_EQ(moved.content_type, "text/plain");
  EXPECT_TRUE(moved.metadata.empty());
  EXPECT_EQ(must(ops().get_file_record("/d/b.txt")), moved);

  EXPECT_EQ(ls("/d"), (std::vector<std::string>{"other.txt", "b.txt"}));
  EXPECT_EQ(get("/d/b.txt"), "abc");
  EXPECT_EQ(error_text(ops().read_file("/d/a.txt")), "Not found: /d/a.txt");

  const auto after = counts();
  // Removing the old name and adding the new one count as a single write. The file count and the
  // logical size stay level because one path replaces the other.
  EXPECT_EQ(after.writes, before.writes + 1);
  EXPECT_EQ(after.files, before.files);
  EXPECT_EQ(after.logical_data, before.logical_data);
  EXPECT_EQ(after.chunks, before.chunks);  // no chunk written

  auto children = must(ops().list_directory("/d"));
  ASSERT_EQ(children.size(), 2u);
  // other.txt was stored first, so the renamed file is the second child.
  const ChildEntry& c = children[1];
  EXPECT_EQ(c.entry_type, kChildFile);
  // The listing hash is derived from the path as well as the content type and chunks, so a rename
  // has to compute it again for the new name even though no content changes.
  EXPECT_EQ(c.hash, must(file_identity_key("/d/b.txt", moved.content_type, moved.chunk_hashes, 1)));
  EXPECT_EQ(c.created_at, moved.created_at);
  EXPECT_EQ(c.updated_at, moved.updated_at);
  EXPECT_EQ(c.total_size, 3u);

  // Listeners see a rename as a deletion followed by a creation, in that order. The deletion
  // carries the old record's time, the creation the new one's.
  auto evs = events_.take();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].type, "entries_deleted");
  EXPECT_EQ(evs[0].payload["entries"][0]["path"], "/d/a.txt");
  EXPECT_EQ(evs[0].payload["entries"][0]["updated_at"], source.updated_at);
  // The hash in the deletion event is the first chunk's hash in hex, not the identity key used in
  // the directory listing.
  EXPECT_EQ(evs[0].payload["entries"][0]["hash"], core::to_hex(source.chunk_hashes[0]));
  EXPECT_EQ(evs[1].type, "entries_created");
  EXPECT_EQ(evs[1].payload["entries"][0]["path"], "/d/b.txt");
  EXPECT_EQ(evs[1].payload["entries"][0]["entry_type"], "file");
  EXPECT_EQ(evs[1].payload["entries"][0]["created_at"], source.created_at);
  EXPECT_EQ(evs[1].payload["entries"][0]["updated_at"], moved.updated_at);
  EXPECT_EQ(evs[1].payload["entries"][0]["size"], 3);
}

TEST_F(RenameTest, RefusedRenamesWriteNothing) {
  put("/a.txt", "a");
  put("/b.txt", "b");
  put("/d/x.txt", "x");
  put("/.zarndb-system/f", "s");
  must(ops().create_symlink(ctx_, "/l", "/a.txt"));
  // Paths are normalized before they are judged: /x/.. counts as the root and /a.txt/ as the
  // source itself. The last two cases show that a directory or a symlink as source is reported as
  // not found, since this operation moves files alone. As a destination, however, either one is a
  // conflict.
  struct Case {
    const char* from;
    const char* to;
    const char* message;
  } cases[] = {
      {"/", "/x", "Invalid input: Cannot rename root path"},
      {"/a.txt", "/", "Invalid input: Cannot rename root path"},
      {"/a.txt", "/x/..", "Invalid input: Cannot rename root path"},
      {"/a.txt", "/./a.txt", "Invalid input: Source and destination paths are the same"},
      {"/a.txt", "/a.txt/", "Invalid input: Source and destination paths are the same"},
      {"/.zarndb-system/f", "/f", "Invalid input: Cannot rename across system boundary"},
      {"/a.txt", "/.zarndb-config/a", "Invalid input: Cannot rename across system boundary"},
      {"/a.txt", "/a.txt/inner", "Invalid input: Cannot move a path below itself"},
      {"/a.txt", "/b.txt", "Already exists: /b.txt"},
      {"/a.txt", "/l", "Already exists: /l"},
      {"/a.txt", "/d", "Already exists: /d"},
      {"/nope", "/x", "Not found: /nope"},
      {"/d", "/e", "Not found: /d"},
      {"/l", "/m", "Not found: /l"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    // The mark is taken anew for each case, so a refusal that still writes something is reported
    // under its own trace.
    const LogMark before = mark(engine());
    EXPECT_EQ(error_text(ops().rename_file(events_.ctx(), c.from, c.to)), c.message);
    EXPECT_EQ(mark(engine()), before);
  }
  EXPECT_TRUE(events_.take().empty());
  EXPECT_EQ(get("/a.txt"), "a");
  EXPECT_EQ(ls("/d"), std::vector<std::string>{"x.txt"});
}

TEST_F(RenameTest, RenameBelowAMissingParentCreatesItsAncestors) {
  put("/a.txt", "a");
  const auto dirs = engine().counters()->get(Counter::Directories);
  must(ops().rename_file(ctx_, "/a.txt", "/x/y/z.txt"));
  // The root lists x alone, which also proves that a.txt has left its old parent.
  EXPECT_EQ(ls("/"), std::vector<std::string>{"x"});
  EXPECT_EQ(ls("/x"), std::vector<std::string>{"y"});
  EXPECT_EQ(ls("/x/y"), std::vector<std::string>{"z.txt"});
  EXPECT_EQ(get("/x/y/z.txt"), "a");
  // Two directories are new, /x and /x/y, hence the rise by two.
  EXPECT_EQ(engine().counters()->get(Counter::Directories), dirs + 2);
}

// A live file at the destination is refused, but a deleted one must not block the rename, and the
// name must then be listed once rather than twice.
TEST_F(RenameTest, RenameOntoThePathOfADeletedFileSucceeds) {
  put("/a.txt", "a");
  put("/b.txt", "b");
  must(ops().delete_file(ctx_, "/b.txt"));
  must(ops().rename_file(ctx_, "/a.txt", "/b.txt"));
  EXPECT_EQ(get("/b.txt"), "a");
  EXPECT_EQ(ls("/"), std::vector<std::string>{"b.txt"});
}

TEST_F(RenameTest, RenameInsideTheSystemDirectoryLeavesHeadAlone) {
  put("/.zarndb-system/a", "s");
  // Held as a copy, so that it can be compared after the rename. Changes below the system
  // directory must not move the head hash.
  const core::Bytes head = engine().head_hash();
  must(ops().rename_file(ctx_, "/.zarndb-system/a", "/.zarndb-system/b"));
  EXPECT_EQ(engine().head_hash(), head);
  EXPECT_EQ(ls("/.zarndb-system"), std::vector<std::string>{"b"});
  // The raw entry is read because its header flags are not visible through the directory
  // operations.
  auto entry = must(engine().get_entry(file_key("/.zarndb-system/b")));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->header.flags, 1);
}

// The source exists, so the refusal can come from nothing but the depth of the destination.
TEST_F(RenameTest, DepthLimitIsCheckedBeforeAnythingIsWritten) {
  put("/a.txt", "a");
  std::string deep;
  // Gives 1001 components, one more than the limit of 1000 named in the message.
  for (int i = 0; i < 1001; ++i) deep += "/d";
  const LogMark before = mark(engine());
  EXPECT_EQ(error_text(ops().rename_file(ctx_, "/a.txt", deep)),
            "Invalid input: Directory depth exceeds maximum of 1000 levels");
  EXPECT_EQ(mark(engine()), before);
}

// --- making directories ---

class MkdirTest : public RenameTest {};

// The path is given with a trailing slash, and the listing and the event must both name it without
// one.
TEST_F(MkdirTest, NewDirectoryListsEmptyAndItsParentListsIt) {
  const auto before = counts();
  // The creation time is taken inside the call, so it can't be known exactly. Clock readings
  // before and after the call give its bounds.
  const std::uint64_t t0 = clock_.now_ms();
  must(ops().create_directory(events_.ctx(), "/docs/"));
  const std::uint64_t t1 = clock_.now_ms();
  EXPECT_TRUE(ls("/docs").empty());

  auto root = must(ops().list_directory("/"));
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].name, "docs");
  EXPECT_EQ(root[0].entry_type, kChildDirectory);
  EXPECT_EQ(root[0].total_size, 0u);
  EXPECT_FALSE(root[0].content_type.has_value());
  // An empty directory's hash is the content key of an empty child list, not an empty value.
  EXPECT_EQ(root[0].hash, must(dir_content_key({}, 1)));

  const auto after = counts();
  EXPECT_EQ(after.writes, before.writes + 1);
  EXPECT_EQ(after.directories, before.directories + 1);

  auto evs = events_.take();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].type, "entries_created");
  const auto& e = evs[0].payload["entries"][0];
  EXPECT_EQ(e["path"], "/docs");
  EXPECT_EQ(e["entry_type"], "directory");
  EXPECT_TRUE(e["content_type"].is_null());
  EXPECT_EQ(e["size"], 0);
  // The event leaves the hash empty, although the parent's listing does hold one for the same
  // directory.
  EXPECT_EQ(e["hash"], "");
  EXPECT_EQ(e["created_at"], e["updated_at"]);
  EXPECT_GE(e["created_at"].get<std::uint64_t>(), t0);
  EXPECT_LE(e["created_at"].get<std::uint64_t>(), t1);
}

TEST_F(MkdirTest, BelowAMissingParentCreatesTheAncestors) {
  const auto dirs = engine().counters()->get(Counter::Directories);
  must(ops().create_directory(ctx_, "/a/b/c"));
  EXPECT_EQ(ls("/"), std::vector<std::string>{"a"});
  EXPECT_EQ(ls("/a"), std::vector<std::string>{"b"});
  EXPECT_EQ(ls("/a/b"), std::vector<std::string>{"c"});
  EXPECT_TRUE(ls("/a/b/c").empty());
  // The count covers the requested directory as well as the two ancestors made for it: a, b and c.
  EXPECT_EQ(engine().counters()->get(Counter::Directories), dirs + 3);
}

TEST_F(MkdirTest, ExistingDirectoryKeepsItsChildrenAndNothingIsWritten) {
  put("/d/x.txt", "x");
  must(ops().create_directory(ctx_, "/d/sub"));
  // Making a directory that exists succeeds without effect. The third spelling resolves to /d, and
  // the root counts as existing too.
  for (const char* path : {"/d", "/d/", "/d/./sub/..", "/"}) {
    SCOPED_TRACE(path);
    const LogMark before = mark(engine());
    const auto counts_before = counts();
    must(ops().create_directory(events_.ctx(), path));
    EXPECT_EQ(mark(engine()), before);
    EXPECT_EQ(counts(), counts_before);
  }
  EXPECT_EQ(ls("/d"), (std::vector<std::string>{"x.txt", "sub"}));
  EXPECT_EQ(ls("/"), std::vector<std::string>{"d"});
  EXPECT_TRUE(events_.take().empty());
}

TEST_F(MkdirTest, FileOrSymlinkAtThePathIsAConflict) {
  put("/f.txt", "f");
  must(ops().create_symlink(ctx_, "/l", "/f.txt"));
  // The link points to an existing file, but the conflict concerns the link itself, so it is not
  // followed.
  for (const char* path : {"/f.txt", "/l", "/l/"}) {
    SCOPED_TRACE(path);
    const LogMark before = mark(engine());
    auto s = ops().create_directory(events_.ctx(), path);
    EXPECT_EQ(error_kind(s), EngineError::Kind::AlreadyExists);
    // The message names the normalized path, so the input /l/ is reported as /l.
    EXPECT_EQ(error_text(s), "Already exists: " + normalize_path(path));
    EXPECT_EQ(mark(engine()), before);
  }
  EXPECT_EQ(get("/f.txt"), "f");
  EXPECT_TRUE(events_.take().empty());
}

// A deleted directory must leave nothing behind that makes the path look taken or gives the parent
// a second entry of the same name.
TEST_F(MkdirTest, DeletedDirectoryCanBeMadeAgain) {
  must(ops().create_directory(ctx_, "/d"));
  must(ops().delete_directory(ctx_, "/d"));
  must(ops().create_directory(ctx_, "/d"));
  EXPECT_EQ(ls("/"), std::vector<std::string>{"d"});
  EXPECT_TRUE(ls("/d").empty());
}

TEST_F(MkdirTest, TooDeepIsRefusedBeforeAnythingIsWritten) {
  std::string deep;
  // The same 1001 levels as in the rename test, one above the limit.
  for (int i = 0; i < 1001; ++i) deep += "/d";
  const LogMark before = mark(engine());
  EXPECT_EQ(error_text(ops().create_directory(ctx_, deep)),
            "Invalid input: Directory depth exceeds maximum of 1000 levels");
  EXPECT_EQ(mark(engine()), before);
}

}  // namespace
}  // namespace zarndb::tree::testing
