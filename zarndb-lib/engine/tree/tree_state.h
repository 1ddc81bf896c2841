#pragma once
// What the tree keeps for one open database beside its engine, and the handle
// through which every tree operation reaches both.
//
// The per-database object above the engine (database::Database) owns one
// TreeState per open database; the tree and the layers above it receive a
// TreeHandle and never name that owner. A TreeHandle is two pointers, copied
// freely, and valid while its database is open.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/core/thread_annotations.h"
#include "zarndb-lib/engine/tree/dir_cache.h"
#include "zarndb-lib/engine/tree/recent_chunks.h"

namespace zarndb::storage {
class StorageEngine;
}

namespace zarndb::tree {

class TreeHandle;

// Held by the tree from reading a parent listing until the new listings and
// HEAD are written, so that concurrent tree writers never lose a sibling.
// Recursive: tree operations nest. Lock order: taken before any engine lock,
// never while one is held.
using TreeWriterMutex = core::RecursiveMutex;
using TreeWriterLock = core::RecursiveLock;

// The automatic snapshot before deletes: the function that takes it (the
// versions layer installs it when the database opens; absent until then) and
// the time of the last one taken.
class AutoSnapshotSlot {
 public:
  // Makes a snapshot of HEAD with the given name and metadata type "auto", as
  // user "system".
  using Fn = std::function<core::Status(TreeHandle tree, const std::string& name)>;

  void install(Fn fn) {
    core::MutexLock lock(mu_);
    fn_ = std::move(fn);
  }
  Fn function() const {
    core::MutexLock lock(mu_);
    return fn_;
  }
  // Milliseconds since the epoch; 0 = none yet. Kept in memory only.
  std::atomic<std::int64_t>& last_taken_ms() { return last_taken_ms_; }

 private:
  mutable core::Mutex mu_;
  Fn fn_ GUARDED_BY(mu_);
  std::atomic<std::int64_t> last_taken_ms_{0};
};

struct PendingVersion;

struct TreeState {
  TreeState();
  TreeState(const TreeState&) = delete;
  TreeState& operator=(const TreeState&) = delete;

  TreeWriterMutex writer_mutex;
  // File versions waiting to be written, in the order their writers queued
  // them: one writer at a time takes the tree-writer mutex and writes a run of
  // them with one rewrite of each directory they share (store.cpp). Taken
  // after the tree-writer mutex or alone.
  core::Mutex version_queue_mu;
  std::deque<PendingVersion*> version_queue GUARDED_BY(version_queue_mu);
  bool run_writing GUARDED_BY(version_queue_mu) = false;  // a writer is writing a run
  DirCache dir_cache;  // locks itself
  AutoSnapshotSlot auto_snapshot;
  RecentChunks recent_chunks;  // locks itself
};

class TreeHandle {
 public:
  TreeHandle(storage::StorageEngine& engine, TreeState& state) : engine_(&engine), state_(&state) {}

  storage::StorageEngine& engine() const { return *engine_; }
  TreeState& state() const { return *state_; }

 private:
  storage::StorageEngine* engine_;
  TreeState* state_;
};

}  // namespace zarndb::tree
