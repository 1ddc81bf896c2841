#pragma once
// The offline integrity check of a database and its automatic repair.
//
// check_integrity reads the whole entry log once, re-hashing every entry, and
// compares the keys found there with the index. apply_integrity_repairs runs
// the check, rebuilds the index when it disagrees with the log and makes the
// result durable with a shutdown of the engine. Meant for an engine nobody else
// uses (the verify command); neither function fails: every problem is counted
// or listed in the report.
//
// The sections that walk the directory tree and the snapshots (missing
// children, stale directory keys, broken snapshots, the directory rebuild)
// need the file tree: they stay empty here, and the tree's check
// (tree/tree_integrity.h) fills them.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "zarndb-lib/core/bytes.h"

namespace zarndb::storage {

class StorageEngine;
struct EntryHeader;

struct IntegrityReport {
  std::string path;
  std::string hash_algorithm;  // "Blake3_256", "Sha256", "Sha512", "Sha3_256", "Sha3_512"
  // Byte ranges (offset, length) the log scan stepped over, in log order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> skipped_regions;
  std::vector<std::string> missing_children;  // "{path} ({error})" per unreadable live file
  std::vector<std::string> unlisted_files;    // always empty
  std::vector<std::string> stale_dir_keys;    // directories whose path key left HEAD's listing
  std::vector<std::string> broken_snapshots;  // one line per snapshot with missing references
  std::vector<std::string> repairs;           // filled by apply_integrity_repairs only

  std::uint64_t file_size = 0;  // as the file system reports it; 0 when unknown
  std::uint64_t total_entries = 0;  // valid + damaged entries the scan met
  std::uint64_t chunk_entries = 0;
  std::uint64_t file_record_entries = 0;
  std::uint64_t directory_index_entries = 0;
  std::uint64_t symlink_entries = 0;
  std::uint64_t snapshot_entries = 0;
  std::uint64_t deletion_record_entries = 0;
  std::uint64_t fork_entries = 0;
  std::uint64_t void_entries = 0;
  std::uint64_t void_bytes = 0;     // total_length of the void entries
  std::uint64_t logical_bytes = 0;  // value_length of the file-record entries
  std::uint64_t chunk_bytes = 0;    // stored value length of the chunk entries
  std::uint64_t dedup_savings = 0;  // logical_bytes - chunk_bytes, 0 when negative
  std::uint64_t valid_entries = 0;
  std::uint64_t corrupt_hash_entries = 0;
  std::uint64_t corrupt_header_entries = 0;
  std::uint64_t directories_checked = 0;
  std::uint64_t kv_entries = 0;       // live index entries
  std::uint64_t stale_entries = 0;    // live index keys the log does not hold intact
  std::uint64_t missing_entries = 0;  // log keys the index does not know at all
  std::uint64_t snapshots_checked = 0;
};

// What a caller adds to the check.
struct IntegrityHooks {
  // Called for every log entry whose hash holds, with its offset, header, key
  // and stored value, from several threads at once and in no order: what the
  // caller checks further (a chunk's content) rides on the one read of the log.
  std::function<void(std::uint64_t offset, const EntryHeader& header, core::ByteView key, core::ByteView value)>
      intact_entry;
  // Run on a thread of its own while the log is read, once the index
  // snapshot the comparison uses is taken (so its writes do not count); it
  // has finished when the check returns.
  std::function<void()> alongside;
};

// The check; writes nothing. `path` is the database path (reported, and sized).
IntegrityReport check_integrity(StorageEngine& engine, const std::string& path, const IntegrityHooks& hooks = {});
// The check, then the repairs it calls for; `repairs` lists each step. Shuts
// the engine down when anything was repaired.
IntegrityReport apply_integrity_repairs(StorageEngine& engine, const std::string& path);

}  // namespace zarndb::storage
