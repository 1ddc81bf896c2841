#pragma once
// Offline growth of the KV block: moves the entry log forward, clears the
// enlarged block and records the new stage in the file header. Runs on a file
// that no engine has open. Log target "zarndb::engine::kv_expand".
//
// Crash-safe and resumable: the log moves last piece first, each piece no
// larger than the growth, and after every synced piece the header records the
// bytes still to move (FileHeader::kv_move_remaining) under a tagged state word
// (FileHeader::kv_move_state) naming the target stage. A rerun continues from
// the recorded point; a header with a move recorded must not be opened with its
// old layout (kv_move_started).

#include <cstdint>
#include <filesystem>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/core/file.h"
#include "zarndb-lib/engine/storage/file_header.h"

namespace zarndb::storage {

struct KvExpansionResult {
  std::uint64_t new_length = 0;  // block length afterwards
  std::uint64_t new_stage = 0;
  std::uint64_t delta = 0;  // growth; 0 when nothing was done
  friend bool operator==(const KvExpansionResult&, const KvExpansionResult&) = default;
};

// High 32 bits of kv_move_state while a move is recorded; the low bits hold the
// target stage.
inline constexpr std::uint64_t kKvMoveTag = 0x4B564D56ull << 32;

// The target stage of a recorded move, or -1 when none is recorded.
int kv_move_target(const FileHeader& header);
// True when the header records a move that has already shifted log bytes: the
// file is no longer readable with the layout this header names.
bool kv_move_started(const FileHeader& header);

// Grows the block to target_stage (or finishes a recorded move first). Opens
// the file read-write through `opener` and closes it before returning.
[[nodiscard]] core::Result<KvExpansionResult> expand_kv_block(
    const std::filesystem::path& path, std::uint64_t target_stage,
    const core::FileOpener& opener = core::default_file_opener());

}  // namespace zarndb::storage
