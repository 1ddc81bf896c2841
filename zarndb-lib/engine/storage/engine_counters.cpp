#include "zarndb-lib/engine/storage/engine_counters.h"

#include <cstdlib>

#include "zarndb-lib/engine/kv/kv_kind.h"

namespace zarndb::storage {

namespace {

// A non-empty value that is valid UTF-8.
bool valid_utf8(const char* s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    unsigned char c = *p;
    int need = c < 0x80 ? 0 : (c >= 0xC2 && c <= 0xDF) ? 1 : (c >= 0xE0 && c <= 0xEF) ? 2 : (c >= 0xF0 && c <= 0xF4) ? 3 : -1;
    if (need < 0) return false;
    std::uint32_t cp = need == 0 ? c : c & (0x3F >> need);
    for (int k = 1; k <= need; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    if ((need == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (need == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    p += need + 1;
  }
  return true;
}

}  // namespace

std::shared_ptr<EngineCounters> EngineCounters::zeroed() { return std::make_shared<EngineCounters>(); }

bool EngineCounters::full_count_requested() {
  const char* v = std::getenv("ZARNDB_INIT_COUNTERS_FULL");
  return v != nullptr && *v != '\0' && valid_utf8(v);
}

void EngineCounters::sub(Counter c, std::uint64_t n) {
  auto& a = at(c);
  std::uint64_t cur = a.load(std::memory_order_relaxed);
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
            if (auto v = sources.read_value(e)) counters->add(Counter::ChunkData, v->size());
          }
          break;
        case kv::KvKind::FileRecord:
          if (full && sources.read_value && sources.file_record_size) {
            if (auto v = sources.read_value(e)) {
              if (auto size = sources.file_record_size(*v)) counters->add(Counter::LogicalData, *size);
            }
          }
          break;
        default: break;
      }
    });
  }
  counters->set(Counter::VoidSpace, sources.void_space);
  return counters;
}

}  // namespace zarndb::storage
