#include "zarndb-lib/engine/storage/storage_engine.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/core/random.h"
#include "zarndb-lib/engine/kv/disk_kv_store.h"
#include "zarndb-lib/engine/kv/kv_kind.h"
#include "zarndb-lib/engine/kv/kv_stages.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::storage {

namespace {

constexpr std::string_view kLog = "zarndb::engine::storage_engine";

core::Bytes copy_of(core::ByteView b) { return core::Bytes(b.begin(), b.end()); }

// Values at least this long are hashed outside the writer lock.
constexpr std::size_t kHashOutsideLockBytes = 4096;

core::Status check_lengths(core::ByteView key, core::ByteView value) {
  if (key.size() > kMaxKeyLength) {
    return core::fail(core::EngineError::invalid_input(
        fmt::format("key length {} exceeds maximum {} bytes", key.size(), kMaxKeyLength)));
  }
  if (value.size() > kMaxValueLength) {
    return core::fail(core::EngineError::invalid_input(
        fmt::format("value length {} exceeds maximum {} bytes", value.size(), kMaxValueLength)));
  }
  return {};
}

// Depth of the write transactions of this thread: their reads see what is
// staged but not yet durable (the writer's own reply waits for a later flush).
thread_local std::uint32_t t_transaction_depth = 0;

core::Status check_entry_type(std::uint8_t entry_type) {
  // The scanner refuses other codes, so an entry of one could never be
  // recovered from the log.
  if (!is_valid_entry_type(entry_type)) return core::fail(core::EngineError::invalid_entry_type(entry_type));
  return {};
}

}  // namespace

// --- assembly ---

StorageEngine::StorageEngine(std::filesystem::path path, core::FileOpener opener, const core::Clock& clock,
                             std::shared_ptr<SyncFailureLatch> latch, DatabaseLock lock,
                             std::unique_ptr<AppendWriter> writer, std::unique_ptr<kv::DiskKVStore> store,
                             VoidManager voids, std::uint16_t hash_algorithm)
    : path_(std::move(path)),
      sync_latch_(std::move(latch)),
      opener_(std::move(opener)),
      clock_(&clock),
      hash_algorithm_(hash_algorithm),
      lock_file_(std::move(lock)),
      writer_(std::move(writer)),
      kv_store_(std::move(store)),
      kv_view_(kv_store_->view_cell()),
      void_manager_(std::move(voids)),
      counters_(EngineCounters::zeroed()),
      gc_(core::random_u64()),
      held_heads_(0, SeededBytesHash{core::random_u64()}) {
  // What the file holds when it is opened counts as durable.
  durable_end_.store(writer_->append_offset(), std::memory_order_relaxed);
  durable_head_ = writer_->header().head_hash;
  // Inserts go on while a full write buffer's pages are written and synced.
  kv_store_->set_background_flush(true);
}

// The last holder is gone: nothing else can hold a lock of the engine.
StorageEngine::~StorageEngine() NO_THREAD_SAFETY_ANALYSIS {
  if (shutdown_on_drop_ && !failed_.load()) {
    (void)shutdown();
  } else if (kv_store_) {
    // Leave the file as the open found it: the store's own drop would flush
    // its buffered entries into the pages.
    kv_store_->clear_write_buffer();
  }
}

// --- durability ---

