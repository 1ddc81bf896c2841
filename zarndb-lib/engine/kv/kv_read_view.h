#pragma once
// An immutable snapshot of the whole index, and the cell it is published in.
//
// Readers load the current view from the cell without any lock and may keep it
// as long as they like; the store publishes newer views beside it. Every view
// answers from memory only: the decoded bucket pages it was built with, the
// write buffer as of its publication and the frozen buffer whose pages were
// being written then. A lookup asks the write buffer, then the frozen buffer,
// then the key's page (a scan of at most 32 slots), and allocates nothing
// unless a KvEntry (with its key) is asked for.
//
// Thread-safety: a view is immutable; any number of threads may use one.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/kv/kv_entry.h"

namespace zarndb::kv {

class NVT;
class PageTable;
class WriteBufferLog;

class KvReadView {
 public:
  // Visitor of live entries; the key view is valid only during the call.
  using Visitor = std::function<void(core::ByteView key, const KvLocation& location)>;

  // Assembled by the store from shared parts (O(1)): `log` with the first
  // `log_count` records is the write buffer as of publication; `frozen` with
  // `frozen_count` records the buffer whose pages are not yet in `pages`.
  KvReadView(std::shared_ptr<const WriteBufferLog> log, std::uint32_t log_count,
             std::shared_ptr<const NVT> nvt, std::uint64_t bucket_count,
             std::shared_ptr<const PageTable> pages, std::uint16_t hash_algorithm,
             std::uint64_t entry_count, std::shared_ptr<const WriteBufferLog> frozen = {},
             std::uint32_t frozen_count = 0);
  ~KvReadView();

  // Builds a view from raw parts, decoding every page image; pages that fail to
  // parse hold nothing. For tools and tests.
  static std::shared_ptr<const KvReadView> build(const std::vector<KvEntry>& write_buffer,
                                                 std::shared_ptr<const NVT> nvt,
                                                 std::uint64_t bucket_count, std::uint16_t hash_algorithm,
                                                 std::uint64_t entry_count,
                                                 const std::vector<core::Bytes>& page_images);

  // Live entries only.
  std::optional<KvEntry> get(core::ByteView key) const;
  // Entries carrying the deleted bit too.
  std::optional<KvEntry> get_including_deleted(core::ByteView key) const;
  // As get / get_including_deleted without copying the key.
  std::optional<KvLocation> locate(core::ByteView key) const;
  std::optional<KvLocation> locate_including_deleted(core::ByteView key) const;
  // Only the page image of the key's bucket.
  std::optional<KvEntry> get_from_pages(core::ByteView key, bool include_deleted) const;
  std::optional<KvLocation> locate_in_pages(core::ByteView key, bool include_deleted) const;
  // Known to the view at all, deleted or not.
  bool contains(core::ByteView key) const { return locate_including_deleted(key).has_value(); }

  // Visits every live entry (each key once, as `locate` answers it), of one
  // kind or, with no kind, of all kinds. Write-buffer entries first, then pages
  // in bucket order. Cost: one pass over the view's pages.
  void for_each_live(std::optional<std::uint8_t> kind, const Visitor& visit) const;
  // As for_each_live, keys carrying the deleted bit included: every key the
  // view knows, once, with the live entry a lookup answers, else the entry
  // locate_including_deleted answers.
  void for_each_entry(std::optional<std::uint8_t> kind, const Visitor& visit) const;
  // Live entries of one kind, with their keys.
  std::vector<KvEntry> entries_of_kind(std::uint8_t kind) const;
  // Number of live entries of a kind (or of all kinds).
  std::uint64_t count_live(std::optional<std::uint8_t> kind) const;

  std::uint64_t bucket_count() const { return bucket_count_; }
  std::uint64_t entry_count() const { return entry_count_; }
  std::uint16_t hash_algorithm() const { return hash_algorithm_; }
  std::size_t key_length() const { return key_length_; }
  // Keys in the view's write buffer and frozen buffer.
  std::size_t write_buffer_size() const;
  const std::shared_ptr<const NVT>& nvt() const { return nvt_; }
  const std::shared_ptr<const PageTable>& pages() const { return pages_; }

 private:
  std::uint64_t bucket_of(core::ByteView key) const;
  // The key's newest buffered location: write buffer, then frozen buffer.
  const KvLocation* buffered(core::ByteView key) const;
  // Visits the newest record of every buffered key once (write buffer first).
  template <class F>
  void for_each_buffered(F&& f) const;

  std::shared_ptr<const WriteBufferLog> log_;
  std::uint32_t log_count_;
  std::shared_ptr<const WriteBufferLog> frozen_;
  std::uint32_t frozen_count_;
  std::shared_ptr<const NVT> nvt_;
  std::shared_ptr<const PageTable> pages_;
  std::uint64_t nvt_buckets_;
  std::uint64_t bucket_count_;
  std::uint64_t entry_count_;
  std::uint16_t hash_algorithm_;
  std::size_t key_length_;
  bool hash_rule_;  // the NVT uses the hash converter: bucket by hash_bucket()
};

// The published view: loads never block behind the publisher, a reader sees a
// whole view or the next one, never a half-built one.
class KvViewSlot {
 public:
  explicit KvViewSlot(std::shared_ptr<const KvReadView> view = {}) : view_(std::move(view)) {}
  KvViewSlot(const KvViewSlot&) = delete;
  KvViewSlot& operator=(const KvViewSlot&) = delete;

  std::shared_ptr<const KvReadView> load() const { return view_.load(std::memory_order_acquire); }
  void store(std::shared_ptr<const KvReadView> view) {
    view_.store(std::move(view), std::memory_order_release);
    version_.fetch_add(1, std::memory_order_release);
  }
  // Grows with every store; a reader caching a loaded view reloads when it changed.
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::shared_ptr<const KvReadView>> view_;
  std::atomic<std::uint64_t> version_{0};
};

using KvViewCell = std::shared_ptr<KvViewSlot>;

// A reader's cached view: reloads from the slot only when a newer view was
// stored, so readers on many threads do not all bump one reference count per
// lookup. One per thread (not thread-safe itself); it keeps its last view alive
// until the next call that finds a newer one, or until it is destroyed.
class KvViewCache {
 public:
  explicit KvViewCache(KvViewCell cell) : cell_(std::move(cell)) {}
  const std::shared_ptr<const KvReadView>& get() {
    std::uint64_t v = cell_->version();
    if (v != version_ || !view_) {
      view_ = cell_->load();
      version_ = v;
    }
    return view_;
  }

 private:
  KvViewCell cell_;
  std::shared_ptr<const KvReadView> view_;
  std::uint64_t version_ = 0;
};

inline KvViewCell make_view_cell(std::shared_ptr<const KvReadView> view = {}) {
  return std::make_shared<KvViewSlot>(std::move(view));
}

}  // namespace zarndb::kv
