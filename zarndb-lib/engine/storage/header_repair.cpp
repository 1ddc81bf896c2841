/*
 * Judges a database header from its raw slots and rewrites it in the current format when it is not
 * clean. Inspection and repair share one analysis, which picks a slot and keeps its bytes beside
 * the findings. Repair runs it twice under the database lock, rebuilds the fields from those bytes
 * even when their CRC fails, and corrects offsets before it writes. An old-format file has its
 * data moved first; a current one has its slots replaced in an order set by the source slot.
 */
#include "zarndb-lib/engine/storage/header_repair.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/file_header.h"
#include "zarndb-lib/engine/storage/lock_file.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::storage {

namespace L = header_layout;

namespace {

constexpr std::string_view kTarget = "zarndb::engine::header_repair";
constexpr std::uint64_t kMovePiece = 64ull << 20;
// Where a header with a 32-byte digest keeps hot_tail_offset, by layout.
constexpr std::size_t kHotTailV3 = L::hot_tail_offset(kHeaderHashLength);
constexpr std::size_t kHotTailOld = kHotTailV3 - L::kOldFormatShift;

using Slot = std::array<std::uint8_t, kHeaderSlotSize>;

bool has_magic(const Slot& s) { return std::memcmp(s.data(), kFileMagic.data(), kFileMagic.size()) == 0; }

// What inspection found, with the raw slot it describes.
struct Analysis {
  HeaderInspection inspection;
  Slot raw{};
};

// A short read here is an I/O error, not an early end of the file.
core::EngineError as_io(const core::EngineError& e) {
  if (e.is(core::EngineError::Kind::UnexpectedEof)) return core::EngineError::io("failed to fill whole buffer");
  return e;
}

core::Result<Analysis> analyse(core::File& file) {
  Analysis a;
  HeaderInspection& r = a.inspection;
  r.file_size = ZARN_TRY(file.size());
  Slot slot0{};
  if (auto st = file.read_exact_at(slot0, 0); !st) return core::fail(as_io(st.error()));

  int source = 0;
  bool found = false;
  // A version 1/2 file has one header; its bytes 256.. are data.
  if (!(has_magic(slot0) && slot0[L::kVersion] < kFileFormatVersion)) {
    auto p0 = FileHeader::parse(slot0);
    std::optional<FileHeader> p1;
    Slot slot1{};
    if (r.file_size >= kHeaderAreaSize) {
      if (auto st = file.read_exact_at(slot1, kHeaderSlotSize); !st) return core::fail(as_io(st.error()));
      if (auto parsed = FileHeader::parse(slot1)) p1 = std::move(*parsed);
    }
    // Ties go to slot 0: sequences 7 and 8 pick slot 1, 8 and 8 pick slot 0, and a slot that does
    // not parse loses to one that does.
    if (p0 && (!p1 || p0->write_sequence >= p1->write_sequence)) {
      found = true;
    } else if (p1) {
      source = 1;
      found = true;
      a.raw = slot1;
    }
  }
  if (source == 0) a.raw = slot0;
  // A slot 0 that has the magic but does not parse goes on as the source, so that its damage can
  // be described and repaired.
  if (!found && !has_magic(slot0)) {
    r.bad_magic = true;
    return a;
  }

  const Slot& s = a.raw;
  r.slot = source;
  r.version = s[L::kVersion];
  r.target_version = kFileFormatVersion;
  r.needs_upgrade = r.version != kFileFormatVersion;
  r.crc_mismatch = r.version >= 2 && core::load_u32le(s.data() + L::kCrc) != core::crc32(core::ByteView(s.data(), L::kCrc));
  r.recorded_hot_tail_offset = core::load_u64le(s.data() + (r.version > 2 ? kHotTailV3 : kHotTailOld));
  r.hot_tail_past_eof = r.file_size < r.recorded_hot_tail_offset;
  // Meaningful only when hot_tail_past_eof is set. In a file of 1000 bytes a recorded 1200 gives
  // 200, while 900 wraps to 2^64 - 100; a tail at exactly 1000 is not past the end.
  r.past_eof_by = r.recorded_hot_tail_offset - r.file_size;
  // Speaks of the chosen slot only: a damaged other slot does not make the header unclean.
  r.clean = r.version == kFileFormatVersion && !r.crc_mismatch && !r.hot_tail_past_eof;
  return a;
}

// Reads the header fields of a raw slot with the layout of its version.
FileHeader read_fields(const Slot& s, std::uint8_t version, std::uint16_t algorithm) {
  const std::size_t h = kHeaderHashLength;
  // Offsets from created_at on lie 8 bytes earlier in versions 1 and 2.
  const std::size_t back = version < 3 ? L::kOldFormatShift : 0;
  // Callers pass version-3 offsets and the shift is taken off here, so these helpers suit only
  // fields from created_at on.
  auto u64 = [&](std::size_t off) { return core::load_u64le(s.data() + off - back); };
  auto u8 = [&](std::size_t off) { return s[off - back]; };
  auto hash = [&](std::size_t off) { return core::Bytes(s.data() + off - back, s.data() + off - back + h); };
  FileHeader f;
  f.version = kFileFormatVersion;
  f.hash_algorithm = algorithm;
  f.write_sequence = 0;
  f.created_at = u64(L::kCreatedAt);
  f.updated_at = u64(L::kUpdatedAt);
  f.kv_block_offset = u64(L::kKvBlockOffset);
  f.kv_block_length = u64(L::kKvBlockLength);
  f.kv_version = u8(L::kKvVersion);
  f.reserved_48 = u64(L::kReserved48);
  f.reserved_56 = u64(L::kReserved56);
  f.reserved_64 = u8(L::kReserved64);
  f.head_hash = hash(L::kHeadHash);
  f.entry_count = u64(L::entry_count(h));
  f.resize_in_progress = u8(L::resize_in_progress(h)) != 0;
  f.kv_move_remaining = u64(L::reserved74(h));
  f.kv_move_state = u64(L::reserved82(h));
  f.hot_tail_offset = u64(L::hot_tail_offset(h));
  f.kv_block_stage = u8(L::kv_block_stage(h));
  f.resize_target = u8(L::resize_target(h));
  f.backup_type = u8(L::backup_type(h));
  f.base_hash = hash(L::base_hash(h));
  f.target_hash = hash(L::target_hash(h));
  return f;
}

// Leaves slot 0 = `header` (write sequence 1) and slot 1 = zeros, writing the
// slot that is not the source first so that some valid header survives a crash
// at any point.
core::Status write_repaired(core::File& file, FileHeader& header, int source) {
  header.write_sequence = 1;
  const core::Bytes image = header.serialize();
  const core::Bytes zeros(kHeaderSlotSize, 0);
  // From source 0 the order is slot 1, slot 0, then zeros over slot 1; from source 1 it is slot 0,
  // then zeros. The sync between two writes makes the new copy durable before the next slot is
  // overwritten.
  ZARN_TRY(file.write_all_at(image, slot_offset(1 - source)));
  ZARN_TRY(file.sync());
  if (source == 0) {
    ZARN_TRY(file.write_all_at(image, 0));
    ZARN_TRY(file.sync());
  }
  // Without this a leftover slot 1 with a sequence such as 50 would outrank the repaired slot 0,
  // whose sequence is 1.
  ZARN_TRY(file.write_all_at(zeros, kHeaderSlotSize));
  return file.sync();
}

}  // namespace

