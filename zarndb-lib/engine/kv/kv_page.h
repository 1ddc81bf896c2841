#pragma once
// A KV bucket page: fixed-size image of up to 32 index entries with a CRC.
//
// Layout (little-endian): magic u32 | crc u32 (CRC-32 of the page with these
// four bytes zero) | count u16 | 32 slots of H + 13 bytes:
// key H | type_flags u8 | offset u64 | total_length u32. Unused slots are zero.
// An all-zero page (magic 0, count 0) is a valid empty page.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/kv/kv_entry.h"

namespace zarndb::kv {

inline constexpr std::uint32_t kKvPageMagic = 0x5D0C7B21;
inline constexpr std::size_t kPageMagicOffset = 0;
inline constexpr std::size_t kPageCrcOffset = 4;
inline constexpr std::size_t kPageCountOffset = 8;
inline constexpr std::size_t kPageHeaderSize = 10;
inline constexpr std::size_t kSlotExtra = 13;  // type_flags + offset + total_length
inline constexpr std::size_t slot_size(std::size_t H) { return H + kSlotExtra; }
// Offsets inside a slot, after the H key bytes.
inline constexpr std::size_t kSlotFlagsAt = 0;
inline constexpr std::size_t kSlotOffsetAt = 1;
inline constexpr std::size_t kSlotLengthAt = 9;

class KvPage {
 public:
  // Exactly page-size bytes; entries past the 32nd are not written.
  static core::Bytes serialize(std::span<const KvEntry> entries, std::size_t H);
  // The same image into `out` (exactly page-size bytes, overwritten whole).
  static void serialize_into(core::MutableByteView out, std::span<const KvEntry> entries, std::size_t H);
  // Entries in slot order, or CorruptEntry (offset 0) naming what is wrong.
  [[nodiscard]] static core::Result<std::vector<KvEntry>> parse(core::ByteView data, std::size_t H);
  // The checks of parse without decoding; on success gives the slot count.
  [[nodiscard]] static core::Result<std::size_t> check(core::ByteView data, std::size_t H);
};

}  // namespace zarndb::kv
