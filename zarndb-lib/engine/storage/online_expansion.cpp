// StorageEngine::expand_kv_online: grows the KV block while the engine runs.
//
// The log bytes from the old block end up to the first entry at or behind the
// new block end are copied behind the log end; the block then reaches up to
// that entry, so no byte between the new pages and the log needs rewriting.
// The order of the steps keeps every moment recoverable:
//
//   1. header: resize flag, target, hot_tail_offset = the real log end (synced).
//      A crash now leaves kv_block_stage < resize_target: the open runs the
//      offline expansion over the untouched log.
//   2. copy the moved range behind the log end, sync. The originals stay.
//   3. header naming the new layout (stage = target, block up to the boundary,
//      log end behind the copies), resize flag still set. A crash now leaves
//      kv_block_stage == resize_target with the flag: the open rebuilds the
//      index from the log, which the new layout describes completely.
//   4. the store rebuilds its pages over the old log start (finalize_expansion)
//      and writes its hot tail behind the copies.
//   5. header with the flag and target cleared (synced).
//
// The boundary must be a real entry start, or the moved index entries would be
// cut: it is found by walking entry headers from a known entry start and is
// accepted only when its whole entry verifies against its hash.

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zarndb-lib/engine/kv/disk_kv_store.h"
#include "zarndb-lib/engine/kv/kv_stages.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/storage/void_reconcile.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::storage {
namespace {

constexpr std::string_view kTarget = "zarndb::engine::storage_engine";
// Bytes read at once while searching for an entry magic.
constexpr std::size_t kMagicSearchChunk = 1 << 20;

// Where the bytes go, all absolute file offsets.
struct RelocationPlan {
  std::uint64_t block_offset = 0;
  std::uint64_t old_kv_end = 0;   // first log byte today
  std::uint64_t new_kv_end = 0;   // end of the target stage's pages
  std::uint64_t log_end = 0;      // append position today
  std::uint64_t reloc_end = 0;    // boundary: bytes [old_kv_end, reloc_end) move
  std::uint64_t dest = 0;         // they move to [dest, dest + reloc_len)
  std::uint64_t block_end = 0;    // first log byte afterwards

  std::uint64_t reloc_len() const { return reloc_end - old_kv_end; }
  std::uint64_t delta() const { return dest - old_kv_end; }
  std::uint64_t new_log_end() const { return dest + reloc_len(); }
  bool moves() const { return delta() != 0; }
};

// The header at `pos` when it parses, its lengths fit its total_length and the
// entry ends by `limit`.
std::optional<EntryHeader> plausible_header(core::File& file, std::uint64_t pos, std::uint64_t limit) {
  auto h = EntryHeader::read_from(file, pos);
  if (!h) return std::nullopt;
  const std::uint64_t hsize = h->header_size();
  if (hsize == 0 || h->total_length < hsize || pos + h->total_length > limit) return std::nullopt;
  if (h->key_length > kMaxKeyLength || h->value_length > kMaxValueLength) return std::nullopt;
  if (std::uint64_t(h->key_length) + h->value_length > h->total_length - hsize) return std::nullopt;
  return std::move(*h);
}

bool verifies(const AppendWriter& writer, std::uint64_t pos, std::uint32_t total_length) {
  return writer.read_entry_at(pos, /*verify=*/true, total_length).has_value();
}

// First offset in [from, limit) holding an entry that parses and verifies.
std::optional<std::uint64_t> next_verified_entry(const AppendWriter& writer, std::uint64_t from,
                                                 std::uint64_t limit) {
  core::File& file = writer.read_handle();
  core::Bytes buf(kMagicSearchChunk);
  std::uint64_t pos = from;
  while (pos + 4 <= limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - pos));
    if (!file.read_exact_at(core::MutableByteView(buf.data(), want), pos)) return std::nullopt;
    for (std::size_t k = 0; k + 4 <= want; ++k) {
      if (core::load_u32le(buf.data() + k) != kEntryMagic) continue;
      const std::uint64_t c = pos + k;
      if (auto h = plausible_header(file, c, limit); h && verifies(writer, c, h->total_length)) return c;
    }
    if (pos + want >= limit) break;
    pos += want - 3;  // a magic may straddle two reads
  }
  return std::nullopt;
}

// The first verified entry start at or after new_kv_end that no index entry
// straddles; log_end when the log holds none.
//
// `entries` (offset, end) sorted by offset, with `reach[i]` the largest end
// among entries[0..i] and `reach_start[i]` the offset of an entry reaching it.
struct IndexExtents {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
  std::vector<std::uint64_t> reach;
  std::vector<std::uint64_t> reach_start;

