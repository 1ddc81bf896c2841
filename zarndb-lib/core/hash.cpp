#include "zarndb-lib/core/hash.h"

#include <blake3.h>
#include <isa-l/crc.h>

#include <climits>

namespace zarndb::core {

struct Blake3Hasher::State {
  blake3_hasher h;
};

Blake3Hasher::Blake3Hasher() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->h); }
Blake3Hasher::~Blake3Hasher() = default;

void Blake3Hasher::update(ByteView data) { blake3_hasher_update(&state_->h, data.data(), data.size()); }

Hash Blake3Hasher::finalize() const {
  Hash out;
  blake3_hasher_finalize(&state_->h, out.data(), out.size());
  return out;
}

Hash blake3(ByteView data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  Hash out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

Hash blake3_prefixed(std::string_view prefix, ByteView data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, prefix.data(), prefix.size());
  blake3_hasher_update(&h, data.data(), data.size());
  Hash out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// ISA-L's folding CRC computes the same CRC-32 as zlib (reflected IEEE
// polynomial, all-ones preset, final complement) about seven times faster;
// every page check and every open pays for it.
std::uint32_t crc32_update(std::uint32_t crc, ByteView data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    std::uint64_t piece = n > std::uint64_t(UINT32_MAX) ? std::uint64_t(UINT32_MAX) : n;
    crc = ::crc32_gzip_refl(crc, p, piece);
    p += piece;
    n -= piece;
  }
  return crc;
}

std::uint32_t crc32(ByteView data) { return crc32_update(0, data); }

}  // namespace zarndb::core
