#include "zarndb-lib/engine/storage/storage_engine.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/core/random.h"
#include "zarndb-lib/engine/kv/disk_kv_store.h"
#include "zarndb-lib/engine/kv/hot_tail.h"
#include "zarndb-lib/engine/kv/kv_kind.h"
#include "zarndb-lib/engine/kv/kv_stages.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/kv_expand.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::storage {

namespace {

constexpr std::string_view kLog = "zarndb::engine::storage_engine";

// Where a database made by create puts its index block: right after the header
// area, at stage 0; the log starts behind the block.
constexpr std::uint64_t kKvBlockOffset = kHeaderAreaSize;
constexpr std::uint64_t kInitialStage = 0;

std::uint64_t initial_block_length(std::uint16_t hash_algorithm) {
  return kv::kv_stage_size(kInitialStage, kv::kv_page_size(kv::digest_length(hash_algorithm))).first;
}

core::Bytes copy_of(core::ByteView b) { return core::Bytes(b.begin(), b.end()); }

// Values at least this long are hashed outside the writer lock.
constexpr std::size_t kHashOutsideLockBytes = 4096;

std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ull;
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ull;
  x ^= x >> 32;
  return x;
}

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

core::Status check_entry_type(std::uint8_t entry_type) {
  // The scanner refuses other codes, so an entry of one could never be
  // recovered from the log.
  if (!is_valid_entry_type(entry_type)) return core::fail(core::EngineError::invalid_entry_type(entry_type));
  return {};
}

std::string patch_message(const FileHeader& header, const std::filesystem::path& path) {
  return fmt::format(
      "This is a patch export and cannot be used as a standalone database.\n\n"
      "Base version:   {}\nTarget version: {}\n\n"
      "To apply this patch, import it into a database at the base version:\n"
      "zarndb import --database <your.zarndb> --file {}",
      core::to_hex(header.base_hash), core::to_hex(header.target_hash), path.string());
}

// Timestamps the header may not know: entries written since its last write
// either went into a free range the hot tail lists (appends would have
// overwritten the hot tail) or are still in its write records. New entries must
// sort after all of them.
std::uint64_t newest_unrecorded_timestamp(core::File& file, const kv::HotTail& hot, std::uint16_t algorithm) {
  const std::uint64_t header_size = entry_header_size(algorithm);
  std::uint64_t newest = 0;
  auto header_at = [&](std::uint64_t offset) -> std::optional<EntryHeader> {
    std::uint8_t fixed[kEntryFixedSize];
    if (!file.read_exact_at(core::MutableByteView(fixed, kEntryFixedSize), offset)) return std::nullopt;
    auto h = EntryHeader::parse_fixed(core::ByteView(fixed, kEntryFixedSize));
    if (!h) return std::nullopt;
    return *h;
  };
  for (const kv::KvEntry& w : hot.writes) {
    if (auto h = header_at(w.offset)) newest = std::max(newest, h->timestamp);
  }
  for (const auto& [offset, size] : hot.voids) {
    const std::uint64_t end = offset + size;
    for (std::uint64_t pos = offset; pos + header_size <= end;) {
      auto h = header_at(pos);
      if (!h || h->total_length < header_size || pos + h->total_length > end) break;
      newest = std::max(newest, h->timestamp);
      pos += h->total_length;
    }
  }
  return newest;
}

// The hot tail carries a checksum of its first 18 bytes only: a power loss
// that kept its first sector but not the rest (appends overwrite it, and a
// rewrite in place can tear) leaves records that parse. Each write record must
// therefore name an entry of the log with that key and length, and each free
// range must lie inside the log, apart from the others and from every live
// entry the records name; anything else is taken as a corrupt hot tail.
bool hot_tail_fits_log(core::File& file, const kv::HotTail& hot, std::uint16_t algorithm, std::uint64_t log_start,
                       std::uint64_t log_end) {
  const std::uint64_t header_size = entry_header_size(algorithm);
  std::vector<ByteRange> live;
  core::Bytes head(header_size);
  for (const kv::KvEntry& w : hot.writes) {
    if (w.offset < log_start || w.total_length < header_size + w.key.size() || w.offset > log_end ||
        w.total_length > log_end - w.offset) {
      return false;
    }
    if (!file.read_exact_at(head, w.offset)) return false;
    auto h = EntryHeader::parse_fixed(core::ByteView(head.data(), kEntryFixedSize));
    if (!h || h->total_length != w.total_length || h->key_length != w.key.size()) return false;
    core::Bytes key(w.key.size());
    if (!file.read_exact_at(key, w.offset + header_size) || key != w.key) return false;
    if (!(w.type_flags & kv::kDeletedFlag)) live.push_back({w.offset, w.offset + w.total_length});
  }
  std::vector<ByteRange> free;
  for (const auto& [offset, size] : hot.voids) {
    if (offset < log_start || offset > log_end || size > log_end - offset) return false;
    free.push_back({offset, offset + size});
  }
  return !ranges_overlap(std::move(free), live);
}

}  // namespace

std::size_t SeededBytesHash::operator()(const core::Bytes& b) const noexcept {
  std::uint64_t h = seed ^ (b.size() * 0x9E3779B97F4A7C15ull);
  const std::uint8_t* p = b.data();
  std::size_t n = b.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = mix64(h ^ w);
  }
  std::uint64_t tail = 0;
  for (std::size_t k = 0; i < n; ++i, ++k) tail |= std::uint64_t(p[i]) << (8 * k);
  return static_cast<std::size_t>(mix64(h ^ tail));
}

// --- assembly ---

