#pragma once
// A symlink version: path len u16 | path | target len u16 | target |
// created_at u64 | updated_at u64 (little-endian).

#include <cstdint>
#include <string>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"

namespace zarndb::tree {

struct SymlinkRecord {
  std::string path;
  std::string target;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;

  // created_at = updated_at = now_ms.
  static SymlinkRecord make_new(std::string path, std::string target, std::uint64_t now_ms);
  [[nodiscard]] core::Result<core::Bytes> serialize() const;
  [[nodiscard]] static core::Result<SymlinkRecord> deserialize(core::ByteView data, std::uint8_t version);
  friend bool operator==(const SymlinkRecord&, const SymlinkRecord&) = default;
};

}  // namespace zarndb::tree
