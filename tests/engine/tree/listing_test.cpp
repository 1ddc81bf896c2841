// Listing directories: hard links and their cache, children left out, corrupt
// listings, serving HEAD's listing when a path key drifted, and the heal.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/btree.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::tree::testing {
namespace {

// Works below the normal write path. The value under a directory's path key is either its listing,
// stored inline, or a 32-byte hard link: the content key under which the listing is stored. The
// helpers read and overwrite that value directly to produce states that ordinary writes would not
// leave behind.
class ListingTest : public TreeTest {
 protected:
  core::Bytes dir_key(const std::string& path) { return must(dir_path_key(path, 1)); }
  // Returns the raw value without following it: the content key for a hard-linked directory, the
  // listing itself for an inline one. A missing entry records a failure and yields empty bytes.
  core::Bytes link_of(const std::string& path) {
    auto e = must(engine().get_entry(dir_key(path)));
    EXPECT_TRUE(e.has_value()) << path;
    return e ? e->value : core::Bytes{};
  }
  // Replaces only the entry under the path key; HEAD stays as it was, which is how the tests below
  // make the two disagree. ASSERT leaves just this helper, so the calling test goes on after a
  // failed store.
  void set_dir_value(const std::string& path, const core::Bytes& value) {
    ASSERT_TRUE(engine().store_entry(3, dir_key(path), value).has_value());
  }
  std::uint64_t append_offset() { return engine().read_writer()->append_offset(); }
  // The hash is a filler of the right length, since the test that uses this helper looks only at
  // entry types and names.
  static ChildEntry child(std::uint8_t type, std::string name) {
    ChildEntry c;
    c.entry_type = type;
    c.hash = core::Bytes(32, 0x11);
    c.name = std::move(name);
    return c;
  }
  static std::size_t count_where(const logging::Capture& cap, std::string_view message, std::string_view field,
                                 std::string_view value) {
    std::size_t n = 0;
    for (const auto& r : cap.records())
      if (r.message == message && r.get(field) == value) ++n;
    return n;
  }
};

TEST_F(ListingTest, EmptyAndMissingDirectories) {
  EXPECT_TRUE(ls("/").empty());
  // A path key with an empty value is an existing empty directory, unlike a path without any
  // entry, which is an error.
  set_dir_value("/inline-empty", {});
  EXPECT_TRUE(ls("/inline-empty").empty());
  // The error names the normalised path, with the missing leading slash added and the doubled
  // slash and dot segment removed.
  auto r = ops().list_directory("missing//dir/./");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Not found: /missing/dir");
}

TEST_F(ListingTest, AHardLinkedListingIsServedFromTheCacheOnceRead) {
  put("/h/f1", "1");
  put("/h/f2", "2");
  const core::Bytes link = link_of("/h");
  ASSERT_EQ(link.size(), 32u);
  // Cleared first so that the listing has to come from storage; the lookup afterwards then proves
  // that reading it filled the cache under the link.
  tree().state().dir_cache.clear();
  EXPECT_EQ(ls("/h"), (std::vector<std::string>{"f1", "f2"}));
  ASSERT_TRUE(tree().state().dir_cache.lookup(link).has_value());

  // With the listing entry gone from the live index, only the cache can serve it.
  must(engine().mark_deleted(link));
  EXPECT_EQ(ls("/h"), (std::vector<std::string>{"f1", "f2"}));

  // Once the cached copy is gone too, the link leads nowhere. The directory is then reported as
  // not found instead of being listed as empty.
  tree().state().dir_cache.clear();
  logging::Capture cap;
  auto r = ops().list_directory("/h");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Not found: /h");
  EXPECT_TRUE(cap.contains("Hard link target not found for directory entry"));
}

// Resolving keeps the entry's path key and swaps in the listing as its value when that value is a
// link. Inline values come back unchanged, even empty ones, and a missing path key gives no entry
// instead of an error.
TEST_F(ListingTest, ResolveHardLinkReturnsInlineValuesAsTheyAre) {
  set_dir_value("/inline", {});
  auto e = must(ops().resolve_hard_link(dir_key("/inline")));
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->value.empty());
  EXPECT_EQ(e->key, dir_key("/inline"));
  EXPECT_FALSE(must(ops().resolve_hard_link(dir_key("/nothing"))).has_value());

