/*
 * Converts the file header between its in-memory form and a 256-byte slot image, and moves those
 * images to and from the two slots at the start of the file. serialize and parse mirror each other
 * over the same layout offsets, so a field changed in one must change in the other. A new file
 * goes through make_new and write_initial, which leaves slot 0 current. Later, read_from returns
 * the chosen header with its slot number, and write_to needs that number to aim at the other slot.
 */
#include "zarndb-lib/engine/storage/file_header.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::storage {

namespace L = header_layout;

namespace {

constexpr std::size_t kH = kHeaderHashLength;

void put_hash(std::uint8_t* dst, const core::Bytes& hash) {
  // The cap keeps a 64-byte hash from running into the field behind it: head_hash starts at 65,
  // and entry_count follows at 97.
  std::memcpy(dst, hash.data(), std::min(hash.size(), kH));
}

// Copies 32 bytes whatever the original length, so a shorter hash comes back zero-padded and the
// parsed header compares unequal to the one serialized.
core::Bytes get_hash(const std::uint8_t* src) { return core::Bytes(src, src + kH); }

}  // namespace

FileHeader FileHeader::make_new(std::uint16_t hash_algorithm, std::uint64_t now_ms) {
  FileHeader h;
  h.hash_algorithm = hash_algorithm;
  h.created_at = now_ms;
  h.updated_at = now_ms;
  std::size_t len = hash_length(hash_algorithm);
  // A length of 0 still yields 32-byte zero hashes here; the algorithm code itself is checked only
  // in parse.
  if (len == 0) len = kH;
  h.head_hash.assign(len, 0);
  h.base_hash.assign(len, 0);
  h.target_hash.assign(len, 0);
  return h;
}

FileHeader FileHeader::make_new(std::uint16_t hash_algorithm) { return make_new(hash_algorithm, core::now_ms()); }

core::Bytes FileHeader::serialize() const {
  // Bytes no field covers must be zero, since the CRC includes them: target_hash ends at 101 + 2 *
  // 32 + 32 = 197, leaving 197 to 251 as padding.
  core::Bytes out(kHeaderSlotSize, 0);
  std::uint8_t* p = out.data();
  std::memcpy(p + L::kMagic, kFileMagic.data(), kFileMagic.size());
  p[L::kVersion] = version;
  core::store_u16le(p + L::kHashAlgorithm, hash_algorithm);
  core::store_u64le(p + L::kWriteSequence, write_sequence);
  core::store_u64le(p + L::kCreatedAt, created_at);
  core::store_u64le(p + L::kUpdatedAt, updated_at);
  core::store_u64le(p + L::kKvBlockOffset, kv_block_offset);
  core::store_u64le(p + L::kKvBlockLength, kv_block_length);
  p[L::kKvVersion] = kv_version;
  core::store_u64le(p + L::kReserved48, reserved_48);
  core::store_u64le(p + L::kReserved56, reserved_56);
  p[L::kReserved64] = reserved_64;
  put_hash(p + L::kHeadHash, head_hash);
  core::store_u64le(p + L::entry_count(kH), entry_count);
  p[L::resize_in_progress(kH)] = resize_in_progress ? 1 : 0;
  core::store_u64le(p + L::reserved74(kH), kv_move_remaining);
  core::store_u64le(p + L::reserved82(kH), kv_move_state);
  core::store_u64le(p + L::hot_tail_offset(kH), hot_tail_offset);
  p[L::kv_block_stage(kH)] = kv_block_stage;
  p[L::resize_target(kH)] = resize_target;
  p[L::backup_type(kH)] = backup_type;
  put_hash(p + L::base_hash(kH), base_hash);
  put_hash(p + L::target_hash(kH), target_hash);
  // Computed last, because any byte stored after it would make parse report a mismatch.
  core::store_u32le(p + L::kCrc, core::crc32(core::ByteView(p, L::kCrc)));
  return out;
}

