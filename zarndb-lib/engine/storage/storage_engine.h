#pragma once
// StorageEngine: one open database file. It owns the file's lock, the writer of
// its entry log, the key-value index, the free ranges, the running counters and
// the garbage-collection tracking. What the layers above keep per database
// lives with them (database::Database owns it), not here.
//
// Held by std::shared_ptr; it is closed (shutdown, then the parts are released,
// the lock file last) when its last holder lets go. Background tickers hold a
// std::weak_ptr. The engine owns no threads: every call runs on its caller's
// thread. All members are thread-safe.
//
// Key lookups (has_entry, kv_get, is_marked_deleted) are lock-free: they load
// the published read view. Entry reads take the writer lock shared around the
// lookup and the positioned read, so the offset they read cannot be moved or
// reused under them; writers take it exclusively.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/core/file.h"
#include "zarndb-lib/core/thread_annotations.h"
#include "zarndb-lib/engine/kv/kv_entry.h"
#include "zarndb-lib/engine/kv/kv_read_view.h"
#include "zarndb-lib/engine/storage/append_writer.h"
#include "zarndb-lib/engine/storage/engine_counters.h"
#include "zarndb-lib/engine/storage/engine_stats.h"
#include "zarndb-lib/engine/storage/entry_batch.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/file_header.h"
#include "zarndb-lib/engine/storage/gc_tracker.h"
#include "zarndb-lib/engine/storage/group_commit.h"
#include "zarndb-lib/engine/storage/lock_file.h"
#include "zarndb-lib/engine/storage/rw_lock.h"
#include "zarndb-lib/engine/storage/sync_failure.h"
#include "zarndb-lib/engine/storage/void_manager.h"
#include "zarndb-lib/engine/storage/void_reconcile.h"

namespace zarndb::kv {
class DiskKVStore;
}

namespace zarndb::storage {

struct BackupInfo {
  std::uint8_t backup_type = 0;  // 0 ordinary, 1 full export, 2 patch export
  core::Bytes base_hash;
  core::Bytes target_hash;
  friend bool operator==(const BackupInfo&, const BackupInfo&) = default;
};

// How a bulk load treats its file.
struct BulkLoadOptions {
  // Index entries the load will write, as a guess (0: none).
  std::uint64_t expected_entries = 0;
  // The file is thrown away unless the load and the close after it complete
  // (a file made under a temporary name): the end writes no hot-tail image of
  // every loaded entry, which only an open after a crash would read.
  bool discarded_on_crash = false;
};

// Shared access to the writer (whole-log scans, the integrity check). Holds
// the writer lock shared while it lives: do not call the engine's entry reads
// or writes while holding one (shared holds do not nest, see rw_lock.h).
class WriterReadGuard {
 public:
  // Takes `lock` shared; released when the guard goes. The analysis cannot
  // follow a hold that outlives the function taking it, so this type is
  // where the shared hold is done by hand.
  WriterReadGuard(WriterPreferringRwLock& lock, const AppendWriter& writer) NO_THREAD_SAFETY_ANALYSIS
      : lock_(&lock), writer_(&writer) {
    lock_->lock_shared();
  }
  ~WriterReadGuard() NO_THREAD_SAFETY_ANALYSIS {
    if (lock_ != nullptr) lock_->unlock_shared();
  }
  WriterReadGuard(WriterReadGuard&& other) noexcept : lock_(other.lock_), writer_(other.writer_) {
    other.lock_ = nullptr;
  }
  WriterReadGuard(const WriterReadGuard&) = delete;
  WriterReadGuard& operator=(const WriterReadGuard&) = delete;
  WriterReadGuard& operator=(WriterReadGuard&&) = delete;
  const AppendWriter& operator*() const { return *writer_; }
  const AppendWriter* operator->() const { return writer_; }

 private:
  WriterPreferringRwLock* lock_;
  const AppendWriter* writer_;
};

class StorageEngine {
 public:
  // --- lifecycle ---

