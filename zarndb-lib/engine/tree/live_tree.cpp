/*
 * Counts the files and directories reachable from the root listing and fills the engine's counters
 * with the result. count_live_tree reads one listing at a time, counts its children and queues the
 * subdirectories. Both counter functions go through tree_count_or_zero, which turns a failed walk
 * into zero counts and a warning, so neither reports an error. They set totals rather than add
 * increments. The startup function can also sum file sizes, while the refresh takes the remaining
 * counts from the KV view.
 */
#include "zarndb-lib/engine/tree/live_tree.h"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zarndb-lib/engine/kv/kv_kind.h"
#include "zarndb-lib/engine/storage/engine_counters.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/binary_utils.h"
#include "zarndb-lib/engine/tree/btree.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/file_record.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/engine/tree/system_flags.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::tree {

namespace {

using storage::Counter;

// The listing bytes stored under `key`, following a hard link (an H-byte value
// naming the listing's content key). nullopt when the key or its target is absent.
core::Result<std::optional<StoredEntry>> read_listing(TreeHandle tree, core::ByteView key, std::size_t H) {
  const storage::StorageEngine& engine = tree.engine();
  auto entry = ZARN_TRY(engine.get_entry(key));
  // Absent entries and listings stored directly under the key are returned as they are; only a
  // value of H bytes is followed as a link.
  if (!entry || entry->value.size() != H) return entry;
  if (auto cached = tree.state().dir_cache.lookup(entry->value)) {
    entry->value = std::move(*cached);
    return entry;
  }
  // The result is not put in the directory cache: this is a plain get_entry, and the cache holds
  // only listings that were read verified or written by the engine itself.
  return engine.get_entry(entry->value);
}

core::Result<std::vector<ChildEntry>> decode_children(const storage::StorageEngine& engine, const StoredEntry& entry,
                                                      std::size_t H) {
  const core::Bytes& v = entry.value;
  if (v.empty()) return std::vector<ChildEntry>{};
  if (v[0] > 1) return parse_child_entries(v, H, entry.header.entry_version);
  // Deleted entries are left out, so they do not reach the count.
  return btree_load_entries(v, engine, H, false);
}

// A directory already counted whose children are still to be visited. It owns its listing bytes,
// so memory grows with the number of directories waiting on the stack.
struct PendingDir {
  std::string path;
  std::size_t depth = 0;  // number of segments of `path`
  StoredEntry listing;
};

}  // namespace

core::Result<LiveTreeCount> count_live_tree(TreeHandle tree) {
  const storage::StorageEngine& engine = tree.engine();
  const std::uint16_t alg = engine.hash_algorithm();
  const std::size_t H = storage::hash_length(alg);
  const core::Bytes root_key = ZARN_TRY(dir_path_key("/", alg));
  auto root = ZARN_TRY(read_listing(tree, root_key, H));
  LiveTreeCount count;
  // A missing or empty root counts as an empty tree, not as a failure.
  if (!root || root->value.empty()) return count;

  // Depth-first with an explicit stack: a hostile or damaged tree cannot
  // exhaust the thread's stack.
  std::vector<PendingDir> stack;
  stack.push_back(PendingDir{"/", 0, std::move(*root)});
  bool depth_warned = false;
  while (!stack.empty()) {
    // Moved out before the pop destroys the element. A reference into the stack would not do,
    // since the push_back below may also reallocate it.
    PendingDir dir = std::move(stack.back());
    stack.pop_back();
    auto children = ZARN_TRY(decode_children(engine, dir.listing, H));
    // A listing that names a child twice still holds one path: count it once.
    std::unordered_set<std::string> seen;
    for (ChildEntry& child : children) {
      // Unlike filter_live_children, which skips such a child, an unknown type fails the whole
      // count, so no partial total is returned.
      if (child.entry_type < 1 || child.entry_type > 8) {
        return core::fail(core::EngineError::invalid_entry_type(child.entry_type));
      }
      // Comes before the name is recorded, so a symlink does not use up the name of a file or
      // directory listed after it.
      if (child.entry_type != kChildFile && child.entry_type != kChildDirectory) continue;
      if (!seen.insert(child.name).second) continue;
      if (child.entry_type == kChildFile) {
        ++count.files;
        continue;
      }
      ++count.directories;
      const std::size_t depth = dir.depth + 1;
      // The root has depth 0 and "/a" depth 1. A directory at depth kMaxDirectoryDepth has been
      // counted above, but its listing is not read. This also ends the descent if listings refer
      // back to each other.
      if (depth >= kMaxDirectoryDepth) {
        // Nothing may live below this level; a listing that claims so is not followed.
        if (!depth_warned) {
          logging::warn(kTreeLogTarget, "Directory tree deeper than the depth limit; not counted below it",
                        {logging::field("path", child_path(dir.path, child.name)),
                         logging::field("max_depth", kMaxDirectoryDepth)});
          depth_warned = true;
        }
        continue;
      }
      auto listing = ZARN_TRY(read_listing(tree, child.hash, H));
      if (!listing || listing->value.empty()) continue;  // counted, contents unknown
      stack.push_back(PendingDir{child_path(dir.path, child.name), depth, std::move(*listing)});
    }
  }
  return count;
}