StorageEngine::StorageEngine(std::filesystem::path path, core::FileOpener opener,
                             std::shared_ptr<SyncFailureLatch> latch, DatabaseLock lock,
                             std::unique_ptr<AppendWriter> writer, std::unique_ptr<kv::DiskKVStore> store,
                             VoidManager voids, std::uint16_t hash_algorithm)
    : path_(std::move(path)),
      sync_latch_(std::move(latch)),
      opener_(std::move(opener)),
      hash_algorithm_(hash_algorithm),
      hash_seed_(core::random_u64()),
      lock_file_(std::move(lock)),
      writer_(std::move(writer)),
      kv_store_(std::move(store)),
      kv_view_(kv_store_->view_cell()),
      void_manager_(std::move(voids)),
      counters_(EngineCounters::zeroed()),
      dir_cache_(hash_seed_),
      held_heads_(0, SeededBytesHash{hash_seed_}) {}

StorageEngine::~StorageEngine() {
  if (shutdown_on_drop_) {
    (void)shutdown();
  } else if (kv_store_) {
    // Leave the file as the open found it: the store's own drop would flush
    // its buffered entries into the pages.
    kv_store_->clear_write_buffer();
  }
}

core::Result<std::shared_ptr<StorageEngine>> StorageEngine::create(const std::filesystem::path& path,
                                                                   const core::FileOpener& plain_opener) {
  auto latch = std::make_shared<SyncFailureLatch>();
  const core::FileOpener opener = latch->wrap(plain_opener);
  DatabaseLock lock = ZARN_TRY(lock_database_file(lock_path_for(path)));
  std::unique_ptr<AppendWriter> writer = ZARN_TRY(AppendWriter::create(path, opener));
  const std::uint16_t algorithm = writer->header().hash_algorithm;
  const std::size_t H = kv::digest_length(algorithm);
  const std::uint64_t block_length = initial_block_length(algorithm);
  const std::uint64_t log_start = kKvBlockOffset + block_length;

  std::unique_ptr<core::File> kv_file = ZARN_TRY(opener(path, core::OpenMode::ReadWrite));
  std::unique_ptr<kv::DiskKVStore> store =
      ZARN_TRY(kv::DiskKVStore::create(std::move(kv_file), algorithm, kKvBlockOffset, log_start, kInitialStage));
  writer->set_append_offset(log_start);

  {
    std::unique_ptr<core::File> tail_file = ZARN_TRY(opener(path, core::OpenMode::ReadWrite));
    // A failed write is harmless: the header below names log_start, and an open
    // that finds no hot tail there rebuilds the (empty) index from the log.
    (void)kv::HotTail::write_at(*tail_file, log_start, kv::HotTail{}, H);
  }

  FileHeader header = writer->header();
  header.kv_block_offset = kKvBlockOffset;
  header.kv_block_length = block_length;
  header.kv_block_stage = static_cast<std::uint8_t>(kInitialStage);
  header.hot_tail_offset = log_start;
  ZARN_TRY(writer->update_header(std::move(header)));

  return std::shared_ptr<StorageEngine>(new StorageEngine(path, opener, std::move(latch), std::move(lock),
                                                          std::move(writer), std::move(store), VoidManager(algorithm),
                                                          algorithm));
}

core::Result<std::shared_ptr<StorageEngine>> StorageEngine::open(const std::filesystem::path& path,
                                                                 const core::FileOpener& opener) {
  return open_internal(path, opener, OpenOptions{.allow_patch = false});
}

core::Result<std::shared_ptr<StorageEngine>> StorageEngine::open_allowing_patch(const std::filesystem::path& path,
                                                                                const core::FileOpener& opener) {
  return open_internal(path, opener, OpenOptions{.allow_patch = true});
}

