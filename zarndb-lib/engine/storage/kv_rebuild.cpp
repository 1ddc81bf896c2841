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
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/engine/kv/disk_kv_store.h"
#include "zarndb-lib/engine/kv/kv_kind.h"
#include "zarndb-lib/engine/kv/kv_stages.h"
#include "zarndb-lib/engine/kv/temporary_threads.h"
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

// One entry the scan returned, with what the index needs of it. The key is
// kept in the scan's key arena.
struct ScannedRecord {
  std::uint64_t offset = 0;
  std::uint64_t timestamp = 0;
  std::uint64_t key_at = 0;  // in ScanResult::keys
  std::uint32_t key_length = 0;
  std::uint32_t value_length = 0;
  std::uint32_t total_length = 0;
  std::uint16_t hash_algorithm = 0;
  std::uint8_t entry_type = 0;
};

struct PendingDeletion {
  std::string path;
  WriteOrder order;
  std::size_t record = 0;  // index of the deletion record's entry
};

struct ScanResult {
  std::vector<ScannedRecord> records;  // in log order
  core::Bytes keys;                    // key arena
  std::vector<std::uint8_t> intact;    // per record: its hash verified (and not late)
  std::vector<std::size_t> late;       // intact records written after the commit point
  std::vector<PendingDeletion> deletions;
  std::uint64_t scanned = 0;       // every intact entry of the scan
  std::uint64_t scanned_end = 0;   // end of the last intact entry
  std::uint64_t newest_timestamp = 0;

  core::ByteView key_of(const ScannedRecord& r) const { return core::ByteView(keys.data() + r.key_at, r.key_length); }
};

// Runs fn(begin, end) over [0, count) in contiguous slices, on temporary
// threads when there is enough work (the engine keeps no threads of its own;
// these end before the call returns). Returns the first failure.
template <class Fn>
[[nodiscard]] core::Status run_in_slices(std::size_t count, std::size_t min_per_thread, Fn&& fn) {
  const std::size_t threads = kv::temporary_thread_count(count, min_per_thread);
  if (threads <= 1) return fn(std::size_t{0}, count);
  std::vector<core::Status> results(threads);
  kv::run_parts(threads, [&](std::size_t t) { results[t] = fn(count * t / threads, count * (t + 1) / threads); });
  for (core::Status& r : results)
    if (!r) return r;
  return {};
}

// Checks the hashes of records [begin, end), reading their bytes again in
// large pieces through a handle of its own.
[[nodiscard]] core::Status verify_slice(core::File& source, ScanResult& scan, std::size_t begin, std::size_t end) {
  if (begin >= end) return {};
  auto file = ZARN_TRY(source.duplicate());
  constexpr std::size_t kPiece = 4u << 20;
  core::Bytes buf;
  std::uint64_t buf_at = 0;
  std::size_t buf_len = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const ScannedRecord& r = scan.records[i];
    const std::size_t hlen = hash_length(r.hash_algorithm);
    const std::uint64_t from = r.offset + kEntryFixedSize;
    const std::uint64_t need = hlen + std::uint64_t(r.key_length) + r.value_length;
    if (from < buf_at || from + need > buf_at + buf_len) {
      const std::size_t want = static_cast<std::size_t>(std::max<std::uint64_t>(need, kPiece));
      if (buf.size() < want) buf.resize(want);
      std::size_t got = 0;
      while (got < want) {
        std::size_t n = ZARN_TRY(file->read_at(core::MutableByteView(buf.data() + got, want - got), from + got));
        if (n == 0) break;
        got += n;
      }
      buf_at = from;
      buf_len = got;
      // The scan read these bytes a moment ago (under the writer lock).
      if (got < need) return core::fail(core::EngineError::unexpected_eof());
    }
    const std::uint8_t* p = buf.data() + (from - buf_at);
    const core::ByteView stored(p, hlen);
    const core::ByteView key(p + hlen, r.key_length);
    const core::ByteView value(p + hlen + r.key_length, r.value_length);
    auto digest = compute_entry_hash(r.entry_type, key, value, r.hash_algorithm);
    scan.intact[i] = digest && stored.size() == digest->size() && std::ranges::equal(stored, *digest);
  }
  return {};
}

