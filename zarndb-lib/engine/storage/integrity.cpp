#include "zarndb-lib/engine/storage/integrity.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "zarndb-lib/engine/kv/kv_read_view.h"
#include "zarndb-lib/core/thread_annotations.h"
#include "zarndb-lib/engine/storage/entry_scanner.h"
#include "zarndb-lib/engine/storage/file_mapping.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::storage {
namespace {

// The keys the scan met, in one open-addressed table whose key bytes come
// from one arena: freeing tens of thousands of small strings (and walking a
// node set to free it) took a tenth of the scan's time, on one thread,
// after it.
class SeenKeys {
 public:
  // Whether `key` was not met before (it is held from now on).
  bool add(std::string_view key) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    const std::size_t hash = std::hash<std::string_view>{}(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.bytes == nullptr) {
        char* bytes = static_cast<char*>(arena_.allocate(std::max<std::size_t>(key.size(), 1), 1));
        if (!key.empty()) std::memcpy(bytes, key.data(), key.size());
        slot = Slot{hash, bytes, key.size()};
        ++count_;
        return true;
      }
      if (slot.hash == hash && std::string_view(slot.bytes, slot.size) == key) return false;
    }
  }
  std::size_t size() const { return count_; }

 private:
  struct Slot {
    std::size_t hash = 0;
    const char* bytes = nullptr;  // none: the slot is free
    std::size_t size = 0;
  };

  void grow() {
    std::vector<Slot> old(std::max<std::size_t>(slots_.size() * 2, 1024));
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.bytes == nullptr) continue;
      std::size_t i = slot.hash & mask;
      while (slots_[i].bytes != nullptr) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::pmr::monotonic_buffer_resource arena_;
  std::vector<Slot> slots_;  // a power of two long, at most half full
  std::size_t count_ = 0;
};

// The log as the writer sees it: from the end of the KV block to the append
// position (the header on disk may lag behind the writer).
std::pair<std::uint64_t, std::uint64_t> log_range(const AppendWriter& writer) {
  const FileHeader& h = writer.header();
  if (h.kv_block_offset == kHeaderAreaSize && h.kv_block_length != 0)
    return {h.kv_block_offset + h.kv_block_length, writer.append_offset()};
  return {0, 0};  // laid out otherwise: the scanner reads the header itself
}

core::Result<EntryScanner> open_log_scanner(const AppendWriter& writer, const ScanOptions& options) {
  auto file = ZARN_TRY(writer.read_handle().duplicate());
  if (auto [start, end] = log_range(writer); end != 0) return EntryScanner::over_range(std::move(file), start, end, options);
  return EntryScanner::create(std::move(file), options);
}

// What the index holds for a key: looked up on the hashing threads, each
// entry's answer used once per key in log order.
enum class Indexed : std::uint8_t { None, Live, Known, Unknown };

Indexed look_up(const kv::KvReadView* index, core::ByteView key) {
  if (index == nullptr) return Indexed::None;
  if (index->locate(key)) return Indexed::Live;
  return index->contains(key) ? Indexed::Known : Indexed::Unknown;
}

// A key the log holds and the index does not know at all is missing from it.
// `live_seen` counts the keys met that the index holds live.
void count_entry(IntegrityReport& r, const EntryHeader& h, std::string_view key, std::uint64_t value_size,
                 Indexed indexed, SeenKeys& seen, std::uint64_t& live_seen) {
  ++r.total_entries;
  ++r.valid_entries;
  switch (static_cast<EntryType>(h.entry_type)) {
    case EntryType::Chunk:
      ++r.chunk_entries;
      r.chunk_bytes += value_size;
      break;
    case EntryType::FileRecord:
      ++r.file_record_entries;
      r.logical_bytes += h.value_length;
      break;
    case EntryType::DirectoryIndex: ++r.directory_index_entries; break;
    case EntryType::DeletionRecord: ++r.deletion_record_entries; break;
    case EntryType::Snapshot: ++r.snapshot_entries; break;
    case EntryType::Void:
      ++r.void_entries;
      r.void_bytes += h.total_length;
      return;  // free space, never indexed: not a key of the log
    case EntryType::Fork: ++r.fork_entries; break;
    case EntryType::Symlink: ++r.symlink_entries; break;
  }
  if (!seen.add(key) || indexed == Indexed::None) return;
  if (indexed == Indexed::Live) {
    ++live_seen;
  } else if (indexed == Indexed::Unknown) {
    ++r.missing_entries;
  }
}

// Batches read ahead of the one being counted: the helpers hash a batch in
// a few milliseconds, and with fewer they ran dry while the scanning thread
// counted one, let its pages go and read the next.
constexpr std::size_t kBatchesOpen = 4;

