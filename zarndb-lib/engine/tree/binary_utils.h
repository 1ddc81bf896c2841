#pragma once
// Directory children and flat listings, and the small readers that every tree
// record parser shares.
//
// ChildEntry (little-endian): entry_type u8 | hash H | total_size u64 |
// created_at u64 | updated_at u64 | name len u16 | name | content type len u16
// (0 = absent) | content type | listed_at u64 | reserved u64.
// A flat listing is the records back to back; the empty value is an empty
// directory. First byte 0/1 marks a B-tree node instead.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"

namespace zarndb::tree {

inline constexpr std::uint8_t kChildFile = 2;
inline constexpr std::uint8_t kChildDirectory = 3;
inline constexpr std::uint8_t kChildSymlink = 8;
inline constexpr std::size_t kMaxFlatChildren = 255;

// Readers over `data` at `pos`; `pos` advances on success.
[[nodiscard]] core::Result<std::uint16_t> read_u16(core::ByteView data, std::size_t& pos);
[[nodiscard]] core::Result<std::uint32_t> read_u32(core::ByteView data, std::size_t& pos);
[[nodiscard]] core::Result<std::uint64_t> read_u64(core::ByteView data, std::size_t& pos);
[[nodiscard]] core::Result<core::Bytes> read_bytes(core::ByteView data, std::size_t& pos, std::size_t length);
// UnexpectedEof when short; CorruptEntry "Invalid UTF-8 string: {}" (offset =
// position past the string, which has already advanced) when not UTF-8.
[[nodiscard]] core::Result<std::string> read_string(core::ByteView data, std::size_t& pos, std::size_t length);

struct ChildEntry {
  std::uint8_t entry_type = 0;
  core::Bytes hash;  // H bytes
  std::uint64_t total_size = 0;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::string name;
  std::optional<std::string> content_type;
  std::uint64_t listed_at = 0;
  std::uint64_t reserved = 0;

  // InvalidInput "Name too long: ..." / "Content type too long: ...".
  [[nodiscard]] core::Result<core::Bytes> serialize(std::size_t H) const;
  // Appends the record to `out` (same checks).
  [[nodiscard]] core::Status serialize_into(core::Bytes& out, std::size_t H) const;
  // (entry, bytes consumed). InvalidEntryVersion for a version other than 0.
  [[nodiscard]] static core::Result<std::pair<ChildEntry, std::size_t>> deserialize(core::ByteView data,
                                                                                    std::size_t H,
                                                                                    std::uint8_t version);
  friend bool operator==(const ChildEntry&, const ChildEntry&) = default;
};

[[nodiscard]] core::Result<core::Bytes> serialize_child_entries(const std::vector<ChildEntry>& children,
                                                                std::size_t H);
[[nodiscard]] core::Result<std::vector<ChildEntry>> parse_child_entries(core::ByteView data, std::size_t H,
                                                                        std::uint8_t version);

}  // namespace zarndb::tree
