/*
 * Tests the copy-on-write B-tree of directory entries against a real database in a temporary
 * directory. A tree is named by the key of its root node, and each key is a BLAKE3 hash over the
 * node's bytes, so equal keys mean equal subtrees. The BTreeTest helpers build, change and read
 * back trees through the storage engine. Shape, insert, remove and load tests use them, while the
 * BTreeCodec tests check byte layouts and decode errors without a database. The last test runs
 * thousands of random changes beside a std::map and compares the two.
 */
#include "zarndb-lib/engine/tree/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/kv/kv_kind.h"
#include "zarndb-lib/engine/storage/entry_batch.h"
#include "zarndb-lib/engine/storage/storage_engine.h"

namespace zarndb::tree {
namespace {

using core::Bytes;
using core::EngineError;

// Length in bytes of a node key and of each child reference. It equals the BLAKE3 digest length,
// which entry() relies on when it fills the hash field.
constexpr std::size_t H = 32;
// The hash algorithm id that btree_node_hash accepts; OnlyBlake3BuildsKeys shows other ids being
// refused.
constexpr std::uint16_t kAlg = 1;

// Zero padding makes byte order equal numeric order for numbers below 1,000,000: without it "n10"
// would sort before "n9". The tests can therefore work out a separator from an index.
std::string name_at(std::size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "n%06zu", i);
  return buf;
}

// Depends on its arguments alone, so two calls with the same name and size compare equal. A
// different size changes total_size and updated_at, which is how tests tell a replaced entry from
// the old one.
ChildEntry entry(const std::string& name, std::uint64_t size = 7) {
  ChildEntry e;
  e.entry_type = kChildFile;
  auto h = core::blake3(core::as_bytes(name));
  e.hash.assign(h.begin(), h.end());
  e.total_size = size;
  e.created_at = 1000;
  e.updated_at = 2000 + size;
  e.name = name;
  e.content_type = "text/plain";
  e.listed_at = 3000;
  return e;
}

// Returned in name order, so the list also serves as the expected result of a load.
std::vector<ChildEntry> entries(std::size_t n) {
  std::vector<ChildEntry> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(entry(name_at(i)));
  return out;
}

std::vector<std::string> names_of(const std::vector<ChildEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.name);
  return out;
}

// Takes ints so that byte values and characters can be mixed in one list; each is cut down to 8
// bits.
Bytes bytes_of(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

class BTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nodes only: no root directory, so the log holds nothing but what a test writes.
    auto db = database::Database::create(dir_.file("db.zarndb"), database::OpenOptions{.prepare_tree = false});
    // A fatal failure here makes gtest skip the test body, so no helper runs with a null db_.
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = *db;
  }

  storage::StorageEngine& engine() { return db_->engine(); }

  // Returns the root key. On failure it records the error and returns an empty key, so the test
  // goes on and further checks fail instead of reading an absent value. The text after << is
  // evaluated only when the check fails, so error() is not called on a success.
  Bytes build(std::vector<ChildEntry> children) {
    auto r = btree_build(engine(), std::move(children), H, kAlg);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(Bytes{});
  }

  // Reads a stored node and checks on the way that it has the entry type for tree nodes and is not
  // compressed, so each test that looks at a node checks the header too.
  Bytes node_bytes(const Bytes& key) {
    auto r = engine().get_entry(key);
    EXPECT_TRUE(r.has_value() && r->has_value()) << core::to_hex(key);
    if (!r || !*r) return {};
    EXPECT_EQ((*r)->header.entry_type, 3);
    EXPECT_EQ((*r)->header.compression, 0);
    return (*r)->value;
  }

  // Decodes as version 0. A failure is recorded and replaced by an empty leaf, so callers get a
  // usable variant in either case.
  BTreeNode node(const Bytes& key) {
    auto r = btree_decode_node(node_bytes(key), H, 0);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(BTreeLeaf{});
  }

  // Checks the variant before std::get, because a wrong kind of node would otherwise throw instead
  // of giving a plain test failure.
  BTreeLeaf leaf(const Bytes& key) {
    auto n = node(key);
    EXPECT_TRUE(std::holds_alternative<BTreeLeaf>(n));
    return std::holds_alternative<BTreeLeaf>(n) ? std::get<BTreeLeaf>(n) : BTreeLeaf{};
  }

  BTreeInternal internal(const Bytes& key) {
    auto n = node(key);
    EXPECT_TRUE(std::holds_alternative<BTreeInternal>(n));
    return std::holds_alternative<BTreeInternal>(n) ? std::get<BTreeInternal>(n) : BTreeInternal{};
  }

  // btree_load_entries starts from the root's bytes, not its key, so the root is fetched first.
  // The false means that nodes marked deleted count as missing.
  std::vector<ChildEntry> load(const Bytes& root_key) {
    auto r = btree_load_entries(node_bytes(root_key), engine(), H, false);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(std::vector<ChildEntry>{});
  }

  // Stores a changed tree and returns its new root. The tree under root_key stays readable, so a
  // test must carry on from the returned key to see the insert.
  BTreeRoot insert(const Bytes& root_key, const ChildEntry& child) {
    auto r = btree_insert(engine(), node_bytes(root_key), child, H, kAlg);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(BTreeRoot{});
  }

  // Unlike an insert, a remove takes the root's key. The result is the new root key, or nullopt
  // once no entry is left.
  std::optional<Bytes> remove(const Bytes& root_key, const std::string& name) {
    auto r = btree_remove(engine(), root_key, name, H, kAlg);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(std::nullopt);
  }

  // Size of the database file. Taken before and after a call, it shows whether anything was
  // appended, even by a call that failed.
  std::uint64_t log_end() { return engine().stats().file_size; }

  // Every node key of the tree under `root_key`.
  std::set<std::string> node_keys(const Bytes& root_key) {
    // Walks with an explicit stack instead of recursion. Keys become strings for the set, which
    // lists a node once even if several parents refer to it.
    std::set<std::string> out;
    std::vector<Bytes> todo{root_key};
    while (!todo.empty()) {
      Bytes key = std::move(todo.back());
      todo.pop_back();
      out.insert(std::string(core::as_chars(key)));
      BTreeNode n = node(key);
      if (auto* in = std::get_if<BTreeInternal>(&n))
        for (const Bytes& child : in->children) todo.push_back(child);
    }
    return out;
  }

  // Declared before db_ and therefore destroyed after it, so the database handle is released while
  // the directory object still exists.
  zarndb::testing::TempDir dir_;
  std::shared_ptr<database::Database> db_;
};

