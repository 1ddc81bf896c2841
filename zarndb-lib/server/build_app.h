#pragma once
// Server assembly: opens or creates the database (database::Database, as a
// served one), starts the engine flush ticker, builds the shared services and
// hands them to build_router. Runs once per start, before the listener is
// bound; every failure is fatal for the start and comes back as the message
// to print.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/core/file.h"
#include "zarndb-lib/http/message.h"
#include "zarndb-lib/server/app_state.h"
#include "zarndb-lib/server/router.h"
#include "zarndb-lib/server/shutdown_signal.h"

namespace zarndb::server {

// How requests are authenticated (resolved by the start command).
struct AuthDisabled {};
struct AuthSelfStore {};
struct AuthIdentityFile {
  std::filesystem::path path;
};
using AuthMode = std::variant<AuthDisabled, AuthSelfStore, AuthIdentityFile>;

struct AppOptions {
  std::filesystem::path database_path;
  AuthMode auth = AuthDisabled{};
  std::optional<std::string> cors_origins;  // the comma-separated server-wide list, if given
  std::optional<std::string> public_url;    // where clients reach the server, if configured
  std::shared_ptr<ShutdownSignal> shutdown;  // stops the flush ticker
  AccessLayers access;
  // How the database's files are opened (tests wrap them in a FaultFile).
  core::FileOpener file_opener = core::default_file_opener();
  // The database's clock; it must outlive the app (tests step one).
  const core::Clock* clock = &core::system_clock();
  // The background pulls from Active peers every 30 s. Tests that drive each
  // pull through the trigger turn them off, so no pull of the loop takes a
  // peer's slot first.
  bool sync_loop = true;
};

// What the engine flush ticker has done; it keeps it up to date until it ends.
struct FlushTickerStatus {
  std::atomic<std::uint64_t> ticks{0};
  std::atomic<bool> finished{false};
};

struct BuiltApp {
  std::optional<std::string> root_key;  // a root API key created just now (identity file only)
  AppRouter router;
  std::shared_ptr<database::Database> database;
  std::shared_ptr<events::EventBus> event_bus;
  std::shared_ptr<const FlushTickerStatus> flush_ticker;
  std::shared_ptr<tasks::TaskQueue> task_queue;
  std::shared_ptr<const tasks::TaskKinds> task_kinds;
};

inline constexpr std::chrono::milliseconds kFlushTickPeriod{100};

// Every `period` (the first tick at once, missed ticks caught up) calls
// StorageEngine::timer_tick on the blocking pool. Holds only a weak handle
// (the strong one passed in is dropped at once): ends at the first tick after
// the engine is gone or the signal was triggered.
std::shared_ptr<const FlushTickerStatus> spawn_engine_flush_ticker(
    boost::asio::any_io_executor executor, std::shared_ptr<storage::StorageEngine> engine,
    std::shared_ptr<ShutdownSignal> shutdown, std::chrono::milliseconds period = kFlushTickPeriod);
http::Task<void> engine_flush_ticker(std::weak_ptr<storage::StorageEngine> engine,
                                     std::shared_ptr<ShutdownSignal> shutdown,
                                     std::shared_ptr<FlushTickerStatus> status, std::chrono::milliseconds period);

// The whole assembly. `executor` runs the background tasks it starts.
[[nodiscard]] std::expected<BuiltApp, std::string> build_app(boost::asio::any_io_executor executor,
                                                             AppOptions options);

}  // namespace zarndb::server