core::Result<FileHeader> FileHeader::parse(core::ByteView slot) {
  if (slot.size() < kHeaderSlotSize) return core::fail(core::EngineError::unexpected_eof());
  const std::uint8_t* p = slot.data();
  if (std::memcmp(p + L::kMagic, kFileMagic.data(), kFileMagic.size()) != 0)
    return core::fail(core::EngineError::invalid_magic());
  // Tested before anything is read at version 3 offsets, as older formats place their fields
  // elsewhere.
  if (p[L::kVersion] != kFileFormatVersion) return core::fail(core::EngineError::invalid_entry_version(p[L::kVersion]));
  std::uint32_t stored = core::load_u32le(p + L::kCrc);
  std::uint32_t computed = core::crc32(core::ByteView(p, L::kCrc));
  if (stored != computed)
    return core::fail(core::EngineError::corrupt(
        0, fmt::format("file header CRC mismatch (stored {:08x}, computed {:08x})", stored, computed)));
  // Read only after the CRC matches, so a damaged code is reported as corruption and not as an
  // unsupported algorithm.
  std::uint16_t algorithm = core::load_u16le(p + L::kHashAlgorithm);
  // Codes 3 and 5 need 64-byte hashes, which do not fit in a slot.
  if (hash_length(algorithm) != kH) return core::fail(core::EngineError::invalid_hash_algorithm(algorithm));

  FileHeader h;
  h.version = p[L::kVersion];
  h.hash_algorithm = algorithm;
  h.write_sequence = core::load_u64le(p + L::kWriteSequence);
  h.created_at = core::load_u64le(p + L::kCreatedAt);
  h.updated_at = core::load_u64le(p + L::kUpdatedAt);
  h.kv_block_offset = core::load_u64le(p + L::kKvBlockOffset);
  h.kv_block_length = core::load_u64le(p + L::kKvBlockLength);
  h.kv_version = p[L::kKvVersion];
  h.reserved_48 = core::load_u64le(p + L::kReserved48);
  h.reserved_56 = core::load_u64le(p + L::kReserved56);
  h.reserved_64 = p[L::kReserved64];
  h.head_hash = get_hash(p + L::kHeadHash);
  h.entry_count = core::load_u64le(p + L::entry_count(kH));
  h.resize_in_progress = p[L::resize_in_progress(kH)] != 0;
  h.kv_move_remaining = core::load_u64le(p + L::reserved74(kH));
  h.kv_move_state = core::load_u64le(p + L::reserved82(kH));
  h.hot_tail_offset = core::load_u64le(p + L::hot_tail_offset(kH));
  h.kv_block_stage = p[L::kv_block_stage(kH)];
  h.resize_target = p[L::resize_target(kH)];
  h.backup_type = p[L::backup_type(kH)];
  h.base_hash = get_hash(p + L::base_hash(kH));
  h.target_hash = get_hash(p + L::target_hash(kH));
  return h;
}

core::Result<std::pair<FileHeader, int>> FileHeader::read_from(core::File& file) {
  std::array<std::uint8_t, kHeaderAreaSize> area;
  // A failed read of either slot ends the call, even if the other slot is intact; falling back
  // covers only slots that were read but do not parse.
  ZARN_TRY(file.read_exact_at(core::MutableByteView(area.data(), kHeaderSlotSize), 0));
  ZARN_TRY(file.read_exact_at(core::MutableByteView(area.data() + kHeaderSlotSize, kHeaderSlotSize), kHeaderSlotSize));
  auto slot0 = parse(core::ByteView(area.data(), kHeaderSlotSize));
  auto slot1 = parse(core::ByteView(area.data() + kHeaderSlotSize, kHeaderSlotSize));
  if (slot0 && slot1) {
    // After write_initial slot 0 holds sequence 1; the first write_to puts 2 into slot 1, so slot
    // 1 wins here.
    if (slot1->write_sequence > slot0->write_sequence) return std::pair{std::move(*slot1), 1};
    return std::pair{std::move(*slot0), 0};
  }
  // A slot of zeros is one never written (a new file's second slot); any
  // other that does not parse is damage the other slot stands in for.
  auto fall_back = [&](int bad, const core::EngineError& why) {
    const std::uint8_t* p = area.data() + (bad == 0 ? 0 : kHeaderSlotSize);
    if (std::all_of(p, p + kHeaderSlotSize, [](std::uint8_t b) { return b == 0; })) return;
    logging::warn("zarndb::engine::file_header",
                  fmt::format("Header slot {} is damaged ({}); using slot {}", bad, why.message(), 1 - bad));
  };
  if (slot0) {
    fall_back(1, slot1.error());
    return std::pair{std::move(*slot0), 0};
  }
  if (slot1) {
    fall_back(0, slot0.error());
    return std::pair{std::move(*slot1), 1};
  }
  return core::fail(std::move(slot0).error());
}

core::Status FileHeader::write_initial(core::File& file, FileHeader& header) {
  core::Bytes zeros(kHeaderSlotSize, 0);
  // Zeros fail the magic check, so old bytes in slot 1 cannot outrank the new header. This write
  // also extends the file to the 512 bytes read_from requires.
  ZARN_TRY(file.write_all_at(zeros, kHeaderSlotSize));
  header.write_sequence = 1;
  ZARN_TRY(file.write_all_at(header.serialize(), 0));
  return file.sync();
}

core::Status FileHeader::write_to(core::File& file, FileHeader& header, int current_slot) {
  header.write_sequence += 1;
  core::Bytes image = header.serialize();
  // Flushes what the header refers to before the header itself; otherwise a crash could leave a
  // valid slot naming log bytes that never reached the disk.
  ZARN_TRY(file.sync());
  // A write torn here fails the CRC, and read_from then returns the untouched slot. After success
  // the caller must pass the other slot number next time, as current_slot is not updated here.
  ZARN_TRY(file.write_all_at(image, current_slot == 0 ? kHeaderSlotSize : 0));
  return file.sync();
}

}  // namespace zarndb::storage