  // Each takes the clock every time the engine and the layers above it stamp
  // comes from; it must outlive the engine.

  // Makes a new database at `path` (which must not exist) under its lock file.
  [[nodiscard]] static core::Result<std::shared_ptr<StorageEngine>> create(
      const std::filesystem::path& path, const core::FileOpener& opener = core::default_file_opener(),
      const core::Clock& clock = core::system_clock());
  // Opens an existing database, recovering from an unclean stop; refuses a
  // patch export (PatchDatabase) without changing the file.
  [[nodiscard]] static core::Result<std::shared_ptr<StorageEngine>> open(
      const std::filesystem::path& path, const core::FileOpener& opener = core::default_file_opener(),
      const core::Clock& clock = core::system_clock());
  // As open, patch exports included (the patch importer reads them).
  [[nodiscard]] static core::Result<std::shared_ptr<StorageEngine>> open_allowing_patch(
      const std::filesystem::path& path, const core::FileOpener& opener = core::default_file_opener(),
      const core::Clock& clock = core::system_clock());

  // Runs shutdown (its result ignored), then releases the parts; the lock file last.
  ~StorageEngine();
  StorageEngine(const StorageEngine&) = delete;
  StorageEngine& operator=(const StorageEngine&) = delete;

  // Makes recent writes durable without ever waiting for a lock: while index
  // entries wait for the hot tail, syncs the log, writes the hot tail and
  // rewrites the header; busy steps are skipped until the next tick.
  void timer_tick();
  // Flushes the index into its pages, writes the hot tail, rewrites the header
  // and syncs, waiting for each lock. Every step runs even after a failure; the
  // first failure of the index flush, the hot-tail write, the header write or
  // the sync is returned. May run any number of times. After a failed sync it
  // writes nothing and returns that failure.
  [[nodiscard]] core::Status shutdown();
  // The first failed sync of the database's file since it was opened (at a
  // tick, in a write or in a shutdown). Once there is one, every write of the
  // engine fails with it until the database is opened again (see
  // sync_failure.h).
  std::optional<core::EngineError> sync_failure() const { return sync_latch_->failure(); }

  // --- writes ---

  // Stores one entry (into the best-fitting free range, else at the log end)
  // and indexes it under `key` with the kind of entry_type. Returns its offset.
  // `given_digest`, when set, is compute_entry_hash of these very bytes with the
  // database's algorithm, worked out by a caller that had time for it first.
  [[nodiscard]] core::Result<std::uint64_t> store_entry(std::uint8_t entry_type, core::ByteView key,
                                                        core::ByteView value, std::uint8_t flags = 0,
                                                        std::uint8_t compression = 0,
                                                        const core::Hash* given_digest = nullptr);
  // Appends (no free range) and indexes with type_flags = kind.
  [[nodiscard]] core::Result<std::uint64_t> store_entry_with_kind(std::uint8_t entry_type, core::ByteView key,
                                                                  core::ByteView value, std::uint8_t kind);
  // The key leaves the live set; its entries stay in the log. NotFound when it
  // has no live index entry.
  [[nodiscard]] core::Status mark_deleted(core::ByteView key);
  bool is_marked_deleted(core::ByteView key) const;

  // Frees [offset, offset + size) for reuse: writes one void entry over it (so
  // a scan steps over the stale bytes) and registers it as a free range. The
  // caller guarantees that no live entry lies in it. InvalidInput when the
  // range is not inside the entry log (as a range found before an online
  // expansion of the index block can be).
  [[nodiscard]] core::Status release_range(std::uint64_t offset, std::uint32_t size);

