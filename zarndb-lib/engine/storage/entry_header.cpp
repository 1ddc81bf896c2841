/*
 * Turns an entry header into its little-endian bytes and back, and computes the digest stored with
 * each entry. Both parse, over memory, and read_from, over a file, go through parse_fixed first,
 * because the algorithm code in the fixed bytes decides how many hash bytes follow. Parsing does
 * not check the hash: a caller who needs that passes key and value to verify, which recomputes the
 * digest with compute_entry_hash and compares it with entry_hash.
 */
#include "zarndb-lib/engine/storage/entry_header.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "zarndb-lib/core/hash.h"

namespace zarndb::storage {

namespace {

// Keys up to this size are hashed with the type byte as one prefix, without the
// streaming hasher's allocation.
constexpr std::size_t kInlinePrefixKey = 255;

}  // namespace

// The pointer is taken after resize, which may move the buffer, and every fixed field is stored
// before the insert, which may move it again. entry_hash must hold hash_length(hash_algorithm)
// bytes, since the readers derive the count from the code.
void EntryHeader::serialize_into(core::Bytes& out) const {
  std::size_t at = out.size();
  out.resize(at + kEntryFixedSize);
  std::uint8_t* p = out.data() + at;
  core::store_u32le(p + kEntryMagicOffset, kEntryMagic);
  p[kEntryVersionOffset] = entry_version;
  p[kEntryTypeOffset] = entry_type;
  p[kEntryFlagsOffset] = flags;
  core::store_u16le(p + kEntryHashAlgorithmOffset, hash_algorithm);
  p[kEntryCompressionOffset] = compression;
  p[kEntryReservedOffset] = reserved;
  core::store_u32le(p + kEntryKeyLengthOffset, key_length);
  core::store_u32le(p + kEntryValueLengthOffset, value_length);
  core::store_u64le(p + kEntryTimestampOffset, timestamp);
  core::store_u32le(p + kEntryTotalLengthOffset, total_length);
  out.insert(out.end(), entry_hash.begin(), entry_hash.end());
}

core::Bytes EntryHeader::serialize() const {
  core::Bytes out;
  out.reserve(kEntryFixedSize + entry_hash.size());
  serialize_into(out);
  return out;
}

core::Result<EntryHeader> EntryHeader::parse_fixed(core::ByteView b) {
  if (b.size() < kEntryFixedSize) return core::fail(core::EngineError::unexpected_eof());
  const std::uint8_t* p = b.data();
  if (core::load_u32le(p + kEntryMagicOffset) != kEntryMagic) return core::fail(core::EngineError::invalid_magic());
  EntryHeader h;
  h.entry_type = p[kEntryTypeOffset];
  if (!is_valid_entry_type(h.entry_type)) return core::fail(core::EngineError::invalid_entry_type(h.entry_type));
  h.hash_algorithm = core::load_u16le(p + kEntryHashAlgorithmOffset);
  if (!is_known_hash_algorithm(h.hash_algorithm))
    return core::fail(core::EngineError::invalid_hash_algorithm(h.hash_algorithm));
  h.compression = p[kEntryCompressionOffset];
  // Codes 0 and 1 pass. The error carries offset 0 because only the bytes are known here, not
  // their place in the file.
  if (h.compression > kCompressionZstd)
    return core::fail(core::EngineError::corrupt(0, fmt::format("Invalid compression algorithm: 0x{:02X}", h.compression)));
  h.entry_version = p[kEntryVersionOffset];
  h.flags = p[kEntryFlagsOffset];
  h.reserved = p[kEntryReservedOffset];
  h.key_length = core::load_u32le(p + kEntryKeyLengthOffset);
  h.value_length = core::load_u32le(p + kEntryValueLengthOffset);
  h.timestamp = core::load_u64le(p + kEntryTimestampOffset);
  h.total_length = core::load_u32le(p + kEntryTotalLengthOffset);
  return h;
}

core::Result<EntryHeader> EntryHeader::parse(core::ByteView bytes, std::size_t& cursor) {
  // A cursor past the end becomes an empty view, which parse_fixed rejects as UnexpectedEof, so
  // subspan is not asked for an offset out of range.
  core::ByteView rest = cursor <= bytes.size() ? bytes.subspan(cursor) : core::ByteView{};
  EntryHeader h = ZARN_TRY(parse_fixed(rest));
  std::size_t hlen = hash_length(h.hash_algorithm);
  if (rest.size() < kEntryFixedSize + hlen) return core::fail(core::EngineError::unexpected_eof());
  h.entry_hash.assign(rest.begin() + kEntryFixedSize, rest.begin() + kEntryFixedSize + hlen);
  cursor += kEntryFixedSize + hlen;
  return h;
}

core::Result<EntryHeader> EntryHeader::read_from(core::File& file, std::uint64_t offset) {
  // Room for the longest digest: a code 3 header reads 31 bytes at offset, then 64 at offset + 31,
  // and fills all 95.
  std::array<std::uint8_t, kEntryFixedSize + 64> buf;
  ZARN_TRY(file.read_exact_at(core::MutableByteView(buf.data(), kEntryFixedSize), offset));
  EntryHeader h = ZARN_TRY(parse_fixed(core::ByteView(buf.data(), kEntryFixedSize)));
  std::size_t hlen = hash_length(h.hash_algorithm);
  ZARN_TRY(file.read_exact_at(core::MutableByteView(buf.data() + kEntryFixedSize, hlen), offset + kEntryFixedSize));
  h.entry_hash.assign(buf.begin() + kEntryFixedSize, buf.begin() + kEntryFixedSize + hlen);
  return h;
}

bool EntryHeader::verify(core::ByteView key, core::ByteView value) const {
  auto digest = compute_entry_hash(entry_type, key, value, hash_algorithm);
  if (!digest) return false;
  // Sizes are compared first because std::equal walks the length of entry_hash and could otherwise
  // run past the digest.
  return entry_hash.size() == digest->size() && std::equal(entry_hash.begin(), entry_hash.end(), digest->begin());
}

core::Result<core::Hash> compute_entry_hash(std::uint8_t entry_type, core::ByteView key, core::ByteView value,
                                            std::uint16_t hash_algorithm) {
  if (hash_algorithm != kBlake3HashAlgorithm)
    return core::fail(core::EngineError::invalid_hash_algorithm(hash_algorithm));
  // Both paths take type byte, key and value in that order and must stay in step, or the digest
  // would depend on the key's length. A 255-byte key fills the 256-byte prefix exactly; a 256-byte
  // key goes to the streaming hasher.
  if (key.size() <= kInlinePrefixKey) {
    std::array<char, 1 + kInlinePrefixKey> prefix;
    prefix[0] = static_cast<char>(entry_type);
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!key.empty()) std::memcpy(prefix.data() + 1, key.data(), key.size());
    return core::blake3_prefixed(std::string_view(prefix.data(), 1 + key.size()), value);
  }
  core::Blake3Hasher hasher;
  hasher.update(core::ByteView(&entry_type, 1));
  hasher.update(key);
  hasher.update(value);
  return hasher.finalize();
}

// The case numbers repeat the HashAlgorithm values, so a new enumerator needs a case here to get a
// name.
std::string hash_algorithm_name(std::uint16_t code) {
  switch (code) {
    case 1: return "Blake3_256";
    case 2: return "Sha256";
    case 3: return "Sha512";
    case 4: return "Sha3_256";
    case 5: return "Sha3_512";
    default: return fmt::format("Unknown(0x{:04X})", code);
  }
}

}  // namespace zarndb::storage
