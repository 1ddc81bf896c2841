/*
 * Reads the live snapshot records and runs garbage collection's own reference walk from each root,
 * adding one line to the report for a snapshot with anything missing.
 */
#include "zarndb-lib/engine/versions/snapshot_check.h"

#include <fmt/format.h>

#include "zarndb-lib/engine/versions/gc.h"
#include "zarndb-lib/engine/versions/version_manager.h"

namespace zarndb::versions {

void check_snapshot_integrity(const storage::StorageEngine& engine, storage::IntegrityReport& report) {
  auto snapshots = read_snapshot_records(engine);
  if (!snapshots) {
    // A single undecodable record fails the whole read, so no snapshot is counted or walked then.
    report.broken_snapshots.push_back("snapshot records unreadable: " + snapshots.error().message());
    return;
  }
  for (const SnapshotInfo& snapshot : *snapshots) {
    ++report.snapshots_checked;
    const std::vector<std::string> missing = gc_missing_references(engine, snapshot.root_hash);
    if (!missing.empty())
      report.broken_snapshots.push_back(
          fmt::format("{}: {} missing references, first {}", snapshot.name, missing.size(), missing.front()));
  }
}

}  // namespace zarndb::versions
