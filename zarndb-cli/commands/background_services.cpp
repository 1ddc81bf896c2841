/*
 * Starts the threads that work beside the server and ties their end to one stop state.
 * start_background_services prepares the task queue and the cron schedules before the threads that
 * use them, and hands each thread a token from stop_. The shutdown signal requests the stop and
 * closes the event bus; join() requests the stop as well, then waits. Failures while preparing are
 * logged and the start goes on.
 */
#include "zarndb-cli/commands/background_services.h"

#include "zarndb-cli/commands/start_log.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/database/node_identity.h"
#include "zarndb-lib/engine/replication/heartbeat.h"
#include "zarndb-lib/engine/tasks/cron_scheduler.h"
#include "zarndb-lib/engine/tasks/task_queue.h"
#include "zarndb-lib/engine/tasks/task_worker.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/notify/metrics_pulse.h"

namespace zarndb::cli {

namespace {

// The reindex of "/" every start queues, unless one is waiting already.
void queue_initial_reindex(tasks::TaskQueue& queue) {
  constexpr std::string_view kArgs = R"({"path":"/"})";
  if (auto listed = queue.list_tasks()) {
    for (const tasks::TaskRecord& t : *listed) {
      // Only a pending or running reindex with the same arguments holds back a new one; a finished
      // one does not. If the list cannot be read, the task is queued anyway.
      if (t.task_type == "reindex" && tasks::json_args_equal(t.args_json, kArgs) &&
          (t.status == tasks::TaskStatus::Pending || t.status == tasks::TaskStatus::Running)) {
        return;
      }
    }
  }
  if (auto queued = queue.enqueue("reindex", std::string(kArgs)); !queued) {
    logging::warn(kStartLogTarget, "Failed to queue the initial reindex: " + queued.error().message());
  }
}

}  // namespace

// The dispatcher thread uses the delivery pool through a raw pointer, so the pool is stopped only
// after every thread has ended. Threads already joined are skipped, which lets the destructor
// follow an explicit call.
void BackgroundServices::join() {
  stop_.request_stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  if (deliveries_) deliveries_->stop();
}

std::unique_ptr<BackgroundServices> start_background_services(const server::BuiltApp& app,
                                                              const std::filesystem::path& database_path,
                                                              const std::shared_ptr<server::ShutdownSignal>& shutdown) {
  auto services = std::make_unique<BackgroundServices>();
  // Copies of a stop_source share one state, so the shutdown callback reaches the same threads as
  // stop_ without pointing at the services object.
  std::stop_source stop = services->stop_;
  std::shared_ptr<events::EventBus> bus = app.event_bus;
  // One signal ends them all; closing the bus ends the event streams too.
  if (shutdown) {
    // The lambda is mutable because request_stop() is not a const member.
    shutdown->on_trigger([stop, bus]() mutable {
      stop.request_stop();
      bus->close();
    });
  }

  // The heartbeat carries this node's own id.
  std::uint64_t node_id = 0;
  // A failed read and a missing id both end in the warning and id 0.
  if (auto stored = database::read_node_id(app.database->tree()); stored && *stored) {
    node_id = **stored;
  } else {
    logging::warn(kStartLogTarget, "No node id stored: the heartbeat carries node id 0");
  }
  services->threads_.emplace_back([node_id, bus, token = stop.get_token()] {
    replication::heartbeat_loop(node_id, bus, notify::real_loop_clock(), token);
  });
  // The sampler, the pulse and the dispatcher get weak pointers and do not keep the database open
  // by themselves; the cron thread below holds a shared one until it ends.
  std::weak_ptr<storage::StorageEngine> engine = app.database->shared_engine();
  std::weak_ptr<database::Database> database = app.database;
  auto trackers = services->throughput_;
  services->threads_.emplace_back([engine, trackers, token = stop.get_token()] {
    notify::run_rate_sampler(engine, trackers, notify::real_loop_clock(), token);
  });
  services->threads_.emplace_back([engine, trackers, bus, database_path, token = stop.get_token()] {
    notify::run_metrics_pulse(engine, trackers, bus, database_path, notify::real_loop_clock(), token);
  });
  // Tasks left running by an interrupted process run again (a reindex from its checkpoint).
  std::shared_ptr<tasks::TaskQueue> queue = app.task_queue;
  // Has to come before the worker thread starts, or a task that the worker had just taken would be
  // put back to pending.
  if (auto reset = queue->reset_running(); reset && *reset > 0) {
    logging::info(kStartLogTarget, "Reset interrupted tasks to pending", {logging::field("count", *reset)});
  }
  queue_initial_reindex(*queue);
  if (auto seeded = tasks::seed_default_cron_schedules(app.database->tree()); !seeded) {
    logging::warn(kStartLogTarget, "Failed to seed default cron schedules: " + seeded.error().message());
  }
  services->threads_.emplace_back([queue, db = app.database, token = stop.get_token()] {
    tasks::CronScheduler(queue, db->tree()).run(token);
  });
  services->threads_.emplace_back([queue, kinds = app.task_kinds, bus, token = stop.get_token()] {
    tasks::TaskWorker(queue, kinds, bus).run(token);
  });

  // Subscribed here, so no event published after the start is missed.
  services->deliveries_ = std::make_unique<notify::WebhookDeliveries>(notify::DeliveryOptions{});
  auto subscription = bus->subscribe();
  notify::WebhookDeliveries* deliveries = services->deliveries_.get();
  services->threads_.emplace_back([subscription, database, deliveries, token = stop.get_token()] {
    notify::run_webhook_dispatcher(subscription, database, *deliveries, token);
  });
  return services;
}

}  // namespace zarndb::cli
