#include "zarndb-lib/engine/kv/disk_kv_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <numeric>
#include <system_error>

#include "zarndb-lib/engine/kv/kv_page.h"
#include "zarndb-lib/engine/kv/kv_page_table.h"
#include "zarndb-lib/engine/kv/kv_stages.h"
#include "zarndb-lib/engine/kv/nvt.h"
#include "zarndb-lib/engine/kv/temporary_threads.h"
#include "zarndb-lib/core/thread_annotations.h"
#include "zarndb-lib/engine/kv/write_buffer.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::kv {

namespace {
constexpr std::string_view kTarget = "zarndb::engine::disk_kv_store";
// Block reads and zero writes go in pieces of about this size.
constexpr std::uint64_t kIoChunk = 1 << 20;
// Pages per thread below which open reads the block on the calling thread.
constexpr std::uint64_t kOpenPagesPerThread = 4096;

core::Mutex g_observer_mu;
FlushDurationObserver g_observer GUARDED_BY(g_observer_mu);
PageFlushHook g_page_flush_hook GUARDED_BY(g_observer_mu);

PageFlushHook page_flush_hook() {
  core::MutexLock lock(g_observer_mu);
  return g_page_flush_hook;
}

void observe_flush(std::chrono::steady_clock::time_point start) {
  FlushDurationObserver observer;
  {
    core::MutexLock lock(g_observer_mu);
    observer = g_observer;
  }
  if (observer) observer(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

using logging::field;
}  // namespace

void set_flush_duration_observer(FlushDurationObserver observer) {
  core::MutexLock lock(g_observer_mu);
  g_observer = std::move(observer);
}

void set_page_flush_hook(PageFlushHook hook) {
  core::MutexLock lock(g_observer_mu);
  g_page_flush_hook = std::move(hook);
}

// A write buffer handed to the flush thread. The thread reads the fields set
// at freeze and writes the results; the store reads those after joining it.
struct DiskKVStore::FrozenBuffer {
  std::shared_ptr<const WriteBufferLog> log;
  std::uint32_t count = 0;
  std::vector<KvEntry> entries;  // the flush thread's to consume
  std::shared_ptr<const PageTable> base;  // the pages as of the freeze
  std::chrono::steady_clock::time_point start;
  PageFlushHook hook;
  // --- results ---
  PageWrite write;
  std::shared_ptr<const PageTable> pages;  // base with the pages written
  std::atomic<bool> done{false};
};

DiskKVStore::DiskKVStore(std::unique_ptr<core::File> file, std::uint16_t hash_algorithm,
                         std::uint64_t kv_block_offset, std::uint64_t hot_tail_offset, std::uint64_t stage)
    : file_(std::move(file)),
      hash_algorithm_(hash_algorithm),
      key_length_(digest_length(hash_algorithm)),
      page_size_(kv_page_size(key_length_)),
      kv_block_offset_(kv_block_offset),
      hot_tail_offset_(hot_tail_offset),
      write_buffer_(std::make_unique<WriteBuffer>()),
      view_cell_(make_view_cell()) {
  auto [length, buckets] = kv_stage_size(std::min(stage, kMaxKvStage), page_size_);
  kv_block_length_ = length;
  set_geometry(std::min(stage, kMaxKvStage), buckets);
  shared_nvt_ = std::make_shared<const NVT>(*nvt_);
}

DiskKVStore::~DiskKVStore() {
  if (auto s = drain(); !s) {
    logging::error(kTarget, fmt::format("DiskKVStore: background page flush failed: {}", s.error().message()));
  }
  if (write_buffer_->empty()) return;
  if (auto s = flush(); !s) {
    logging::error(kTarget, fmt::format("DiskKVStore: failed to flush on drop: {}", s.error().message()));
  }
}

void DiskKVStore::set_geometry(std::uint64_t stage, std::uint64_t bucket_count) {
  stage_ = stage;
  bucket_count_ = bucket_count;
  nvt_ = std::make_unique<NVT>(ValueConverter::hash(), bucket_count);
}

core::Result<std::unique_ptr<DiskKVStore>> DiskKVStore::create(std::unique_ptr<core::File> file,
                                                               std::uint16_t hash_algorithm,
                                                               std::uint64_t kv_block_offset,
                                                               std::uint64_t hot_tail_offset, std::uint64_t stage,
                                                               PageInit init) {
  if (digest_length(hash_algorithm) == 0) return core::fail(core::EngineError::invalid_hash_algorithm(hash_algorithm));
  std::unique_ptr<DiskKVStore> store(
      new DiskKVStore(std::move(file), hash_algorithm, kv_block_offset, hot_tail_offset, stage));
  logging::debug(kTarget, "DiskKVStore::create",
                 {field("kv_block_offset", kv_block_offset), field("kv_block_length", store->kv_block_length_),
                  field("hot_tail_offset", hot_tail_offset), field("stage", store->stage_),
                  field("bucket_count", store->bucket_count_), field("psize", store->page_size_),
                  field("pages_bytes", store->bucket_count_ * store->page_size_),
                  field("max_entries", store->bucket_count_ * kPageCapacity)});
  // A deferred block holds whatever was there until load_pages writes it.
  store->pages_match_disk_ = false;
  if (init == PageInit::Zero) {
    ZARN_TRY(store->zero_pages(store->bucket_count_));
    ZARN_TRY(store->file_->sync());
    store->pages_match_disk_ = true;
  }
  store->publish(std::make_shared<const PageTable>(store->bucket_count_));
  return store;
}

core::Result<std::unique_ptr<DiskKVStore>> DiskKVStore::open(std::unique_ptr<core::File> file,
                                                             std::uint16_t hash_algorithm,
                                                             std::uint64_t kv_block_offset,
                                                             std::uint64_t hot_tail_offset, std::uint64_t stage,
                                                             std::vector<KvEntry> hot_entries,
                                                             std::uint8_t kv_version, bool read_pages) {
  if (kv_version != 1) return core::fail(core::EngineError::invalid_entry_version(kv_version));
  if (digest_length(hash_algorithm) == 0) return core::fail(core::EngineError::invalid_hash_algorithm(hash_algorithm));
  std::unique_ptr<DiskKVStore> store(
      new DiskKVStore(std::move(file), hash_algorithm, kv_block_offset, hot_tail_offset, stage));
  DiskKVStore& s = *store;
  logging::debug(kTarget, "DiskKVStore::open",
                 {field("kv_block_offset", kv_block_offset), field("kv_block_length", s.kv_block_length_),
                  field("hot_tail_offset", hot_tail_offset), field("stage", s.stage_),
                  field("bucket_count", s.bucket_count_), field("hot_entry_count", hot_entries.size())});

  // One pass: count the slots of every page carrying the magic (also those that
  // fail their CRC) and decode the pages that pass. A large block is read in
  // slices on temporary threads, each through a handle of its own (the store
  // keeps no threads); warnings are logged afterwards, in bucket order.
  const std::size_t H = s.key_length_;
  const std::uint64_t per_chunk = std::max<std::uint64_t>(1, kIoChunk / s.page_size_);
  const std::uint64_t buckets = read_pages ? s.bucket_count_ : 0;
  std::vector<PageTable::PagePtr> decoded(buckets);
  struct Slice {
    std::uint64_t entries = 0;
    std::vector<std::pair<std::uint64_t, core::EngineError>> bad_pages;
    core::Status status;
  };
  auto read_slice = [&](core::File& file, std::uint64_t from, std::uint64_t to, Slice& out) {
    core::Bytes chunk;
    for (std::uint64_t first = from; first < to; first += per_chunk) {
      std::uint64_t n = std::min(per_chunk, to - first);
      chunk.resize(n * s.page_size_);
      if (auto st = file.read_exact_at(chunk, s.page_position(first)); !st) {
        out.status = st;
        return;
      }
      for (std::uint64_t i = 0; i < n; ++i) {
        core::ByteView image(chunk.data() + i * s.page_size_, s.page_size_);
        if (core::load_u32le(image.data()) == kKvPageMagic) {
          out.entries += core::load_u16le(image.data() + kPageCountOffset);
        }
        std::optional<core::EngineError> error;
        auto page = DecodedPage::decode(image, H, &error);
        if (error) out.bad_pages.emplace_back(first + i, std::move(*error));
        // Pages that failed their check stay in the table as such.
        if (page->count() != 0 || !page->valid()) decoded[first + i] = std::move(page);
      }
    }
  };
  const std::size_t threads = temporary_thread_count(static_cast<std::size_t>(buckets), kOpenPagesPerThread);
  std::vector<Slice> slices(threads);
  std::vector<std::unique_ptr<core::File>> files;
  for (std::size_t t = 1; t < threads; ++t) {
    std::unique_ptr<core::File> file = ZARN_TRY(s.file_->duplicate());
    files.push_back(std::move(file));
  }
  run_parts(threads, [&](std::size_t t) {
    read_slice(t == 0 ? *s.file_ : *files[t - 1], buckets * t / threads, buckets * (t + 1) / threads, slices[t]);
  });
  std::uint64_t page_entry_total = 0;
  for (Slice& slice : slices) {
    ZARN_TRY(slice.status);
    page_entry_total += slice.entries;
    for (const auto& [bucket, error] : slice.bad_pages) {
      logging::warn(kTarget, "KV bucket page failed CRC on open — triggering dirty startup",
                    {field("bucket", bucket), field("error", error.debug())});
      s.needs_rebuild_ = true;
    }
  }
  // Unread pages are not known.
  s.pages_match_disk_ = read_pages;
  PageTable::Builder builder(s.bucket_count_);
  for (std::uint64_t b = 0; b < buckets; ++b)
    if (decoded[b]) builder.set(b, std::move(decoded[b]));
  for (const KvEntry& e : hot_entries) s.write_buffer_->put(e);
  s.entry_count_ = s.write_buffer_->size() + page_entry_total;
  s.publish(builder.finish());
  return store;
}

std::uint64_t DiskKVStore::bucket_for(core::ByteView key) const { return nvt_->bucket_for(key); }

std::optional<KvEntry> DiskKVStore::load_entry(core::ByteView key) {
  // The page is read from the file: not while the flush thread writes it.
  if (auto s = drain(); !s) {
    logging::warn(kTarget, fmt::format("Background page flush failed: {}", s.error().message()));
  }
  if (auto buffered = write_buffer_->find(key)) {
    if (buffered->deleted()) return std::nullopt;
    return buffered->with_key(key);
  }
  core::Bytes page(page_size_);
  if (!file_->read_exact_at(page, page_position(bucket_for(key)))) return std::nullopt;
  auto entries = KvPage::parse(page, key_length_);
  if (!entries) return std::nullopt;
  for (KvEntry& e : *entries) {
    if (!e.deleted() && std::ranges::equal(e.key, key)) return std::move(e);
  }
  return std::nullopt;
}

// --- views ---

void DiskKVStore::publish(std::shared_ptr<const PageTable> pages) {
  pages_ = std::move(pages);
  view_ = std::make_shared<const KvReadView>(
      write_buffer_->log(), write_buffer_->record_count(), shared_nvt_, bucket_count_, pages_, hash_algorithm_,
      entry_count_, frozen_ ? frozen_->log : nullptr, frozen_ ? frozen_->count : 0);
  view_cell_->store(view_);
}

void DiskKVStore::publish_view() { publish(pages_); }

void DiskKVStore::set_bulk_load(bool on, std::uint64_t expected) {
  bulk_load_ = on;
  // Every entry of the load stays buffered: sized once (with room for what
  // the guess leaves out) instead of moved into a log twice as big as it fills.
  constexpr std::uint64_t kMostReserved = std::uint64_t{1} << 22;
  if (on && expected > 0) {
    write_buffer_->reserve(static_cast<std::uint32_t>(std::min(kMostReserved, expected + expected / 8 + 1024)));
  }
}

std::shared_ptr<const PageTable> DiskKVStore::read_all_pages() {
  const std::uint64_t per_chunk = std::max<std::uint64_t>(1, kIoChunk / page_size_);
  PageTable::Builder builder(bucket_count_);
  core::Bytes chunk;
  for (std::uint64_t first = 0; first < bucket_count_; first += per_chunk) {
    std::uint64_t n = std::min(per_chunk, bucket_count_ - first);
    chunk.assign(n * page_size_, 0);
    if (!file_->read_exact_at(chunk, page_position(first))) {
      // Page by page, so that one unreadable page reads as empty on its own.
      for (std::uint64_t i = 0; i < n; ++i) {
        core::MutableByteView one(chunk.data() + i * page_size_, page_size_);
        if (!file_->read_exact_at(one, page_position(first + i))) std::fill(one.begin(), one.end(), 0);
      }
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      auto page = DecodedPage::decode(core::ByteView(chunk.data() + i * page_size_, page_size_), key_length_);
      if (page->count() != 0 || !page->valid()) builder.set(first + i, std::move(page));
    }
  }
  return builder.finish();
}

void DiskKVStore::attach_view_cell(KvViewCell cell) {
  view_cell_ = std::move(cell);
  // The decoded pages mirror the block as written, so no re-read is needed.
  publish(pages_);
}

// --- writes ---

core::Status DiskKVStore::insert(KvEntry entry) {
  bool new_in_buffer = write_buffer_->put(entry);
  if (new_in_buffer && !view_->contains(entry.key)) ++entry_count_;
  if (hot_tail_enabled_) {
    ++hot_log_size_;
    // Not synced here, under the engine's locks: a page write that will point
    // at the logged entries syncs the file before it (merge_pages), and a
    // header naming this image syncs before its slot write. While a frozen
    // buffer is written no page write follows until the next freeze, which
    // saves it first; an image of both buffers each 512 inserts would cost
    // more than the burst.
    if (hot_log_size_ >= kHotLogThreshold && !bulk_load_ && !frozen_) ZARN_TRY(save_hot_tail_unsynced());
  }
  if (write_buffer_->size() >= flush_threshold() && !bulk_load_) {
    // Back-pressure: the buffer takes a burst, not an unbounded backlog; and
    // a block the entries outgrow is grown by the next flush, not later.
    if (frozen_ && (write_buffer_->size() >= kMaxBufferedKeys ||
                    kv_stage_for_entries(entry_count_, key_length_) > stage_)) {
      ZARN_TRY(drain());
    }
    if (!frozen_) return freeze_or_flush();
  }
  publish_view();
  return {};
}

bool DiskKVStore::flush_due(std::size_t inserts) const {
  const std::size_t after = write_buffer_->size() + inserts;
  if (bulk_load_ || after < flush_threshold()) return false;
  return !frozen_ || after >= kMaxBufferedKeys || kv_stage_for_entries(entry_count_ + inserts, key_length_) > stage_;
}

std::vector<KvEntry> DiskKVStore::buffered_entries() const {
  std::vector<KvEntry> out;
  if (frozen_) {
    const WriteBufferLog& f = *frozen_->log;
    for (std::uint32_t i = 0; i < frozen_->count; ++i) {
      const auto& r = f.record(i);
      if (f.is_newest(i, frozen_->count) && !write_buffer_->find(r.key_view())) {
        out.push_back(r.location.with_key(r.key_view()));
      }
    }
  }
  std::vector<KvEntry> live = write_buffer_->entries();
  if (out.empty()) return live;
  std::move(live.begin(), live.end(), std::back_inserter(out));
  return out;
}

std::optional<KvLocation> DiskKVStore::find_buffered(core::ByteView key) const {
  if (auto found = write_buffer_->find(key)) return found;
  if (!frozen_) return std::nullopt;
  std::uint32_t i = frozen_->log->find(key, frozen_->count);
  if (i == WriteBufferLog::kNone) return std::nullopt;
  return frozen_->log->record(i).location;
}

core::Status DiskKVStore::freeze_or_flush() {
  // The flush thread merges from the decoded pages only: a page that must be
  // read back (and maybe reset, which writes the hot tail) is flushed here.
  // So does a buffer the block cannot hold: its flush grows the block now.
  bool background = background_flush_ && pages_match_disk_ && !needs_rebuild_ && !defer_page_sync_ &&
                    kv_stage_for_entries(entry_count_, key_length_) <= stage_;
  std::vector<KvEntry> entries;
  if (background) {
    entries = write_buffer_->entries();
    for (const KvEntry& e : entries) {
      const std::uint64_t bucket = bucket_for(e.key);
      if (bucket >= pages_->bucket_count() || !pages_->page(bucket).valid()) {
        background = false;
        break;
      }
    }
  }
  if (!background) return flush();
  auto job = std::make_shared<FrozenBuffer>();
  job->log = write_buffer_->log();
  job->count = write_buffer_->record_count();
  job->entries = std::move(entries);
  job->base = pages_;
  job->start = std::chrono::steady_clock::now();
  job->hook = page_flush_hook();
  logging::debug(kTarget, "flush: write buffer frozen",
                 {field("frozen_len", job->entries.size()), field("bucket_count", bucket_count_)});
  write_buffer_->clear();
  unplaced_ = 0;
  frozen_ = job;
  publish_view();
  try {
    flush_thread_ = std::thread([this, job] { run_frozen(*job); });
  } catch (const std::system_error&) {
    run_frozen(*job);
  }
  return {};
}

void DiskKVStore::run_frozen(FrozenBuffer& job) {
  if (job.hook) job.hook(PageFlushPoint::BeforeWrite);
  // The log bytes the frozen entries name and the hot tail listing them were
  // written unsynced, under the engine's locks: they reach the disk here,
  // before any page points at them.
  if (auto synced = file_->sync(); !synced) {
    job.write.status = synced;
  } else {
    job.write = merge_pages(std::move(job.entries), *job.base, true, false, true);
  }
  job.pages = job.write.written.empty() ? job.base : job.base->with_pages(job.write.written);
  job.done.store(true, std::memory_order_release);
  if (job.hook) job.hook(PageFlushPoint::Done);
}

core::Status DiskKVStore::collect_flushed(bool wait) {
  if (!frozen_) return {};
  if (!wait && !frozen_->done.load(std::memory_order_acquire)) return {};
  if (flush_thread_.joinable()) flush_thread_.join();
  std::shared_ptr<FrozenBuffer> job = std::move(frozen_);
  frozen_.reset();
  // Pages written before a failure may be on disk: the views show them.
  pages_ = job->pages;
  if (!job->write.status) {
    // The block may hold anything now: pages are read back from here on, and
    // the frozen entries wait again, beneath the ones inserted since.
    pages_match_disk_ = false;
    WriteBuffer merged;
    for (std::uint32_t i = 0; i < job->count; ++i) {
      const auto& r = job->log->record(i);
      if (job->log->is_newest(i, job->count)) merged.put(r.key_view(), r.location);
    }
    write_buffer_->for_each([&](const WriteBufferLog::Record& r) { merged.put(r.key_view(), r.location); });
    *write_buffer_ = std::move(merged);
    hot_log_size_ += job->log->distinct_keys();
    publish_view();
    logging::warn(kTarget, fmt::format("Background page flush failed: {}", job->write.status.error().message()));
    return job->write.status;
  }
  for (KvEntry& e : job->write.full) {
    if (!write_buffer_->find(e.key)) write_buffer_->put(e);
  }
  unplaced_ = job->write.full.size();
  publish_view();
  logging::debug(kTarget, "flush: frozen pages written",
                 {field("overflow_count", job->write.full.size()), field("modified_buckets", job->write.written.size())});
  if (!job->write.full.empty()) return handle_overflow(job->start);
  // The hot tail on disk still lists the frozen entries; cut it as a flush
  // does, unless entries were logged since its last write: then the next
  // image, written before any page write, replaces it (an image written now
  // without a sync could name log bytes that are not durable).
  if (transaction_depth_ == 0 && hot_tail_enabled_ && hot_log_size_ == 0) {
    if (auto w = write_hot_tail_image(HotTail{write_buffer_->entries(), voids_}, false); !w) {
      return core::fail(
          core::EngineError::io(fmt::format("Failed to write hot tail after page flush: {}", w.error().message())));
    }
  }
  observe_flush(job->start);
  return {};
}

core::Status DiskKVStore::write_hot_tail_image(const HotTail& tail, bool set_length_and_sync, bool sync) {
  ++hot_tail_images_;
  std::uint64_t end = 0;
  if (needs_rebuild_) {
    end = ZARN_TRY(HotTail::write_rebuild_marker_at(*file_, hot_tail_offset_, tail, key_length_));
  } else {
    end = ZARN_TRY(HotTail::write_at(*file_, hot_tail_offset_, tail, key_length_));
  }
  if (set_length_and_sync) {
    ZARN_TRY(file_->truncate(end));
    if (sync) ZARN_TRY(file_->sync());
  }
  return {};
}

core::Status DiskKVStore::save_hot_tail() {
  if (hot_log_size_ == 0 || !hot_tail_enabled_) return {};
  ZARN_TRY(write_hot_tail_image(HotTail{buffered_entries(), voids_}, true));
  hot_log_size_ = 0;
  return {};
}

core::Status DiskKVStore::save_hot_tail_unsynced() {
  if (hot_log_size_ == 0 || !hot_tail_enabled_) return {};
  ZARN_TRY(write_hot_tail_image(HotTail{buffered_entries(), voids_}, true, false));
  hot_log_size_ = 0;
  return {};
}

core::Status DiskKVStore::save_hot_tail_forced() {
  if (!hot_tail_enabled_) return {};
  return write_hot_tail_image(HotTail{buffered_entries(), voids_}, true);
}

core::Status DiskKVStore::save_hot_tail_forced_unsynced() {
  if (!hot_tail_enabled_) return {};
  return write_hot_tail_image(HotTail{buffered_entries(), voids_}, true, false);
}

core::Status DiskKVStore::mark_rebuild_needed() {
  needs_rebuild_ = true;
  if (rebuild_marker_written_) return {};
  // Before the page is reset: a crash from here on must still lead the next
  // open to a rebuild, as the reset page loses the entries it held.
  ZARN_TRY(write_hot_tail_image(HotTail{buffered_entries(), voids_}, false));
  ZARN_TRY(file_->sync());
  rebuild_marker_written_ = true;
  return {};
}

core::Status DiskKVStore::zero_pages(std::uint64_t count) {
  const std::uint64_t total = count * page_size_;
  const core::Bytes zeros(std::min(total, kIoChunk), 0);
  for (std::uint64_t done = 0; done < total;) {
    std::uint64_t n = std::min<std::uint64_t>(zeros.size(), total - done);
    ZARN_TRY(file_->write_all_at(core::ByteView(zeros.data(), n), kv_block_offset_ + done));
    done += n;
  }
  return {};
}

core::Status DiskKVStore::write_pages(bool log_resets, std::vector<KvEntry>& not_placed,
                                      std::size_t& pages_written) {
  PageWrite w = merge_pages(write_buffer_->entries(), *pages_, pages_match_disk_, log_resets, !defer_page_sync_);
  // After a failed write or sync the block may hold anything: read pages back
  // from now on.
  if (!w.status) pages_match_disk_ = false;
  pages_written = w.written.size();
  // Pages already rewritten stay rewritten when a later one fails; the views
  // learn about them either way.
  if (!w.written.empty()) pages_ = pages_->with_pages(std::move(w.written));
  if (!w.status) return w.status;
  write_buffer_->clear();
  for (const KvEntry& e : w.full) write_buffer_->put(e);
  unplaced_ = w.full.size();
  not_placed = std::move(w.full);
  return {};
}

DiskKVStore::PageWrite DiskKVStore::merge_pages(std::vector<KvEntry> entries, const PageTable& base,
                                                bool from_table, bool log_resets, bool sync) {
  std::vector<std::uint64_t> buckets(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) buckets[i] = bucket_for(entries[i].key);
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return buckets[a] < buckets[b]; });