// Appends one scanned entry to `out` (its key into the arena, a deletion
// record to the deletions).
void add_record(ScanResult& out, const ScannedEntry& e) {
  const EntryHeader& h = e.header;
  ScannedRecord r;
  r.offset = e.offset;
  r.timestamp = h.timestamp;
  r.key_at = out.keys.size();
  r.key_length = h.key_length;
  r.value_length = h.value_length;
  r.total_length = h.total_length;
  r.hash_algorithm = h.hash_algorithm;
  r.entry_type = h.entry_type;
  out.keys.insert(out.keys.end(), e.key.begin(), e.key.end());
  if (h.entry_type == code_of(EntryType::DeletionRecord)) {
    // An unparseable record is still indexed under its own key; it deletes nothing.
    if (auto rec = DeletionRecord::deserialize(e.value, h.entry_version))
      out.deletions.push_back({std::move(rec->path), {h.timestamp, e.offset}, out.records.size()});
  }
  out.records.push_back(r);
}

// Bytes [from, to) that a damaged entry claimed: a write torn by a power loss
// can leave a header whose magic came through but whose lengths did not, so
// the scan stepped over bytes that may hold intact entries.
struct Claimed {
  std::uint64_t from = 0, to = 0;
};

// Scans the claimed ranges again from their second byte, adding the entries
// that begin inside them (hashes checked here) and the ranges that damaged
// ones among them claim in turn. Returns whether anything was added.
[[nodiscard]] core::Result<bool> rescan_claimed(core::File& source, ScanOptions options, std::uint64_t end,
                                                std::vector<Claimed> claimed, ScanResult& out) {
  std::unordered_set<std::uint64_t> known;
  known.reserve(out.records.size());
  for (const ScannedRecord& r : out.records) known.insert(r.offset);
  bool added = false;
  ScannedEntry e;
  while (!claimed.empty()) {
    const Claimed c = claimed.back();
    claimed.pop_back();
    if (c.from >= c.to || c.from >= end) continue;
    auto range_file = ZARN_TRY(source.duplicate());
    EntryScanner scanner = ZARN_TRY(EntryScanner::over_range(std::move(range_file), c.from, end, options));
    while (auto item = scanner.next_into(e)) {
      if (!*item) {
        if (!item->error().is(core::EngineError::Kind::CorruptEntry)) break;
        const std::uint64_t at = item->error().offset();
        if (at >= c.to) break;
        // The range itself does not begin with a header: only damage found
        // further in claims more.
        if (at != c.from) claimed.push_back({at + 1, scanner.position()});
        continue;
      }
      if (e.offset >= c.to) break;
      if (!known.insert(e.offset).second) continue;
      const bool intact = e.header.verify(e.key, e.value);
      add_record(out, e);
      out.intact.push_back(intact ? 1 : 0);
      added = true;
      if (!intact) claimed.push_back({e.offset + 1, e.offset + e.header.total_length});
    }
  }
  return added;
}

// Puts the records in log order again after rescans appended to them.
void sort_records(ScanResult& out) {
  const std::size_t n = out.records.size();
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return out.records[a].offset < out.records[b].offset; });
  std::vector<ScannedRecord> records(n);
  std::vector<std::uint8_t> intact(n);
  std::vector<std::size_t> moved_to(n);
  for (std::size_t i = 0; i < n; ++i) {
    records[i] = out.records[order[i]];
    intact[i] = out.intact[order[i]];
    moved_to[order[i]] = i;
  }
  out.records = std::move(records);
  out.intact = std::move(intact);
  for (PendingDeletion& d : out.deletions) d.record = moved_to[d.record];
}