// ---------- bulk build shapes ----------

// Leaf sizes in order, and the depth (leaves are depth 1).
struct Shape {
  std::vector<std::size_t> leaf_sizes;
  std::size_t depth = 0;
};

// One bulk build and the shape it must give. For example, 3,121 entries fill 78 leaves of 40 and
// leave one over; an internal node takes 78 children, so a second one is needed and the root has
// one key at depth 3.
struct ShapeCase {
  std::size_t n;
  std::size_t depth;
  std::size_t leaves;
  std::size_t last_leaf;
  std::size_t root_keys;  // 0 for a leaf root
};

class BTreeShapeTest : public BTreeTest, public ::testing::WithParamInterface<ShapeCase> {
 protected:
  // Walks the tree and checks that every separator is the first name of the
  // subtree to its right, as a bulk build makes them.
  std::string walk(const Bytes& key, std::size_t level, Shape& shape) {
    // Returns the first name in the subtree, or an empty string for an empty leaf. The caller
    // compares it with the separator to the left of that child. This equality holds for bulk
    // builds only: an insert or remove can change a leaf's first name and leave the separator as
    // it was.
    auto n = node(key);
    if (auto* l = std::get_if<BTreeLeaf>(&n)) {
      shape.depth = std::max(shape.depth, level);
      shape.leaf_sizes.push_back(l->entries.size());
      return l->entries.empty() ? std::string() : l->entries.front().name;
    }
    auto& in = std::get<BTreeInternal>(n);
    EXPECT_EQ(in.children.size(), in.keys.size() + 1);
    EXPECT_LE(in.children.size(), kBTreeInternalChildren);
    std::string first;
    for (std::size_t i = 0; i < in.children.size(); ++i) {
      std::string f = walk(in.children[i], level + 1, shape);
      // The first child has no separator in this node. Its first name is handed up instead, to be
      // compared with a separator in a parent.
      if (i == 0) first = f;
      else EXPECT_EQ(in.keys[i - 1], f) << "separator " << i - 1 << " at level " << level;
    }
    return first;
  }
};

TEST_P(BTreeShapeTest, BulkBuildShape) {
  const ShapeCase c = GetParam();
  auto input = entries(c.n);
  std::mt19937 rng(7);
  // The fixed seed gives the same order on every run with the same standard library.
  std::shuffle(input.begin(), input.end(), rng);  // any order in, sorted out
  Bytes root = build(input);

  Shape shape;
  walk(root, 1, shape);
  EXPECT_EQ(shape.depth, c.depth);
  ASSERT_EQ(shape.leaf_sizes.size(), c.leaves);
  // Leaves are filled to 40 from the left and the rest goes into the last one, with no evening
  // out: 41 entries give 40 and 1.
  for (std::size_t i = 0; i + 1 < shape.leaf_sizes.size(); ++i) EXPECT_EQ(shape.leaf_sizes[i], 40u) << i;
  EXPECT_EQ(shape.leaf_sizes.back(), c.last_leaf);

  auto root_node = node(root);
  if (c.root_keys == 0) {
    EXPECT_TRUE(std::holds_alternative<BTreeLeaf>(root_node));
  } else {
    ASSERT_TRUE(std::holds_alternative<BTreeInternal>(root_node));
    EXPECT_EQ(std::get<BTreeInternal>(root_node).keys.size(), c.root_keys);
  }
  EXPECT_EQ(names_of(load(root)), names_of(entries(c.n)));
}

INSTANTIATE_TEST_SUITE_P(Sizes, BTreeShapeTest,
                         ::testing::Values(ShapeCase{0, 1, 1, 0, 0}, ShapeCase{1, 1, 1, 1, 0},
                                           ShapeCase{40, 1, 1, 40, 0}, ShapeCase{41, 2, 2, 1, 1},
                                           ShapeCase{3120, 2, 78, 40, 77}, ShapeCase{3121, 3, 79, 1, 1}),
                         [](const auto& info) { return "n" + std::to_string(info.param.n); });

TEST_F(BTreeTest, EmptyBuildStoresTheThreeByteLeaf) {
  Bytes root = build({});
  // A leaf is a marker byte 0, a 16-bit entry count and then the records, so an empty one is three
  // zero bytes.
  EXPECT_EQ(node_bytes(root), bytes_of({0, 0, 0}));
  // Spells out the key rule by hand: the hash covers the prefix "btree:" followed by the node's
  // bytes.
  auto h = core::blake3(bytes_of({'b', 't', 'r', 'e', 'e', ':', 0, 0, 0}));
  EXPECT_EQ(root, Bytes(h.begin(), h.end()));
}

