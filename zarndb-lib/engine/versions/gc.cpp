// Garbage collection: the live set, marking from every root, the recheck of
// what was written meanwhile, the sweep and the counter recount.

#include "zarndb-lib/engine/versions/gc.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/core/random.h"
#include "zarndb-lib/engine/kv/kv_kind.h"
#include "zarndb-lib/engine/kv/temporary_threads.h"
#include "zarndb-lib/engine/storage/engine_counters.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/btree.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/file_record.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/engine/versions/mem_profile.h"
#include "zarndb-lib/engine/versions/version_tree.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::versions {

// --- the live set ---

struct LiveSet::Table {
  // Keys of kWidth bytes (every storage key) live in one flat array; a control
  // byte per slot says empty (0) or holds 7 bits of the key's hash.
  static constexpr std::size_t kWidth = 32;
  // Must stay a power of two, because slots are picked with `h & mask`; doubling in grow() keeps
  // it so. With 1024 slots, 896 keys fit (896 * 8 = 7168 = 1024 * 7) and the insert after that
  // grows the table first.
  static constexpr std::size_t kInitialSlots = 1024;

  // Must not change once a key is stored: lookups and grow() recompute hashes with it, and a new
  // seed would send them to other slots.
  std::uint64_t seed = core::random_u64();
  // Slot count minus one, so `& mask` wraps an index without a division.
  std::size_t mask = kInitialSlots - 1;
  // Keys in the flat array alone; `other` keeps its own count and LiveSet::size() adds the two.
  std::size_t count = 0;
  std::vector<std::uint8_t> control = std::vector<std::uint8_t>(kInitialSlots, 0);
  // Slot i owns bytes i * 32 to i * 32 + 31. They mean something only while control[i] is not 0.
  std::vector<std::uint8_t> keys = std::vector<std::uint8_t>(kInitialSlots * kWidth);
  std::unordered_set<std::string> other;  // keys of any other length

  // Every step can be undone (a xor with the value's own upper bits, a multiplication by an odd
  // constant modulo 2^64), so two different inputs cannot give the same output.
  static std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
  }
  // Chains the key's four 8-byte words, each mixed together with the result so far, so the order
  // of the words counts. memcpy is used because `k` may point at any alignment.
  std::uint64_t hash(const std::uint8_t* k) const {
    std::uint64_t h = seed;
    for (std::size_t i = 0; i < kWidth; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, k + i, 8);
      h = mix(h ^ w);
    }
    return h;
  }
  // The high bit keeps a tag from being 0, which means empty. The other seven bits are the hash's
  // top ones, while the slot index uses the lowest, so keys crowding into the same slots still
  // tend to differ in tag. Example: h >> 57 = 5 gives 0x85.
  static std::uint8_t tag_of(std::uint64_t h) { return static_cast<std::uint8_t>(0x80 | (h >> 57)); }

  // Slot holding the key, or the empty slot where it would go.
  std::size_t find_slot(const std::uint8_t* k, std::uint64_t h, bool& found) const {
    const std::uint8_t tag = tag_of(h);
    // Linear probing with wrap-around. It ends only because some slot is empty, which the load
    // limit in insert() guarantees. Keys are not removed one by one, so the first empty slot
    // proves the key absent.
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const std::uint8_t c = control[i];
      if (c == 0) {
        found = false;
        return i;
      }
      // The tag spares most comparisons of 32 bytes, but equal tags prove nothing: the memcmp
      // decides.
      if (c == tag && std::memcmp(&keys[i * kWidth], k, kWidth) == 0) {
        found = true;
        return i;
      }
    }
  }

  // Doubles the table and places every key again, since a slot depends on `mask`. `count` stays as
  // it is. The old arrays live until the end, so both sizes are in memory for a while.
  void grow() {
    const std::size_t slots = (mask + 1) * 2;
    std::vector<std::uint8_t> old_control = std::move(control);
    std::vector<std::uint8_t> old_keys = std::move(keys);
    control.assign(slots, 0);
    keys.assign(slots * kWidth, 0);
    mask = slots - 1;
    for (std::size_t i = 0; i < old_control.size(); ++i) {
      if (old_control[i] == 0) continue;
      const std::uint8_t* k = &old_keys[i * kWidth];
      const std::uint64_t h = hash(k);
      bool found = false;
      const std::size_t at = find_slot(k, h, found);
      // The tag comes from the hash alone, which the new size does not change, so the old control
      // byte can be copied.
      control[at] = old_control[i];
      std::memcpy(&keys[at * kWidth], k, kWidth);
    }
  }
};

// These members are defined after Table because creating and destroying the owned table needs its
// complete type. A set that was moved from has given its table away and may only be destroyed or
// assigned to.
LiveSet::LiveSet() : table_(std::make_unique<Table>()) {}
LiveSet::~LiveSet() = default;
LiveSet::LiveSet(LiveSet&&) noexcept = default;
LiveSet& LiveSet::operator=(LiveSet&&) noexcept = default;

// Returns true when the key is new. The walks rely on this as their test for a first visit, so
// inserting a key ahead of its visit makes them skip what lies below it.
bool LiveSet::insert(core::ByteView key) {
  Table& t = *table_;
  if (key.size() != Table::kWidth) return t.other.emplace(reinterpret_cast<const char*>(key.data()), key.size()).second;
  // At most 7/8 full: probes stay short.
  if ((t.count + 1) * 8 > (t.mask + 1) * 7) t.grow();
  const std::uint64_t h = t.hash(key.data());
  bool found = false;
  // Looked up after a possible grow(), which would make an earlier slot number invalid.
  const std::size_t at = t.find_slot(key.data(), h, found);
  if (found) return false;
  t.control[at] = Table::tag_of(h);
  std::memcpy(&t.keys[at * Table::kWidth], key.data(), Table::kWidth);
  ++t.count;
  return true;
}

bool LiveSet::contains(core::ByteView key) const {
  const Table& t = *table_;
  if (key.size() != Table::kWidth) {
    return t.other.contains(std::string(reinterpret_cast<const char*>(key.data()), key.size()));
  }
  bool found = false;
  (void)t.find_slot(key.data(), t.hash(key.data()), found);
  return found;
}

std::size_t LiveSet::size() const { return table_->count + table_->other.size(); }

// --- results and small helpers ---

std::string GcResult::serialize() const {
  // The default nlohmann object sorts its keys, so the text is in alphabetical order whatever the
  // order of these lines. run_gc() parses this text again for the gc_completed event, so a renamed
  // field changes there too.
  nlohmann::json j = nlohmann::json::object();
  j["dry_run"] = dry_run;
  j["duration_ms"] = duration_ms;
  j["garbage_entries"] = garbage_entries;
  j["live_entries"] = live_entries;
  j["reclaimed_bytes"] = reclaimed_bytes;
  j["versions_scanned"] = versions_scanned;
  return j.dump();
}

// The prefix alone decides: any snapshot whose name starts with it falls under the limit that
// before_marking() applies. The order of the input is kept; sorting is left to the caller.
std::vector<std::string> filter_pre_gc_snapshots(const std::vector<SnapshotInfo>& snapshots) {
  std::vector<std::string> out;
  for (const SnapshotInfo& s : snapshots) {
    if (s.name.starts_with(kPreGcSnapshotPrefix)) out.push_back(s.name);
  }
  return out;
}

