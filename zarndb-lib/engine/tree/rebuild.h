#pragma once
// Re-deriving directory listings from the index (the directory half of
// `zarndb verify --repair`).

#include <cstdint>

#include "zarndb-lib/core/error.h"

namespace zarndb::tree {

class DirectoryOps;

// Number of paths re-propagated. Uses only the latest file: version of each
// path, skips paths whose latest state is deleted, and lists only content keys.
[[nodiscard]] core::Result<std::uint64_t> rebuild_dirs_from_kv(DirectoryOps& ops);

}  // namespace zarndb::tree