void StorageEngine::timer_tick() {
  // After a failed sync nothing may be written; the failure was logged once.
  if (failed_.load(std::memory_order_acquire) || sync_latch_->failed()) return;
  if (!kv_mu_.try_lock()) return;
  {
    core::MutexLock kv_lock(kv_mu_, std::adopt_lock);
    // A burst that ended with a frozen buffer: its pages go into the views.
    if (auto s = kv_store_->collect_flushed(); !s) {
      logging::warn(kLog, fmt::format("Timer page flush failed: {}", s.error().message()));
    }
    if (kv_store_->hot_log_size() == 0) return;
  }
  // The log's sync runs without the writer lock: appends and the group
  // commit's header writes go on meanwhile (the handle lives as long as the
  // engine). A busy writer lock still skips it, as a writer then syncs soon.
  core::File* log = nullptr;
  if (writer_mu_.try_lock()) {
    WriterLock writer_lock(writer_mu_, std::adopt_lock);
    log = &writer_->write_handle();
  }
  if (log) {
    if (auto s = log->sync(); !s) {
      logging::warn(kLog, fmt::format("Timer WAL sync failed: {}", s.error().message()));
    }
  }
  std::uint64_t entry_count = 0;
  std::uint64_t hot_tail_offset = 0;
  if (!kv_mu_.try_lock()) return;
  {
    core::MutexLock kv_lock(kv_mu_, std::adopt_lock);
    if (kv_store_->hot_log_size() == 0) return;
    // With the log's handle at hand the image is synced after the KV mutex
    // is given up: a writer waiting for the mutex would wait for the disk. A
    // header that names the image syncs before its slot write, so the image
    // is durable before any header names it either way.
    if (auto s = log ? kv_store_->save_hot_tail_unsynced() : kv_store_->save_hot_tail(); !s) {
      logging::warn(kLog, fmt::format("Timer flush failed: {}", s.error().message()));
    }
    entry_count = kv_store_->entry_count();
    hot_tail_offset = kv_store_->hot_tail_offset();
  }
  if (log) {
    if (auto s = log->sync(); !s) {
      logging::warn(kLog, fmt::format("Timer flush failed: {}", s.error().message()));
    }
  }
  if (!writer_mu_.try_lock()) return;
  WriterLock writer_lock(writer_mu_, std::adopt_lock);
  // An online expansion may have moved the hot tail since the values were read;
  // re-read them when the KV mutex is free (writer then KV is the lock order).
  if (kv_mu_.try_lock()) {
    core::MutexLock kv_lock(kv_mu_, std::adopt_lock);
    entry_count = kv_store_->entry_count();
    hot_tail_offset = kv_store_->hot_tail_offset();
  }
  FileHeader header = writer_->header();
  header.entry_count = entry_count;
  header.hot_tail_offset = hot_tail_offset;
  if (auto s = write_header(std::move(header), false); !s) {
    logging::warn(kLog, fmt::format("Timer header update failed: {}", s.error().message()));
  }
}

core::Status StorageEngine::shutdown() {
  if (auto failed = check_writable(); !failed) {
    // After a failed flush nothing more is written: the file keeps the last
    // durable header, and the reopen recovers from it.
    core::MutexLock kv_lock(kv_mu_);
    kv_store_->clear_write_buffer();
    return failed;
  }
  logging::info(kLog, "Shutting down storage engine...");
  if (auto failed = sync_latch_->check(); !failed) {
    // A clean-looking header over pages the kernel may have dropped would
    // hide the loss from the next open: nothing is written.
    logging::error(kLog, fmt::format("Storage engine not flushed: an earlier sync failed: {}",
                                     failed.error().message()));
    return failed;
  }
  core::Status first;
  auto keep_first = [&first](const core::Status& s) {
    if (!s && first) first = s;
  };

  {
    core::MutexLock kv_lock(kv_mu_);
    // Pages are rewritten before the hot tail: make the hot tail current first.
    core::Status flushed = kv_store_->write_buffer_size() > 0 ? kv_store_->save_hot_tail_forced() : core::Status{};
    if (flushed) flushed = kv_store_->flush();
    if (!flushed) logging::error(kLog, fmt::format("KV flush failed during shutdown: {}", flushed.error().message()));
    keep_first(flushed);
    // Forced: a clean stop always leaves a hot tail at the offset the header
    // names, even when no entry was logged since the last hot-tail write.
    auto saved = kv_store_->save_hot_tail_forced();
    if (!saved) {
      logging::error(kLog, fmt::format("Hot file flush failed during shutdown: {}", saved.error().message()));
    }
    keep_first(saved);
  }

  std::uint64_t entry_count = 0;
  std::uint64_t hot_tail_offset = 0;
  {
    core::MutexLock kv_lock(kv_mu_);
    entry_count = kv_store_->entry_count();
    hot_tail_offset = kv_store_->hot_tail_offset();
  }

  {
    WriterLock writer_lock(writer_mu_);
    FileHeader header = writer_->header();
    header.entry_count = entry_count;
    header.hot_tail_offset = hot_tail_offset;
    auto updated = write_header(std::move(header), false);
    if (!updated) {
      logging::error(kLog, fmt::format("Header update failed during shutdown: {}", updated.error().message()));
    }
    keep_first(updated);
    auto synced = writer_->sync();
    if (!synced) logging::error(kLog, fmt::format("WAL sync failed during shutdown: {}", synced.error().message()));
    keep_first(synced);
  }

  logging::info(kLog, "Storage engine shutdown complete");
  return first;
}

// --- writes ---

