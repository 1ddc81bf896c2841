#pragma once
// StorageEngine: one open database file. It owns the file's lock, the writer of
// its entry log, the key-value index, the free ranges, the running counters and
// two small caches.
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

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/core/file.h"
#include "zarndb-lib/engine/kv/kv_entry.h"
#include "zarndb-lib/engine/kv/kv_read_view.h"
#include "zarndb-lib/engine/storage/append_writer.h"
#include "zarndb-lib/engine/storage/dir_cache.h"
#include "zarndb-lib/engine/storage/engine_counters.h"
#include "zarndb-lib/engine/storage/entry_batch.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/file_header.h"
#include "zarndb-lib/engine/storage/lock_file.h"
#include "zarndb-lib/engine/storage/rw_lock.h"
#include "zarndb-lib/engine/storage/sync_failure.h"
#include "zarndb-lib/engine/storage/void_manager.h"
#include "zarndb-lib/engine/storage/void_reconcile.h"

namespace zarndb::kv {
class DiskKVStore;
}

namespace zarndb::storage {

// Seeded hash of byte strings for the engine's in-memory maps; the seed is
// random per engine so that map layout cannot be steered from outside.
struct SeededBytesHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const core::Bytes& b) const noexcept;
};
using KeySet = std::unordered_set<core::Bytes, SeededBytesHash>;

struct BackupInfo {
  std::uint8_t backup_type = 0;  // 0 ordinary, 1 full export, 2 patch export
  core::Bytes base_hash;
  core::Bytes target_hash;
  friend bool operator==(const BackupInfo&, const BackupInfo&) = default;
};

// Figures about the file for the growth report. Taken at three moments
// (writer, read view, void manager); they need not agree while writes run.
struct EngineStats {
  std::string hash_algorithm;  // "Blake3_256", "Sha256", "Sha512", "Sha3_256", "Sha3_512"
  std::uint64_t entry_count = 0;      // header copy
  std::uint64_t kv_entries = 0;       // read view's entry count
  std::uint64_t kv_size_bytes = 0;    // header kv_block_length
  std::uint64_t bucket_count = 0;
  std::uint64_t chunk_count = 0;        // live kind 0
  std::uint64_t file_record_count = 0;  // live kind 1
  std::uint64_t directory_count = 0;    // live kind 2
  std::uint64_t snapshot_count = 0;     // live kind 4
  std::uint64_t fork_count = 0;         // live kind 7
  std::uint64_t void_count = 0;
  std::uint64_t void_space_bytes = 0;
  std::uint64_t file_size = 0;  // append offset: the end of the log
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
};

// The index store's bookkeeping at one moment (tools, tests, metrics).
struct KvStatus {
  std::uint64_t entry_count = 0;
  std::size_t write_buffer_size = 0;
  std::size_t hot_log_size = 0;
  std::uint32_t transaction_depth = 0;
  std::uint64_t hot_tail_offset = 0;
  std::uint64_t stage = 0;
  std::uint64_t kv_block_offset = 0;
  std::uint64_t kv_block_length = 0;
  bool needs_rebuild = false;
  std::vector<FreeRange> voids;
};

// Shared access to the writer (whole-log scans, the integrity check). Holds
// the writer lock shared while it lives: do not call the engine's entry reads
// or writes while holding one (shared holds do not nest, see rw_lock.h).
class WriterReadGuard {
 public:
  WriterReadGuard(std::shared_lock<WriterPreferringRwLock> lock, const AppendWriter& writer)
      : lock_(std::move(lock)), writer_(&writer) {}
  const AppendWriter& operator*() const { return *writer_; }
  const AppendWriter* operator->() const { return writer_; }

 private:
  std::shared_lock<WriterPreferringRwLock> lock_;
  const AppendWriter* writer_;
};

class StorageEngine {
 public:
  // --- lifecycle ---

