// Parent propagation: what one walk writes, in which order, where it stops,
// when a listing becomes a B-tree, the depth limit, and removal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/tree/btree.h"
#include "zarndb-lib/engine/tree/keys.h"

namespace zarndb::tree::testing {
namespace {

using storage::Counter;

// The helpers read entries by key and compare log offsets instead of going through the listing API
// alone. That lets a test see which listing a link names, where each entry landed in the log and
// whether a refused call appended anything.
class PropagateTest : public TreeTest {
 protected:
  core::Bytes dir_key(const std::string& path) { return must(dir_path_key(path, ops().hash_algorithm())); }
  // The raw value under a directory's path key (a link after propagation).
  core::Bytes link_of(const std::string& path) {
    // get_entry does not follow the link, so the value is the key of a listing or B-tree root and
    // can be passed to get_entry again. A missing entry fails the expectation and gives empty
    // bytes, so the caller's next check still runs.
    auto e = must(engine().get_entry(dir_key(path)));
    EXPECT_TRUE(e.has_value()) << path;
    return e ? e->value : core::Bytes{};
  }
  // Every child the stored listing holds, live or not.
  std::vector<ChildEntry> raw_children(const std::string& path) {
    // The path key holds only a link, so it is resolved first. The decoder then gets the entry
    // version from the header of the resolved entry, not from the link's own.
    auto e = must(ops().resolve_hard_link(dir_key(path)));
    EXPECT_TRUE(e.has_value()) << path;
    if (!e) return {};
    return must(ops().decode_listing(e->value, e->header.entry_version, false));
  }
  kv::KvEntry kv_of(core::ByteView key) {
    auto e = engine().kv_get(key);
    EXPECT_TRUE(e.has_value());
    return e.value_or(kv::KvEntry{});
  }
  // The entries under `keys` lie back to back in the log, in this order.
  void expect_contiguous(const std::vector<core::Bytes>& keys) {
    // Writing the bound as i + 1 < size keeps an empty list from wrapping below zero; with no key
    // or one key there is no pair to compare.
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      kv::KvEntry a = kv_of(keys[i]);
      kv::KvEntry b = kv_of(keys[i + 1]);
      // Equality proves order as well as adjacency: an entry at offset 100 with length 40 must be
      // followed by one at exactly 140. Anything written between the two, or a swapped pair,
      // breaks it.
      EXPECT_EQ(a.offset + a.total_length, b.offset) << "entry " << i << " and " << i + 1 << " are not adjacent";
    }
  }
  // The log grows with each append, so an unchanged value before and after a call shows that the
  // call wrote nothing, not even an entry that no listing refers to.
  std::uint64_t append_offset() { return engine().read_writer()->append_offset(); }
  std::uint64_t counter(Counter c) { return engine().counters()->get(c); }
  // The hash is a filler of the usual key length with no file behind it. That is enough for calls
  // that must fail or write nothing before the child matters.
  ChildEntry some_file_child(const std::string& name) {
    ChildEntry c;
    c.entry_type = kChildFile;
    c.hash = core::Bytes(32, 0x5a);
    c.name = name;
    return c;
  }
};

TEST_F(PropagateTest, StoreIntoEmptyRootWritesSixDirectoryEntriesInOrderAndMovesHead) {
  const std::uint64_t dirs_before = counter(Counter::Directories);
  FileRecord rec = put("/a/b/c.txt", "hello");

  core::Bytes l_ab = link_of("/a/b"), l_a = link_of("/a"), l_root = link_of("/");
  // A length of 32 shows that the path key holds a listing's key and not the listing's own bytes.
  ASSERT_EQ(l_ab.size(), 32u);
  ASSERT_EQ(l_a.size(), 32u);
  ASSERT_EQ(l_root.size(), 32u);
  // listing /a/b, link /a/b, listing /a, link /a, root listing, root link.
  std::vector<core::Bytes> order = {l_ab, dir_key("/a/b"), l_a, dir_key("/a"), l_root, dir_key("/")};
  // The walk has to go from the deepest directory upwards, because a parent's child entry carries
  // the key of the child's listing, which is known only once that listing is built.
  expect_contiguous(order);
  for (const auto& k : order) {
    auto e = must(engine().get_entry(k));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->header.entry_type, storage::code_of(storage::EntryType::DirectoryIndex));
  }
  // The file's path-key record precedes the batch.
  auto file_key = must(file_path_key("/a/b/c.txt", ops().hash_algorithm()));
  EXPECT_LT(kv_of(file_key).offset, kv_of(l_ab).offset);