  explicit IndexExtents(std::vector<std::pair<std::uint64_t, std::uint64_t>> e) : entries(std::move(e)) {
    std::sort(entries.begin(), entries.end());
    reach.reserve(entries.size());
    reach_start.reserve(entries.size());
    for (const auto& [o, end] : entries) {
      if (reach.empty() || end > reach.back()) {
        reach.push_back(end);
        reach_start.push_back(o);
      } else {
        reach.push_back(reach.back());
        reach_start.push_back(reach_start.back());
      }
    }
  }
  // An indexed entry starting before p and ending after it: its start.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> straddling(std::uint64_t p) const {
    auto it = std::lower_bound(entries.begin(), entries.end(), std::make_pair(p, std::uint64_t(0)));
    if (it == entries.begin()) return std::nullopt;
    std::size_t i = static_cast<std::size_t>(it - entries.begin()) - 1;
    if (reach[i] > p) return std::make_pair(reach_start[i], reach[i]);
    return std::nullopt;
  }
  // The largest indexed entry start in [lo, hi], if any.
  std::optional<std::uint64_t> last_start_in(std::uint64_t lo, std::uint64_t hi) const {
    auto it = std::upper_bound(entries.begin(), entries.end(),
                               std::make_pair(hi, std::numeric_limits<std::uint64_t>::max()));
    if (it == entries.begin()) return std::nullopt;
    --it;
    if (it->first < lo) return std::nullopt;
    return it->first;
  }
};

std::uint64_t find_relocation_boundary(const AppendWriter& writer, const IndexExtents& index,
                                       std::uint64_t old_kv_end, std::uint64_t new_kv_end,
                                       std::uint64_t log_end) {
  core::File& file = writer.read_handle();
  // Walk from the closest entry start the index knows.
  std::uint64_t p = index.last_start_in(old_kv_end, new_kv_end).value_or(old_kv_end);
  std::uint64_t floor = new_kv_end;
  while (p < log_end) {
    auto h = plausible_header(file, p, log_end);
    if (!h) {
      // Lost the chain (damage, loose bytes): resume at the next entry that
      // proves itself by its hash, not at the next magic number.
      auto c = next_verified_entry(writer, p + 1, log_end);
      if (!c) return log_end;
      p = *c;
      continue;
    }
    if (p >= floor && verifies(writer, p, h->total_length)) {
      auto cut = index.straddling(p);
      if (!cut) return p;
      // The walk went wrong somewhere: restart at the indexed entry and look
      // behind its end.
      floor = cut->second;
      p = cut->first;
      continue;
    }
    p += h->total_length;
  }
  return log_end;
}

// Free ranges after the move: pieces inside the moved range move with it,
// pieces behind it stay, nothing inside the new block is kept.
std::vector<FreeRange> relocate_free_ranges(const std::vector<FreeRange>& voids, const RelocationPlan& plan,
                                            std::uint64_t new_log_end, std::uint64_t min_size) {
  std::vector<FreeRange> moved;
  for (const auto& [offset, size] : voids) {
    const std::uint64_t begin = offset, end = offset + size;
    const std::uint64_t a = std::max(begin, plan.old_kv_end), b = std::min(end, plan.reloc_end);
    if (a < b) moved.emplace_back(a + plan.delta(), static_cast<std::uint32_t>(b - a));
    const std::uint64_t c = std::max(begin, plan.reloc_end), d = std::min(end, plan.log_end);
    if (c < d) moved.emplace_back(c, static_cast<std::uint32_t>(d - c));
  }
  // Normalises: sorted, disjoint, no piece below min_size, nothing before the log.
  return reconcile_free_ranges({}, moved, plan.block_end, new_log_end, min_size, /*add_gaps=*/false);
}

enum class Stage { BeforeLayout, AfterLayout };

struct Failure {
  core::EngineError error;
  Stage stage;
};

}  // namespace