  // Makes a new database at `path` (which must not exist) under its lock file.
  [[nodiscard]] static core::Result<std::shared_ptr<StorageEngine>> create(
      const std::filesystem::path& path, const core::FileOpener& opener = core::default_file_opener());
  // Opens an existing database, recovering from an unclean stop; refuses a
  // patch export (PatchDatabase) without changing the file.
  [[nodiscard]] static core::Result<std::shared_ptr<StorageEngine>> open(
      const std::filesystem::path& path, const core::FileOpener& opener = core::default_file_opener());
  // As open, patch exports included (the patch importer reads them).
  [[nodiscard]] static core::Result<std::shared_ptr<StorageEngine>> open_allowing_patch(
      const std::filesystem::path& path, const core::FileOpener& opener = core::default_file_opener());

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
  [[nodiscard]] core::Result<std::uint64_t> store_entry(std::uint8_t entry_type, core::ByteView key,
                                                        core::ByteView value, std::uint8_t flags = 0,
                                                        std::uint8_t compression = 0);
  // Appends (no free range) and indexes with type_flags = kind.
  [[nodiscard]] core::Result<std::uint64_t> store_entry_with_kind(std::uint8_t entry_type, core::ByteView key,
                                                                  core::ByteView value, std::uint8_t kind);
  // The key leaves the live set; its entries stay in the log. NotFound when it
  // has no live index entry.
  [[nodiscard]] core::Status mark_deleted(core::ByteView key);
  bool is_marked_deleted(core::ByteView key) const;

  // Frees [offset, offset + size) for reuse: writes one void entry over it (so
  // a scan steps over the stale bytes) and registers it as a free range. The
  // caller (garbage collection) guarantees that no live entry lies in it.
  // InvalidInput when the range is not inside the entry log (as a range found
  // before an online expansion of the index block can be).
  [[nodiscard]] core::Status release_range(std::uint64_t offset, std::uint32_t size);

  // Appends every entry back to back, then indexes them in order; returns the
  // offsets. No free range is reused. An empty batch takes no lock.
  [[nodiscard]] core::Result<std::vector<std::uint64_t>> store_batch(EntryBatch batch);
  // As store_batch, and sets HEAD to `head` with a synced header write before
  // the lock is released.
  [[nodiscard]] core::Result<std::vector<std::uint64_t>> store_batch_with_head(EntryBatch batch,
                                                                               core::ByteView head);
  // Brackets a tree operation: the end of the outermost one writes the hot tail.
  // Calls nest per thread; begin and end must be made on the same thread.
  void begin_transaction();
  void end_transaction();

  core::Bytes head_hash() const;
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

  // Directory hard-link cache: listing content key -> listing bytes, bounded
  // by bytes (least recently used dropped first).
  void insert_dir_cache(core::ByteView key, core::ByteView value);
  std::optional<core::Bytes> lookup_dir_cache(core::ByteView key) const;
  void clear_dir_cache();
  std::size_t dir_cache_bytes() const { return dir_cache_.bytes(); }

  // --- services of the layers above ---

  // Held by the tree from reading a parent listing until the new listings and
  // HEAD are written, so that concurrent tree writers never lose a sibling.
  // Recursive: tree operations nest. Lock order: taken before any engine lock,
  // never while one is held.
  std::recursive_mutex& tree_writer_mutex() const { return tree_writer_mu_; }

  // Time (ms since the epoch) of the last automatic snapshot; 0 = none yet.
  std::atomic<std::int64_t>& last_auto_snapshot_ms() { return last_auto_snapshot_ms_; }
  // Makes a snapshot of HEAD with the given name and metadata type "auto", as
  // user "system". Installed by the versions layer; absent until then.
  using AutoSnapshotFn = std::function<core::Status(StorageEngine&, const std::string& name)>;
  void set_auto_snapshot_fn(AutoSnapshotFn fn);
  AutoSnapshotFn auto_snapshot_fn() const;

