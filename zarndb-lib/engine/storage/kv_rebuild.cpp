// StorageEngine::rebuild_kv: a new index built from a full scan of the entry log.
//
// The writer lock is held exclusively from the scan to the header write, so no
// entry is written that the new index would miss. For every key the entry
// written last wins: the writer hands out strictly increasing timestamps, so
// "last" is the greatest (timestamp, offset) even where a free range put a
// newer entry below an older one. Deletion records are replayed by the same
// order. Until the new index is complete on disk the header carries the resize
// flag with resize_target = kv_block_stage, which every open takes as a dirty
// start: a failed or interrupted rebuild never leaves a clean-looking header
// over half-written pages.

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/engine/kv/disk_kv_store.h"
#include "zarndb-lib/engine/kv/kv_kind.h"
#include "zarndb-lib/engine/kv/kv_stages.h"
#include "zarndb-lib/engine/storage/deletion_record.h"
#include "zarndb-lib/engine/storage/entry_scanner.h"
#include "zarndb-lib/engine/storage/path_keys.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/storage/void_reconcile.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::storage {
namespace {

constexpr std::string_view kTarget = "zarndb::engine::storage_engine";

// Position of an entry in write order.
struct WriteOrder {
  std::uint64_t timestamp = 0;
  std::uint64_t offset = 0;
  friend auto operator<=>(const WriteOrder&, const WriteOrder&) = default;
};

// The entry a key ends up pointing at.
struct Candidate {
  WriteOrder order;
  std::uint32_t total_length = 0;
  std::uint8_t kind = 0;
  bool deleted = false;
  // An empty directory listing never replaces a listing of the same key; it is
  // kept only while nothing else is known for the key.
  bool weak = false;
};

// Decides between two entries of one key: a strong entry beats a weak one;
// among strong entries the later one wins; among weak ones the earlier one
// stays (as if the entries had been taken in write order).
bool replaces(const Candidate& incoming, const Candidate& current) {
  if (incoming.weak != current.weak) return !incoming.weak;
  if (incoming.weak) return incoming.order < current.order;
  return current.order < incoming.order;
}

struct BytesHash {
  std::size_t operator()(const core::Bytes& b) const noexcept {
    return std::hash<std::string_view>{}(core::as_chars(b));
  }
};

struct PendingDeletion {
  std::string path;
  WriteOrder order;
};

struct ScanResult {
  std::unordered_map<core::Bytes, Candidate, BytesHash> best;
  std::vector<PendingDeletion> deletions;
  std::uint64_t scanned = 0;       // every entry the scan returned
  std::uint64_t scanned_end = 0;   // end of the last entry
  std::uint64_t newest_timestamp = 0;
};

[[nodiscard]] core::Result<ScanResult> scan_log(std::unique_ptr<core::File> file) {
  ScanOptions options;
  options.strict = true;
  options.to_eof = true;
  options.unbounded_resync = true;
  EntryScanner scanner = ZARN_TRY(EntryScanner::create(std::move(file), options));

  ScanResult out;
  while (auto item = scanner.next()) {
    if (!item->has_value()) {
      logging::warn(kTarget, fmt::format("Skipping corrupt entry during KV rebuild: {}", item->error().message()));
      continue;
    }
    ScannedEntry& e = **item;
    const EntryHeader& h = e.header;
    ++out.scanned;
    out.scanned_end = std::max(out.scanned_end, e.offset + h.total_length);
    out.newest_timestamp = std::max(out.newest_timestamp, h.timestamp);

    // Void entries all share the empty key and hold nothing: they are free
    // space, not something to look up.
    if (h.entry_type == code_of(EntryType::Void)) continue;

    Candidate c;
    c.order = {h.timestamp, e.offset};
    c.total_length = h.total_length;
    c.kind = kv::kind_for_entry_type(h.entry_type);
    c.weak = h.entry_type == code_of(EntryType::DirectoryIndex) && h.value_length == 0;
    if (h.entry_type == code_of(EntryType::DeletionRecord)) {
      // An unparseable record is still indexed under its own key; it deletes nothing.
      if (auto rec = DeletionRecord::deserialize(e.value, h.entry_version))
        out.deletions.push_back({std::move(rec->path), c.order});
    }
    auto [it, inserted] = out.best.try_emplace(std::move(e.key), c);
    if (!inserted && replaces(c, it->second)) it->second = c;
  }
  return out;
}

// Marks deleted every key a deletion record names whose newest entry was
// written before the record.
[[nodiscard]] core::Status replay_deletion_records(ScanResult& scan, std::uint16_t hash_algorithm) {
  for (const PendingDeletion& d : scan.deletions) {
    std::string p = normalize_path(d.path);
    core::Hash raw = core::blake3(core::as_bytes(d.path));
    core::Bytes keys[4] = {
        ZARN_TRY(file_path_key(p, hash_algorithm)),
        ZARN_TRY(dir_path_key(p, hash_algorithm)),
        ZARN_TRY(symlink_path_key(p, hash_algorithm)),
        core::Bytes(raw.begin(), raw.end()),
    };
    for (const core::Bytes& key : keys) {
      auto it = scan.best.find(key);
      if (it != scan.best.end() && it->second.order < d.order) it->second.deleted = true;
    }
  }
  return {};
}

std::uint64_t page_bytes_of_stage(std::uint64_t stage, std::uint64_t page_size) {
  auto [length, buckets] = kv::kv_stage_size(stage, page_size);
  (void)length;
  return buckets * page_size;
}

}  // namespace

