// Creating, reading, deleting and renaming symlinks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/tree/mutation_test_util.h"
#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/engine/tree/keys.h"

namespace zarndb::tree::testing {
namespace {

using core::EngineError;
using storage::Counter;

// Gives the symlink tests key, counter and listing helpers plus an event recorder. Operations
// whose events are examined run with events_.ctx(), while setup steps use the fixture's ctx_, so
// the recorder holds only what the tested call published.
class SymlinkTest : public TreeTest {
 protected:
  core::Bytes link_key(const std::string& p) { return key_or_die(symlink_path_key(p, engine().hash_algorithm())); }
  storage::CounterValues counts() { return engine().counters()->values(); }
  // Scans the listing for the first child of that name and returns a copy, which stays valid after
  // the listing is gone. An unknown name gives an empty optional.
  std::optional<ChildEntry> child_named(const std::string& dir, const std::string& name) {
    for (auto& c : must(ops().list_directory(dir))) {
      if (c.name == name) return c;
    }
    return std::nullopt;
  }
  EventRecorder events_;
};

TEST_F(SymlinkTest, CreateStoresThreeEntriesAndListsTheLink) {
  const auto before = counts();
  // The doubled slash is deliberate: the stored path must be the normalized /d/l. The lookup with
  // a trailing slash below then has to reach the same link.
  SymlinkRecord r = must(ops().create_symlink(events_.ctx(), "/d//l", "/a"));
  EXPECT_EQ(r.path, "/d/l");
  EXPECT_EQ(r.target, "/a");
  EXPECT_EQ(r.created_at, r.updated_at);

  EXPECT_EQ(must(ops().get_symlink("/d/l/")), r);
  const core::Bytes bytes = must(r.serialize());
  // The identity key is made from path and target together, so pointing a link elsewhere gives it
  // a new identity while its path key stays the same.
  const core::Bytes identity = must(symlink_identity_key("/d/l", "/a", 1));
  for (const core::Bytes& key : {must(symlink_content_key(bytes, 1)), identity, link_key("/d/l")}) {
    auto entry = must(engine().get_entry(key));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->header.entry_type, storage::code_of(storage::EntryType::Symlink));
    EXPECT_EQ(entry->header.flags, 0);
    EXPECT_EQ(entry->header.compression, 0);
    EXPECT_EQ(entry->value, bytes);
  }

  auto c = child_named("/d", "l");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->entry_type, kChildSymlink);
  // The listing refers to the link by its identity key, whereas the event further down puts the
  // target's bytes in its hash field.
  EXPECT_EQ(c->hash, identity);
  EXPECT_EQ(c->total_size, 0u);
  EXPECT_EQ(c->created_at, r.created_at);
  EXPECT_EQ(c->updated_at, r.updated_at);
  EXPECT_FALSE(c->content_type.has_value());

  const auto after = counts();
  // Three entries were stored, but the write counter sees one operation.
  EXPECT_EQ(after.writes, before.writes + 1);
  EXPECT_EQ(after.symlinks, before.symlinks + 1);

  auto evs = events_.take();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].type, "entries_created");
  const auto& e = evs[0].payload["entries"][0];
  EXPECT_EQ(e["path"], "/d/l");
  EXPECT_EQ(e["entry_type"], "symlink");
  EXPECT_TRUE(e["content_type"].is_null());
  EXPECT_EQ(e["size"], 0);
  EXPECT_EQ(e["hash"], "2f61");  // the bytes of "/a"
  EXPECT_EQ(e["created_at"], r.created_at);
  EXPECT_EQ(e["updated_at"], r.updated_at);
}

