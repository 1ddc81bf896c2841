/*
 * Builds the counters' starting values at open and holds the longer counter operations. The
 * opening count walks the live entries once and tallies them by kind; stored values are read only
 * when the environment asks for the full count, because that costs a read per chunk and file
 * record.
 */
#include "zarndb-lib/engine/storage/engine_counters.h"

#include <cstdlib>

#include "zarndb-lib/core/utf8.h"
#include "zarndb-lib/engine/kv/kv_kind.h"

namespace zarndb::storage {

std::shared_ptr<EngineCounters> EngineCounters::zeroed() { return std::make_shared<EngineCounters>(); }

bool EngineCounters::full_count_requested() {
  const char* v = std::getenv("ZARNDB_INIT_COUNTERS_FULL");
  // The value is not interpreted, so "0" turns the full count on as well.
  return v != nullptr && *v != '\0' && core::is_valid_utf8(v);
}

void EngineCounters::sub(Counter c, std::uint64_t n) {
  auto& a = at(c);
  std::uint64_t cur = a.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the clamp is worked out again from the latest value. Taking
  // 5 from 3 stores 0, where a plain fetch_sub would wrap to a huge total.
  while (!a.compare_exchange_weak(cur, cur > n ? cur - n : 0, std::memory_order_relaxed)) {
  }
}

CounterValues EngineCounters::values() const {
  CounterValues v;
  v.files = get(Counter::Files);
  v.directories = get(Counter::Directories);
  v.symlinks = get(Counter::Symlinks);
  v.chunks = get(Counter::Chunks);
  v.snapshots = get(Counter::Snapshots);
  v.forks = get(Counter::Forks);
  v.logical_data = get(Counter::LogicalData);
  v.chunk_data = get(Counter::ChunkData);
  v.void_space = get(Counter::VoidSpace);
  v.writes = get(Counter::Writes);
  v.reads = get(Counter::Reads);
  v.bytes_written = get(Counter::BytesWritten);
  v.bytes_read = get(Counter::BytesRead);
  v.dedup_hits = get(Counter::DedupHits);
  v.write_buffer_depth = get(Counter::WriteBufferDepth);
  v.void_count = get(Counter::VoidCount);
  return v;
}

std::shared_ptr<EngineCounters> EngineCounters::initialize(const CounterSources& sources) {
  auto counters = zeroed();
  const bool full = full_count_requested();
  if (sources.for_each_live) {
    sources.for_each_live([&](const kv::KvEntry& e) {
      if (e.deleted()) return;  // the view hands out live entries only; be safe
      switch (static_cast<kv::KvKind>(e.kind())) {
        case kv::KvKind::Symlink: counters->add(Counter::Symlinks); break;
        case kv::KvKind::Snapshot: counters->add(Counter::Snapshots); break;
        case kv::KvKind::Fork: counters->add(Counter::Forks); break;
        case kv::KvKind::Chunk:
          counters->add(Counter::Chunks);
          if (full && sources.read_value) {
            // A chunk whose value cannot be read still counts as a chunk but adds no bytes.
            if (auto v = sources.read_value(e)) counters->add(Counter::ChunkData, v->size());
          }
          break;
        case kv::KvKind::FileRecord:
          if (full && sources.read_value && sources.file_record_size) {
            if (auto v = sources.read_value(e)) {
              // Adds the size recorded inside the file record, not the length of the record
              // itself.
              if (auto size = sources.file_record_size(*v)) counters->add(Counter::LogicalData, *size);
            }
          }
          break;
        default: break;
      }
    });
  }
  // Runs even without a for_each_live callback. VoidCount and the activity counters stay 0 here.
  counters->set(Counter::VoidSpace, sources.void_space);
  return counters;
}

}  // namespace zarndb::storage
