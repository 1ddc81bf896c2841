/*
 * Keeps the children of a directory in a B-tree of stored nodes whose keys are derived from their
 * encoded bytes. A changed node therefore gets a new key, its parent must name that key, and the
 * change runs up to a new root, which the caller has to take over. Building and removing store
 * nodes one at a time, children before parents. Inserting changes WorkNodes in memory, then
 * encodes the changed ones and queues them on a batch. Loading walks the nodes from left to right,
 * which gives the entries in name order.
 */
#include "zarndb-lib/engine/tree/btree.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "zarndb-lib/core/record_cursor.h"
#include "zarndb-lib/engine/storage/entry_batch.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/dir_cache.h"
#include "zarndb-lib/engine/tree/keys.h"

namespace zarndb::tree {

namespace {

constexpr std::uint8_t kLeafMarker = 0;
constexpr std::uint8_t kInternalMarker = 1;
constexpr std::size_t kMaxU16 = std::numeric_limits<std::uint16_t>::max();
constexpr std::string_view kNodeKeyPrefix = "btree:";
constexpr std::uint8_t kDirectoryIndex = storage::code_of(storage::EntryType::DirectoryIndex);
constexpr std::string_view kInvalidUtf8Prefix = "Invalid UTF-8 string: ";

core::EngineError root_not_found() { return core::EngineError::not_found("B-tree root not found"); }

// Names compare as unsigned byte strings (char_traits<char> compares as
// unsigned char), a proper prefix first.
bool name_less(const ChildEntry& a, const ChildEntry& b) { return a.name < b.name; }

// Index of the child of `node` whose range holds `name`: a name equal to a
// separator belongs to the child on its right.
std::size_t child_index(const BTreeInternal& node, std::string_view name) {
  // With the separators g and p, a gives child 0, g and k give 1, and z gives 2. split_leaf and
  // btree_build rely on g going right, since their separator is the first name of the right-hand
  // leaf.
  auto it = std::upper_bound(node.keys.begin(), node.keys.end(), name,
                             [](std::string_view n, const std::string& k) { return n < std::string_view(k); });
  return static_cast<std::size_t>(it - node.keys.begin());
}

core::Result<BTreeLeaf> decode_leaf(core::ByteView bytes, std::size_t H) {
  core::RecordCursor in(bytes, 1);
  if (!in.has(2)) return core::fail(core::EngineError::corrupt(0, "Leaf node data too short"));
  BTreeLeaf leaf;
  // The count only tells an empty leaf apart; a non-empty one is read to its end.
  const std::uint16_t count = ZARN_TRY(in.u16());
  if (count == 0) return leaf;
  leaf.entries = ZARN_TRY(parse_child_entries(in.rest(), H, 0));
  return leaf;
}

// Reads the keys and then one child more than there are keys, so a count of 0 still means one
// child. Data that ends early fails the whole node rather than giving a shorter one.
core::Result<BTreeInternal> decode_internal(core::ByteView bytes, std::size_t H) {
  core::RecordCursor in(bytes, 1);
  if (!in.has(2)) return core::fail(core::EngineError::corrupt(0, "Internal node data too short"));
  const std::size_t count = ZARN_TRY(in.u16());
  BTreeInternal node;
  node.keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!in.has(2))
      return core::fail(core::EngineError::corrupt(in.position(), "Internal node data too short for key length"));
    const std::size_t len = ZARN_TRY(in.u16());
    const std::size_t key_start = in.position();
    if (!in.has(len)) return core::fail(core::EngineError::corrupt(key_start, "Internal node data too short for key"));
    auto key = in.utf8(len);
    if (!key) {
      std::string reason = key.error().text();
      // The message below has its own prefix, so the reader's is cut off to keep it from appearing
      // twice.
      if (reason.starts_with(kInvalidUtf8Prefix)) reason.erase(0, kInvalidUtf8Prefix.size());
      return core::fail(core::EngineError::corrupt(key_start, "Invalid UTF-8 key: " + reason));
    }
    node.keys.push_back(std::move(*key));
  }
  node.children.reserve(count + 1);
  for (std::size_t i = 0; i <= count; ++i) {
    if (!in.has(H))
      return core::fail(core::EngineError::corrupt(in.position(), "Internal node data too short for child hash"));
    core::Bytes child = ZARN_TRY(in.bytes(H));
    node.children.push_back(std::move(child));
  }
  return node;
}

