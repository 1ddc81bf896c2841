#pragma once
// Opening a database for the tree: the engine's opening count leaves the file
// and directory counters at 0; these fill them from the live tree.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/core/file.h"

namespace zarndb::storage {
class StorageEngine;
}

namespace zarndb::tree {

struct LiveTreeCount {
  std::uint64_t files = 0;
  std::uint64_t directories = 0;
};

// Walks from dir:/ (bounded depth), counting each file and directory once.
[[nodiscard]] core::Result<LiveTreeCount> count_live_tree(const storage::StorageEngine& engine);
// Sets files/directories from count_live_tree; a failure logs the warning
// "count_live_tree failed at startup; live file/dir counts default to 0" and
// leaves them 0.
void initialize_tree_counters(storage::StorageEngine& engine);
// After an import: the six entity counts and write_buffer_depth from a fresh
// count, byte totals and activity counters kept.
void refresh_counters(storage::StorageEngine& engine);

// StorageEngine::open / create followed by initialize_tree_counters; an open
// first flags the system entries that older writers left unflagged.
[[nodiscard]] core::Result<std::shared_ptr<storage::StorageEngine>> open_database(
    const std::filesystem::path& path, const core::FileOpener& opener = core::default_file_opener());
[[nodiscard]] core::Result<std::shared_ptr<storage::StorageEngine>> create_database(
    const std::filesystem::path& path, const core::FileOpener& opener = core::default_file_opener());

}  // namespace zarndb::tree
