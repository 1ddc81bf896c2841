/*
 * Hands out one shared mutex per normalised directory path; lookup and creation share mu_, so
 * concurrent first callers get the same lock.
 */
#include "zarndb-lib/engine/indexing/index_locks.h"

#include "zarndb-lib/engine/tree/paths.h"

namespace zarndb::indexing {

std::shared_ptr<core::Mutex> IndexLocks::for_directory(std::string_view dir) {
  const std::string key = tree::normalize_path(dir);
  core::MutexLock lock(mu_);
  auto it = locks_.find(key);
  if (it == locks_.end()) it = locks_.emplace(key, std::make_shared<core::Mutex>()).first;
  return it->second;
}

}  // namespace zarndb::indexing
