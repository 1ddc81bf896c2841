/*
 * Queues tasks for the schedules due in each minute that has passed. run sleeps to the next minute
 * boundary and calls tick, which loads the document afresh and gives each unhandled minute to
 * handle_minute. last_minute_ marks how far this has come and lives only in memory, so minutes
 * before construction are not made up.
 */
#include "zarndb-lib/engine/tasks/cron_scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "zarndb-lib/logging/log.h"

namespace zarndb::tasks {

namespace {

std::int64_t minute_of(std::uint64_t ms) { return static_cast<std::int64_t>(ms / 60000); }

}  // namespace

CronConfig default_cron_config() {
  CronConfig config;
  config.schedules.push_back({"default-cleanup", "cleanup", "0 * * * *", "{}", true});
  config.schedules.push_back({"default-gc", "gc", "0 3 * * *", R"({"dry_run":false})", true});
  return config;
}

core::Result<bool> seed_default_cron_schedules(tree::TreeHandle tree) {
  auto existing = tree::DirectoryOps(tree).read_file(kCronConfigPath);
  if (existing) return false;  // any content counts
  // Only a missing document may be written; after another read error one may still exist, and
  // seeding would replace it.
  if (existing.error().kind() != core::EngineError::Kind::NotFound) return core::fail(existing.error());
  ZARN_TRY(save_cron_config(tree, default_cron_config()));
  logging::info(kCronLogTarget, "Seeded default cron schedules: hourly cleanup, daily 03:00 GC");
  return true;
}

CronScheduler::CronScheduler(std::shared_ptr<TaskQueue> queue, tree::TreeHandle tree, const core::Clock& clock)
    : queue_(std::move(queue)), tree_(tree), clock_(clock), last_minute_(minute_of(clock.now_ms())) {}

// If the tasks cannot be listed, the schedule is queued without the check for a waiting one. A
// refused enqueue is not counted, and tick does not come back to that minute.
std::size_t CronScheduler::handle_minute(const CronConfig& config, std::int64_t minute_ms) {
  std::size_t queued = 0;
  for (const CronSchedule& s : config.schedules) {
    if (!s.enabled || !cron_is_due(s.schedule, minute_ms)) continue;
    // Listed afresh for each schedule: a task queued just now counts too.
    if (auto tasks = queue_->list_tasks()) {
      const bool waiting = std::any_of(tasks->begin(), tasks->end(), [&](const TaskRecord& t) {
        return (t.status == TaskStatus::Pending || t.status == TaskStatus::Running) && t.task_type == s.task_type &&
               json_args_equal(t.args_json, s.args_json);
      });
      if (waiting) continue;
    }
    if (queue_->enqueue(s.task_type, s.args_json)) ++queued;
  }
  return queued;
}

std::size_t CronScheduler::tick() {
  const std::int64_t now = minute_of(clock_.now_ms());
  // last_minute_ stays put when the clock goes back, so minutes already handled do not queue
  // again.
  if (now <= last_minute_) return 0;  // the same minute again, or the clock went back
  // With 100 handled and 103 now, this covers 101 to 103; after a long gap it starts 1439 minutes
  // before now.
  const std::int64_t first = std::max(last_minute_ + 1, now - kCronCatchUpMinutes + 1);
  const CronConfig config = load_cron_config(tree_);
  std::size_t queued = 0;
  for (std::int64_t m = first; m <= now; ++m) queued += handle_minute(config, m * 60000);
  last_minute_ = now;
  return queued;
}

void CronScheduler::run(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  while (true) {
    // Just after the next minute boundary.
    const std::uint64_t now = clock_.now_ms();
    // At 20 seconds past the minute this waits 40050 ms; the extra 50 put the wake-up past the
    // boundary.
    const auto pause = std::chrono::milliseconds(60000 - now % 60000 + 50);
    std::unique_lock lock(mu);
    // The predicate is never true, so only the time-out or a stop request ends the wait, not a
    // spurious wake-up.
    wake.wait_for(lock, stop, pause, [] { return false; });
    if (stop.stop_requested()) break;
    lock.unlock();
    (void)tick();
  }
  logging::info(kCronLogTarget, "Cron scheduler shutting down");
}

}  // namespace zarndb::tasks