// Nodes are read verified: a flipped byte in a node must not hide or rename
// the children it holds.
core::Result<std::optional<storage::StoredEntry>> read_node_entry(const storage::StorageEngine& engine,
                                                                  core::ByteView key, bool include_deleted) {
  return include_deleted ? engine.read_entry_verified(key) : engine.get_entry_verified(key);
}

// ---------- insert ----------

// A node of the tree being changed by one insert call: decoded once when an
// insert first walks through it, changed in place by every later one, and
// encoded and keyed once at the end if it changed.
struct WorkNode {
  BTreeNode node;
  // Internal nodes: the walked children, by position (null: the stored child
  // named in node.children, untouched).
  std::vector<std::unique_ptr<WorkNode>> walked;
  // Set on the whole path from the root to a changed leaf, since encode_changed does not go below
  // a clean node.
  bool dirty = false;
  core::Bytes key;  // set by encode_changed

  explicit WorkNode(BTreeNode n) : node(std::move(n)) {
    // walked must stay as long as node.children: whatever inserts or cuts children does the same
    // to walked.
    if (auto* internal = std::get_if<BTreeInternal>(&node)) walked.resize(internal->children.size());
  }
};

// A split of a node that the parent must take: the separator and the new
// right sibling (the node itself kept the left half).
struct Split {
  std::string separator;
  std::unique_ptr<WorkNode> right;
};

// Cuts the leaf in the middle: of 5 entries the first 2 stay and 3 go to the new leaf, whose first
// name is copied as the separator. The leaf must not be empty, or there would be no first name.
std::optional<Split> split_leaf(BTreeLeaf& leaf) {
  const std::size_t half = leaf.entries.size() / 2;
  BTreeLeaf right;
  right.entries.assign(std::make_move_iterator(leaf.entries.begin() + static_cast<std::ptrdiff_t>(half)),
                       std::make_move_iterator(leaf.entries.end()));
  leaf.entries.resize(half);
  Split s{right.entries.front().name, std::make_unique<WorkNode>(BTreeNode(std::move(right)))};
  s.right->dirty = true;
  return s;
}

// Cuts an internal node around its middle key, which moves up and stays in neither half. With 4
// keys and 5 children m is 2: keys 0 and 1 stay with children 0 to 2, key 2 becomes the separator,
// and key 3 goes right with children 3 and 4.
std::optional<Split> split_internal(WorkNode& work) {
  auto& node = std::get<BTreeInternal>(work.node);
  const std::size_t m = node.keys.size() / 2;
  BTreeInternal right;
  right.keys.assign(std::make_move_iterator(node.keys.begin() + static_cast<std::ptrdiff_t>(m + 1)),
                    std::make_move_iterator(node.keys.end()));
  right.children.assign(std::make_move_iterator(node.children.begin() + static_cast<std::ptrdiff_t>(m + 1)),
                        std::make_move_iterator(node.children.end()));
  Split s{std::move(node.keys[m]), std::make_unique<WorkNode>(BTreeNode(std::move(right)))};
  s.right->dirty = true;
  // The right node's constructor has already sized its walked to match its children. Nodes not
  // moved over would be destroyed by the resize below, along with the inserts they hold.
  std::move(work.walked.begin() + static_cast<std::ptrdiff_t>(m + 1), work.walked.end(), s.right->walked.begin());
  node.keys.resize(m);
  node.children.resize(m + 1);
  work.walked.resize(m + 1);
  return s;
}

// An entry of the same name is replaced in place, so the leaf does not grow. A new name goes in at
// its sorted position, which the binary searches here and in btree_leaf_remove depend on.
void btree_leaf_upsert(BTreeLeaf& leaf, const ChildEntry& child) {
  auto it = std::lower_bound(leaf.entries.begin(), leaf.entries.end(), child, name_less);
  if (it != leaf.entries.end() && it->name == child.name) {
    *it = child;
  } else {
    leaf.entries.insert(it, child);
  }
}

