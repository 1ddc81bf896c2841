// Group commit: writers stage their header changes in memory under the writer
// lock and wait for durability outside it. The first waiter that finds no flush
// running becomes the leader: it takes the header image under the writer lock
// and then, without any lock, syncs the log, writes the header slot and syncs
// again. Every change staged before its image is covered by that one flush
// pair; the waiters that came later find the next leader among themselves.

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::storage {

namespace {

constexpr std::string_view kLog = "zarndb::engine::storage_engine";

// The open GroupCommit scope of this thread (the outermost one).
thread_local GroupCommit* t_group = nullptr;

}  // namespace

GroupCommit::GroupCommit(StorageEngine& engine) : engine_(&engine), outer_(t_group) {
  if (outer_ == nullptr) t_group = this;
}

GroupCommit::~GroupCommit() {
  if (t_group == this) t_group = nullptr;
}

core::Status GroupCommit::finish() {
  if (t_group == this) t_group = nullptr;
  if (done_ || outer_ != nullptr) return {};
  done_ = true;
  if (ticket_ == 0) return {};
  return engine_->wait_durable(ticket_);
}

void StorageEngine::join_open_group(std::uint64_t ticket) {
  if (t_group != nullptr && t_group->engine_ == this) t_group->ticket_ = std::max(t_group->ticket_, ticket);
}

core::Status StorageEngine::await_ticket(std::uint64_t ticket) {
  if (t_group != nullptr && t_group->engine_ == this) {
    t_group->ticket_ = std::max(t_group->ticket_, ticket);
    return {};
  }
  return wait_durable(ticket);
}

std::uint64_t StorageEngine::stage_header(FileHeader header) {
  header.updated_at = std::max(header.updated_at, writer_->last_timestamp());
  writer_->stage_header(std::move(header));
  staged_ticket_ = note_write();
  return staged_ticket_;
}

core::Status StorageEngine::make_durable() { return wait_durable(write_ticket_.load(std::memory_order_acquire)); }

core::Status StorageEngine::wait_durable(std::uint64_t ticket) {
  {
    core::MutexLock lock(commit_mu_);
    for (;;) {
      if (failure_) return core::fail(*failure_);
      if (durable_ticket_ >= ticket) return {};
      if (!flushing_) break;
      commit_cv_.wait(lock);
    }
    flushing_ = true;
  }
  // The leader's image is taken after `ticket` was handed out, so it covers it.
  core::Status flushed = flush_group();
  core::MutexLock lock(commit_mu_);
  flushing_ = false;
  commit_cv_.notify_all();
  if (!flushed) return flushed;
  if (failure_) return core::fail(*failure_);
  return {};
}

core::Status StorageEngine::flush_group() {
  // After a failed sync the file is not written again.
  ZARN_TRY(sync_latch_->check());
  AppendWriter::HeaderWrite write;
  core::File* file = nullptr;
  std::uint64_t covered = 0;
  std::uint64_t end = 0;
  {
    WriterLock writer_lock(writer_mu_);
    {
      core::MutexLock lock(commit_mu_);
      if (failure_) return core::fail(*failure_);
      // A header write made under the writer lock since may already cover everything.
      if (durable_ticket_ >= write_ticket_.load(std::memory_order_acquire)) return {};
      header_io_ = true;
    }
    FileHeader header = writer_->header();
    header.updated_at = std::max(header.updated_at, writer_->last_timestamp());
    writer_->stage_header(std::move(header));
    write = writer_->begin_header_write();
    file = &writer_->write_handle();
    covered = write_ticket_.load(std::memory_order_acquire);
    end = writer_->append_offset();
  }
  // Sync, slot write, sync: the log bytes before the image are durable before
  // the header that names them.
  core::Status written = FileHeader::write_to(*file, write.image, write.current_slot);
  group_flushes_.fetch_add(1, std::memory_order_relaxed);
  core::MutexLock lock(commit_mu_);
  header_io_ = false;
  if (written) {
    mark_durable(covered, end);
  } else {
    logging::error(kLog, fmt::format("Group commit flush failed: {}; writes are refused until the database is reopened",
                                     written.error().message()));
    failure_ = written.error();
    failed_.store(true, std::memory_order_release);
  }
  commit_cv_.notify_all();
  return written;
}

void StorageEngine::mark_durable(std::uint64_t covered, std::uint64_t end) {
  durable_ticket_ = std::max(durable_ticket_, covered);
  if (end > durable_end_.load(std::memory_order_relaxed)) durable_end_.store(end, std::memory_order_release);
  const std::uint64_t ticket = durable_ticket_;
  std::erase_if(undurable_voids_, [ticket](const auto& v) { return v.second <= ticket; });
  undurable_void_count_.store(undurable_voids_.size(), std::memory_order_release);
}

void StorageEngine::wait_for_header_io() {
  core::MutexLock lock(commit_mu_);
  while (header_io_) commit_cv_.wait(lock);
}

core::Status StorageEngine::check_writable() const {
  ZARN_TRY(sync_latch_->check());
  if (!failed_.load(std::memory_order_acquire)) return {};
  core::MutexLock lock(commit_mu_);
  return core::fail(*failure_);
}

std::optional<core::EngineError> StorageEngine::commit_failure() const {
  core::MutexLock lock(commit_mu_);
  return failure_;
}

std::uint64_t StorageEngine::undurable_ticket(std::uint64_t offset) const {
  // Once a sync or a flush failed nothing becomes durable any more until the
  // database is reopened: reads go on with what the file holds.
  if (failed_.load(std::memory_order_acquire) || sync_latch_->failed()) return 0;
  const bool past_end = offset >= durable_end_.load(std::memory_order_acquire);
  if (!past_end && undurable_void_count_.load(std::memory_order_acquire) == 0) return 0;
  core::MutexLock lock(commit_mu_);
  if (past_end) {
    const std::uint64_t written = write_ticket_.load(std::memory_order_acquire);
    return written > durable_ticket_ ? written : 0;
  }
  for (const auto& [at, ticket] : undurable_voids_) {
    if (at == offset && ticket > durable_ticket_) return ticket;
  }
  return 0;
}

}  // namespace zarndb::storage
