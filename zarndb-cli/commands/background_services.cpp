#include "zarndb-cli/commands/background_services.h"

#include "zarndb-cli/commands/start_log.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/notify/metrics_pulse.h"

namespace zarndb::cli {

namespace {

void skipped(std::string_view what) { logging::debug(kStartLogTarget, std::string(what) + ": not built yet"); }

}  // namespace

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
  std::stop_source stop = services->stop_;
  std::shared_ptr<events::EventBus> bus = app.event_bus;
  // One signal ends them all; closing the bus ends the event streams too.
  if (shutdown) {
    shutdown->on_trigger([stop, bus]() mutable {
      stop.request_stop();
      bus->close();
    });
  }

  skipped("Heartbeat not started");
  std::weak_ptr<storage::StorageEngine> engine = app.database->shared_engine();
  std::weak_ptr<database::Database> database = app.database;
  auto trackers = services->throughput_;
  services->threads_.emplace_back([engine, trackers, token = stop.get_token()] {
    notify::run_rate_sampler(engine, trackers, notify::real_loop_clock(), token);
  });
  services->threads_.emplace_back([engine, trackers, bus, database_path, token = stop.get_token()] {
    notify::run_metrics_pulse(engine, trackers, bus, database_path, notify::real_loop_clock(), token);
  });
  skipped("Cluster sync loop not started");
  skipped("Task recovery skipped");
  skipped("Default cron schedules not seeded and cron scheduler not started");
  skipped("Task worker not started");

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