// Takes a child's split into `parent`; splits the parent in turn when it
// holds too many keys.
std::optional<Split> absorb_split(WorkNode& parent, Split split) {
  auto& node = std::get<BTreeInternal>(parent.node);
  // The separator's position is also that of the child that split, so the new sibling goes one
  // further. With keys g and p, child 1 splitting at k gives at = 1, the keys g, k, p, and the
  // sibling as child 2.
  auto it = std::lower_bound(node.keys.begin(), node.keys.end(), split.separator);
  const auto at = it - node.keys.begin();
  node.keys.insert(it, std::move(split.separator));
  // The new child's key is known only once it is encoded.
  node.children.insert(node.children.begin() + at + 1, core::Bytes{});
  parent.walked.insert(parent.walked.begin() + at + 1, std::move(split.right));
  if (node.keys.size() < kBTreeInternalSplitKeys) return std::nullopt;
  return split_internal(parent);
}

// Upserts `child` below `root`, splitting as one insert into the stored tree
// would. The path is walked with a loop, so a deep tree read from disk cannot
// exhaust the stack.
core::Status insert_below(const storage::StorageEngine& engine, std::unique_ptr<WorkNode>& root,
                          const ChildEntry& child, std::size_t H) {
  // These pointers survive later splits, because a WorkNode stays at its place on the heap and
  // only its owning pointer moves.
  std::vector<std::pair<WorkNode*, std::size_t>> path;
  WorkNode* at = root.get();
  while (auto* internal = std::get_if<BTreeInternal>(&at->node)) {
    const std::size_t index = child_index(*internal, child.name);
    // A walked child is used from memory: it may hold earlier inserts of this call that its stored
    // bytes lack, or be a new sibling that has no key yet.
    if (!at->walked[index]) {
      const core::Bytes& key = internal->children[index];
      auto entry = ZARN_TRY(engine.get_entry(key));
      if (!entry) return core::fail(core::EngineError::not_found("B-tree child not found: " + core::to_hex(key)));
      BTreeNode decoded = ZARN_TRY(btree_decode_node(entry->value, H, entry->header.entry_version));
      at->walked[index] = std::make_unique<WorkNode>(std::move(decoded));
    }
    path.emplace_back(at, index);
    at = at->walked[index].get();
  }
  auto& leaf = std::get<BTreeLeaf>(at->node);
  btree_leaf_upsert(leaf, child);
  at->dirty = true;
  std::optional<Split> split;
  // btree_build fills leaves up to this same number, so a full leaf from there is split by the
  // next upsert into it, even one that only replaces an entry.
  if (leaf.entries.size() >= kBTreeLeafCapacity) split = split_leaf(leaf);
  // Goes on up to the root even with no split left to place, because each node on the way names a
  // child whose key may change and so must be marked dirty.
  while (!path.empty()) {
    WorkNode* parent = path.back().first;
    path.pop_back();
    parent->dirty = true;
    if (split) split = absorb_split(*parent, std::move(*split));
  }
  // A split left over here is the root's own. The old root and its new sibling go under a new
  // root, the one place where inserting adds a level.
  if (split) {
    BTreeInternal top;
    top.keys.push_back(std::move(split->separator));
    // The two slots must exist before the WorkNode is made, as its constructor sizes walked from
    // them. Their keys stay empty until encode_changed fills them in.
    top.children.resize(2);
    auto grown = std::make_unique<WorkNode>(BTreeNode(std::move(top)));
    grown->walked[0] = std::move(root);
    grown->walked[1] = std::move(split->right);
    grown->dirty = true;
    root = std::move(grown);
  }
  return {};
}

// Encodes and keys every changed node, children before their parents, and
// queues each on `out` once. Returns the root's bytes. Walks with a stack.
core::Result<core::Bytes> encode_changed(WorkNode& root, std::size_t H, std::uint16_t alg, std::uint8_t flags,
                                         storage::EntryBatch& out) {
  std::unordered_set<std::string> queued;
  std::vector<std::pair<WorkNode*, std::size_t>> stack{{&root, 0}};
  core::Bytes root_bytes;
  while (!stack.empty()) {
    // These refer into the stack, so neither may be used after the emplace_back below, which can
    // move the elements. next is advanced before it, so the node later resumes at the following
    // child.
    auto& [node, next] = stack.back();
    if (auto* internal = std::get_if<BTreeInternal>(&node->node)) {
      while (next < node->walked.size() && !(node->walked[next] && node->walked[next]->dirty)) ++next;
      if (next < node->walked.size()) {
        WorkNode* child = node->walked[next].get();
        ++next;
        stack.emplace_back(child, 0);
        continue;
      }
      // By now the dirty children are encoded and have their keys. A new sibling's slot is still
      // empty here, and btree_encode_node would refuse it for not being H bytes long.
      for (std::size_t i = 0; i < node->walked.size(); ++i) {
        if (node->walked[i] && node->walked[i]->dirty) internal->children[i] = node->walked[i]->key;
      }
    }
    core::Bytes bytes = ZARN_TRY(btree_encode_node(node->node, H));
    node->key = ZARN_TRY(prefixed_key(kNodeKeyPrefix, bytes, alg));
    if (node == &root) root_bytes = bytes;
    if (queued.insert(std::string(core::as_chars(node->key))).second) {
      out.push(kDirectoryIndex, node->key, std::move(bytes), flags);
    }
    stack.pop_back();
  }
  return root_bytes;
}