  EXPECT_EQ(engine().head_hash(), l_root);
  // The two new directories are /a/b and /a. Writing the root's listing and link adds nothing to
  // the counter.
  EXPECT_EQ(counter(Counter::Directories), dirs_before + 2);

  auto ab = raw_children("/a/b");
  ASSERT_EQ(ab.size(), 1u);
  EXPECT_EQ(ab[0].name, "c.txt");
  EXPECT_EQ(ab[0].entry_type, kChildFile);
  // A file child carries the identity key, derived from path, content type and chunk hashes, and
  // not the path key under which the file's record is looked up.
  EXPECT_EQ(ab[0].hash, must(file_identity_key("/a/b/c.txt", rec.content_type, rec.chunk_hashes, 1)));
  auto root = raw_children("/");
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].name, "a");
  EXPECT_EQ(root[0].entry_type, kChildDirectory);
  EXPECT_EQ(root[0].hash, l_a);
  // For a directory child the size is the byte length of its stored listing, not the sum of the
  // files below it.
  EXPECT_EQ(root[0].total_size, must(engine().get_entry(l_a))->value.size());
  EXPECT_FALSE(root[0].content_type.has_value());
}

TEST_F(PropagateTest, SystemPathStopsBelowTheRootAndNeverMovesHead) {
  put("/visible.txt", "x");
  // Both values are taken after an ordinary file is stored, so the root has a real listing that a
  // system write could disturb.
  const core::Bytes head = engine().head_hash();
  const core::Bytes root_link = link_of("/");

  put("/.zarndb-system/users/u1", "{}");
  put("/.zarndb-config/cors.json", "[]");

  EXPECT_EQ(engine().head_hash(), head);
  EXPECT_EQ(link_of("/"), root_link);
  EXPECT_EQ(ls("/"), std::vector<std::string>{"visible.txt"});
  EXPECT_EQ(ls("/.zarndb-system/users"), std::vector<std::string>{"u1"});
  auto sys = raw_children("/.zarndb-system");
  ASSERT_EQ(sys.size(), 1u);
  EXPECT_EQ(sys[0].name, "users");
  // Below the root the chain is kept as usual: the parent's entry for users carries the same key
  // as the link of users. Only the last step, into the root, is left out.
  EXPECT_EQ(sys[0].hash, link_of("/.zarndb-system/users"));
  EXPECT_EQ(ls("/.zarndb-config"), std::vector<std::string>{"cors.json"});
}

TEST_F(PropagateTest, ReplacingKeepsThePositionAndNewChildrenAreAppended) {
  put("/d/b", "1");
  put("/d/a", "2");
  put("/d/c", "3");
  put("/d/a", "changed");
  // The stored order is the order of first insertion. Storing a again fills its old slot between b
  // and c, where a removal followed by an append would give b, c, a.
  EXPECT_EQ(names_of(raw_children("/d")), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(get("/d/a"), "changed");
}

TEST_F(PropagateTest, TheTwoHundredFiftySixthChildConvertsToABTree) {
  // Starting at 1000 gives names of equal length, f1000 to f1254, and leaves f0000 and f9999 free
  // for the inserts further down.
  for (int i = 0; i < 255; ++i) put("/big/f" + std::to_string(1000 + i), "v" + std::to_string(i));
  core::Bytes flat = must(engine().get_entry(link_of("/big")))->value;
  // The first byte tells the two forms apart: a B-tree node begins with 0 or 1, a flat listing
  // with a larger value.
  ASSERT_GT(flat[0], 1) << "255 children must stay flat";

  // Replacing one of 255 keeps the listing flat.
  put("/big/f1000", "replaced");
  EXPECT_GT(must(engine().get_entry(link_of("/big")))->value[0], 1);
  // Conversion depends on the number of children after the write, not on the number of writes. The
  // 256th put here replaces f1000, which stays first, and the count remains 255.
  EXPECT_EQ(raw_children("/big").front().name, "f1000");

  put("/big/f9999", "the 256th");
  core::Bytes link = link_of("/big");
  auto node = must(engine().get_entry(link));
  ASSERT_TRUE(node.has_value());
  ASSERT_LT(node->value[0], 2) << "256 children must be a B-tree";
  // The link and the parent's entry carry the root node's own key.
  EXPECT_EQ(link, must(prefixed_key("btree:", node->value, 1)));
  auto root = raw_children("/");
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].hash, link);
  // For a B-tree directory the size covers the root node alone, not all nodes of the tree.
  EXPECT_EQ(root[0].total_size, node->value.size());
  EXPECT_EQ(ls("/big").size(), 256u);

  // Further inserts and replacements go into the tree.
  put("/big/f0000", "one more");
  put("/big/f1001", "replaced too");
  auto names = ls("/big");
  // Of the two puts only f0000 is a new name, so 256 becomes 257.
  EXPECT_EQ(names.size(), 257u);
  // A flat listing keeps insertion order, but the tree lists by name: f0000 went in last and still
  // has to come out first.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(get("/big/f1001"), "replaced too");
}

