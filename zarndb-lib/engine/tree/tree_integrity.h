#pragma once
// The directory-tree sections of the integrity check and their repairs, over
// the report the engine's log check fills.

#include <string>

#include "zarndb-lib/engine/storage/integrity.h"
#include "zarndb-lib/engine/tree/tree_state.h"

namespace zarndb::tree {

// check_integrity plus the tree walks (missing children, stale directory keys).
storage::IntegrityReport check_tree_integrity(TreeHandle tree, const std::string& path);
// apply_integrity_repairs plus the directory rebuild and stale-key repairs.
storage::IntegrityReport apply_tree_repairs(TreeHandle tree, const std::string& path);
// The same repairs on `checked`, the report of a check_tree_integrity of this
// database after which nothing was written (a second check would repeat it).
storage::IntegrityReport apply_tree_repairs(TreeHandle tree, storage::IntegrityReport checked);

}  // namespace zarndb::tree
