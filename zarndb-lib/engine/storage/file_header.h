#pragma once
// The file header: two 256-byte slots at bytes 0 and 256, each a complete header
// with its own CRC. Writes alternate between the slots, so the slot holding the
// current header is never overwritten; the reader takes the valid slot with the
// larger write sequence (slot 0 on a tie).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/core/file.h"

namespace zarndb::storage {

inline constexpr std::uint64_t kHeaderSlotSize = 256;
inline constexpr std::uint64_t kHeaderAreaSize = 512;  // first byte past it: 512
inline constexpr std::uint8_t kFileFormatVersion = 3;
inline constexpr std::string_view kFileMagic = "ZARN";
// A slot has room for three hashes only with 32-byte digests; headers naming a
// 64-byte algorithm (codes 3, 5) are refused by parse.
inline constexpr std::size_t kHeaderHashLength = 32;

// Slot layout (version 3). Offsets from head_hash on depend on H (always 32 here).
namespace header_layout {
inline constexpr std::size_t kMagic = 0;
inline constexpr std::size_t kVersion = 4;
inline constexpr std::size_t kHashAlgorithm = 5;
inline constexpr std::size_t kWriteSequence = 7;
inline constexpr std::size_t kCreatedAt = 15;
inline constexpr std::size_t kUpdatedAt = 23;
inline constexpr std::size_t kKvBlockOffset = 31;
inline constexpr std::size_t kKvBlockLength = 39;
inline constexpr std::size_t kKvVersion = 47;
inline constexpr std::size_t kReserved48 = 48;
inline constexpr std::size_t kReserved56 = 56;
inline constexpr std::size_t kReserved64 = 64;
inline constexpr std::size_t kHeadHash = 65;
inline constexpr std::size_t entry_count(std::size_t h) { return 65 + h; }
inline constexpr std::size_t resize_in_progress(std::size_t h) { return 73 + h; }
inline constexpr std::size_t reserved74(std::size_t h) { return 74 + h; }
inline constexpr std::size_t reserved82(std::size_t h) { return 82 + h; }
inline constexpr std::size_t hot_tail_offset(std::size_t h) { return 90 + h; }
inline constexpr std::size_t kv_block_stage(std::size_t h) { return 98 + h; }
inline constexpr std::size_t resize_target(std::size_t h) { return 99 + h; }
inline constexpr std::size_t backup_type(std::size_t h) { return 100 + h; }
inline constexpr std::size_t base_hash(std::size_t h) { return 101 + h; }
inline constexpr std::size_t target_hash(std::size_t h) { return 101 + 2 * h; }
inline constexpr std::size_t kCrc = 252;  // CRC-32 of bytes 0..251
// Headers of format versions 1 and 2 have no write sequence: every field from
// created_at on lies this many bytes earlier.
inline constexpr std::size_t kOldFormatShift = 8;
}  // namespace header_layout

struct FileHeader {
  std::uint8_t version = kFileFormatVersion;
  std::uint16_t hash_algorithm = 1;
  std::uint64_t write_sequence = 0;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::uint64_t kv_block_offset = 0;  // 0 = no key-value block
  std::uint64_t kv_block_length = 0;
  std::uint8_t kv_version = 1;
  core::Bytes head_hash;  // H bytes
  std::uint64_t entry_count = 0;
  bool resize_in_progress = false;
  std::uint64_t hot_tail_offset = 0;  // also the end of the entry log
  std::uint8_t kv_block_stage = 0;
  std::uint8_t resize_target = 0;
  std::uint8_t backup_type = 0;  // 0 ordinary, 1 full export, 2 patch export
  core::Bytes base_hash;         // H bytes
  core::Bytes target_hash;       // H bytes

  // Reserved words, carried unchanged by every rewrite. Older format versions
  // kept file offsets in them.
  std::uint64_t reserved_48 = 0;
  std::uint64_t reserved_56 = 0;
  std::uint8_t reserved_64 = 1;
  // The two words at 74+H and 82+H record an interrupted offline KV block
  // expansion (kv_expand.h): bytes of the log still to move, and a tagged
  // state word; both 0 when none is in progress.
  std::uint64_t kv_move_remaining = 0;
  std::uint64_t kv_move_state = 0;

  // A new header: version 3, the given algorithm, write_sequence 0,
  // created_at = updated_at = now_ms, block and log fields 0, zero hashes.
  static FileHeader make_new(std::uint16_t hash_algorithm, std::uint64_t now_ms);
  static FileHeader make_new(std::uint16_t hash_algorithm);  // now from the system clock

  // The 256-byte slot image with its CRC. Hash fields shorter than H are
  // zero-padded, longer ones cut.
  core::Bytes serialize() const;

  // Checks, in order: magic (InvalidMagic), version byte 3 (InvalidEntryVersion),
  // CRC (CorruptEntry at 0), hash algorithm 1..5 (InvalidHashAlgorithm; codes 3
  // and 5 are refused too, a slot cannot hold their hashes). `slot` must be at
  // least 256 bytes; only the first 256 are read.
  [[nodiscard]] static core::Result<FileHeader> parse(core::ByteView slot);

  // Reads both slots and picks the current one: (header, slot 0 or 1). A file
  // shorter than 512 bytes is UnexpectedEof; neither slot valid: slot 0's error.
  [[nodiscard]] static core::Result<std::pair<FileHeader, int>> read_from(core::File& file);

  // Lays down the header area of a new file: zeros in slot 1, `header` with
  // write_sequence 1 in slot 0, then a flush. Sets header.write_sequence = 1.
  [[nodiscard]] static core::Status write_initial(core::File& file, FileHeader& header);

  // Increments header.write_sequence, flushes, writes the image into the slot
  // that is not `current_slot`, flushes again. The current slot on disk is never
  // touched. header.write_sequence stays incremented even when a step fails.
  [[nodiscard]] static core::Status write_to(core::File& file, FileHeader& header, int current_slot);

  friend bool operator==(const FileHeader&, const FileHeader&) = default;
};

// Byte offset of a header slot in the file.
inline constexpr std::uint64_t slot_offset(int slot) { return slot == 0 ? 0 : kHeaderSlotSize; }

}  // namespace zarndb::storage
