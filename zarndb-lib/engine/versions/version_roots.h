#pragma once
// Which root hashes the engine knows as versions: HEAD, a root HEAD held
// since the engine was opened, and the roots of the snapshots and forks.
// Reading at a version accepts nothing else: any other hash names a listing
// somewhere inside a tree, and a walk from it would reach paths under names
// that are not theirs (the listing of /.zarndb-system/config read as a root
// gives its records as /jwt_signing_key and so on).

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/versions/versions_state.h"

namespace zarndb::versions {

// Snapshot and fork roots come from a set kept in the database's versions
// state and rebuilt only after a snapshot or fork record changed, so a lookup
// costs a few hash probes. Thread-safe.
[[nodiscard]] core::Result<bool> is_version_root(VersionsHandle versions, core::ByteView root);

}  // namespace zarndb::versions
