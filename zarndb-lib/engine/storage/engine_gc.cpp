// The engine's side of garbage collection: the listing of the index, entry
// headers by offset and the removal of what the collector found unreachable.
// The tracking itself is GcTracker's.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "zarndb-lib/engine/kv/disk_kv_store.h"
#include "zarndb-lib/engine/storage/storage_engine.h"

namespace zarndb::storage {

std::vector<kv::KvEntry> StorageEngine::list_kv_entries() const {
  std::vector<kv::KvEntry> out;
  std::shared_ptr<const kv::KvReadView> view = kv_view_->load();
  out.reserve(view->entry_count());
  view->for_each_entry(std::nullopt,
                       [&](core::ByteView key, const kv::KvLocation& loc) { out.push_back(loc.with_key(key)); });
  return out;
}

core::Result<EntryHeader> StorageEngine::read_entry_header_at(std::uint64_t offset) const {
  ReaderLock lock(writer_mu_);
  const FileHeader& h = writer_->header();
  const std::uint64_t log_start = std::max(kHeaderAreaSize, h.kv_block_offset + h.kv_block_length);
  const std::uint64_t log_end = writer_->append_offset();
  const std::size_t header_size = entry_header_size(hash_algorithm_);
  if (offset < log_start || offset + header_size > log_end) {
    return core::fail(core::EngineError::corrupt(
        offset, fmt::format("offset {} is not inside the entry log [{}, {})", offset, log_start, log_end)));
  }
  core::Bytes bytes(header_size);
  ZARN_TRY(writer_->read_handle().read_exact_at(core::MutableByteView(bytes.data(), bytes.size()), offset));
  std::size_t cursor = 0;
  EntryHeader header = ZARN_TRY(EntryHeader::parse(bytes, cursor));
  if (header.total_length < header.header_size() || offset + header.total_length > log_end) {
    return core::fail(core::EngineError::corrupt(
        offset, fmt::format("entry at offset {} of {} bytes does not fit in the entry log ending at {}", offset,
                            header.total_length, log_end)));
  }
  return header;
}

core::Result<StorageEngine::GcRemoval> StorageEngine::remove_gc_keys(std::vector<GcCandidate> candidates) {
  using Clock = std::chrono::steady_clock;
  GcRemoval result;
  result.candidates = candidates.size();
  if (candidates.empty()) return result;
  ZARN_TRY(sync_latch_->check());

  WriterLock writer_lock(writer_mu_);
  core::MutexLock kv_lock(kv_mu_);
  // Candidates carry no kind; a removed snapshot or fork record is possible.
  version_record_generation_.fetch_add(1, std::memory_order_acq_rel);

  // No write runs while the writer lock is held, and every finished write has
  // recorded its key: what is still live at the listed place and unrecorded
  // is exactly what nothing wrote or looked up since the listing.
  auto t = Clock::now();
  std::vector<core::Bytes> keys;
  std::vector<FreeRange> ranges;
  keys.reserve(candidates.size());
  ranges.reserve(candidates.size());
  {
    std::shared_ptr<const kv::KvReadView> view = kv_view_->load();
    gc_.visit_tracked([&](const KeySet* tracked) {
      for (GcCandidate& c : candidates) {
        if (tracked != nullptr && tracked->contains(c.key)) continue;
        std::optional<kv::KvLocation> now = view->locate(c.key);
        if (!now || now->offset != c.offset || now->total_length != c.total_length) continue;
        ranges.emplace_back(c.offset, c.total_length);
        result.removed_bytes += c.total_length;
        keys.push_back(std::move(c.key));
      }
    });
  }
  result.removed = keys.size();
  result.reverify = Clock::now() - t;

  t = Clock::now();
  if (!keys.empty()) kv_store_->remove_keys(keys);
  result.kv_remove = Clock::now() - t;

  t = Clock::now();
  // Neighbouring entries freed together become one range: fewer ranges to
  // keep, and room for larger entries.
  std::sort(ranges.begin(), ranges.end());
  std::vector<FreeRange> merged;
  merged.reserve(ranges.size());
  for (const FreeRange& r : ranges) {
    if (!merged.empty() && merged.back().first + merged.back().second == r.first &&
        std::uint64_t(merged.back().second) + r.second <= std::numeric_limits<std::uint32_t>::max()) {
      merged.back().second += r.second;
    } else {
      merged.push_back(r);
    }
  }
  result.ranges = merged.size();
  std::vector<FreeRange> list;
  std::uint64_t total = 0;
  {
    WriterLock voids_lock(voids_mu_);
    for (const auto& [offset, size] : merged) void_manager_.insert(offset, size);
    list = void_manager_.list();
    total = void_manager_.total_bytes();
  }
  const std::size_t count = list.size();
  kv_store_->set_voids(std::move(list));
  counters()->set(Counter::VoidSpace, total);
  counters()->set(Counter::VoidCount, count);
  result.void_register = Clock::now() - t;

  // The removal and the free ranges reach the disk together: the hot tail
  // carries both the deleted marks and the void list.
  t = Clock::now();
  if (!keys.empty()) {
    if (auto s = kv_store_->save_hot_tail_forced(); !s) result.hot_tail_error = s.error();
  }
  result.hot_tail_flush = Clock::now() - t;
  counters()->set(Counter::WriteBufferDepth, kv_store_->write_buffer_size());
  return result;
}

}  // namespace zarndb::storage
