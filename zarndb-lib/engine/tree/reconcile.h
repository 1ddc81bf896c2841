#pragma once
// Path keys against HEAD's tree. A tree operation writes its path keys before
// the listings above them and moves HEAD last; a stop in between (a kill, a
// power loss) or an error leaves path keys that HEAD's tree does not hold. The
// tree is what was acknowledged, so the path keys are made to agree with it:
// each path reads wholly as HEAD has it, or is absent.

#include <cstdint>
#include <string>
#include <vector>

#include "zarndb-lib/core/error.h"

namespace zarndb::tree {

class DirectoryOps;

// Makes the file, directory and symlink path keys of every path given (and of
// its ancestors) name what HEAD's tree holds there. A path key HEAD does not
// hold, and a tombstone of a path HEAD still holds, is overwritten in the log
// by free space, so that no rebuild of the index finds it again. Returns the
// number of keys changed.
[[nodiscard]] core::Result<std::uint64_t> reconcile_paths(DirectoryOps& ops, std::vector<std::string> paths);

// After an open: reconciles every path named by a file record, symlink record
// or tombstone stored at or after HEAD's root listing in the log, that is
// every path an operation may have touched since the last HEAD move.
[[nodiscard]] core::Result<std::uint64_t> reconcile_paths_since_head(DirectoryOps& ops);

}  // namespace zarndb::tree