TEST_F(SymlinkTest, RefusedCreatesWriteNothing) {
  put("/f.txt", "f");
  must(ops().create_directory(ctx_, "/dir"));
  struct Case {
    std::string path;
    std::string target;
    std::string message;
  } cases[] = {
      {"/a\x01", "/t", "Invalid input: Symlink path contains control characters"},
      {"/a\x1f", "/t", "Invalid input: Symlink path contains control characters"},
      {"/a\x7f", "/t", "Invalid input: Symlink path contains control characters"},
      {"/a", "/t\n", "Invalid input: Symlink target contains control characters"},
      {"/a", "/t\x7f", "Invalid input: Symlink target contains control characters"},
      {"/", "/t", "Invalid input: Cannot store at root path"},
      {"/x/..", "/t", "Invalid input: Cannot store at root path"},
      {"/a", "/a", "Invalid input: Symlink cannot point to itself: /a"},
      {"/a", "/a/", "Invalid input: Symlink cannot point to itself: /a"},
      {"/a", "/./a", "Invalid input: Symlink cannot point to itself: /a"},
      {"/a/b", "//a/./b/", "Invalid input: Symlink cannot point to itself: /a/b"},
      {"/f.txt", "/t", "Already exists: /f.txt"},
      {"/dir", "/t", "Already exists: /dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " -> " + c.target);
    // Marked anew per case, so a stray write is blamed on the case that made it.
    const LogMark before = mark(engine());
    EXPECT_EQ(error_text(ops().create_symlink(events_.ctx(), c.path, c.target)), c.message);
    EXPECT_EQ(mark(engine()), before);
  }
  // The recorder was shared by all the cases, so one check at the end covers them all.
  EXPECT_TRUE(events_.take().empty());
  EXPECT_EQ(counts().symlinks, 0u);
  EXPECT_EQ(get("/f.txt"), "f");
}

TEST_F(SymlinkTest, NulBytesAreRemovedByNormalizing) {
  // The explicit lengths 6 and 8 keep the bytes after the NUL; built from the literal alone, the
  // strings would end at /li and /ta. Unlike the other control characters, NUL is not refused,
  // because normalizing drops it first.
  SymlinkRecord r = must(ops().create_symlink(ctx_, std::string("/li\0nk", 6), std::string("/ta\0rget", 8)));
  EXPECT_EQ(r.path, "/link");
  EXPECT_EQ(r.target, "/target");
  EXPECT_EQ(must(ops().get_symlink("/link"))->target, "/target");
}

// Creating over an existing link is an update: created_at is kept, the counter of links stays, and
// the directory still has one child named l. That child's hash must move to the identity for /b,
// or the listing would lead to the old version.
TEST_F(SymlinkTest, RecreatingKeepsCreationTimeAndReplacesTheChild) {
  SymlinkRecord first = must(ops().create_symlink(ctx_, "/l", "/a"));
  next_millisecond();
  const auto before = counts();
  SymlinkRecord second = must(ops().create_symlink(ctx_, "/l", "/b"));
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_GT(second.updated_at, first.updated_at);
  EXPECT_EQ(second.target, "/b");

  const auto after = counts();
  EXPECT_EQ(after.writes, before.writes + 1);
  EXPECT_EQ(after.symlinks, before.symlinks);
  EXPECT_EQ(ls("/"), std::vector<std::string>{"l"});
  EXPECT_EQ(child_named("/", "l")->hash, must(symlink_identity_key("/l", "/b", 1)));
  EXPECT_EQ(must(ops().get_symlink("/l"))->target, "/b");
}

// Absence is a normal result here and not an error, even when the path holds a file or is the
// root. That is why must can unwrap the call before the optional is tested.
TEST_F(SymlinkTest, GetSymlinkOfAFileOrNothingIsAbsent) {
  put("/f.txt", "f");
  EXPECT_FALSE(must(ops().get_symlink("/f.txt")).has_value());
  EXPECT_FALSE(must(ops().get_symlink("/never")).has_value());
  EXPECT_FALSE(must(ops().get_symlink("/")).has_value());
}

TEST_F(SymlinkTest, SystemSymlinkIsFlaggedAndLeavesHeadAlone) {
  // Read before the first write of the test, so any parent directory added for the link has to
  // leave the head unchanged as well.
  const core::Bytes head = engine().head_hash();
  must(ops().create_symlink(ctx_, "/.zarndb-system/l", "/x"));
  EXPECT_EQ(engine().head_hash(), head);
  auto entry = must(engine().get_entry(link_key("/.zarndb-system/l")));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->header.flags, 1);
}

TEST_F(SymlinkTest, DeleteRemovesTheLinkButKeepsItsVersions) {
  SymlinkRecord r = must(ops().create_symlink(ctx_, "/d/l", "/a"));
  put("/d/f", "f");
  const auto before = counts();
  must(ops().delete_symlink(events_.ctx(), "/d/l"));
  EXPECT_FALSE(must(ops().get_symlink("/d/l")).has_value());
  EXPECT_EQ(ls("/d"), std::vector<std::string>{"f"});
  // Only the path stops resolving. The identity and content entries stay readable, so a reference
  // to the old version still finds it.
  EXPECT_TRUE(engine().has_entry(must(symlink_identity_key("/d/l", "/a", 1))));
  EXPECT_TRUE(engine().has_entry(must(symlink_content_key(must(r.serialize()), 1))));

  const auto after = counts();
  EXPECT_EQ(after.writes, before.writes + 1);
  EXPECT_EQ(after.symlinks, before.symlinks - 1);

  auto evs = events_.take();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].type, "entries_deleted");
  EXPECT_EQ(evs[0].payload["entries"][0]["path"], "/d/l");
  EXPECT_EQ(evs[0].payload["entries"][0]["entry_type"], "symlink");
  // The deletion event identifies the link by its target in hex, just as the creation event does:
  // 2f61 is /a.
  EXPECT_EQ(evs[0].payload["entries"][0]["hash"], "2f61");

  const LogMark mk = mark(engine());
  EXPECT_EQ(error_text(ops().delete_symlink(ctx_, "/d/l")), "Not found: /d/l");
  // The file exists, but delete_symlink sees only links, so it answers as if nothing were there
  // and leaves the file alone.
  EXPECT_EQ(error_text(ops().delete_symlink(ctx_, "/d/f")), "Not found: /d/f");
  EXPECT_EQ(mark(engine()), mk);
}

