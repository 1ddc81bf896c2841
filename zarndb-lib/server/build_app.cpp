/*
 * Builds a server from its options: the database is opened first, the auth provider is made from
 * it or from an identity file, and the shared services are put into an AppState that build_router
 * takes over. Each fallible step returns its message at once, and the later steps rely on the
 * earlier results. The flush ticker runs beside all this as a detached coroutine that only borrows
 * the engine, and it reports through a shared status object.
 */
#include "zarndb-lib/server/build_app.h"

#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarndb-lib/auth/jwt.h"
#include "zarndb-lib/auth/provider.h"
#include "zarndb-lib/auth/rate_limiter.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tasks/builtin_tasks.h"
#include "zarndb-lib/engine/tasks/task_queue.h"
#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/metrics/metrics.h"
#include "zarndb-lib/plugins/indexing_plugins.h"
#include "zarndb-lib/plugins/plugin_manager.h"
#include "zarndb-lib/server/cors.h"

namespace zarndb::server {

namespace {

// Lives in the ticker's coroutine frame, so `finished` is set on whichever way the frame ends: a
// co_return, an exception, or destruction of the suspended coroutine.
struct MarkFinished {
  std::shared_ptr<FlushTickerStatus> status;
  ~MarkFinished() { status->finished.store(true); }
};

struct BuiltProvider {
  std::shared_ptr<auth::AuthProvider> provider;
  std::optional<std::string> root_key;  // identity file only
};

// Only the identity file branch can yield a root key; the other two leave it empty. The self store
// provider works on the database that is being served, so that database must already be open.
std::expected<BuiltProvider, std::string> make_auth_provider(const AuthMode& mode,
                                                             const std::shared_ptr<database::Database>& database) {
  if (std::holds_alternative<AuthDisabled>(mode))
    return BuiltProvider{std::make_shared<auth::DisabledAuthProvider>(), {}};
  if (std::holds_alternative<AuthSelfStore>(mode)) {
    auto provider = auth::StoreAuthProvider::open(database);
    if (!provider) return std::unexpected(std::move(provider.error()));
    return BuiltProvider{std::move(*provider), {}};
  }
  // std::get cannot throw here because the two other alternatives have returned above. A new
  // alternative in AuthMode needs its own branch before this line.
  const std::filesystem::path& path = std::get<AuthIdentityFile>(mode).path;
  auto identity = auth::open_identity_provider(path);
  if (!identity) {
    // A seed failure brings a complete message and is passed on unchanged; other errors get the
    // identity file's path put in front.
    if (identity.error().seed_failure) return std::unexpected(std::move(identity.error().message));
    return std::unexpected("Fatal: failed to create auth provider from identity file '" + path.string() +
                           "': " + identity.error().message);
  }
  return BuiltProvider{std::move(identity->provider), std::move(identity->root_key)};
}

}  // namespace

http::Task<void> engine_flush_ticker(std::weak_ptr<storage::StorageEngine> engine,
                                     std::shared_ptr<ShutdownSignal> shutdown,
                                     std::shared_ptr<FlushTickerStatus> status, std::chrono::milliseconds period) {
  MarkFinished mark{status};
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Starting at the present time makes the first wait expire immediately.
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    // Absolute deadlines: a late tick fires at once and the schedule keeps.
    timer.expires_at(next_tick);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // Advanced from the previous deadline, not from the current time. With a period of 100 ms, a
    // tick that starts at 0 and takes 250 ms is followed at once by those due at 100 and 200, and
    // the next one waits for 300.
    next_tick += period;
    if (shutdown && shutdown->triggered()) co_return;
    // The engine is held only for the length of one tick, so waiting for the next deadline does
    // not keep it alive.
    std::shared_ptr<storage::StorageEngine> strong = engine.lock();
    if (!strong) co_return;
    co_await http::run_blocking([&strong] { strong->timer_tick(); });
    // Released before the count goes up: whoever sees the new count knows that this tick no longer
    // holds the engine.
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
  // Nobody awaits a detached coroutine, so the returned status is how the caller learns of its
  // progress and its end.
  boost::asio::co_spawn(executor, engine_flush_ticker(std::move(weak), std::move(shutdown), status, period),
                        boost::asio::detached);
  return status;
}

std::expected<BuiltApp, std::string> build_app(boost::asio::any_io_executor executor, AppOptions options) {
  auto opened = database::Database::open_or_create(
      options.database_path, database::OpenOptions{.opener = options.file_opener, .clock = options.clock, .serve = true});
  if (!opened) return std::unexpected(opened.error().message());
  std::shared_ptr<database::Database> database = std::move(*opened);

  auto provider = make_auth_provider(options.auth, database);
  if (!provider) return std::unexpected(std::move(provider.error()));
  // The routes sign and verify with a manager of their own over the
  // provider's seed.
  auto jwt = auth::JwtManager::from_seed(provider->provider->jwt_manager().seed_bytes());
  if (!jwt) return std::unexpected(std::string("failed to reconstruct JWT manager from auth provider"));

  BuiltApp app;
  app.root_key = std::move(provider->root_key);
  // Every error return lies above this line, so a start that fails with a message leaves no ticker
  // behind.
  app.flush_ticker = spawn_engine_flush_ticker(executor, database->shared_engine(), options.shutdown);

  AppState state;
  state.database = database;
  state.event_bus = std::make_shared<events::EventBus>();
  state.auth_provider = std::move(provider->provider);
  state.jwt_manager = std::make_shared<auth::JwtManager>(std::move(*jwt));
  state.rate_limiter = std::make_shared<auth::RateLimiter>();
  state.metrics = metrics::install_prometheus_recorder();
  // Made here and not left to build_router, because the task kinds below must take the same locks
  // as the rest of the server.
  state.index_locks = std::make_shared<indexing::IndexLocks>();
  state.task_queue = std::make_shared<tasks::TaskQueue>(database->shared_engine());
  // The task worker reindexes with a plugin manager of its own.
  state.task_kinds = tasks::builtin_task_kinds(
      {database, state.index_locks, options.database_path,
       plugins::indexing_plugin_runner(std::make_shared<plugins::PluginManager>(database))});
  state.public_url = options.public_url;
  state.run_sync_loop = options.sync_loop;
  state.plugin_manager = std::make_shared<plugins::PluginManager>(database);

  auto cors = std::make_shared<CorsState>();
  cors->origins = parse_origin_list(options.cors_origins);
  cors->rules = load_cors_config(database->tree());

  // These handles are copied out before the state is moved into build_router; afterwards `state`
  // must not be read.
  app.database = database;
  app.event_bus = state.event_bus;
  app.task_queue = state.task_queue;
  app.task_kinds = state.task_kinds;
  app.router = build_router(std::move(state), std::move(cors), options.access, options.shutdown);
  return app;
}

}  // namespace zarndb::server
