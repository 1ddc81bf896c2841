#pragma once
// A failed sync is final for an open database. After fdatasync fails the
// kernel may already have dropped the dirty pages it could not write, and a
// later sync that succeeds does not bring them back: carrying on would
// acknowledge writes whose earlier bytes are gone. The first failure is kept;
// from then on every write, sync and truncation of the database's files fails
// with that error, until the database is opened again.
//
// Thread-safe.

#include <atomic>
#include <memory>
#include <optional>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/core/file.h"
#include "zarndb-lib/core/thread_annotations.h"

namespace zarndb::storage {

class SyncFailureLatch : public std::enable_shared_from_this<SyncFailureLatch> {
 public:
  // The failure kept, if a sync failed.
  std::optional<core::EngineError> failure() const EXCLUDES(mu_);
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // Fails with the kept error once a sync has failed.
  [[nodiscard]] core::Status check() const EXCLUDES(mu_);
  // `opener` whose files report their sync failures here and obey the latch.
  core::FileOpener wrap(core::FileOpener opener);
  // Keeps `error` unless a failure is kept already (logged once).
  void record(const core::EngineError& error) EXCLUDES(mu_);

 private:
  std::atomic<bool> failed_{false};
  mutable core::Mutex mu_;
  std::optional<core::EngineError> error_ GUARDED_BY(mu_);
};

}  // namespace zarndb::storage