TEST_F(PropagateTest, ARootOfMoreThan255ChildrenIsHeadAsABTreeRootNode) {
  for (int i = 0; i < 256; ++i) put("/r" + std::to_string(i), "x");
  core::Bytes head = engine().head_hash();
  // HEAD and the root's link must stay equal in the B-tree form too, since either may be used to
  // reach the root.
  EXPECT_EQ(head, link_of("/"));
  auto node = must(engine().get_entry(head));
  ASSERT_TRUE(node.has_value());
  EXPECT_LT(node->value[0], 2);
  EXPECT_EQ(head, must(prefixed_key("btree:", node->value, 1)));
  EXPECT_EQ(ls("/").size(), 256u);
}

// The count includes the file itself: deep_path(3) gives "/d/d/f", which is two directories and
// one file.
std::string deep_path(std::size_t segments) {
  std::string p;
  for (std::size_t i = 0; i + 1 < segments; ++i) p += "/d";
  return p + "/f";
}

TEST_F(PropagateTest, DepthOfOneThousandWorksAndOneThousandOneWritesNothing) {
  const std::uint64_t dirs_before = counter(Counter::Directories);
  put(deep_path(1000), "deep");
  EXPECT_EQ(get(deep_path(1000)), "deep");
  // Of the 1000 segments the last is the file, which leaves 999 new directories.
  EXPECT_EQ(counter(Counter::Directories), dirs_before + 999);
  std::string deepest = deep_path(1000);
  // Cutting the last two characters removes "/f" and leaves the path of the deepest directory.
  deepest.resize(deepest.size() - 2);
  EXPECT_EQ(ls(deepest), std::vector<std::string>{"f"});

  const core::Bytes head = engine().head_hash();
  const std::uint64_t end = append_offset();
  const auto counts = engine().counters()->values();
  auto r = ops().store_file(ctx_, deep_path(1001), bytes_of("too deep"), std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Invalid input: Directory depth exceeds maximum of 1000 levels");
  // An unchanged end of the log means that the depth is checked before the file's content or
  // record is written, so a refused store leaves no stray entries.
  EXPECT_EQ(append_offset(), end);
  EXPECT_EQ(engine().head_hash(), head);
  EXPECT_FALSE(engine().has_entry(must(file_path_key(deep_path(1001), 1))));

  // The walk has to enforce the limit by itself as well, since it can be called without going
  // through store_file.
  auto direct = ops().update_parent_directories(deep_path(1001), some_file_child("f"));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().message(), "Invalid input: Directory depth exceeds maximum of 1000 levels");
  EXPECT_EQ(append_offset(), end);
  auto after = engine().counters()->values();
  EXPECT_EQ(after.directories, counts.directories);
  EXPECT_EQ(after.files, counts.files);
}

TEST_F(PropagateTest, AParentWhoseLinkTargetIsMissingIsAnErrorNotARestart) {
  put("/x/keep", "sibling");
  const core::Bytes head = engine().head_hash();
  // The link of /x names a listing that is not there.
  ASSERT_TRUE(engine().store_entry(3, dir_key("/x"), core::Bytes(32, 0xab)).has_value());
  // The offset is taken after the broken link is planted, because planting it appends an entry
  // too.
  const std::uint64_t end = append_offset();

  auto r = ops().update_parent_directories("/x/new", some_file_child("new"));
  ASSERT_FALSE(r.has_value());
  // Treating the missing listing as an empty directory would write a new one that holds only the
  // new child, and keep would vanish from /x without any error.
  EXPECT_EQ(r.error().kind(), core::EngineError::Kind::CorruptEntry);
  auto rm = ops().remove_from_parent("/x/keep");
  ASSERT_FALSE(rm.has_value());
  EXPECT_EQ(rm.error().kind(), core::EngineError::Kind::CorruptEntry);

  EXPECT_EQ(append_offset(), end);
  EXPECT_EQ(engine().head_hash(), head);
  // The broken link itself must be left as it was, so that the damage stays visible to later
  // calls.
  EXPECT_EQ(link_of("/x"), core::Bytes(32, 0xab));
}