// ---------- build ----------

// One level above `children`: groups of up to 78 under new nodes. The
// separator in front of each group after the first moves up a level.
core::Status btree_build_level(storage::StorageEngine& engine, std::vector<core::Bytes>& children,
                               std::vector<std::string>& separators, std::size_t H, std::uint16_t alg,
                               std::uint8_t flags) {
  std::vector<core::Bytes> up_children;
  std::vector<std::string> up_separators;
  // children and separators come in as one level and go out as the next, with one separator fewer
  // than children both times. In groups of 78, 80 children give nodes of 78 and 2: separators 0 to
  // 76 go into the first, 77 moves up, and 78 goes into the second.
  for (std::size_t e = 0; e < children.size(); e += kBTreeInternalChildren) {
    const std::size_t m = std::min(children.size(), e + kBTreeInternalChildren);
    BTreeInternal node;
    node.children.assign(std::make_move_iterator(children.begin() + static_cast<std::ptrdiff_t>(e)),
                         std::make_move_iterator(children.begin() + static_cast<std::ptrdiff_t>(m)));
    // Separator j lies between children j and j + 1.
    for (std::size_t j = e; j + 1 < m; ++j) node.keys.push_back(std::move(separators[j]));
    if (e > 0) up_separators.push_back(std::move(separators[e - 1]));
    core::Bytes key = ZARN_TRY(btree_store_node(engine, node, H, alg, flags));
    up_children.push_back(std::move(key));
  }
  children = std::move(up_children);
  separators = std::move(up_separators);
  return {};
}

// ---------- remove ----------

void btree_leaf_remove(BTreeLeaf& leaf, std::string_view name) {
  // A name that is not in the leaf changes nothing, and btree_remove then carries on without an
  // error.
  auto it = std::lower_bound(leaf.entries.begin(), leaf.entries.end(), name,
                             [](const ChildEntry& e, std::string_view n) { return std::string_view(e.name) < n; });
  if (it != leaf.entries.end() && it->name == name) leaf.entries.erase(it);
}

core::Result<BTreeNode> read_node(const storage::StorageEngine& engine, core::ByteView key, std::size_t H,
                                  bool include_deleted) {
  auto entry = ZARN_TRY(read_node_entry(engine, key, include_deleted));
  if (!entry) return core::fail(root_not_found());
  return btree_decode_node(entry->value, H, entry->header.entry_version);
}

// ---------- loading ----------

