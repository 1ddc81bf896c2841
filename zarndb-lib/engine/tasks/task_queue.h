#pragma once
// The persistent task queue. Every task is one TaskRecord stored as an entry
// of the engine under the key of "::zarndb:task:" and its id; the registry
// (segments of ids in queue order, laid out in versions/gc.h, which keeps them
// live) says which tasks exist and in which order they were queued. Nothing
// of it is part of the directory tree.
//
// The queue reads the stored registry and records once, at its first use,
// and from then on keeps them in memory: every change is written to the
// engine first and then applied to the copy, so reads and the choice of the
// next task touch memory only, and queueing rewrites one record and the last
// registry segment, whatever the length of the queue. One queue per database
// and process: nothing else writes these keys.
//
// A stored record that does not read is kept aside as unreadable: lists skip
// it (with a warning when it is first met), get_task reports it, cancel
// removes it, and the rest of the queue works on.
//
// Beside the stored state the queue keeps, in memory only, the progress of
// running tasks and the ids asked to stop.
//
// Thread-safe. Lock order: mu_, then cancelled_mu_ (cancel marks the id
// before it stores the status), then the engine's locks; progress_mu_ is
// never held with another lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/core/thread_annotations.h"
#include "zarndb-lib/engine/tasks/task_record.h"

namespace zarndb::storage {
class StorageEngine;
}

namespace zarndb::tasks {

inline constexpr std::string_view kTaskQueueLogTarget = "zarndb::engine::task_queue";
// Ids per registry segment: queueing rewrites at most this many.
inline constexpr std::size_t kRegistrySegmentIds = 64;
// What the worker prunes after every task.
inline constexpr std::int64_t kPruneMaxAgeMs = 86'400'000;
inline constexpr std::size_t kPruneMaxKeep = 100;

// The in-memory progress of a running task.
struct TaskProgress {
  std::string task_id;
  std::string task_type;
  std::string args_json = "null";
  std::optional<std::string> message;
  double progress = 0;  // indexed / total
  std::uint64_t indexed = 0;
  std::uint64_t total = 0;
  std::optional<std::int64_t> eta_ms;
};

enum class CancelOutcome {
  Cancelled,  // pending (never started), or running and its kind stops when asked
  Removed,    // the stored record was unreadable: it is gone from the queue
  Finished,   // already completed, failed or cancelled: nothing changed
  CannotStop, // running, and its kind runs to its end: nothing changed
};
struct CancelResult {
  CancelOutcome outcome = CancelOutcome::Cancelled;
  std::optional<TaskRecord> record;  // as it is now (none when removed)
};

class TaskQueue {
 public:
  explicit TaskQueue(std::shared_ptr<storage::StorageEngine> engine, const core::Clock& clock = core::system_clock());
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // A new pending task (random v4 id, created_at now), listed last.
  [[nodiscard]] core::Result<TaskRecord> enqueue(std::string task_type, std::string args_json);
  // The oldest pending task (by created_at; of equal ones the first queued),
  // stored as running before it is handed out; none when nothing is pending.
  [[nodiscard]] core::Result<std::optional<TaskRecord>> dequeue_next();
  // Running sets started_at, a finished status completed_at, pending neither;
  // `error` replaces the earlier one. NotFound "task {id}" for an unknown id.
  [[nodiscard]] core::Status update_status(std::string_view id, TaskStatus status,
                                           std::optional<std::string> error = std::nullopt);
  [[nodiscard]] core::Status save_checkpoint(std::string_view id, std::string checkpoint);
  // Every readable listed task, in queue order.
  [[nodiscard]] core::Result<std::vector<TaskRecord>> list_tasks();
  // None for an unknown id; InvalidInput "deserialization error: ..." for an unreadable record.
  [[nodiscard]] core::Result<std::optional<TaskRecord>> get_task(std::string_view id);
  // Sets every running task back to pending (start-up, before the worker
  // runs); returns how many.
  [[nodiscard]] core::Result<std::size_t> reset_running();
  // Cancels a pending task, or a running one whose kind `stops_when_asked`
  // says stops (the id is marked; the kind sees is_cancelled and ends);
  // refuses finished tasks and running ones that cannot stop; removes an
  // unreadable record. NotFound "task {id}" for an unknown id.
  [[nodiscard]] core::Result<CancelResult> cancel(std::string_view id,
                                                  const std::function<bool(std::string_view)>& stops_when_asked);
  bool is_cancelled(std::string_view id) const;

