#pragma once
// BLAKE3-256 (keys and entry hashes) and CRC-32 (IEEE 802.3, as zlib computes it).

#include <cstdint>
#include <memory>
#include <string_view>

#include "zarndb-lib/core/bytes.h"

namespace zarndb::core {

Hash blake3(ByteView data);
// BLAKE3 of `prefix` followed by `data`, without joining them first.
Hash blake3_prefixed(std::string_view prefix, ByteView data);

class Blake3Hasher {
 public:
  Blake3Hasher();
  ~Blake3Hasher();
  Blake3Hasher(const Blake3Hasher&) = delete;
  Blake3Hasher& operator=(const Blake3Hasher&) = delete;
  void update(ByteView data);
  void update(std::string_view s) { update(as_bytes(s)); }
  Hash finalize() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::uint32_t crc32(ByteView data);
// Continues a CRC-32 over more data (start with 0).
std::uint32_t crc32_update(std::uint32_t crc, ByteView data);

}  // namespace zarndb::core