  PageWrite out;
  core::Bytes image(page_size_);
  // Pages of adjacent buckets go out in one write; `pending` are the pages of
  // the run not written yet.
  core::Bytes run;
  std::uint64_t run_first = 0;
  std::vector<std::pair<std::uint64_t, PageTable::PagePtr>> pending;
  auto write_run = [&]() -> core::Status {
    if (pending.empty()) return {};
    ZARN_TRY(file_->write_all_at(run, page_position(run_first)));
    std::move(pending.begin(), pending.end(), std::back_inserter(out.written));
    pending.clear();
    run.clear();
    return {};
  };
  // The decoded pages equal what was last written or read, so a page known to
  // be good is merged from memory; one that failed its check (or any page,
  // when the table may not match the block) is read back and checked again.
  out.status = [&]() -> core::Status {
    std::vector<KvEntry> slots;
    for (std::size_t g = 0; g < order.size();) {
      const std::uint64_t bucket = buckets[order[g]];
      const std::uint64_t position = page_position(bucket);
      const DecodedPage* known = from_table && bucket < base.bucket_count() ? &base.page(bucket) : nullptr;
      slots.clear();
      if (known && known->valid()) {
        for (std::size_t i = 0; i < known->count(); ++i) {
          core::ByteView key = known->key(i);
          const KvLocation& loc = known->location(i);
          slots.push_back(KvEntry{core::Bytes(key.begin(), key.end()), loc.offset, loc.total_length, loc.type_flags});
        }
      } else {
        ZARN_TRY(write_run());  // the reset below keeps its place among the writes
        ZARN_TRY(file_->read_exact_at(image, position));
        if (auto parsed = KvPage::parse(image, key_length_)) {
          slots = std::move(*parsed);
        } else {
          if (log_resets) {
            logging::warn(kTarget, fmt::format("Corrupt KV page at bucket {}: {}. Resetting.", bucket,
                                               parsed.error().message()));
          }
          ZARN_TRY(mark_rebuild_needed());
          std::fill(image.begin(), image.end(), 0);
          ZARN_TRY(file_->write_all_at(image, position));
        }
      }
      for (; g < order.size() && buckets[order[g]] == bucket; ++g) {
        KvEntry& e = entries[order[g]];
        auto same = std::ranges::find_if(slots, [&](const KvEntry& s) { return std::ranges::equal(s.key, e.key); });
        if (same != slots.end()) {
          same->offset = e.offset;
          same->total_length = e.total_length;
          same->type_flags = e.type_flags;
        } else if (slots.size() < kPageCapacity) {
          slots.push_back(std::move(e));
        } else {
          out.full.push_back(std::move(e));
        }
      }
      if (!pending.empty() && bucket != run_first + pending.size()) ZARN_TRY(write_run());
      if (pending.empty()) run_first = bucket;
      run.resize(run.size() + page_size_);
      KvPage::serialize_into(core::MutableByteView(run.data() + run.size() - page_size_, page_size_), slots,
                             key_length_);
      pending.emplace_back(bucket, DecodedPage::from_entries(slots, key_length_));
    }
    ZARN_TRY(write_run());
    // The pages reach the disk before any later hot-tail image drops their
    // entries (finish_flush cuts it without a sync of its own).
    return sync ? file_->sync() : core::Status{};
  }();
  return out;
}

