#pragma once
// The engine's running totals: sixteen independent atomic u64 counters, updated
// in place on one shared record (relaxed ordering; readers may see fields from
// different moments). Decrements saturate at 0. Nothing is persisted.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/kv/kv_entry.h"

namespace zarndb::storage {

enum class Counter : std::uint8_t {
  Files,
  Directories,
  Symlinks,
  Chunks,
  Snapshots,
  Forks,
  LogicalData,
  ChunkData,
  VoidSpace,
  Writes,
  Reads,
  BytesWritten,
  BytesRead,
  DedupHits,
  WriteBufferDepth,
  VoidCount,
};
inline constexpr std::size_t kCounterCount = 16;

// A plain copy of all sixteen values, in declaration order.
struct CounterValues {
  std::uint64_t files = 0, directories = 0, symlinks = 0, chunks = 0, snapshots = 0, forks = 0;
  std::uint64_t logical_data = 0, chunk_data = 0, void_space = 0;
  std::uint64_t writes = 0, reads = 0, bytes_written = 0, bytes_read = 0, dedup_hits = 0;
  std::uint64_t write_buffer_depth = 0, void_count = 0;
  friend bool operator==(const CounterValues&, const CounterValues&) = default;
};

// What the opening count reads. Every callback is called on the caller's thread.
struct CounterSources {
  // Calls `visit` once for every live index entry, of all kinds.
  std::function<void(const std::function<void(const kv::KvEntry&)>& visit)> for_each_live;
  // Sum of the free ranges' sizes.
  std::uint64_t void_space = 0;
  // Full count only: the stored value of an entry (nullopt when absent or unreadable).
  std::function<std::optional<core::Bytes>(const kv::KvEntry&)> read_value;
  // Full count only: a file record value's total_size (nullopt when it does not decode).
  std::function<std::optional<std::uint64_t>(core::ByteView)> file_record_size;
};

class EngineCounters {
 public:
  EngineCounters() = default;
  EngineCounters(const EngineCounters&) = delete;
  EngineCounters& operator=(const EngineCounters&) = delete;

  static std::shared_ptr<EngineCounters> zeroed();
  // The count at open: symlinks, chunks, snapshots, forks from the live kinds,
  // void_space from the sources, chunk_data / logical_data when the environment
  // variable ZARNDB_INIT_COUNTERS_FULL is set (non-empty); files and
  // directories stay 0 for the tree's own count at open to fill
  // (tree::initialize_tree_counters). Never fails.
  static std::shared_ptr<EngineCounters> initialize(const CounterSources& sources);
  // Whether ZARNDB_INIT_COUNTERS_FULL asks for the full count (read every call).
  static bool full_count_requested();

  void add(Counter c, std::uint64_t n = 1) { at(c).fetch_add(n, std::memory_order_relaxed); }
  // Saturating: stops at 0.
  void sub(Counter c, std::uint64_t n = 1);
  // Moves a total from old_value's share to new_value's (never below 0).
  void shift(Counter c, std::uint64_t old_value, std::uint64_t new_value) {
    if (new_value >= old_value) add(c, new_value - old_value);
    else sub(c, old_value - new_value);
  }
  void set(Counter c, std::uint64_t v) { at(c).store(v, std::memory_order_relaxed); }
  std::uint64_t get(Counter c) const { return at(c).load(std::memory_order_relaxed); }
  CounterValues values() const;

 private:
  std::atomic<std::uint64_t>& at(Counter c) { return v_[static_cast<std::size_t>(c)]; }
  const std::atomic<std::uint64_t>& at(Counter c) const { return v_[static_cast<std::size_t>(c)]; }
  std::array<std::atomic<std::uint64_t>, kCounterCount> v_{};
};

}  // namespace zarndb::storage
