#pragma once
// Mending the ends of a database file: the header of one whose two header slots are both lost
// (zeroed or overwritten) while its entry log is intact, found from the log
// itself: the entry hash algorithm, the key-value block whose end is where
// the first intact entry begins, and the end of the last intact entry. Runs on
// a file that no engine has open. Log target "zarndb::engine::header_rebuild".
//
// The header written names no HEAD (all zeros) and places the hot tail at the
// end of the log, where none is stored, so the next open rebuilds the index
// from the log; choosing a HEAD is the caller's.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/core/file.h"

namespace zarndb::storage {

struct LogLayout {
  std::uint16_t hash_algorithm = 0;
  std::uint64_t kv_block_length = 0;
  std::uint8_t kv_block_stage = 0;
  std::uint64_t log_start = 0;
  std::uint64_t log_end = 0;  // just past the last intact entry
  std::uint64_t entries = 0;  // intact entries in the log
  friend bool operator==(const LogLayout&, const LogLayout&) = default;
};

// The layout, or nothing when no stage's block is followed by an intact
// entry (a file that is no database). Reads only.
[[nodiscard]] core::Result<std::optional<LogLayout>> find_log_layout(
    const std::filesystem::path& path, const core::FileOpener& opener = core::default_file_opener());

// Takes the database lock, finds the layout and writes the header from it
// (slot 0, slot 1 zeroed). Refuses (InvalidInput) a file with a readable
// header slot, and InvalidMagic when no layout is found.
[[nodiscard]] core::Result<LogLayout> rebuild_header_from_log(
    const std::filesystem::path& path, const core::FileOpener& opener = core::default_file_opener());

// Cuts what follows the last intact entry when the log the header names ends
// in a torn entry (or past the end of the file): the file ends, and the
// header's hot tail lies, at the end of that entry, so the next open rebuilds
// the index from the log. Returns the bytes cut (0: nothing to do). Takes the
// database lock; the header must be readable.
[[nodiscard]] core::Result<std::uint64_t> cut_torn_tail(
    const std::filesystem::path& path, const core::FileOpener& opener = core::default_file_opener());

}  // namespace zarndb::storage
