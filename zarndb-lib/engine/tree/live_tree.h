#pragma once
// The tree's counts of an open database: the engine's opening count leaves
// the file and directory counters at 0; these fill them from the live tree.

#include <cstdint>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/tree/tree_state.h"

namespace zarndb::tree {

struct LiveTreeCount {
  std::uint64_t files = 0;
  std::uint64_t directories = 0;
};

// Walks from dir:/ (bounded depth), counting each file and directory once.
[[nodiscard]] core::Result<LiveTreeCount> count_live_tree(TreeHandle tree);
// Sets files/directories from count_live_tree; a failure logs the warning
// "count_live_tree failed at startup; live file/dir counts default to 0" and
// leaves them 0.
void initialize_tree_counters(TreeHandle tree);
// After an import: the six entity counts and write_buffer_depth from a fresh
// count, byte totals and activity counters kept.
void refresh_counters(TreeHandle tree);

}  // namespace zarndb::tree