  put("/linked/f", "x");
  auto linked = must(ops().resolve_hard_link(dir_key("/linked")));
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(linked->key, dir_key("/linked"));
  EXPECT_EQ(linked->value, must(engine().get_entry(link_of("/linked")))->value);
}

TEST_F(ListingTest, AChildWhosePathKeyIsNoLongerLiveIsLeftOut) {
  put("/s/a", "1");
  put("/s/b", "2");
  put("/s/sub/c", "3");
  // Only the path keys are removed. The listing of /s still names all three children, so the
  // listing code has to check each one against the live index.
  must(engine().mark_deleted(must(file_path_key("/s/a", 1))));
  must(engine().mark_deleted(dir_key("/s/sub")));
  logging::Capture cap;
  EXPECT_EQ(ls("/s"), std::vector<std::string>{"b"});
  EXPECT_EQ(count_where(cap, "Skipping stale directory child whose path key is not live", "child_path", "/s/a"), 1u);
  EXPECT_EQ(count_where(cap, "Skipping stale directory child whose path key is not live", "child_path", "/s/sub"),
            1u);
}

TEST_F(ListingTest, ChildrenOfInvalidEntryTypesAreLeftOut) {
  put("/t/ok", "live");
  // A first child of type 2 keeps the value a flat listing.
  std::vector<ChildEntry> children = {child(kChildFile, "ok"), child(0, "zero"), child(9, "nine"),
                                      child(1, "chunky")};
  set_dir_value("/t", must(serialize_child_entries(children, 32)));
  logging::Capture cap;
  EXPECT_EQ(ls("/t"), (std::vector<std::string>{"ok", "chunky"}));
  EXPECT_EQ(count_where(cap, "Skipping directory child with invalid entry type", "entry_type", "0"), 1u);
  EXPECT_EQ(count_where(cap, "Skipping directory child with invalid entry type", "entry_type", "9"), 1u);
}

