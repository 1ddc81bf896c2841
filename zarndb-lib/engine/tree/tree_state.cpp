#include "zarndb-lib/engine/tree/tree_state.h"

#include "zarndb-lib/core/random.h"

namespace zarndb::tree {

// A random seed per database, so the cache's layout cannot be steered from outside.
TreeState::TreeState() : dir_cache(core::random_u64()) {}

}  // namespace zarndb::tree
