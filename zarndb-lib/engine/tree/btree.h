#pragma once
// Directory B-trees for listings above 255 children. Nodes are immutable
// DirectoryIndex entries keyed by BLAKE3("btree:" + node bytes).
//
// Leaf:     0 | count u16 | ChildEntry records (sorted by name, byte order)
// Internal: 1 | key count u16 | keys (u16 len + bytes) | key count + 1 child keys (H each)
// Bulk-built leaves hold up to 40 entries, internal nodes up to 78 children;
// inserts split a leaf at 40 entries and an internal node at 77 keys.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/tree/binary_utils.h"

namespace zarndb::storage {
class EntryBatch;
class StorageEngine;
}

namespace zarndb::tree {

class DirCache;

inline constexpr std::size_t kBTreeLeafCapacity = 40;
inline constexpr std::size_t kBTreeInternalChildren = 78;
inline constexpr std::size_t kBTreeInternalSplitKeys = 77;

struct BTreeLeaf {
  std::vector<ChildEntry> entries;
  friend bool operator==(const BTreeLeaf&, const BTreeLeaf&) = default;
};
struct BTreeInternal {
  std::vector<std::string> keys;
  std::vector<core::Bytes> children;  // keys.size() + 1
  friend bool operator==(const BTreeInternal&, const BTreeInternal&) = default;
};
using BTreeNode = std::variant<BTreeLeaf, BTreeInternal>;

[[nodiscard]] core::Result<core::Bytes> btree_encode_node(const BTreeNode& node, std::size_t H);
[[nodiscard]] core::Result<BTreeNode> btree_decode_node(core::ByteView bytes, std::size_t H, std::uint8_t version);
[[nodiscard]] core::Result<core::Bytes> btree_node_hash(const BTreeNode& node, std::size_t H, std::uint16_t alg);
// Writes the node entry; returns its key. `flags` is the entry header's flags
// byte of every node a call writes (the system flag for a system directory).
[[nodiscard]] core::Result<core::Bytes> btree_store_node(storage::StorageEngine& engine, const BTreeNode& node,
                                                         std::size_t H, std::uint16_t alg, std::uint8_t flags = 0);

// Root key of a new tree of `children` (any order, unique names).
[[nodiscard]] core::Result<core::Bytes> btree_build(storage::StorageEngine& engine, std::vector<ChildEntry> children,
                                                    std::size_t H, std::uint16_t alg, std::uint8_t flags = 0);
struct BTreeRoot {
  core::Bytes key;
  core::Bytes bytes;
};
// Upsert by name; every changed node is written in one batch.
[[nodiscard]] core::Result<BTreeRoot> btree_insert(storage::StorageEngine& engine, core::ByteView root_bytes,
                                                   const ChildEntry& child, std::size_t H, std::uint16_t alg,
                                                   std::uint8_t flags = 0);
// Upserts every child in order, as many btree_insert calls would, but queues
// on `batch` only the nodes the final tree holds: each node on the paths the
// children share is written once.
[[nodiscard]] core::Result<BTreeRoot> btree_insert_many(const storage::StorageEngine& engine,
                                                        core::ByteView root_bytes,
                                                        std::span<const ChildEntry> children, std::size_t H,
                                                        std::uint16_t alg, std::uint8_t flags,
                                                        storage::EntryBatch& batch);
// New root key, or nullopt when the tree became empty.
[[nodiscard]] core::Result<std::optional<core::Bytes>> btree_remove(storage::StorageEngine& engine,
                                                                    core::ByteView root_key, std::string_view name,
                                                                    std::size_t H, std::uint16_t alg,
                                                                    std::uint8_t flags = 0);
// Every entry, in name order. Nodes are read verified; with a cache, live
// reads take nodes from it and keep the ones they read there.
[[nodiscard]] core::Result<std::vector<ChildEntry>> btree_load_entries(core::ByteView root_bytes,
                                                                       const storage::StorageEngine& engine,
                                                                       std::size_t H, bool include_deleted,
                                                                       DirCache* cache = nullptr);
[[nodiscard]] core::Result<std::vector<ChildEntry>> btree_collect(const storage::StorageEngine& engine,
                                                                  core::ByteView node_key, std::size_t H,
                                                                  bool include_deleted);

}  // namespace zarndb::tree