namespace {

LiveTreeCount tree_count_or_zero(TreeHandle tree) {
  auto count = count_live_tree(tree);
  if (count) return *count;
  logging::warn(kTreeLogTarget, "count_live_tree failed at startup; live file/dir counts default to 0",
                {logging::field("error", count.error().message())});
  return LiveTreeCount{};
}

// Sum of the sizes of the latest version of every live path: only entries
// stored under their own file: key, so older versions and copies under content
// or identity keys are not added again.
std::uint64_t live_logical_data(const storage::StorageEngine& engine) {
  auto view = engine.kv_view();
  if (!view) return 0;
  const std::uint16_t alg = engine.hash_algorithm();
  const std::size_t H = storage::hash_length(alg);
  std::uint64_t total = 0;
  for (const kv::KvEntry& e : view->entries_of_kind(static_cast<std::uint8_t>(kv::KvKind::FileRecord))) {
    // Entries that cannot be read or decoded are passed over, so the sum covers the readable
    // records.
    auto entry = engine.get_entry(e.key);
    if (!entry || !*entry) continue;
    auto record = FileRecord::deserialize((*entry)->value, H, (*entry)->header.entry_version);
    if (!record) continue;
    auto key = file_path_key(record->path, alg);
    // Rebuilds the path key from the record's own path. A copy stored under a content or identity
    // key has a different key and is dropped here.
    if (!key || *key != e.key) continue;
    total += record->total_size;
  }
  return total;
}

}  // namespace

void initialize_tree_counters(TreeHandle tree) {
  storage::StorageEngine& engine = tree.engine();
  auto counters = engine.counters();
  if (!counters) return;
  LiveTreeCount count = tree_count_or_zero(tree);
  counters->set(Counter::Files, count.files);
  counters->set(Counter::Directories, count.directories);
  // The sum reads and decodes the file records one by one, so it runs only on request; otherwise
  // LogicalData is not touched here.
  if (storage::EngineCounters::full_count_requested()) {
    counters->set(Counter::LogicalData, live_logical_data(engine));
  }
}

void refresh_counters(TreeHandle tree) {
  storage::StorageEngine& engine = tree.engine();
  auto counters = engine.counters();
  if (!counters) return;
  auto view = engine.kv_view();
  // Without a KV view these counts are set to 0 instead of keeping their previous values.
  auto live = [&](kv::KvKind kind) -> std::uint64_t {
    return view ? view->count_live(static_cast<std::uint8_t>(kind)) : 0;
  };
  LiveTreeCount count = tree_count_or_zero(tree);
  counters->set(Counter::Files, count.files);
  counters->set(Counter::Directories, count.directories);
  counters->set(Counter::Symlinks, live(kv::KvKind::Symlink));
  counters->set(Counter::Chunks, live(kv::KvKind::Chunk));
  counters->set(Counter::Snapshots, live(kv::KvKind::Snapshot));
  counters->set(Counter::Forks, live(kv::KvKind::Fork));
  counters->set(Counter::WriteBufferDepth, 0);
}

}  // namespace zarndb::tree