// Appends every entry below `root` in order, walking with an explicit stack.
core::Status collect_below(const storage::StorageEngine& engine, BTreeNode root, std::size_t H,
                           bool include_deleted, DirCache* cache, std::vector<ChildEntry>& out) {
  // next is the child to visit when the walk returns to this frame, so a whole branch is finished
  // before the one to its right begins.
  struct Frame {
    BTreeInternal node;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](BTreeNode node) {
    if (auto* leaf = std::get_if<BTreeLeaf>(&node)) {
      out.insert(out.end(), std::make_move_iterator(leaf->entries.begin()),
                 std::make_move_iterator(leaf->entries.end()));
    } else {
      stack.push_back(Frame{std::move(std::get<BTreeInternal>(node)), 0});
    }
  };
  enter(std::move(root));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.node.children.size()) {
      stack.pop_back();
      continue;
    }
    // top is not used after this line, because enter may push a frame and so move those already in
    // the stack.
    const core::Bytes key = top.node.children[top.next++];
    // Live reads keep what they verified: node keys never change meaning.
    if (cache != nullptr && !include_deleted) {
      if (auto cached = cache->lookup(key)) {
        BTreeNode node = ZARN_TRY(btree_decode_node(*cached, H, 0));
        enter(std::move(node));
        continue;
      }
      auto entry = ZARN_TRY(read_node_entry(engine, key, false));
      if (!entry) return core::fail(root_not_found());
      BTreeNode node = ZARN_TRY(btree_decode_node(entry->value, H, entry->header.entry_version));
      // Inserted only after it decoded, so bytes that are no readable node do not enter the cache
      // here.
      cache->insert(key, entry->value);
      enter(std::move(node));
      continue;
    }
    // Reads that include deleted entries come here and bypass the cache, so a node that only they
    // can find is not kept for a live read.
    BTreeNode node = ZARN_TRY(read_node(engine, key, H, include_deleted));
    enter(std::move(node));
  }
  return {};
}

}  // namespace

// Writes the marker byte, the u16 count and then the contents. Equal nodes give equal bytes, which
// the node keys depend on. With H = 32, an internal node with the keys g and p takes 1 + 2 + 2 *
// (2 + 1) + 3 * 32 = 105 bytes.
core::Result<core::Bytes> btree_encode_node(const BTreeNode& node, std::size_t H) {
  core::Bytes out;
  core::ByteWriter w(out);
  if (const auto* leaf = std::get_if<BTreeLeaf>(&node)) {
    // A count that wrapped to 0 would read back as an empty leaf.
    if (leaf->entries.size() > kMaxU16)
      return core::fail(core::EngineError::invalid_input(
          fmt::format("B-tree leaf holds {} entries, more than a node can count", leaf->entries.size())));
    w.u8(kLeafMarker);
    w.u16(static_cast<std::uint16_t>(leaf->entries.size()));
    for (const auto& e : leaf->entries) ZARN_TRY(e.serialize_into(out, H));
    return out;
  }
  const auto& internal = std::get<BTreeInternal>(node);
  // Readers take exactly key count + 1 child keys of H bytes; anything else
  // would write a node that reads back as a different tree.
  if (internal.keys.size() > kMaxU16 || internal.children.size() != internal.keys.size() + 1)
    return core::fail(core::EngineError::invalid_input(fmt::format(
        "B-tree internal node with {} keys and {} children", internal.keys.size(), internal.children.size())));
  for (const auto& c : internal.children) {
    if (c.size() != H)
      return core::fail(core::EngineError::invalid_input(
          fmt::format("B-tree child key of {} bytes does not match digest length {}", c.size(), H)));
  }
  w.u8(kInternalMarker);
  w.u16(static_cast<std::uint16_t>(internal.keys.size()));
  for (const auto& k : internal.keys) {
    if (k.size() > kMaxU16)
      return core::fail(core::EngineError::invalid_input(
          fmt::format("B-tree key too long: {} bytes exceeds u16 max (65535)", k.size())));
    w.u16(static_cast<std::uint16_t>(k.size()));
    w.bytes(core::as_bytes(k));
  }
  for (const auto& c : internal.children) w.bytes(c);
  return out;
}

// Accepts nodes only. The empty value, which is a valid flat listing, is an error here, and so is
// a listing that starts with a file or directory record, so callers must tell the two forms apart
// first.
core::Result<BTreeNode> btree_decode_node(core::ByteView bytes, std::size_t H, std::uint8_t version) {
  if (version != 0) return core::fail(core::EngineError::invalid_entry_version(version));
  if (bytes.empty()) return core::fail(core::EngineError::corrupt(0, "Empty B-tree node data"));
  switch (bytes[0]) {
    case kLeafMarker:
      return ZARN_TRY(decode_leaf(bytes, H));
    case kInternalMarker:
      return ZARN_TRY(decode_internal(bytes, H));
    default:
      return core::fail(core::EngineError::corrupt(0, fmt::format("Unknown B-tree node type: 0x{:02x}", bytes[0])));
  }
}