  // Appends every entry back to back, then indexes them in order; returns the
  // offsets. No free range is reused. An empty batch takes no lock. Under an
  // open GroupCommit of this thread its finish() also waits for these entries.
  [[nodiscard]] core::Result<std::vector<std::uint64_t>> store_batch(EntryBatch batch);
  // As store_batch, and moves HEAD to `head`: staged under the writer lock,
  // durable when the call returns (or, under an open GroupCommit of this
  // thread, when its finish() returns).
  [[nodiscard]] core::Result<std::vector<std::uint64_t>> store_batch_with_head(EntryBatch batch,
                                                                               core::ByteView head);
  // Waits until every write made on this engine before the call (entries and
  // staged header changes) is durable: the caller that finds no flush running
  // syncs the log, writes the header and syncs again for everyone waiting. A
  // failed flush fails every waiter with its error and every write after it
  // (the engine keeps refusing writes until it is reopened, so that nothing
  // that answered an error becomes durable later).
  [[nodiscard]] core::Status make_durable() EXCLUDES(writer_mu_, kv_mu_, commit_mu_);
  // The error of a failed flush, once one failed.
  std::optional<core::EngineError> commit_failure() const EXCLUDES(commit_mu_);
  // After a tree write failed with `cause`: puts the index entries of
  // `changes` (from the write's GroupCommit) back where they were, each while
  // the change is still the key's latest. After an I/O error every later
  // write is refused until the database is reopened: the undone entries stay
  // in the log, and no header may make them look committed (the open drops
  // or reconciles them).
  [[nodiscard]] core::Status undo_changes(std::span<const GroupCommit::Change> changes,
                                          const core::EngineError& cause) EXCLUDES(writer_mu_, kv_mu_, commit_mu_);
  // Drops the HEAD moves this thread staged and has not settled, unless
  // another writer staged one since: HEAD is again what it was before them.
  void abandon_heads_of_thread() EXCLUDES(writer_mu_);
  // Flushes made by waiters (each one sync, header write, sync).
  std::uint64_t group_flushes() const { return group_flushes_.load(std::memory_order_relaxed); }

  // Bulk loading of a database nobody else uses (an export, a patch being
  // written): while on, entries go to the log and the index's write buffer
  // only, and the index is written once by end_bulk_load. A crash meanwhile
  // leaves a hot tail the next open finds stale, so it rebuilds the index
  // from the log.
  void begin_bulk_load(BulkLoadOptions options = {}) EXCLUDES(kv_mu_);
  [[nodiscard]] core::Status end_bulk_load() EXCLUDES(writer_mu_, kv_mu_);

  // Brackets a tree operation: the end of the outermost one writes the hot tail.
  // Calls nest per thread; begin and end must be made on the same thread.
  void begin_transaction();
  void end_transaction();

  // Outside a write transaction of this thread, waits until HEAD is durable.
  core::Bytes head_hash() const;
  // Moves HEAD, durable as store_batch_with_head's.
  [[nodiscard]] core::Status set_head_hash(core::ByteView head);
  // Whether `root` was HEAD at some moment since this engine was opened (the
  // most recent kHeldHeadsKept roots are remembered; the current HEAD is
  // head_hash). Takes a small mutex of its own, never the writer lock.
  bool held_as_head(core::ByteView root) const;
  static constexpr std::size_t kHeldHeadsKept = 16384;
  BackupInfo backup_info() const;
  [[nodiscard]] core::Status set_backup_info(std::uint8_t backup_type, core::ByteView base_hash,
                                             core::ByteView target_hash);

  // --- reads ---
  // Outside a write transaction of this thread, an entry written but not yet
  // durable is read only after it is (the read makes it so when no flush runs).
  // Absent keys are nullopt, not errors. Values come back as stored (still
  // compressed when the header says so). A read that finds another key at the
  // indexed offset fails with CorruptEntry.

