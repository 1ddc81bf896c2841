#pragma once
// One index entry: where the entry stored under a key lies in the log.

#include <cstdint>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/kv/kv_kind.h"

namespace zarndb::kv {

struct KvEntry {
  core::Bytes key;                 // the storage key; H bytes on a page
  std::uint64_t offset = 0;        // file offset of the entry header
  std::uint32_t total_length = 0;  // header + key + value on disk
  std::uint8_t type_flags = 0;     // low nibble: KvKind; 0x20: deleted; high nibble: flags

  bool deleted() const { return (type_flags & kDeletedFlag) != 0; }
  std::uint8_t kind() const { return type_flags & kKindMask; }
  friend bool operator==(const KvEntry&, const KvEntry&) = default;
};

// An index entry without its key: what a lookup returns when the caller already
// holds the key (no allocation).
struct KvLocation {
  std::uint64_t offset = 0;
  std::uint32_t total_length = 0;
  std::uint8_t type_flags = 0;

  bool deleted() const { return (type_flags & kDeletedFlag) != 0; }
  std::uint8_t kind() const { return type_flags & kKindMask; }
  KvEntry with_key(core::ByteView key) const {
    return KvEntry{core::Bytes(key.begin(), key.end()), offset, total_length, type_flags};
  }
  friend bool operator==(const KvLocation&, const KvLocation&) = default;
};

}  // namespace zarndb::kv
