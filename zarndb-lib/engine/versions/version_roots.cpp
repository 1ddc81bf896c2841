#include "zarndb-lib/engine/versions/version_roots.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/versions/version_manager.h"

namespace zarndb::versions {

namespace {

// The roots of the snapshot and fork records as of one record generation.
struct PinnedRoots {
  std::mutex mu;
  std::uint64_t generation = std::numeric_limits<std::uint64_t>::max();  // never built
  storage::KeySet roots;
};

PinnedRoots& pinned_roots_of(const storage::StorageEngine& engine) {
  return *static_cast<PinnedRoots*>(engine.layer_state(storage::StorageEngine::LayerSlot::Versions,
                                                       [] { return std::make_shared<PinnedRoots>(); }));
}

}  // namespace

core::Result<bool> is_version_root(const storage::StorageEngine& engine, core::ByteView root) {
  if (root.empty()) return false;
  const core::Bytes head = engine.head_hash();
  if (std::ranges::equal(head, root)) return true;
  if (engine.held_as_head(root)) return true;

  PinnedRoots& pinned = pinned_roots_of(engine);
  std::lock_guard lock(pinned.mu);
  // Read before the records: a change made while they are read shows as a
  // new generation at the next lookup.
  const std::uint64_t generation = engine.version_record_generation();
  if (generation != pinned.generation) {
    std::vector<SnapshotInfo> snapshots = ZARN_TRY(read_snapshot_records(engine));
    std::vector<ForkInfo> forks = ZARN_TRY(read_fork_records(engine));
    storage::KeySet roots;
    for (SnapshotInfo& s : snapshots) roots.insert(std::move(s.root_hash));
    for (ForkInfo& f : forks) roots.insert(std::move(f.root_hash));
    pinned.roots = std::move(roots);
    pinned.generation = generation;
  }
  return pinned.roots.contains(core::Bytes(root.begin(), root.end()));
}

}  // namespace zarndb::versions