TEST_F(BTreeTest, SeparatorsOfBulkBuilds) {
  // 41: one key, the 41st name; children of 40 and 1.
  Bytes r41 = build(entries(41));
  auto in41 = internal(r41);
  EXPECT_EQ(in41.keys, std::vector<std::string>{name_at(40)});
  EXPECT_EQ(leaf(in41.children[1]).entries.size(), 1u);

  // 3,121: a root with one key over nodes of 78 and 1 children.
  Bytes r = build(entries(3121));
  auto root = internal(r);
  ASSERT_EQ(root.keys, std::vector<std::string>{name_at(3120)});
  auto left = internal(root.children[0]);
  auto right = internal(root.children[1]);
  EXPECT_EQ(left.children.size(), 78u);
  EXPECT_EQ(left.keys.front(), name_at(40));
  // The last of the 78 leaves on the left starts at entry 77 * 40 = 3080.
  EXPECT_EQ(left.keys.back(), name_at(3080));
  // A bulk build can leave an internal node with one child and no keys, so code that reads trees
  // must not expect a separator in each internal node.
  EXPECT_EQ(right.keys.size(), 0u);
  ASSERT_EQ(right.children.size(), 1u);
  EXPECT_EQ(names_of(leaf(right.children[0]).entries), std::vector<std::string>{name_at(3120)});
}

// ---------- insert ----------

TEST_F(BTreeTest, InsertIntoLeafOf39SplitsTwentyTwenty) {
  auto input = entries(40);
  ChildEntry last = input.back();
  // The last entry was copied out first, so adding it back gives the same 40 names as entries(40).
  input.pop_back();
  Bytes root = build(input);
  const auto before = log_end();
  BTreeRoot r = insert(root, last);
  // The insert appends its nodes to the log itself; the caller has nothing more to store.
  EXPECT_GT(log_end(), before);

  // The returned bytes are those stored under the returned key, so a caller can feed them to the
  // next insert without reading the root again.
  EXPECT_EQ(node_bytes(r.key), r.bytes);
  auto top = internal(r.key);
  // The separator is a copy of the right half's first name: 40 entries split before index 20,
  // which is n000020.
  ASSERT_EQ(top.keys, std::vector<std::string>{name_at(20)});
  EXPECT_EQ(leaf(top.children[0]).entries.size(), 20u);
  EXPECT_EQ(leaf(top.children[1]).entries.size(), 20u);
  EXPECT_EQ(names_of(load(r.key)), names_of(entries(40)));
}

TEST_F(BTreeTest, ReplacingInFullBulkLeafAlsoSplits) {
  Bytes root = build(entries(40));
  ChildEntry changed = entry(name_at(5), 999);
  BTreeRoot r = insert(root, changed);
  auto top = internal(r.key);
  // The split depends on the entry count after the change, not on growth. A replacement keeps the
  // count at 40, and 40 is enough to split, although a bulk build may leave a leaf that full.
  EXPECT_EQ(top.keys, std::vector<std::string>{name_at(20)});
  auto got = load(r.key);
  ASSERT_EQ(got.size(), 40u);
  EXPECT_EQ(got[5], changed);
  EXPECT_EQ(got[6], entry(name_at(6)));
}

TEST_F(BTreeTest, UpsertReplacesWholeEntryWithoutSplitting) {
  Bytes root = build(entries(10));
  ChildEntry changed = entry(name_at(3), 42);
  // Clearing an optional field shows that nothing of the old entry is merged into the new one.
  changed.content_type.reset();
  changed.entry_type = kChildDirectory;
  BTreeRoot r = insert(root, changed);
  auto l = leaf(r.key);
  ASSERT_EQ(l.entries.size(), 10u);
  EXPECT_EQ(l.entries[3], changed);
}

TEST_F(BTreeTest, NameEqualToSeparatorGoesRight) {
  // The name "c" is in neither leaf, so the leaf it ends up in shows which way the descent went. A
  // separator is the inclusive lower bound of the child on its right.
  BTreeLeaf left{{entry("a"), entry("b")}};
  BTreeLeaf right{{entry("d"), entry("e")}};
  Bytes lk = btree_store_node(engine(), left, H, kAlg).value();
  Bytes rk = btree_store_node(engine(), right, H, kAlg).value();
  BTreeInternal top{{"c"}, {lk, rk}};
  Bytes root = btree_store_node(engine(), top, H, kAlg).value();

  BTreeRoot r = insert(root, entry("c"));
  auto in = internal(r.key);
  EXPECT_EQ(in.keys, std::vector<std::string>{"c"});
  EXPECT_EQ(in.children[0], lk);  // left subtree untouched
  EXPECT_EQ(names_of(leaf(in.children[1]).entries), (std::vector<std::string>{"c", "d", "e"}));
}

struct InternalSplitCase {
  std::size_t entries;  // bulk-built: one root over entries / 40 full leaves
  std::size_t left_keys;
  std::size_t right_keys;
  std::size_t up;  // index among the root's keys after the new separator
};