  void set_progress(std::string_view id, TaskProgress progress);
  std::optional<TaskProgress> get_progress(std::string_view id) const;
  void clear_progress(std::string_view id);
  // The first running reindex whose args path is a byte prefix of `path`.
  std::optional<TaskProgress> reindex_progress_for_path(std::string_view path) const;

  // Deletes finished tasks older than max_age_ms (by completed_at, else
  // created_at) and all but the max_keep newest of the rest; pending and
  // running ones stay. Rewrites only the registry segments that changed.
  [[nodiscard]] core::Result<std::size_t> prune_finished(std::int64_t max_age_ms, std::size_t max_keep);

 private:
  struct Segment {
    std::uint64_t number = 0;
    std::vector<std::string> ids;
  };
  struct Slot {
    std::optional<TaskRecord> record;  // absent: unreadable (or stored nowhere)
    std::string unreadable;            // the reader's message when unreadable
    std::uint64_t order = 0;           // position in queue order
  };
  // The pending tasks by (created_at, queue order): the next to take first.
  using PendingKey = std::tuple<std::int64_t, std::uint64_t, std::string>;
  // The finished tasks in queue order.
  using FinishedKey = std::pair<std::uint64_t, std::string>;

  [[nodiscard]] core::Status load_locked() REQUIRES(mu_);
  [[nodiscard]] core::Status write_record_locked(const TaskRecord& record) REQUIRES(mu_);
  [[nodiscard]] core::Status write_segment_locked(const Segment& segment) REQUIRES(mu_);
  [[nodiscard]] core::Status write_head_locked(const std::vector<Segment>& segments) REQUIRES(mu_);
  // Drops `ids` from the registry, rewriting only what changed.
  [[nodiscard]] core::Status unlist_locked(const std::set<std::string>& ids) REQUIRES(mu_);
  [[nodiscard]] core::Status set_status_locked(const std::string& id, Slot& slot, TaskStatus status,
                                               std::optional<std::string> error) REQUIRES(mu_);
  // Files a readable slot under its status in pending_ or finished_.
  void index_locked(const std::string& id, const Slot& slot) REQUIRES(mu_);
  void unindex_locked(const std::string& id, const Slot& slot) REQUIRES(mu_);
  std::int64_t now() const;

  std::shared_ptr<storage::StorageEngine> engine_;
  const core::Clock& clock_;

  mutable core::Mutex mu_;
  bool loaded_ GUARDED_BY(mu_) = false;
  std::vector<Segment> segments_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Slot> slots_ GUARDED_BY(mu_);
  std::set<std::string> warned_ GUARDED_BY(mu_);  // unreadable ids already reported
  std::set<PendingKey> pending_ GUARDED_BY(mu_);
  std::set<FinishedKey> finished_ GUARDED_BY(mu_);
  std::uint64_t next_order_ GUARDED_BY(mu_) = 0;

  mutable core::SharedMutex progress_mu_;
  std::map<std::string, TaskProgress, std::less<>> progress_ GUARDED_BY(progress_mu_);
  mutable core::SharedMutex cancelled_mu_ ACQUIRED_AFTER(mu_);
  std::set<std::string, std::less<>> cancelled_ GUARDED_BY(cancelled_mu_);
};

// After a directory's index configuration was written: cancels the pending or
// running reindex tasks of exactly that directory and queues a new one.
// Failures are logged and otherwise ignored.
void restart_directory_reindex(TaskQueue& queue, std::string_view dir,
                               const std::function<bool(std::string_view)>& stops_when_asked);

}  // namespace zarndb::tasks
