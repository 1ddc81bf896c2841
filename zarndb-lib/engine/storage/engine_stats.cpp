// The engine's statistics and scans by kind.

#include <fmt/format.h>

#include "zarndb-lib/engine/kv/disk_kv_store.h"
#include "zarndb-lib/engine/kv/kv_kind.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::storage {

namespace {

// Read-only queries that copy state out of the engine, so results stay usable after the locks are
// released. Header and log reads hold `writer_mu_`, free-space totals `voids_mu_`, and the index
// store's own bookkeeping `kv_mu_`. Index counts and listings come from the read view loaded from
// `kv_view_`.
constexpr std::string_view kLog = "zarndb::engine::storage_engine";

}  // namespace

core::Result<std::vector<std::pair<core::Bytes, core::Bytes>>> StorageEngine::entries_by_type(
    std::uint8_t kind) const {
  std::vector<std::pair<core::Bytes, core::Bytes>> result;
  // Held from the listing through the last read: `remove_gc_keys` needs this lock exclusively, so
  // it cannot free a listed entry's range in between.
  ReaderLock lock(writer_mu_);
  std::vector<kv::KvEntry> listed = kv_view_->load()->entries_of_kind(kind);
  result.reserve(listed.size());
  for (kv::KvEntry& e : listed) {
    auto read = read_indexed_entry(e.key, e.offset, e.total_length, false);
    // An unreadable entry is logged and left out while the call still succeeds, so the result can
    // be shorter than the listing.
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
    ReaderLock lock(writer_mu_);
    const FileHeader& h = writer_->header();
    s.entry_count = h.entry_count;
    s.kv_size_bytes = h.kv_block_length;
    // The hot tail is written at the append offset, so the file on disk can extend past this
    // figure.
    s.file_size = writer_->append_offset();
    s.created_at = h.created_at;
    s.updated_at = h.updated_at;
  }
  // One loaded view serves all the index counts below, so they describe the same moment.
  std::shared_ptr<const kv::KvReadView> view = kv_view_->load();
  s.kv_entries = view->entry_count();
  s.bucket_count = view->bucket_count();
  s.chunk_count = view->count_live(std::uint8_t(kv::KvKind::Chunk));
  s.file_record_count = view->count_live(std::uint8_t(kv::KvKind::FileRecord));
  s.directory_count = view->count_live(std::uint8_t(kv::KvKind::DirectoryIndex));
  s.snapshot_count = view->count_live(std::uint8_t(kv::KvKind::Snapshot));
  s.fork_count = view->count_live(std::uint8_t(kv::KvKind::Fork));
  {
    ReaderLock lock(voids_mu_);
    s.void_count = void_manager_.count();
    s.void_space_bytes = void_manager_.total_bytes();
  }
  s.hash_algorithm = hash_algorithm_name(hash_algorithm_);
  return s;
}

FileHeader StorageEngine::current_header() const {
  ReaderLock lock(writer_mu_);
  return writer_->header();
}

KvStatus StorageEngine::kv_status() const {
  core::MutexLock kv_lock(kv_mu_);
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
  // This is the list last handed over through `set_voids`, whereas `stats` asks `void_manager_`
  // directly.
  s.voids = kv_store_->voids();
  return s;
}

}  // namespace zarndb::storage
