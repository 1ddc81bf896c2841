#include "zarndb-lib/server/build_app.h"

#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/live_tree.h"
#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/metrics/metrics.h"
#include "zarndb-lib/server/cors.h"

namespace zarndb::server {

namespace {

struct MarkFinished {
  std::shared_ptr<FlushTickerStatus> status;
  ~MarkFinished() { status->finished.store(true); }
};

}  // namespace

std::expected<std::shared_ptr<storage::StorageEngine>, std::string> open_or_create_engine(
    const std::filesystem::path& path) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(std::filesystem::status(path, ec)) && !ec;
  std::shared_ptr<storage::StorageEngine> engine;
  if (exists) {
    auto opened = tree::open_database(path);
    if (!opened) return std::unexpected("failed to open storage engine: " + opened.error().message());
    engine = std::move(*opened);
  } else {
    auto created = tree::create_database(path);
    if (!created) return std::unexpected("failed to create storage engine: " + created.error().message());
    engine = std::move(*created);
  }
  tree::DirectoryOps ops(*engine);
  if (auto root = ops.check_root_directory(events::RequestContext::system()); !root) {
    return std::unexpected("failed to create engine root directory: " + root.error().message());
  }
  if (auto migrated = migrate_system_paths(*engine); !migrated) {
    return std::unexpected("failed to run system path migration: " + migrated.error().message());
  }
  return engine;
}

core::Status migrate_system_paths(storage::StorageEngine&) { return {}; }

http::Task<void> engine_flush_ticker(std::weak_ptr<storage::StorageEngine> engine,
                                     std::shared_ptr<ShutdownSignal> shutdown,
                                     std::shared_ptr<FlushTickerStatus> status, std::chrono::milliseconds period) {
  MarkFinished mark{status};
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    // Absolute deadlines: a late tick fires at once and the schedule keeps.
    timer.expires_at(next_tick);
    co_await timer.async_wait(boost::asio::use_awaitable);
    next_tick += period;
    if (shutdown && shutdown->triggered()) co_return;
    std::shared_ptr<storage::StorageEngine> strong = engine.lock();
    if (!strong) co_return;
    co_await http::run_blocking([&strong] { strong->timer_tick(); });
    strong.reset();
    status->ticks.fetch_add(1);
  }
}

std::shared_ptr<const FlushTickerStatus> spawn_engine_flush_ticker(boost::asio::any_io_executor executor,
                                                                   std::shared_ptr<storage::StorageEngine> engine,
                                                                   std::shared_ptr<ShutdownSignal> shutdown,
                                                                   std::chrono::milliseconds period) {
  std::weak_ptr<storage::StorageEngine> weak = engine;
  engine.reset();
  auto status = std::make_shared<FlushTickerStatus>();
  boost::asio::co_spawn(executor, engine_flush_ticker(std::move(weak), std::move(shutdown), status, period),
                        boost::asio::detached);
  return status;
}

std::expected<BuiltApp, std::string> build_app(boost::asio::any_io_executor executor, AppOptions options) {
  auto engine = open_or_create_engine(options.database_path);
  if (!engine) return std::unexpected(std::move(engine.error()));

  BuiltApp app;
  app.flush_ticker = spawn_engine_flush_ticker(executor, *engine, options.shutdown);

  AppState state;
  state.engine = *engine;
  state.event_bus = std::make_shared<events::EventBus>();
  // The auth provider and the routes' token manager (by options.auth), the
  // plugin manager, the rate limiter and the task queue join here with their
  // issues.
  state.metrics = metrics::install_prometheus_recorder();

  auto cors = std::make_shared<CorsState>();
  cors->origins = parse_origin_list(options.cors_origins);
  cors->rules = load_cors_config(**engine);

  app.engine = *engine;
  app.event_bus = state.event_bus;
  app.task_queue = state.task_queue;
  app.router = build_router(std::move(state), std::move(cors), options.access, options.shutdown);
  return app;
}

}  // namespace zarndb::server