TEST_F(ListingTest, ACorruptListingListsAsEmpty) {
  struct Case {
    std::string path;
    core::Bytes value;
    std::string log;
  };
  // The first byte chooses the decoder: 2 begins a flat listing, while 0 and 1 mark a B-tree node.
  // In each row the bytes after it do not decode, and the warning shows which decoder gave up.
  const Case cases[] = {
      {"/flat", {2, 1, 2, 3}, "Corrupt directory index at '/flat'"},
      {"/tree", {1, 9}, "Corrupt B-tree directory index at '/tree'"},
      {"/leaf", {0, 1, 0, 7, 7}, "Corrupt B-tree directory index at '/leaf'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    set_dir_value(c.path, c.value);
    logging::Capture cap;
    EXPECT_TRUE(must(ops().list_directory(c.path)).empty());
    bool logged = false;
    for (const auto& r : cap.records())
      if (r.level == logging::Level::Warn && r.message.starts_with(c.log)) logged = true;
    EXPECT_TRUE(logged);
  }
  // The same through a hard link.
  core::Bytes bad = {3, 0, 0};
  // The key is the true digest of the bad bytes and is 32 bytes long, so the value under the path
  // key is followed as a link and the failure comes from decoding, not from a missing target.
  core::Bytes bad_key = must(dir_content_key(bad, 1));
  ASSERT_TRUE(engine().store_entry(3, bad_key, bad).has_value());
  set_dir_value("/linked-bad", bad_key);
  EXPECT_TRUE(must(ops().list_directory("/linked-bad")).empty());
}

TEST_F(ListingTest, ABTreeListingListsInNameOrder) {
  std::vector<std::string> expected;
  // Written from the highest name down, so a listing in insertion order would fail.
  for (int i = 299; i >= 0; --i) {
    // Adding 1000 keeps every number at four digits, which makes text order equal to numeric
    // order.
    std::string name = "n" + std::to_string(1000 + i);
    put("/bt/" + name, "x");
    expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ls("/bt"), expected);
  // The liveness check applies to B-tree listings as well: one dead path key takes the count from
  // 300 to 299.
  must(engine().mark_deleted(must(file_path_key("/bt/n1100", 1))));
  EXPECT_EQ(ls("/bt").size(), 299u);
}

// The nodes of a B-tree listing are read verified and kept in the directory
// cache; a damaged node fails the listing rather than listing it short.
TEST_F(ListingTest, BTreeNodesAreVerifiedAndKept) {
  // Enough children to split the listing over several nodes, which the checks on the decoded root
  // confirm before the test relies on it.
  for (int i = 0; i < 300; ++i) put("/bt/n" + std::to_string(1000 + i), "x");
  const core::Bytes root = must(engine().get_entry(link_of("/bt")))->value;
  BTreeNode decoded = must(btree_decode_node(root, 32, 0));
  ASSERT_TRUE(std::holds_alternative<BTreeInternal>(decoded));
  const std::vector<core::Bytes> nodes = std::get<BTreeInternal>(decoded).children;
  ASSERT_GE(nodes.size(), 2u);

  // Writing may already have filled the cache, so it is emptied before checking that a listing
  // alone brings in every child node.
  tree().state().dir_cache.clear();
  EXPECT_EQ(ls("/bt").size(), 300u);
  for (const auto& node : nodes) EXPECT_TRUE(tree().state().dir_cache.lookup(node).has_value());

  // One name byte of the second node, in the file.
  const core::Bytes node = must(engine().get_entry(nodes[1]))->value;
  const std::size_t at = std::string(core::as_chars(node)).find("n10");
  ASSERT_NE(at, std::string::npos);
  // Position in the file of the byte to change: start of the entry, its header for algorithm 1,
  // the 32-byte key, then the offset of the name inside the value.
  const std::uint64_t offset = engine().kv_get(nodes[1])->offset + storage::entry_header_size(1) + 32 + at;
  {
    std::fstream f(engine().path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    // Changing n to m keeps every length intact, so the node still has a valid layout and only the
    // hash check can notice the change.
    f.put('m');
    ASSERT_TRUE(f.good());
  }
  // A good copy of the node is still cached and would hide the damage on disk.
  tree().state().dir_cache.clear();
  logging::Capture cap;
  auto r = ops().list_directory("/bt");
  ASSERT_FALSE(r.has_value());
  // Contrast with the corrupt listings above: bytes that match their hash but do not decode list
  // as empty, while bytes that fail their hash make the whole listing fail.
  EXPECT_TRUE(storage::is_hash_failure(r.error())) << r.error().message();
  bool logged = false;
  for (const auto& rec : cap.records()) logged = logged || rec.message.starts_with("Error reading directory '/bt': ");
  EXPECT_TRUE(logged);
}

TEST_F(ListingTest, ADamagedFlatListingFailsTheListing) {
  put("/f/alpha", "a");
  put("/f/beta", "b");
  const core::Bytes link = link_of("/f");
  const core::Bytes listing = must(engine().get_entry(link))->value;
  const std::size_t at = std::string(core::as_chars(listing)).find("beta");
  ASSERT_NE(at, std::string::npos);
  {
    std::fstream f(engine().path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(engine().kv_get(link)->offset + storage::entry_header_size(1) + 32 + at));
    // Replaces one letter with its capital, so the listing still decodes and would show a wrong
    // name if the hash were not checked.
    f.put('B');
    ASSERT_TRUE(f.good());
  }
  tree().state().dir_cache.clear();
  auto r = ops().list_directory("/f");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(storage::is_hash_failure(r.error())) << r.error().message();
}

TEST_F(ListingTest, ADriftedPathKeyIsServedFromHeadAndHealed) {
  put("/a/b/f1", "1");
  // Taken when /a/b held only f1 and /a held only b; the two later writes move both links on.
  const core::Bytes old_ab = link_of("/a/b"), old_a = link_of("/a");
  put("/a/b/f2", "2");
  put("/a/other", "3");
  const core::Bytes head = engine().head_hash();
  // Both path keys go back to older listings; HEAD still names the newest tree.
  set_dir_value("/a/b", old_ab);
  set_dir_value("/a", old_a);

  logging::Capture cap;
  // Listing /a/b returns HEAD's content and also repairs the path keys on the way to it, so the
  // stale link of /a is fixed without /a being listed.
  EXPECT_EQ(ls("/a/b"), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_TRUE(cap.contains(
      "Directory path-key diverged from HEAD; serving canonical content. Run `zarndb verify --repair` to "
      "permanently fix the stale dir_key."));
  EXPECT_EQ(count_where(cap, "Auto-repaired stale dir_key during list_directory", "path", "/a"), 1u);
  EXPECT_EQ(count_where(cap, "Auto-repaired stale dir_key during list_directory", "path", "/a/b"), 1u);
  // Two repairs in total: the root's path key still agrees with HEAD and is not rewritten.
  EXPECT_EQ(cap.count("Auto-repaired stale dir_key during list_directory"), 2u);

  EXPECT_EQ(link_of("/a/b"), *must(ops().canonical_dir_hash("/a/b")));
  EXPECT_EQ(link_of("/a"), *must(ops().canonical_dir_hash("/a")));
  // The heal rewrites path keys to agree with HEAD and must not move HEAD itself.
  EXPECT_EQ(engine().head_hash(), head);
  EXPECT_EQ(ls("/a"), (std::vector<std::string>{"b", "other"}));

  // Healed: the next listing reads the path key directly.
  cap.clear();
  // The same result without another repair message shows that the fix was stored, not just applied
  // to one answer.
  EXPECT_EQ(ls("/a/b"), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_FALSE(cap.contains("Auto-repaired stale dir_key during list_directory"));
}

TEST_F(ListingTest, TheHealLeavesPathKeysHoldingAStoredListingAlone) {
  put("/a/b/f1", "1");
  const core::Bytes old_ab = link_of("/a/b");
  put("/a/b/f2", "2");
  // /a holds its listing inline; /a/b a stale link.
  const core::Bytes a_listing = must(engine().get_entry(link_of("/a")))->value;
  // The inline copy is the current listing of /a, so it is not stale; it merely takes a different
  // form from a link. The heal must keep that form while it replaces the old link of /a/b.
  set_dir_value("/a", a_listing);
  set_dir_value("/a/b", old_ab);

  EXPECT_EQ(ls("/a/b"), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(link_of("/a"), a_listing);
  EXPECT_EQ(link_of("/a/b"), *must(ops().canonical_dir_hash("/a/b")));
}

TEST_F(ListingTest, RepairStaleDirKey) {
  put("/r/x/f1", "1");
  const core::Bytes old = link_of("/r/x");
  put("/r/x/f2", "2");

  // Storing an entry moves the append offset, so an unchanged offset proves that the call wrote
  // nothing.
  const std::uint64_t end = append_offset();
  EXPECT_FALSE(must(ops().repair_stale_dir_key("/r/x")));
  EXPECT_EQ(append_offset(), end) << "an up-to-date key is not rewritten";
  // A directory that does not exist gives false, not an error.
  EXPECT_FALSE(must(ops().repair_stale_dir_key("/no/such/dir")));

  set_dir_value("/r/x", old);
  logging::Capture cap;
  // The trailing slash checks that the path is normalised before its key is built. True means that
  // a link was rewritten, so the repeated call further down returns false.
  EXPECT_TRUE(must(ops().repair_stale_dir_key("/r/x/")));
  EXPECT_TRUE(cap.contains("Repaired stale dir_key hard-link"));
  EXPECT_EQ(link_of("/r/x"), *must(ops().canonical_dir_hash("/r/x")));
  EXPECT_FALSE(must(ops().repair_stale_dir_key("/r/x")));

  set_dir_value("/r/inline", {});
  EXPECT_FALSE(must(ops().repair_stale_dir_key("/r/inline")));
}

TEST_F(ListingTest, TheRootListingLogsItsShapeAtDebugLevel) {
  put("/one", "1");
  logging::Capture cap;
  EXPECT_EQ(ls("/"), std::vector<std::string>{"one"});
  bool found = false;
  for (const auto& r : cap.records()) {
    // Other records may be captured during the same listing; only the root entry's record is
    // examined.
    if (r.message != "list_directory: root entry") continue;
    found = true;
    EXPECT_EQ(r.level, logging::Level::Debug);
    EXPECT_EQ(r.get("is_btree"), "false");
    EXPECT_NE(r.get("value_len"), "0");
    // The field is hex text, so its first two characters are the first byte of the listing: type 2
    // of the file child, which agrees with is_btree being false.
    EXPECT_EQ(r.get("first_bytes").substr(0, 2), "02");
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace zarndb::tree::testing
