#pragma once
// The index of one database file: key -> (offset, length, kind) of its entry.
//
// Bucket pages in the KV block at kv_block_offset; new entries wait in a write
// buffer, are logged in the hot tail behind the entry log and are merged into
// their pages in batches of at least 512. A full write buffer is frozen and
// its pages are written and synced on a thread of their own while inserts go
// on into a fresh buffer; lookups ask the write buffer, the frozen buffer, then
// the pages. Readers never touch the store: after every change it publishes an
// immutable KvReadView in its view cell.
//
// Thread-safety: none of its own. The engine calls every member under its KV
// mutex; readers use only view_cell()->load(). The store owns its file handle;
// the flush thread uses only it and the frozen buffer it was handed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/core/file.h"
#include "zarndb-lib/engine/kv/hot_tail.h"
#include "zarndb-lib/engine/kv/kv_entry.h"
#include "zarndb-lib/engine/kv/kv_read_view.h"

namespace zarndb::kv {

class DecodedPage;
class NVT;
class PageTable;
class WriteBuffer;

inline constexpr std::size_t kHotLogThreshold = 512;
inline constexpr std::size_t kFlushThreshold = 512;
// Keys the write buffer takes while a frozen buffer is being written; an
// insert beyond it waits for that write.
inline constexpr std::size_t kMaxBufferedKeys = 64 * kFlushThreshold;

// Receives the duration in seconds of every successful flush (the
// zarndb_kv_flush_duration_seconds histogram). Process-wide; empty = none.
using FlushDurationObserver = std::function<void(double seconds)>;
void set_flush_duration_observer(FlushDurationObserver observer);

// Runs on the flush thread before a frozen buffer's pages are written and
// after its sync returned (tests hold a flush there, or wait for its end).
// Process-wide; empty = none.
enum class PageFlushPoint { BeforeWrite, Done };
using PageFlushHook = std::function<void(PageFlushPoint)>;
void set_page_flush_hook(PageFlushHook hook);

// What create does with the pages on disk: write them empty (and sync), or
// leave them to load_pages, which writes every page of the block.
enum class PageInit { Zero, Deferred };

// An entry for load_pages; the key is borrowed for the call.
struct KvEntryRef {
  core::ByteView key;
  std::uint64_t offset = 0;
  std::uint32_t total_length = 0;
  std::uint8_t type_flags = 0;
};

class DiskKVStore {
 public:
  // Writes bucket_count empty pages at kv_block_offset and syncs (unless
  // `init` is Deferred). A stage above 9 is taken as 9.
  [[nodiscard]] static core::Result<std::unique_ptr<DiskKVStore>> create(
      std::unique_ptr<core::File> file, std::uint16_t hash_algorithm, std::uint64_t kv_block_offset,
      std::uint64_t hot_tail_offset, std::uint64_t stage, PageInit init = PageInit::Zero);
  // Reads every page of the block; hot_entries (from the hot tail) go into the
  // write buffer, later ones replacing earlier ones. A page that fails its
  // check sets needs_rebuild() instead of failing. With read_pages false the
  // pages are not read (the caller replaces the index by a rebuild at once).
  [[nodiscard]] static core::Result<std::unique_ptr<DiskKVStore>> open(
      std::unique_ptr<core::File> file, std::uint16_t hash_algorithm, std::uint64_t kv_block_offset,
      std::uint64_t hot_tail_offset, std::uint64_t stage, std::vector<KvEntry> hot_entries,
      std::uint8_t kv_version, bool read_pages = true);

  // Flushes a non-empty write buffer (a failure is logged).
  ~DiskKVStore();
  DiskKVStore(const DiskKVStore&) = delete;
  DiskKVStore& operator=(const DiskKVStore&) = delete;

  // --- lookups (under the KV mutex; readers use the view) ---
  std::uint64_t bucket_for(core::ByteView key) const;
  // Live entry: write buffer first, else the key's page read from the file.
  std::optional<KvEntry> load_entry(core::ByteView key);

