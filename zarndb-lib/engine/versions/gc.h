#pragma once
// Garbage collection: marks every key that HEAD, a live snapshot or fork, the
// two system trees, the task records or a deletion record reaches, and turns
// the log entries of every other indexed key into free ranges.
//
// Writers keep running while a collection marks. The engine records every key
// written, and every key a lookup finds present, from the start of a real run;
// the run marks what those keys reach until nothing new was recorded. For the
// sweep itself the run waits until every tree operation older than the
// recording has ended, then holds the tree-writer mutex from its last recheck
// to the end of the index removal, and the removal (under the writer lock)
// keeps every key recorded or rewritten meanwhile. So an entry a tree
// operation wrote, or found and linked instead of writing it again, is never
// freed; nor is one written into a free range or appended during the sweep.
//
// One collection at a time per process: a second caller gets InvalidInput
// "Garbage collection is already running" at once. Synchronous and blocking;
// run it on a thread that may block.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/tree/binary_utils.h"
#include "zarndb-lib/engine/versions/version_manager.h"

namespace zarndb::storage {
class StorageEngine;
}

namespace zarndb::versions {

inline constexpr std::string_view kGcLogTarget = "zarndb::engine::gc";
inline constexpr std::string_view kPreGcSnapshotPrefix = "_zarndb_pre_gc_";
inline constexpr std::size_t kPreGcSnapshotsKept = 3;
inline constexpr std::string_view kGcAlreadyRunning = "Garbage collection is already running";
// The task queue's keys: BLAKE3 digests whatever the database's algorithm.
inline constexpr std::string_view kTaskRegistryKeyText = "::zarndb:task:_registry";
inline constexpr std::string_view kTaskKeyPrefix = "::zarndb:task:";
// The registry is kept in segments so that queueing rewrites a bounded amount:
// the registry key holds the segment numbers in queue order (a compact JSON
// array of integers), each segment the ids it lists in queue order (a compact
// JSON array of strings) under the key of this prefix and its number.
inline constexpr std::string_view kTaskRegistrySegmentPrefix = "::zarndb:task:_registry:";

// The keys that survive a sweep: a hash set of byte strings, open addressing
// over one flat table (keys of the common length inline, others aside).
// Not thread-safe.
class LiveSet {
 public:
  LiveSet();
  ~LiveSet();
  LiveSet(LiveSet&&) noexcept;
  LiveSet& operator=(LiveSet&&) noexcept;
  LiveSet(const LiveSet&) = delete;
  LiveSet& operator=(const LiveSet&) = delete;

  // True when the key was not in the set yet.
  bool insert(core::ByteView key);
  bool contains(core::ByteView key) const;
  std::size_t size() const;

  struct Table;

 private:
  std::unique_ptr<Table> table_;
};

struct GcResult {
  std::uint64_t versions_scanned = 0;  // live snapshots + live forks + 1 (HEAD)
  std::uint64_t live_entries = 0;      // keys in the live set
  std::uint64_t garbage_entries = 0;   // keys swept (dry run: that would be)
  std::uint64_t reclaimed_bytes = 0;   // their entries' total lengths
  std::uint64_t duration_ms = 0;
  bool dry_run = false;

  // Compact JSON object with the six fields, keys in byte order.
  std::string serialize() const;
  friend bool operator==(const GcResult&, const GcResult&) = default;
};

// The snapshot retention of the lifecycle configuration: the names it
// deleted. It never deletes a name beginning "_zarndb_"; supplied by the
// layer that owns the configuration.
using PruneSnapshotsFn =
    std::function<core::Result<std::vector<std::string>>(tree::TreeHandle, const RequestContext&)>;

struct GcOptions {
  PruneSnapshotsFn prune_expired_snapshots;  // absent: no retention step
};

// One collection. A dry run counts what a real run would free and changes
// nothing: no snapshot, no tracking, no index entry, no free range, no counter.
// A real run takes a pre-GC snapshot of HEAD first and keeps the newest three
// of them; afterwards the counters of files, directories, symlinks, chunks,
// snapshots, forks, logical and chunk bytes and free space are recounted.
[[nodiscard]] core::Result<GcResult> run_gc(tree::TreeHandle tree, const RequestContext& ctx, bool dry_run,
                                            const GcOptions& options = {});

// --- marking ---
// Everything reachable (see the header comment); reads only.
[[nodiscard]] core::Result<LiveSet> gc_mark(const storage::StorageEngine& engine);
// Adds `key` and everything it reaches, depth first; `path` is where the walk
// met it (empty: unknown, children then get "/" + name). Snapshot and fork
// records lead to their roots.
[[nodiscard]] core::Status gc_mark_recursive(const storage::StorageEngine& engine, core::ByteView key,
                                             std::string_view path, std::size_t H, LiveSet& live);
// The walk of gc_mark_recursive from a version root, reporting what it
// names and the log lacks or cannot read: one "{path}: ..." line each.
std::vector<std::string> gc_missing_references(const storage::StorageEngine& engine, core::ByteView root);
// The current /.zarndb-system and /.zarndb-config trees, through their directory keys.
[[nodiscard]] core::Status gc_mark_system(const storage::StorageEngine& engine, std::size_t H, LiveSet& live);
// Replication's pins: every file below kSyncPinsDir holds keys in hex,
// separated by white space (version roots a puller's cursor names, file
// records a conflict record names); each is marked with what it reaches.
inline constexpr std::string_view kSyncPinsDir = "/.zarndb-system/sync-pins";
[[nodiscard]] core::Status gc_mark_sync_pins(const storage::StorageEngine& engine, std::size_t H, LiveSet& live);
// The task registry, its segments and every task record they name.
[[nodiscard]] core::Status gc_mark_tasks(const storage::StorageEngine& engine, LiveSet& live);
// The children of a B-tree listing in tree order; every node key below the
// root is added.
[[nodiscard]] core::Result<std::vector<tree::ChildEntry>> gc_mark_btree(const storage::StorageEngine& engine,
                                                                        core::ByteView node, std::size_t H,
                                                                        LiveSet& live);

// --- sweep ---
struct SweepResult {
  std::uint64_t garbage_entries = 0;
  std::uint64_t reclaimed_bytes = 0;
};
// Every indexed key outside `live`: counted (dry run), or, in a real run,
// removed from the index with its range freed unless it was recorded by the
// tracking, rewritten or deleted since. Keys the index holds as deleted are
// counted by a dry run and never freed.
[[nodiscard]] core::Result<SweepResult> gc_sweep(storage::StorageEngine& engine, const LiveSet& live, bool dry_run);

// Names beginning "_zarndb_pre_gc_", in list order.
std::vector<std::string> filter_pre_gc_snapshots(const std::vector<SnapshotInfo>& snapshots);

core::Bytes task_registry_key();
core::Bytes task_record_key(std::string_view task_id);
core::Bytes task_registry_segment_key(std::uint64_t segment);

}  // namespace zarndb::versions