core::Result<std::shared_ptr<StorageEngine>> StorageEngine::open_internal(const std::filesystem::path& path,
                                                                          const core::FileOpener& plain_opener,
                                                                          OpenOptions options) {
  auto latch = std::make_shared<SyncFailureLatch>();
  const core::FileOpener opener = latch->wrap(plain_opener);
  DatabaseLock lock = ZARN_TRY(lock_database_file(lock_path_for(path)));
  std::unique_ptr<AppendWriter> writer = ZARN_TRY(AppendWriter::open(path, opener));

  // A patch export is refused before anything can write to it.
  if (!options.allow_patch && writer->header().backup_type >= 2) {
    return core::fail(core::EngineError::patch_database(patch_message(writer->header(), path)));
  }

  // Pending growth of the index block: recorded by the header's resize target,
  // or by an offline move that a crash interrupted.
  bool expanded = false;
  {
    const FileHeader& h = writer->header();
    const int move_target = kv_move_target(h);
    const bool grow = h.kv_block_stage < h.resize_target;
    if (grow || move_target >= 0) {
      const std::uint64_t target = grow ? h.resize_target : static_cast<std::uint64_t>(move_target);
      logging::info(kLog, "Pending KV block expansion detected — expanding before opening",
                    {logging::field("current_stage", h.kv_block_stage), logging::field("resize_target", target)});
      writer.reset();
      auto result = expand_kv_block(path, target, opener);
      writer = ZARN_TRY(AppendWriter::open(path, opener));
      if (result) {
        logging::info(kLog, "KV block expanded successfully — will rebuild KV index",
                      {logging::field("new_length", result->new_length),
                       logging::field("new_stage", result->new_stage), logging::field("delta", result->delta)});
        expanded = true;
      } else {
        logging::error(kLog, fmt::format("KV block expansion failed: {}. Continuing with overflow buffer.",
                                         result.error().message()));
        // Once log bytes have moved, the layout the header names is wrong:
        // the file cannot be used until the move is finished.
        if (kv_move_started(writer->header())) return core::fail(result.error());
      }
    }
  }

  const FileHeader header = writer->header();
  const std::uint16_t algorithm = header.hash_algorithm;
  const std::size_t H = kv::digest_length(algorithm);
  writer->raise_last_timestamp(header.updated_at);

  const bool kv_block_valid = header.kv_block_offset != 0 && header.kv_block_offset < header.hot_tail_offset;
  if (header.hot_tail_offset != 0) writer->set_append_offset(header.hot_tail_offset);
  logging::debug(kLog, "open_internal: file header loaded",
                 {logging::field("kv_block_offset", header.kv_block_offset),
                  logging::field("kv_block_length", header.kv_block_length),
                  logging::field("kv_block_stage", header.kv_block_stage),
                  logging::field("hot_tail_offset", header.hot_tail_offset),
                  logging::field("kv_block_valid", kv_block_valid), logging::field("entry_count", header.entry_count),
                  logging::field("writer_offset", writer->append_offset())});

  bool hot_tail_failed = false;
  kv::HotTail hot;
  if (header.hot_tail_offset != 0) {
    std::unique_ptr<core::File> file = ZARN_TRY(opener(path, core::OpenMode::ReadOnly));
    std::optional<kv::HotTail> read = kv::HotTail::read_at(*file, header.hot_tail_offset, H);
    const std::uint64_t log_start = std::max(kHeaderAreaSize, header.kv_block_offset + header.kv_block_length);
    if (read && !hot_tail_fits_log(*file, *read, algorithm, log_start, header.hot_tail_offset)) read.reset();
    if (read) writer->raise_last_timestamp(newest_unrecorded_timestamp(*file, *read, algorithm));
    if (!read) {
      logging::warn(kLog, "Corrupt or missing hot tail — will rebuild KV from WAL (dirty startup)",
                    {logging::field("hot_tail_offset", header.hot_tail_offset)});
      hot_tail_failed = true;
    } else {
      hot = std::move(*read);
      logging::debug(kLog, "open_internal: hot tail loaded",
                     {logging::field("hot_writes_loaded", hot.writes.size()),
                      logging::field("hot_voids_loaded", hot.voids.size())});
    }
  }

  VoidManager voids(algorithm);
  for (const auto& [offset, size] : hot.voids) voids.insert(offset, size);

  std::unique_ptr<kv::DiskKVStore> store;
  bool needs_rebuild = false;
  bool unindexed_log = false;
  if (kv_block_valid) {
    std::unique_ptr<core::File> file = ZARN_TRY(opener(path, core::OpenMode::ReadWrite));
    // A rebuild that is certain replaces the pages: no need to read them first.
    store = ZARN_TRY(kv::DiskKVStore::open(std::move(file), algorithm, header.kv_block_offset,
                                           header.hot_tail_offset, header.kv_block_stage, std::move(hot.writes),
                                           header.kv_version, /*read_pages=*/!(expanded || hot_tail_failed)));
    needs_rebuild = store->needs_rebuild();
    if (!hot_tail_failed && !needs_rebuild && !hot.voids.empty()) {
      // A free range over an entry the pages name live: the hot tail is not
      // the one that went with these pages.
      std::vector<ByteRange> live;
      store->current_view()->for_each_live(std::nullopt, [&](core::ByteView, const kv::KvLocation& l) {
        live.push_back({l.offset, l.offset + l.total_length});
      });
      std::vector<ByteRange> free;
      for (const auto& [offset, size] : hot.voids) free.push_back({offset, offset + size});
      if (ranges_overlap(std::move(free), live)) {
        logging::warn(kLog, "Corrupt or missing hot tail — will rebuild KV from WAL (dirty startup)",
                      {logging::field("hot_tail_offset", header.hot_tail_offset)});
        hot_tail_failed = true;
        voids = VoidManager(algorithm);
      }
    }
  } else {
    // No usable block: give the file one and index its log with the rebuild.
    // The block goes to 512 unless the log already starts there (an entry
    // magic at 512); then the rebuild places it behind the log.
    unindexed_log = true;
    // Free ranges of a hot tail that no block went with are not trusted; the
    // gap scan after the rebuild finds the free space again.
    voids = VoidManager(algorithm);
    bool log_at_512 = false;
    {
      std::unique_ptr<core::File> file = ZARN_TRY(opener(path, core::OpenMode::ReadOnly));
      std::uint8_t word[4] = {};
      auto got = file->read_at(core::MutableByteView(word, 4), kKvBlockOffset);
      log_at_512 = got && *got == 4 && core::load_u32le(word) == kEntryMagic;
    }
    const std::uint64_t block_length = initial_block_length(algorithm);
    std::uint64_t block_offset;
    if (log_at_512) {
      block_offset = ZARN_TRY(writer->write_handle().size());
      writer->set_append_offset(block_offset);
    } else {
      block_offset = kKvBlockOffset;
      writer->set_append_offset(std::max(writer->append_offset(), kKvBlockOffset + block_length));
    }
    const std::uint64_t hot_offset = log_at_512 ? block_offset + block_length : writer->append_offset();
    std::unique_ptr<core::File> file = ZARN_TRY(opener(path, core::OpenMode::ReadWrite));
    store = ZARN_TRY(kv::DiskKVStore::create(std::move(file), algorithm, block_offset, hot_offset, kInitialStage));
    if (!log_at_512) {
      FileHeader h = writer->header();
      h.kv_block_offset = kKvBlockOffset;
      h.kv_block_length = block_length;
      h.kv_block_stage = static_cast<std::uint8_t>(kInitialStage);
      h.hot_tail_offset = hot_offset;
      h.updated_at = std::max(h.updated_at, writer->last_timestamp());
      ZARN_TRY(writer->update_header_synced(std::move(h)));
    }
  }

  // An online expansion that named its new layout but had not finished
  // rebuilding the pages: the pages cannot be trusted.
  const FileHeader& now = writer->header();
  const bool expansion_interrupted = now.resize_in_progress && now.kv_block_stage == now.resize_target;

  std::shared_ptr<StorageEngine> engine(new StorageEngine(path, opener, std::move(latch), std::move(lock),
                                                          std::move(writer), std::move(store), std::move(voids),
                                                          algorithm));
  engine->initialize_counters();

  if (expanded || hot_tail_failed || needs_rebuild || expansion_interrupted || unindexed_log) {
    if (expanded) logging::info(kLog, "Rebuilding KV index after block expansion...");
    if (hot_tail_failed) logging::warn(kLog, "Dirty startup: rebuilding KV index from full WAL scan...");
    if (expansion_interrupted) {
      logging::warn(kLog, "Interrupted online KV expansion: rebuilding KV index from full WAL scan...");
    }
    // A failed rebuild must not be followed by the shutdown's hot-tail and
    // header writes: they could make a half-reset index look valid.
    // Only a file whose header knows its entries' timestamps (not one whose
    // log was never indexed) can tell what came after the last header write.
    const std::optional<std::uint64_t> committed =
        unindexed_log ? std::nullopt : std::optional<std::uint64_t>(header.updated_at);
    if (auto s = engine->rebuild_kv_committed(committed); !s) {
      engine->shutdown_on_drop_ = false;
      return core::fail(s.error());
    }
    if (expansion_interrupted) {
      if (auto s = engine->clear_resize_flag(); !s) {
        engine->shutdown_on_drop_ = false;
        return core::fail(s.error());
      }
    }
    engine->initialize_counters();
    if (auto s = engine->recover_voids_gap_scan(); !s) {
      engine->shutdown_on_drop_ = false;
      return core::fail(s.error());
    }
  }
  engine->sync_voids_to_kv();
  return engine;
}

