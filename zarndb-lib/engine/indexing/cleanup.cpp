/*
 * Takes removed files out of the field indexes on a background thread. Paths go from
 * IndexCleanupSender into a shared CleanupChannel, which the worker drains in batches; each batch
 * is grouped by directory, and clean_directory then rewrites the affected index files under that
 * directory's lock. The channel's mutex covers only the queue and the closed flag, so senders do
 * not wait for index work.
 */
#include "zarndb-lib/engine/indexing/cleanup.h"

#include <fmt/format.h>

#include <map>

#include "zarndb-lib/engine/indexing/index_config.h"
#include "zarndb-lib/engine/indexing/index_store.h"
#include "zarndb-lib/engine/storage/path_keys.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::indexing {

namespace {

constexpr std::string_view kLogTarget = "zarndb::engine::index_cleanup";

// Every index file of `dir` loses the files; each is saved once, under the
// name it was read from, and only when something went.
void clean_directory(const IndexStore& store, IndexLocks& locks, const std::string& dir, const HashSet& keys,
                     bool ancestor) {
  // The local shared_ptr is declared before the lock, so the mutex outlives it. The lock spans
  // load, removal and save, so another holder of the same lock cannot change an index in between
  // and have its change overwritten.
  const std::shared_ptr<core::Mutex> mutex = locks.for_directory(dir);
  core::MutexLock lock(*mutex);
  auto stems = store.list_index_files(dir);
  if (!stems) return;
  for (const std::string& stem : *stems) {
    const std::string path = index_folder_path(dir) + "/" + stem + ".idx";
    auto loaded = store.load_path(path);
    // A failed load or an empty result skips this index only; the others are still cleaned.
    if (!loaded || !*loaded) continue;
    if (!(*loaded)->remove_all(keys)) continue;
    if (auto saved = store.save_index_to(path, **loaded); !saved) {
      logging::warn(kLogTarget, fmt::format("Index cleanup: failed to save {}index '{}' at '{}': {}",
                                            ancestor ? "ancestor " : "", stem, dir, saved.error().message()));
    }
  }
}

}  // namespace

void cleanup_indexes_for_paths(system::SystemHandle system, IndexLocks& locks, const std::vector<std::string>& paths) {
  const IndexStore store(system);
  const std::uint16_t algorithm = tree::DirectoryOps(system).hash_algorithm();
  // Directory -> the batch's files to drop there, and whether it is the
  // parent of one of them (else only a governing ancestor).
  struct Target {
    HashSet keys;
    bool parent = false;
  };
  // Merging paths that share a directory means it is locked and its indexes loaded once for the
  // whole batch.
  std::map<std::string, Target> targets;
  for (const std::string& path : paths) {
    const std::string normalized = tree::normalize_path(path);
    const std::string parent = tree::parent_path(normalized).value_or("/");
    auto key = storage::file_path_key(normalized, algorithm);
    if (!key) {
      logging::warn(kLogTarget,
                    fmt::format("Index cleanup: failed to hash path '{}': {}", path, key.error().message()));
      continue;
    }
    Target& own = targets[parent];
    own.keys.insert(*key);
    own.parent = true;
    auto config = resolve_index_config(system, normalized);
    // A file /a/b/c.txt governed by /a is queued under both /a/b and /a. `parent` is not touched
    // here, so it stays true if /a is also the parent of another path; it affects only the log
    // wording.
    if (config && *config && (*config)->directory != parent) targets[(*config)->directory].keys.insert(*key);
  }
  for (const auto& [dir, target] : targets) clean_directory(store, locks, dir, target.keys, !target.parent);
  if (!paths.empty()) logging::debug(kLogTarget, fmt::format("Index cleanup: processed {} paths", paths.size()));
}

// Queue between many senders and the one worker. It has no size limit, and once closed it never
// reopens.
class CleanupChannel {
 public:
  void push(std::string path) {
    {
      core::MutexLock lock(mu_);
      if (closed_) return;
      queue_.push_back(std::move(path));
    }
    // Signalled after the lock is released, so the woken worker does not block on it at once.
    ready_.notify_one();
  }
  void close() {
    {
      core::MutexLock lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  // The next batch; empty once the channel is closed.
  std::vector<std::string> next_batch() {
    std::vector<std::string> batch;
    core::MutexLock lock(mu_);
    // The first path is awaited without a time limit; the quiet window matters only once a batch
    // has begun.
    ready_.wait(lock, [&]() REQUIRES(mu_) { return closed_ || !queue_.empty(); });
    while (!closed_ && batch.size() < kCleanupBatchLimit) {
      if (queue_.empty()) {
        // The quiet window counts afresh after every path.
        if (!ready_.wait_for(lock, kCleanupQuietWindow, [&]() REQUIRES(mu_) { return closed_ || !queue_.empty(); })) {
          // Nothing came for a whole window, so the batch is complete. Paths arriving 40 ms apart
          // keep it open until it holds 100.
          break;
        }
        continue;
      }
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    // Without a close the batch holds at least one path, so an empty one is a clear signal for
    // run() to stop.
    if (closed_) batch.clear();  // an unfinished batch is dropped
    return batch;
  }

 private:
  core::Mutex mu_;
  std::condition_variable_any ready_;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

void IndexCleanupSender::notify(std::string path) const {
  if (channel_) channel_->push(std::move(path));
}

// The thread starts in the last initializer, and thread_ is also the last member declared, so
// run() finds all the other members ready.
IndexCleanupWorker::IndexCleanupWorker(system::SystemHandle system, std::shared_ptr<IndexLocks> locks,
                                       std::shared_ptr<void> keep_alive)
    : system_(system),
      locks_(std::move(locks)),
      keep_alive_(std::move(keep_alive)),
      channel_(std::make_shared<CleanupChannel>()),
      thread_([this] { run(); }) {}

IndexCleanupWorker::~IndexCleanupWorker() {
  // Closing must come first, or join would wait forever on a worker blocked in next_batch. The
  // members, keep_alive_ among them, are released only after the thread has ended.
  channel_->close();
  thread_.join();
}

void IndexCleanupWorker::run() {
  for (;;) {
    std::vector<std::string> batch = channel_->next_batch();
    if (batch.empty()) return;
    // An exception leaving the thread function would terminate the process, so a failed batch is
    // logged and the loop goes on.
    try {
      cleanup_indexes_for_paths(system_, *locks_, batch);
    } catch (const std::exception& e) {
      logging::warn(kLogTarget, std::string("Index cleanup task panicked: ") + e.what());
    }
  }
}

std::shared_ptr<IndexCleanupWorker> spawn_index_cleanup(system::SystemHandle system, std::shared_ptr<IndexLocks> locks,
                                                        std::shared_ptr<void> keep_alive) {
  return std::make_shared<IndexCleanupWorker>(system, std::move(locks), std::move(keep_alive));
}

}  // namespace zarndb::indexing