core::Status DiskKVStore::flush() {
  ZARN_TRY(drain());
  if (write_buffer_->empty()) return {};
  const auto start = std::chrono::steady_clock::now();
  // As on the flush thread: what the pages will point at is durable first.
  ZARN_TRY(file_->sync());
  logging::debug(kTarget, "flush: starting",
                 {field("write_buffer_len", write_buffer_->size()), field("bucket_count", bucket_count_),
                  field("stage", stage_), field("kv_block_offset", kv_block_offset_),
                  field("kv_block_length", kv_block_length_)});
  std::vector<KvEntry> overflow;
  std::size_t modified = 0;
  auto written = write_pages(true, overflow, modified);
  if (!written) {
    publish_view();
    return written;
  }
  // Overflow entries are back in the write buffer before any view is
  // published, so no reader ever misses them.
  publish_view();
  logging::debug(kTarget, "flush: pages written",
                 {field("overflow_count", overflow.size()), field("modified_buckets", modified)});
  if (overflow.empty()) {
    logging::debug(kTarget, "flush: all entries fit in pages, clearing hot tail",
                   {field("hot_tail_offset", hot_tail_offset_)});
    return finish_flush(start);
  }
  return handle_overflow(start);
}

core::Status DiskKVStore::handle_overflow(std::chrono::steady_clock::time_point start) {
  const std::uint64_t old_stage = stage_;
  if (auto grown = check_expansion(); !grown) {
    // At the last stage: the entries stay buffered; keep them in the hot tail too.
    if (hot_tail_enabled_) (void)write_hot_tail_image(HotTail{write_buffer_->entries(), voids_}, true);
    return grown;
  }
  if (stage_ != old_stage) {
    // Re-bucketed in place; whatever still found no room goes round again.
    if (!write_buffer_->empty()) return flush();
    return finish_flush(start);
  }
  if (hot_tail_enabled_) {
    logging::debug(kTarget, "flush: writing overflow entries to hot tail (resize blocked)",
                   {field("overflow_count", write_buffer_->size()), field("hot_tail_offset", hot_tail_offset_)});
    ZARN_TRY(write_hot_tail_image(HotTail{write_buffer_->entries(), voids_}, true));
  }
  publish_view();
  observe_flush(start);
  return {};
}