// Threads that live for one scan and hash the batches in the order they were
// started, going on to the next batch while the scanning thread ends the one
// before (waiting for every thread at each batch's end left them idle on a
// busy machine); starting threads per batch cost more than the hashing did.
class Crew {
 public:
  explicit Crew(std::size_t helpers) {
    for (std::size_t i = 0; i < helpers; ++i) {
      try {
        threads_.emplace_back([this] { serve(); });
      } catch (const std::system_error&) {
        break;  // fewer helpers; the scanning thread does the rest
      }
    }
  }
  ~Crew() {
    {
      core::MutexLock lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    threads_.clear();  // joins
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Queues work(i) for every i in [0, n) behind the rounds already started
  // (at most kBatchesOpen are open at once); `work` must live until the
  // finish() that ends its round returns.
  void start(std::size_t n, const std::function<void(std::size_t)>& work) EXCLUDES(mu_) {
    {
      core::MutexLock lock(mu_);
      Round& round = rounds_[(oldest_ + open_) % kRounds];
      round.work = &work;
      round.tasks = n;
      round.claimed = 0;
      round.done = 0;
      ++open_;
    }
    wake_.notify_all();
  }

  // Ends the oldest open round: takes its tasks still unclaimed on the
  // calling thread and returns once all of them ran.
  void finish() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    if (open_ == 0) return;
    Round& round = rounds_[oldest_];
    while (round.claimed < round.tasks) {
      const std::size_t i = round.claimed++;
      const std::function<void(std::size_t)>* work = round.work;
      lock.unlock();
      (*work)(i);
      lock.lock();
      complete(round);
    }
    while (round.done < round.tasks) finished_.wait(lock);
    round.work = nullptr;
    oldest_ = (oldest_ + 1) % kRounds;
    --open_;
  }

 private:
  static constexpr std::size_t kRounds = kBatchesOpen;
  struct Round {
    const std::function<void(std::size_t)>* work = nullptr;
    std::size_t tasks = 0;
    std::size_t claimed = 0;
    std::size_t done = 0;
  };

  void complete(Round& round) REQUIRES(mu_) {
    if (++round.done == round.tasks) finished_.notify_all();
  }

  // The oldest open round with a task unclaimed, if any.
  Round* claimable() REQUIRES(mu_) {
    for (std::size_t k = 0; k < open_; ++k) {
      Round& round = rounds_[(oldest_ + k) % kRounds];
      if (round.claimed < round.tasks) return &round;
    }
    return nullptr;
  }

  void serve() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    for (;;) {
      Round* round = nullptr;
      while (!stopping_ && (round = claimable()) == nullptr) wake_.wait(lock);
      if (stopping_) return;
      const std::size_t i = round->claimed++;
      const std::function<void(std::size_t)>* work = round->work;
      lock.unlock();
      (*work)(i);
      lock.lock();
      complete(*round);
    }
  }

  core::Mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable_any finished_;
  Round rounds_[kRounds] GUARDED_BY(mu_);
  std::size_t oldest_ GUARDED_BY(mu_) = 0;
  std::size_t open_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::jthread> threads_;
};

std::size_t crew_helpers() {
  const std::size_t hw = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hw, 1, 32) - 1;
}

// A batch holds up to kBatchEntries entries or kBatchBytes of keys and values,
// hashed in pieces of about kPieceBytes. Small batches start the hashing
// early and leave little for the end: the last batch is hashed alone, and
// the pages of each batch are let go while the next one is hashed.
constexpr std::size_t kBatchEntries = 16384;
constexpr std::uint64_t kBatchBytes = std::uint64_t{64} << 20;
constexpr std::uint64_t kPieceBytes = std::uint64_t{1} << 20;

// One scanned entry: its bytes are in the mapping, or in the copy the file
// scanner made of them.
struct BatchEntry {
  ScannedView view;
  ScannedEntry copy;
  // Taken on the hashing thread, which lets the entry's pages go after it.
  std::string key;
  Indexed indexed = Indexed::None;
  bool intact = false;
};

struct Batch {
  std::vector<BatchEntry> entries;  // the first `used` are this batch's
  std::size_t used = 0;
  std::vector<std::size_t> pieces;  // first entry of each piece
  bool damage_after = false;        // the scan met damage right after them
  std::atomic<std::size_t> pieces_hashed{0};

  std::size_t piece_end(std::size_t p) const { return p + 1 < pieces.size() ? pieces[p + 1] : used; }
};