  // Live entries, unverified; a failed read is logged at debug level.
  [[nodiscard]] core::Result<std::optional<StoredEntry>> get_entry(core::ByteView key) const;
  // Live entries, hash verified.
  [[nodiscard]] core::Result<std::optional<StoredEntry>> get_entry_verified(core::ByteView key) const;
  // Deleted entries too, unverified.
  [[nodiscard]] core::Result<std::optional<StoredEntry>> get_entry_including_deleted(core::ByteView key) const;
  // Deleted entries too, hash verified.
  [[nodiscard]] core::Result<std::optional<StoredEntry>> read_entry_verified(core::ByteView key) const;
  // Sets `flags` bits in the header of the entry the index names for each
  // key (deleted ones too; keys without an index entry are passed over), in
  // place: the entry hash does not cover the flags byte, and nothing else of
  // the entry changes. Synced before it returns when anything changed.
  // Returns the number of entries changed.
  [[nodiscard]] core::Result<std::uint64_t> add_entry_flags(const std::vector<core::Bytes>& keys,
                                                            std::uint8_t flags);
  // Moves on whenever an entry of the snapshot or fork kind is stored or
  // marked deleted, or the index is rebuilt: what is cached of those records
  // is current while it stays the same.
  std::uint64_t version_record_generation() const {
    return version_record_generation_.load(std::memory_order_acquire);
  }

  // Lock-free lookups in the published view.
  bool has_entry(core::ByteView key) const;
  std::optional<kv::KvEntry> kv_get(core::ByteView key) const;
  std::shared_ptr<const kv::KvReadView> kv_view() const;

  // The storage-key digest of the database's hash algorithm (BLAKE3-256 only).
  [[nodiscard]] core::Result<core::Bytes> compute_hash(core::ByteView data) const;
  WriterReadGuard read_writer() const;

  // --- garbage collection (gc_tracker.h) ---
  // While tracking is on, every key written (store_entry, store_entry_with_kind,
  // store_batch, store_batch_with_head) is recorded before the writer lock is
  // released, and so is every key that has_entry or kv_get finds present: a
  // writer that skips storing what exists (deduplicated chunks, listings)
  // makes the existing entry one of its own.
  void begin_gc_tracking() { gc_.begin(); }          // present and empty
  KeySet drain_gc_tracked() { return gc_.drain(); }  // the keys since begin / last drain; tracking stays on
  void end_gc_tracking() { gc_.end(); }              // absent
  // Recorded since tracking began and not drained since; false when tracking is off.
  bool is_gc_tracked(core::ByteView key) const { return gc_.is_tracked(key); }
  // Waits until every outermost transaction that began before the last
  // begin_gc_tracking has ended (the calling thread's own excepted): their
  // existence checks were made before anything was recorded.
  void wait_for_transactions_before_gc_tracking() const { gc_.wait_for_transactions_before_tracking(); }
  std::size_t gc_blocked_waiters() const { return gc_.blocked_waiters(); }  // tests

  // The rest of this section lives in engine_gc.cpp.

  // Every key of the index with its entry (offset, length, type flags), deleted
  // ones included, from one loaded read view. Order carries no meaning.
  std::vector<kv::KvEntry> list_kv_entries() const;
  // The header of the entry stored at `offset` of the log (nothing else is
  // read). CorruptEntry when the offset or the entry's length lies outside the
  // log; read and parse errors as they come.
  [[nodiscard]] core::Result<EntryHeader> read_entry_header_at(std::uint64_t offset) const;

  // An index entry the collector found unreachable.
  struct GcCandidate {
    core::Bytes key;
    std::uint64_t offset = 0;
    std::uint32_t total_length = 0;
  };
  struct GcRemoval {
    std::uint64_t removed = 0;        // keys filed as deleted
    std::uint64_t removed_bytes = 0;  // their entries' lengths, now free ranges
    std::uint64_t candidates = 0;
    std::uint64_t ranges = 0;  // free ranges registered: neighbouring entries make one
    std::chrono::nanoseconds reverify{0}, kv_remove{0}, void_register{0}, hot_tail_flush{0};
    // The hot-tail write that makes removal and free ranges durable failed;
    // both hold in memory and the next hot-tail write carries them.
    std::optional<core::EngineError> hot_tail_error;
  };
  // Under the writer lock (no write runs meanwhile): drops every candidate that
  // was recorded by the tracking, or whose key is no longer live at the same
  // offset and length; files the rest as deleted in the index, registers their
  // ranges as free, neighbours merged (the log bytes stay until reused), and
  // writes the hot tail.
  [[nodiscard]] core::Result<GcRemoval> remove_gc_keys(std::vector<GcCandidate> candidates)
      EXCLUDES(writer_mu_, kv_mu_);

