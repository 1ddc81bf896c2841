#pragma once
// The hot tail: the write buffer's entries and the free ranges, written as one
// record behind the entry log so that a restart need not rescan the log.
//
// Layout (little-endian): magic u32 | 0x0D | 0x01 | write_count u32 |
// void_count u32 | crc u32 (CRC-32 of bytes 0..13) | write records
// (0x01, key H, type_flags u8, offset u64, total_length u32) | void records
// (0x01, offset u64, size u32).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/core/file.h"
#include "zarndb-lib/engine/kv/kv_entry.h"

namespace zarndb::kv {

inline constexpr std::uint32_t kHotTailMagic = 0x6E2B94C3;
// Written in place of the magic while the index needs a rebuild: no reader
// accepts it, so the next open takes the dirty path.
inline constexpr std::uint32_t kHotTailRebuildMagic = 0x6E2B94C4;
inline constexpr std::uint8_t kHotTailFormat0 = 0x0D;
inline constexpr std::uint8_t kHotTailFormat1 = 0x01;
inline constexpr std::size_t kHotTailHeaderSize = 18;
inline constexpr std::size_t kHotTailCrcOffset = 14;
inline constexpr std::uint8_t kHotTailRecordMark = 0x01;
inline constexpr std::size_t kVoidRecordSize = 13;
inline constexpr std::size_t hot_tail_write_record_size(std::size_t H) { return H + 14; }

using VoidRange = std::pair<std::uint64_t, std::uint32_t>;  // (offset, size)

struct HotTail {
  std::vector<KvEntry> writes;
  std::vector<VoidRange> voids;

  static core::Bytes serialize(const HotTail& tail, std::size_t H);
  // Absent when short, when magic / format bytes / header CRC differ, or when
  // the records the counts promise are missing. Bytes after them are ignored.
  static std::optional<HotTail> parse(core::ByteView data, std::size_t H);
  // Writes the image at `offset` and returns offset + its length. No sync.
  [[nodiscard]] static core::Result<std::uint64_t> write_at(core::File& file, std::uint64_t offset,
                                                            const HotTail& tail, std::size_t H);
  // As write_at, with the rebuild magic: the image is the same length but no
  // open accepts it.
  [[nodiscard]] static core::Result<std::uint64_t> write_rebuild_marker_at(core::File& file,
                                                                           std::uint64_t offset,
                                                                           const HotTail& tail,
                                                                           std::size_t H);
  // Never fails: any read failure or bad image gives absent.
  static std::optional<HotTail> read_at(core::File& file, std::uint64_t offset, std::size_t H);

  friend bool operator==(const HotTail&, const HotTail&) = default;
};

}  // namespace zarndb::kv
