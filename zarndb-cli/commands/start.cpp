#include "zarndb-cli/commands/start.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>

#include "zarndb-cli/commands/auth_mode.h"
#include "zarndb-cli/commands/background_services.h"
#include "zarndb-cli/commands/cluster_join.h"
#include "zarndb-cli/commands/start_log.h"
#include "zarndb-cli/commands/startup_peers.h"
#include "zarndb-cli/commands/tls_config.h"
#include "zarndb-lib/auth/api_key.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/http/io_threads.h"
#include "zarndb-lib/http/server.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/server/build_app.h"
#include "zarndb-lib/server/routes/auth_routes.h"
#include "zarndb-lib/server/start_extensions.h"

namespace zarndb::cli {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPublicBindOverride = "ZARNDB_ALLOW_UNAUTHENTICATED_PUBLIC_BIND";
constexpr std::string_view kSeparator = "==========================================================";
// In-flight requests get this long to finish once the signal came.
constexpr auto kServerGrace = std::chrono::seconds(10);

// Console lines: standard output shared with the log, flushed per line so
// both keep their order.
void out_line(std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
void err_line(std::string_view text) {
  std::fflush(stdout);
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

bool is_loopback_name(std::string_view host) { return host == "::1" || host == "127.0.0.1" || host == "localhost"; }

// Only an explicit yes opens an unauthenticated server to the network.
bool public_bind_allowed() {
  const char* value = std::getenv(kPublicBindOverride.data());
  return value != nullptr && (std::string_view(value) == "1" || std::string_view(value) == "true");
}

void print_public_bind_refusal(std::string_view host) {
  for (std::string_view line : {std::string_view(), kSeparator,
                                std::string_view("REFUSING TO START: auth disabled with non-loopback bind"),
                                kSeparator}) {
    err_line(line);
  }
  err_line("Host: " + std::string(host));
  for (std::string_view line : {
           "",
           "Running with auth disabled on a non-loopback address exposes",
           "the entire database to anyone who can reach this port.",
           "",
           "To proceed (you are sure this is dev / inside a private network /",
           "behind another auth layer), set the environment variable:",
           "",
           "    ZARNDB_ALLOW_UNAUTHENTICATED_PUBLIC_BIND=1",
           "",
           "Otherwise bind to 127.0.0.1 or enable --auth self.",
       }) {
    err_line(line);
  }
}

// One complete IPv4 (dotted decimal) or IPv6 literal; no names, brackets,
// zone or blanks.
std::optional<asio::ip::address> parse_host_address(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &v4, bytes.size());
    return asio::ip::address(asio::ip::address_v4(bytes));
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &v6, bytes.size());
    return asio::ip::address(asio::ip::address_v6(bytes));
  }
  return std::nullopt;
}

