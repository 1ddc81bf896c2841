// Free-range recovery after a dirty start, and the hand-over of the free
// ranges to the index store (whose next hot tail persists them).
//
// The gap scan counts every indexed entry as occupied, deleted ones included:
// an entry marked deleted can still be read (snapshots and the deleted-files
// list reach such entries), and only garbage collection decides that its bytes
// are free. Known free ranges that overlap an indexed entry are cut back, and
// no range overlaps another.

#include <string_view>
#include <vector>

#include "zarndb-lib/engine/kv/disk_kv_store.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/storage/void_reconcile.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::storage {
namespace {
constexpr std::string_view kTarget = "zarndb::engine::storage_engine";
}  // namespace

core::Status StorageEngine::recover_voids_gap_scan() {
  std::uint64_t wal_start = 0, log_end = 0;
  {
    ReaderLock writer_lock(writer_mu_);
    const FileHeader& h = writer_->header();
    wal_start = h.kv_block_offset + h.kv_block_length;
    log_end = writer_->append_offset();
  }

  std::vector<ByteRange> occupied;
  {
    core::MutexLock kv_lock(kv_mu_);
    // Right after a rebuild its ranges are those of the index, already sorted.
    if (rebuilt_ranges_ && rebuilt_ranges_->view == kv_store_->current_view() &&
        rebuilt_ranges_->ranges.size() == kv_store_->entry_count()) {
      occupied = std::move(rebuilt_ranges_->ranges);
    } else {
      std::vector<kv::KvEntry> entries = ZARN_TRY(kv_store_->collect_all_entries());
      occupied.reserve(entries.size());
      for (const kv::KvEntry& e : entries) occupied.push_back({e.offset, e.offset + e.total_length});
    }
    rebuilt_ranges_.reset();
  }

  WriterLock voids_lock(voids_mu_);
  std::vector<FreeRange> voids = reconcile_free_ranges(std::move(occupied), void_manager_.list(), wal_start, log_end,
                                                       entry_header_size(hash_algorithm_), /*add_gaps=*/true);
  void_manager_.clear();
  for (const auto& [offset, size] : voids) void_manager_.insert(offset, size);
  logging::info(kTarget, "Recovered voids via gap-scan after dirty startup",
                {logging::field("void_count", void_manager_.count()),
                 logging::field("total_void_bytes", void_manager_.total_bytes()),
                 logging::field("wal_start", wal_start)});
  return {};
}

void StorageEngine::sync_voids_to_kv() {
  std::vector<FreeRange> voids;
  std::uint64_t total = 0;
  {
    ReaderLock voids_lock(voids_mu_);
    voids = void_manager_.list();
    total = void_manager_.total_bytes();
  }
  const std::uint64_t count = voids.size();
  {
    core::MutexLock kv_lock(kv_mu_);
    kv_store_->set_voids(std::move(voids));
  }
  if (auto c = counters()) {
    c->set(Counter::VoidSpace, total);
    c->set(Counter::VoidCount, count);
  }
}

}  // namespace zarndb::storage