  // --- statistics and kind scans (engine_stats.cpp) ---
  // (key, stored value) of every live entry of a KvKind code; unreadable
  // entries are logged and left out.
  [[nodiscard]] core::Result<std::vector<std::pair<core::Bytes, core::Bytes>>> entries_by_type(
      std::uint8_t kind) const;
  EngineStats stats() const;
  std::shared_ptr<EngineCounters> counters() const { return counters_.load(); }

  // --- index maintenance (online_expansion.cpp, kv_rebuild.cpp) ---

  // Grows the KV block to target_stage while the engine runs, moving the log
  // bytes in the way. Takes the writer lock and the KV mutex itself: the caller
  // must hold neither.
  [[nodiscard]] core::Status expand_kv_online(std::uint64_t target_stage) EXCLUDES(writer_mu_, kv_mu_);
  // Replaces the index with one built from a full scan of the log.
  [[nodiscard]] core::Status rebuild_kv() EXCLUDES(writer_mu_, kv_mu_);

  // --- introspection ---
  const std::filesystem::path& path() const { return path_; }
  std::uint16_t hash_algorithm() const { return hash_algorithm_; }
  // The time records, snapshots and deletions are stamped with.
  const core::Clock& clock() const { return *clock_; }
  // Copy of the writer's current header.
  FileHeader current_header() const;
  KvStatus kv_status() const;

 private:
  struct OpenOptions {
    bool allow_patch = false;
  };

  StorageEngine(std::filesystem::path path, core::FileOpener opener, const core::Clock& clock,
                std::shared_ptr<SyncFailureLatch> latch, DatabaseLock lock, std::unique_ptr<AppendWriter> writer,
                std::unique_ptr<kv::DiskKVStore> store, VoidManager voids, std::uint16_t hash_algorithm);

  // --- opening with dirty-start recovery (engine_recovery.cpp) ---
  [[nodiscard]] static core::Result<std::shared_ptr<StorageEngine>> open_internal(
      const std::filesystem::path& path, const core::FileOpener& opener, const core::Clock& clock,
      OpenOptions options);
  // Counts the live index and the free ranges into a new counters record.
  void initialize_counters() EXCLUDES(writer_mu_, voids_mu_);
  // Clears a resize flag left set by an online expansion whose pages the
  // rebuild has just replaced.
  [[nodiscard]] core::Status clear_resize_flag() EXCLUDES(writer_mu_);
  // Registers every stretch of the log no live entry covers as a free range
  // (void_recovery.cpp).
  [[nodiscard]] core::Status recover_voids_gap_scan() EXCLUDES(writer_mu_, kv_mu_, voids_mu_);
  // Copies the free ranges into the index store (for the next hot tail) and
  // the void figures into the counters (void_recovery.cpp).
  void sync_voids_to_kv() EXCLUDES(kv_mu_, voids_mu_);

