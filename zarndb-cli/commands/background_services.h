#pragma once
// What runs beside the server: the services started between the application
// build and the bind. Each ends once the shutdown signal is triggered.

#include <filesystem>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "zarndb-lib/engine/events/rate_tracker.h"
#include "zarndb-lib/notify/webhook.h"
#include "zarndb-lib/server/build_app.h"

namespace zarndb::cli {

// The running services. The heartbeat, the rate sampler, the metrics pulse
// and the webhook dispatcher (with its delivery pool) stop when the shutdown signal fires,
// which also closes the event bus so that event streams end.
class BackgroundServices {
 public:
  BackgroundServices() = default;
  ~BackgroundServices() { join(); }
  BackgroundServices(const BackgroundServices&) = delete;
  BackgroundServices& operator=(const BackgroundServices&) = delete;

  // Filled by the rate sampler; read by the pulse and the statistics route.
  const std::shared_ptr<events::ThroughputTrackers>& throughput() const { return throughput_; }
  // Waits for every service to end (call after the shutdown signal).
  void join();

 private:
  friend std::unique_ptr<BackgroundServices> start_background_services(
      const server::BuiltApp& app, const std::filesystem::path& database_path,
      const std::shared_ptr<server::ShutdownSignal>& shutdown);

  std::shared_ptr<events::ThroughputTrackers> throughput_ = std::make_shared<events::ThroughputTrackers>();
  std::stop_source stop_;
  std::unique_ptr<notify::WebhookDeliveries> deliveries_;
  std::vector<std::thread> threads_;
};

// Starts the services (the sync loop comes with the router). Runs inline, before the server accepts requests; never fails.
// (A new database's default index configuration comes with its opening.)
std::unique_ptr<BackgroundServices> start_background_services(const server::BuiltApp& app,
                                                              const std::filesystem::path& database_path,
                                                              const std::shared_ptr<server::ShutdownSignal>& shutdown);

}  // namespace zarndb::cli
