#pragma once
// What the versions layer keeps for one open database beside the tree's
// state, and the handle through which its reads reach both.
//
// The per-database object above the engine (database::Database) owns one
// VersionsState per open database; the versions layer receives a
// VersionsHandle and never names that owner. Copied freely (three pointers),
// valid while its database is open. It is a TreeHandle as well.

#include <cstdint>
#include <limits>

#include "zarndb-lib/core/thread_annotations.h"
#include "zarndb-lib/engine/storage/gc_tracker.h"
#include "zarndb-lib/engine/tree/tree_state.h"

namespace zarndb::versions {

// The roots of the snapshot and fork records as of one record generation of
// the engine (version_roots.cpp).
struct PinnedRoots {
  core::Mutex mu;
  std::uint64_t generation GUARDED_BY(mu) = std::numeric_limits<std::uint64_t>::max();  // never built
  storage::KeySet roots GUARDED_BY(mu);
};

struct VersionsState {
  PinnedRoots pinned_roots;
};

class VersionsHandle : public tree::TreeHandle {
 public:
  VersionsHandle(tree::TreeHandle tree, VersionsState& state) : tree::TreeHandle(tree), versions_(&state) {}

  VersionsState& versions_state() const { return *versions_; }

 private:
  VersionsState* versions_;
};

}  // namespace zarndb::versions