  // --- writes ---
  // Buffers the entry, logs it for the hot tail (written at 512 logged
  // entries, not synced: every page write and header write syncs the file
  // first) and publishes a view. At 512 buffered keys it flushes; with
  // background flushing on and no frozen buffer, the buffer is frozen instead
  // and its pages are written on the flush thread (unless a page must be read
  // back first); at kMaxBufferedKeys it first waits for that write.
  [[nodiscard]] core::Status insert(KvEntry entry);
  // Whether inserting `inserts` more keys now freezes or flushes the buffer.
  bool flush_due(std::size_t inserts) const;
  // Takes in the frozen buffer's write once it has finished (with `wait`,
  // waiting for it): its pages go into the views, entries whose page was full
  // back into the write buffer. A failed write or sync puts every frozen entry
  // back beneath the newer ones, leaves the pages to be read back, and its
  // error is returned (once).
  [[nodiscard]] core::Status collect_flushed(bool wait = false);
  bool flush_in_flight() const { return frozen_ != nullptr; }
  // Whether a full write buffer is frozen and written in the background (the
  // engine turns it on); off, insert flushes at 512 keys before it returns.
  void set_background_flush(bool on) { background_flush_ = on; }
  // Writes the whole write buffer and the voids into the hot tail, ends the
  // file there and syncs, when entries were inserted since the last write.
  [[nodiscard]] core::Status save_hot_tail();
  // As save_hot_tail, also with nothing logged; leaves the log count as it is.
  [[nodiscard]] core::Status save_hot_tail_forced();
  // As save_hot_tail without the sync: the file's next sync makes it durable.
  // A crash before then leaves a hot tail the open finds torn or missing at
  // the offset the header names (a HEAD move appends), and the index is
  // rebuilt from the log.
  [[nodiscard]] core::Status save_hot_tail_unsynced();
  // As save_hot_tail_forced without the sync, for an image that only a later
  // header or page write (each syncs first) relies on.
  [[nodiscard]] core::Status save_hot_tail_forced_unsynced();
  // Syncs the file (the log and hot tail the pages will point at were written
  // unsynced), then merges the write buffer into its pages. Entries whose page
  // is full stay in the write buffer and the hot tail and the block is grown
  // (in place, or by a request in pending_expansion).
  [[nodiscard]] core::Status flush();
  // Replaces the flag nibble (high nibble) of a live entry; false when the key
  // has no live entry.
  bool set_flags(core::ByteView key, std::uint8_t flags);
  // Marks each live key deleted; returns how many were marked.
  std::size_t remove_keys(std::span<const core::Bytes> keys);
  // Buffers many entries, writing pages at every 512 keys; publishes nothing.
  // Failures are logged and the rest goes on; the first one is returned.
  [[nodiscard]] core::Status bulk_insert(std::vector<KvEntry> entries);
  // Writes the write buffer into pages quietly (no hot tail, no view, no growth
  // check). Entries whose page is full stay in the write buffer.
  [[nodiscard]] core::Status flush_to_pages();
  // Writes the whole block at once from `entries` (distinct keys, any order)
  // into a store fresh from create with nothing inserted: every page, empty
  // ones too, in large sequential writes, then one sync; publishes. Entries
  // whose page is full stay in the write buffer (a flush then grows the
  // block). On a failure every entry is in the write buffer and the store
  // counts as needing a rebuild. Not on a store that holds entries already.
  [[nodiscard]] core::Status load_pages(std::span<const KvEntryRef> entries);
  // The flush at the end of a bulk load: when the pages hold nothing (a new
  // file), the buffered entries are laid out as load_pages does; else flush.
  [[nodiscard]] core::Status flush_after_bulk_load();

  // --- views ---
  // New view over the current write buffer and pages (O(1)).
  void publish_view();
  // Publishes into `cell` from now on (and at once).
  void attach_view_cell(KvViewCell cell);
  const KvViewCell& view_cell() const { return view_cell_; }
  // The view last published by this store.
  std::shared_ptr<const KvReadView> current_view() const { return view_; }

