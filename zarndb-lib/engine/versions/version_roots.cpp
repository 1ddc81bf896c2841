/*
 * Tests a hash against the known version roots, cheapest test first: HEAD, then the roots the
 * engine reports as held by HEAD, then the cached snapshot and fork roots. Only the last step
 * takes the cache's mutex, which stays held through a rebuild so that concurrent lookups wait for
 * one result.
 */
#include "zarndb-lib/engine/versions/version_roots.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/versions/version_manager.h"

namespace zarndb::versions {

core::Result<bool> is_version_root(VersionsHandle versions, core::ByteView root) {
  if (root.empty()) return false;
  const storage::StorageEngine& engine = versions.engine();
  const core::Bytes head = engine.head_hash();
  if (std::ranges::equal(head, root)) return true;
  if (engine.held_as_head(root)) return true;

  PinnedRoots& pinned = versions.versions_state().pinned_roots;
  core::MutexLock lock(pinned.mu);
  // Read before the records: a change made while they are read shows as a
  // new generation at the next lookup.
  const std::uint64_t generation = engine.version_record_generation();
  if (generation != pinned.generation) {
    std::vector<SnapshotInfo> snapshots = ZARN_TRY(read_snapshot_records(engine));
    std::vector<ForkInfo> forks = ZARN_TRY(read_fork_records(engine));
    storage::KeySet roots;
    for (SnapshotInfo& s : snapshots) roots.insert(std::move(s.root_hash));
    for (ForkInfo& f : forks) roots.insert(std::move(f.root_hash));
    // Reached only after both record reads succeeded; a failed read leaves the old set and
    // generation, so the next lookup tries again.
    pinned.roots = std::move(roots);
    pinned.generation = generation;
  }
  return pinned.roots.contains(core::Bytes(root.begin(), root.end()));
}

}  // namespace zarndb::versions