core::Status StorageEngine::expand_kv_online(std::uint64_t target_stage) {
  const std::size_t H = kv::digest_length(hash_algorithm_);
  if (H == 0) return core::fail(core::EngineError::invalid_hash_algorithm(hash_algorithm_));
  if (target_stage > kv::kMaxKvStage) {
    return core::fail(core::EngineError::invalid_input(
        fmt::format("KV stage {} is beyond the largest stage {}", target_stage, kv::kMaxKvStage)));
  }
  const std::uint64_t page_size = kv::kv_page_size(H);
  const std::uint64_t new_block_size = kv::kv_stage_size(target_stage, page_size).second * page_size;
  const std::uint64_t min_void = entry_header_size(hash_algorithm_);

  std::optional<Failure> failure;
  {
    WriterLock writer_lock(writer_mu_);
    wait_for_header_io();
    core::MutexLock kv_lock(kv_mu_);
    AppendWriter& writer = *writer_;
    kv::DiskKVStore& store = *kv_store_;
    if (target_stage <= store.stage()) return {};
    if (writer.header().kv_block_offset == 0) {
      return core::fail(core::EngineError::invalid_input("database has no KV block to expand"));
    }

    auto run = [&]() -> std::optional<Failure> {
      auto before = [](core::EngineError e) { return Failure{std::move(e), Stage::BeforeLayout}; };
      auto after = [](core::EngineError e) { return Failure{std::move(e), Stage::AfterLayout}; };

      RelocationPlan plan;
      plan.block_offset = writer.header().kv_block_offset;
      plan.old_kv_end = plan.block_offset + writer.header().kv_block_length;
      plan.new_kv_end = plan.block_offset + new_block_size;
      plan.log_end = writer.append_offset();
      if (plan.new_kv_end <= plan.old_kv_end) {
        // The block already reaches far enough: only the pages change.
        plan.reloc_end = plan.dest = plan.block_end = plan.old_kv_end;
      } else {
        auto all = store.collect_all_entries();
        if (!all) return before(all.error());
        std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
        extents.reserve(all->size());
        for (const kv::KvEntry& e : *all) extents.emplace_back(e.offset, e.offset + e.total_length);
        IndexExtents index(std::move(extents));
        plan.reloc_end = find_relocation_boundary(writer, index, plan.old_kv_end, plan.new_kv_end, plan.log_end);
        plan.dest = std::max(plan.log_end, plan.new_kv_end);
        plan.block_end = std::max(plan.reloc_end, plan.new_kv_end);
      }
      const std::uint64_t new_log_end = plan.moves() ? plan.new_log_end() : plan.log_end;

      logging::info(kTarget,
                    fmt::format("Online KV expansion: relocating {} bytes of WAL data", plan.reloc_len()),
                    {logging::field("growth_zone_size", plan.reloc_len()),
                     logging::field("old_kv_end", plan.old_kv_end), logging::field("new_kv_end", plan.new_kv_end),
                     logging::field("hot_tail_offset", plan.log_end)});

      if (plan.moves()) {
        FileHeader marked = writer.header();
        marked.resize_in_progress = true;
        marked.resize_target = static_cast<std::uint8_t>(target_stage);
        marked.hot_tail_offset = plan.log_end;
        if (auto st = writer.update_header_synced(std::move(marked)); !st) return before(st.error());

        if (plan.reloc_len() > 0) {
          if (auto st = writer.copy_range(plan.old_kv_end, plan.dest, plan.reloc_len()); !st)
            return before(st.error());
        }
        if (auto st = writer.sync(); !st) return before(st.error());
        // The copies are durable duplicates of entries the old layout still
        // holds; keep later appends off them whichever header survives.
        writer.set_append_offset(new_log_end);
        store.raise_hot_tail_offset(new_log_end);
      }

      FileHeader layout = writer.header();
      layout.kv_block_length = plan.block_end - plan.block_offset;
      layout.kv_block_stage = static_cast<std::uint8_t>(target_stage);
      layout.resize_in_progress = true;
      layout.resize_target = static_cast<std::uint8_t>(target_stage);
      layout.hot_tail_offset = new_log_end;
      if (auto st = writer.update_header_synced(std::move(layout)); !st) return before(st.error());

      // The new layout is on disk; from here a failure leaves the in-memory
      // index behind it.
      {
        WriterLock voids_lock(voids_mu_);
        std::vector<FreeRange> voids = relocate_free_ranges(void_manager_.list(), plan, new_log_end, min_void);
        void_manager_.clear();
        std::uint64_t total = 0;
        for (const auto& [off, size] : voids) {
          void_manager_.insert(off, size);
          total += size;
        }
        if (auto c = counters()) {
          c->set(Counter::VoidSpace, total);
          c->set(Counter::VoidCount, voids.size());
        }
        store.set_voids(std::move(voids));
      }
      if (auto st = store.finalize_expansion(target_stage, plan.old_kv_end, plan.reloc_end, plan.delta(),
                                             new_log_end);
          !st) {
        return after(st.error());
      }

      FileHeader done = writer.header();
      done.resize_in_progress = false;
      done.resize_target = 0;
      done.hot_tail_offset = store.hot_tail_offset();
      if (auto st = writer.update_header_synced(std::move(done)); !st) {
        // The index is complete; the header still marks the expansion, which
        // only makes the next open rebuild.
        logging::warn(kTarget, fmt::format("Online KV expansion: final header write failed: {}", st.error().message()));
      }
      logging::info(kTarget, "Online KV block expansion complete");
      return std::nullopt;
    };
    failure = run();
    if (failure && failure->stage == Stage::BeforeLayout && writer.header().resize_in_progress &&
        writer.header().kv_block_stage < writer.header().resize_target) {
      // The old layout is intact: drop the marks again so that the next open
      // does not move the log offline (best effort; the marks are safe too).
      FileHeader undo = writer.header();
      undo.resize_in_progress = false;
      undo.resize_target = 0;
      undo.hot_tail_offset = std::max(undo.hot_tail_offset, store.hot_tail_offset());
      (void)writer.update_header_synced(std::move(undo));
    }
  }
  if (!failure) return {};
  if (failure->stage == Stage::AfterLayout) {
    // The header names the new layout but the store could not follow: index the
    // log anew under it.
    logging::error(kTarget, fmt::format("Online KV expansion failed after the new layout was recorded: {}. "
                                        "Rebuilding the KV index.",
                                        failure->error.message()));
    if (auto st = rebuild_kv(); !st) {
      logging::error(kTarget, fmt::format("KV rebuild after a failed expansion failed: {}", st.error().message()));
    }
  }
  return core::fail(std::move(failure->error));
}

}  // namespace zarndb::storage