  // State of a layer above the engine that must live exactly as long as this
  // engine (the system library keeps its caches here: it cannot be reached
  // from this layer, and a table keyed by engine address would hand a reused
  // address the caches of a closed database). Every slot is empty after open
  // and create; the first call for a slot keeps the object `make` returns,
  // later calls get the same object. Released with the engine. Thread-safe,
  // lock-free once made; `make` must not call back into this function.
  enum class LayerSlot : std::size_t { System = 0, Versions = 1 };
  void* layer_state(LayerSlot slot, const std::function<std::shared_ptr<void>()>& make) const;

  // --- garbage collection ---
  // While tracking is on, every key written (store_entry, store_entry_with_kind,
  // store_batch, store_batch_with_head) is recorded before the writer lock is
  // released, and so is every key that has_entry or kv_get finds present: a
  // writer that skips storing what exists (deduplicated chunks, listings)
  // makes the existing entry one of its own.
  void begin_gc_tracking();  // present and empty
  KeySet drain_gc_tracked();  // the keys since begin / last drain; tracking stays on
  void end_gc_tracking();    // absent
  // Recorded since tracking began and not drained since; false when tracking is off.
  bool is_gc_tracked(core::ByteView key) const;
  // Waits until every outermost transaction that began before the last
  // begin_gc_tracking has ended (the calling thread's own excepted): their
  // existence checks were made before anything was recorded.
  void wait_for_transactions_before_gc_tracking() const;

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
  [[nodiscard]] core::Result<GcRemoval> remove_gc_keys(std::vector<GcCandidate> candidates);

  // --- statistics and kind scans ---
  // (key, stored value) of every live entry of a KvKind code; unreadable
  // entries are logged and left out.
  [[nodiscard]] core::Result<std::vector<std::pair<core::Bytes, core::Bytes>>> entries_by_type(
      std::uint8_t kind) const;
  EngineStats stats() const;
  std::shared_ptr<EngineCounters> counters() const { return counters_.load(); }

  // --- index maintenance (online_expansion.cpp, kv_rebuild.cpp, void_recovery.cpp) ---

  // Grows the KV block to target_stage while the engine runs, moving the log
  // bytes in the way. Takes the writer lock and the KV mutex itself: the caller
  // must hold neither.
  [[nodiscard]] core::Status expand_kv_online(std::uint64_t target_stage);
  // Replaces the index with one built from a full scan of the log.
  [[nodiscard]] core::Status rebuild_kv();
  // Registers every stretch of the log no live entry covers as a free range.
  [[nodiscard]] core::Status recover_voids_gap_scan();
  // Copies the free ranges into the index store (for the next hot tail) and
  // the void figures into the counters.
  void sync_voids_to_kv();

  // --- introspection ---
  const std::filesystem::path& path() const { return path_; }
  std::uint16_t hash_algorithm() const { return hash_algorithm_; }
  // Copy of the writer's current header.
  FileHeader current_header() const;
  KvStatus kv_status() const;

 private:
  struct OpenOptions {
    bool allow_patch = false;
  };

  StorageEngine(std::filesystem::path path, core::FileOpener opener, std::shared_ptr<SyncFailureLatch> latch,
                DatabaseLock lock, std::unique_ptr<AppendWriter> writer, std::unique_ptr<kv::DiskKVStore> store,
                VoidManager voids, std::uint16_t hash_algorithm);

  [[nodiscard]] static core::Result<std::shared_ptr<StorageEngine>> open_internal(
      const std::filesystem::path& path, const core::FileOpener& opener, OpenOptions options);