TEST_F(BTreeTest, InternalNodeSplitsWhenItReachesSeventySevenKeys) {
  // Inserting into the first (full) leaf splits it at "n000019" and gives the
  // root one more key: 76 -> 77 splits 38 + 1 + 38; a full bulk node of 77
  // keys -> 78 splits 39 + 1 + 38.
  const std::vector<InternalSplitCase> cases = {{3080, 38, 38, 38}, {3120, 39, 38, 39}};
  for (const auto& c : cases) {
    // 3,080 entries make 77 leaves and so 76 root keys; 3,120 make 78 leaves and 77 keys.
    Bytes root = build(entries(c.entries));
    ASSERT_EQ(internal(root).keys.size(), c.entries / 40 - 1);
    // The name "n000000x" sorts right after "n000000", so it goes into the first leaf and moves
    // the later names one place up. Index 20 of the 41 entries is then n000019, the new separator.
    BTreeRoot r = insert(root, entry(name_at(0) + "x"));
    auto top = internal(r.key);
    // The middle key moves up into a new root and stays in neither half, so the halves hold one
    // key fewer than the node had: 77 = 38 + 1 + 38.
    ASSERT_EQ(top.keys.size(), 1u) << c.entries;
    auto left = internal(top.children[0]);
    auto right = internal(top.children[1]);
    EXPECT_EQ(left.keys.size(), c.left_keys) << c.entries;
    EXPECT_EQ(right.keys.size(), c.right_keys) << c.entries;
    EXPECT_EQ(left.children.size(), c.left_keys + 1) << c.entries;
    EXPECT_EQ(right.children.size(), c.right_keys + 1) << c.entries;
    EXPECT_EQ(left.keys.front(), name_at(19)) << c.entries;
    // Keys after the new one are n000040, n000080, ...
    EXPECT_EQ(top.keys[0], name_at(40 * c.up)) << c.entries;
    // With the new separator at index 0, the key at index j is n000000 plus 40 * j. For up = 38
    // the root gets n001520 and the right half starts at n001560.
    EXPECT_EQ(right.keys.front(), name_at(40 * (c.up + 1))) << c.entries;
    EXPECT_EQ(load(r.key).size(), c.entries + 1) << c.entries;
  }
}

TEST_F(BTreeTest, InsertSplitsWriteOneNodePerLevelPlusSplits) {
  // A split of leaf and root writes left, right and a new root; a plain
  // insert into a two-level tree writes the leaf and the root.
  Bytes root = build(entries(41));
  auto before = engine().stats().kv_entries;
  // This name goes into the right leaf, which holds one entry, so nothing splits.
  BTreeRoot r = insert(root, entry(name_at(40) + "a"));
  // Replaced nodes are not taken out of the store, so the rise in the count is the number of nodes
  // written.
  EXPECT_EQ(engine().stats().kv_entries, before + 2);
  before = engine().stats().kv_entries;
  r = insert(r.key, entry(name_at(5) + "a"));  // leaf of 40 -> split
  EXPECT_EQ(engine().stats().kv_entries, before + 3);
  EXPECT_EQ(internal(r.key).keys.size(), 2u);
}

TEST_F(BTreeTest, InsertWithMissingChildFailsAndWritesNothing) {
  Bytes ghost(H, 0xAB);
  // The root is only encoded, not stored, because btree_insert works from its bytes. Both children
  // are the same absent key, so the error does not depend on the way the descent takes.
  BTreeInternal top{{"m"}, {ghost, ghost}};
  Bytes bytes = btree_encode_node(top, H).value();
  const auto before = log_end();
  auto r = btree_insert(engine(), bytes, entry("x"), H, kAlg);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(EngineError::Kind::NotFound));
  EXPECT_EQ(r.error().text(), "B-tree child not found: " + core::to_hex(ghost));
  EXPECT_EQ(log_end(), before);
}

TEST_F(BTreeTest, InsertOfUnencodableEntryWritesNothing) {
  Bytes root = build(entries(39));
  const auto before = log_end();
  // The name is one byte longer than a 16-bit length can hold. It sorts after the other 39 and
  // would make the leaf split, with this entry in the right half; a left half stored before the
  // error was found would show in the log size.
  auto r = btree_insert(engine(), node_bytes(root), entry(std::string(65536, 'z')), H, kAlg);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(EngineError::Kind::InvalidInput));
  EXPECT_EQ(log_end(), before);
}

struct ManyCase {
  std::size_t entries;   // of the tree built first
  std::size_t inserted;  // names inserted, every third one already present
};

TEST_F(BTreeTest, InsertManyEqualsInsertingOneByOneAndQueuesOnlyTheFinalNodes) {
  // Within one leaf, across leaf splits, through a root split, and in a
  // three-level tree whose middle nodes split while later names walk into the
  // halves.
  const std::vector<ManyCase> cases = {{39, 5}, {41, 90}, {3080, 120}, {6400, 400}};
  for (const auto& c : cases) {
    Bytes root = build(entries(c.entries));
    std::vector<ChildEntry> children;
    for (std::size_t i = 0; i < c.inserted; ++i) {
      // Present names get a new size; the others land between them.
      children.push_back(i % 3 == 0 ? entry(name_at(i * 7 % c.entries), 100 + i) : entry(name_at(i * 7) + "x"));
    }
    const Bytes original = node_bytes(root);
    storage::EntryBatch batch;
    auto many = btree_insert_many(engine(), original, children, H, kAlg, 0, batch);
    ASSERT_TRUE(many.has_value()) << many.error().message();

    Bytes one_by_one = root;
    // The order must match the list given to btree_insert_many, since where nodes split depends on
    // the order of inserts. This loop also puts the final nodes into the store, where the checks
    // below read them.
    for (const ChildEntry& child : children) one_by_one = insert(one_by_one, child).key;
    // Node keys cover the child keys, so equal root keys mean that the two trees agree in every
    // node.
    ASSERT_EQ(many->key, one_by_one) << c.entries;
    EXPECT_EQ(many->bytes, node_bytes(one_by_one)) << c.entries;

    // The batch holds each node of the final tree that the first did not
    // have, once, and nothing else.
    std::set<std::string> fresh;
    // Nodes that existed only between two single inserts are in neither set, so queuing one of
    // them would make the comparison below fail.
    const std::set<std::string> before = node_keys(root);
    for (const std::string& k : node_keys(one_by_one))
      if (!before.contains(k)) fresh.insert(k);
    std::set<std::string> queued;
    for (const auto& e : batch.entries()) {
      EXPECT_TRUE(queued.insert(std::string(core::as_chars(e.key))).second) << "queued twice";
      EXPECT_EQ(e.value, node_bytes(e.key));
    }
    EXPECT_EQ(queued, fresh) << c.entries;
  }
}

