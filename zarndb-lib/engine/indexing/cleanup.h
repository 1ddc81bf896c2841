#pragma once
// Index cleanup: deleted (and renamed-away) files leave the field indexes in
// the background. Request handlers queue paths through the sender without
// waiting; one worker thread cuts them into batches (at most 100 paths, or
// what arrived before 50 ms passed without a new one) and cleans each batch:
// every index of a path's parent directory, and of the directory whose
// configuration governs it, is loaded once per batch, loses all the batch's
// files, and is saved once when it changed.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zarndb-lib/core/thread_annotations.h"
#include "zarndb-lib/engine/indexing/index_locks.h"
#include "zarndb-lib/engine/system/system_handle.h"

namespace zarndb::indexing {

inline constexpr std::size_t kCleanupBatchLimit = 100;
inline constexpr std::chrono::milliseconds kCleanupQuietWindow{50};

// The cleanup of one batch; failures are logged or skipped, never returned.
void cleanup_indexes_for_paths(system::SystemHandle system, IndexLocks& locks, const std::vector<std::string>& paths);

class CleanupChannel;

// The sending end, copied into every request's state. A default-made sender
// (no worker) drops every path.
class IndexCleanupSender {
 public:
  IndexCleanupSender() = default;
  explicit IndexCleanupSender(std::shared_ptr<CleanupChannel> channel) : channel_(std::move(channel)) {}
  // Queues the path and returns at once; dropped when the worker has stopped.
  void notify(std::string path) const;

 private:
  std::shared_ptr<CleanupChannel> channel_;
};

// The worker: started by spawn_index_cleanup, stopped (the batch being
// collected dropped, the one being cleaned finished) when destroyed.
class IndexCleanupWorker {
 public:
  IndexCleanupWorker(system::SystemHandle system, std::shared_ptr<IndexLocks> locks, std::shared_ptr<void> keep_alive);
  ~IndexCleanupWorker();
  IndexCleanupWorker(const IndexCleanupWorker&) = delete;
  IndexCleanupWorker& operator=(const IndexCleanupWorker&) = delete;

  IndexCleanupSender sender() const { return IndexCleanupSender(channel_); }

 private:
  void run();

  system::SystemHandle system_;
  std::shared_ptr<IndexLocks> locks_;
  std::shared_ptr<void> keep_alive_;  // what keeps `system_` open
  std::shared_ptr<CleanupChannel> channel_;
  std::thread thread_;
};

// `keep_alive` owns the database behind `system` for as long as the worker runs.
std::shared_ptr<IndexCleanupWorker> spawn_index_cleanup(system::SystemHandle system, std::shared_ptr<IndexLocks> locks,
                                                        std::shared_ptr<void> keep_alive);

}  // namespace zarndb::indexing