  // Lookup and positioned read under the shared writer lock.
  [[nodiscard]] core::Result<std::optional<StoredEntry>> read_entry(core::ByteView key, bool include_deleted,
                                                                    bool verify) const EXCLUDES(writer_mu_);
  // Reads the entry an index entry names and checks it is that key's entry.
  [[nodiscard]] core::Result<StoredEntry> read_indexed_entry(core::ByteView key, std::uint64_t offset,
                                                             std::uint32_t total_length, bool verify) const
      REQUIRES_SHARED(writer_mu_);
  // Appends and indexes a non-empty batch; with `head`, also moves HEAD.
  [[nodiscard]] core::Result<std::vector<std::uint64_t>> store_batch_locked(EntryBatch batch,
                                                                            std::optional<core::ByteView> head)
      EXCLUDES(writer_mu_, kv_mu_);
  // Writes `header` (synced or not) with updated_at raised to the newest entry
  // timestamp handed out, so that an open takes its timestamp floor from it.
  [[nodiscard]] core::Status write_header(FileHeader header, bool synced) REQUIRES(writer_mu_);
  // A synced write of `header` naming a hot tail written just now (with the
  // index's entry count); takes kv_mu_.
  [[nodiscard]] core::Status write_header_naming_current_hot_tail(FileHeader header) REQUIRES(writer_mu_)
      EXCLUDES(kv_mu_);
  // Makes `header` name a hot tail written just now, with the index's entry
  // count; takes kv_mu_.
  [[nodiscard]] core::Status name_current_hot_tail(FileHeader& header) REQUIRES(writer_mu_) EXCLUDES(kv_mu_);
  // Before inserts that may flush the write buffer into the pages: an entry
  // written into a free range since the last header write would then be
  // recorded nowhere an open looks for timestamps, so the header is written
  // first.
  [[nodiscard]] core::Status persist_timestamps_before_flush(std::size_t inserts) REQUIRES(writer_mu_, kv_mu_);
  // Before inserts that may flush: a flush rewrites pages before the hot tail,
  // so the hot tail on disk must already list every buffered entry and only
  // the free ranges still free (written here; the page write syncs it before
  // its first page); a crash between the two then leaves a consistent pair.
  [[nodiscard]] core::Status save_hot_tail_before_flush(std::size_t inserts) REQUIRES(kv_mu_);
  // Both of the above, in order.
  [[nodiscard]] core::Status prepare_inserts(std::size_t inserts) REQUIRES(writer_mu_, kv_mu_);
  // After a batch's inserts: rewrites the hot tail when one was written after
  // `before_first` (a count of hot-tail images) but none after `before_last`,
  // the count just before the last insert.
  [[nodiscard]] core::Status keep_hot_tail_current(std::uint64_t before_first, std::uint64_t before_last)
      REQUIRES(kv_mu_);
  // --- group commit (group_commit.cpp) ---
  // Numbers a log write or staged header change; returned ticket is durable
  // once durable_ticket_ reaches it.
  std::uint64_t note_write() REQUIRES(writer_mu_) {
    return write_ticket_.fetch_add(1, std::memory_order_acq_rel) + 1;
  }
  // Adopts `header` in memory as the header to write next (HEAD moves):
  // returns its ticket.
  std::uint64_t stage_header(FileHeader header) REQUIRES(writer_mu_);
  // After a staged change: waits for it now, or leaves it to the open
  // GroupCommit of this thread.
  [[nodiscard]] core::Status await_ticket(std::uint64_t ticket) EXCLUDES(writer_mu_, kv_mu_, commit_mu_);
  // Hands `ticket` to this thread's open GroupCommit of this engine, if any.
  void join_open_group(std::uint64_t ticket);
  // HEAD moves made inside a write transaction stay unsettled until the
  // thread's outermost transaction ends: a header written meanwhile (a flush
  // for another writer, the timer) names the HEAD of the last finished
  // operation, so that an operation of several HEAD moves (a rename) becomes
  // durable whole or not at all. Called with every HEAD staged.
  void track_head_stage(const core::Bytes& previous, const core::Bytes& head, std::uint64_t ticket)
      REQUIRES(writer_mu_);
  // Settles the HEAD moves of this thread; the ticket of the header write that
  // then carries them, or 0 when there were none.
  std::uint64_t settle_heads_of_thread() EXCLUDES(writer_mu_);
  // Records a change of the index for this thread's open GroupCommit.
  void note_index_change(core::ByteView key, const std::optional<kv::KvLocation>& before,
                         const kv::KvLocation& after);
  bool recording_changes() const;
  // Whether this thread is inside a write transaction (of any engine).
  static bool in_transaction();
  // The HEAD a header written now names.
  const core::Bytes& head_to_write() const REQUIRES(writer_mu_) {
    return unsettled_heads_.empty() ? writer_->header().head_hash : settled_head_;
  }
  [[nodiscard]] core::Status wait_durable(std::uint64_t ticket) EXCLUDES(writer_mu_, kv_mu_, commit_mu_);
  // One flush of the leader: snapshot under the writer lock, I/O without it.
  [[nodiscard]] core::Status flush_group() EXCLUDES(writer_mu_, kv_mu_, commit_mu_);
  // Refuses writes once a flush failed.
  [[nodiscard]] core::Status check_writable() const EXCLUDES(commit_mu_);
  // An entry at `offset` that may not be durable yet: the ticket to wait for
  // before a reader outside a write transaction may see it, else 0.
  std::uint64_t undurable_ticket(std::uint64_t offset) const EXCLUDES(commit_mu_);
  // Waits until no flush's header write is in flight; with the writer lock
  // held none can start, so the caller may write header slots itself.
  void wait_for_header_io() REQUIRES(writer_mu_) EXCLUDES(commit_mu_);
  // Marks tickets up to `covered` durable (log up to `end`); wakes waiters.
  void mark_durable(std::uint64_t covered, std::uint64_t end) REQUIRES(commit_mu_);

