/*
 * Grows the KV block in place by shifting the entry log behind it towards the file end and zeroing
 * the enlarged block. expand_kv_block reads the header and branches: a recorded move goes to
 * resume, which rebuilds its figures from the header; otherwise start checks the request and
 * records a new move. Both end in finish_move. The header carries the state from one run to the
 * next and keeps the old block length and log end until the last write, so a rerun derives the
 * same offsets. The order is fixed: record, move, clear, final header.
 */
#include "zarndb-lib/engine/storage/kv_expand.h"

#include <fmt/format.h>

#include <algorithm>

#include "zarndb-lib/engine/kv/kv_stages.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::storage {

namespace {

constexpr std::string_view kTarget = "zarndb::engine::kv_expand";
constexpr std::uint64_t kMoveBuffer = 64ull << 20;
constexpr std::uint64_t kZeroBuffer = 64ull << 10;
constexpr std::uint64_t kTagMask = 0xFFFFFFFFull << 32;

std::uint64_t log_start(const FileHeader& h) { return h.kv_block_offset + h.kv_block_length; }

// The length depends on the hash algorithm as well as the stage, because the hash length sets the
// page size.
std::uint64_t stage_length(std::uint64_t stage, std::uint16_t algorithm) {
  return kv::kv_stage_size(stage, kv::kv_page_size(hash_length(algorithm))).first;
}

core::EngineError bad_record(const std::string& why) {
  return core::EngineError::corrupt(0, "KV block expansion record: " + why);
}

// delta is both the distance each log byte shifts and a cap on the piece size, so it must not be
// zero: the move loop would then make no progress.
struct Move {
  std::uint64_t stage = 0;
  std::uint64_t new_length = 0;  // N
  std::uint64_t delta = 0;       // N - L
};

// Moves what is left of a recorded move, clears the block and writes the
// final header. `header` is the current header (with the move recorded) in `slot`.
core::Result<KvExpansionResult> finish_move(core::File& file, FileHeader header, int slot, const Move& mv) {
  const std::uint64_t block = header.kv_block_offset;
  const std::uint64_t w = log_start(header);
  const std::uint64_t e = header.hot_tail_offset;
  const std::uint64_t m = e - w;
  // No piece may be larger than the growth: its target then lies wholly behind
  // its source, so a piece cut short by a crash can be moved again.
  const std::uint64_t piece_max = std::min(mv.delta, kMoveBuffer);
  std::uint64_t r = header.kv_move_remaining;
  if (r > 0) {
    // Sized from the whole log, not from what is left; this is large enough only because
    // kv_move_remaining never exceeds m.
    core::Bytes buf(static_cast<std::size_t>(std::min(m, piece_max)));
    // Works from the log's end down, so a target covers only bytes already moved or space behind
    // the old end. With delta 100 and m 250, the pieces read at w+150, w+50 and w+0 (the last 50
    // long) and land at w+250, w+150 and w+100.
    while (r > 0) {
      const std::uint64_t c = std::min(r, piece_max);
      core::MutableByteView piece(buf.data(), static_cast<std::size_t>(c));
      ZARN_TRY(file.read_exact_at(piece, w + r - c));
      ZARN_TRY(file.write_all_at(piece, w + mv.delta + r - c));
      r -= c;
      // write_to flushes the piece before the header that records it.
      header.kv_move_remaining = r;
      ZARN_TRY(FileHeader::write_to(file, header, slot));
      // Successive headers alternate between the two slots, so writing one does not target the
      // slot written just before.
      slot = 1 - slot;
    }
  }

  core::Bytes zeros(static_cast<std::size_t>(std::min(mv.new_length, kZeroBuffer)), 0);
  // Runs only once r is 0, since the enlarged block covers the old start of the log. It ends at
  // block + new_length, exactly where the moved log now begins. A crash in here leaves the move
  // recorded with 0 bytes remaining, and a rerun clears the block again.
  for (std::uint64_t at = block; at < block + mv.new_length;) {
    const std::uint64_t n = std::min<std::uint64_t>(zeros.size(), block + mv.new_length - at);
    ZARN_TRY(file.write_all_at(core::ByteView(zeros.data(), static_cast<std::size_t>(n)), at));
    at += n;
  }
  // The zeros must be durable before the header drops the move record, as no rerun would clear the
  // block after that.
  ZARN_TRY(file.sync());

  // Block length and log end change together in this one write; until then both hold the old
  // values, from which resume computes w, m and delta.
  header.kv_block_length = mv.new_length;
  header.kv_block_stage = static_cast<std::uint8_t>(mv.stage);
  header.resize_target = 0;
  header.resize_in_progress = false;
  header.hot_tail_offset = e + mv.delta;
  header.kv_move_remaining = 0;
  header.kv_move_state = 0;
  ZARN_TRY(FileHeader::write_to(file, header, slot));
  ZARN_TRY(file.sync());
  logging::info(kTarget, "KV block expansion complete",
                {logging::field("new_block_size", mv.new_length), logging::field("new_hot_tail", header.hot_tail_offset),
                 logging::field("target_stage", mv.stage)});
  return KvExpansionResult{mv.new_length, mv.stage, mv.delta};
}

// Resumes the move recorded in `header`.
core::Result<KvExpansionResult> resume(core::File& file, const FileHeader& header, int slot) {
  Move mv;
  mv.stage = static_cast<std::uint64_t>(kv_move_target(header));
  mv.new_length = stage_length(mv.stage, header.hash_algorithm);
  const std::uint64_t w = log_start(header);
  // Rules out wrap-around in the unsigned subtractions below, and a delta of zero.
  if (header.kv_block_offset < kHeaderAreaSize || mv.new_length <= header.kv_block_length ||
      header.hot_tail_offset < w)
    return core::fail(bad_record(fmt::format("stage {} does not fit the recorded layout", mv.stage)));
  mv.delta = mv.new_length - header.kv_block_length;
  const std::uint64_t m = header.hot_tail_offset - w;
  // A larger count would read past the log's end and overrun the piece buffer.
  if (header.kv_move_remaining > m)
    return core::fail(bad_record(fmt::format("{} bytes to move of a {}-byte log", header.kv_move_remaining, m)));
  logging::info(kTarget,
                fmt::format("Resuming KV block expansion: {} of {} bytes of WAL data still to move",
                            header.kv_move_remaining, m),
                {logging::field("target_stage", mv.stage), logging::field("delta", mv.delta)});
  return finish_move(file, header, slot, mv);
}

core::Result<KvExpansionResult> start(core::File& file, FileHeader header, int slot, std::uint64_t target_stage) {
  const std::uint64_t n = stage_length(target_stage, header.hash_algorithm);
  const std::uint64_t l = header.kv_block_length;
  // Nothing is written here, and the result carries the block's current stage with a delta of 0.
  if (l >= n) {
    logging::info(kTarget, fmt::format("KV block already large enough ({} >= {})", l, n));
    return KvExpansionResult{l, header.kv_block_stage, 0};
  }
  // The stage must fit one byte, as the header's stage fields are set through a cast to 8 bits.
  if (target_stage > 0xFF) return core::fail(core::EngineError::invalid_input(fmt::format("KV stage {} out of range", target_stage)));
  if (header.kv_block_offset < kHeaderAreaSize)
    return core::fail(core::EngineError::invalid_input("the file has no KV block to expand"));
  const std::uint64_t size = ZARN_TRY(file.size());
  const std::uint64_t w = log_start(header);
  // The log ends at hot_tail_offset; one that lies outside [w, file end] is
  // replaced by the file end, so no byte behind the block is lost or cleared.
  std::uint64_t e = header.hot_tail_offset;
  if (e < w || e > size) e = std::max(w, size);
  const std::uint64_t delta = n - l;
  // Written as subtractions so the checks themselves cannot overflow; they cover the new block end
  // and the new log end.
  if (header.kv_block_offset > UINT64_MAX - n || e > UINT64_MAX - delta)
    return core::fail(core::EngineError::invalid_input(fmt::format("KV stage {} is too large for this file", target_stage)));
  const std::uint64_t m = e - w;
  logging::info(kTarget, fmt::format("Expanding KV block: relocating {} bytes of WAL data forward by {} bytes", m, delta),
                {logging::field("old_kv_length", l), logging::field("new_block_size", n), logging::field("delta", delta),
                 logging::field("wal_size", m)});

  // Record the move before any byte moves.
  header.resize_target = static_cast<std::uint8_t>(target_stage);
  header.hot_tail_offset = e;
  header.kv_move_state = kKvMoveTag | target_stage;
  // With all m bytes still to move, kv_move_started stays false: the old layout still holds.
  header.kv_move_remaining = m;
  ZARN_TRY(FileHeader::write_to(file, header, slot));
  return finish_move(file, std::move(header), 1 - slot, Move{target_stage, n, delta});
}

}  // namespace