TEST_F(BTreeTest, InsertManyOfNothingKeepsTheRootAndQueuesNothing) {
  Bytes root = build(entries(41));
  storage::EntryBatch batch;
  auto many = btree_insert_many(engine(), node_bytes(root), {}, H, kAlg, 0, batch);
  ASSERT_TRUE(many.has_value());
  // An empty list gives back the root key unchanged, so a caller needs no special case for it.
  EXPECT_EQ(many->key, root);
  EXPECT_TRUE(batch.empty());
}

// ---------- remove ----------

TEST_F(BTreeTest, RemovingOnlyEntryLeavesNothing) {
  Bytes root = build(entries(1));
  // An emptied tree is reported as nullopt, not as the key of an empty leaf; what stands for an
  // empty tree is left to the caller.
  EXPECT_EQ(remove(root, name_at(0)), std::nullopt);
}

TEST_F(BTreeTest, RemovingAbsentNameKeepsRootKey) {
  // The sizes give trees of one, two and three levels.
  for (std::size_t n : {5u, 100u, 3121u}) {
    Bytes root = build(entries(n));
    EXPECT_EQ(remove(root, "absent"), root) << n;
    // "n0000000" falls between the first two names, so the search ends inside the first leaf,
    // whereas "absent" sorts before all names.
    EXPECT_EQ(remove(root, name_at(0) + "0"), root) << n;
  }
}

TEST_F(BTreeTest, RemovingLastEntryOfRightLeafPromotesLeft) {
  Bytes root = build(entries(41));
  auto top = internal(root);
  // The result is the key of the left leaf as it already was: a root with a single child is
  // replaced by that child.
  EXPECT_EQ(remove(root, name_at(40)), top.children[0]);
}

TEST_F(BTreeTest, RemovingEmptiedMiddleChildDropsItsSeparator) {
  // Leaves 40, 40, 1 under one root; empty the third, then check what is left.
  Bytes root = build(entries(81));
  auto r = remove(root, name_at(80));
  ASSERT_TRUE(r.has_value());
  auto top = internal(*r);
  EXPECT_EQ(top.keys, std::vector<std::string>{name_at(40)});
  // Two children are left, so the root stays an internal node.
  EXPECT_EQ(top.children.size(), 2u);
  EXPECT_EQ(names_of(load(*r)), names_of(entries(80)));
}

TEST_F(BTreeTest, EmptiedChildTakesTheSeparatorOnItsRight) {
  // Leaves [a] [c] [e] under keys b, d: emptying [c] drops "d" (the key at
  // its index); emptying the last leaf drops the key before it.
  std::vector<Bytes> leaves;
  for (const char* n : {"a", "c", "e"}) {
    leaves.push_back(btree_store_node(engine(), BTreeLeaf{{entry(n)}}, H, kAlg).value());
  }
  Bytes root = btree_store_node(engine(), BTreeInternal{{"b", "d"}, leaves}, H, kAlg).value();

  auto middle = remove(root, "c");
  ASSERT_TRUE(middle.has_value());
  EXPECT_EQ(internal(*middle), (BTreeInternal{{"b"}, {leaves[0], leaves[2]}}));

  // Starts from the original root again, not from the result above. That works because a remove
  // leaves the old nodes in place.
  auto last = remove(root, "e");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(internal(*last), (BTreeInternal{{"b"}, {leaves[0], leaves[1]}}));
}

TEST_F(BTreeTest, InternalNodeLeftWithoutChildrenDisappears) {
  // 3,121 entries: the root's right child is an internal node over one leaf
  // of one entry. Removing that entry empties both; the root keeps only its
  // left child and gives way to it.
  Bytes root = build(entries(3121));
  auto top = internal(root);
  EXPECT_EQ(remove(root, name_at(3120)), top.children[0]);
}

TEST_F(BTreeTest, RemoveUpdatesLeafAndPath) {
  Bytes root = build(entries(3121));
  auto r = remove(root, name_at(100));
  ASSERT_TRUE(r.has_value());
  // Entry 100 lies in the third leaf, which holds 80 to 119, so the change has to pass through an
  // internal node up to the root.
  auto expected = entries(3121);
  expected.erase(expected.begin() + 100);
  EXPECT_EQ(load(*r), expected);
  EXPECT_EQ(load(root).size(), 3121u);  // the old tree is still whole
}

TEST_F(BTreeTest, RemoveFromMissingRootIsNotFound) {
  // The remove loads the root by its key, so a missing root is an error of its own here, unlike an
  // insert, which is given the bytes.
  auto r = btree_remove(engine(), Bytes(H, 1), "a", H, kAlg);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(EngineError::Kind::NotFound));
  EXPECT_EQ(r.error().text(), "B-tree root not found");
}

// ---------- loading ----------