void StorageEngine::initialize_counters() {
  std::shared_ptr<const kv::KvReadView> view = kv_view_->load();
  CounterSources sources;
  sources.for_each_live = [view](const std::function<void(const kv::KvEntry&)>& visit) {
    // One entry reused for every key: no allocation per entry.
    kv::KvEntry entry;
    view->for_each_live(std::nullopt, [&](core::ByteView key, const kv::KvLocation& location) {
      entry.key.assign(key.begin(), key.end());
      entry.offset = location.offset;
      entry.total_length = location.total_length;
      entry.type_flags = location.type_flags;
      visit(entry);
    });
  };
  {
    std::shared_lock lock(voids_mu_);
    sources.void_space = void_manager_.total_bytes();
  }
  sources.read_value = [this](const kv::KvEntry& e) -> std::optional<core::Bytes> {
    std::shared_lock lock(writer_mu_);
    auto read = read_indexed_entry(e.key, e.offset, e.total_length, false);
    if (!read) return std::nullopt;
    return std::move(read->value);
  };
  // File records are decoded by the tree; until it exists their sizes are unknown.
  sources.file_record_size = [](core::ByteView) -> std::optional<std::uint64_t> { return std::nullopt; };
  counters_.store(EngineCounters::initialize(sources));
}

core::Status StorageEngine::clear_resize_flag() {
  std::unique_lock lock(writer_mu_);
  const FileHeader& h = writer_->header();
  if (!h.resize_in_progress || h.kv_block_stage < h.resize_target) return {};
  FileHeader updated = h;
  updated.resize_in_progress = false;
  updated.resize_target = 0;
  return write_header(std::move(updated), true);
}

// --- durability ---

