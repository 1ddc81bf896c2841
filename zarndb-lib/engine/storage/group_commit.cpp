// Group commit: writers stage their header changes in memory under the writer
// lock and wait for durability outside it. The first waiter that finds no flush
// running becomes the leader of a round: it takes the header image under the
// writer lock and then, without any lock, syncs and writes the header slot.
// That sync makes the log bytes the image names durable and also the header
// the previous round wrote; the next round's sync makes this one durable. A
// waiter leads rounds until its own change is durable (a lone writer: two
// rounds, two syncs); the waiters that came later find the next leader among
// themselves.

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "zarndb-lib/engine/kv/disk_kv_store.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::storage {

namespace {

constexpr std::string_view kLog = "zarndb::engine::storage_engine";

// The open GroupCommit scope of this thread (the outermost one).
thread_local GroupCommit* t_group = nullptr;
// The last HEAD move this thread staged inside a transaction: engine and stage.
thread_local std::pair<const StorageEngine*, std::uint64_t> t_head_stage{nullptr, 0};

}  // namespace

GroupCommit::GroupCommit(StorageEngine& engine) : engine_(&engine), outer_(t_group) {
  if (outer_ == nullptr) t_group = this;
}

GroupCommit::~GroupCommit() {
  if (t_group == this) t_group = nullptr;
}

GroupCommit::Acting::Acting(GroupCommit* scope) : saved_(t_group) { t_group = scope; }

GroupCommit::Acting::~Acting() { t_group = saved_; }

GroupCommit* GroupCommit::current(const StorageEngine& engine) {
  return t_group != nullptr && t_group->engine_ == &engine ? t_group : nullptr;
}

bool GroupCommit::in_operation() { return StorageEngine::in_transaction(); }

std::uint64_t GroupCommit::settle_heads(StorageEngine& engine) { return engine.settle_heads_of_thread(); }

void GroupCommit::note_change(core::ByteView key, const std::optional<kv::KvLocation>& before,
                              const kv::KvLocation& after) {
  std::string k(core::as_chars(key));
  auto [it, fresh] = change_of_.emplace(std::move(k), changes_.size());
  if (fresh) {
    changes_.push_back(Change{core::Bytes(key.begin(), key.end()), before, after});
  } else {
    changes_[it->second].after = after;
  }
}

void StorageEngine::note_index_change(core::ByteView key, const std::optional<kv::KvLocation>& before,
                                      const kv::KvLocation& after) {
  if (t_group != nullptr && t_group->engine_ == this) t_group->note_change(key, before, after);
}

bool StorageEngine::recording_changes() const { return t_group != nullptr && t_group->engine_ == this; }

void StorageEngine::abandon_heads_of_thread() {
  if (t_head_stage.first != this) return;
  const std::uint64_t stage = t_head_stage.second;
  t_head_stage = {nullptr, 0};
  WriterLock lock(writer_mu_);
  // Only while no other writer has moved HEAD on top of them.
  if (unsettled_heads_.empty() || unsettled_heads_.back().first != stage) return;
  unsettled_heads_.clear();
  FileHeader header = writer_->header();
  header.head_hash = settled_head_;
  writer_->stage_header(std::move(header));
  staged_ticket_ = settled_ticket_;
}

core::Status StorageEngine::undo_changes(std::span<const GroupCommit::Change> changes,
                                         const core::EngineError& cause) {
  {
    WriterLock writer_lock(writer_mu_);
    core::MutexLock kv_lock(kv_mu_);
    auto view = kv_view_->load();
    std::vector<core::Bytes> absent;
    for (const GroupCommit::Change& c : changes) {
      // A later writer's change of the key stays.
      if (view->locate_including_deleted(c.key) != std::optional<kv::KvLocation>(c.after)) continue;
      if (c.before) {
        ZARN_TRY(kv_store_->insert(kv::KvEntry{c.key, c.before->offset, c.before->total_length, c.before->type_flags}));
      } else {
        absent.push_back(c.key);
      }
    }
    if (!absent.empty()) kv_store_->remove_keys(absent);
  }
  // Refused input leaves a healthy file; a failed write or sync does not.
  if (!cause.is(core::EngineError::Kind::IoError)) return {};
  // What was undone in memory is still in the log: nothing more is written,
  // so that no header makes it look committed; the reopen drops or
  // reconciles it.
  core::MutexLock lock(commit_mu_);
  logging::error(kLog, fmt::format("A tree write failed midway ({}); writes are refused until the database is "
                                   "reopened",
                                   cause.message()));
  if (!failure_) failure_ = cause;
  failed_.store(true, std::memory_order_release);
  commit_cv_.notify_all();
  return {};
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
  // Waiting now makes the move durable now, inside the transaction.
  return wait_durable(std::max(ticket, settle_heads_of_thread()));
}

void StorageEngine::track_head_stage(const core::Bytes& previous, const core::Bytes& head, std::uint64_t ticket) {
  const std::uint64_t stage = ++head_stages_;
  if (!in_transaction()) {
    // Made outside any operation: it settles everything before it.
    unsettled_heads_.clear();
    settled_ticket_ = ticket;
    return;
  }
  if (unsettled_heads_.empty()) {
    settled_head_ = previous;
    settled_ticket_ = staged_ticket_;
  }
  unsettled_heads_.emplace_back(stage, head);
  t_head_stage = {this, stage};
}