TEST_F(BTreeTest, DeletedNodesAreReadOnlyWhenAsked) {
  Bytes root = build(entries(81));
  auto top = internal(root);
  // The second of the leaves of 40, 40 and 1. The root above it stays live, so the load fails only
  // on the way down.
  ASSERT_TRUE(engine().mark_deleted(top.children[1]).has_value());

  auto live = btree_load_entries(node_bytes(root), engine(), H, false);
  ASSERT_FALSE(live.has_value());
  EXPECT_TRUE(live.error().is(EngineError::Kind::NotFound));
  EXPECT_EQ(live.error().text(), "B-tree root not found");

  auto all = btree_load_entries(node_bytes(root), engine(), H, true);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(names_of(*all), names_of(entries(81)));

  // btree_collect starts from a key instead of bytes and can read any subtree, here a single leaf.
  auto sub = btree_collect(engine(), top.children[1], H, true);
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->size(), 40u);
  EXPECT_FALSE(btree_collect(engine(), top.children[1], H, false).has_value());
}

// ---------- encoding and decoding ----------

TEST(BTreeCodec, InternalLayoutAndKey) {
  BTreeInternal in{{"ab"}, {Bytes(H, 0x11), Bytes(H, 0x22)}};
  // Marker 1, the key count, then a length and the bytes for each key, and last the child keys
  // with no length of their own. The 16-bit numbers are little-endian: 1 is stored as 1, 0.
  Bytes want = bytes_of({1, 1, 0, 2, 0, 'a', 'b'});
  want.insert(want.end(), H, 0x11);
  want.insert(want.end(), H, 0x22);
  EXPECT_EQ(btree_encode_node(in, H).value(), want);

  auto key = btree_node_hash(in, H, kAlg).value();
  auto h = core::blake3_prefixed("btree:", want);
  EXPECT_EQ(key, Bytes(h.begin(), h.end()));
  EXPECT_EQ(std::get<BTreeInternal>(btree_decode_node(want, H, 0).value()), in);
}

TEST(BTreeCodec, LeafRoundTrip) {
  BTreeLeaf l{{entry("a"), entry("b", 3)}};
  Bytes b = btree_encode_node(l, H).value();
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(core::load_u16le(b.data() + 1), 2);
  EXPECT_EQ(Bytes(b.begin() + 3, b.end()), serialize_child_entries(l.entries, H).value());
  EXPECT_EQ(std::get<BTreeLeaf>(btree_decode_node(b, H, 0).value()), l);
}

TEST(BTreeCodec, KeyLengthLimit) {
  // 65,535 is the largest length that fits the 16-bit field, so this key must survive a round trip
  // while one byte more is refused.
  BTreeInternal ok{{std::string(65535, 'k')}, {Bytes(H, 1), Bytes(H, 2)}};
  auto enc = btree_encode_node(ok, H);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(std::get<BTreeInternal>(btree_decode_node(*enc, H, 0).value()), ok);

  BTreeInternal big{{std::string(65536, 'k')}, {Bytes(H, 1), Bytes(H, 2)}};
  auto r = btree_encode_node(big, H);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(EngineError::Kind::InvalidInput));
  EXPECT_EQ(r.error().text(), "B-tree key too long: 65536 bytes exceeds u16 max (65535)");
  // The key is made from the encoded bytes, so a node that cannot be encoded has no key either.
  EXPECT_FALSE(btree_node_hash(big, H, kAlg).has_value());
}

TEST(BTreeCodec, MalformedInternalNodesAreNotEncoded) {
  // Readers take exactly keys + 1 children of H bytes each.
  EXPECT_FALSE(btree_encode_node(BTreeInternal{{"a"}, {Bytes(H, 1)}}, H).has_value());
  // The children are stored back to back without lengths, so a short one would shift what a reader
  // takes after it.
  EXPECT_FALSE(btree_encode_node(BTreeInternal{{"a"}, {Bytes(H, 1), Bytes(H - 1, 2)}}, H).has_value());
}

TEST(BTreeCodec, OnlyBlake3BuildsKeys) {
  for (std::uint16_t alg : {0, 2, 3, 5, 9}) {
    auto r = btree_node_hash(BTreeLeaf{}, H, alg);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(EngineError::Kind::InvalidHashAlgorithm));
    // The error carries the refused algorithm id.
    EXPECT_EQ(r.error().code(), alg);
  }
}

TEST(BTreeCodec, DecodeEdgeCases) {
  Bytes record = entry("x").serialize(H).value();

  // Count 0: empty, whatever follows.
  Bytes zero = bytes_of({0, 0, 0});
  zero.insert(zero.end(), record.begin(), record.end());
  EXPECT_TRUE(std::get<BTreeLeaf>(btree_decode_node(zero, H, 0).value()).entries.empty());

  // A non-zero count is not compared with the records: all bytes are read.
  Bytes two = bytes_of({0, 1, 0});
  two.insert(two.end(), record.begin(), record.end());
  two.insert(two.end(), record.begin(), record.end());
  EXPECT_EQ(std::get<BTreeLeaf>(btree_decode_node(two, H, 0).value()).entries.size(), 2u);

  // No keys: exactly one child; trailing bytes ignored.
  Bytes one = bytes_of({1, 0, 0});
  one.insert(one.end(), H, 0x5A);
  one.insert(one.end(), 9, 0xEE);
  auto in = std::get<BTreeInternal>(btree_decode_node(one, H, 0).value());
  EXPECT_TRUE(in.keys.empty());
  EXPECT_EQ(in.children, std::vector<Bytes>{Bytes(H, 0x5A)});
}

// One damaged node and the error expected for it. The offset is where the field that could not be
// read begins, not where the data ends.
struct CorruptCase {
  const char* what;
  Bytes data;
  std::uint64_t offset;
  std::string reason;  // prefix
};