core::Result<std::uint64_t> StorageEngine::store_entry(std::uint8_t entry_type, core::ByteView key,
                                                       core::ByteView value, std::uint8_t flags,
                                                       std::uint8_t compression, const core::Hash* given_digest) {
  ZARN_TRY(check_writable());
  ZARN_TRY(check_entry_type(entry_type));
  ZARN_TRY(check_lengths(key, value));
  const std::uint32_t header_size = static_cast<std::uint32_t>(entry_header_size(hash_algorithm_));
  const std::uint32_t needed = static_cast<std::uint32_t>(header_size + key.size() + value.size());
  // Long values are hashed before the writer lock is taken, so concurrent
  // writers (chunk uploads) hash in parallel and readers wait less.
  std::optional<core::Hash> digest;
  if (given_digest == nullptr && value.size() >= kHashOutsideLockBytes) {
    digest = ZARN_TRY(compute_entry_hash(entry_type, key, value, hash_algorithm_));
  }
  const core::Hash* digest_ptr = given_digest != nullptr ? given_digest : digest ? &*digest : nullptr;

  std::uint64_t offset = 0;
  std::optional<std::uint64_t> pending;
  // Starting the writeback of a long value takes the kernel a while (block
  // allocation, the device queue): done after the locks, so writers queued
  // behind this one do not wait for it.
  WritebackRange writeback;
  core::File* writeback_file = nullptr;
  {
    WriterLock writer_lock(writer_mu_);
    core::MutexLock kv_lock(kv_mu_);

    std::optional<FreeRange> free_range;
    {
      WriterLock voids_lock(voids_mu_);
      free_range = void_manager_.take_best_fit(needed);
    }

    std::uint32_t total_length = 0;
    if (free_range) {
      const auto [range_offset, range_size] = *free_range;
      const std::uint32_t rest = range_size - needed;
      // A rest too small for a void entry is given to the entry itself, so no
      // loose bytes stay behind it.
      const std::uint32_t padded = rest > 0 && rest < header_size ? range_size : 0;
      auto written =
          writer_->write_into_void(range_offset, entry_type, key, value, flags, compression, padded, digest_ptr,
                                   &writeback);
      if (!written) {
        WriterLock voids_lock(voids_mu_);
        if (rest >= header_size) void_manager_.erase(range_offset + needed);
        void_manager_.insert(range_offset, range_size);
        return core::fail(written.error());
      }
      total_length = *written;
      offset = range_offset;
      void_written_since_header_ = true;
      const std::uint64_t ticket = note_write();
      {
        core::MutexLock commit_lock(commit_mu_);
        undurable_voids_.emplace_back(range_offset, ticket);
        undurable_void_count_.store(undurable_voids_.size(), std::memory_order_release);
      }
      if (rest >= header_size) {
        // The rest stays free; a void entry over it keeps a scan from reading
        // the stale bytes there as entries.
        if (auto s = writer_->write_void_entry(range_offset + needed, rest); !s) {
          logging::warn(kLog, fmt::format("Failed to write void entry over free rest: {}", s.error().message()),
                        {logging::field("offset", range_offset + needed), logging::field("size", rest)});
        }
      }
    } else {
      auto appended =
          ZARN_TRY(writer_->append_entry(entry_type, key, value, flags, compression, digest_ptr, &writeback));
      offset = appended.first;
      total_length = appended.second;
      note_write();
    }

    kv_store_->raise_hot_tail_offset(writer_->append_offset());
    if (free_range) {
      // Before the insert, which may write the hot tail.
      ReaderLock voids_lock(voids_mu_);
      kv_store_->set_voids(void_manager_.list());
      counters()->set(Counter::VoidSpace, void_manager_.total_bytes());
      counters()->set(Counter::VoidCount, void_manager_.count());
    }
    ZARN_TRY(prepare_inserts(1));
    std::optional<kv::KvLocation> before;
    if (recording_changes()) before = kv_view_->load()->locate_including_deleted(key);
    ZARN_TRY(kv_store_->insert(
        kv::KvEntry{copy_of(key), offset, total_length, kv::kind_for_entry_type(entry_type)}));
    if (recording_changes())
      note_index_change(key, before, kv::KvLocation{offset, total_length, kv::kind_for_entry_type(entry_type)});
    note_kind_changed(kv::kind_for_entry_type(entry_type));
    // Before the writer lock goes: the collector's removal takes it, so it
    // never sees this entry unrecorded.
    gc_.record(key);
    counters()->set(Counter::WriteBufferDepth, kv_store_->write_buffer_size());
    pending = kv_store_->take_pending_expansion();
    // The handle lives as long as the engine; the hint goes out after the locks.
    writeback_file = &writer_->write_handle();
  }

  if (writeback.length > 0) writeback_file->start_writeback(writeback.offset, writeback.length);
  run_pending_expansion(pending);
  return offset;
}