std::uint64_t StorageEngine::settle_heads_of_thread() {
  if (t_head_stage.first != this) return 0;
  const std::uint64_t stage = t_head_stage.second;
  t_head_stage = {nullptr, 0};
  WriterLock lock(writer_mu_);
  // A later move settled already carries this one: durable with the header
  // naming it, not with a flush since this move that named an older HEAD.
  if (unsettled_heads_.empty() || unsettled_heads_.front().first > stage) return settled_ticket_;
  while (!unsettled_heads_.empty() && unsettled_heads_.front().first <= stage) {
    settled_head_ = std::move(unsettled_heads_.front().second);
    unsettled_heads_.pop_front();
  }
  // A flush since may have covered the moves' own tickets with the older
  // HEAD: the header write that names the settled one gets a ticket of its own.
  settled_ticket_ = note_write();
  return settled_ticket_;
}

std::uint64_t StorageEngine::stage_header(FileHeader header) {
  header.updated_at = std::max(header.updated_at, writer_->last_timestamp());
  writer_->stage_header(std::move(header));
  staged_ticket_ = note_write();
  return staged_ticket_;
}

core::Status StorageEngine::make_durable() { return wait_durable(write_ticket_.load(std::memory_order_acquire)); }

core::Status StorageEngine::wait_durable(std::uint64_t ticket) {
  core::MutexLock lock(commit_mu_);
  for (;;) {
    if (failure_) return core::fail(*failure_);
    if (durable_ticket_ >= ticket) return {};
    if (flushing_) {
      commit_cv_.wait(lock);
      continue;
    }
    // A round's image is taken after `ticket` was handed out, so it covers
    // it; the round after it makes that header durable.
    flushing_ = true;
    lock.unlock();
    core::Status flushed = flush_group();
    lock.lock();
    flushing_ = false;
    commit_cv_.notify_all();
    if (!flushed) return flushed;
  }
}

core::Status StorageEngine::flush_group() {
  // After a failed sync the file is not written again.
  ZARN_TRY(sync_latch_->check());
  AppendWriter::HeaderWrite write;
  core::File* file = nullptr;
  std::uint64_t covered = 0;
  std::uint64_t end = 0;
  bool writes_header = false;
  {
    WriterLock writer_lock(writer_mu_);
    {
      core::MutexLock lock(commit_mu_);
      if (failure_) return core::fail(*failure_);
      // A header write made under the writer lock since may already cover everything.
      const std::uint64_t promised = pending_header_ ? pending_header_->covered : durable_ticket_;
      writes_header = promised < write_ticket_.load(std::memory_order_acquire);
      if (!writes_header && !pending_header_) return {};
      header_io_ = true;
    }
    file = &writer_->write_handle();
    if (writes_header) {
      FileHeader header = writer_->header();
      header.updated_at = std::max(header.updated_at, writer_->last_timestamp());
      writer_->stage_header(std::move(header));
      write = writer_->begin_header_write();
      write.image.head_hash = head_to_write();
      covered = write_ticket_.load(std::memory_order_acquire);
      end = writer_->append_offset();
    }
  }
  // One sync serves two rounds: it makes the header the last round wrote
  // durable, and the log bytes this round's image names durable before that
  // image is written. The image itself becomes durable with the next round's
  // sync (or any header write, each of which syncs first), so under steady
  // writes each header costs one sync, not two.
  core::Status status = file->sync();
  if (status) {
    core::MutexLock lock(commit_mu_);
    if (pending_header_) {
      durable_head_ = std::move(pending_header_->head);
      mark_durable(pending_header_->covered, pending_header_->end);
      pending_header_.reset();
      commit_cv_.notify_all();
    }
  }
  if (status && writes_header) {
    write.image.write_sequence += 1;
    status = file->write_all_at(write.image.serialize(), slot_offset(1 - write.current_slot));
    group_flushes_.fetch_add(1, std::memory_order_relaxed);
  }
  if (!status) {
    // Readers are shown the last durable HEAD again before any waiter learns
    // of the failure (each then puts back its own path keys).
    WriterLock writer_lock(writer_mu_);
    FileHeader kept = writer_->header();
    {
      core::MutexLock lock(commit_mu_);
      kept.head_hash = durable_head_;
    }
    writer_->stage_header(std::move(kept));
    unsettled_heads_.clear();
  }
  core::MutexLock lock(commit_mu_);
  header_io_ = false;
  if (status) {
    if (writes_header) pending_header_ = PendingHeader{covered, end, std::move(write.image.head_hash)};
  } else {
    logging::error(kLog, fmt::format("Group commit flush failed: {}; writes are refused until the database is reopened",
                                     status.error().message()));
    // A header written but never synced may or may not be on disk: none of
    // the writes it named is reported durable.
    pending_header_.reset();
    failure_ = status.error();
    failed_.store(true, std::memory_order_release);
  }
  commit_cv_.notify_all();
  return status;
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