  // --- growth ---
  // Grows by one stage after a flush overflowed: in place when the next stage
  // fits in kv_block_length, else records pending_expansion. Fails at stage 9.
  [[nodiscard]] core::Status check_expansion();
  // Every entry of the pages on disk and of the write buffer, deleted included.
  [[nodiscard]] core::Result<std::vector<KvEntry>> collect_all_entries();
  // After the engine moved the log bytes in [reloc_start, reloc_end) up by
  // delta and placed the hot tail at new_hot_tail_offset: rebuilds the pages of
  // target_stage from the live entries (moved offsets shifted), rewrites the hot
  // tail there and publishes. The file header is the engine's to write.
  [[nodiscard]] core::Status finalize_expansion(std::uint64_t target_stage, std::uint64_t reloc_start,
                                                std::uint64_t reloc_end, std::uint64_t delta,
                                                std::uint64_t new_hot_tail_offset);
  std::optional<std::uint64_t> pending_expansion() const { return pending_expansion_; }
  std::optional<std::uint64_t> take_pending_expansion() {
    auto p = pending_expansion_;
    pending_expansion_.reset();
    return p;
  }

  // --- write buffer access for the index rebuild ---
  // Puts an entry straight into the write buffer (no hot-tail log, no flush, no
  // view); entry_count grows when the key was not buffered. Returns that.
  bool write_buffer_put(KvEntry entry);
  std::size_t write_buffer_size() const;
  // Drops every buffered entry (so that dropping the store writes nothing).
  void clear_write_buffer();

  // --- fields the engine reads and sets ---
  std::uint64_t hot_tail_offset() const { return hot_tail_offset_; }
  void raise_hot_tail_offset(std::uint64_t offset) {
    if (offset > hot_tail_offset_) hot_tail_offset_ = offset;
  }
  std::uint32_t transaction_depth() const { return transaction_depth_; }
  void set_transaction_depth(std::uint32_t depth) { transaction_depth_ = depth; }
  // While on, insert neither writes the hot tail nor flushes the pages at the
  // thresholds: the write buffer takes every entry, and the caller flushes
  // once at the end (loading a database nobody else uses).
  // `expected` (a guess, 0 for none) sizes the write buffer for the load.
  void set_bulk_load(bool on, std::uint64_t expected = 0);
  bool bulk_load() const { return bulk_load_; }
  const std::vector<VoidRange>& voids() const { return voids_; }
  void set_voids(std::vector<VoidRange> voids) { voids_ = std::move(voids); }
  // Set when a page failed its check at open or was reset by a flush; never
  // cleared. While set, every hot-tail image is written as a rebuild marker.
  bool needs_rebuild() const { return needs_rebuild_; }
  std::uint64_t entry_count() const { return entry_count_; }
  void set_entry_count(std::uint64_t count) { entry_count_ = count; }
  // Entries inserted since the last hot-tail write.
  std::size_t hot_log_size() const { return hot_log_size_; }
  // How many hot-tail images were written so far: a caller that appended
  // several entries before inserting them sees whether one went out halfway.
  std::uint64_t hot_tail_images() const { return hot_tail_images_; }
  std::uint64_t stage() const { return stage_; }
  std::uint64_t bucket_count() const { return bucket_count_; }
  std::uint64_t kv_block_offset() const { return kv_block_offset_; }
  std::uint64_t kv_block_length() const { return kv_block_length_; }
  // When the block on disk is larger than the stage needs (growth in place).
  void set_kv_block_length(std::uint64_t length) { kv_block_length_ = length; }
  std::uint16_t hash_algorithm() const { return hash_algorithm_; }
  std::uint64_t page_size() const { return page_size_; }

 private:
  DiskKVStore(std::unique_ptr<core::File> file, std::uint16_t hash_algorithm, std::uint64_t kv_block_offset,
              std::uint64_t hot_tail_offset, std::uint64_t stage);

  struct FrozenBuffer;
  struct PageWrite {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const DecodedPage>>> written;
    std::vector<KvEntry> full;  // entries whose page had no free slot
    core::Status status;
  };

