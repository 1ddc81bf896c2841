/*
 * Carries a queued task from dequeue to stored outcome. The polling loop calls run_next_task,
 * which looks the handler up by task type, gives it a TaskRun that owns the record, and turns the
 * returned outcome, a thrown std::exception or an unknown type into a status update. Checkpoints,
 * progress and cancellation go through the shared queue by task id, while shutdown arrives through
 * the stop token.
 */
#include "zarndb-lib/engine/tasks/task_worker.h"

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "zarndb-lib/engine/events/event_bus.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::tasks {

namespace {

nlohmann::json args_value(const TaskRecord& task) {
  // With exceptions off, malformed text gives a discarded value, which becomes null so the event
  // payload still holds valid JSON.
  nlohmann::json args = nlohmann::json::parse(task.args_json, nullptr, false);
  return args.is_discarded() ? nlohmann::json(nullptr) : args;
}

// Objects of nlohmann::json keep their keys in byte order, as event payloads want.
void publish(const std::shared_ptr<events::EventBus>& bus, const std::string& type, const nlohmann::json& payload) {
  if (!bus) return;
  // The replace handler swaps invalid UTF-8 for U+FFFD; the default one would throw, for instance
  // on raw bytes in a handler's error text.
  bus->publish(events::EngineEvent::make(type, "system", payload.dump(-1, ' ', false,
                                                                      nlohmann::json::error_handler_t::replace)));
}

}  // namespace

void TaskRun::save_checkpoint(std::string point) {
  if (auto s = queue_.save_checkpoint(task_.id, point); !s) {
    logging::warn(kTaskWorkerLogTarget, "Failed to save task checkpoint: " + s.error().message(),
                  {logging::field("task_id", task_.id)});
    return;
  }
  // Updated only after the queue has stored the point, so checkpoint() never runs ahead of the
  // stored record.
  task_.checkpoint = std::move(point);
}

void TaskRun::report_progress(std::uint64_t done, std::uint64_t total, std::optional<std::int64_t> eta_ms,
                              std::optional<std::string> message) {
  TaskProgress p;
  p.task_id = task_.id;
  p.task_type = task_.task_type;
  p.args_json = task_.args_json;
  p.message = std::move(message);
  // A total of 0 reports 0.0 rather than dividing by zero; 3 done of 4 gives 0.75.
  p.progress = total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total);
  p.indexed = done;
  p.total = total;
  p.eta_ms = eta_ms;
  queue_.set_progress(task_.id, std::move(p));
}

StopReason TaskRun::stop_requested() const {
  if (queue_.is_cancelled(task_.id)) return StopReason::Cancelled;
  if (shutdown_.stop_requested()) return StopReason::Shutdown;
  return StopReason::None;
}

void TaskKinds::add(std::string task_type, TaskHandler handler, bool stops_when_cancelled) {
  // Adding a type again replaces both its handler and its cancel flag.
  kinds_.insert_or_assign(std::move(task_type), Kind{std::move(handler), stops_when_cancelled});
}

const TaskHandler* TaskKinds::find(std::string_view task_type) const {
  // The map's transparent comparator lets a string_view be looked up without building a
  // std::string.
  auto it = kinds_.find(task_type);
  return it == kinds_.end() ? nullptr : &it->second.handler;
}

bool TaskKinds::stops_when_cancelled(std::string_view task_type) const {
  auto it = kinds_.find(task_type);
  return it != kinds_.end() && it->second.stops_when_cancelled;
}

TaskWorker::TaskWorker(std::shared_ptr<TaskQueue> queue, std::shared_ptr<const TaskKinds> kinds,
                       std::shared_ptr<events::EventBus> bus)
    : queue_(std::move(queue)), kinds_(std::move(kinds)), bus_(std::move(bus)) {}

core::Result<bool> TaskWorker::run_next_task(std::stop_token shutdown) {
  std::optional<TaskRecord> next = ZARN_TRY(queue_->dequeue_next());
  if (!next) return false;
  // Copied because the record is moved into the TaskRun below, while the id and type are still
  // needed for the outcome.
  const std::string id = next->id;
  const std::string type = next->task_type;
  publish(bus_, "tasks_started", {{"args", args_value(*next)}, {"task_id", id}, {"task_type", type}});

  TaskOutcome outcome;
  if (const TaskHandler* handler = kinds_->find(type)) {
    TaskRun run(*queue_, std::move(*next), shutdown);
    try {
      outcome = (*handler)(run);
    } catch (const std::exception& e) {
      outcome = TaskOutcome::failed(std::string("task failed unexpectedly: ") + e.what());
    }
  } else {
    outcome = TaskOutcome::failed("unknown task type: " + type);
  }

  // Each status is stored before its event goes out, so listeners never hear of an outcome the
  // queue failed to store.
  switch (outcome.kind) {
    case TaskOutcome::Kind::Completed:
      ZARN_TRY(queue_->update_status(id, TaskStatus::Completed));
      publish(bus_, "tasks_completed", {{"summary", outcome.text}, {"task_id", id}, {"task_type", type}});
      break;
    case TaskOutcome::Kind::Failed:
      ZARN_TRY(queue_->update_status(id, TaskStatus::Failed, outcome.text));
      publish(bus_, "tasks_failed", {{"error", outcome.text}, {"task_id", id}, {"task_type", type}});
      break;
    case TaskOutcome::Kind::Interrupted:
      // Runs again after the next start, from its checkpoint.
      ZARN_TRY(queue_->update_status(id, TaskStatus::Pending));
      logging::info(kTaskWorkerLogTarget, "Task interrupted by shutdown; it resumes at the next start",
                    {logging::field("task_id", id), logging::field("task_type", type)});
      break;
  }
  queue_->clear_progress(id);
  (void)queue_->prune_finished(kPruneMaxAgeMs, kPruneMaxKeep);
  return true;
}

void TaskWorker::run(std::stop_token shutdown) {
  std::mutex mu;
  std::condition_variable_any wake;
  while (!shutdown.stop_requested()) {
    auto ran = run_next_task(shutdown);
    // An error from the poll waits as long as an empty queue does, and the loop carries on.
    const auto pause = (ran && *ran) ? kPauseAfterTask : kPauseWhenIdle;
    std::unique_lock lock(mu);
    // The predicate is constantly false, so a spurious wake-up cannot shorten the pause. The mutex
    // guards no data; the wait merely requires a lock.
    wake.wait_for(lock, shutdown, pause, [] { return false; });  // ends early on the stop
  }
  logging::info(kTaskWorkerLogTarget, "Task worker shutting down");
}

}  // namespace zarndb::tasks
