#pragma once
// One file version. Layout (little-endian): path len u16 | path | content type
// len u16 (0 = absent) | content type | total_size u64 | created_at u64 |
// updated_at u64 | metadata len u32 | metadata | chunk count u32 | chunk hashes
// (H bytes each). No version byte: the holding entry's must be 0.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"

namespace zarndb::tree {

struct FileRecord {
  std::string path;
  std::optional<std::string> content_type;
  std::uint64_t total_size = 0;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  core::Bytes metadata;
  std::vector<core::Bytes> chunk_hashes;

  // created_at = updated_at = now_ms, empty metadata.
  static FileRecord make_new(std::string path, std::optional<std::string> content_type, std::uint64_t total_size,
                             std::vector<core::Bytes> chunk_hashes, std::uint64_t now_ms);
  [[nodiscard]] core::Result<core::Bytes> serialize(std::size_t H) const;
  // Never reserves memory from the stored chunk count.
  [[nodiscard]] static core::Result<FileRecord> deserialize(core::ByteView bytes, std::size_t H,
                                                            std::uint8_t entry_version);
  friend bool operator==(const FileRecord&, const FileRecord&) = default;
};

}  // namespace zarndb::tree