core::Status DiskKVStore::finish_flush(std::chrono::steady_clock::time_point start) {
  bool wrote = hot_log_size_ > 0 && hot_tail_enabled_;
  ZARN_TRY(save_hot_tail());
  // Outside transactions the hot tail is cut down to the voids; the image
  // save_hot_tail just wrote is that already.
  if (transaction_depth_ == 0 && hot_tail_enabled_ && !wrote) {
    if (auto w = write_hot_tail_image(HotTail{{}, voids_}, false); !w) {
      return core::fail(
          core::EngineError::io(fmt::format("Failed to write hot tail after page flush: {}", w.error().message())));
    }
  }
  publish_view();
  observe_flush(start);
  return {};
}

bool DiskKVStore::set_flags(core::ByteView key, std::uint8_t flags) {
  auto entry = load_entry(key);  // waits for a frozen buffer's write
  if (!entry) return false;
  entry->type_flags = static_cast<std::uint8_t>((flags & 0xF0) | (entry->type_flags & kKindMask));
  write_buffer_->put(*entry);
  publish_view();
  return true;
}

std::size_t DiskKVStore::remove_keys(std::span<const core::Bytes> keys) {
  std::shared_ptr<const KvReadView> view = view_;
  std::size_t marked = 0;
  for (const core::Bytes& key : keys) {
    std::optional<KvLocation> found = find_buffered(key);
    if (!found) found = view->locate_including_deleted(key);
    if (!found || found->deleted()) continue;
    found->type_flags |= kDeletedFlag;
    write_buffer_->put(key, *found);
    if (entry_count_ > 0) --entry_count_;
    ++marked;
  }
  publish_view();
  return marked;
}

