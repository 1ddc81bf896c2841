/*
 * Recovers header values from the entry log, where an entry counts only if its hash holds. One
 * path serves a lost header: it tries the block end of one stage after another until an intact
 * entry begins there, scans on to the end and writes a fresh header. The other keeps a readable
 * header and trims the file and its hot tail to the last intact entry. Both writers take the
 * database lock before they read anything; the layout search takes none.
 */
#include "zarndb-lib/engine/storage/header_rebuild.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "zarndb-lib/engine/kv/kv_stages.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/entry_scanner.h"
#include "zarndb-lib/engine/storage/file_header.h"
#include "zarndb-lib/engine/storage/file_mapping.h"
#include "zarndb-lib/engine/storage/lock_file.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::storage {

namespace {

constexpr std::string_view kTarget = "zarndb::engine::header_rebuild";

// Whether an intact entry (its hash checked) begins at `offset`.
bool intact_entry_at(core::File& file, std::uint64_t offset, std::uint64_t file_size, std::uint16_t& algorithm) {
  // A probe may land on arbitrary bytes, so the lengths are held against each other and the file
  // size before a body of that length is allocated.
  auto header = EntryHeader::read_from(file, offset);
  if (!header || header->total_length < header->header_size() || offset + header->total_length > file_size)
    return false;
  const std::uint64_t body = std::uint64_t{header->key_length} + header->value_length;
  if (header->header_size() + body > header->total_length) return false;
  core::Bytes bytes(static_cast<std::size_t>(body));
  if (!file.read_exact_at(bytes, offset + header->header_size())) return false;
  const core::ByteView all(bytes);
  if (!header->verify(all.first(header->key_length), all.subspan(header->key_length))) return false;
  algorithm = header->hash_algorithm;
  return true;
}

// The end of the last entry in [start, file_size) whose hash holds (start
// when there is none), found as a scan that checks every hash would find it:
// the entries are walked without their hashes, and only the last few are
// hashed, newest first. A file mapped in place is walked without copying it.
core::Result<std::uint64_t> end_of_last_intact_entry(const std::filesystem::path& path,
                                                     const core::FileOpener& opener, std::uint64_t start,
                                                     std::uint64_t file_size) {
  ScanOptions options;
  options.unbounded_resync = true;
  options.verify_hashes = false;
  auto scan_file = ZARN_TRY(opener(path, core::OpenMode::ReadOnly));
  const FileMapping mapping(*scan_file);
  const std::uint8_t* bytes = file_size != 0 ? mapping.view(0, file_size, file_size) : nullptr;

  // The last kKept entries met, in a ring; a copy of each when not in place.
  constexpr std::size_t kKept = 16;
  struct Kept {
    ScannedView view;
    ScannedEntry copy;
  };
  // Entry n, counted from 0, goes to element n % 16 and replaces the one met sixteen earlier. The
  // vector is not resized later, so views into an element's own copy stay attached to it.
  std::vector<Kept> kept(kKept);
  std::uint64_t met = 0;
  {
    std::optional<EntryScanner> scanner;
    if (bytes != nullptr) {
      scanner.emplace(EntryScanner::over_memory(bytes, file_size, start, file_size, options));
    } else {
      // Only this branch gives scan_file away. When the walk is in place, the file and its mapping
      // outlive the scanner, because the kept views are still hashed after it.
      auto by_file = ZARN_TRY(EntryScanner::over_range(std::move(scan_file), start, file_size, options));
      scanner.emplace(std::move(by_file));
    }
    for (;;) {
      Kept& k = kept[met % kKept];
      std::optional<core::Status> item = bytes != nullptr ? scanner->next_view(k.view) : scanner->next_into(k.copy);
      if (!item) break;
      if (!*item) continue;
      // Both ways of reading end up as a view, so the hashing below treats them alike. Key and
      // value point into the copy held in the same element.
      if (bytes == nullptr) {
        std::swap(k.view.header, k.copy.header);
        k.view.key = k.copy.key;
        k.view.value = k.copy.value;
        k.view.offset = k.copy.offset;
      }
      ++met;
    }
  }
  // With met = 20 this tries entries 19 down to 4, held in elements 3, 2, 1, 0, then 15 down to 4.
  // The first hash that holds belongs to the furthest such entry, so its end is the answer.
  for (std::uint64_t i = met; i > 0 && met - i < kKept; --i) {
    const ScannedView& v = kept[(i - 1) % kKept].view;
    if (v.header.verify(v.key, v.value)) return v.offset + v.header.total_length;
  }
  // With at most sixteen entries met, the ring covered them all and there is no older one to try.
  if (met <= kKept) return start;

  // None of the last ones holds: every entry is hashed.
  options.verify_hashes = true;
  std::uint64_t log_end = start;
  auto again = ZARN_TRY(opener(path, core::OpenMode::ReadOnly));
  EntryScanner scanner = ZARN_TRY(EntryScanner::over_range(std::move(again), start, file_size, options));
  ScannedEntry entry;
  while (auto item = scanner.next_into(entry)) {
    if (*item) log_end = entry.offset + entry.header.total_length;
  }
  return log_end;
}

}  // namespace