TEST_F(PropagateTest, AnUndecodableParentListingIsAnError) {
  put("/y/keep", "sibling");
  const core::Bytes head = engine().head_hash();
  // The planted value is three bytes long, not the 32 of a link, and its first byte 2 is above
  // those of a B-tree node. It is therefore decoded as a flat listing, and the decoder runs out of
  // bytes.
  ASSERT_TRUE(engine().store_entry(3, dir_key("/y"), core::Bytes{2, 0xff, 0x01}).has_value());
  auto r = ops().update_parent_directories("/y/new", some_file_child("new"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), core::EngineError::Kind::UnexpectedEof);
  EXPECT_EQ(engine().head_hash(), head);
}

TEST_F(PropagateTest, UpdatingTheRootItselfWritesNothing) {
  const std::uint64_t end = append_offset();
  const core::Bytes head = engine().head_hash();
  // The root has no parent whose listing could change, so the call succeeds without doing anything
  // instead of failing.
  must(ops().update_parent_directories("/", some_file_child("x")));
  EXPECT_EQ(append_offset(), end);
  EXPECT_EQ(engine().head_hash(), head);
}

TEST_F(PropagateTest, RemovalBelowTheRootIsOneBatchUpToHead) {
  put("/p/q/a", "1");
  put("/p/q/b", "2");
  must(ops().remove_from_parent("/p/q/a"));

  EXPECT_EQ(names_of(raw_children("/p/q")), std::vector<std::string>{"b"});
  core::Bytes l_q = link_of("/p/q"), l_p = link_of("/p"), l_root = link_of("/");
  // Removal writes the same six entries in the same order as a store at this depth: a listing and
  // its link for /p/q, /p and the root.
  expect_contiguous({l_q, dir_key("/p/q"), l_p, dir_key("/p"), l_root, dir_key("/")});
  EXPECT_EQ(engine().head_hash(), l_root);
  EXPECT_EQ(raw_children("/p").at(0).hash, l_q);
}

TEST_F(PropagateTest, RemovingADirectChildOfTheRootMovesHead) {
  put("/top1", "1");
  put("/top2", "2");
  must(ops().remove_from_parent("/top1"));
  EXPECT_EQ(names_of(raw_children("/")), std::vector<std::string>{"top2"});
  EXPECT_EQ(engine().head_hash(), link_of("/"));
  // With the root as the parent the batch shrinks to two entries, the root's listing and its link.
  expect_contiguous({link_of("/"), dir_key("/")});
}

TEST_F(PropagateTest, RemovingTheLastChildOfABTreeLeavesTheEmptyListing) {
  for (int i = 0; i < 256; ++i) put("/bt/n" + std::to_string(i), "x");
  ASSERT_LT(must(engine().get_entry(link_of("/bt")))->value[0], 2);
  // The removals run one by one through the tree, so the nodes shrink down to the last child
  // instead of being dropped at once.
  for (int i = 0; i < 256; ++i) must(ops().remove_from_parent("/bt/n" + std::to_string(i)));

  // A directory without children has a fixed key, that of zero bytes of content, whichever form
  // the listing had before.
  core::Bytes empty_key = must(dir_content_key(core::ByteView{}, 1));
  EXPECT_EQ(link_of("/bt"), empty_key);
  EXPECT_TRUE(raw_children("/bt").empty());
  auto root = raw_children("/");
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].name, "bt");
  EXPECT_EQ(root[0].hash, empty_key);
  // The emptied directory stays listed in its parent, and its size is 0 because the empty listing
  // has no bytes.
  EXPECT_EQ(root[0].total_size, 0u);
}

TEST_F(PropagateTest, RemovingFromABTreeKeepsTheOthers) {
  // 300 children are above the limit of 255 for flat listings, so the removal works on a B-tree.
  for (int i = 0; i < 300; ++i) put("/bt/n" + std::to_string(i), "x");
  must(ops().remove_from_parent("/bt/n7"));
  auto names = names_of(raw_children("/bt"));
  EXPECT_EQ(names.size(), 299u);
  // Whole names are compared, so n70 to n79 are not counted here; they must survive, as the total
  // of 299 shows.
  EXPECT_EQ(std::count(names.begin(), names.end(), "n7"), 0);
  EXPECT_EQ(engine().head_hash(), link_of("/"));
}

