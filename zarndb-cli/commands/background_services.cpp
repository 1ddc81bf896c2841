#include "zarndb-cli/commands/background_services.h"

#include "zarndb-cli/commands/start_log.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::cli {

namespace {

void skipped(std::string_view what) { logging::debug(kStartLogTarget, std::string(what) + ": not built yet"); }

}  // namespace

void start_background_services(const server::BuiltApp&) {
  skipped("Heartbeat not started");
  skipped("Rate sampler and metrics pulse not started");
  skipped("Cluster sync loop not started");
  skipped("Task recovery skipped");
  skipped("Default cron schedules not seeded and cron scheduler not started");
  skipped("Task worker not started");
  skipped("Webhook dispatcher not started");
}

}  // namespace zarndb::cli