core::Result<std::uint64_t> StorageEngine::store_entry_with_kind(std::uint8_t entry_type, core::ByteView key,
                                                                 core::ByteView value, std::uint8_t kind) {
  ZARN_TRY(check_writable());
  ZARN_TRY(check_entry_type(entry_type));
  ZARN_TRY(check_lengths(key, value));
  WriterLock writer_lock(writer_mu_);
  core::MutexLock kv_lock(kv_mu_);
  auto [offset, total_length] = ZARN_TRY(writer_->append_entry(entry_type, key, value, 0, 0));
  note_write();
  kv_store_->raise_hot_tail_offset(writer_->append_offset());
  ZARN_TRY(prepare_inserts(1));
  std::optional<kv::KvLocation> before;
  if (recording_changes()) before = kv_view_->load()->locate_including_deleted(key);
  ZARN_TRY(kv_store_->insert(kv::KvEntry{copy_of(key), offset, total_length, kind}));
  if (recording_changes()) note_index_change(key, before, kv::KvLocation{offset, total_length, kind});
  note_kind_changed(kind);
  gc_.record(key);
  counters()->set(Counter::WriteBufferDepth, kv_store_->write_buffer_size());
  return offset;
}

core::Status StorageEngine::mark_deleted(core::ByteView key) {
  ZARN_TRY(check_writable());
  core::MutexLock kv_lock(kv_mu_);
  const auto located = kv_view_->load()->locate_including_deleted(key);
  if (!kv_store_->set_flags(key, kv::kDeletedFlag)) {
    return core::fail(core::EngineError::not_found(fmt::format("Entry not found for hash: {}", core::to_hex(key))));
  }
  if (located) {
    note_kind_changed(located->kind());
    kv::KvLocation after = *located;
    after.type_flags |= kv::kDeletedFlag;
    note_index_change(key, located, after);
  }
  return {};
}

bool StorageEngine::is_marked_deleted(core::ByteView key) const {
  auto location = kv_view_->load()->locate_including_deleted(key);
  return location && location->deleted();
}

core::Status StorageEngine::release_range(std::uint64_t offset, std::uint32_t size) {
  ZARN_TRY(check_writable());
  WriterLock writer_lock(writer_mu_);
  core::MutexLock kv_lock(kv_mu_);
  // Only bytes of the entry log can be freed: a range found before an online
  // expansion may now lie inside the grown index block.
  const FileHeader& h = writer_->header();
  const std::uint64_t log_start = std::max(kHeaderAreaSize, h.kv_block_offset + h.kv_block_length);
  if (offset < log_start || offset + size > writer_->append_offset()) {
    return core::fail(core::EngineError::invalid_input(
        fmt::format("range [{}, {}) is not inside the entry log [{}, {})", offset, offset + size, log_start,
                    writer_->append_offset())));
  }
  ZARN_TRY(writer_->write_void_entry(offset, size));
  note_write();
  std::vector<FreeRange> list;
  std::uint64_t total = 0;
  {
    WriterLock voids_lock(voids_mu_);
    void_manager_.insert(offset, size);
    list = void_manager_.list();
    total = void_manager_.total_bytes();
  }
  const std::size_t count = list.size();
  kv_store_->set_voids(std::move(list));
  counters()->set(Counter::VoidSpace, total);
  counters()->set(Counter::VoidCount, count);
  return {};
}

core::Status StorageEngine::write_header(FileHeader header, bool synced) {
  ZARN_TRY(check_writable());
  header.updated_at = std::max(header.updated_at, writer_->last_timestamp());
  // A flush's slot write may be in flight; with the writer lock held no new
  // one starts, so this write lands after it.
  wait_for_header_io();
  // Every change so far was made under the writer lock: this write (which
  // syncs before its slot write) covers all of them.
  const std::uint64_t covered = write_ticket_.load(std::memory_order_acquire);
  const std::uint64_t end = writer_->append_offset();
  // The in-memory header keeps an unsettled HEAD; the one written does not.
  core::Bytes staged_head = header.head_hash;
  const bool unsettled = !unsettled_heads_.empty();
  if (unsettled) header.head_hash = settled_head_;
  auto written =
      synced ? writer_->update_header_synced(std::move(header)) : writer_->update_header(std::move(header));
  if (unsettled && written) {
    FileHeader kept = writer_->header();
    kept.head_hash = std::move(staged_head);
    writer_->stage_header(std::move(kept));
  }
  core::MutexLock commit_lock(commit_mu_);
  if (!written) {
    // Staged changes whose writers wait for durability: none of them may
    // become durable later.
    if (durable_ticket_ < staged_ticket_) {
      failure_ = written.error();
      failed_.store(true, std::memory_order_release);
      // Readers are shown the last durable HEAD again.
      FileHeader kept = writer_->header();
      kept.head_hash = durable_head_;
      writer_->stage_header(std::move(kept));
      unsettled_heads_.clear();
      commit_cv_.notify_all();
    }
    return written;
  }
  durable_head_ = writer_->header().head_hash;
  if (!unsettled_heads_.empty()) durable_head_ = settled_head_;
  // Its first sync covered a header a flush round left unsynced.
  pending_header_.reset();
  mark_durable(covered, end);
  commit_cv_.notify_all();
  void_written_since_header_ = false;
  return {};
}