// Fills `b` with the next entries, ending early at damage; false when the
// scan has ended.
bool fill(EntryScanner& scanner, bool in_place, Batch& b) {
  b.used = 0;
  b.pieces_hashed.store(0, std::memory_order_relaxed);  // published by the crew's start
  b.pieces.clear();
  b.damage_after = false;
  std::uint64_t bytes = 0;
  std::uint64_t piece_bytes = 0;
  for (;;) {
    if (b.entries.size() == b.used) b.entries.emplace_back();
    BatchEntry& e = b.entries[b.used];
    std::optional<core::Status> item;
    if (in_place) {
      item = scanner.next_view(e.view);
    } else {
      item = scanner.next_into(e.copy);
      if (item && *item) {
        std::swap(e.view.header, e.copy.header);
        e.view.key = e.copy.key;
        e.view.value = e.copy.value;
        e.view.offset = e.copy.offset;
      }
    }
    if (!item) return false;
    if (!*item) {
      b.damage_after = true;
      return true;
    }
    const std::uint64_t size = e.view.key.size() + e.view.value.size();
    if (b.pieces.empty() || piece_bytes >= kPieceBytes) {
      b.pieces.push_back(b.used);
      piece_bytes = 0;
    }
    piece_bytes += size;
    bytes += size;
    if (++b.used == kBatchEntries || bytes >= kBatchBytes) return true;
  }
}

// Lets go of the mapped pages that lie wholly within a hashed batch, on the
// thread that hashed its last piece: tearing a whole log's page tables down
// at the end of the scan cost more than a tenth of it, on the scanning thread
// a tenth of its time (the hashing threads waited on it), and a release per
// piece spent as much again on the other processors' TLB flushes.
class PageRelease {
 public:
  explicit PageRelease(const std::uint8_t* base) : base_(base) {
    const long page = ::sysconf(_SC_PAGESIZE);
    page_ = page > 0 ? static_cast<std::uint64_t>(page) : 0;
    if (page_ == 0 || reinterpret_cast<std::uintptr_t>(base) % page_ != 0) base_ = nullptr;
  }
  void within(std::uint64_t from, std::uint64_t to) const {
    if (base_ == nullptr) return;
    from = (from + page_ - 1) / page_ * page_;
    to = to / page_ * page_;
    if (to <= from) return;
    // The pages stay in the page cache; a touch maps them again.
    (void)::madvise(const_cast<std::uint8_t*>(base_) + from, static_cast<std::size_t>(to - from), MADV_DONTNEED);
  }

 private:
  const std::uint8_t* base_;
  std::uint64_t page_ = 0;
};

void scan_log(StorageEngine& engine, IntegrityReport& r, SeenKeys& seen, const kv::KvReadView* index,
              const IntegrityHooks& hooks, std::uint64_t& live_seen) {
  WriterReadGuard writer = engine.read_writer();
  ScanOptions options;
  options.strict = true;
  options.verify_hashes = false;  // checked below, on several threads

  // Read in place from a mapping of the file when it can be had, else copied.
  std::optional<FileMapping> mapping;
  std::optional<EntryScanner> scanner;
  std::optional<PageRelease> release;
  bool in_place = false;
  if (auto [start, end] = log_range(*writer); end != 0) {
    auto size = writer->read_handle().size();
    if (size && *size != 0) {
      mapping.emplace(writer->read_handle());
      if (const std::uint8_t* bytes = mapping->view(0, *size, *size)) {
        scanner.emplace(EntryScanner::over_memory(bytes, *size, start, end, options));
        release.emplace(bytes);
        in_place = true;
      }
    }
  }
  if (!scanner) {
    auto opened = open_log_scanner(*writer, options);
    if (!opened) return;
    scanner.emplace(std::move(*opened));
  }

  // Up to kBatchesOpen batches: the helpers hash the ones ahead while this
  // thread counts the oldest and reads the next.
  Batch batches[kBatchesOpen];
  std::function<void(std::size_t)> checks[kBatchesOpen];
  for (std::size_t k = 0; k < kBatchesOpen; ++k) {
    checks[k] = [&visit = hooks.intact_entry, &release, index, b = &batches[k]](std::size_t p) {
      const std::size_t first = b->pieces[p];
      const std::size_t end = b->piece_end(p);
      for (std::size_t i = first; i < end; ++i) {
        BatchEntry& e = b->entries[i];
        e.intact = e.view.header.verify(e.view.key, e.view.value);
        if (!e.intact) continue;
        if (visit) visit(e.view.offset, e.view.header, e.view.key, e.view.value);
        e.key.assign(core::as_chars(e.view.key));
        e.indexed = e.view.header.entry_type == code_of(EntryType::Void) ? Indexed::None : look_up(index, e.view.key);
      }
      if (release && b->pieces_hashed.fetch_add(1, std::memory_order_acq_rel) + 1 == b->pieces.size()) {
        const BatchEntry& last = b->entries[b->used - 1];
        release->within(b->entries[0].view.offset, last.view.offset + last.view.header.total_length);
      }
    };
  }
  Crew crew(crew_helpers());
  std::size_t started = 0;
  std::size_t counted = 0;
  bool more = true;
  const auto top_up = [&] {
    for (; more && started - counted < kBatchesOpen; ++started) {
      Batch& b = batches[started % kBatchesOpen];
      more = fill(*scanner, in_place, b);
      crew.start(b.pieces.size(), checks[started % kBatchesOpen]);
    }
  };
  top_up();
  while (counted < started) {
    crew.finish();  // of the oldest batch

    // Counted in log order; damage after the entries before it.
    const Batch& done = batches[counted % kBatchesOpen];
    for (std::size_t i = 0; i < done.used; ++i) {
      const BatchEntry& e = done.entries[i];
      if (e.intact) {
        count_entry(r, e.view.header, e.key, e.view.value.size(), e.indexed, seen, live_seen);
        continue;
      }
      logging::warn("zarndb::engine::entry_scanner",
                    fmt::format("Hash verification failed for entry at offset {}. Skipping.", e.view.offset));
      ++r.total_entries;
      ++r.corrupt_hash_entries;
    }
    if (done.damage_after) {
      ++r.total_entries;
      ++r.corrupt_header_entries;
    }
    ++counted;
    top_up();
  }
  r.skipped_regions = scanner->skipped();
}

