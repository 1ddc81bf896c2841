/*
 * Wraps database files so that the first failed sync on one of them blocks later changes to all
 * files sharing the same latch. Files opened through the wrapped opener, and their duplicates,
 * hold that latch jointly. Writes, truncates and syncs consult it before reaching the inner file,
 * and a failing sync sets it.
 */
#include "zarndb-lib/engine/storage/sync_failure.h"

#include <utility>

#include "zarndb-lib/core/forwarding_file.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::storage {

namespace {

constexpr std::string_view kLog = "zarndb::engine::storage_engine";

// A database file under the latch: reads pass, changes stop once a sync failed.
class LatchedFile final : public core::ForwardingFile {
 public:
  LatchedFile(std::unique_ptr<core::File> inner, std::shared_ptr<SyncFailureLatch> latch)
      : ForwardingFile(std::move(inner)), latch_(std::move(latch)) {}

  core::Status write_all_at(core::ByteView data, std::uint64_t offset) override {
    ZARN_TRY(latch_->check());
    return inner_->write_all_at(data, offset);
  }
  core::Status sync() override {
    ZARN_TRY(latch_->check());
    auto synced = inner_->sync();
    // The caller of this sync gets the original error too; later calls stop at the check above
    // without reaching the inner file.
    if (!synced) latch_->record(synced.error());
    return synced;
  }
  void start_writeback(std::uint64_t offset, std::uint64_t length) override {
    // There is no status to return here, so a set latch just drops the request.
    if (!latch_->failed()) inner_->start_writeback(offset, length);
  }
  core::Status truncate(std::uint64_t length) override {
    ZARN_TRY(latch_->check());
    return inner_->truncate(length);
  }
  core::Result<std::unique_ptr<core::File>> duplicate() override {
    auto dup = ZARN_TRY(inner_->duplicate());
    // The copy must share this latch, or writes through it would still pass after a failure here.
    return std::unique_ptr<core::File>(std::make_unique<LatchedFile>(std::move(dup), latch_));
  }

 private:
  std::shared_ptr<SyncFailureLatch> latch_;
};

}  // namespace

std::optional<core::EngineError> SyncFailureLatch::failure() const {
  if (!failed()) return std::nullopt;
  core::MutexLock lock(mu_);
  return error_;
}

core::Status SyncFailureLatch::check() const {
  if (!failed()) return {};
  core::MutexLock lock(mu_);
  // Dereferencing is sound because record() fills error_ before it raises the flag.
  return core::fail(*error_);
}

void SyncFailureLatch::record(const core::EngineError& error) {
  {
    core::MutexLock lock(mu_);
    // The first error wins; a concurrent second failure returns here and logs nothing.
    if (error_) return;
    error_ = error;
    failed_.store(true, std::memory_order_release);
  }
  logging::error(kLog, "Database sync failed: " + error.message() +
                           ". Every later write fails until the database is opened again.");
}

core::FileOpener SyncFailureLatch::wrap(core::FileOpener opener) {
  // The opener holds a shared reference, so the latch must already be owned by a shared_ptr when
  // wrap() is called.
  return [latch = shared_from_this(), opener = std::move(opener)](
             const std::filesystem::path& path, core::OpenMode mode) -> core::Result<std::unique_ptr<core::File>> {
    auto file = ZARN_TRY(opener(path, mode));
    return std::unique_ptr<core::File>(std::make_unique<LatchedFile>(std::move(file), latch));
  };
}

}  // namespace zarndb::storage