core::Status StorageEngine::persist_timestamps_before_flush(std::size_t inserts) {
  if (!void_written_since_header_ || !kv_store_->flush_due(inserts)) return {};
  return write_header(writer_->header(), false);
}

core::Status StorageEngine::save_hot_tail_before_flush(std::size_t inserts) {
  if (!kv_store_->flush_due(inserts)) return {};
  const std::size_t buffered = kv_store_->write_buffer_size();
  // Every insert is logged, only new keys are buffered: with at least as many
  // logged as buffered entries the inserts reach the hot-log threshold (and
  // write the hot tail, free ranges included) no later than the flush.
  if (kv_store_->hot_log_size() >= buffered) return {};
  // The page write syncs before its first page.
  return kv_store_->save_hot_tail_forced_unsynced();
}

core::Status StorageEngine::keep_hot_tail_current(std::uint64_t before_first, std::uint64_t before_last) {
  // A hot tail written at the log end after the batch was appended but before
  // its last entry was indexed names a log it does not fully describe; an open
  // trusts it, so it is written again. One the last insert wrote is current.
  const std::uint64_t now = kv_store_->hot_tail_images();
  if (now == before_first || now != before_last) return {};
  // Unsynced: only a header write (which syncs first) or a page write (the
  // same) relies on it.
  return kv_store_->save_hot_tail_forced_unsynced();
}

core::Status StorageEngine::prepare_inserts(std::size_t inserts) {
  // A frozen buffer's finished page write is taken in first, so that the
  // checks below see whether these inserts start the next one.
  ZARN_TRY(kv_store_->collect_flushed());
  ZARN_TRY(persist_timestamps_before_flush(inserts));
  return save_hot_tail_before_flush(inserts);
}

void StorageEngine::run_pending_expansion(std::optional<std::uint64_t> target_stage) {
  if (!target_stage) return;
  if (auto s = expand_kv_online(*target_stage); !s) {
    logging::error(kLog, fmt::format("Online KV expansion failed: {}. Will retry on next overflow.",
                                     s.error().message()));
  }
}

// --- batches, transactions, HEAD, backup info ---

core::Result<std::vector<std::uint64_t>> StorageEngine::store_batch(EntryBatch batch) {
  ZARN_TRY(sync_latch_->check());
  if (batch.empty()) return std::vector<std::uint64_t>{};
  return store_batch_locked(std::move(batch), std::nullopt);
}

core::Result<std::vector<std::uint64_t>> StorageEngine::store_batch_with_head(EntryBatch batch,
                                                                              core::ByteView head) {
  ZARN_TRY(sync_latch_->check());
  if (batch.empty()) {
    ZARN_TRY(set_head_hash(head));
    return std::vector<std::uint64_t>{};
  }
  return store_batch_locked(std::move(batch), head);
}