TEST_F(PropagateTest, RemovingAnAbsentNameRewritesTheSameChildrenWithNewTimes) {
  put("/s/t/f", "1");
  const core::Bytes head = engine().head_hash();
  const auto before = raw_children("/s/t");
  // Listing keys are derived from content. Without a new millisecond the rewritten ancestors could
  // come out byte for byte the same, and HEAD would not change.
  next_millisecond();
  must(ops().remove_from_parent("/s/t/absent"));
  // The children of /s/t are equal down to their times, so the new HEAD must come from the entries
  // of the directories above them.
  EXPECT_EQ(raw_children("/s/t"), before);
  EXPECT_NE(engine().head_hash(), head);
}

TEST_F(PropagateTest, RemovingFromAMissingParentCreatesItEmptyAndCountsOnlyTheAncestors) {
  const std::uint64_t dirs_before = counter(Counter::Directories);
  must(ops().remove_from_parent("/m/n/x"));
  EXPECT_EQ(link_of("/m/n"), must(dir_content_key(core::ByteView{}, 1)));
  EXPECT_EQ(names_of(raw_children("/m")), std::vector<std::string>{"n"});
  EXPECT_EQ(names_of(raw_children("/")), std::vector<std::string>{"m"});
  // Only /m is counted. The listing of /m/n is written as well, but as the directory the removal
  // acts on it adds nothing to the counter.
  EXPECT_EQ(counter(Counter::Directories), dirs_before + 1);
}

TEST_F(PropagateTest, EveryListingWrittenIsInTheDirectoryCache) {
  // Clearing the cache first ensures that the hits below come from this put and not from earlier
  // work.
  tree().state().dir_cache.clear();
  put("/c1/c2/f", "x");
  for (const char* dir : {"/c1/c2", "/c1", "/"}) {
    core::Bytes link = link_of(dir);
    auto cached = tree().state().dir_cache.lookup(link);
    ASSERT_TRUE(cached.has_value()) << dir;
    // The cache is keyed by the listing's own key, not by the path, and has to hold exactly the
    // stored bytes.
    EXPECT_EQ(*cached, must(engine().get_entry(link))->value);
  }
}

}  // namespace
}  // namespace zarndb::tree::testing

namespace zarndb::tree::testing {
namespace {

class WriteTargetTest : public TreeTest {};

// A directory made where a file or symlink lives would take its entry in the
// parent listing; every writer refuses before writing anything.
TEST_F(WriteTargetTest, NothingIsWrittenBelowAFileOrSymlink) {
  put("/docs/a.txt", "hello");
  must(ops().create_symlink(ctx_, "/docs/link", "/docs/a.txt"));
  const core::Bytes head = engine().head_hash();
  // The target two levels below the file shows that each ancestor is checked, not just the direct
  // parent.
  for (const std::string target : {"/docs/a.txt/b", "/docs/a.txt/x/y", "/docs/link/b"}) {
    SCOPED_TRACE(target);
    auto stored = ops().store_file(ctx_, target, bytes_of("x"), std::nullopt);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().kind(), core::EngineError::Kind::AlreadyExists);
    EXPECT_FALSE(ops().create_directory(ctx_, target).has_value());
    // A lookup below a file is not an error: it succeeds and finds no record, which is why value()
    // can be taken here.
    EXPECT_FALSE(ops().get_file_record(target).value().has_value());
  }
  EXPECT_EQ(engine().head_hash(), head);
  EXPECT_EQ(ls("/docs"), (std::vector<std::string>{"a.txt", "link"}));
  EXPECT_EQ(get("/docs/a.txt"), "hello");
}

// A last segment that ends in white space is stripped with it, so the stored
// path is the one every later read and listing names.
TEST_F(WriteTargetTest, TrailingWhiteSpaceOfTheLastSegmentIsDropped) {
  // The final slash goes first, and only then is the space at the end of the last segment.
  FileRecord r = put("/a/b /", "content");
  EXPECT_EQ(r.path, "/a/b");
  EXPECT_EQ(ls("/a"), std::vector<std::string>{"b"});
  EXPECT_EQ(get(r.path), "content");
  put("/a/ c", "leading space stays");
  EXPECT_EQ(get("/a/ c"), "leading space stays");
  // The listing is flat and keeps insertion order, so " c" comes second although it would sort
  // before "b".
  EXPECT_EQ(ls("/a"), (std::vector<std::string>{"b", " c"}));
}

}  // namespace
}  // namespace zarndb::tree::testing