// Hashed with BLAKE3 whatever hash algorithm the engine uses, unlike the path keys, which take
// `alg`. The writer of the registry has to derive the same key, or gc_mark_tasks() looks in the
// wrong place.
core::Bytes task_registry_key() {
  core::Hash h = core::blake3(core::as_bytes(kTaskRegistryKeyText));
  return core::Bytes(h.begin(), h.end());
}

// The number is appended in decimal without padding: segment 12 hashes the prefix followed by
// "12".
core::Bytes task_registry_segment_key(std::uint64_t segment) {
  std::string text(kTaskRegistrySegmentPrefix);
  text += std::to_string(segment);
  core::Hash h = core::blake3(core::as_bytes(text));
  return core::Bytes(h.begin(), h.end());
}

core::Bytes task_record_key(std::string_view task_id) {
  std::string text(kTaskKeyPrefix);
  text += task_id;
  core::Hash h = core::blake3(core::as_bytes(text));
  return core::Bytes(h.begin(), h.end());
}

namespace {

using Clock = std::chrono::steady_clock;
using storage::StoredEntry;

constexpr std::uint8_t kFileRecordType = storage::code_of(storage::EntryType::FileRecord);
constexpr std::uint8_t kDirectoryType = storage::code_of(storage::EntryType::DirectoryIndex);
constexpr std::uint8_t kSnapshotType = storage::code_of(storage::EntryType::Snapshot);
constexpr std::uint8_t kForkType = storage::code_of(storage::EntryType::Fork);
constexpr std::uint8_t kSymlinkType = storage::code_of(storage::EntryType::Symlink);
// Kinds come from the index (KvLocation::kind()), the types above from an entry's header. They are
// separate enumerations, so a value of one must not be tested against a constant of the other.
constexpr std::uint8_t kChunkKind = static_cast<std::uint8_t>(kv::KvKind::Chunk);
constexpr std::uint8_t kDeletionKind = static_cast<std::uint8_t>(kv::KvKind::DeletionRecord);
constexpr std::uint8_t kSnapshotKind = static_cast<std::uint8_t>(kv::KvKind::Snapshot);
constexpr std::uint8_t kForkKind = static_cast<std::uint8_t>(kv::KvKind::Fork);
constexpr std::string_view kSystemRoots[] = {"/.zarndb-system", "/.zarndb-config"};
// Recheck passes while writers keep recording keys; what the last pass leaves
// undrained is kept by the sweep as recorded.
constexpr int kMaxRecheckPasses = 16;
// Work per temporary thread of the walk's reads and the sweep's header checks.
constexpr std::size_t kReadsPerThread = 1024;
// Larger than the share for reads: a worker here looks at headers and does not decode values.
constexpr std::size_t kHeadersPerThread = 4096;

std::string dur(Clock::duration d) {
  return format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

void timing_line(bool on, const std::string& line) {
  if (on) diagnostic_line(line);
}

// For debug lines. The position in the table is the type's code minus one, so type 3 gives
// "DirectoryIndex"; a new type needs both its name here and the wider range below.
std::string_view entry_type_name(std::uint8_t type) {
  static constexpr std::string_view kNames[] = {"Chunk", "FileRecord", "DirectoryIndex", "DeletionRecord",
                                                "Snapshot", "Void", "Fork", "Symlink"};
  if (type >= 1 && type <= 8) return kNames[type - 1];
  return "Unknown";
}

// At most 8 bytes, so 16 hex digits. The min() matters for shorter keys, since first() must not be
// asked for more than the view holds.
std::string short_hex(core::ByteView key) { return core::to_hex(key.first(std::min<std::size_t>(8, key.size()))); }

// The root is left out so that no double slash arises: "/" and "a" give "/a", "/a" and "b" give
// "/a/b". An empty parent, used where no path is known, also gives "/a".
std::string walk_child_path(std::string_view parent, std::string_view name) {
  std::string out;
  if (parent != "/") out = parent;
  out += '/';
  out += name;
  return out;
}

// True for an empty view as well. gc_mark() and recheck() use it to tell that HEAD names no root
// to walk.
bool all_zero(core::ByteView b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// Reads for marking, entries marked deleted too. A key the index holds as
// deleted may name bytes an earlier collection freed and a later write
// reused: a failed read of such a key counts as absent, not as damage.
core::Result<std::optional<StoredEntry>> read_for_mark(const storage::StorageEngine& engine, core::ByteView key) {
  auto read = engine.get_entry_including_deleted(key);
  if (read) return read;
  if (engine.is_marked_deleted(key)) {
    logging::debug(kGcLogTarget, "Unreadable entry of a deleted key taken as absent",
                   {logging::field("hash", short_hex(key)), logging::field("error", read.error().message())});
    return std::optional<StoredEntry>();
  }
  // Damage under a key that is not marked deleted must stop the run: going on without its children
  // would leave them unmarked, and the sweep would free them.
  return core::fail(read.error());
}

// A DirectoryIndex value of exactly H bytes links to the listing it names.
bool is_link(const StoredEntry& e, std::size_t H) {
  return e.header.entry_type == kDirectoryType && e.value.size() == H;
}

// Keys found by a worker of the walk, inserted into the live set afterwards
// on the marking thread (the set is not thread-safe).
struct KeyList {
  // Flat storage instead of one allocation per key. Three keys of 32 bytes give `ends` = 32, 64,
  // 96, and for_each() takes each end as the start of the next key.
  std::vector<std::uint8_t> bytes;  // the keys back to back
  std::vector<std::uint32_t> ends;  // where each ends in `bytes`
  // Named and shaped like LiveSet::insert, so the marking templates below can write to either one
  // as their `Sink`.
  void insert(core::ByteView k) {
    bytes.insert(bytes.end(), k.begin(), k.end());
    ends.push_back(static_cast<std::uint32_t>(bytes.size()));
  }
  template <class F>
  void for_each(F&& f) const {
    std::uint32_t begin = 0;
    for (std::uint32_t end : ends) {
      f(core::ByteView(bytes.data() + begin, end - begin));
      begin = end;
    }
  }
};

// Returns the entries of all leaves below `node`, in order, and records the key of every node it
// descends to. The key of `node` itself is not recorded: the caller knows it and must have done
// so.
template <class Sink>
core::Result<std::vector<tree::ChildEntry>> btree_children(const storage::StorageEngine& engine, core::ByteView node,
                                                           std::size_t H, Sink& live) {
  tree::BTreeNode decoded = ZARN_TRY(tree::btree_decode_node(node, H, 0));
  if (auto* leaf = std::get_if<tree::BTreeLeaf>(&decoded)) return std::move(leaf->entries);
  std::vector<tree::ChildEntry> out;
  for (const core::Bytes& child : std::get<tree::BTreeInternal>(decoded).children) {
    // Recorded before the read, so the key is kept even if its entry turns out to be absent.
    live.insert(child);
    std::optional<StoredEntry> entry = ZARN_TRY(read_for_mark(engine, child));
    // An absent node adds no entries and the others are still read; a node that cannot be read or
    // decoded ends the marking.
    if (!entry) continue;
    std::vector<tree::ChildEntry> below = ZARN_TRY(btree_children(engine, entry->value, H, live));
    out.insert(out.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
  }
  return out;
}

// The first byte of a listing tells its format: 0 or 1 is a B-tree node, anything higher a flat
// list. Only the B-tree form has nodes of its own to record in `live`.
template <class Sink>
core::Result<std::vector<tree::ChildEntry>> listing_children(const storage::StorageEngine& engine,
                                                             const StoredEntry& e, std::size_t H, Sink& live) {
  // An empty value is a directory without children. The test also has to come before value[0] is
  // looked at.
  if (e.value.empty()) return std::vector<tree::ChildEntry>{};
  if (e.value[0] < 2) return btree_children(engine, e.value, H, live);
  return tree::parse_child_entries(e.value, H, e.header.entry_version);
}

// Keeps everything a file consists of, with nothing left to visit: its chunks and the record under
// both its path key and its content key. The path comes from the record, not from the walk, so the
// result is right even when the caller passes no path.
template <class Sink>
core::Status mark_file_record(const StoredEntry& e, std::size_t H, std::uint16_t alg, Sink& live) {
  tree::FileRecord record = ZARN_TRY(tree::FileRecord::deserialize(e.value, H, e.header.entry_version));
  for (const core::Bytes& chunk : record.chunk_hashes) live.insert(chunk);
  const core::Bytes path_key = ZARN_TRY(tree::file_path_key(record.path, alg));
  const core::Bytes content_key = ZARN_TRY(tree::file_content_key(e.value, alg));
  live.insert(path_key);
  live.insert(content_key);
  return {};
}

// Unlike a file record, the value is not parsed for a path here, so the path key depends on the
// path the walk came by. The content key depends on the value alone.
template <class Sink>
core::Status mark_symlink(const StoredEntry& e, std::string_view path, std::uint16_t alg, Sink& live) {
  const core::Bytes path_key = ZARN_TRY(tree::symlink_path_key(path, alg));
  const core::Bytes content_key = ZARN_TRY(tree::symlink_content_key(e.value, alg));
  live.insert(path_key);
  live.insert(content_key);
  return {};
}

// The path travels with the hash because directory and symlink path keys are derived from it; the
// entries are looked up by hash.
struct FrontierItem {
  core::Bytes hash;
  std::string path;
};

// Reads one frontier item of the walk: the keys it keeps go to `keys`, the
// children to visit to `next`.
core::Status read_frontier_item(const storage::StorageEngine& engine, const FrontierItem& item, std::size_t H,
                                std::uint16_t alg, KeyList& keys, std::vector<FrontierItem>& next) {
  // Runs on worker threads, several at a time, so it may write only to its own `keys` and `next`.
  // The item's own hash is already in the live set, put there by mark_walk() before the read.
  std::optional<StoredEntry> entry = ZARN_TRY(engine.get_entry_including_deleted(item.hash));
  if (!entry) return {};
  if (is_link(*entry, H)) {
    // The target's key appears only inside the link, so it must be kept here. From here on `entry`
    // is the target, and the type tested below is the target's.
    keys.insert(entry->value);
    entry = ZARN_TRY(read_for_mark(engine, entry->value));
    if (!entry) return {};
  }
  switch (entry->header.entry_type) {
    case kFileRecordType: return mark_file_record(*entry, H, alg, keys);
    case kDirectoryType: {
      // Derived from the path it was reached by: the same listing found under two paths has two
      // directory keys, and both have to stay.
      const core::Bytes dir_key = ZARN_TRY(tree::dir_path_key(item.path, alg));
      keys.insert(dir_key);
      std::vector<tree::ChildEntry> children = ZARN_TRY(listing_children(engine, *entry, H, keys));
      for (tree::ChildEntry& child : children) {
        switch (child.entry_type) {
          // Types kept by key without a read. A chunk has nothing below it; the other codes here
          // are not followed from a listing.
          case 1: case 4: case 5: case 6: case 7: keys.insert(child.hash); break;
          case 2: case 3: case 8:
            // File records, directories and symlinks have more to mark. Their hashes must not go
            // into `keys`: the next level takes a key that is already live as visited and would
            // skip everything under it.
            next.push_back(FrontierItem{std::move(child.hash), walk_child_path(item.path, child.name)});
            break;
          // An unknown type ends the run rather than being skipped, since whatever it refers to
          // would stay unmarked and be swept.
          default: return core::fail(core::EngineError::invalid_entry_type(child.entry_type));
        }
      }
      return {};
    }
    case kSymlinkType: return mark_symlink(*entry, item.path, alg, keys);
    default: return {};
  }
}

// The breadth-first walk from the roots, one level at a time, each level's
// reads sorted by log offset.
core::Status mark_walk(const storage::StorageEngine& engine, std::vector<FrontierItem> frontier, std::size_t H,
                       std::uint16_t alg, bool timing, LiveSet& live) {
  std::uint64_t level = 0, entries_read = 0, leaves_skipped = 0;
  struct ReadItem {
    std::size_t index;
    std::uint64_t offset;
  };
  // Declared outside the loop so that its memory is reused from level to level.
  std::vector<ReadItem> reads;
  while (!frontier.empty()) {
    std::uint64_t dups = 0, leaves = 0, misses = 0;
    auto t = Clock::now();
    reads.clear();
    // One view serves all lookups of the level, so they see the same state of the index.
    std::shared_ptr<const kv::KvReadView> view = engine.kv_view();
    for (std::size_t i = 0; i < frontier.size(); ++i) {
      const FrontierItem& item = frontier[i];
      // Content shared between versions is read once. If HEAD and a snapshot have the same root,
      // the first level has frontier=2 and dups=1, and the tree is walked a single time.
      if (!live.insert(item.hash)) {
        // Met again at another path: that path's directory key stays too.
        const core::Bytes dir_key = ZARN_TRY(tree::dir_path_key(item.path, alg));
        live.insert(dir_key);
        ++dups;
        continue;
      }
      std::optional<kv::KvLocation> loc = view->locate(item.hash);
      if (!loc) {
        // Not in the index: the hash stays in the live set but there is nothing to read, and the
        // walk goes on.
        ++misses;
      } else if (loc->kind() == kChunkKind) {
        // The index already says it is a chunk, which refers to nothing, so its data is not read
        // from disk.
        ++leaves;
      } else {
        reads.push_back(ReadItem{i, loc->offset});
      }
    }
    view.reset();
    const auto dedup_time = Clock::now() - t;

    t = Clock::now();
    // Reading by rising offset moves forward through the log instead of jumping about in directory
    // order.
    std::stable_sort(reads.begin(), reads.end(), [](const ReadItem& a, const ReadItem& b) { return a.offset < b.offset; });
    const auto sort_time = Clock::now() - t;

    t = Clock::now();
    std::vector<FrontierItem> next;
    {
      // The level's reads in offset order, split into contiguous slices read
      // side by side; their findings are merged in slice order, so the next
      // frontier is the same as one thread would build.
      struct Slice {
        KeyList keys;
        std::vector<FrontierItem> next;
        core::Status status;
      };
      const std::size_t parts = kv::temporary_thread_count(reads.size(), kReadsPerThread);
      std::vector<Slice> slices(parts);
      kv::run_parts(parts, [&](std::size_t p) {
        Slice& slice = slices[p];
        try {
          // Multiplying before dividing makes the slices meet without gap or overlap. 2500 reads
          // in 3 parts give 0 to 833, 833 to 1666 and 1666 to 2500.
          const std::size_t end = reads.size() * (p + 1) / parts;
          // The status is part of the condition, so a slice stops at its first failure.
          for (std::size_t i = reads.size() * p / parts; i < end && slice.status; ++i) {
            slice.status = read_frontier_item(engine, frontier[reads[i].index], H, alg, slice.keys, slice.next);
          }
        } catch (const std::exception& e) {
          // An exception leaving a thread's function would end the process, so it is carried back
          // as a status.
          slice.status = core::fail(core::EngineError::io(e.what()));
        }
      });
      for (Slice& slice : slices) {
        // All workers are done here. The first failed slice in order decides the error; the keys
        // merged before it do no harm, as the caller gives up the whole marking.
        ZARN_TRY(slice.status);
        slice.keys.for_each([&](core::ByteView k) { live.insert(k); });
        next.insert(next.end(), std::make_move_iterator(slice.next.begin()), std::make_move_iterator(slice.next.end()));
      }
    }
    const auto read_time = Clock::now() - t;
    timing_line(timing, fmt::format("[gc-timing]   level {}: frontier={} → dedup {} (dups={} leaves_skip={} miss={}) → "
                                    "sort {} → read {} entries in {} → next={}",
                                    level, frontier.size(), dur(dedup_time), dups, leaves, misses, dur(sort_time),
                                    reads.size(), dur(read_time), next.size()));
    entries_read += reads.size();
    leaves_skipped += leaves;
    ++level;
    frontier = std::move(next);
  }
  timing_line(timing, fmt::format("[gc-timing]   bfs summary: {} levels, {} entries read from disk, {} leaves skipped",
                                  level, entries_read, leaves_skipped));
  return {};
}

// Marks what the keys recorded since the last drain reach, and the current
// HEAD, until a drain finds nothing or the pass limit is reached.
struct RecheckCounts {
  // Totals: run_gc() passes the same object to both of its rechecks.
  std::uint64_t passes = 0, keys = 0;
};

core::Status recheck(storage::StorageEngine& engine, std::size_t H, LiveSet& live, RecheckCounts& counts) {
  for (int pass = 0; pass < kMaxRecheckPasses; ++pass) {
    ++counts.passes;
    // HEAD is marked in each pass, also in the one that then drains nothing. An unchanged HEAD
    // costs one lookup, because its root is already live.
    const core::Bytes head = engine.head_hash();
    if (!all_zero(head)) ZARN_TRY(gc_mark_recursive(engine, head, "/", H, live));
    // Taking the keys out empties the recording, so a later pass sees just what was written after
    // this point.
    storage::KeySet written = engine.drain_gc_tracked();
    if (written.empty()) return {};
    counts.keys += written.size();
    // The recording holds bare keys, hence the empty path. What they reach by hash is marked all
    // the same, and file records bring their own path.
    for (const core::Bytes& key : written) ZARN_TRY(gc_mark_recursive(engine, key, "", H, live));
  }
  return {};
}

// The engine's counters as the tree keeps them: files, directories and
// symlinks of the live tree (each path once), and the sizes of its files.
struct LiveCounts {
  std::uint64_t files = 0, directories = 0, symlinks = 0, logical_bytes = 0;
};

// Resolves a directory's key to its listing, following a link of H bytes and asking the directory
// cache before the log. It uses get_entry() rather than the variant that includes deleted entries,
// since this is for counting the tree as it stands now.
core::Result<std::optional<StoredEntry>> read_listing(tree::TreeHandle tree, core::ByteView key, std::size_t H) {
  const storage::StorageEngine& engine = tree.engine();
  auto entry = ZARN_TRY(engine.get_entry(key));
  if (!entry || entry->value.size() != H) return entry;
  if (auto cached = tree.state().dir_cache.lookup(entry->value)) {
    entry->value = std::move(*cached);
    return entry;
  }
  return engine.get_entry(entry->value);
}

// The same split by first byte as listing_children(), but without recording node keys: nothing is
// marked during the count.
core::Result<std::vector<tree::ChildEntry>> live_children(const storage::StorageEngine& engine, const StoredEntry& e,
                                                          std::size_t H) {
  if (e.value.empty()) return std::vector<tree::ChildEntry>{};
  if (e.value[0] > 1) return tree::parse_child_entries(e.value, H, e.header.entry_version);
  return tree::btree_load_entries(e.value, engine, H, false);
}

// Walks the current tree from the directory key of "/", with an explicit stack instead of
// recursion. Listings alone are read, as they hold the name, type and size needed.
core::Result<LiveCounts> count_live(tree::TreeHandle tree) {
  const storage::StorageEngine& engine = tree.engine();
  const std::uint16_t alg = engine.hash_algorithm();
  const std::size_t H = storage::hash_length(alg);
  LiveCounts count;
  const core::Bytes root_key = ZARN_TRY(tree::dir_path_key("/", alg));
  auto root = ZARN_TRY(read_listing(tree, root_key, H));
  // A database without a root directory, or with an empty one, counts as zero everywhere. That is
  // a success, so the counters are set to 0.
  if (!root || root->value.empty()) return count;
  struct Pending {
    std::size_t depth;
    StoredEntry listing;
  };
  std::vector<Pending> stack;
  stack.push_back(Pending{0, std::move(*root)});
  while (!stack.empty()) {
    Pending dir = std::move(stack.back());
    stack.pop_back();
    std::vector<tree::ChildEntry> children = ZARN_TRY(live_children(engine, dir.listing, H));
    // One set per directory: a name that occurs twice in a listing counts once, by its first
    // entry.
    std::unordered_set<std::string> seen;
    for (tree::ChildEntry& child : children) {
      // A code outside 1 to 8 fails the whole count; recount_counters() then keeps the previous
      // figures instead of storing partial ones.
      if (child.entry_type < 1 || child.entry_type > 8) {
        return core::fail(core::EngineError::invalid_entry_type(child.entry_type));
      }
      // Valid types that are not part of the visible tree are passed over without being counted.
      if (child.entry_type != tree::kChildFile && child.entry_type != tree::kChildDirectory &&
          child.entry_type != tree::kChildSymlink) {
        continue;
      }
      if (!seen.insert(child.name).second) continue;
      if (child.entry_type == tree::kChildFile) {
        ++count.files;
        // The size is taken from the parent's listing, which saves reading every file record.
        count.logical_bytes += child.total_size;
        continue;
      }
      if (child.entry_type == tree::kChildSymlink) {
        ++count.symlinks;
        continue;
      }
      ++count.directories;
      // The root has depth 0. A directory at depth kMaxDirectoryDepth is still counted, but not
      // opened, which also bounds the walk.
      if (dir.depth + 1 >= tree::kMaxDirectoryDepth) continue;
      auto listing = ZARN_TRY(read_listing(tree, child.hash, H));
      if (!listing || listing->value.empty()) continue;
      stack.push_back(Pending{dir.depth + 1, std::move(*listing)});
    }
  }
  return count;
}

// Sets the counters from what is there rather than subtracting what the sweep removed. The tree's
// figures come from count_live(), the rest from the index and the list of free ranges.
void recount_counters(tree::TreeHandle tree) {
  using storage::Counter;
  storage::StorageEngine& engine = tree.engine();
  auto counters = engine.counters();
  if (!counters) return;
  // If the tree cannot be counted, these four keep their values; the counters below do not depend
  // on it and are set regardless.
  if (auto live = count_live(tree)) {
    counters->set(Counter::Files, live->files);
    counters->set(Counter::Directories, live->directories);
    counters->set(Counter::Symlinks, live->symlinks);
    counters->set(Counter::LogicalData, live->logical_bytes);
  } else {
    logging::warn(kGcLogTarget, "Live tree could not be counted after GC; file and directory counts kept",
                  {logging::field("error", live.error().message())});
  }
  std::shared_ptr<const kv::KvReadView> view = engine.kv_view();
  // One pass over the index for every kind counted.
  std::vector<std::uint64_t> chunk_offsets;
  std::uint64_t snapshots = 0, forks = 0;
  // Just offsets and tallies are taken during the pass. The header reads come afterwards, where
  // they can be shared among threads.
  view->for_each_live(std::nullopt, [&](core::ByteView, const kv::KvLocation& loc) {
    switch (loc.kind()) {
      case kChunkKind: chunk_offsets.push_back(loc.offset); break;
      case kSnapshotKind: ++snapshots; break;
      case kForkKind: ++forks; break;
      default: break;
    }
  });
  // A chunk's data is its header's value length (an entry placed in a free
  // range may be padded past it). Unreadable headers add nothing.
  const std::size_t parts = kv::temporary_thread_count(chunk_offsets.size(), kHeadersPerThread);
  std::vector<std::uint64_t> sums(parts, 0);
  kv::run_parts(parts, [&](std::size_t p) {
    const std::size_t end = chunk_offsets.size() * (p + 1) / parts;
    try {
      for (std::size_t i = chunk_offsets.size() * p / parts; i < end; ++i) {
        // Each worker adds to its own element, so no lock is needed; the sums are put together
        // after run_parts() returns.
        if (auto h = engine.read_entry_header_at(chunk_offsets[i])) sums[p] += h->value_length;
      }
    } catch (const std::exception&) {
      // A count, not a decision: what was summed stays.
    }
  });
  std::uint64_t chunk_bytes = 0;
  for (std::uint64_t s : sums) chunk_bytes += s;
  // Counts every live chunk in the index, including one whose header could not be read and which
  // adds no bytes.
  counters->set(Counter::Chunks, chunk_offsets.size());
  counters->set(Counter::ChunkData, chunk_bytes);
  counters->set(Counter::Snapshots, snapshots);
  counters->set(Counter::Forks, forks);
  const std::vector<storage::FreeRange> voids = engine.kv_status().voids;
  std::uint64_t void_bytes = 0;
  for (const auto& [offset, size] : voids) void_bytes += size;
  counters->set(Counter::VoidSpace, void_bytes);
  counters->set(Counter::VoidCount, voids.size());
}

// Takes the pre-GC snapshot, keeps the newest three, applies the retention.
void before_marking(tree::TreeHandle tree, const RequestContext& ctx, const GcOptions& options) {
  // Nothing in this function can stop the run: each failure is logged or passed over. It must come
  // before the roots are read, so that the new snapshot is marked and the content held only by
  // deleted ones can go in the same run.
  VersionManager vm(tree);
  // Whole seconds: a clock at 1700000000123 ms gives the suffix 1700000000.
  const std::string name = std::string(kPreGcSnapshotPrefix) + std::to_string(tree.engine().clock().now_ms() / 1000);
  if (auto created = vm.create_snapshot(ctx, name, {}); created) {
    logging::info(kGcLogTarget, fmt::format("Created pre-GC snapshot: {}", name));
  } else {
    logging::warn(kGcLogTarget,
                  fmt::format("Failed to create pre-GC snapshot: {}. Proceeding with GC anyway.",
                              created.error().message()));
  }

  if (auto snapshots = vm.list_snapshots()) {
    std::vector<std::string> names = filter_pre_gc_snapshots(*snapshots);
    // Text order equals age order because the suffixes have the same number of digits. Reversed,
    // the newest come first, so with three kept and five found, indexes 3 and 4 are deleted.
    std::sort(names.begin(), names.end());
    std::reverse(names.begin(), names.end());
    for (std::size_t i = kPreGcSnapshotsKept; i < names.size(); ++i) {
      if (auto s = vm.delete_snapshot(ctx, names[i]); !s) {
        logging::warn(kGcLogTarget,
                      fmt::format("Failed to delete old pre-GC snapshot {}: {}", names[i], s.error().message()));
      }
    }
  }

  const bool timing = gc_timing_enabled();
  const auto t = Clock::now();
  // Retention is a callback supplied by the caller; without one, no further snapshots are pruned.
  if (options.prune_expired_snapshots) {
    auto pruned = options.prune_expired_snapshots(tree, ctx);
    if (!pruned) {
      logging::warn(kGcLogTarget, fmt::format("Lifecycle retention pruning failed: {}", pruned.error().message()));
    } else if (!pruned->empty()) {
      logging::info(kGcLogTarget, "Lifecycle retention pruned snapshots",
                    {logging::field("pruned", pruned->size()),
                     logging::field("names", fmt::format("{}", fmt::join(*pruned, ",")))});
    }
  }
  timing_line(timing, fmt::format("[gc-timing] prune: {}", dur(Clock::now() - t)));
}

void emit_event(const RequestContext& ctx, const std::string& type, const nlohmann::json& payload) {
  // A context without an event bus is allowed and means that nobody is told.
  if (!ctx.event_bus) return;
  try {
    ctx.emit(type, payload.dump());
  } catch (...) {
    // Publication never fails the run.
  }
}

// One flag for the whole process, not one per database: while one engine is being collected, a run
// on another is refused too.
std::atomic<bool>& gc_running() {
  static std::atomic<bool> running{false};
  return running;
}

}  // namespace

// --- marking ---

core::Result<std::vector<tree::ChildEntry>> gc_mark_btree(const storage::StorageEngine& engine, core::ByteView node,
                                                          std::size_t H, LiveSet& live) {
  // The entry point for a LiveSet; the template behind it also serves the walk's workers with a
  // KeyList. As there, the key of `node` itself is left to the caller.
  return btree_children(engine, node, H, live);
}

// The files below kSyncPinsDir hold keys in hex, separated by white space. Each key is marked with
// everything it reaches, so pinned content stays even when no version refers to it any more.
core::Status gc_mark_sync_pins(const storage::StorageEngine& engine, std::size_t H, LiveSet& live) {
  VersionTree pins;
  collect_system_directory(engine, kSyncPinsDir, pins);
  for (const auto& [path, file] : pins.files) {
    std::string text;
    // The whole file is put together before it is split, since a key may be cut in two by a chunk
    // boundary.
    for (const core::Bytes& chunk : file.record.chunk_hashes) {
      std::optional<core::Bytes> content = ZARN_TRY(tree::read_chunk_content(engine, chunk, true));
      if (content) text.append(content->begin(), content->end());
    }
    std::size_t at = 0;
    while (at < text.size()) {
      // Without a further separator find_first_of() returns npos, and min() turns that into the
      // end of the text. "ab12\ncd" gives "ab12" (0 to 4), then "cd" (5 to 7), then `at` = 8 ends
      // the loop.
      const std::size_t end = std::min(text.find_first_of(" \t\r\n", at), text.size());
      if (end > at) {
        // A word that is not hex is passed over and the rest of the file still counts.
        if (auto key = core::from_hex(std::string_view(text).substr(at, end - at)); key && !key->empty()) {
          ZARN_TRY(gc_mark_recursive(engine, *key, "", H, live));
        }
      }
      at = end + 1;
    }
  }
  return {};
}

// Marks everything reachable from one key on the calling thread. It serves single starting points
// (recorded keys, HEAD in a recheck, pins, the system roots), while mark_walk() does the large
// first pass. With `live` already filled it stops wherever it meets marked content, so repeated
// calls cost little.
core::Status gc_mark_recursive(const storage::StorageEngine& engine, core::ByteView key, std::string_view path,
                               std::size_t H, LiveSet& live) {
  const bool debug = gc_debug_system_enabled();
  const std::uint16_t alg = engine.hash_algorithm();
  // Depth first in listing order, with an explicit stack: a deep tree cannot
  // exhaust the thread's stack.
  std::vector<FrontierItem> stack;
  stack.push_back(FrontierItem{core::Bytes(key.begin(), key.end()), std::string(path)});
  while (!stack.empty()) {
    FrontierItem item = std::move(stack.back());
    stack.pop_back();
    const std::string hex = short_hex(item.hash);
    // Already live means that its content was marked or is still on the stack, so nothing is lost
    // by stopping here.
    if (!live.insert(item.hash)) {
      if (debug) diagnostic_line(fmt::format("[gc-rec]   hash={} path={} already-live, skip", hex, item.path));
      continue;
    }
    std::optional<StoredEntry> entry = ZARN_TRY(read_for_mark(engine, item.hash));
    // The key stays live although nothing is stored under it, and the other items go on.
    if (!entry) {
      if (debug) diagnostic_line(fmt::format("[gc-rec]   hash={} path={} NOT-FOUND", hex, item.path));
      continue;
    }
    if (is_link(*entry, H)) {
      // The listing a link names is an entry of its own and would be swept if only the link were
      // kept.
      live.insert(entry->value);
      entry = ZARN_TRY(read_for_mark(engine, entry->value));
      if (!entry) continue;
    }
    if (debug) {
      diagnostic_line(fmt::format("[gc-rec]   hash={} path={} type={} value_len={}", hex, item.path,
                                  entry_type_name(entry->header.entry_type), entry->value.size()));
    }
    switch (entry->header.entry_type) {
      case kFileRecordType: ZARN_TRY(mark_file_record(*entry, H, alg, live)); break;
      case kSymlinkType: ZARN_TRY(mark_symlink(*entry, item.path, alg, live)); break;
      case kDirectoryType: {
        const core::Bytes dir_key = ZARN_TRY(engine.compute_hash(core::as_bytes("dir:" + item.path)));
        live.insert(dir_key);
        std::vector<tree::ChildEntry> children = ZARN_TRY(listing_children(engine, *entry, H, live));
        // Pushed last to first, because the stack hands out the newest item first: for a, b, c the
        // walk visits a, then all below it, then b. Children of all types are pushed; a chunk is
        // read and falls through to the default case.
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
          stack.push_back(FrontierItem{std::move(it->hash), walk_child_path(item.path, it->name)});
        }
        break;
      }
      // A version record written while the run marks names a root to keep;
      // one removed meanwhile does not.
      case kSnapshotType: {
        if (engine.is_marked_deleted(item.hash)) break;
        SnapshotInfo info = ZARN_TRY(SnapshotInfo::deserialize(entry->value, H, entry->header.entry_version));
        // The root is walked as "/", so the directory keys below it are derived from full paths
        // even when the record was reached with an empty one.
        stack.push_back(FrontierItem{std::move(info.root_hash), "/"});
        break;
      }
      case kForkType: {
        if (engine.is_marked_deleted(item.hash)) break;
        ForkInfo info = ZARN_TRY(ForkInfo::deserialize(entry->value, H, entry->header.entry_version));
        stack.push_back(FrontierItem{std::move(info.root_hash), "/"});
        break;
      }
      default: break;
    }
  }
  return {};
}

// A check that changes nothing: it walks the tree under `root` and returns one line for each
// problem, with the path it was found at. An empty result means that the walk met no gap.
std::vector<std::string> gc_missing_references(const storage::StorageEngine& engine, core::ByteView root) {
  const std::size_t H = storage::hash_length(engine.hash_algorithm());
  std::vector<std::string> missing;
  // Here the set just remembers what was visited; it has no link to the live set of a run.
  LiveSet seen;
  std::vector<FrontierItem> stack;
  stack.push_back(FrontierItem{core::Bytes(root.begin(), root.end()), "/"});
  // What cannot be read counts as missing: the walk goes on past it.
  auto read = [&](core::ByteView key, const std::string& path) -> std::optional<StoredEntry> {
    auto entry = read_for_mark(engine, key);
    if (!entry) missing.push_back(fmt::format("{}: entry {} unreadable ({})", path, short_hex(key), entry.error().message()));
    else if (!*entry) missing.push_back(fmt::format("{}: entry {} missing", path, short_hex(key)));
    // Absent and unreadable look the same to the caller, as the message has been added by then.
    return entry ? *entry : std::nullopt;
  };
  while (!stack.empty()) {
    FrontierItem item = std::move(stack.back());
    stack.pop_back();
    // Content used at several paths is reported once, under the first path that reaches it.
    if (!seen.insert(item.hash)) continue;
    std::optional<StoredEntry> entry = read(item.hash, item.path);
    if (entry && is_link(*entry, H)) entry = read(entry->value, item.path);
    if (!entry) continue;
    if (entry->header.entry_type == kFileRecordType) {
      auto record = tree::FileRecord::deserialize(entry->value, H, entry->header.entry_version);
      if (!record) {
        missing.push_back(fmt::format("{}: file record unreadable ({})", item.path, record.error().message()));
        continue;
      }
      // Chunks are looked up but not read, which keeps the check cheap: it proves that they are
      // present, not that their data is intact.
      for (const core::Bytes& chunk : record->chunk_hashes)
        if (!engine.has_entry(chunk)) missing.push_back(fmt::format("{}: chunk {} missing", item.path, short_hex(chunk)));
    } else if (entry->header.entry_type == kDirectoryType) {
      auto children = listing_children(engine, *entry, H, seen);
      if (!children) {
        missing.push_back(fmt::format("{}: listing unreadable ({})", item.path, children.error().message()));
        continue;
      }
      // Reversed for the stack, so that the messages come out in listing order.
      for (auto it = children->rbegin(); it != children->rend(); ++it)
        stack.push_back(FrontierItem{std::move(it->hash), walk_child_path(item.path, it->name)});
    }
  }
  return missing;
}

// Starts from the directory keys of the system roots, not from a version's root hash. A root that
// does not exist is skipped, but one that cannot be read ends the marking.
core::Status gc_mark_system(const storage::StorageEngine& engine, std::size_t H, LiveSet& live) {
  for (std::string_view root : kSystemRoots) {
    const core::Bytes key = ZARN_TRY(tree::dir_path_key(root, engine.hash_algorithm()));
    std::optional<StoredEntry> entry = ZARN_TRY(engine.get_entry_including_deleted(key));
    if (!entry) continue;
    ZARN_TRY(gc_mark_recursive(engine, key, root, H, live));
  }
  return {};
}

// Follows the task registry down by name: a JSON array of segment numbers, then in each segment a
// JSON array of task ids. For a registry [0,3] whose segment 3 is ["a"], it keeps the registry,
// both segment keys and the record of task "a".
core::Status gc_mark_tasks(const storage::StorageEngine& engine, LiveSet& live) {
  const core::Bytes registry = task_registry_key();
  // Kept before the read, so an empty or malformed registry does not cost the entry itself.
  live.insert(registry);
  std::optional<StoredEntry> entry = ZARN_TRY(engine.get_entry(registry));
  if (!entry) return {};
  // With `false` as the last argument a parse error throws nothing; it gives a discarded value,
  // which is not an array and ends the marking of tasks here.
  nlohmann::json segments = nlohmann::json::parse(entry->value.begin(), entry->value.end(), nullptr, false);
  if (!segments.is_array()) return {};
  for (const nlohmann::json& number : segments) {
    if (!number.is_number_unsigned()) continue;
    const core::Bytes key = task_registry_segment_key(number.get<std::uint64_t>());
    live.insert(key);
    std::optional<StoredEntry> segment = ZARN_TRY(engine.get_entry(key));
    if (!segment) continue;
    nlohmann::json ids = nlohmann::json::parse(segment->value.begin(), segment->value.end(), nullptr, false);
    if (!ids.is_array()) continue;
    for (const nlohmann::json& id : ids) {
      // The record is kept by its key and not read, so nothing it may mention is marked through
      // it.
      if (id.is_string()) live.insert(task_record_key(id.get_ref<const std::string&>()));
    }
  }
  return {};
}

// Builds the live set from every root: HEAD, snapshots and forks in one walk, then their records,
// the system directories, the pins, the tasks and the deletion records. The later steps profit
// from the walk, as they stop at content it has marked. Any failure gives up the set, since a
// partial one would let the sweep free entries in use.
core::Result<LiveSet> gc_mark(const storage::StorageEngine& engine) {
  const bool timing = gc_timing_enabled();
  const auto start = Clock::now();
  LiveSet live;
  const std::uint16_t alg = engine.hash_algorithm();
  const std::size_t H = storage::hash_length(alg);

  std::vector<FrontierItem> roots;
  const core::Bytes head = engine.head_hash();
  if (!all_zero(head)) roots.push_back(FrontierItem{head, "/"});
  // An unreadable list of versions must not pass for an empty one: their trees would then count as
  // garbage.
  std::vector<SnapshotInfo> snapshots = ZARN_TRY(read_snapshot_records(engine));
  std::vector<ForkInfo> forks = ZARN_TRY(read_fork_records(engine));
  for (const SnapshotInfo& s : snapshots) roots.push_back(FrontierItem{s.root_hash, "/"});
  for (const ForkInfo& f : forks) roots.push_back(FrontierItem{f.root_hash, "/"});
  timing_line(timing, fmt::format("[gc-timing] mark: {} roots ({} snapshots + {} forks + HEAD)", roots.size(),
                                  snapshots.size(), forks.size()));

  {
    const auto t = Clock::now();
    MemProfile profile = gc_mem_profile("mark.bfs");
    ZARN_TRY(mark_walk(engine, std::move(roots), H, alg, timing, live));
    profile.finish();
    timing_line(timing, fmt::format("[gc-timing] mark.bfs: {} (live={})", dur(Clock::now() - t), live.size()));
  }

  // The walk keeps what a record's root hash names, but not the record. Without these keys the
  // trees would survive while the snapshots and forks themselves were swept.
  for (const SnapshotInfo& s : snapshots) {
    const core::Bytes key = ZARN_TRY(tree::snapshot_key(s.name, alg));
    live.insert(key);
  }
  for (const ForkInfo& f : forks) {
    const core::Bytes key = ZARN_TRY(tree::fork_key(f.name, alg));
    live.insert(key);
  }

  auto t = Clock::now();
  ZARN_TRY(gc_mark_system(engine, H, live));
  timing_line(timing, fmt::format("[gc-timing] mark.system: {}", dur(Clock::now() - t)));

  ZARN_TRY(gc_mark_sync_pins(engine, H, live));

  t = Clock::now();
  ZARN_TRY(gc_mark_tasks(engine, live));
  timing_line(timing, fmt::format("[gc-timing] mark.tasks: {}", dur(Clock::now() - t)));

  {
    t = Clock::now();
    MemProfile profile = gc_mem_profile("mark.deletion-pass");
    std::uint64_t listed = 0, deletions = 0;
    // No tree refers to deletion records, so they are found by their kind in a pass over the whole
    // index and kept without condition.
    engine.kv_view()->for_each_entry(std::nullopt, [&](core::ByteView key, const kv::KvLocation& loc) {
      ++listed;
      if (loc.kind() != kDeletionKind) return;
      live.insert(key);
      ++deletions;
    });
    profile.finish();
    timing_line(timing, fmt::format("[gc-timing] mark.deletion-pass: {} (kv_entries={}, deletions={})",
                                    dur(Clock::now() - t), listed, deletions));
  }

  timing_line(timing, fmt::format("[gc-timing] mark TOTAL: {} (live={})", dur(Clock::now() - start), live.size()));
  return live;
}

// --- sweep ---

core::Result<SweepResult> gc_sweep(storage::StorageEngine& engine, const LiveSet& live, bool dry_run) {
  // Works in stages: list what is not live, check each header against the index, drop what moved,
  // then hand the rest to the engine. Every check comes before the first removal.
  const bool timing = gc_timing_enabled();
  SweepResult result;
  // Keys recorded by the tracking are left to the removal, which looks at the
  // recording again under the writer lock; listing them here costs a lock each.
  std::vector<storage::StorageEngine::GcCandidate> candidates;
  engine.kv_view()->for_each_entry(std::nullopt, [&](core::ByteView key, const kv::KvLocation& loc) {
    if (live.contains(key)) return;
    if (loc.deleted()) {
      // Never freed (a lookup no longer finds it, so the removal could not
      // confirm it), and its bytes may already be reused: counted from the
      // index alone.
      if (dry_run) {
        // A real run does not count these, so a dry run can report more than a run at the same
        // moment would free.
        ++result.garbage_entries;
        result.reclaimed_bytes += loc.total_length;
      }
      return;
    }
    // Offset and length are noted as they are now; the later steps compare against them to notice
    // an entry that was moved or rewritten.
    candidates.push_back({core::Bytes(key.begin(), key.end()), loc.offset, loc.total_length});
  });

  // Each candidate's header must be where the index says, of the length it says.
  // A candidate the index no longer places where it was listed was moved since
  // (an online expansion of the index block relocates the log's first entries)
  // or written again: it is left for a later run, as the removal would leave it.
  const std::size_t parts = kv::temporary_thread_count(candidates.size(), kHeadersPerThread);
  std::vector<core::Status> checked(parts);
  // char rather than bool: vector<bool> packs eight flags into a byte, and workers writing
  // neighbouring flags would race.
  std::vector<char> moved(candidates.size(), 0);
  const auto listed_there = [&](const storage::StorageEngine::GcCandidate& c) {
    // A fresh view for each question, because the one used for the listing would still show the
    // old place.
    const std::optional<kv::KvLocation> now = engine.kv_view()->locate_including_deleted(c.key);
    return now && now->offset == c.offset && now->total_length == c.total_length;
  };
  kv::run_parts(parts, [&](std::size_t p) {
    try {
      const std::size_t end = candidates.size() * (p + 1) / parts;
      for (std::size_t i = candidates.size() * p / parts; i < end; ++i) {
        const auto& c = candidates[i];
        auto header = engine.read_entry_header_at(c.offset);
        // The index is asked again only when the header does not fit. Listed at offset 4096 with
        // 200 bytes, header says 120: if the index now says 9000, the entry has moved; if it still
        // says 4096 and 200, the log is damaged.
        if ((!header || header->total_length != c.total_length) && !listed_there(c)) {
          moved[i] = 1;
          continue;
        }
        if (!header) {
          checked[p] = core::fail(header.error());
          return;
        }
        if (header->total_length != c.total_length) {
          checked[p] = core::fail(core::EngineError::corrupt(
              c.offset, fmt::format("entry at offset {} is {} bytes long, the index says {}", c.offset,
                                    header->total_length, c.total_length)));
          return;
        }
      }
    } catch (const std::exception& e) {
      checked[p] = core::fail(core::EngineError::io(e.what()));
    }
  });
  // Damage found by any worker ends the sweep here, with nothing removed yet.
  for (const core::Status& s : checked) ZARN_TRY(s);
  {
    // Closes the gaps in place and keeps the order: with flags 0, 1, 0 the third candidate moves
    // to index 1 and two remain. The test against `i` avoids moving an element onto itself.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (moved[i] != 0) continue;
      if (kept != i) candidates[kept] = std::move(candidates[i]);
      ++kept;
    }
    candidates.resize(kept);
  }
  for (const auto& c : candidates) {
    ++result.garbage_entries;
    result.reclaimed_bytes += c.total_length;
  }
  if (dry_run) return result;
  if (candidates.empty()) return SweepResult{};

  // The engine checks the candidates once more and may keep some of them. The list is given away
  // and must not be used after this call.
  storage::StorageEngine::GcRemoval removal = ZARN_TRY(engine.remove_gc_keys(std::move(candidates)));
  // The removal itself has succeeded at this point, so a failed flush is reported and does not
  // fail the run.
  if (removal.hot_tail_error) {
    logging::warn(kGcLogTarget,
                  fmt::format("Hot tail flush after GC sweep failed: {}", removal.hot_tail_error->message()));
  }
  timing_line(timing, fmt::format("[gc-timing]   sweep.reverify: {} (kept {} of {})", dur(removal.reverify),
                                  removal.removed, removal.candidates));
  timing_line(timing, fmt::format("[gc-timing]   sweep.kv_remove: {}", dur(removal.kv_remove)));
  timing_line(timing, fmt::format("[gc-timing]   sweep.void_register: {} ({} voids)", dur(removal.void_register),
                                  removal.ranges));
  timing_line(timing, fmt::format("[gc-timing]   sweep.hot_tail_flush: {}", dur(removal.hot_tail_flush)));
  // Taken from the removal, not from the candidates counted above, since some of those may have
  // been kept.
  return SweepResult{removal.removed, removal.removed_bytes};
}

// --- the run ---

core::Result<GcResult> run_gc(tree::TreeHandle tree, const RequestContext& ctx, bool dry_run,
                              const GcOptions& options) {
  storage::StorageEngine& engine = tree.engine();
  const auto start = Clock::now();
  // exchange() sets the flag and returns its old value in one step, so of two callers at the same
  // time just one sees false.
  if (gc_running().exchange(true)) return core::fail(core::EngineError::invalid_input(std::string(kGcAlreadyRunning)));
  // Created after the test, so a refused call does not clear the flag of the run in progress. It
  // covers every return below.
  struct RunningGuard {
    ~RunningGuard() { gc_running().store(false); }
  } running_guard;

  emit_event(ctx, "gc_started", nlohmann::json{{"dry_run", dry_run}});

  // Declared after running_guard and therefore destroyed before it: the tracking has ended by the
  // time another run can start. In a dry run `engine` stays null and nothing is ended.
  struct TrackingGuard {
    storage::StorageEngine* engine = nullptr;
    ~TrackingGuard() {
      if (engine) engine->end_gc_tracking();
    }
  } tracking;
  if (!dry_run) {
    // Has to come before any marking. A key written after its place in the tree was walked is
    // known only through this recording; without it the sweep would take the key for garbage.
    engine.begin_gc_tracking();
    tracking.engine = &engine;
    before_marking(tree, ctx, options);
  }

  // Read for the counts in the result; gc_mark() reads the records again for its roots.
  const std::vector<SnapshotInfo> snapshot_list = ZARN_TRY(read_snapshot_records(engine));
  const std::vector<ForkInfo> fork_list = ZARN_TRY(read_fork_records(engine));
  const std::size_t snapshot_count = snapshot_list.size();
  const std::size_t fork_count = fork_list.size();
  const std::size_t H = storage::hash_length(engine.hash_algorithm());

  MemProfile mark_profile = gc_mem_profile("mark");
  LiveSet live = ZARN_TRY(gc_mark(engine));
  mark_profile.finish();

  // Held from the last recheck to the end of the removal, so that no tree
  // operation links an entry between being rechecked and being freed.
  std::optional<tree::TreeWriterLock> tree_lock;
  // A dry run frees nothing, so it goes without tracking, recheck and lock. Entries written while
  // it marks may appear in its figures.
  if (!dry_run) {
    const auto t = Clock::now();
    RecheckCounts counts;
    MemProfile profile = gc_mem_profile("recheck-drain");
    // The first recheck runs without the lock and takes the bulk of the recorded keys while
    // writers go on, so that little is left for the one that blocks them.
    ZARN_TRY(recheck(engine, H, live, counts));
    // Tree operations begun before the tracking made their existence checks
    // unrecorded: their writes must be in before the last recheck.
    engine.wait_for_transactions_before_gc_tracking();
    tree_lock.emplace(tree.state().writer_mutex);
    ZARN_TRY(recheck(engine, H, live, counts));
    profile.finish();
    timing_line(gc_timing_enabled(), fmt::format("[gc-timing] recheck: {} (passes={}, keys={}, live={})",
                                                 dur(Clock::now() - t), counts.passes, counts.keys, live.size()));
  }

  const auto sweep_start = Clock::now();
  MemProfile sweep_profile = gc_mem_profile("sweep");
  SweepResult swept = ZARN_TRY(gc_sweep(engine, live, dry_run));
  sweep_profile.finish();
  // Released before the recount, so that tree writers do not have to wait for a pass over the tree
  // and the index.
  tree_lock.reset();
  timing_line(gc_timing_enabled(), fmt::format("[gc-timing] sweep: {} (garbage={}, reclaimed_bytes={})",
                                               dur(Clock::now() - sweep_start), swept.garbage_entries,
                                               swept.reclaimed_bytes));

  if (!dry_run) {
    const auto t = Clock::now();
    recount_counters(tree);
    timing_line(gc_timing_enabled(), fmt::format("[gc-timing] counters: {}", dur(Clock::now() - t)));
  }

  GcResult result;
  // The 1 stands for HEAD and is added even when HEAD names no root: 4 snapshots and 1 fork give
  // 6.
  result.versions_scanned = snapshot_count + fork_count + 1;
  // Counts keys, not stored entries: path and content keys are derived and inserted whether or not
  // something is stored under them.
  result.live_entries = live.size();
  result.garbage_entries = swept.garbage_entries;
  result.reclaimed_bytes = swept.reclaimed_bytes;
  result.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  result.dry_run = dry_run;
  // Sent on success alone. A run that fails returns earlier, so gc_started may be left without
  // this counterpart.
  emit_event(ctx, "gc_completed", nlohmann::json::parse(result.serialize()));
  return result;
}

}  // namespace zarndb::versions