  // Runs a taken pending expansion and logs its failure.
  void run_pending_expansion(std::optional<std::uint64_t> target_stage) EXCLUDES(writer_mu_, kv_mu_);
  // rebuild_kv for an open after an unclean stop: entries with a timestamp
  // after `committed_until` (the updated_at of the header found) were written
  // after the last header write, were never acknowledged and may have reached
  // the disk only in part; they are left out and overwritten with void
  // entries. nullopt keeps every intact entry.
  [[nodiscard]] core::Status rebuild_kv_committed(std::optional<std::uint64_t> committed_until)
      EXCLUDES(writer_mu_, kv_mu_);
  // HEAD moves away from `old_head`: remembered for held_as_head.
  void remember_held_head(const core::Bytes& old_head) EXCLUDES(held_heads_mu_);
  // An index entry of `kind` was written or marked deleted.
  void note_kind_changed(std::uint8_t kind);

  friend class GroupCommit;

  const std::filesystem::path path_;
  // Every file of the engine is opened through opener_, which puts it under
  // the latch.
  const std::shared_ptr<SyncFailureLatch> sync_latch_;
  const core::FileOpener opener_;
  const core::Clock* const clock_;
  const std::uint16_t hash_algorithm_;

  // The held locks of the database. Declared first so that they are released last.
  DatabaseLock lock_file_;

  // Lock order, everywhere: writer_mu_ -> kv_mu_ -> voids_mu_ -> the GC
  // tracker's mutexes. voids_mu_ is held only briefly, nested inside the
  // other two (or alone); the tracker's are the innermost and hold no other
  // lock. Never take them in the reverse order. The tree-writer mutex of the
  // layer above is taken before all of them, never while one is held. Shared
  // holds of writer_mu_ never nest.
  // C++ has no lock poisoning: a failed operation releases its locks (RAII)
  // and leaves the guarded state as the failed step left it.

  // Exclusive for every write of the file, shared for positioned entry reads.
  mutable WriterPreferringRwLock writer_mu_ ACQUIRED_BEFORE(kv_mu_);
  std::unique_ptr<AppendWriter> writer_ PT_GUARDED_BY(writer_mu_);
  // An entry was written into a free range after the last header write.
  bool void_written_since_header_ GUARDED_BY(writer_mu_) = false;

  mutable core::Mutex kv_mu_ ACQUIRED_BEFORE(voids_mu_);
  std::unique_ptr<kv::DiskKVStore> kv_store_ PT_GUARDED_BY(kv_mu_);
  bool bulk_load_discarded_on_crash_ GUARDED_BY(kv_mu_) = false;
  // The store publishes its read view here; readers load it without a lock.
  kv::KvViewCell kv_view_;