// `committed_until`: entries with a later timestamp are left out (ScanResult::late).
[[nodiscard]] core::Result<ScanResult> scan_log(std::unique_ptr<core::File> file,
                                                std::optional<std::uint64_t> committed_until) {
  ScanOptions options;
  options.strict = true;
  options.to_eof = true;
  options.unbounded_resync = true;
  // The hashes are checked afterwards, on several threads.
  options.verify_hashes = false;
  auto verify_file = ZARN_TRY(file->duplicate());
  EntryScanner scanner = ZARN_TRY(EntryScanner::create(std::move(file), options));
  const std::uint64_t scan_end = scanner.end();

  ScanResult out;
  // About one entry per 200 bytes of log is a fair first guess.
  out.records.reserve(static_cast<std::size_t>(std::min<std::uint64_t>((scanner.end() - scanner.start()) / 200, 1u << 24)));
  out.keys.reserve(out.records.capacity() * 32);
  std::vector<Claimed> claimed;
  ScannedEntry e;
  while (auto item = scanner.next_into(e)) {
    if (!*item) {
      logging::warn(kTarget, fmt::format("Skipping corrupt entry during KV rebuild: {}", item->error().message()));
      if (item->error().is(core::EngineError::Kind::CorruptEntry))
        claimed.push_back({item->error().offset() + 1, scanner.position()});
      continue;
    }
    add_record(out, e);
  }

  out.intact.assign(out.records.size(), 0);
  ZARN_TRY(run_in_slices(out.records.size(), 16384, [&](std::size_t begin, std::size_t end) {
    return verify_slice(*verify_file, out, begin, end);
  }));
  for (std::size_t i = 0; i < out.records.size(); ++i) {
    if (!out.intact[i]) claimed.push_back({out.records[i].offset + 1, out.records[i].offset + out.records[i].total_length});
  }
  const bool rescanned = ZARN_TRY(rescan_claimed(*verify_file, options, scan_end, std::move(claimed), out));
  if (rescanned) sort_records(out);
  for (std::size_t i = 0; i < out.records.size(); ++i) {
    const ScannedRecord& r = out.records[i];
    if (out.intact[i] && committed_until && r.timestamp > *committed_until) {
      out.intact[i] = 0;
      out.late.push_back(i);
      // Later entries must still sort after it.
      out.newest_timestamp = std::max(out.newest_timestamp, r.timestamp);
      continue;
    }
    if (!out.intact[i]) {
      logging::warn("zarndb::engine::entry_scanner",
                    fmt::format("Hash verification failed for entry at offset {}. Skipping.", r.offset));
      logging::warn(kTarget, fmt::format("Skipping corrupt entry during KV rebuild: {}",
                                         core::EngineError::corrupt(r.offset, "Hash verification failed").message()));
      continue;
    }
    ++out.scanned;
    out.scanned_end = std::max(out.scanned_end, r.offset + r.total_length);
    out.newest_timestamp = std::max(out.newest_timestamp, r.timestamp);
  }
  std::erase_if(out.deletions, [&](const PendingDeletion& d) { return !out.intact[d.record]; });
  return out;
}

std::uint64_t key_hash(core::ByteView key) { return std::hash<std::string_view>{}(core::as_chars(key)); }

// For every key the entry that stays (see `replaces`), found by grouping the
// records by a hash of their key: slot s holds its winners in
// grouped[start[s], start[s] + winners[s]).
struct Winners {
  std::vector<std::uint32_t> start;    // per slot, and one past the last
  std::vector<std::uint32_t> grouped;  // record indexes by slot
  std::vector<std::uint32_t> winners;  // per slot
  std::vector<std::uint64_t> hashes;   // per record
  std::vector<std::uint8_t> deleted;   // per record
  unsigned shift = 64;

  std::size_t slot_of(std::uint64_t h) const { return shift >= 64 ? 0 : static_cast<std::size_t>(h >> shift); }
  std::span<const std::uint32_t> of_slot(std::size_t s) const {
    return std::span<const std::uint32_t>(grouped.data() + start[s], winners[s]);
  }
};

Candidate candidate_of(const ScannedRecord& r) {
  Candidate c;
  c.order = {r.timestamp, r.offset};
  c.total_length = r.total_length;
  c.kind = kv::kind_for_entry_type(r.entry_type);
  c.weak = r.entry_type == code_of(EntryType::DirectoryIndex) && r.value_length == 0;
  return c;
}