std::string socket_address_text(const asio::ip::address& address, std::uint16_t port) {
  const std::string host = address.to_string();
  return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// A database file that group or others may read hands them every record, the
// token-signing seed among them (whoever has it can sign root tokens).
void warn_if_readable_by_others(const std::string& database) {
  struct stat st {};
  if (::stat(database.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  logging::warn(kStartLogTarget,
                "Database file is readable by group or others: it holds every record, the token-signing seed "
                "included. Restrict it to its owner (chmod 600)",
                {logging::field("db_path", database),
                 logging::field("mode", fmt::format("{:04o}", st.st_mode & 07777))});
}

// The parent of the database path; a bare file name has an empty parent, and
// only a path without one ("" or a root) gives ".".
std::string derived_hot_dir(const std::string& database) {
  std::string trimmed = database;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::filesystem::path path(trimmed);
  if (trimmed.empty() || path == path.root_path()) return ".";
  return path.parent_path().string();
}

std::string cors_line(const std::optional<std::string>& origins) {
  if (!origins) return "CORS: disabled";
  if (*origins == "*") return "CORS: allow all origins";
  return "CORS: " + *origins;
}

std::string os_error_text(const core::EngineError& error) {
  if (error.os_errno() == 0) return error.message();
  return std::string(std::strerror(error.os_errno())) + " (os error " + std::to_string(error.os_errno()) + ")";
}

// A root API key created by this start: the served database's first one in
// the self-contained mode, or the new identity database's. Printed once,
// framed, and never logged: it is the only copy.
void show_new_root_key_once(const server::BuiltApp& app, const server::AuthMode& mode) {
  std::optional<std::string> key;
  if (std::holds_alternative<server::AuthSelfStore>(mode)) {
    auto made = auth::bootstrap_root_key(app.database->tree());
    if (!made) {
      logging::warn(kStartLogTarget, "Failed to bootstrap root API key: " + made.error().message());
      return;
    }
    key = std::move(*made);
  } else if (std::holds_alternative<server::AuthIdentityFile>(mode)) {
    key = app.root_key;
  }
  if (!key) return;
  out_line(kSeparator);
  out_line("  ROOT API KEY (shown once, save it now!):");
  out_line("  " + *key);
  out_line(kSeparator);
  out_line("");
}

// Releases the application; its last owner shuts the engine down (index
// flushed, header written, log synced) and frees the lock file. A holder that
// outlived the deadlines (a request still running) keeps the engine open, so
// it is shut down explicitly then.
// The result is the shutdown's: its last flush may fail (a full disk), and
// a database that was not flushed must not be reported as stopped cleanly.
// The engine is held for the call, so the drop that follows runs the
// shutdown once more.
core::Status close_engine(std::optional<server::BuiltApp>& app) {
  std::shared_ptr<storage::StorageEngine> engine = app->database->shared_engine();
  app.reset();
  return engine->shutdown();
}

// The server's threads and the one signal wait of the run. Stops and joins
// the threads when it goes, so nothing of the run outlives the command.
class Runtime {
 public:
  Runtime() : threads_(std::max(2u, std::thread::hardware_concurrency())), signals_(io(), SIGINT, SIGTERM) {
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      out_line("");
      out_line("Received shutdown signal");
      signalled_.set_value();
    });
  }
  ~Runtime() {
    // The signal set stays installed until here: a second Ctrl-C during the
    // shutdown is swallowed instead of killing a half-closed database.
    threads_.stop();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Where the application's own timers run.
  asio::io_context& io() { return threads_.first(); }
  http::IoThreads& threads() { return threads_; }
  void wait_for_signal() { signalled_future_.wait(); }

 private:
  http::IoThreads threads_;
  asio::signal_set signals_;
  std::promise<void> signalled_;
  std::shared_future<void> signalled_future_ = signalled_.get_future().share();
};

}  // namespace

int run_start_command(const StartSettings& settings) {
  // 1. Logging.
  logging::LogConfig log_config = logging::default_log_config();
  log_config.format = logging::log_format_from_name(settings.log_format);
  logging::init_logging(log_config);

  // 2. The TLS options come as a pair.
  if (settings.tls_cert && !settings.tls_key) {
    err_line("Error: --tls-cert requires --tls-key");
    return 1;
  }
  if (settings.tls_key && !settings.tls_cert) {
    err_line("Error: --tls-key requires --tls-cert");
    return 1;
  }
  const bool tls_on = settings.tls_cert.has_value();

  // 3-5. Auth mode, the start event and the banner.
  const server::AuthMode auth = resolve_auth_mode(settings.auth);
  const std::string auth_label = auth_mode_label(auth);
  logging::info(kStartLogTarget, "ZarnDB starting",
                {logging::field("port", settings.port), logging::field("host", settings.host),
                 logging::field("auth_mode", auth_label), logging::field("db_path", settings.database),
                 logging::field("tls", tls_on), logging::field("version", kVersion)});
  out_line("ZarnDB v" + std::string(kVersion));
  out_line("Database: " + settings.database);
  out_line("Host: " + settings.host);
  out_line("Port: " + std::to_string(settings.port));
  out_line("Auth: " + auth_label);

  // 6. No unauthenticated server on a public address unless asked for.
  if (std::holds_alternative<server::AuthDisabled>(auth) && !is_loopback_name(settings.host)) {
    if (!public_bind_allowed()) {
      print_public_bind_refusal(settings.host);
      return 1;
    }
    err_line("");
    err_line("WARNING: auth is disabled and bind address (" + settings.host + ") is not loopback.");
    err_line("         " + std::string(kPublicBindOverride) + " is set \u2014 proceeding.");
    err_line("");
  }

  // 7-9. The rest of the banner.
  const std::string hot_dir = settings.hot_dir.value_or(derived_hot_dir(settings.database));
  out_line("Hot dir: " + hot_dir);
  out_line(cors_line(settings.cors_origins));
  if (tls_on) out_line("TLS: enabled");
  out_line("");

  // Sign-in links in the log are a development aid: say so when it is on, below
  // the banner rather than inside it.
  if (server::routes::magic_link_logging_enabled()) {
    logging::warn(kStartLogTarget,
                  "ZARNDB_LOG_MAGIC_LINKS is set: magic-link sign-in URLs are written to the log at debug level "
                  "(development only)");
    err_line("WARNING: ZARNDB_LOG_MAGIC_LINKS is set \u2014 magic-link sign-in URLs will be logged (dev only).");
  }

  // The address and the TLS files are checked before the database is
  // touched, so a typo in either leaves no trace and no dirty start.
  const std::optional<asio::ip::address> address = parse_host_address(settings.host);
  if (!address) {
    err_line("Error: invalid host address '" + settings.host + "'");
    return 1;
  }
  std::shared_ptr<asio::ssl::context> tls_context;
  if (tls_on) {
    auto loaded = load_tls_config(*settings.tls_cert, *settings.tls_key);
    if (!loaded) {
      err_line("Failed to load TLS certificate/key: " + loaded.error());
      err_line("  cert: " + *settings.tls_cert);
      err_line("  key:  " + *settings.tls_key);
      return 1;
    }
    tls_context = std::move(*loaded);
  }

  // 10. Joining a cluster: the member's signing key and its peer record are
  // stored before the database is opened for serving.
  if (settings.join) {
    JoinSettings join;
    join.join = *settings.join;
    join.join_token = settings.join_token.value_or("");
    join.advertise_url = settings.advertise_url;
    join.port = settings.port;
    join.database = settings.database;
    const char* allow = std::getenv("ZARNDB_SYNC_ALLOW_HTTP");
    join.allow_plain_http = allow != nullptr && std::string_view(allow) == "1";
    if (auto joined = join_cluster(join); !joined) {
      err_line("Error: --join failed: " + joined.error());
      return 1;
    }
    out_line("Cluster join complete. Adopting shared signing key.");
  }

  // From here on SIGINT and SIGTERM ask for a shutdown instead of ending the
  // process, so no signal interrupts an open database.
  Runtime runtime;

  // 11. Start-up peers.
  if (!settings.peers.empty()) {
    if (auto registered = register_startup_peers(settings.database, settings.peers); registered) {
      out_line("Registered " + std::to_string(settings.peers.size()) + " peer(s) from --peers");
    } else {
      err_line("Warning: failed to register some --peers: " + registered.error());
    }
  }

  // 12. The application: opens or creates the database.
  warn_if_readable_by_others(settings.database);
  auto shutdown = std::make_shared<server::ShutdownSignal>();
  server::AppOptions options;
  options.database_path = settings.database;
  options.auth = auth;
  options.cors_origins = settings.cors_origins;
  options.public_url = settings.public_url;
  options.shutdown = shutdown;
  auto built = server::build_app(runtime.io().get_executor(), std::move(options));
  if (!built) {
    err_line("Error: " + built.error());
    return 1;
  }
  std::optional<server::BuiltApp> app = std::move(*built);

  // 13. A new root API key, shown once.
  show_new_root_key_once(*app, auth);

  // 14-17. Background services.
  std::unique_ptr<BackgroundServices> services = start_background_services(*app, settings.database, shutdown);

  // 18. Serve.
  const auto serving_since = Clock::now();
  http::ServerOptions server_options;
  server_options.host = address->to_string();
  server_options.port = settings.port;
  server_options.tls_context = tls_context;
  auto created = http::Server::create(
      runtime.threads(), std::move(server_options),
      server::with_start_extensions(app->router.handler, {settings.database, services->throughput()}));
  if (!created) {
    err_line("Failed to bind to " + socket_address_text(*address, settings.port) + ": " +
             os_error_text(created.error()));
    shutdown->trigger();
    services->join();
    (void)close_engine(app);  // exits 1 all the same
    return 1;
  }
  std::unique_ptr<http::Server> server = std::move(*created);
  // The bound port, which differs from the configured one for port 0.
  out_line(std::string(tls_on ? "Listening on https://" : "Listening on http://") +
           socket_address_text(*address, server->port()));
  server->start();

  // 19. Shutdown, in order: the server drains, the services stop, the engine
  // closes.
  runtime.wait_for_signal();
  shutdown->trigger();
  asio::co_spawn(runtime.io(), server->shutdown(kServerGrace), asio::use_future).get();
  // Requests cut off by the grace period may have left jobs on the pool; they
  // use the engine and the runtime's executors, so both wait for them.
  (void)http::wait_for_blocking_jobs(kServerGrace);
  // The services started here ended their waits when the signal fired (and
  // the event bus closed, ending the event streams); the engine flush ticker
  // ends by itself at its next tick.
  logging::info(kStartLogTarget, "Waiting for background tasks to finish...");
  server.reset();
  services->join();
  // A tick in flight holds the engine; the ticker ends at its next turn
  // (within one period), so the engine is closed here, not by the ticker's
  // release after the last line is out.
  for (const auto deadline = Clock::now() + std::chrono::seconds(2);
       !app->flush_ticker->finished.load() && Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const core::Status closed = close_engine(app);
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - serving_since);
  logging::info(kStartLogTarget, "ZarnDB shutting down",
                {logging::field("uptime_seconds", static_cast<std::uint64_t>(uptime.count()))});
  if (!closed) {
    err_line("Error: the database was not shut down cleanly: " + closed.error().message());
    return 1;
  }
  out_line("Server shut down gracefully.");
  return 0;
}

}  // namespace zarndb::cli