int kv_move_target(const FileHeader& header) {
  if ((header.kv_move_state & kTagMask) != kKvMoveTag) return -1;
  // A tagged word whose low half exceeds 0xFF counts as no recorded move.
  const std::uint64_t stage = header.kv_move_state & ~kTagMask;
  return stage <= 0xFF ? static_cast<int>(stage) : -1;
}

bool kv_move_started(const FileHeader& header) {
  if (kv_move_target(header) < 0) return false;
  const std::uint64_t w = log_start(header);
  // A log end before the block end gives 0 instead of wrapping, so the result is then false.
  const std::uint64_t m = header.hot_tail_offset > w ? header.hot_tail_offset - w : 0;
  return header.kv_move_remaining < m;
}

core::Result<KvExpansionResult> expand_kv_block(const std::filesystem::path& path, std::uint64_t target_stage,
                                                const core::FileOpener& opener) {
  auto file = ZARN_TRY(opener(path, core::OpenMode::ReadWrite));
  auto [header, slot] = ZARN_TRY(FileHeader::read_from(*file));
  if (kv_move_target(header) < 0) return start(*file, std::move(header), slot, target_stage);

  // Finish the interrupted move first; then grow further if asked to.
  KvExpansionResult done = ZARN_TRY(resume(*file, header, slot));
  if (target_stage <= done.new_stage) return done;
  // finish_move changed its own copy of the header, so the one read above still describes the old
  // layout.
  auto [after, after_slot] = ZARN_TRY(FileHeader::read_from(*file));
  KvExpansionResult more = ZARN_TRY(start(*file, std::move(after), after_slot, target_stage));
  // Reports the growth of both moves: 10 bytes, then 20, gives 30, also when the second step had
  // nothing to do and added 0.
  more.delta += done.delta;
  return more;
}

}  // namespace zarndb::storage
