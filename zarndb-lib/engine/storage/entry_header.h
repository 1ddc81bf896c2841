#pragma once
// The on-disk entry: a fixed 31-byte header, the entry hash (H bytes), the key
// and the value. Writer, readers and scanners share the constants below.
//
// Layout (little-endian):
//   0 magic u32 | 4 entry_version u8 | 5 entry_type u8 | 6 flags u8 |
//   7 hash_algorithm u16 | 9 compression u8 | 10 reserved u8 | 11 key_length u32 |
//   15 value_length u32 | 19 timestamp u64 | 27 total_length u32 | 31 entry_hash H |
//   31+H key | 31+H+key_length value
// total_length may exceed 31 + H + key_length + value_length (a padded entry or
// a void entry); readers always step from one entry to the next by it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/core/file.h"
#include "zarndb-lib/engine/kv/kv_stages.h"

namespace zarndb::storage {

enum class EntryType : std::uint8_t {
  Chunk = 1,
  FileRecord = 2,
  DirectoryIndex = 3,
  DeletionRecord = 4,
  Snapshot = 5,
  Void = 6,
  Fork = 7,
  Symlink = 8,
};

inline constexpr bool is_valid_entry_type(std::uint8_t code) { return code >= 1 && code <= 8; }
inline constexpr std::uint8_t code_of(EntryType t) { return static_cast<std::uint8_t>(t); }

// HashAlgorithm codes. Every code parses; only Blake3_256 can be computed.
enum class HashAlgorithm : std::uint16_t {
  Blake3_256 = 1,
  Sha256 = 2,
  Sha512 = 3,
  Sha3_256 = 4,
  Sha3_512 = 5,
};
inline constexpr std::uint16_t kBlake3HashAlgorithm = 1;
inline constexpr bool is_known_hash_algorithm(std::uint16_t code) { return code >= 1 && code <= 5; }
// Digest length H of a code: 32 for 1, 2, 4; 64 for 3, 5; 0 for unknown codes.
inline std::size_t hash_length(std::uint16_t code) { return kv::digest_length(code); }
// The variant name of a code ("Blake3_256"), or "Unknown(0x0006)".
std::string hash_algorithm_name(std::uint16_t code);

inline constexpr std::uint32_t kEntryMagic = 0x07A5E3C9;
inline constexpr std::size_t kEntryFixedSize = 31;

// Field offsets inside the fixed part.
inline constexpr std::size_t kEntryMagicOffset = 0;
inline constexpr std::size_t kEntryVersionOffset = 4;
inline constexpr std::size_t kEntryTypeOffset = 5;
inline constexpr std::size_t kEntryFlagsOffset = 6;
inline constexpr std::size_t kEntryHashAlgorithmOffset = 7;
inline constexpr std::size_t kEntryCompressionOffset = 9;
inline constexpr std::size_t kEntryReservedOffset = 10;
inline constexpr std::size_t kEntryKeyLengthOffset = 11;
inline constexpr std::size_t kEntryValueLengthOffset = 15;
inline constexpr std::size_t kEntryTimestampOffset = 19;
inline constexpr std::size_t kEntryTotalLengthOffset = 27;

// Longest key and value accepted (inclusive). Scanners treat a header claiming
// more as damaged.
inline constexpr std::uint32_t kMaxKeyLength = 1u << 30;
inline constexpr std::uint32_t kMaxValueLength = 1u << 30;

// `flags` bit of an entry stored for a reserved system path.
inline constexpr std::uint8_t kFlagSystem = 0x01;
// `compression` codes.
inline constexpr std::uint8_t kCompressionNone = 0;
inline constexpr std::uint8_t kCompressionZstd = 1;

// 31 + H: the header with its hash, and the smallest possible entry; 0 for an
// unknown hash algorithm code.
inline std::size_t entry_header_size(std::uint16_t hash_algorithm) {
  std::size_t h = hash_length(hash_algorithm);
  return h == 0 ? 0 : kEntryFixedSize + h;
}

struct EntryHeader {
  std::uint8_t entry_version = 0;
  std::uint8_t entry_type = 0;
  std::uint8_t flags = 0;
  std::uint16_t hash_algorithm = kBlake3HashAlgorithm;
  std::uint8_t compression = 0;
  std::uint8_t reserved = 0;
  std::uint32_t key_length = 0;
  std::uint32_t value_length = 0;
  std::uint64_t timestamp = 0;
  std::uint32_t total_length = 0;
  core::Bytes entry_hash;  // H bytes as stored

  // 31 + H of this header's hash algorithm.
  std::size_t header_size() const { return entry_header_size(hash_algorithm); }

  // 31 fixed bytes, then entry_hash as held.
  core::Bytes serialize() const;
  void serialize_into(core::Bytes& out) const;  // appends

  // Parses at `cursor` inside `bytes` and advances it past header and hash.
  // Checks, in order: 31 bytes present (UnexpectedEof), magic (InvalidMagic),
  // entry type (InvalidEntryType), hash algorithm (InvalidHashAlgorithm),
  // compression byte (CorruptEntry at offset 0), H hash bytes (UnexpectedEof).
  // On failure `cursor` is unchanged. Lengths are not checked here.
  [[nodiscard]] static core::Result<EntryHeader> parse(core::ByteView bytes, std::size_t& cursor);
  // The checks of the 31 fixed bytes alone; entry_hash is left empty.
  [[nodiscard]] static core::Result<EntryHeader> parse_fixed(core::ByteView fixed);
  // Reads the fixed part at `offset`, checks it, then reads the H hash bytes.
  // A file ending inside the header gives UnexpectedEof.
  [[nodiscard]] static core::Result<EntryHeader> read_from(core::File& file, std::uint64_t offset);

  // True when the hash recomputed from entry_type, key and value equals
  // entry_hash; false also when the algorithm cannot be computed.
  bool verify(core::ByteView key, core::ByteView value) const;

  friend bool operator==(const EntryHeader&, const EntryHeader&) = default;
};

// Digest of the entry type byte, the key and the value as stored. Only code 1
// (BLAKE3-256) is computed; any other code is InvalidHashAlgorithm.
[[nodiscard]] core::Result<core::Hash> compute_entry_hash(std::uint8_t entry_type, core::ByteView key,
                                                          core::ByteView value, std::uint16_t hash_algorithm);

}  // namespace zarndb::storage