[[nodiscard]] core::Result<Winners> pick_winners(const ScanResult& scan) {
  Winners w;
  const std::size_t n = scan.records.size();
  std::size_t slots = 1;
  unsigned bits = 0;
  while (slots < n / 2 + 1 && bits < 31) {
    slots <<= 1;
    ++bits;
  }
  w.shift = 64 - bits;
  // Void entries all share the empty key and hold nothing: they are free
  // space, not something to look up.
  auto indexed = [&](std::size_t i) {
    return scan.intact[i] && scan.records[i].entry_type != code_of(EntryType::Void);
  };
  w.hashes.assign(n, 0);
  ZARN_TRY(run_in_slices(n, 65536, [&](std::size_t begin, std::size_t end) -> core::Status {
    for (std::size_t i = begin; i < end; ++i)
      if (indexed(i)) w.hashes[i] = key_hash(scan.key_of(scan.records[i]));
    return {};
  }));
  w.start.assign(slots + 1, 0);
  for (std::size_t i = 0; i < n; ++i)
    if (indexed(i)) ++w.start[w.slot_of(w.hashes[i]) + 1];
  for (std::size_t s = 0; s < slots; ++s) w.start[s + 1] += w.start[s];
  w.grouped.resize(w.start[slots]);
  {
    std::vector<std::uint32_t> fill(w.start.begin(), w.start.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
      if (indexed(i)) w.grouped[fill[w.slot_of(w.hashes[i])]++] = static_cast<std::uint32_t>(i);
  }
  // Within a slot (a few records on average): one record per key, kept at
  // the front of the slot.
  w.winners.assign(slots, 0);
  ZARN_TRY(run_in_slices(slots, 65536, [&](std::size_t begin, std::size_t end) -> core::Status {
    for (std::size_t s = begin; s < end; ++s) {
      std::uint32_t* first = w.grouped.data() + w.start[s];
      std::uint32_t kept = 0;
      for (std::uint32_t g = 0; g < w.start[s + 1] - w.start[s]; ++g) {
        const std::uint32_t i = first[g];
        const core::ByteView key = scan.key_of(scan.records[i]);
        bool merged = false;
        for (std::uint32_t m = 0; m < kept; ++m) {
          const std::uint32_t j = first[m];
          if (w.hashes[j] != w.hashes[i] || !std::ranges::equal(scan.key_of(scan.records[j]), key)) continue;
          if (replaces(candidate_of(scan.records[i]), candidate_of(scan.records[j]))) first[m] = i;
          merged = true;
          break;
        }
        if (!merged) first[kept++] = i;
      }
      w.winners[s] = kept;
    }
    return {};
  }));
  w.deleted.assign(n, 0);
  return w;
}

// Marks deleted every key a deletion record names whose newest entry was
// written before the record.
[[nodiscard]] core::Status replay_deletion_records(const ScanResult& scan, Winners& w, std::uint16_t hash_algorithm) {
  for (const PendingDeletion& d : scan.deletions) {
    std::string p = normalize_path(d.path);
    core::Hash raw = core::blake3(core::as_bytes(d.path));
    core::Bytes file_key = ZARN_TRY(file_path_key(p, hash_algorithm));
    core::Bytes dir_key = ZARN_TRY(dir_path_key(p, hash_algorithm));
    core::Bytes link_key = ZARN_TRY(symlink_path_key(p, hash_algorithm));
    core::Bytes keys[4] = {std::move(file_key), std::move(dir_key), std::move(link_key),
                           core::Bytes(raw.begin(), raw.end())};
    for (const core::Bytes& key : keys) {
      for (std::uint32_t i : w.of_slot(w.slot_of(key_hash(key)))) {
        const ScannedRecord& r = scan.records[i];
        if (!std::ranges::equal(scan.key_of(r), key)) continue;
        if (WriteOrder{r.timestamp, r.offset} < d.order) w.deleted[i] = 1;
        break;
      }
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

core::Status StorageEngine::rebuild_kv() { return rebuild_kv_committed(std::nullopt); }

// Writes a void entry over every late entry that no kept entry overlaps, and
// syncs: the next header write raises updated_at past them, and a later dirty
// start must not take them for committed ones.
[[nodiscard]] core::Status void_late_entries(AppendWriter& writer, const ScanResult& scan) {
  if (scan.late.empty()) return {};
  std::vector<ByteRange> kept;
  for (std::size_t i = 0; i < scan.records.size(); ++i) {
    if (scan.intact[i]) kept.push_back({scan.records[i].offset, scan.records[i].offset + scan.records[i].total_length});
  }
  std::size_t voided = 0;
  for (std::size_t i : scan.late) {
    const ScannedRecord& r = scan.records[i];
    const ByteRange range{r.offset, r.offset + r.total_length};
    // The first kept range that ends after this one begins.
    auto it = std::upper_bound(kept.begin(), kept.end(), range.begin,
                               [](std::uint64_t at, const ByteRange& k) { return at < k.end; });
    if (it != kept.end() && it->begin < range.end) continue;
    ZARN_TRY(writer.write_void_entry(r.offset, r.total_length));
    ++voided;
  }
  ZARN_TRY(writer.sync());
  logging::info(kTarget, fmt::format("Dropped {} entries written after the last header write", voided));
  return {};
}

core::Status StorageEngine::rebuild_kv_committed(std::optional<std::uint64_t> committed_until) {
  logging::info(kTarget, "Rebuilding KV index from append log...");
  // Snapshot and fork records may be indexed differently afterwards.
  version_record_generation_.fetch_add(1, std::memory_order_acq_rel);
  const auto started = std::chrono::steady_clock::now();
  const std::size_t H = kv::digest_length(hash_algorithm_);
  if (H == 0) return core::fail(core::EngineError::invalid_hash_algorithm(hash_algorithm_));
  const std::uint64_t page_size = kv::kv_page_size(H);

  std::optional<std::uint64_t> grow_to;
  {
    WriterLock writer_lock(writer_mu_);
    wait_for_header_io();
    AppendWriter& writer = *writer_;
    logging::debug(kTarget, "rebuild_kv: scanning WAL to EOF (dirty recovery)",
                   {logging::field("writer_offset", writer.append_offset()),
                    logging::field("file_path", writer.db_path().string())});

    auto scan_file = ZARN_TRY(opener_(writer.db_path(), core::OpenMode::ReadOnly));
    ScanResult scan = ZARN_TRY(scan_log(std::move(scan_file), committed_until));
    // Before any header write: one would raise updated_at past the late entries.
    ZARN_TRY(void_late_entries(writer, scan));
    logging::debug(kTarget, "rebuild_kv: WAL scan complete", {logging::field("scanned_entries", scan.scanned)});
    Winners winners = ZARN_TRY(pick_winners(scan));
    ZARN_TRY(replay_deletion_records(scan, winners, hash_algorithm_));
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
    // load_pages writes every page of the block, empty ones included.
    std::unique_ptr<kv::DiskKVStore> store = ZARN_TRY(kv::DiskKVStore::create(
        std::move(store_file), hash_algorithm_, kv_offset, hot_offset, stage, kv::PageInit::Deferred));

    // Winners in log order: the occupied ranges come out sorted.
    std::vector<std::uint8_t> wins(scan.records.size(), 0);
    std::size_t win_count = 0;
    for (std::size_t s = 0; s < winners.winners.size(); ++s) {
      for (std::uint32_t i : winners.of_slot(s)) wins[i] = 1;
      win_count += winners.winners[s];
    }
    winners.grouped = {};
    winners.hashes = {};
    std::vector<ByteRange> occupied;
    std::vector<kv::KvEntryRef> refs;
    occupied.reserve(win_count);
    refs.reserve(win_count);
    for (std::size_t i = 0; i < scan.records.size(); ++i) {
      if (!wins[i]) continue;
      const ScannedRecord& r = scan.records[i];
      occupied.push_back({r.offset, r.offset + r.total_length});
      std::uint8_t flags = kv::kind_for_entry_type(r.entry_type) | (winners.deleted[i] ? kv::kDeletedFlag : 0);
      refs.push_back(kv::KvEntryRef{scan.key_of(r), r.offset, r.total_length, flags});
    }
    const std::size_t deletion_count = scan.deletions.size();
    logging::debug(kTarget, "rebuild_kv: entries chosen, writing pages",
                   {logging::field("inserted", scan.scanned), logging::field("keys", refs.size()),
                    logging::field("deletion_records", deletion_count)});

    // A failed flush leaves every entry in the new store's write buffer (pages
    // hold what was written), so the new store is complete in memory and
    // replaces the old one whose pages it has just overwritten; the header
    // keeps the rebuild mark until a later rebuild succeeds.
    core::Status flushed = store->load_pages(refs);
    // Entries whose page was full wait in the write buffer; the flush grows the block for them.
    if (flushed && store->write_buffer_size() != 0) flushed = store->flush();
    refs.clear();
    store->attach_view_cell(kv_view_);
    logging::debug(kTarget, "rebuild_kv: flush complete",
                   {logging::field("write_buffer_after_flush", store->write_buffer_size())});

    core::MutexLock kv_lock(kv_mu_);
    rebuilt_ranges_.reset();
    if (kv_store_) {
      store->set_transaction_depth(kv_store_->transaction_depth());
      kv_store_->clear_write_buffer();  // its pages are gone: dropping it must write nothing
    }
    kv_store_ = std::move(store);
    kv_store_->set_background_flush(true);
    {
      // Free ranges must not hold an entry the new index names (an intact
      // entry a sweep had freed is indexed again).
      WriterLock voids_lock(voids_mu_);
      auto voids = reconcile_free_ranges(occupied, void_manager_.list(), kv_offset + block_length, hot_offset,
                                         entry_header_size(hash_algorithm_), /*add_gaps=*/false);
      void_manager_.clear();
      for (const auto& [off, size] : voids) void_manager_.insert(off, size);
      kv_store_->set_voids(std::move(voids));
    }
    if (!flushed) return flushed;
    rebuilt_ranges_ = RebuiltRanges{std::move(occupied), kv_store_->current_view()};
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