void StorageEngine::timer_tick() {
  // After a failed sync nothing may be written; the failure was logged once.
  if (sync_latch_->failed()) return;
  {
    std::unique_lock kv_lock(kv_mu_, std::try_to_lock);
    if (!kv_lock.owns_lock() || kv_store_->hot_log_size() == 0) return;
  }
  {
    std::unique_lock writer_lock(writer_mu_, std::try_to_lock);
    if (writer_lock.owns_lock()) {
      if (auto s = writer_->sync(); !s) {
        logging::warn(kLog, fmt::format("Timer WAL sync failed: {}", s.error().message()));
      }
    }
  }
  std::uint64_t entry_count = 0;
  std::uint64_t hot_tail_offset = 0;
  {
    std::unique_lock kv_lock(kv_mu_, std::try_to_lock);
    if (!kv_lock.owns_lock() || kv_store_->hot_log_size() == 0) return;
    if (auto s = kv_store_->save_hot_tail(); !s) {
      logging::warn(kLog, fmt::format("Timer flush failed: {}", s.error().message()));
    }
    entry_count = kv_store_->entry_count();
    hot_tail_offset = kv_store_->hot_tail_offset();
  }
  std::unique_lock writer_lock(writer_mu_, std::try_to_lock);
  if (!writer_lock.owns_lock()) return;
  // An online expansion may have moved the hot tail since the values were read;
  // re-read them when the KV mutex is free (writer then KV is the lock order).
  if (std::unique_lock kv_lock(kv_mu_, std::try_to_lock); kv_lock.owns_lock()) {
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
    std::lock_guard kv_lock(kv_mu_);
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
    std::lock_guard kv_lock(kv_mu_);
    entry_count = kv_store_->entry_count();
    hot_tail_offset = kv_store_->hot_tail_offset();
  }

  {
    std::unique_lock writer_lock(writer_mu_);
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
                                                       std::uint8_t compression) {
  ZARN_TRY(sync_latch_->check());
  ZARN_TRY(check_entry_type(entry_type));
  ZARN_TRY(check_lengths(key, value));
  const std::uint32_t header_size = static_cast<std::uint32_t>(entry_header_size(hash_algorithm_));
  const std::uint32_t needed = static_cast<std::uint32_t>(header_size + key.size() + value.size());
  // Long values are hashed before the writer lock is taken, so concurrent
  // writers (chunk uploads) hash in parallel and readers wait less.
  std::optional<core::Hash> digest;
  if (value.size() >= kHashOutsideLockBytes) digest = ZARN_TRY(compute_entry_hash(entry_type, key, value, hash_algorithm_));
  const core::Hash* digest_ptr = digest ? &*digest : nullptr;

  std::uint64_t offset = 0;
  std::optional<std::uint64_t> pending;
  {
    std::unique_lock writer_lock(writer_mu_);
    std::lock_guard kv_lock(kv_mu_);

    std::optional<FreeRange> free_range;
    {
      std::unique_lock voids_lock(voids_mu_);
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
          writer_->write_into_void(range_offset, entry_type, key, value, flags, compression, padded, digest_ptr);
      if (!written) {
        std::unique_lock voids_lock(voids_mu_);
        if (rest >= header_size) void_manager_.erase(range_offset + needed);
        void_manager_.insert(range_offset, range_size);
        return core::fail(written.error());
      }
      total_length = *written;
      offset = range_offset;
      void_written_since_header_ = true;
      if (rest >= header_size) {
        // The rest stays free; a void entry over it keeps a scan from reading
        // the stale bytes there as entries.
        if (auto s = writer_->write_void_entry(range_offset + needed, rest); !s) {
          logging::warn(kLog, fmt::format("Failed to write void entry over free rest: {}", s.error().message()),
                        {logging::field("offset", range_offset + needed), logging::field("size", rest)});
        }
      }
    } else {
      auto appended = ZARN_TRY(writer_->append_entry(entry_type, key, value, flags, compression, digest_ptr));
      offset = appended.first;
      total_length = appended.second;
    }

    kv_store_->raise_hot_tail_offset(writer_->append_offset());
    if (free_range) {
      // Before the insert, which may write the hot tail.
      std::shared_lock voids_lock(voids_mu_);
      kv_store_->set_voids(void_manager_.list());
      counters()->set(Counter::VoidSpace, void_manager_.total_bytes());
      counters()->set(Counter::VoidCount, void_manager_.count());
    }
    ZARN_TRY(prepare_inserts(1));
    ZARN_TRY(kv_store_->insert(
        kv::KvEntry{copy_of(key), offset, total_length, kv::kind_for_entry_type(entry_type)}));
    note_kind_changed(kv::kind_for_entry_type(entry_type));
    // Before the writer lock goes: the collector's removal takes it, so it
    // never sees this entry unrecorded.
    record_written_key(key);
    counters()->set(Counter::WriteBufferDepth, kv_store_->write_buffer_size());
    pending = kv_store_->take_pending_expansion();
  }

  run_pending_expansion(pending);
  return offset;
}

core::Result<std::uint64_t> StorageEngine::store_entry_with_kind(std::uint8_t entry_type, core::ByteView key,
                                                                 core::ByteView value, std::uint8_t kind) {
  ZARN_TRY(sync_latch_->check());
  ZARN_TRY(check_entry_type(entry_type));
  ZARN_TRY(check_lengths(key, value));
  std::unique_lock writer_lock(writer_mu_);
  std::lock_guard kv_lock(kv_mu_);
  auto [offset, total_length] = ZARN_TRY(writer_->append_entry(entry_type, key, value, 0, 0));
  kv_store_->raise_hot_tail_offset(writer_->append_offset());
  ZARN_TRY(prepare_inserts(1));
  ZARN_TRY(kv_store_->insert(kv::KvEntry{copy_of(key), offset, total_length, kind}));
  note_kind_changed(kind);
  record_written_key(key);
  counters()->set(Counter::WriteBufferDepth, kv_store_->write_buffer_size());
  return offset;
}

core::Status StorageEngine::mark_deleted(core::ByteView key) {
  ZARN_TRY(sync_latch_->check());
  std::lock_guard kv_lock(kv_mu_);
  const auto located = kv_view_->load()->locate_including_deleted(key);
  if (!kv_store_->set_flags(key, kv::kDeletedFlag)) {
    return core::fail(core::EngineError::not_found(fmt::format("Entry not found for hash: {}", core::to_hex(key))));
  }
  if (located) note_kind_changed(located->kind());
  return {};
}

bool StorageEngine::is_marked_deleted(core::ByteView key) const {
  auto location = kv_view_->load()->locate_including_deleted(key);
  return location && location->deleted();
}

core::Status StorageEngine::release_range(std::uint64_t offset, std::uint32_t size) {
  ZARN_TRY(sync_latch_->check());
  std::unique_lock writer_lock(writer_mu_);
  std::lock_guard kv_lock(kv_mu_);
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
  std::vector<FreeRange> list;
  std::uint64_t total = 0;
  {
    std::unique_lock voids_lock(voids_mu_);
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
  header.updated_at = std::max(header.updated_at, writer_->last_timestamp());
  ZARN_TRY(synced ? writer_->update_header_synced(std::move(header)) : writer_->update_header(std::move(header)));
  void_written_since_header_ = false;
  return {};
}

core::Status StorageEngine::persist_timestamps_before_flush(std::size_t inserts) {
  if (!void_written_since_header_ || kv_store_->write_buffer_size() + inserts < kv::kFlushThreshold) return {};
  return write_header(writer_->header(), false);
}

core::Status StorageEngine::save_hot_tail_before_flush(std::size_t inserts) {
  const std::size_t buffered = kv_store_->write_buffer_size();
  if (buffered + inserts < kv::kFlushThreshold) return {};
  // Every insert is logged, only new keys are buffered: with at least as many
  // logged as buffered entries the inserts reach the hot-log threshold (and
  // write the hot tail, free ranges included) no later than the flush.
  if (kv_store_->hot_log_size() >= buffered) return {};
  return kv_store_->save_hot_tail_forced();
}

core::Status StorageEngine::keep_hot_tail_current(std::uint64_t before_first, std::uint64_t before_last) {
  // A hot tail written at the log end after the batch was appended but before
  // its last entry was indexed names a log it does not fully describe; an open
  // trusts it, so it is written again. One the last insert wrote is current.
  const std::uint64_t now = kv_store_->hot_tail_images();
  if (now == before_first || now != before_last) return {};
  return kv_store_->save_hot_tail_forced();
}

core::Status StorageEngine::prepare_inserts(std::size_t inserts) {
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

void StorageEngine::record_written_key(core::ByteView key) {
  if (!gc_tracking_on_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(written_keys_mu_);
  if (written_keys_) written_keys_->insert(copy_of(key));
}

void StorageEngine::record_written_keys(const std::vector<BatchEntry>& entries) {
  if (!gc_tracking_on_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(written_keys_mu_);
  if (!written_keys_) return;
  for (const BatchEntry& e : entries) written_keys_->insert(e.key);
}

void StorageEngine::record_looked_up_key(core::ByteView key) const {
  if (!gc_tracking_on_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(written_keys_mu_);
  if (written_keys_) written_keys_->insert(copy_of(key));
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
  {
    std::unique_lock writer_lock(writer_mu_);
    std::lock_guard kv_lock(kv_mu_);
    for (const BatchEntry& e : entries) {
      auto [offset, total_length] = ZARN_TRY(writer_->append_entry(e.entry_type, e.key, e.value, e.flags, 0));
      kv_store_->raise_hot_tail_offset(writer_->append_offset());
      offsets.push_back(offset);
      lengths.push_back(total_length);
    }
    const std::uint64_t images = kv_store_->hot_tail_images();
    ZARN_TRY(prepare_inserts(entries.size()));
    // Recorded while the writer lock is held: readers of these keys (the
    // collector's recheck among them) wait for the inserts below.
    record_written_keys(entries);
    std::uint64_t before_last = images;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      before_last = kv_store_->hot_tail_images();
      ZARN_TRY(kv_store_->insert(kv::KvEntry{std::move(entries[i].key), offsets[i], lengths[i], entries[i].kind}));
      note_kind_changed(entries[i].kind);
    }
    ZARN_TRY(keep_hot_tail_current(images, before_last));
    if (head) {
      FileHeader header = writer_->header();
      remember_held_head(header.head_hash);
      header.head_hash = copy_of(*head);
      header.hot_tail_offset = writer_->append_offset();
      ZARN_TRY(write_header(std::move(header), true));
    }
    counters()->set(Counter::WriteBufferDepth, kv_store_->write_buffer_size());
    pending = kv_store_->take_pending_expansion();
  }
  run_pending_expansion(pending);
  return offsets;
}

namespace {

// Transactions this thread has open, per engine: only the outermost of a
// thread counts for the collector's wait.
struct ThreadTransaction {
  const StorageEngine* engine;
  std::uint32_t depth;
  std::uint64_t epoch;
};
thread_local std::vector<ThreadTransaction> t_transactions;

ThreadTransaction* thread_transaction(const StorageEngine* engine) {
  for (ThreadTransaction& t : t_transactions) {
    if (t.engine == engine) return &t;
  }
  return nullptr;
}

}  // namespace

void StorageEngine::begin_transaction() {
  if (ThreadTransaction* t = thread_transaction(this)) {
    ++t->depth;
  } else {
    std::lock_guard tx_lock(tx_mu_);
    ++tx_open_[tx_epoch_];
    t_transactions.push_back(ThreadTransaction{this, 1, tx_epoch_});
  }
  std::lock_guard kv_lock(kv_mu_);
  kv_store_->set_transaction_depth(kv_store_->transaction_depth() + 1);
}

void StorageEngine::end_transaction() {
  ThreadTransaction* t = thread_transaction(this);
  if (t && --t->depth == 0) {
    const std::uint64_t epoch = t->epoch;
    std::erase_if(t_transactions, [this](const ThreadTransaction& x) { return x.engine == this; });
    {
      std::lock_guard tx_lock(tx_mu_);
      auto it = tx_open_.find(epoch);
      if (it != tx_open_.end() && --it->second == 0) tx_open_.erase(it);
    }
    tx_cv_.notify_all();
  } else if (!t) {
    // Ended on another thread than it began: the oldest open one is taken to
    // have ended, so that a collection never waits for it forever.
    {
      std::lock_guard tx_lock(tx_mu_);
      if (auto it = tx_open_.begin(); it != tx_open_.end() && --it->second == 0) tx_open_.erase(it);
    }
    tx_cv_.notify_all();
  }
  std::lock_guard kv_lock(kv_mu_);
  const std::uint32_t depth = kv_store_->transaction_depth();
  kv_store_->set_transaction_depth(depth == 0 ? 0 : depth - 1);
  if (depth <= 1 && !sync_latch_->failed()) {
    if (auto s = kv_store_->save_hot_tail(); !s) {
      logging::warn(kLog, fmt::format("Failed to flush hot buffer after transaction: {}", s.error().message()));
    }
  }
}

core::Bytes StorageEngine::head_hash() const {
  std::shared_lock lock(writer_mu_);
  return writer_->header().head_hash;
}

core::Status StorageEngine::set_head_hash(core::ByteView head) {
  ZARN_TRY(sync_latch_->check());
  std::unique_lock lock(writer_mu_);
  FileHeader header = writer_->header();
  remember_held_head(header.head_hash);
  header.head_hash = copy_of(head);
  return write_header_naming_current_hot_tail(std::move(header));
}

core::Status StorageEngine::write_header_naming_current_hot_tail(FileHeader header) {
  std::lock_guard kv_lock(kv_mu_);
  // Entries written into free ranges since the last hot-tail write did not
  // overwrite it, and the pages do not know them yet: a synced header naming
  // the old image would make them unreachable after a crash.
  ZARN_TRY(kv_store_->save_hot_tail_forced());
  header.entry_count = kv_store_->entry_count();
  header.hot_tail_offset = kv_store_->hot_tail_offset();
  return write_header(std::move(header), true);
}

void StorageEngine::remember_held_head(const core::Bytes& old_head) {
  if (old_head.empty()) return;
  std::lock_guard lock(held_heads_mu_);
  if (!held_heads_.insert(old_head).second) return;
  held_heads_order_.push_back(old_head);
  if (held_heads_order_.size() > kHeldHeadsKept) {
    held_heads_.erase(held_heads_order_.front());
    held_heads_order_.pop_front();
  }
}

bool StorageEngine::held_as_head(core::ByteView root) const {
  const core::Bytes key = copy_of(root);
  std::lock_guard lock(held_heads_mu_);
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
  std::uint64_t changed = 0;
  std::unique_lock writer_lock(writer_mu_);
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
  std::shared_lock lock(writer_mu_);
  const FileHeader& h = writer_->header();
  return BackupInfo{h.backup_type, h.base_hash, h.target_hash};
}

core::Status StorageEngine::set_backup_info(std::uint8_t backup_type, core::ByteView base_hash,
                                            core::ByteView target_hash) {
  ZARN_TRY(sync_latch_->check());
  std::unique_lock lock(writer_mu_);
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
  // The lookup is made under the lock too: no write can move or reuse the
  // indexed bytes between finding the offset and reading it.
  std::shared_lock lock(writer_mu_);
  std::shared_ptr<const kv::KvReadView> view = kv_view_->load();
  std::optional<kv::KvLocation> location =
      include_deleted ? view->locate_including_deleted(key) : view->locate(key);
  if (!location) return std::optional<StoredEntry>{};
  StoredEntry entry = ZARN_TRY(read_indexed_entry(key, location->offset, location->total_length, verify));
  return std::optional<StoredEntry>(std::move(entry));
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
  if (found) record_looked_up_key(key);
  return found;
}

std::optional<kv::KvEntry> StorageEngine::kv_get(core::ByteView key) const {
  std::optional<kv::KvEntry> found = kv_view_->load()->get(key);
  if (found) record_looked_up_key(key);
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

WriterReadGuard StorageEngine::read_writer() const {
  return WriterReadGuard(std::shared_lock(writer_mu_), *writer_);
}

void StorageEngine::insert_dir_cache(core::ByteView key, core::ByteView value) { dir_cache_.insert(key, value); }

std::optional<core::Bytes> StorageEngine::lookup_dir_cache(core::ByteView key) const {
  return dir_cache_.lookup(key);
}

void StorageEngine::clear_dir_cache() { dir_cache_.clear(); }

void StorageEngine::set_auto_snapshot_fn(AutoSnapshotFn fn) {
  std::lock_guard lock(auto_snapshot_fn_mu_);
  auto_snapshot_fn_ = std::move(fn);
}

StorageEngine::AutoSnapshotFn StorageEngine::auto_snapshot_fn() const {
  std::lock_guard lock(auto_snapshot_fn_mu_);
  return auto_snapshot_fn_;
}

// --- garbage-collection tracking ---

void StorageEngine::begin_gc_tracking() {
  {
    // Transactions that begin from now on make their checks while keys are
    // recorded; the ones open now are waited for before the sweep.
    std::lock_guard tx_lock(tx_mu_);
    ++tx_epoch_;
  }
  std::lock_guard lock(written_keys_mu_);
  if (written_keys_) written_keys_->clear();
  else written_keys_.emplace(0, SeededBytesHash{hash_seed_});
  gc_tracking_on_.store(true, std::memory_order_release);
}

KeySet StorageEngine::drain_gc_tracked() {
  std::lock_guard lock(written_keys_mu_);
  KeySet drained(0, SeededBytesHash{hash_seed_});
  if (written_keys_) std::swap(drained, *written_keys_);
  return drained;
}

void StorageEngine::end_gc_tracking() {
  std::lock_guard lock(written_keys_mu_);
  written_keys_.reset();
  gc_tracking_on_.store(false, std::memory_order_release);
}

bool StorageEngine::is_gc_tracked(core::ByteView key) const {
  if (!gc_tracking_on_.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(written_keys_mu_);
  return written_keys_ && written_keys_->contains(copy_of(key));
}

void StorageEngine::wait_for_transactions_before_gc_tracking() const {
  std::unique_lock tx_lock(tx_mu_);
  const std::uint64_t epoch = tx_epoch_;
  // The caller's own open transaction cannot end while it waits here.
  std::optional<std::uint64_t> own;
  if (const ThreadTransaction* t = thread_transaction(this)) own = t->epoch;
  tx_cv_.wait(tx_lock, [&] {
    for (const auto& [e, count] : tx_open_) {
      if (e >= epoch) break;
      if (count > (own && *own == e ? 1u : 0u)) return false;
    }
    return true;
  });
}

std::vector<kv::KvEntry> StorageEngine::list_kv_entries() const {
  std::vector<kv::KvEntry> out;
  std::shared_ptr<const kv::KvReadView> view = kv_view_->load();
  out.reserve(view->entry_count());
  view->for_each_entry(std::nullopt,
                       [&](core::ByteView key, const kv::KvLocation& loc) { out.push_back(loc.with_key(key)); });
  return out;
}

core::Result<EntryHeader> StorageEngine::read_entry_header_at(std::uint64_t offset) const {
  std::shared_lock lock(writer_mu_);
  const FileHeader& h = writer_->header();
  const std::uint64_t log_start = std::max(kHeaderAreaSize, h.kv_block_offset + h.kv_block_length);
  const std::uint64_t log_end = writer_->append_offset();
  const std::size_t header_size = entry_header_size(hash_algorithm_);
  if (offset < log_start || offset + header_size > log_end) {
    return core::fail(core::EngineError::corrupt(
        offset, fmt::format("offset {} is not inside the entry log [{}, {})", offset, log_start, log_end)));
  }
  core::Bytes bytes(header_size);
  ZARN_TRY(writer_->read_handle().read_exact_at(core::MutableByteView(bytes.data(), bytes.size()), offset));
  std::size_t cursor = 0;
  EntryHeader header = ZARN_TRY(EntryHeader::parse(bytes, cursor));
  if (header.total_length < header.header_size() || offset + header.total_length > log_end) {
    return core::fail(core::EngineError::corrupt(
        offset, fmt::format("entry at offset {} of {} bytes does not fit in the entry log ending at {}", offset,
                            header.total_length, log_end)));
  }
  return header;
}

core::Result<StorageEngine::GcRemoval> StorageEngine::remove_gc_keys(std::vector<GcCandidate> candidates) {
  using Clock = std::chrono::steady_clock;
  GcRemoval result;
  result.candidates = candidates.size();
  if (candidates.empty()) return result;
  ZARN_TRY(sync_latch_->check());

  std::unique_lock writer_lock(writer_mu_);
  std::lock_guard kv_lock(kv_mu_);
  // Candidates carry no kind; a removed snapshot or fork record is possible.
  version_record_generation_.fetch_add(1, std::memory_order_acq_rel);

  // No write runs while the writer lock is held, and every finished write has
  // recorded its key: what is still live at the listed place and unrecorded
  // is exactly what nothing wrote or looked up since the listing.
  auto t = Clock::now();
  std::vector<core::Bytes> keys;
  std::vector<FreeRange> ranges;
  keys.reserve(candidates.size());
  ranges.reserve(candidates.size());
  {
    std::shared_ptr<const kv::KvReadView> view = kv_view_->load();
    std::lock_guard tracked_lock(written_keys_mu_);
    for (GcCandidate& c : candidates) {
      if (written_keys_ && written_keys_->contains(c.key)) continue;
      std::optional<kv::KvLocation> now = view->locate(c.key);
      if (!now || now->offset != c.offset || now->total_length != c.total_length) continue;
      ranges.emplace_back(c.offset, c.total_length);
      result.removed_bytes += c.total_length;
      keys.push_back(std::move(c.key));
    }
  }
  result.removed = keys.size();
  result.reverify = Clock::now() - t;

  t = Clock::now();
  if (!keys.empty()) kv_store_->remove_keys(keys);
  result.kv_remove = Clock::now() - t;

  t = Clock::now();
  // Neighbouring entries freed together become one range: fewer ranges to
  // keep, and room for larger entries.
  std::sort(ranges.begin(), ranges.end());
  std::vector<FreeRange> merged;
  merged.reserve(ranges.size());
  for (const FreeRange& r : ranges) {
    if (!merged.empty() && merged.back().first + merged.back().second == r.first &&
        std::uint64_t(merged.back().second) + r.second <= std::numeric_limits<std::uint32_t>::max()) {
      merged.back().second += r.second;
    } else {
      merged.push_back(r);
    }
  }
  result.ranges = merged.size();
  std::vector<FreeRange> list;
  std::uint64_t total = 0;
  {
    std::unique_lock voids_lock(voids_mu_);
    for (const auto& [offset, size] : merged) void_manager_.insert(offset, size);
    list = void_manager_.list();
    total = void_manager_.total_bytes();
  }
  const std::size_t count = list.size();
  kv_store_->set_voids(std::move(list));
  counters()->set(Counter::VoidSpace, total);
  counters()->set(Counter::VoidCount, count);
  result.void_register = Clock::now() - t;

  // The removal and the free ranges reach the disk together: the hot tail
  // carries both the deleted marks and the void list.
  t = Clock::now();
  if (!keys.empty()) {
    if (auto s = kv_store_->save_hot_tail_forced(); !s) result.hot_tail_error = s.error();
  }
  result.hot_tail_flush = Clock::now() - t;
  counters()->set(Counter::WriteBufferDepth, kv_store_->write_buffer_size());
  return result;
}

// --- statistics and kind scans ---

core::Result<std::vector<std::pair<core::Bytes, core::Bytes>>> StorageEngine::entries_by_type(
    std::uint8_t kind) const {
  std::vector<std::pair<core::Bytes, core::Bytes>> result;
  std::shared_lock lock(writer_mu_);
  std::vector<kv::KvEntry> listed = kv_view_->load()->entries_of_kind(kind);
  result.reserve(listed.size());
  for (kv::KvEntry& e : listed) {
    auto read = read_indexed_entry(e.key, e.offset, e.total_length, false);
    if (!read) {
      logging::warn(kLog, fmt::format("Skipping corrupt entry at offset {} during entries_by_type: {}", e.offset,
                                      read.error().message()));
      continue;
    }
    result.emplace_back(std::move(e.key), std::move(read->value));
  }
  return result;
}

EngineStats StorageEngine::stats() const {
  EngineStats s;
  {
    std::shared_lock lock(writer_mu_);
    const FileHeader& h = writer_->header();
    s.entry_count = h.entry_count;
    s.kv_size_bytes = h.kv_block_length;
    s.file_size = writer_->append_offset();
    s.created_at = h.created_at;
    s.updated_at = h.updated_at;
  }
  std::shared_ptr<const kv::KvReadView> view = kv_view_->load();
  s.kv_entries = view->entry_count();
  s.bucket_count = view->bucket_count();
  s.chunk_count = view->count_live(std::uint8_t(kv::KvKind::Chunk));
  s.file_record_count = view->count_live(std::uint8_t(kv::KvKind::FileRecord));
  s.directory_count = view->count_live(std::uint8_t(kv::KvKind::DirectoryIndex));
  s.snapshot_count = view->count_live(std::uint8_t(kv::KvKind::Snapshot));
  s.fork_count = view->count_live(std::uint8_t(kv::KvKind::Fork));
  {
    std::shared_lock lock(voids_mu_);
    s.void_count = void_manager_.count();
    s.void_space_bytes = void_manager_.total_bytes();
  }
  s.hash_algorithm = hash_algorithm_name(hash_algorithm_);
  return s;
}

FileHeader StorageEngine::current_header() const {
  std::shared_lock lock(writer_mu_);
  return writer_->header();
}

KvStatus StorageEngine::kv_status() const {
  std::lock_guard kv_lock(kv_mu_);
  KvStatus s;
  s.entry_count = kv_store_->entry_count();
  s.write_buffer_size = kv_store_->write_buffer_size();
  s.hot_log_size = kv_store_->hot_log_size();
  s.transaction_depth = kv_store_->transaction_depth();
  s.hot_tail_offset = kv_store_->hot_tail_offset();
  s.stage = kv_store_->stage();
  s.kv_block_offset = kv_store_->kv_block_offset();
  s.kv_block_length = kv_store_->kv_block_length();
  s.needs_rebuild = kv_store_->needs_rebuild();
  s.voids = kv_store_->voids();
  return s;
}

}  // namespace zarndb::storage
