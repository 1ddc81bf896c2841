#pragma once
// The task worker: the one consumer of the task queue. It takes the oldest
// pending task, runs the handler of its kind on the worker's thread, stores
// the outcome, announces the start and end on the event bus ("tasks_started",
// "tasks_completed", "tasks_failed"), drops the task's progress and prunes old
// finished tasks. Tasks never overlap.
//
// A handler sees its task through a TaskRun: the stored checkpoint to resume
// after, save_checkpoint and report_progress for its bookkeeping, and
// stop_requested, which says whether the task was cancelled or the process
// is shutting down. A handler that stops for the shutdown returns
// interrupted(): the task goes back to pending with its checkpoint and runs
// again after the next start.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/tasks/task_queue.h"

namespace zarndb::events {
class EventBus;
}

namespace zarndb::tasks {

inline constexpr std::string_view kTaskWorkerLogTarget = "zarndb::engine::task_worker";
inline constexpr std::chrono::milliseconds kPauseAfterTask{1000};
inline constexpr std::chrono::milliseconds kPauseWhenIdle{2000};

struct TaskOutcome {
  enum class Kind { Completed, Failed, Interrupted };
  Kind kind = Kind::Completed;
  std::string text;  // the summary, or the error

  static TaskOutcome completed(std::string summary) { return {Kind::Completed, std::move(summary)}; }
  static TaskOutcome failed(std::string error) { return {Kind::Failed, std::move(error)}; }
  static TaskOutcome interrupted() { return {Kind::Interrupted, {}}; }
};

enum class StopReason { None, Cancelled, Shutdown };

// One running task, as its handler sees it. Used by the worker's thread only.
class TaskRun {
 public:
  TaskRun(TaskQueue& queue, TaskRecord task, std::stop_token shutdown)
      : queue_(queue), task_(std::move(task)), shutdown_(std::move(shutdown)) {}

  const TaskRecord& task() const { return task_; }
  // Where an earlier run of this task got to; none on its first run.
  const std::optional<std::string>& checkpoint() const { return task_.checkpoint; }
  // Stores the resume point in the task record. A failure is logged and does
  // not stop the task (the next run then redoes more).
  void save_checkpoint(std::string point);
  // Shown by the task routes (progress, eta_ms) and query answers while the task runs.
  void report_progress(std::uint64_t done, std::uint64_t total, std::optional<std::int64_t> eta_ms,
                       std::optional<std::string> message = std::nullopt);
  // Cancelled wins over Shutdown.
  StopReason stop_requested() const;

 private:
  TaskQueue& queue_;
  TaskRecord task_;
  std::stop_token shutdown_;
};

using TaskHandler = std::function<TaskOutcome(TaskRun&)>;

// The task kinds a worker knows, by exact task_type. Filled before the worker
// starts; read-only afterwards.
class TaskKinds {
 public:
  // `stops_when_cancelled`: the handler watches stop_requested, so a cancel
  // of a running task of this kind is honoured.
  void add(std::string task_type, TaskHandler handler, bool stops_when_cancelled = false);
  const TaskHandler* find(std::string_view task_type) const;
  bool stops_when_cancelled(std::string_view task_type) const;

 private:
  struct Kind {
    TaskHandler handler;
    bool stops_when_cancelled = false;
  };
  std::map<std::string, Kind, std::less<>> kinds_;
};

class TaskWorker {
 public:
  TaskWorker(std::shared_ptr<TaskQueue> queue, std::shared_ptr<const TaskKinds> kinds,
             std::shared_ptr<events::EventBus> bus);

  // One poll: true when a task was taken and its outcome stored, false when
  // none was pending.
  [[nodiscard]] core::Result<bool> run_next_task(std::stop_token shutdown);
  // Polls until `shutdown` is requested: 1 s after a task ran, 2 s otherwise.
  // A task under way is not interrupted by the loop; its handler sees the stop.
  void run(std::stop_token shutdown);

 private:
  std::shared_ptr<TaskQueue> queue_;
  std::shared_ptr<const TaskKinds> kinds_;
  std::shared_ptr<events::EventBus> bus_;
};

}  // namespace zarndb::tasks