TEST(BTreeCodec, DecodeErrors) {
  Bytes child_short = bytes_of({1, 1, 0, 1, 0, 'a'});
  // Six bytes come before the children: marker, count, key length and a one-byte key. The first
  // child is whole and the second has 10 bytes, so the error is at 6 + 32 = 38.
  child_short.insert(child_short.end(), H, 7);
  child_short.insert(child_short.end(), 10, 7);
  Bytes root_short = bytes_of({1, 0, 0});
  // Without keys the single child starts right after the 3-byte header, and it is one byte short.
  root_short.insert(root_short.end(), H - 1, 7);

  const std::vector<CorruptCase> cases = {
      {"empty", {}, 0, "Empty B-tree node data"},
      {"leaf 1 byte", bytes_of({0}), 0, "Leaf node data too short"},
      {"leaf 2 bytes", bytes_of({0, 1}), 0, "Leaf node data too short"},
      {"internal 2 bytes", bytes_of({1, 0}), 0, "Internal node data too short"},
      {"no key length", bytes_of({1, 1, 0}), 3, "Internal node data too short for key length"},
      {"half key length", bytes_of({1, 1, 0, 5}), 3, "Internal node data too short for key length"},
      {"second key length", bytes_of({1, 2, 0, 1, 0, 'a', 9}), 6, "Internal node data too short for key length"},
      {"short key", bytes_of({1, 1, 0, 5, 0, 'a', 'b'}), 5, "Internal node data too short for key"},
      {"bad utf-8", bytes_of({1, 1, 0, 2, 0, 0xFF, 0xFE}), 5, "Invalid UTF-8 key: "},
      {"first child short", root_short, 3, "Internal node data too short for child hash"},
      {"second child short", child_short, 6 + H, "Internal node data too short for child hash"},
      {"marker 7", bytes_of({7, 0, 0}), 0, "Unknown B-tree node type: 0x07"},
      {"marker 0xab", bytes_of({0xAB}), 0, "Unknown B-tree node type: 0xab"},
  };
  for (const auto& c : cases) {
    auto r = btree_decode_node(c.data, H, 0);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().is(EngineError::Kind::CorruptEntry)) << c.what << ": " << r.error().message();
    EXPECT_EQ(r.error().offset(), c.offset) << c.what;
    EXPECT_TRUE(r.error().text().starts_with(c.reason)) << c.what << ": " << r.error().text();
    // A reason that ends in a space is followed by details in the real message, so only its start
    // is compared. The others must match in full.
    if (c.reason.back() != ' ') {
      EXPECT_EQ(r.error().text(), c.reason) << c.what;
    }
  }
}

TEST(BTreeCodec, DecodeErrorsOfRecordsAndVersions) {
  // The last argument is the entry version. The bytes are a valid empty leaf, so the version alone
  // causes the error.
  auto v = btree_decode_node(bytes_of({0, 0, 0}), H, 1);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().is(EngineError::Kind::InvalidEntryVersion));
  EXPECT_EQ(v.error().code(), 1u);

  Bytes cut = bytes_of({0, 1, 0});
  Bytes record = entry("x").serialize(H).value();
  // 20 bytes are fewer than the 32-byte hash alone, so the record is cut short. This is reported
  // as UnexpectedEof, whereas damage to the node's own structure gives CorruptEntry.
  cut.insert(cut.end(), record.begin(), record.begin() + 20);
  auto r = btree_decode_node(cut, H, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(EngineError::Kind::UnexpectedEof));
}

// ---------- property test ----------

// Every node reachable from `key` decodes, holds its entries in order inside
// the bounds its parents give, and has at most the capacities an insert or a
// bulk build leaves.
void check_subtree(const storage::StorageEngine& engine, const Bytes& key, const std::string* lo,
                   const std::string* hi, std::size_t depth) {
  // The bounds are lo inclusive and hi exclusive, and null means open on that side. The depth
  // limit ends the recursion if nodes were to refer to each other in a loop. A failed ASSERT
  // leaves only the current call, so the caller must look at HasFatalFailure afterwards.
  ASSERT_LT(depth, 16u);
  auto e = engine.get_entry(key);
  ASSERT_TRUE(e.has_value() && e->has_value());
  auto n = btree_decode_node((*e)->value, H, (*e)->header.entry_version);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  if (auto* l = std::get_if<BTreeLeaf>(&*n)) {
    ASSERT_LE(l->entries.size(), kBTreeLeafCapacity);
    for (std::size_t i = 0; i < l->entries.size(); ++i) {
      const auto& name = l->entries[i].name;
      if (i > 0) {
        ASSERT_LT(l->entries[i - 1].name, name);
      }
      if (lo) {
        ASSERT_GE(name, *lo);
      }
      if (hi) {
        ASSERT_LT(name, *hi);
      }
    }
    return;
  }
  const auto& in = std::get<BTreeInternal>(*n);
  ASSERT_EQ(in.children.size(), in.keys.size() + 1);
  // The split count itself is allowed: an insert splits at 77 keys, but a bulk-built node may hold
  // that many.
  ASSERT_LT(in.keys.size(), kBTreeInternalSplitKeys + 1);
  for (std::size_t i = 0; i < in.children.size(); ++i) {
    // Child i lies between keys i - 1 and i; the outermost children take over the bounds of this
    // node. The pointers refer into the decoded node, which lives until the recursive calls
    // return.
    const std::string* clo = i == 0 ? lo : &in.keys[i - 1];
    const std::string* chi = i == in.keys.size() ? hi : &in.keys[i];
    if (clo && chi) {
      // Equal separators would leave a child whose range can hold no name.
      ASSERT_LT(*clo, *chi);
    }
    check_subtree(engine, in.children[i], clo, chi, depth + 1);
  }
}

