#pragma once
// The handle through which the system store's cached reads and their
// invalidations reach one open database: its tree handle and the system's
// caches of that database (SystemCaches, single_flight_cache.h).
//
// The per-database object above the engine (database::Database) owns the
// caches; the system store receives this handle and never names that owner.
// Copied freely (three pointers), valid while its database is open. It is a
// TreeHandle as well, so everything that needs the tree alone takes it too.

#include "zarndb-lib/engine/tree/tree_state.h"

namespace zarndb::system {

struct SystemCaches;

class SystemHandle : public tree::TreeHandle {
 public:
  SystemHandle(tree::TreeHandle tree, SystemCaches& caches) : tree::TreeHandle(tree), caches_(&caches) {}

  SystemCaches& caches() const { return *caches_; }

 private:
  SystemCaches* caches_;
};

}  // namespace zarndb::system