  mutable WriterPreferringRwLock voids_mu_;
  VoidManager void_manager_ GUARDED_BY(voids_mu_);
  // The entry ranges of the index the last rebuild wrote, in log order, for
  // the gap scan right after it: valid while the store still publishes the
  // view it had then (every change to the index publishes a new one).
  struct RebuiltRanges {
    std::vector<ByteRange> ranges;
    std::shared_ptr<const kv::KvReadView> view;
  };
  std::optional<RebuiltRanges> rebuilt_ranges_ GUARDED_BY(kv_mu_);

  // Put in place at assembly, replaced once by the opening count; afterwards
  // updated field by field.
  std::atomic<std::shared_ptr<EngineCounters>> counters_;

  GcTracker gc_;  // locks itself

  // Roots HEAD held before the current one, oldest first in the queue. Taken
  // alone, or innermost inside writer_mu_.
  mutable core::Mutex held_heads_mu_;
  KeySet held_heads_ GUARDED_BY(held_heads_mu_);
  std::deque<core::Bytes> held_heads_order_ GUARDED_BY(held_heads_mu_);
  std::atomic<std::uint64_t> version_record_generation_{0};

  // Group commit. write_ticket_ moves (under writer_mu_) with every log write
  // and staged header; durable_ticket_ is the highest one a finished flush
  // covered. commit_mu_ is innermost: taken inside writer_mu_ or alone, never
  // holding it while another lock is taken.
  std::atomic<std::uint64_t> write_ticket_{0};
  std::uint64_t staged_ticket_ GUARDED_BY(writer_mu_) = 0;
  // HEAD moves of open transactions (stage number, HEAD), oldest first, and
  // the HEAD (with its ticket) before the first of them.
  std::uint64_t head_stages_ GUARDED_BY(writer_mu_) = 0;
  std::deque<std::pair<std::uint64_t, core::Bytes>> unsettled_heads_ GUARDED_BY(writer_mu_);
  core::Bytes settled_head_ GUARDED_BY(writer_mu_);
  std::uint64_t settled_ticket_ GUARDED_BY(writer_mu_) = 0;
  mutable core::Mutex commit_mu_;
  mutable std::condition_variable_any commit_cv_;
  std::uint64_t durable_ticket_ GUARDED_BY(commit_mu_) = 0;
  // The HEAD the last header written names.
  core::Bytes durable_head_ GUARDED_BY(commit_mu_);
  bool flushing_ GUARDED_BY(commit_mu_) = false;   // a leader is flushing
  bool header_io_ GUARDED_BY(commit_mu_) = false;  // its header write is in flight
  // The header the last flush round wrote and no sync has covered yet: the
  // next round's sync (or any header write, which syncs first) makes it and
  // the writes up to `covered` durable.
  struct PendingHeader {
    std::uint64_t covered = 0;
    std::uint64_t end = 0;
    core::Bytes head;
  };
  std::optional<PendingHeader> pending_header_ GUARDED_BY(commit_mu_);
  std::optional<core::EngineError> failure_ GUARDED_BY(commit_mu_);
  std::atomic<bool> failed_{false};
  // Entries at or past this offset were appended after the last durable header.
  std::atomic<std::uint64_t> durable_end_{0};
  // Entries written into free ranges since then: (offset, ticket).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> undurable_voids_ GUARDED_BY(commit_mu_);
  std::atomic<std::size_t> undurable_void_count_{0};
  std::atomic<std::uint64_t> group_flushes_{0};

  // False when the engine is dropped on a failed or refused open: the file is
  // then left exactly as the open left it (no hot-tail or header rewrite).
  bool shutdown_on_drop_ = true;
};

// Whether `error` is a verified read's refusal of an entry whose bytes do not
// match its hash (as opposed to bytes that could not be read or parsed).
[[nodiscard]] bool is_hash_failure(const core::EngineError& error);

}  // namespace zarndb::storage
