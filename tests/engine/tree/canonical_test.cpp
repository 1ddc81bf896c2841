// The tree as HEAD gives it (canonical hashes and listings) and the start-up
// root check, which initialises only an unset HEAD and never resets a set one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::tree::testing {
namespace {

// An all-zero hash marks HEAD as unset. Storing it with set_head_hash returns a populated database
// to the one state in which the root check may choose a new HEAD.
const core::Bytes kZeroHead(32, 0);

// Compares the ways to reach a directory: the hash in HEAD, the entry under the directory's path
// key, and the listing stored under its content key. After ordinary writes the root's path key and
// HEAD hold the same hash; the tests break one of them on purpose and then run the check or a
// lookup.
class CanonicalTest : public TreeTest {
 protected:
  core::Bytes dir_key(const std::string& path) { return must(dir_path_key(path, 1)); }
  // Returns the raw value under the path key, which is a content key only while the entry is a
  // link. A missing entry is recorded as a failure and yields empty bytes, so the caller's
  // comparison fails instead of reading an empty optional.
  core::Bytes link_of(const std::string& path) {
    auto e = must(engine().get_entry(dir_key(path)));
    EXPECT_TRUE(e.has_value()) << path;
    return e ? e->value : core::Bytes{};
  }
  // Writes straight to the engine, bypassing DirectoryOps, so neither HEAD nor a parent listing
  // follows. That is how a stale link or an inline listing is planted.
  void set_dir_value(const std::string& path, const core::Bytes& value) {
    ASSERT_TRUE(engine().store_entry(3, dir_key(path), value).has_value());
  }
  // Equal offsets before and after a call show that it appended nothing.
  std::uint64_t append_offset() { return engine().read_writer()->append_offset(); }
  core::Bytes empty_listing_key() { return must(dir_content_key(core::ByteView{}, 1)); }
};

TEST_F(CanonicalTest, AFreshDatabaseGetsAnEmptyRootAndHeadNamesIt) {
  // Opened without the root check of every open, so that this one is the first.
  auto db = database::Database::create(dir_.file("fresh.zarndb"), database::OpenOptions{.prepare_tree = false});
  ASSERT_TRUE(db.has_value()) << db.error().message();
  storage::StorageEngine* fresh = &(*db)->engine();
  DirectoryOps fops((*db)->tree());
  const core::Bytes head0 = fresh->head_hash();
  EXPECT_TRUE(std::all_of(head0.begin(), head0.end(), [](std::uint8_t b) { return b == 0; }));

  must(fops.check_root_directory(ctx_));
  // The expected key is worked out by hand instead of through dir_content_key: for an empty
  // listing nothing follows the prefix, so it is the hash of the prefix alone.
  core::Hash dirc = core::blake3(core::as_bytes("dirc:"));
  const core::Bytes empty_key(dirc.begin(), dirc.end());
  EXPECT_EQ(fresh->head_hash(), empty_key);
  auto root = must(fresh->get_entry(dir_key("/")));
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->header.entry_type, 3);
  // A fresh root entry holds no bytes at all, not a 32-byte link, so its value differs from HEAD
  // even though the two agree.
  EXPECT_TRUE(root->value.empty());
  auto listing = must(fresh->get_entry(empty_key));
  ASSERT_TRUE(listing.has_value());
  EXPECT_TRUE(listing->value.empty());

  // Again: nothing to do but warn that the root is empty.
  const std::uint64_t end = fresh->read_writer()->append_offset();
  logging::Capture cap;
  must(fops.check_root_directory(ctx_));
  EXPECT_TRUE(cap.contains(
      "Root directory exists but appears empty. Run 'zarndb verify --repair' if data is missing."));
  // Asks the fresh engine directly, because append_offset() reads the fixture's own database.
  EXPECT_EQ(fresh->read_writer()->append_offset(), end);
  EXPECT_EQ(fresh->head_hash(), empty_key);
}

