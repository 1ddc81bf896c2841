// StorageEngine::create and StorageEngine::open: making a new database file,
// and opening an existing one with the recovery an unclean stop needs (a
// pending index growth, a missing or damaged hot tail, an interrupted online
// expansion or an index that must be rebuilt from the log).

#include <algorithm>

#include <fmt/format.h>

#include "zarndb-lib/engine/kv/disk_kv_store.h"
#include "zarndb-lib/engine/kv/hot_tail.h"
#include "zarndb-lib/engine/kv/kv_stages.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/kv_expand.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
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

core::Result<std::shared_ptr<StorageEngine>> StorageEngine::create(const std::filesystem::path& path,
                                                                   const core::FileOpener& plain_opener) {
  auto latch = std::make_shared<SyncFailureLatch>();
  const core::FileOpener opener = latch->wrap(plain_opener);
  DatabaseLock lock = ZARN_TRY(lock_database_file(lock_path_for(path)));
  std::unique_ptr<AppendWriter> writer = ZARN_TRY(AppendWriter::create(path, opener));
  ZARN_TRY(lock.lock_data_file(path));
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
  // Before anything reads or writes the file: its lock file guards one name
  // only, this lock every name of the file.
  ZARN_TRY(lock.lock_data_file(path));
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
    ReaderLock lock(voids_mu_);
    sources.void_space = void_manager_.total_bytes();
  }
  sources.read_value = [this](const kv::KvEntry& e) -> std::optional<core::Bytes> {
    ReaderLock lock(writer_mu_);
    auto read = read_indexed_entry(e.key, e.offset, e.total_length, false);
    if (!read) return std::nullopt;
    return std::move(read->value);
  };
  // File records are decoded by the tree, whose count at open adds their sizes.
  sources.file_record_size = [](core::ByteView) -> std::optional<std::uint64_t> { return std::nullopt; };
  counters_.store(EngineCounters::initialize(sources));
}

core::Status StorageEngine::clear_resize_flag() {
  WriterLock lock(writer_mu_);
  const FileHeader& h = writer_->header();
  if (!h.resize_in_progress || h.kv_block_stage < h.resize_target) return {};
  FileHeader updated = h;
  updated.resize_in_progress = false;
  updated.resize_target = 0;
  return write_header(std::move(updated), true);
}

}  // namespace zarndb::storage