core::Result<std::vector<std::uint64_t>> StorageEngine::store_batch_locked(EntryBatch batch,
                                                                           std::optional<core::ByteView> head) {
  ZARN_TRY(check_writable());
  std::vector<BatchEntry> entries = batch.take();
  for (const BatchEntry& e : entries) {
    ZARN_TRY(check_entry_type(e.entry_type));
    ZARN_TRY(check_lengths(e.key, e.value));
  }
  std::vector<std::uint64_t> offsets;
  offsets.reserve(entries.size());
  std::vector<std::uint32_t> lengths;
  lengths.reserve(entries.size());
  std::optional<std::uint64_t> pending;
  std::uint64_t ticket = 0;
  std::uint64_t logged = 0;
  {
    WriterLock writer_lock(writer_mu_);
    core::MutexLock kv_lock(kv_mu_);
    {
      // Back to back, in as few writes as the gathering bound allows.
      auto placed = writer_->append_entries(entries);
      kv_store_->raise_hot_tail_offset(writer_->append_offset());
      if (!placed) return core::fail(placed.error());
      for (const auto& [offset, total_length] : *placed) {
        offsets.push_back(offset);
        lengths.push_back(total_length);
      }
    }
    logged = note_write();
    const std::uint64_t images = kv_store_->hot_tail_images();
    ZARN_TRY(prepare_inserts(entries.size()));
    // Recorded while the writer lock is held: readers of these keys (the
    // collector's recheck among them) wait for the inserts below.
    gc_.record(entries);
    std::uint64_t before_last = images;
    const bool record = recording_changes();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      before_last = kv_store_->hot_tail_images();
      std::optional<kv::KvLocation> before;
      if (record) {
        before = kv_view_->load()->locate_including_deleted(entries[i].key);
        note_index_change(entries[i].key, before, kv::KvLocation{offsets[i], lengths[i], entries[i].kind});
      }
      ZARN_TRY(kv_store_->insert(kv::KvEntry{std::move(entries[i].key), offsets[i], lengths[i], entries[i].kind}));
      note_kind_changed(entries[i].kind);
    }
    ZARN_TRY(keep_hot_tail_current(images, before_last));
    if (head) {
      FileHeader header = writer_->header();
      remember_held_head(header.head_hash);
      const core::Bytes previous = header.head_hash;
      header.head_hash = copy_of(*head);
      header.hot_tail_offset = writer_->append_offset();
      // Written by the next flush, outside this lock (see group_commit.cpp).
      ticket = stage_header(std::move(header));
      track_head_stage(previous, writer_->header().head_hash, ticket);
    }
    counters()->set(Counter::WriteBufferDepth, kv_store_->write_buffer_size());
    pending = kv_store_->take_pending_expansion();
  }
  run_pending_expansion(pending);
  if (ticket != 0) {
    ZARN_TRY(await_ticket(ticket));
  } else {
    // Listings HEAD does not name (the system directories) are durable before
    // a tree write under group commit answers, too.
    join_open_group(logged);
  }
  return offsets;
}

void StorageEngine::begin_bulk_load(BulkLoadOptions options) {
  core::MutexLock kv_lock(kv_mu_);
  kv_store_->set_bulk_load(true, options.expected_entries);
  bulk_load_discarded_on_crash_ = options.discarded_on_crash;
}

core::Status StorageEngine::end_bulk_load() {
  std::uint64_t stage = 0;
  std::uint64_t fitting = 0;
  {
    core::MutexLock kv_lock(kv_mu_);
    stage = kv_store_->stage();
    fitting = kv::kv_stage_for_entries(kv_store_->entry_count(), kv::digest_length(hash_algorithm_));
  }
  // Grown once to the stage the whole load fits, which places the buffered
  // entries with the rest, instead of one stage per overflowing flush.
  if (fitting > stage) ZARN_TRY(expand_kv_online(fitting));
  std::optional<std::uint64_t> pending;
  {
    WriterLock writer_lock(writer_mu_);
    core::MutexLock kv_lock(kv_mu_);
    kv_store_->set_bulk_load(false);
    const bool discarded_on_crash = std::exchange(bulk_load_discarded_on_crash_, false);
    // As before any flush: the timestamps in the header, the hot tail listing
    // every buffered entry, then the pages.
    ZARN_TRY(write_header(writer_->header(), false));
    if (!discarded_on_crash) ZARN_TRY(kv_store_->save_hot_tail_forced());
    ZARN_TRY(kv_store_->flush_after_bulk_load());
    counters()->set(Counter::WriteBufferDepth, kv_store_->write_buffer_size());
    pending = kv_store_->take_pending_expansion();
  }
  if (pending) ZARN_TRY(expand_kv_online(*pending));
  return {};
}

bool StorageEngine::in_transaction() { return t_transaction_depth > 0; }

void StorageEngine::begin_transaction() {
  ++t_transaction_depth;
  gc_.transaction_began();
  core::MutexLock kv_lock(kv_mu_);
  kv_store_->set_transaction_depth(kv_store_->transaction_depth() + 1);
}

void StorageEngine::end_transaction() {
  if (t_transaction_depth > 0) --t_transaction_depth;
  if (t_transaction_depth == 0) {
    if (const std::uint64_t settled = settle_heads_of_thread(); settled != 0) join_open_group(settled);
  }
  gc_.transaction_ended();
  core::MutexLock kv_lock(kv_mu_);
  const std::uint32_t depth = kv_store_->transaction_depth();
  kv_store_->set_transaction_depth(depth == 0 ? 0 : depth - 1);
  if (depth <= 1 && !sync_latch_->failed()) {
    // Not synced here: the tree write's group commit waits for a flush whose
    // first sync covers it (its ticket is taken after the write).
    const bool writes = kv_store_->hot_log_size() > 0;
    auto s = kv_store_->save_hot_tail_unsynced();
    if (writes && s) join_open_group(write_ticket_.fetch_add(1, std::memory_order_acq_rel) + 1);
    if (!s) {
      logging::warn(kLog, fmt::format("Failed to flush hot buffer after transaction: {}", s.error().message()));
    }
  }
}

