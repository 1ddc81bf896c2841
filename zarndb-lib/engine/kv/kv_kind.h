#pragma once
// Kind codes of index entries (low nibble of type_flags), a numbering of their own.

#include <cstdint>

namespace zarndb::kv {

enum class KvKind : std::uint8_t {
  Chunk = 0,
  FileRecord = 1,
  DirectoryIndex = 2,
  DeletionRecord = 3,
  Snapshot = 4,
  Void = 5,
  Fork = 7,
  Symlink = 9,
};

inline constexpr std::uint8_t kDeletedFlag = 0x20;
inline constexpr std::uint8_t kKindMask = 0x0F;

// Kind of a log entry of entry type 1..8; other types give Chunk's code 0.
inline constexpr std::uint8_t kind_for_entry_type(std::uint8_t entry_type) {
  constexpr std::uint8_t kTable[8] = {0, 1, 2, 3, 4, 5, 7, 9};
  return entry_type >= 1 && entry_type <= 8 ? kTable[entry_type - 1] : 0;
}

}  // namespace zarndb::kv