core::Status StorageEngine::rebuild_kv() {
  logging::info(kTarget, "Rebuilding KV index from append log...");
  const auto started = std::chrono::steady_clock::now();
  const std::size_t H = kv::digest_length(hash_algorithm_);
  if (H == 0) return core::fail(core::EngineError::invalid_hash_algorithm(hash_algorithm_));
  const std::uint64_t page_size = kv::kv_page_size(H);

  std::optional<std::uint64_t> grow_to;
  {
    std::unique_lock writer_lock(writer_mu_);
    AppendWriter& writer = *writer_;
    logging::debug(kTarget, "rebuild_kv: scanning WAL to EOF (dirty recovery)",
                   {logging::field("writer_offset", writer.append_offset()),
                    logging::field("file_path", writer.db_path().string())});

    auto scan_file = ZARN_TRY(opener_(writer.db_path(), core::OpenMode::ReadOnly));
    ScanResult scan = ZARN_TRY(scan_log(std::move(scan_file)));
    logging::debug(kTarget, "rebuild_kv: WAL scan complete", {logging::field("scanned_entries", scan.scanned)});
    ZARN_TRY(replay_deletion_records(scan, hash_algorithm_));
    // Entries written from now on must sort after every entry of the log.
    writer.raise_last_timestamp(scan.newest_timestamp);

    const FileHeader& header = writer.header();
    const std::uint64_t wal_end = std::max(writer.append_offset(), scan.scanned_end);
    std::uint64_t kv_offset, stage, block_length, hot_offset;
    if (header.kv_block_offset != 0) {
      // The block stays where it is, with the length the header gives it: the
      // log starts right behind that length, which may exceed the pages of the
      // stage (an online expansion leaves the bytes up to the next entry).
      kv_offset = header.kv_block_offset;
      stage = std::min<std::uint64_t>(header.kv_block_stage, kv::kMaxKvStage);
      block_length = header.kv_block_length;
      hot_offset = wal_end;
      if (page_bytes_of_stage(stage, page_size) > block_length) {
        return core::fail(core::EngineError::corrupt(
            0, fmt::format("KV block of {} bytes cannot hold the pages of stage {}", block_length, stage)));
      }
    } else {
      kv_offset = wal_end;
      stage = kv::kv_stage_for_entries(scan.scanned, H);
      block_length = kv::kv_stage_size(stage, page_size).first;
      logging::info(kTarget, fmt::format("Legacy database: placing KV block at WAL end (offset {}), stage {} ({}B)",
                                         kv_offset, stage, block_length));
      hot_offset = kv_offset + block_length;
    }
    logging::debug(kTarget, "rebuild_kv: creating new KV store",
                   {logging::field("kv_offset", kv_offset), logging::field("block_size", block_length),
                    logging::field("hot_offset", hot_offset), logging::field("rebuild_stage", stage),
                    logging::field("wal_end", wal_end),
                    logging::field("kv_block_offset_from_header", header.kv_block_offset)});

    // From here on the pages on disk stop matching any hot tail: record that
    // the index is being rebuilt before the first page is touched.
    {
      FileHeader marked = header;
      marked.resize_in_progress = true;
      if (marked.resize_target <= marked.kv_block_stage) marked.resize_target = marked.kv_block_stage;
      ZARN_TRY(writer.update_header_synced(std::move(marked)));
    }

    auto store_file = ZARN_TRY(opener_(writer.db_path(), core::OpenMode::ReadWrite));
    std::unique_ptr<kv::DiskKVStore> store =
        ZARN_TRY(kv::DiskKVStore::create(std::move(store_file), hash_algorithm_, kv_offset, hot_offset, stage));

    std::vector<ByteRange> occupied;
    occupied.reserve(scan.best.size());
    for (auto& [key, c] : scan.best) {
      occupied.push_back({c.order.offset, c.order.offset + c.total_length});
      std::uint8_t flags = c.kind | (c.deleted ? kv::kDeletedFlag : 0);
      store->write_buffer_put(kv::KvEntry{key, c.order.offset, c.total_length, flags});
    }
    const std::size_t deletion_count = scan.deletions.size();
    scan.best.clear();
    logging::debug(kTarget, "rebuild_kv: all entries inserted, replaying deletions and flushing",
                   {logging::field("inserted", scan.scanned),
                    logging::field("write_buffer_len", store->write_buffer_size()),
                    logging::field("deletion_records", deletion_count)});

    // A failed flush leaves every entry in the new store's write buffer (pages
    // hold what was written), so the new store is complete in memory and
    // replaces the old one whose pages it has just overwritten; the header
    // keeps the rebuild mark until a later rebuild succeeds.
    core::Status flushed = store->flush();
    store->attach_view_cell(kv_view_);
    logging::debug(kTarget, "rebuild_kv: flush complete",
                   {logging::field("write_buffer_after_flush", store->write_buffer_size())});

    std::lock_guard kv_lock(kv_mu_);
    if (kv_store_) {
      store->set_transaction_depth(kv_store_->transaction_depth());
      kv_store_->clear_write_buffer();  // its pages are gone: dropping it must write nothing
    }
    kv_store_ = std::move(store);
    {
      // Free ranges must not hold an entry the new index names (an intact
      // entry a sweep had freed is indexed again).
      std::unique_lock voids_lock(voids_mu_);
      auto voids = reconcile_free_ranges(std::move(occupied), void_manager_.list(), kv_offset + block_length,
                                         hot_offset, entry_header_size(hash_algorithm_), /*add_gaps=*/false);
      void_manager_.clear();
      for (const auto& [off, size] : voids) void_manager_.insert(off, size);
      kv_store_->set_voids(std::move(voids));
    }
    if (!flushed) return flushed;
    // The hot tail the header will name: the new store's (with the free
    // ranges), never an older image that happens to lie at that offset.
    ZARN_TRY(kv_store_->save_hot_tail_forced());

    FileHeader next = writer.header();
    next.kv_block_offset = kv_offset;
    next.kv_block_length = block_length;
    next.hot_tail_offset = hot_offset;
    next.kv_block_stage = static_cast<std::uint8_t>(kv_store_->stage());
    next.entry_count = scan.scanned;
    next.resize_in_progress = false;
    if (next.resize_target <= next.kv_block_stage) next.resize_target = 0;
    writer.set_append_offset(hot_offset);
    logging::debug(kTarget, "rebuild_kv: updating file header",
                   {logging::field("kv_block_offset", next.kv_block_offset),
                    logging::field("kv_block_length", next.kv_block_length),
                    logging::field("hot_tail_offset", next.hot_tail_offset),
                    logging::field("kv_block_stage", next.kv_block_stage),
                    logging::field("entry_count", next.entry_count)});
    ZARN_TRY(writer.update_header(std::move(next)));

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    logging::info(kTarget, fmt::format("KV rebuild complete: {} entries indexed in {:.2f}s", scan.scanned, seconds));

    // A log that outgrew the block: grow it now rather than at the next write.
    std::uint64_t needed = kv::kv_stage_for_entries(kv_store_->entry_count(), H);
    grow_to = kv_store_->take_pending_expansion();
    if (needed > kv_store_->stage()) grow_to = std::max(grow_to.value_or(0), needed);
  }
  if (grow_to) {
    if (auto st = expand_kv_online(*grow_to); !st) {
      logging::error(kTarget,
                     fmt::format("Online KV expansion failed: {}. Will retry on next overflow.", st.error().message()));
    }
  }
  return {};
}

}  // namespace zarndb::storage
