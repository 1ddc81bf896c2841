#pragma once
// The tombstone of a deleted path: the value of a DeletionRecord entry.
//
// Stored form (little-endian): path length P u16 | path (UTF-8) |
// deleted_at i64 | reason length R u16 (0 = no reason) | reason (UTF-8).
// No version byte of its own: the holding entry's entry_version must be 0.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"

namespace zarndb::storage {

inline constexpr std::size_t kMaxDeletionTextLength = 65535;

struct DeletionRecord {
  std::string path;
  std::int64_t deleted_at = 0;  // milliseconds since the Unix epoch
  std::optional<std::string> reason;  // an empty reason reads back as absent

  // deleted_at = now_ms.
  static DeletionRecord make_new(std::string path, std::optional<std::string> reason, std::uint64_t now_ms);

  // InvalidInput when the path or the reason is longer than 65,535 bytes.
  [[nodiscard]] core::Result<core::Bytes> serialize() const;
  // Checks entry_version first (InvalidEntryVersion), then the bytes: short
  // input is UnexpectedEof, text that is not UTF-8 CorruptEntry at the record
  // position just past that text. Trailing bytes are ignored.
  [[nodiscard]] static core::Result<DeletionRecord> deserialize(core::ByteView bytes,
                                                                 std::uint8_t entry_version);

  friend bool operator==(const DeletionRecord&, const DeletionRecord&) = default;
};

}  // namespace zarndb::storage