// Compares keys, not only their numbers: a key the log lost and another the
// index lost would otherwise cancel out. Every live index key the log does
// not hold intact is stale: the live keys the scan met were counted as it met
// them (`live_seen`), so the rest of the live keys are the stale ones. Keys
// the index holds as deleted are known to it (their entries are still in the
// log by design); the missing keys were counted as the scan met them.
void compare_index(const kv::KvReadView* view, IntegrityReport& r, const SeenKeys& seen, std::uint64_t live,
                   std::uint64_t live_seen) {
  if (view == nullptr) {
    r.missing_entries = seen.size();
    return;
  }
  r.kv_entries = live;
  r.stale_entries = live > live_seen ? live - live_seen : 0;
}

}  // namespace

IntegrityReport check_integrity(StorageEngine& engine, const std::string& path, const IntegrityHooks& hooks) {
  IntegrityReport r;
  r.path = path;
  r.hash_algorithm = hash_algorithm_name(engine.hash_algorithm());
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  r.file_size = ec ? 0 : static_cast<std::uint64_t>(size);

  const std::shared_ptr<const kv::KvReadView> view = engine.kv_view();
  std::jthread alongside;
  if (hooks.alongside) {
    try {
      alongside = std::jthread(hooks.alongside);
    } catch (const std::system_error&) {
      hooks.alongside();
    }
  }
  // The live keys are counted beside the scan.
  std::uint64_t live = 0;
  std::jthread counting;
  if (view) {
    const auto count = [&live, &view] { live = view->count_live(std::nullopt); };
    try {
      counting = std::jthread(count);
    } catch (const std::system_error&) {
      count();
    }
  }
  SeenKeys seen;
  std::uint64_t live_seen = 0;
  scan_log(engine, r, seen, view.get(), hooks, live_seen);
  r.dedup_savings = r.logical_bytes > r.chunk_bytes ? r.logical_bytes - r.chunk_bytes : 0;
  if (counting.joinable()) counting.join();
  compare_index(view.get(), r, seen, live, live_seen);
  // The live-tree and snapshot walks come with the file tree.
  return r;
}

IntegrityReport apply_integrity_repairs(StorageEngine& engine, const std::string& path) {
  IntegrityReport r = check_integrity(engine, path);

  if (r.stale_entries != 0 || r.missing_entries != 0) {
    if (auto st = engine.rebuild_kv()) {
      r.repairs.push_back(fmt::format("KV index rebuilt ({} missing + {} stale entries recovered)", r.missing_entries,
                                      r.stale_entries));
    } else {
      r.repairs.push_back(fmt::format("KV rebuild failed: {}", st.error().message()));
    }
  }
  const std::uint64_t corrupt = r.corrupt_hash_entries + r.corrupt_header_entries;
  if (corrupt != 0) {
    r.repairs.push_back(fmt::format("Found {} corrupt entries ({} hash failures + {} header failures)", corrupt,
                                    r.corrupt_hash_entries, r.corrupt_header_entries));
  }
  // The directory-tree rebuild and the stale directory keys need the file tree.

  if (!r.repairs.empty()) {
    if (auto st = engine.shutdown()) {
      r.repairs.push_back("Repairs persisted to disk.");
    } else {
      r.repairs.push_back(fmt::format("Warning: failed to persist repairs: {}", st.error().message()));
    }
  }
  return r;
}

}  // namespace zarndb::storage
