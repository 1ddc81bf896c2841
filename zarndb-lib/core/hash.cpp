#include "zarndb-lib/core/hash.h"

#include <blake3.h>
#include <zlib.h>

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

std::uint32_t crc32_update(std::uint32_t crc, ByteView data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  uLong c = crc;
  while (n > 0) {
    uInt piece = n > UINT_MAX ? UINT_MAX : uInt(n);
    c = ::crc32(c, p, piece);
    p += piece;
    n -= piece;
  }
  return std::uint32_t(c);
}

std::uint32_t crc32(ByteView data) { return crc32_update(0, data); }

}  // namespace zarndb::core