core::Bytes StorageEngine::head_hash() const {
  core::Bytes head;
  std::uint64_t staged = 0;
  {
    ReaderLock lock(writer_mu_);
    if (t_transaction_depth == 0 && !unsettled_heads_.empty()) {
      // An operation in flight: what it has moved is not HEAD yet.
      head = settled_head_;
      staged = settled_ticket_;
    } else {
      head = writer_->header().head_hash;
      staged = staged_ticket_;
    }
  }
  // A reader outside a write transaction is shown HEAD only once it is
  // durable; a failed flush leaves it to the writes, which report it.
  if (t_transaction_depth == 0 && staged != 0) (void)const_cast<StorageEngine*>(this)->wait_durable(staged);
  return head;
}

core::Status StorageEngine::set_head_hash(core::ByteView head) {
  ZARN_TRY(check_writable());
  std::uint64_t ticket = 0;
  {
    WriterLock lock(writer_mu_);
    FileHeader header = writer_->header();
    remember_held_head(header.head_hash);
    const core::Bytes previous = header.head_hash;
    header.head_hash = copy_of(head);
    ZARN_TRY(name_current_hot_tail(header));
    ticket = stage_header(std::move(header));
    track_head_stage(previous, writer_->header().head_hash, ticket);
  }
  return await_ticket(ticket);
}

core::Status StorageEngine::name_current_hot_tail(FileHeader& header) {
  core::MutexLock kv_lock(kv_mu_);
  // Entries written into free ranges since the last hot-tail write did not
  // overwrite it, and the pages do not know them yet: a header naming the old
  // image would make them unreachable after a crash.
  ZARN_TRY(kv_store_->save_hot_tail_forced());
  header.entry_count = kv_store_->entry_count();
  header.hot_tail_offset = kv_store_->hot_tail_offset();
  return {};
}

core::Status StorageEngine::write_header_naming_current_hot_tail(FileHeader header) {
  ZARN_TRY(name_current_hot_tail(header));
  return write_header(std::move(header), true);
}

void StorageEngine::remember_held_head(const core::Bytes& old_head) {
  if (old_head.empty()) return;
  core::MutexLock lock(held_heads_mu_);
  if (!held_heads_.insert(old_head).second) return;
  held_heads_order_.push_back(old_head);
  if (held_heads_order_.size() > kHeldHeadsKept) {
    held_heads_.erase(held_heads_order_.front());
    held_heads_order_.pop_front();
  }
}

bool StorageEngine::held_as_head(core::ByteView root) const {
  const core::Bytes key = copy_of(root);
  core::MutexLock lock(held_heads_mu_);
  return held_heads_.contains(key);
}

void StorageEngine::note_kind_changed(std::uint8_t kind) {
  const std::uint8_t k = kind & kv::kKindMask;
  if (k == std::uint8_t(kv::KvKind::Snapshot) || k == std::uint8_t(kv::KvKind::Fork)) {
    version_record_generation_.fetch_add(1, std::memory_order_acq_rel);
  }
}

core::Result<std::uint64_t> StorageEngine::add_entry_flags(const std::vector<core::Bytes>& keys,
                                                           std::uint8_t flags) {
  ZARN_TRY(check_writable());
  std::uint64_t changed = 0;
  WriterLock writer_lock(writer_mu_);
  const std::shared_ptr<const kv::KvReadView> view = kv_view_->load();
  for (const core::Bytes& key : keys) {
    const auto located = view->locate_including_deleted(key);
    if (!located) continue;
    StoredEntry entry = ZARN_TRY(read_indexed_entry(key, located->offset, located->total_length, false));
    if ((entry.header.flags & flags) == flags) continue;
    const std::uint8_t byte = entry.header.flags | flags;
    ZARN_TRY(writer_->write_handle().write_all_at(core::ByteView(&byte, 1), located->offset + kEntryFlagsOffset));
    ++changed;
  }
  if (changed > 0) ZARN_TRY(writer_->sync());
  return changed;
}

BackupInfo StorageEngine::backup_info() const {
  ReaderLock lock(writer_mu_);
  const FileHeader& h = writer_->header();
  return BackupInfo{h.backup_type, h.base_hash, h.target_hash};
}