// Gives the key btree_store_node would use for this node, without storing anything.
core::Result<core::Bytes> btree_node_hash(const BTreeNode& node, std::size_t H, std::uint16_t alg) {
  if (alg != storage::kBlake3HashAlgorithm) return core::fail(core::EngineError::invalid_hash_algorithm(alg));
  const core::Bytes bytes = ZARN_TRY(btree_encode_node(node, H));
  return prefixed_key(kNodeKeyPrefix, bytes, alg);
}

// The key follows from the encoded bytes, so storing an unchanged node again arrives at the same
// key, while a changed one goes under a new key beside the old.
core::Result<core::Bytes> btree_store_node(storage::StorageEngine& engine, const BTreeNode& node, std::size_t H,
                                           std::uint16_t alg, std::uint8_t flags) {
  if (alg != storage::kBlake3HashAlgorithm) return core::fail(core::EngineError::invalid_hash_algorithm(alg));
  const core::Bytes bytes = ZARN_TRY(btree_encode_node(node, H));
  core::Bytes key = ZARN_TRY(prefixed_key(kNodeKeyPrefix, bytes, alg));
  ZARN_TRY(engine.store_entry(kDirectoryIndex, key, bytes, flags, storage::kCompressionNone));
  return key;
}

// Works from the bottom up: the sorted entries are cut into leaves, then the keys are grouped
// level by level until one is left, the root's. An empty directory still gets a root, a leaf
// without entries.
core::Result<core::Bytes> btree_build(storage::StorageEngine& engine, std::vector<ChildEntry> children,
                                      std::size_t H, std::uint16_t alg, std::uint8_t flags) {
  std::stable_sort(children.begin(), children.end(), name_less);
  if (children.empty()) return btree_store_node(engine, BTreeLeaf{}, H, alg, flags);

  std::vector<core::Bytes> keys;
  std::vector<std::string> separators;
  for (std::size_t e = 0; e < children.size(); e += kBTreeLeafCapacity) {
    const std::size_t m = std::min(children.size(), e + kBTreeLeafCapacity);
    BTreeLeaf leaf;
    leaf.entries.assign(std::make_move_iterator(children.begin() + static_cast<std::ptrdiff_t>(e)),
                        std::make_move_iterator(children.begin() + static_cast<std::ptrdiff_t>(m)));
    // The first leaf adds no separator, so three leaves give two, one fewer than keys, as
    // btree_build_level expects. The name is copied because the leaf is still to be stored with
    // it.
    if (e > 0) separators.push_back(leaf.entries.front().name);
    core::Bytes key = ZARN_TRY(btree_store_node(engine, leaf, H, alg, flags));
    keys.push_back(std::move(key));
  }
  while (keys.size() > 1) ZARN_TRY(btree_build_level(engine, keys, separators, H, alg, flags));
  return std::move(keys.front());
}

// Uses a batch of its own, so the new nodes reach the engine in one call, and none do if the
// insert fails before that.
core::Result<BTreeRoot> btree_insert(storage::StorageEngine& engine, core::ByteView root_bytes,
                                     const ChildEntry& child, std::size_t H, std::uint16_t alg, std::uint8_t flags) {
  storage::EntryBatch batch;
  BTreeRoot result = ZARN_TRY(btree_insert_many(engine, root_bytes, std::span(&child, 1), H, alg, flags, batch));
  ZARN_TRY(engine.store_batch(std::move(batch)));
  return result;
}

// Applies the children in order, so the last of several with the same name wins. Nothing is stored
// here: the new nodes, the root among them, are only queued, and the returned key can be relied on
// once the caller has stored batch.
core::Result<BTreeRoot> btree_insert_many(const storage::StorageEngine& engine, core::ByteView root_bytes,
                                          std::span<const ChildEntry> children, std::size_t H, std::uint16_t alg,
                                          std::uint8_t flags, storage::EntryBatch& batch) {
  BTreeNode decoded = ZARN_TRY(btree_decode_node(root_bytes, H, 0));
  BTreeRoot result;
  if (children.empty()) {
    result.bytes = core::Bytes(root_bytes.begin(), root_bytes.end());
    result.key = ZARN_TRY(prefixed_key(kNodeKeyPrefix, result.bytes, alg));
    return result;
  }
  auto root = std::make_unique<WorkNode>(std::move(decoded));
  // root is passed as the owning pointer because a split at the top replaces it; the code below
  // must use the new one.
  for (const ChildEntry& child : children) ZARN_TRY(insert_below(engine, root, child, H));
  // Queued only once every node encoded: a failed call leaves the batch as it was.
  storage::EntryBatch nodes;
  result.bytes = ZARN_TRY(encode_changed(*root, H, alg, flags, nodes));
  result.key = root->key;
  for (storage::BatchEntry& e : nodes.take()) batch.push(e.entry_type, std::move(e.key), std::move(e.value), e.flags);
  return result;
}

