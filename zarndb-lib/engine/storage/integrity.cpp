#include "zarndb-lib/engine/storage/integrity.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "zarndb-lib/engine/kv/kv_read_view.h"
#include "zarndb-lib/engine/kv/temporary_threads.h"
#include "zarndb-lib/engine/storage/entry_scanner.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::storage {
namespace {

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using SeenKeys = std::unordered_set<std::string, KeyHash, std::equal_to<>>;

// A scanner over the log as the writer sees it: from the end of the KV block to
// the append position (the header on disk may lag behind the writer).
core::Result<EntryScanner> open_log_scanner(const AppendWriter& writer) {
  ScanOptions options;
  options.strict = true;
  options.verify_hashes = false;  // checked by scan_log, on several threads
  auto file = ZARN_TRY(writer.read_handle().duplicate());
  const FileHeader& h = writer.header();
  if (h.kv_block_offset == kHeaderAreaSize && h.kv_block_length != 0) {
    return EntryScanner::over_range(std::move(file), h.kv_block_offset + h.kv_block_length, writer.append_offset(),
                                    options);
  }
  return EntryScanner::create(std::move(file), options);
}

void count_entry(IntegrityReport& r, const ScannedEntry& e, SeenKeys& seen) {
  ++r.total_entries;
  ++r.valid_entries;
  const EntryHeader& h = e.header;
  switch (static_cast<EntryType>(h.entry_type)) {
    case EntryType::Chunk:
      ++r.chunk_entries;
      r.chunk_bytes += e.value.size();
      break;
    case EntryType::FileRecord:
      ++r.file_record_entries;
      r.logical_bytes += h.value_length;
      break;
    case EntryType::DirectoryIndex: ++r.directory_index_entries; break;
    case EntryType::DeletionRecord: ++r.deletion_record_entries; break;
    case EntryType::Snapshot: ++r.snapshot_entries; break;
    case EntryType::Void:
      ++r.void_entries;
      r.void_bytes += h.total_length;
      return;  // free space, never indexed: not a key of the log
    case EntryType::Fork: ++r.fork_entries; break;
    case EntryType::Symlink: ++r.symlink_entries; break;
  }
  seen.emplace(core::as_chars(e.key));
}

// Entries are read in batches whose hashes are checked on a few threads: one
// thread hashes far slower than the log reads.
constexpr std::size_t kBatchEntries = 4096;
constexpr std::uint64_t kBatchBytes = std::uint64_t{8} << 20;
constexpr std::uint64_t kHashBytesPerThread = std::uint64_t{1} << 20;

void scan_log(StorageEngine& engine, IntegrityReport& r, SeenKeys& seen) {
  WriterReadGuard writer = engine.read_writer();
  auto scanner = open_log_scanner(*writer);
  if (!scanner) return;
  std::vector<ScannedEntry> batch;
  std::vector<std::uint8_t> intact;
  std::size_t used = 0;
  std::uint64_t bytes = 0;
  const auto check_batch = [&] {
    intact.assign(used, 0);
    const std::size_t threads = kv::temporary_thread_count(static_cast<std::size_t>(bytes), kHashBytesPerThread);
    kv::run_parts(threads, [&](std::size_t t) {
      for (std::size_t i = used * t / threads; i < used * (t + 1) / threads; ++i)
        intact[i] = batch[i].header.verify(batch[i].key, batch[i].value) ? 1 : 0;
    });
    for (std::size_t i = 0; i < used; ++i) {
      if (intact[i]) {
        count_entry(r, batch[i], seen);
        continue;
      }
      logging::warn("zarndb::engine::entry_scanner",
                    fmt::format("Hash verification failed for entry at offset {}. Skipping.", batch[i].offset));
      ++r.total_entries;
      ++r.corrupt_hash_entries;
    }
    used = 0;
    bytes = 0;
  };
  for (;;) {
    if (batch.size() == used) batch.emplace_back();
    auto item = scanner->next_into(batch[used]);
    if (!item) break;
    if (*item) {
      bytes += batch[used].key.size() + batch[used].value.size();
      if (++used == kBatchEntries || bytes >= kBatchBytes) check_batch();
      continue;
    }
    // Damage is counted in log order, after the entries before it.
    check_batch();
    ++r.total_entries;
    ++r.corrupt_header_entries;
  }
  check_batch();
  r.skipped_regions = scanner->skipped();
}

// Compares keys, not only their numbers: a key the log lost and another the
// index lost would otherwise cancel out. Keys the index holds as deleted are
// known to it (their entries are still in the log by design).
void compare_index(StorageEngine& engine, IntegrityReport& r, const SeenKeys& seen) {
  auto view = engine.kv_view();
  if (!view) {
    r.missing_entries = seen.size();
    return;
  }
  view->for_each_live(std::nullopt, [&](core::ByteView key, const kv::KvLocation&) {
    ++r.kv_entries;
    if (!seen.contains(core::as_chars(key))) ++r.stale_entries;
  });
  for (const std::string& key : seen) {
    if (!view->contains(core::as_bytes(key))) ++r.missing_entries;
  }
}

}  // namespace

IntegrityReport check_integrity(StorageEngine& engine, const std::string& path) {
  IntegrityReport r;
  r.path = path;
  r.hash_algorithm = hash_algorithm_name(engine.hash_algorithm());
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  r.file_size = ec ? 0 : static_cast<std::uint64_t>(size);

  SeenKeys seen;
  scan_log(engine, r, seen);
  r.dedup_savings = r.logical_bytes > r.chunk_bytes ? r.logical_bytes - r.chunk_bytes : 0;
  compare_index(engine, r, seen);
  // The live-tree and snapshot walks come with the file tree.
  return r;
}

IntegrityReport apply_integrity_repairs(StorageEngine& engine, const std::string& path) {
  IntegrityReport r = check_integrity(engine, path);

  if (r.stale_entries != 0 || r.missing_entries != 0) {
    if (auto st = engine.rebuild_kv()) {
      r.repairs.push_back(fmt::format("KV index rebuilt ({} missing + {} stale entries recovered)", r.missing_entries,
                                      r.stale_entries));
    } else {
      r.repairs.push_back(fmt::format("KV rebuild failed: {}", st.error().message()));
    }
  }
  const std::uint64_t corrupt = r.corrupt_hash_entries + r.corrupt_header_entries;
  if (corrupt != 0) {
    r.repairs.push_back(fmt::format("Found {} corrupt entries ({} hash failures + {} header failures)", corrupt,
                                    r.corrupt_hash_entries, r.corrupt_header_entries));
  }
  // The directory-tree rebuild and the stale directory keys need the file tree.

  if (!r.repairs.empty()) {
    if (auto st = engine.shutdown()) {
      r.repairs.push_back("Repairs persisted to disk.");
    } else {
      r.repairs.push_back(fmt::format("Warning: failed to persist repairs: {}", st.error().message()));
    }
  }
  return r;
}

}  // namespace zarndb::storage
