#pragma once
// The cron scheduler: turns the enabled schedules of cron.json into queued
// tasks. Each tick handles every wall-clock minute after the last one it
// handled up to the current one (the minute it was made in is not handled),
// so a late wake-up never skips a due schedule; a schedule whose task of the
// same kind and args is still pending or running queues nothing.
//
// run() wakes just after each minute boundary of the clock it was given;
// tests call tick() with a clock of their own.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/tasks/cron_config.h"
#include "zarndb-lib/engine/tasks/task_queue.h"

namespace zarndb::tasks {

// A late start may have to catch up; more than a day back is not made up.
inline constexpr std::int64_t kCronCatchUpMinutes = 1440;

// Writes the default schedules (hourly cleanup, daily 03:00 UTC gc) when no
// schedule document exists; true when it wrote them.
[[nodiscard]] core::Result<bool> seed_default_cron_schedules(tree::TreeHandle tree);
CronConfig default_cron_config();

class CronScheduler {
 public:
  // `tree` must stay valid while the scheduler lives.
  CronScheduler(std::shared_ptr<TaskQueue> queue, tree::TreeHandle tree, const core::Clock& clock = core::system_clock());

  // Handles the minutes since the last tick; returns the number of tasks queued.
  std::size_t tick();
  void run(std::stop_token stop);

 private:
  std::size_t handle_minute(const CronConfig& config, std::int64_t minute_ms);

  std::shared_ptr<TaskQueue> queue_;
  tree::TreeHandle tree_;
  const core::Clock& clock_;
  std::int64_t last_minute_;  // minutes since the epoch
};

}  // namespace zarndb::tasks