core::Status StorageEngine::set_backup_info(std::uint8_t backup_type, core::ByteView base_hash,
                                            core::ByteView target_hash) {
  ZARN_TRY(check_writable());
  WriterLock lock(writer_mu_);
  FileHeader header = writer_->header();
  header.backup_type = backup_type;
  header.base_hash = copy_of(base_hash);
  header.target_hash = copy_of(target_hash);
  return write_header_naming_current_hot_tail(std::move(header));
}

// --- reads ---

core::Result<StoredEntry> StorageEngine::read_indexed_entry(core::ByteView key, std::uint64_t offset,
                                                            std::uint32_t total_length, bool verify) const {
  StoredEntry entry = ZARN_TRY(writer_->read_entry_at(offset, verify, total_length));
  if (entry.header.total_length != total_length) {
    return core::fail(core::EngineError::corrupt(
        offset, fmt::format("entry at offset {} is {} bytes long, the index says {}", offset,
                            entry.header.total_length, total_length)));
  }
  if (!std::equal(entry.key.begin(), entry.key.end(), key.begin(), key.end())) {
    return core::fail(core::EngineError::corrupt(
        offset, fmt::format("entry at offset {} holds key {} instead of {}", offset, core::to_hex(entry.key),
                            core::to_hex(key))));
  }
  return entry;
}

core::Result<std::optional<StoredEntry>> StorageEngine::read_entry(core::ByteView key, bool include_deleted,
                                                                   bool verify) const {
  for (;;) {
    std::uint64_t ticket = 0;
    {
      // The lookup is made under the lock too: no write can move or reuse the
      // indexed bytes between finding the offset and reading it.
      ReaderLock lock(writer_mu_);
      std::shared_ptr<const kv::KvReadView> view = kv_view_->load();
      std::optional<kv::KvLocation> location =
          include_deleted ? view->locate_including_deleted(key) : view->locate(key);
      if (!location) return std::optional<StoredEntry>{};
      // Readers outside write transactions see no entry before it is durable:
      // a reply could otherwise show what a crash then loses.
      if (t_transaction_depth == 0) ticket = undurable_ticket(location->offset);
      if (ticket == 0) {
        StoredEntry entry = ZARN_TRY(read_indexed_entry(key, location->offset, location->total_length, verify));
        return std::optional<StoredEntry>(std::move(entry));
      }
    }
    ZARN_TRY(const_cast<StorageEngine*>(this)->wait_durable(ticket));
  }
}

core::Result<std::optional<StoredEntry>> StorageEngine::get_entry(core::ByteView key) const {
  auto result = read_entry(key, false, false);
  if (!result && logging::enabled(logging::Level::Debug, kLog)) {
    auto location = kv_view_->load()->locate(key);
    logging::debug(kLog, "get_entry: read failed at KV offset",
                   {logging::field("offset", location ? location->offset : 0),
                    logging::field("hash", core::to_hex(key.first(std::min<std::size_t>(8, key.size())))),
                    logging::field("type_flags", location ? location->type_flags : 0)});
  }
  return result;
}

core::Result<std::optional<StoredEntry>> StorageEngine::get_entry_verified(core::ByteView key) const {
  return read_entry(key, false, true);
}

core::Result<std::optional<StoredEntry>> StorageEngine::get_entry_including_deleted(core::ByteView key) const {
  return read_entry(key, true, false);
}

core::Result<std::optional<StoredEntry>> StorageEngine::read_entry_verified(core::ByteView key) const {
  return read_entry(key, true, true);
}

bool StorageEngine::has_entry(core::ByteView key) const {
  const bool found = kv_view_->load()->locate(key).has_value();
  if (found) gc_.record(key);
  return found;
}

std::optional<kv::KvEntry> StorageEngine::kv_get(core::ByteView key) const {
  std::optional<kv::KvEntry> found = kv_view_->load()->get(key);
  if (found) gc_.record(key);
  return found;
}

std::shared_ptr<const kv::KvReadView> StorageEngine::kv_view() const { return kv_view_->load(); }

core::Result<core::Bytes> StorageEngine::compute_hash(core::ByteView data) const {
  if (hash_algorithm_ != kBlake3HashAlgorithm) {
    return core::fail(core::EngineError::invalid_hash_algorithm(hash_algorithm_));
  }
  core::Hash digest = core::blake3(data);
  return core::Bytes(digest.begin(), digest.end());
}

// The guard holds the lock shared until it goes (see WriterReadGuard).
WriterReadGuard StorageEngine::read_writer() const NO_THREAD_SAFETY_ANALYSIS {
  return WriterReadGuard(writer_mu_, *writer_);
}

}  // namespace zarndb::storage
