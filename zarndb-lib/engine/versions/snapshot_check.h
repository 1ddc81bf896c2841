#pragma once
// The snapshot section of the integrity check: every snapshot's tree walked
// as garbage collection marks it, each one naming an entry the log lacks
// listed as broken.

#include "zarndb-lib/engine/storage/integrity.h"

namespace zarndb::storage {
class StorageEngine;
}

namespace zarndb::versions {

// Fills snapshots_checked and broken_snapshots ("{name}: {n} missing
// references, first {line}"); reads only.
void check_snapshot_integrity(const storage::StorageEngine& engine, storage::IntegrityReport& report);

}  // namespace zarndb::versions