  // Lookup and positioned read under the shared writer lock.
  [[nodiscard]] core::Result<std::optional<StoredEntry>> read_entry(core::ByteView key, bool include_deleted,
                                                                    bool verify) const;
  // Reads the entry an index entry names and checks it is that key's entry.
  // Requires writer_mu_ held (at least shared).
  [[nodiscard]] core::Result<StoredEntry> read_indexed_entry(core::ByteView key, std::uint64_t offset,
                                                             std::uint32_t total_length, bool verify) const;
  // Appends and indexes a non-empty batch; with `head`, also moves HEAD.
  [[nodiscard]] core::Result<std::vector<std::uint64_t>> store_batch_locked(EntryBatch batch,
                                                                            std::optional<core::ByteView> head);
  // Writes `header` (synced or not) with updated_at raised to the newest entry
  // timestamp handed out, so that an open takes its timestamp floor from it.
  // Requires writer_mu_ held exclusively.
  [[nodiscard]] core::Status write_header(FileHeader header, bool synced);
  // A synced write of `header` naming a hot tail written just now (with the
  // index's entry count). Requires writer_mu_ held exclusively; takes kv_mu_.
  [[nodiscard]] core::Status write_header_naming_current_hot_tail(FileHeader header);
  // Before inserts that may flush the write buffer into the pages: an entry
  // written into a free range since the last header write would then be
  // recorded nowhere an open looks for timestamps, so the header is written
  // first. Requires writer_mu_ held exclusively and kv_mu_.
  [[nodiscard]] core::Status persist_timestamps_before_flush(std::size_t inserts);
  // Before inserts that may flush: a flush rewrites pages before the hot tail,
  // so the hot tail on disk must already list every buffered entry and only
  // the free ranges still free; a crash between the two then leaves a
  // consistent pair. Requires kv_mu_.
  [[nodiscard]] core::Status save_hot_tail_before_flush(std::size_t inserts);
  // Both of the above, in order.
  [[nodiscard]] core::Status prepare_inserts(std::size_t inserts);
  // After a batch's inserts: rewrites the hot tail when one was written after
  // `before_first` (a count of hot-tail images) but none after `before_last`,
  // the count just before the last insert.
  [[nodiscard]] core::Status keep_hot_tail_current(std::uint64_t before_first, std::uint64_t before_last);
  // Runs a taken pending expansion and logs its failure.
  void run_pending_expansion(std::optional<std::uint64_t> target_stage);
  // Requires written_keys_mu_ free; called with writer_mu_ held for writes.
  void record_written_key(core::ByteView key);
  void record_written_keys(const std::vector<BatchEntry>& entries);
  // has_entry / kv_get found `key` while tracking may be on.
  void record_looked_up_key(core::ByteView key) const;
  // Counts the live index and the free ranges into a new counters record.
  void initialize_counters();
  // rebuild_kv for an open after an unclean stop: entries with a timestamp
  // after `committed_until` (the updated_at of the header found) were written
  // after the last header write, were never acknowledged and may have reached
  // the disk only in part; they are left out and overwritten with void
  // entries. nullopt keeps every intact entry.
  [[nodiscard]] core::Status rebuild_kv_committed(std::optional<std::uint64_t> committed_until);
  // HEAD moves away from `old_head`: remembered for held_as_head.
  void remember_held_head(const core::Bytes& old_head);
  // An index entry of `kind` was written or marked deleted.
  void note_kind_changed(std::uint8_t kind);
  // Clears a resize flag left set by an online expansion whose pages the
  // rebuild has just replaced.
  [[nodiscard]] core::Status clear_resize_flag();

  const std::filesystem::path path_;
  // Every file of the engine is opened through opener_, which puts it under
  // the latch.
  const std::shared_ptr<SyncFailureLatch> sync_latch_;
  const core::FileOpener opener_;
  const std::uint16_t hash_algorithm_;
  const std::uint64_t hash_seed_;  // of the maps below

  // The held lock file. Declared first so that it is released last.
  DatabaseLock lock_file_;

  // Lock order, everywhere: writer_mu_ -> kv_mu_ -> voids_mu_ ->
  // written_keys_mu_. voids_mu_ is held only briefly, nested inside the other
  // two (or alone); written_keys_mu_ is the innermost and holds no other lock.
  // Never take them in the reverse order. tx_mu_ and the directory cache's
  // locks are taken alone, with no other engine lock held. Shared holds of
  // writer_mu_ never nest.
  // C++ has no lock poisoning: a failed operation releases its locks (RAII)
  // and leaves the guarded state as the failed step left it.