core::Status DiskKVStore::bulk_insert(std::vector<KvEntry> entries) {
  core::Status first = drain();
  for (KvEntry& e : entries) {
    if (write_buffer_->put(e) && !view_->contains(e.key)) ++entry_count_;
    if (write_buffer_->size() >= flush_threshold()) {
      if (auto s = flush_to_pages(); !s) {
        logging::warn(kTarget, fmt::format("Flush failed during bulk_insert: {}", s.error().message()));
        if (first) first = s;
      }
    }
  }
  return first;
}

core::Status DiskKVStore::flush_to_pages() {
  ZARN_TRY(drain());
  if (write_buffer_->empty()) return {};
  std::vector<KvEntry> not_placed;
  std::size_t modified = 0;
  ZARN_TRY(write_pages(false, not_placed, modified));
  if (!not_placed.empty()) keep_unplaced(not_placed.size());
  return {};
}

void DiskKVStore::keep_unplaced(std::size_t count) {
  logging::warn(kTarget, "KV pages full: entries kept in the write buffer until the block grows",
                {field("entries", count), field("stage", stage_)});
  // Make sure the next hot-tail write carries them.
  hot_log_size_ += count;
  if (stage_ < kMaxKvStage) {
    std::uint64_t target = stage_ + 1;
    std::uint64_t needed = kv_stage_size(target, page_size_).second * page_size_;
    if (needed > kv_block_length_) pending_expansion_ = target;
  }
}

// --- write buffer access ---

bool DiskKVStore::write_buffer_put(KvEntry entry) {
  if (auto s = drain(); !s) {
    logging::warn(kTarget, fmt::format("Background page flush failed: {}", s.error().message()));
  }
  bool added = write_buffer_->put(entry);
  if (added) ++entry_count_;
  return added;
}

std::size_t DiskKVStore::write_buffer_size() const { return write_buffer_->size(); }
void DiskKVStore::clear_write_buffer() {
  (void)drain();  // a failure puts the frozen entries back, cleared below
  write_buffer_->clear();
  unplaced_ = 0;
}

}  // namespace zarndb::kv