TEST_F(BTreeTest, RandomUpsertsAndRemovesMatchAReferenceMap) {
  constexpr int kOps = 20000;
  constexpr int kCheckEvery = 250;
  constexpr std::size_t kPool = 4000;
  // A steady clock is not moved by changes to the system time, so the limit measures elapsed time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);

  // The fixed seed makes the operations repeatable, so a failure can be found again by its op
  // number.
  std::mt19937_64 rng(20240611);
  std::map<std::string, ChildEntry> ref;
  auto pool_name = [&] {
    // Variable-length names with shared prefixes, so separators and prefix
    // order are exercised.
    std::size_t i = rng() % kPool;
    // The same i gives the same name, so there are 4,000 possible names and upserts and removes
    // meet both present and absent ones. For example, i = 9 gives "ppn000009".
    return std::string(i % 7, 'p') + name_at(i);
  };

  std::vector<ChildEntry> initial;
  for (int i = 0; i < 300; ++i) {
    auto e = entry(pool_name(), rng() % 100);
    // A name drawn twice is kept only the first time, so the build gets no duplicates and holds
    // the same entries as the map.
    if (ref.emplace(e.name, e).second) initial.push_back(e);
  }
  Bytes root_key = build(initial);
  Bytes root_bytes = node_bytes(root_key);

  auto upsert = [&](const std::string& name) {
    auto e = entry(name, rng() % 1000);
    // An insert needs the root's bytes and a remove its key, so both variables must be updated
    // together. The map changes only after the tree call succeeded.
    auto r = btree_insert(engine(), root_bytes, e, H, kAlg);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(node_bytes(r->key), r->bytes);
    root_key = r->key;
    root_bytes = r->bytes;
    ref[name] = e;
  };
  auto erase = [&](const std::string& name) {
    auto r = btree_remove(engine(), root_key, name, H, kAlg);
    // An ASSERT in a lambda ends only the lambda. The loops therefore check HasFatalFailure after
    // each call, or they would go on with a stale root.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // An absent name changes neither side: the map ignores it and the tree keeps its root.
    ref.erase(name);
    ASSERT_EQ(r->has_value(), !ref.empty());
    // An empty tree is an empty directory; start over with an empty leaf.
    root_key = r->has_value() ? **r : build({});
    root_bytes = node_bytes(root_key);
  };
  auto check = [&](int op) {
    auto got = btree_load_entries(root_bytes, engine(), H, false);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    std::vector<ChildEntry> want;
    // The map sorts by name in the same byte order as the tree, so the two lists can be compared
    // directly, order included.
    for (const auto& [_, e] : ref) want.push_back(e);
    ASSERT_EQ(*got, want) << "after op " << op;
    check_subtree(engine(), root_key, nullptr, nullptr, 0);
    if (HasFatalFailure()) FAIL() << "after op " << op;
  };

  // Grow to a few thousand entries, shrink to a few hundred (emptying many
  // leaves), grow again.
  std::size_t peak = 0;
  for (int op = 1; op <= kOps; ++op) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    // With 60 percent upserts, the size tends towards 60 percent of the pool, or 2,400 entries;
    // with 10 percent it falls towards 400.
    const unsigned upsert_percent = op <= 8000 ? 60 : op <= 14000 ? 10 : 60;
    if (rng() % 100 < upsert_percent) {
      upsert(pool_name());
    } else {
      erase(pool_name());
    }
    if (HasFatalFailure()) FAIL() << "at op " << op;
    peak = std::max(peak, ref.size());
    // A check reads the whole tree, so it runs on every 250th operation, 80 times in all.
    if (op % kCheckEvery == 0 || op == kOps) {
      check(op);
      if (HasFatalFailure()) return;
    }
  }
  // Makes sure that the run really reached these sizes; a tree that stayed small would pass the
  // checks without testing many splits.
  EXPECT_GT(peak, 2000u);
  EXPECT_GT(ref.size(), 1000u);

  // Every node ever written (old versions included) still decodes.
  auto all = engine().entries_by_type(static_cast<std::uint8_t>(kv::KvKind::DirectoryIndex));
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_GT(all->size(), 1000u);
  for (const auto& [key, value] : *all) {
    auto n = btree_decode_node(value, H, 0);
    ASSERT_TRUE(n.has_value()) << core::to_hex(key) << ": " << n.error().message();
    // Hashing the stored bytes again shows that each node is filed under the key its content
    // gives.
    auto h = core::blake3_prefixed("btree:", value);
    ASSERT_EQ(Bytes(h.begin(), h.end()), key);
  }

  // Drain in random order: internal nodes left with one child give way to it,
  // so a single remaining entry sits in a leaf root.
  std::vector<std::string> rest;
  // The names are copied first because erase() changes the map, which must not happen while it is
  // being walked.
  for (const auto& [name, _] : ref) rest.push_back(name);
  std::shuffle(rest.begin(), rest.end(), rng);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    erase(rest[i]);
    if (HasFatalFailure()) FAIL() << "draining " << i;
    if (ref.size() == 1) {
      // Without this collapse, a chain of internal nodes with one child each could remain above
      // the last leaf.
      EXPECT_TRUE(std::holds_alternative<BTreeLeaf>(node(root_key)));
    }
    if (i % 100 == 0) {
      check(kOps + static_cast<int>(i));
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_TRUE(ref.empty());
  // The last erase got nullopt and built an empty leaf in its place, hence the three zero bytes.
  EXPECT_EQ(root_bytes, bytes_of({0, 0, 0}));
}

}  // namespace
}  // namespace zarndb::tree
