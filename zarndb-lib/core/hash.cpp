#include "zarndb-lib/core/hash.h"

#include <blake3.h>
#include <isa-l/crc.h>

#include <array>
#include <climits>
#include <cstddef>
#include <cstring>
#include <vector>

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

namespace {

// The wide path below builds the tree itself from the library's own
// many-input hashing and compression.
extern "C" {
void blake3_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                              std::uint64_t counter, std::uint8_t flags);
void blake3_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                      std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);
}

constexpr std::size_t kChunk = 1024;
constexpr std::size_t kBlock = 64;
constexpr std::size_t kCv = 32;
constexpr std::uint8_t kChunkStart = 1;
constexpr std::uint8_t kChunkEnd = 2;
constexpr std::uint8_t kParent = 4;
constexpr std::uint8_t kRoot = 8;
constexpr std::uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                  0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
// Shorter inputs gain nothing from the wide path.
constexpr std::size_t kWideFrom = 16 * kChunk;

void store_words(const std::uint32_t words[8], std::uint8_t* out) {
  for (std::size_t i = 0; i < 8; ++i)
    for (std::size_t b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
}

// The hasher takes a prefix into its first chunk and then meets the data's
// chunks off their tree's alignment: its first sixteen go through narrow
// paths, nearly a quarter of the time on chunk-sized inputs. Here the
// first chunk is joined in a buffer and every chunk is hashed sixteen wide,
// then the parents level by level (an odd node at a level's end moves up
// alone), which builds the same tree.
Hash blake3_prefixed_wide(std::string_view prefix, ByteView data) {
  const std::size_t p = prefix.size();
  const std::size_t total = p + data.size();
  const std::size_t chunks = (total + kChunk - 1) / kChunk;
  const std::size_t last_length = total - (chunks - 1) * kChunk;
  const std::size_t full = last_length == kChunk ? chunks : chunks - 1;

  std::array<std::uint8_t, kChunk> first;
  if (p != 0) std::memcpy(first.data(), prefix.data(), p);  // an empty view's data() may be null
  std::memcpy(first.data() + p, data.data(), kChunk - p);
  std::vector<const std::uint8_t*> inputs(chunks);
  inputs[0] = first.data();
  for (std::size_t i = 1; i < chunks; ++i) inputs[i] = data.data() + (i * kChunk - p);
  std::vector<std::uint8_t> level(chunks * kCv);
  std::vector<std::uint8_t> above(chunks / 2 * kCv + kCv);
  blake3_hash_many(inputs.data(), full, kChunk / kBlock, kIv, 0, true, 0, kChunkStart, kChunkEnd, level.data());
  if (full != chunks) {
    std::uint32_t cv[8];
    std::memcpy(cv, kIv, sizeof cv);
    const std::uint8_t* at = inputs[chunks - 1];
    std::size_t left = last_length;
    std::uint8_t start = kChunkStart;
    for (; left > kBlock; at += kBlock, left -= kBlock, start = 0)
      blake3_compress_in_place(cv, at, kBlock, chunks - 1, start);
    std::array<std::uint8_t, kBlock> block{};
    std::memcpy(block.data(), at, left);
    blake3_compress_in_place(cv, block.data(), static_cast<std::uint8_t>(left), chunks - 1, start | kChunkEnd);
    store_words(cv, level.data() + (chunks - 1) * kCv);
  }
  std::size_t n = chunks;
  while (n > 2) {
    const std::size_t pairs = n / 2;
    for (std::size_t j = 0; j < pairs; ++j) inputs[j] = level.data() + j * 2 * kCv;
    blake3_hash_many(inputs.data(), pairs, 1, kIv, 0, false, kParent, 0, 0, above.data());
    if (n % 2 != 0) std::memcpy(above.data() + pairs * kCv, level.data() + (n - 1) * kCv, kCv);
    n = pairs + n % 2;
    level.swap(above);
  }
  std::uint32_t root[8];
  std::memcpy(root, kIv, sizeof root);
  blake3_compress_in_place(root, level.data(), kBlock, 0, kParent | kRoot);
  Hash out;
  store_words(root, out.data());
  return out;
}

}  // namespace

Hash blake3_prefixed(std::string_view prefix, ByteView data) {
  if (prefix.size() < kChunk && prefix.size() + data.size() >= kWideFrom)
    return blake3_prefixed_wide(prefix, data);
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