  // Merges the write buffer into its pages and syncs; afterwards the write
  // buffer holds only the entries whose page was full (also in `not_placed`).
  [[nodiscard]] core::Status write_pages(bool log_resets, std::vector<KvEntry>& not_placed,
                                         std::size_t& pages_written);
  // Merges `entries` into their pages of `base` and writes them, each page
  // once, adjacent ones in one write, then syncs (unless `sync` is false).
  // Uses only the file, except for a page not known good (not `from_table`,
  // or invalid there), which is read back and may be reset: a frozen buffer
  // is only handed to the flush thread when every page it touches is good.
  PageWrite merge_pages(std::vector<KvEntry> entries, const PageTable& base, bool from_table, bool log_resets,
                        bool sync);
  // Freezes the write buffer and starts its page write, or flushes at once.
  [[nodiscard]] core::Status freeze_or_flush();
  void run_frozen(FrozenBuffer& job);
  // After entries stayed in the write buffer because their page was full.
  [[nodiscard]] core::Status handle_overflow(std::chrono::steady_clock::time_point start);
  // Waits for a frozen buffer's write and takes it in, before any member that
  // reads or rewrites the pages itself.
  [[nodiscard]] core::Status drain() { return collect_flushed(true); }
  // The write buffer's entries and the frozen ones it does not override: what
  // a hot-tail image must list until the frozen pages are synced.
  std::vector<KvEntry> buffered_entries() const;
  std::optional<KvLocation> find_buffered(core::ByteView key) const;
  [[nodiscard]] core::Status finish_flush(std::chrono::steady_clock::time_point start);
  [[nodiscard]] core::Status write_hot_tail_image(const HotTail& tail, bool set_length_and_sync,
                                                  bool sync = true);
  [[nodiscard]] core::Status mark_rebuild_needed();
  [[nodiscard]] core::Status zero_pages(std::uint64_t count);
  [[nodiscard]] core::Status rebucket(std::uint64_t target, std::vector<KvEntry> entries);
  // Puts every entry of a growth into the cleared block, with one sync at the end.
  [[nodiscard]] core::Status place_all(std::vector<KvEntry> entries);
  // load_pages' whole-block write, for a store whose pages and buffer were
  // just emptied; full pages leave their rest in the write buffer (unplaced_).
  [[nodiscard]] core::Status lay_out_block(std::span<const KvEntryRef> entries);
  // Whether no page holds an entry (and the decoded pages match the block).
  bool pages_hold_nothing() const;
  void set_geometry(std::uint64_t stage, std::uint64_t bucket_count);
  // Entries a full page sent back do not count: while the block waits to
  // grow, each flush takes 512 new keys, not one (a large batch would flush,
  // and sync, once per insert until it ends and the block can grow).
  std::size_t flush_threshold() const { return kFlushThreshold + unplaced_; }
  void publish(std::shared_ptr<const PageTable> pages);
  std::shared_ptr<const PageTable> read_all_pages();
  void keep_unplaced(std::size_t count);
  std::uint64_t page_position(std::uint64_t bucket) const { return kv_block_offset_ + bucket * page_size_; }

  std::unique_ptr<core::File> file_;
  std::uint16_t hash_algorithm_;
  std::size_t key_length_;
  std::uint64_t page_size_;
  std::uint64_t kv_block_offset_;
  std::uint64_t kv_block_length_ = 0;
  std::uint64_t stage_ = 0;
  std::uint64_t bucket_count_ = 0;
  std::uint64_t hot_tail_offset_;
  std::unique_ptr<NVT> nvt_;
  std::shared_ptr<const NVT> shared_nvt_;
  std::unique_ptr<WriteBuffer> write_buffer_;
  std::size_t hot_log_size_ = 0;
  std::uint64_t hot_tail_images_ = 0;
  std::size_t unplaced_ = 0;  // entries the last page write could not place
  std::vector<VoidRange> voids_;
  std::uint64_t entry_count_ = 0;
  std::uint32_t transaction_depth_ = 0;
  bool hot_tail_enabled_ = true;
  bool needs_rebuild_ = false;
  bool rebuild_marker_written_ = false;
  std::optional<std::uint64_t> pending_expansion_;
  std::optional<std::uint64_t> announced_expansion_;  // the stage last logged as needed
  std::shared_ptr<const PageTable> pages_;  // decoded pages as on disk, shared with the views
  // Whether pages_ holds every page as the block does (false after a failed
  // write, for unread or deferred blocks): flushes then merge from memory.
  bool pages_match_disk_ = true;
  // Set while a growth re-places every entry into a block it just cleared:
  // the batches share the one sync at the end.
  bool defer_page_sync_ = false;
  bool bulk_load_ = false;
  bool background_flush_ = false;
  std::shared_ptr<const KvReadView> view_;  // last published
  KvViewCell view_cell_;
  // The buffer whose pages the flush thread writes, until collected.
  std::shared_ptr<FrozenBuffer> frozen_;
  std::thread flush_thread_;
};

}  // namespace zarndb::kv