core::Result<std::optional<LogLayout>> find_log_layout(const std::filesystem::path& path,
                                                       const core::FileOpener& opener) {
  std::uint64_t file_size = 0;
  LogLayout layout;
  {
    auto file = ZARN_TRY(opener(path, core::OpenMode::ReadOnly));
    file_size = ZARN_TRY(file->size());
    bool found = false;
    // Only 32-byte digests fit a header slot, so one page size serves every database.
    const std::uint64_t page = kv::kv_page_size(kHeaderHashLength);
    for (std::uint64_t stage = 0; stage <= kv::kMaxKvStage && !found; ++stage) {
      const std::uint64_t length = kv::kv_stage_size(stage, page).first;
      const std::uint64_t start = kHeaderAreaSize + length;
      // Stages are tried from 0 up and the first match wins; leaving here counts on later stages
      // having blocks no shorter than this one.
      if (start >= file_size) break;
      if (intact_entry_at(*file, start, file_size, layout.hash_algorithm)) {
        found = true;
        layout.kv_block_length = length;
        layout.kv_block_stage = static_cast<std::uint8_t>(stage);
        layout.log_start = start;
      }
    }
    if (!found) return std::optional<LogLayout>();
  }
  auto file = ZARN_TRY(opener(path, core::OpenMode::ReadOnly));
  ScanOptions options;
  options.unbounded_resync = true;
  EntryScanner scanner = ZARN_TRY(EntryScanner::over_range(std::move(file), layout.log_start, file_size, options));
  layout.log_end = layout.log_start;
  ScannedEntry entry;
  while (auto item = scanner.next_into(entry)) {
    // Damage is passed over, not counted. With good entries at 800 to 900 and 1000 to 1200 and
    // damage between them, entries is 2 and log_end 1200.
    if (!*item) continue;
    ++layout.entries;
    layout.log_end = entry.offset + entry.header.total_length;
  }
  return std::optional<LogLayout>(layout);
}

core::Result<LogLayout> rebuild_header_from_log(const std::filesystem::path& path, const core::FileOpener& opener) {
  DatabaseLock lock = ZARN_TRY(lock_database_file(lock_path_for(path)));
  {
    auto file = ZARN_TRY(opener(path, core::OpenMode::ReadOnly));
    if (FileHeader::read_from(*file))
      return core::fail(core::EngineError::invalid_input("the file header is readable; nothing to rebuild"));
  }
  std::optional<LogLayout> layout = ZARN_TRY(find_log_layout(path, opener));
  if (!layout) return core::fail(core::EngineError::invalid_magic());

  FileHeader header = FileHeader::make_new(layout->hash_algorithm);
  // The search expects the log at kHeaderAreaSize plus the block length, so this offset and length
  // must add up to log_start; cut_torn_tail finds the log by the same sum.
  header.kv_block_offset = kHeaderAreaSize;
  header.kv_block_length = layout->kv_block_length;
  header.kv_block_stage = layout->kv_block_stage;
  header.entry_count = layout->entries;
  header.hot_tail_offset = layout->log_end;
  auto file = ZARN_TRY(opener(path, core::OpenMode::ReadWrite));
  ZARN_TRY(FileHeader::write_initial(*file, header));
  ZARN_TRY(file->sync());
  logging::warn(kTarget, "File header rebuilt from the entry log",
                {logging::field("hash_algorithm", std::uint64_t{layout->hash_algorithm}),
                 logging::field("kv_block_stage", std::uint64_t{layout->kv_block_stage}),
                 logging::field("log_end", layout->log_end), logging::field("entries", layout->entries)});
  return *layout;
}

core::Result<std::uint64_t> cut_torn_tail(const std::filesystem::path& path, const core::FileOpener& opener) {
  DatabaseLock lock = ZARN_TRY(lock_database_file(lock_path_for(path)));
  auto file = ZARN_TRY(opener(path, core::OpenMode::ReadWrite));
  auto [header, slot] = ZARN_TRY(FileHeader::read_from(*file));
  const std::uint64_t file_size = ZARN_TRY(file->size());
  const std::uint64_t log_start = header.kv_block_offset + header.kv_block_length;
  const std::uint64_t log_limit = std::min(header.hot_tail_offset, file_size);
  if (log_limit <= log_start && header.hot_tail_offset <= file_size) return 0;

  // The search runs to file_size, so intact entries beyond the recorded hot tail count too. With a
  // file of 10000 bytes, a hot tail at 9000 and the last intact entry ending at 8800, cut is 1200;
  // had it ended at 9000 or later, nothing would change.
  const std::uint64_t log_end = ZARN_TRY(end_of_last_intact_entry(path, opener, log_start, file_size));
  // Only bytes past every intact entry are cut; damage inside the log stays
  // for the index rebuild to step over.
  if (log_end >= log_limit && header.hot_tail_offset <= file_size) return 0;
  const std::uint64_t cut = file_size - log_end;
  header.hot_tail_offset = log_end;
  // A run that stops after the truncation leaves a hot tail past the end of the file. The checks
  // above do not accept that as finished, so a second call corrects the header and returns 0.
  ZARN_TRY(file->truncate(log_end));
  ZARN_TRY(FileHeader::write_to(*file, header, slot));
  logging::warn(kTarget, "Torn end of the entry log cut", {logging::field("log_end", log_end),
                                                          logging::field("bytes_cut", cut)});
  return cut;
}

}  // namespace zarndb::storage