  // Exclusive for every write of the file, shared for positioned entry reads.
  mutable WriterPreferringRwLock writer_mu_;
  std::unique_ptr<AppendWriter> writer_;  // guarded by writer_mu_
  // An entry was written into a free range after the last header write.
  bool void_written_since_header_ = false;  // guarded by writer_mu_

  mutable std::mutex kv_mu_;
  std::unique_ptr<kv::DiskKVStore> kv_store_;  // guarded by kv_mu_
  // The store publishes its read view here; readers load it without a lock.
  kv::KvViewCell kv_view_;

  mutable WriterPreferringRwLock voids_mu_;
  VoidManager void_manager_;  // guarded by voids_mu_
  // The entry ranges of the index the last rebuild wrote, in log order, for
  // the gap scan right after it: valid while the store still publishes the
  // view it had then (every change to the index publishes a new one).
  struct RebuiltRanges {
    std::vector<ByteRange> ranges;
    std::shared_ptr<const kv::KvReadView> view;
  };
  std::optional<RebuiltRanges> rebuilt_ranges_;  // guarded by kv_mu_

  // Put in place at assembly, replaced once by the opening count; afterwards
  // updated field by field.
  std::atomic<std::shared_ptr<EngineCounters>> counters_;

  mutable std::mutex written_keys_mu_;
  mutable std::optional<KeySet> written_keys_;  // guarded by written_keys_mu_; absent unless GC tracks
  // Mirrors written_keys_.has_value(), so lookups skip the mutex while no GC runs.
  std::atomic<bool> gc_tracking_on_{false};

  // Outermost transactions open now, by the tracking epoch they began in.
  mutable std::mutex tx_mu_;
  mutable std::condition_variable tx_cv_;
  std::uint64_t tx_epoch_ = 0;                          // guarded by tx_mu_
  std::map<std::uint64_t, std::uint64_t> tx_open_;      // guarded by tx_mu_

  mutable DirCache dir_cache_;  // locks itself

  // Roots HEAD held before the current one, oldest first in the queue. Taken
  // alone, or innermost inside writer_mu_.
  mutable std::mutex held_heads_mu_;
  KeySet held_heads_;                         // guarded by held_heads_mu_
  std::deque<core::Bytes> held_heads_order_;  // guarded by held_heads_mu_
  std::atomic<std::uint64_t> version_record_generation_{0};

  mutable std::recursive_mutex tree_writer_mu_;
  std::atomic<std::int64_t> last_auto_snapshot_ms_{0};
  mutable std::mutex auto_snapshot_fn_mu_;
  AutoSnapshotFn auto_snapshot_fn_;  // guarded by auto_snapshot_fn_mu_

  // False when the engine is dropped on a failed or refused open: the file is
  // then left exactly as the open left it (no hot-tail or header rewrite).
  bool shutdown_on_drop_ = true;

  // Per-layer state (layer_state). Declared last so that it goes first, while
  // the rest of the engine is still whole.
  struct LayerStateCell {
    std::atomic<void*> fast{nullptr};
    std::shared_ptr<void> owner;  // guarded by layer_states_mu_
  };
  static constexpr std::size_t kLayerSlots = 2;
  mutable std::mutex layer_states_mu_;  // taken alone, only while a slot is made
  mutable std::array<LayerStateCell, kLayerSlots> layer_states_;
};

inline void* StorageEngine::layer_state(LayerSlot slot, const std::function<std::shared_ptr<void>()>& make) const {
  LayerStateCell& cell = layer_states_[static_cast<std::size_t>(slot)];
  if (void* p = cell.fast.load(std::memory_order_acquire)) return p;
  std::lock_guard lock(layer_states_mu_);
  if (void* p = cell.fast.load(std::memory_order_relaxed)) return p;
  cell.owner = make();
  cell.fast.store(cell.owner.get(), std::memory_order_release);
  return cell.owner.get();
}

}  // namespace zarndb::storage