TEST_F(CanonicalTest, AConsistentRootIsLeftAloneAfterReopen) {
  put("/a/b", "x");
  reopen();
  // Taken after the reopen, so that anything written while opening is not counted against the
  // check below.
  const core::Bytes head = engine().head_hash();
  const std::uint64_t end = append_offset();
  must(ops().check_root_directory(ctx_));
  EXPECT_EQ(append_offset(), end);
  EXPECT_EQ(engine().head_hash(), head);
}

TEST_F(CanonicalTest, AnUnsetHeadWithADeletedRootKeyGetsAFreshRoot) {
  must(engine().set_head_hash(kZeroHead));
  // With the root entry gone too, there is no listing to take HEAD from, so the empty one is used.
  // The next test keeps the entry and must keep its listing.
  must(engine().mark_deleted(dir_key("/")));
  must(ops().check_root_directory(ctx_));
  EXPECT_EQ(engine().head_hash(), empty_listing_key());
  EXPECT_TRUE(engine().has_entry(dir_key("/")));
  EXPECT_TRUE(ls("/").empty());
}

TEST_F(CanonicalTest, AnUnsetHeadOverALiveRootKeepsTheListingAndNamesIt) {
  put("/a", "1");
  put("/b/c", "2");
  const core::Bytes link = link_of("/");
  must(engine().set_head_hash(kZeroHead));
  must(ops().check_root_directory(ctx_));
  EXPECT_EQ(engine().head_hash(), link);
  EXPECT_EQ(link_of("/"), link);
  EXPECT_EQ(ls("/"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(get("/b/c"), "2");

  // A listing held inline under dir:/ is named by its content key, stored if needed.
  const core::Bytes listing = must(engine().get_entry(link))->value;
  set_dir_value("/", listing);
  must(engine().set_head_hash(kZeroHead));
  must(ops().check_root_directory(ctx_));
  EXPECT_EQ(engine().head_hash(), must(dir_content_key(listing, 1)));
  EXPECT_EQ(must(engine().get_entry(engine().head_hash()))->value, listing);
  EXPECT_EQ(ls("/"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(CanonicalTest, ASetHeadWithAStaleRootKeyIsRelinkedNeverReset) {
  put("/f1", "1");
  const core::Bytes old = link_of("/");
  put("/f2", "2");
  const core::Bytes head = engine().head_hash();
  // The old link was taken between the two puts, so it names a listing with f1 only. If the check
  // trusted the path key over HEAD, f2 would vanish.
  set_dir_value("/", old);

  logging::Capture cap;
  must(ops().check_root_directory(ctx_));
  EXPECT_TRUE(cap.contains("Root directory path key re-linked to HEAD"));
  EXPECT_EQ(engine().head_hash(), head);
  EXPECT_EQ(link_of("/"), head);
  EXPECT_EQ(ls("/"), (std::vector<std::string>{"f1", "f2"}));

  // A missing root path key under a set HEAD is re-linked too.
  must(engine().mark_deleted(dir_key("/")));
  must(ops().check_root_directory(ctx_));
  EXPECT_EQ(engine().head_hash(), head);
  EXPECT_EQ(link_of("/"), head);
  EXPECT_EQ(ls("/"), (std::vector<std::string>{"f1", "f2"}));
}

TEST_F(CanonicalTest, AnUnreadableHeadIsRefusedWithAdviceAndChangesNothing) {
  put("/keep", "1");
  const core::Bytes link = link_of("/");

  // Not all zero, so HEAD counts as set, yet no entry is stored under this key.
  const core::Bytes nowhere(32, 0x42);
  must(engine().set_head_hash(nowhere));
  const std::uint64_t end = append_offset();
  auto r = ops().check_root_directory(ctx_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Invalid input: Root directory at HEAD " + core::to_hex(nowhere) +
                                     " is unreadable: Not found: " + core::to_hex(nowhere) +
                                     ". Run 'zarndb verify --repair' to recover.");
  EXPECT_EQ(engine().head_hash(), nowhere);
  EXPECT_EQ(append_offset(), end);
  // The path key still leads to a good listing, but the check must report the error rather than
  // quietly fall back to it.
  EXPECT_EQ(link_of("/"), link);

  // A listing that does not decode is unreadable too.
  core::Bytes garbage = {2, 1};
  // Stored under its own content key, so the lookup succeeds and the failure comes from decoding.
  core::Bytes garbage_key = must(dir_content_key(garbage, 1));
  ASSERT_TRUE(engine().store_entry(3, garbage_key, garbage).has_value());
  must(engine().set_head_hash(garbage_key));
  r = ops().check_root_directory(ctx_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), core::EngineError::Kind::InvalidInput);
  EXPECT_TRUE(r.error().message().starts_with("Invalid input: Root directory at HEAD " + core::to_hex(garbage_key) +
                                              " is unreadable: "));
  EXPECT_EQ(engine().head_hash(), garbage_key);
}

TEST_F(CanonicalTest, CanonicalDirHashFollowsDirectoriesFromHead) {
  put("/a/b/file", "x");
  const core::Bytes head = engine().head_hash();
  EXPECT_EQ(must(ops().canonical_dir_hash("/")), head);
  EXPECT_EQ(must(ops().canonical_dir_hash("")), head);
  EXPECT_EQ(must(ops().canonical_dir_hash("/a")), link_of("/a"));
  EXPECT_EQ(must(ops().canonical_dir_hash("a/b/")), link_of("/a/b"));
  // A file or a missing name is a successful call with an empty optional, not an error; must()
  // would fail on an error.
  EXPECT_FALSE(must(ops().canonical_dir_hash("/a/b/file")).has_value()) << "a file is not a directory";
  EXPECT_FALSE(must(ops().canonical_dir_hash("/a/missing")).has_value());

  must(engine().set_head_hash(kZeroHead));
  // The path keys are still intact here, so the empty answers show that the walk starts at HEAD.
  EXPECT_FALSE(must(ops().canonical_dir_hash("/")).has_value());
  EXPECT_FALSE(must(ops().canonical_dir_hash("/a")).has_value());
}

TEST_F(CanonicalTest, ReadCanonicalDirectoryAnswersOnlyForADivergedLink) {
  put("/a/b/file", "x");
  const core::Bytes old = link_of("/a/b");
  put("/a/b/file2", "y");

  // Equal to HEAD's tree: nothing.
  EXPECT_FALSE(must(ops().read_canonical_directory("/a/b", dir_key("/a/b"))).has_value());
  // A file segment: nothing.
  EXPECT_FALSE(must(ops().read_canonical_directory("/a/b/file", dir_key("/a/b"))).has_value());
  // Absent key: nothing.
  EXPECT_FALSE(must(ops().read_canonical_directory("/zz", dir_key("/zz"))).has_value());

  // The old link names a listing with only "file", while HEAD's tree has "file" and "file2". The
  // hashes differ, so the answer carries the key from HEAD's tree.
  set_dir_value("/a/b", old);
  auto served = must(ops().read_canonical_directory("/a/b", dir_key("/a/b")));
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->key, *must(ops().canonical_dir_hash("/a/b")));

  // An inline listing is not a link: nothing.
  set_dir_value("/a/b", must(engine().get_entry(old))->value);
  // The inline bytes are the old listing and also differ from HEAD's, but only a link counts as
  // diverged.
  EXPECT_FALSE(must(ops().read_canonical_directory("/a/b", dir_key("/a/b"))).has_value());

  // An unset HEAD: nothing.
  set_dir_value("/a/b", old);
  // The stale link was put back first, so the unset HEAD is the only reason left for an empty
  // answer.
  must(engine().set_head_hash(kZeroHead));
  EXPECT_FALSE(must(ops().read_canonical_directory("/a/b", dir_key("/a/b"))).has_value());
}

}  // namespace
}  // namespace zarndb::tree::testing