TEST_F(SymlinkTest, SymlinkCounterStopsAtZero) {
  must(ops().create_symlink(ctx_, "/l", "/a"));
  // Sets the counter to 0 while one link still exists. The delete would then take it to -1, which
  // an unsigned value would wrap to a huge number, so it has to stop at 0.
  engine().counters()->set(Counter::Symlinks, 0);
  must(ops().delete_symlink(ctx_, "/l"));
  EXPECT_EQ(counts().symlinks, 0u);
}

TEST_F(SymlinkTest, RenameMovesTheLinkAndKeepsItsCreationTime) {
  SymlinkRecord old = must(ops().create_symlink(ctx_, "/l", "/t"));
  next_millisecond();
  const auto before = counts();
  // The parent /sub does not exist yet and is created by the rename. The record keeps its target
  // and created_at, and only path and updated_at change.
  SymlinkRecord moved = must(ops().rename_symlink(events_.ctx(), "/l", "/sub/m"));
  EXPECT_EQ(moved.path, "/sub/m");
  EXPECT_EQ(moved.target, "/t");
  EXPECT_EQ(moved.created_at, old.created_at);
  EXPECT_GT(moved.updated_at, old.updated_at);
  EXPECT_FALSE(must(ops().get_symlink("/l")).has_value());
  EXPECT_EQ(must(ops().get_symlink("/sub/m")), moved);
  EXPECT_EQ(ls("/"), std::vector<std::string>{"sub"});
  EXPECT_EQ(ls("/sub"), std::vector<std::string>{"m"});

  const auto after = counts();
  // Removing the old path and writing the new one count as a single write, and the number of links
  // stays the same.
  EXPECT_EQ(after.writes, before.writes + 1);
  EXPECT_EQ(after.symlinks, before.symlinks);

  auto evs = events_.take();
  // One rename publishes two events, and the order matters: first the old path is deleted, then
  // the new one is created. The hash 2f74 is the unchanged target /t.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].type, "entries_deleted");
  EXPECT_EQ(evs[0].payload["entries"][0]["path"], "/l");
  EXPECT_EQ(evs[1].type, "entries_created");
  EXPECT_EQ(evs[1].payload["entries"][0]["path"], "/sub/m");
  EXPECT_EQ(evs[1].payload["entries"][0]["hash"], "2f74");
}

TEST_F(SymlinkTest, RefusedRenamesWriteNothing) {
  must(ops().create_symlink(ctx_, "/l", "/t"));
  must(ops().create_symlink(ctx_, "/other", "/t"));
  must(ops().create_symlink(ctx_, "/.zarndb-system/s", "/t"));
  put("/f.txt", "f");
  must(ops().create_directory(ctx_, "/dir"));
  struct Case {
    const char* from;
    const char* to;
    const char* message;
  } cases[] = {
      {"/", "/x", "Invalid input: Cannot rename root path"},
      {"/l", "/", "Invalid input: Cannot rename root path"},
      {"/l", "/./l/", "Invalid input: Source and destination paths are the same"},
      {"/l", "/.zarndb-system/l", "Invalid input: Cannot rename across system boundary"},
      {"/.zarndb-system/s", "/s", "Invalid input: Cannot rename across system boundary"},
      {"/l", "/l/inner", "Invalid input: Cannot move a path below itself"},
      {"/missing", "/x", "Not found: /missing"},
      {"/f.txt", "/x", "Not found: /f.txt"},
      {"/l", "/t", "Invalid input: Symlink cannot point to itself: /t"},
      {"/l", "/f.txt", "Already exists: /f.txt"},
      {"/l", "/other", "Already exists: /other"},
      {"/l", "/dir", "Already exists: /dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    const LogMark before = mark(engine());
    EXPECT_EQ(error_text(ops().rename_symlink(events_.ctx(), c.from, c.to)), c.message);
    EXPECT_EQ(mark(engine()), before);
  }
  EXPECT_TRUE(events_.take().empty());
  // The source link must come through all the refusals with its target intact.
  EXPECT_EQ(must(ops().get_symlink("/l"))->target, "/t");
}

// The check for an occupied destination must ignore a deleted file; otherwise its old path could
// not be used again. The listing then shows a single f, and it is the symlink, not a leftover of
// the file.
TEST_F(SymlinkTest, RenameOntoThePathOfADeletedFileSucceeds) {
  must(ops().create_symlink(ctx_, "/l", "/t"));
  put("/f", "f");
  must(ops().delete_file(ctx_, "/f"));
  SymlinkRecord moved = must(ops().rename_symlink(ctx_, "/l", "/f"));
  EXPECT_EQ(moved.path, "/f");
  EXPECT_EQ(ls("/"), std::vector<std::string>{"f"});
  EXPECT_EQ(child_named("/", "f")->entry_type, kChildSymlink);
}

}  // namespace
}  // namespace zarndb::tree::testing
