#pragma once
// The figures the engine reports about its file and its index (statistics,
// tools, tests); computed by engine_stats.cpp.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zarndb-lib/engine/storage/void_manager.h"

namespace zarndb::storage {

// Figures about the file for the growth report. Taken at three moments
// (writer, read view, void manager); they need not agree while writes run.
struct EngineStats {
  std::string hash_algorithm;  // "Blake3_256", "Sha256", "Sha512", "Sha3_256", "Sha3_512"
  std::uint64_t entry_count = 0;      // header copy
  std::uint64_t kv_entries = 0;       // read view's entry count
  std::uint64_t kv_size_bytes = 0;    // header kv_block_length
  std::uint64_t bucket_count = 0;
  std::uint64_t chunk_count = 0;        // live kind 0
  std::uint64_t file_record_count = 0;  // live kind 1
  std::uint64_t directory_count = 0;    // live kind 2
  std::uint64_t snapshot_count = 0;     // live kind 4
  std::uint64_t fork_count = 0;         // live kind 7
  std::uint64_t void_count = 0;
  std::uint64_t void_space_bytes = 0;
  std::uint64_t file_size = 0;  // append offset: the end of the log
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
};

// The index store's bookkeeping at one moment (tools, tests, metrics).
struct KvStatus {
  std::uint64_t entry_count = 0;
  std::size_t write_buffer_size = 0;
  std::size_t hot_log_size = 0;
  std::uint32_t transaction_depth = 0;
  std::uint64_t hot_tail_offset = 0;
  std::uint64_t stage = 0;
  std::uint64_t kv_block_offset = 0;
  std::uint64_t kv_block_length = 0;
  bool needs_rebuild = false;
  std::vector<FreeRange> voids;
};

}  // namespace zarndb::storage
