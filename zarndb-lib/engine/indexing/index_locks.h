#pragma once
// One lock per configuration directory, shared by the pipeline and the
// cleanup of one database: each holds it from loading that directory's index
// files until it has saved them, so neither overwrites the other's change.
// Code holding one of these locks never waits for another.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "zarndb-lib/core/thread_annotations.h"

namespace zarndb::indexing {

class IndexLocks {
 public:
  // The directory's lock (made on first use, kept while the set lives).
  std::shared_ptr<core::Mutex> for_directory(std::string_view dir);

 private:
  core::Mutex mu_;
  std::map<std::string, std::shared_ptr<core::Mutex>, std::less<>> locks_ GUARDED_BY(mu_);
};

}  // namespace zarndb::indexing