core::Result<HeaderInspection> inspect_header(const std::filesystem::path& path, const core::FileOpener& opener) {
  auto file = ZARN_TRY(opener(path, core::OpenMode::ReadOnly));
  Analysis a = ZARN_TRY(analyse(*file));
  return a.inspection;
}

core::Result<HeaderInspection> repair_header(const std::filesystem::path& path, const core::FileOpener& opener) {
  DatabaseLock lock = ZARN_TRY(lock_database_file(lock_path_for(path)));
  HeaderInspection found = ZARN_TRY(inspect_header(path, opener));
  if (found.clean) return found;
  if (found.bad_magic) return core::fail(core::EngineError::invalid_magic());

  auto file = ZARN_TRY(opener(path, core::OpenMode::ReadWrite));
  // Analysed again on the handle that writes, under the lock.
  Analysis a = ZARN_TRY(analyse(*file));
  if (a.inspection.bad_magic) return core::fail(core::EngineError::invalid_magic());
  const HeaderInspection& now = a.inspection;
  const std::uint8_t v = now.version;
  const std::uint16_t algorithm = core::load_u16le(a.raw.data() + L::kHashAlgorithm);
  // This refusal and the next come before the first write, so the file stays as it was.
  if (!is_known_hash_algorithm(algorithm)) return core::fail(core::EngineError::invalid_hash_algorithm(algorithm));
  // A slot cannot hold the hashes of a 64-byte digest.
  if (hash_length(algorithm) != kHeaderHashLength)
    return core::fail(core::EngineError::invalid_hash_algorithm(algorithm));

  FileHeader header = read_fields(a.raw, v, algorithm);
  const bool upgrade = v < kFileFormatVersion;
  if (upgrade) {
    // These are treated as file positions, and the data behind them moves by 256, so 256 becomes
    // 512. Zero is taken as no position and stays zero.
    for (std::uint64_t* off : {&header.kv_block_offset, &header.reserved_48, &header.kv_move_remaining,
                               &header.kv_move_state, &header.hot_tail_offset}) {
      if (*off != 0) *off += kHeaderShift;
    }
  }
  if (now.hot_tail_past_eof) {
    // Replaces the value the loop above may have shifted. In an old file of 10000 bytes with a
    // recorded tail of 10100 the loop gives 10356, while 10256 is where the file ends after the
    // move. A current file gets its plain size.
    header.hot_tail_offset = now.file_size + (upgrade ? kHeaderShift : 0);
    logging::warn(kTarget,
                  fmt::format("hot_tail_offset is past EOF — resetting to {} to trigger dirty startup",
                              header.hot_tail_offset),
                  {logging::field("recorded", now.recorded_hot_tail_offset), logging::field("file_size", now.file_size),
                   logging::field("past_eof", now.past_eof_by)});
  }

  if (upgrade) {
    logging::info(kTarget, fmt::format("Migrating v{} → v3: shifting data region forward {} bytes", v, kHeaderShift),
                  {logging::field("file_size", now.file_size), logging::field("source_version", v)});
    // The new header area also covers bytes from 256 on, which are data in an old file, so the
    // data has to move before the header is written.
    ZARN_TRY(shift_data_region(*file, now.file_size));
    ZARN_TRY(FileHeader::write_initial(*file, header));
  } else {
    ZARN_TRY(write_repaired(*file, header, now.slot));
  }
  // The other fields still describe the header as it was before the repair.
  found.repaired = true;
  return found;
}

core::Status shift_data_region(core::File& file, std::uint64_t file_size) {
  if (file_size <= kHeaderShift) return {};
  std::uint64_t remaining = file_size - kHeaderShift;
  core::Bytes buf(static_cast<std::size_t>(std::min(remaining, kMovePiece)));
  // Source and target ranges overlap, so moving the front first would overwrite bytes not yet
  // read. With 100 MiB to move, the last 64 MiB go first, then the leading 36 MiB. A file of 1000
  // bytes moves 744 bytes from 256 to 512 and ends at 1256.
  while (remaining > 0) {
    const std::uint64_t n = std::min(remaining, kMovePiece);
    remaining -= n;
    core::MutableByteView piece(buf.data(), static_cast<std::size_t>(n));
    ZARN_TRY(file.read_exact_at(piece, kHeaderShift + remaining));
    ZARN_TRY(file.write_all_at(piece, 2 * kHeaderShift + remaining));
  }
  return {};
}

}  // namespace zarndb::storage