// Returns the new root's key, or none when the last entry is gone. Small nodes are not merged with
// their neighbours: a node goes only when it is empty or when a removal leaves it with a single
// child.
core::Result<std::optional<core::Bytes>> btree_remove(storage::StorageEngine& engine, core::ByteView root_key,
                                                      std::string_view name, std::size_t H, std::uint16_t alg,
                                                      std::uint8_t flags) {
  // Walk down to the leaf, then store the rewritten nodes bottom-up.
  struct Step {
    BTreeInternal node;
    std::size_t index;
  };
  std::vector<Step> path;
  BTreeNode node = ZARN_TRY(read_node(engine, root_key, H, false));
  while (auto* internal = std::get_if<BTreeInternal>(&node)) {
    const std::size_t index = child_index(*internal, name);
    // internal points into node, so the child is read and the step saved before node is
    // overwritten.
    BTreeNode next = ZARN_TRY(read_node(engine, internal->children[index], H, false));
    path.push_back(Step{std::move(*internal), index});
    node = std::move(next);
  }
  auto& leaf = std::get<BTreeLeaf>(node);
  btree_leaf_remove(leaf, name);
  std::optional<core::Bytes> result;
  if (!leaf.entries.empty()) result = ZARN_TRY(btree_store_node(engine, leaf, H, alg, flags));

  while (!path.empty()) {
    Step step = std::move(path.back());
    path.pop_back();
    BTreeInternal& parent = step.node;
    if (result) {
      parent.children[step.index] = std::move(*result);
      result = ZARN_TRY(btree_store_node(engine, parent, H, alg, flags));
      continue;
    }
    // The child became empty: drop it with the separator that bounded it.
    if (!parent.keys.empty()) {
      // The separator to the child's right goes, or for the last child the one to its left. With
      // keys g and p, dropping child 0 removes g, and dropping child 1 or 2 removes p. A node
      // without keys must not get here, since index - 1 would wrap for its child 0.
      const std::size_t k = step.index < parent.keys.size() ? step.index : step.index - 1;
      parent.keys.erase(parent.keys.begin() + static_cast<std::ptrdiff_t>(k));
    }
    parent.children.erase(parent.children.begin() + static_cast<std::ptrdiff_t>(step.index));
    if (parent.children.size() == 1) {
      // The remaining child takes the parent's place under the key it is already stored with.
      // Branches may then differ in depth, which the walks allow, as each node's marker tells
      // whether it is a leaf.
      result = std::move(parent.children.front());
    } else if (parent.children.size() > 1) {
      // With no child left neither case applies: result stays empty, and the next parent up drops
      // this node in turn.
      result = ZARN_TRY(btree_store_node(engine, parent, H, alg, flags));
    }
  }
  return result;
}

// Starts from root bytes the caller already holds, so only the nodes below the root are looked up
// in the cache or the engine.
core::Result<std::vector<ChildEntry>> btree_load_entries(core::ByteView root_bytes,
                                                         const storage::StorageEngine& engine, std::size_t H,
                                                         bool include_deleted, DirCache* cache) {
  BTreeNode root = ZARN_TRY(btree_decode_node(root_bytes, H, 0));
  std::vector<ChildEntry> out;
  ZARN_TRY(collect_below(engine, std::move(root), H, include_deleted, cache, out));
  return out;
}

// Starts from a key, which may name any node: one below the root gives the entries of that branch
// alone. The starting node is read from the engine too, and no cache is used.
core::Result<std::vector<ChildEntry>> btree_collect(const storage::StorageEngine& engine, core::ByteView node_key,
                                                    std::size_t H, bool include_deleted) {
  BTreeNode node = ZARN_TRY(read_node(engine, node_key, H, include_deleted));
  std::vector<ChildEntry> out;
  ZARN_TRY(collect_below(engine, std::move(node), H, include_deleted, nullptr, out));
  return out;
}

}  // namespace zarndb::tree
