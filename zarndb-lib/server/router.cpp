/*
 * Assembles the server: build_router fills in what the given state lacks, turns the route table
 * into a router and wraps it in the global layers. The order of the first half matters, because
 * later parts take earlier ones: the sync engine needs the caches, the cleanup sender and the peer
 * registry, and the sync loop needs the engine. Layers and handlers hold copies of the state, so
 * it must be complete before the first of them is made. A request passes the global layers, then
 * the router, then the layers of its route's group, and last the handler.
 */
#include "zarndb-lib/server/router.h"

#include <array>
#include <cstdlib>
#include <chrono>
#include <string>
#include <utility>

#include "zarndb-lib/auth/request_caches.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/system/single_flight_cache.h"
#include "zarndb-lib/engine/tasks/task_queue.h"
#include "zarndb-lib/engine/tasks/task_worker.h"
#include "zarndb-lib/engine/replication/peer_records.h"
#include "zarndb-lib/engine/replication/peer_registry.h"
#include "zarndb-lib/engine/replication/join_admission.h"
#include "zarndb-lib/engine/replication/sync_engine.h"
#include "zarndb-lib/engine/replication/sync_loop.h"
#include "zarndb-lib/notify/metrics_pulse.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/server/auth_layer.h"
#include "zarndb-lib/server/errors.h"
#include "zarndb-lib/server/http_metrics.h"
#include "zarndb-lib/server/permission_layer.h"
#include "zarndb-lib/server/request_body.h"
#include "zarndb-lib/server/request_id.h"
#include "zarndb-lib/server/request_log.h"
#include "zarndb-lib/server/routes/admin_routes.h"
#include "zarndb-lib/server/routes/api_key_routes.h"
#include "zarndb-lib/server/routes/auth_routes.h"
#include "zarndb-lib/server/routes/cluster_routes.h"
#include "zarndb-lib/server/routes/conflict_routes.h"
#include "zarndb-lib/server/routes/file_routes.h"
#include "zarndb-lib/server/routes/portal_routes.h"
#include "zarndb-lib/server/routes/plugin_routes.h"
#include "zarndb-lib/plugins/builtin_plugins.h"
#include "zarndb-lib/plugins/plugin_manager.h"
#include "zarndb-lib/server/routes/query_routes.h"
#include "zarndb-lib/server/routes/settings_routes.h"
#include "zarndb-lib/server/routes/share_routes.h"
#include "zarndb-lib/server/routes/sse_routes.h"
#include "zarndb-lib/server/routes/stats_routes.h"
#include "zarndb-lib/server/routes/sync_routes.h"
#include "zarndb-lib/server/routes/system.h"
#include "zarndb-lib/server/routes/snapshot_rate_limit.h"
#include "zarndb-lib/server/routes/task_routes.h"
#include "zarndb-lib/server/routes/transfer_routes.h"
#include "zarndb-lib/server/routes/version_routes.h"
#include "zarndb-lib/server/routes/webhook_routes.h"

namespace zarndb::server {

namespace {

using G = RouteGroup;

// The single list of routes. The group of an entry decides which layers guard it, so moving an
// entry to G::Public removes authentication from it. Within a group, entries are registered in the
// order they have here, and literal paths such as "/files/search" stand before the catch-all
// "/files/{*path}".
constexpr std::array kRoutes = std::to_array<RouteBinding>({
    // File group: 10 GiB bodies, authentication and permission twice.
    {G::File, "GET", "/blobs/{hex_hash}", built(&routes::get_blob_handler)},
    {G::File, "POST", "/files/search", built(&routes::search_handler)},
    {G::File, "POST", "/files/query", built(&routes::query_handler)},
    {G::File, "POST", "/files/fetch", built(&routes::batch_fetch_handler)},
    {G::File, "POST", "/files/download", built(&routes::download_zip_handler)},
    {G::File, "POST", "/files/mkdir", built(&routes::mkdir_handler)},
    {G::File, "POST", "/files/copy", built(&routes::copy_handler)},
    {G::File, "POST", "/files/share", built(&routes::share_paths_handler)},
    {G::File, "GET", "/files/shares", built(&routes::list_shares_handler)},
    {G::File, "DELETE", "/files/shares", built(&routes::revoke_share_handler)},
    {G::File, "GET", "/files/shared-with-me", built(&routes::shared_with_me_handler)},
    {G::File, "POST", "/files/share-link", built(&routes::create_share_link_handler)},
    {G::File, "GET", "/files/share-links", built(&routes::list_share_links_handler)},
    {G::File, "DELETE", "/files/share-links/{key_id}", built(&routes::revoke_share_link_handler)},
    {G::File, "GET", "/files/deleted", built(&routes::list_deleted_handler)},
    {G::File, "POST", "/files/restore", built(&routes::restore_deleted_handler)},
    {G::File, "GET", "/files", built(&routes::get_path_handler)},
    {G::File, "GET", "/files/", built(&routes::get_path_handler)},
    {G::File, "PUT", "/files/{*path}", built(&routes::put_file_handler)},
    {G::File, "GET", "/files/{*path}", built(&routes::get_path_handler)},
    {G::File, "DELETE", "/files/{*path}", built(&routes::delete_path_handler)},
    {G::File, "HEAD", "/files/{*path}", built(&routes::head_path_handler)},
    {G::File, "PATCH", "/files/{*path}", built(&routes::patch_path_handler)},
    {G::File, "PUT", "/blobs/chunks/{hash}", built(&routes::upload_chunk_handler)},
    // Import: 10 MiB bodies.
    {G::Import, "POST", "/versions/import", built(&routes::import_handler)},
    // Protected: authentication and permission once.
    {G::Protected, "POST", "/auth/keys", built(&routes::create_api_key)},
    {G::Protected, "GET", "/auth/keys", built(&routes::list_my_api_keys)},
    {G::Protected, "DELETE", "/auth/keys/{key_id}", built(&routes::revoke_my_api_key)},
    {G::Protected, "GET", "/auth/keys/users", built(&routes::list_users_for_key_assignment)},
    {G::Protected, "POST", "/auth/keys/admin", built(&routes::admin_create_api_key)},
    {G::Protected, "GET", "/auth/keys/admin", built(&routes::admin_list_api_keys)},
    {G::Protected, "DELETE", "/auth/keys/admin/{key_id}", built(&routes::admin_revoke_api_key)},
    {G::Protected, "PATCH", "/auth/keys/admin/{key_id}", built(&routes::admin_update_api_key)},
    {G::Protected, "GET", "/system/metrics", built(&metrics_handler)},
    {G::Protected, "GET", "/system/stats", built(&routes::get_system_stats)},
    {G::Protected, "POST", "/system/users", built(&routes::create_user)},
    {G::Protected, "GET", "/system/users", built(&routes::list_users)},
    {G::Protected, "GET", "/system/users/{user_id}", built(&routes::get_user)},
    {G::Protected, "PATCH", "/system/users/{user_id}", built(&routes::update_user)},
    {G::Protected, "DELETE", "/system/users/{user_id}", built(&routes::deactivate_user)},
    {G::Protected, "POST", "/system/groups", built(&routes::create_group)},
    {G::Protected, "GET", "/system/groups", built(&routes::list_groups)},
    {G::Protected, "GET", "/system/groups/{name}", built(&routes::get_group)},
    {G::Protected, "PATCH", "/system/groups/{name}", built(&routes::update_group)},
    {G::Protected, "DELETE", "/system/groups/{name}", built(&routes::delete_group)},
    {G::Protected, "POST", "/versions/export", built(&routes::export_handler)},
    {G::Protected, "POST", "/versions/diff", built(&routes::diff_export_handler)},
    {G::Protected, "POST", "/versions/promote", built(&routes::promote_version_handler)},
    {G::Protected, "GET", "/system/email-config", built(&routes::get_email_config)},
    {G::Protected, "PUT", "/system/email-config", built(&routes::put_email_config)},
    {G::Protected, "POST", "/system/email-test", built(&routes::send_test_email)},
    {G::Protected, "GET", "/system/webhooks", built(&routes::get_webhooks_handler)},
    {G::Protected, "PUT", "/system/webhooks", built(&routes::put_webhooks_handler)},
    {G::Protected, "POST", "/system/gc", built(&routes::gc_handler)},
    {G::Protected, "POST", "/system/repair", built(&routes::repair_handler)},
    {G::Protected, "GET", "/system/tasks", built(&routes::list_tasks_handler)},
    {G::Protected, "POST", "/system/tasks/reindex", built(&routes::enqueue_reindex_handler)},
    {G::Protected, "POST", "/system/tasks/gc", built(&routes::enqueue_gc_handler)},
    {G::Protected, "POST", "/system/tasks/cleanup", built(&routes::run_cleanup_handler)},
    {G::Protected, "GET", "/system/tasks/{id}", built(&routes::get_task_handler)},
    {G::Protected, "DELETE", "/system/tasks/{id}", built(&routes::cancel_task_handler)},
    {G::Protected, "GET", "/system/cron", built(&routes::list_cron_handler)},
    {G::Protected, "POST", "/system/cron", built(&routes::create_cron_handler)},
    {G::Protected, "DELETE", "/system/cron/{id}", built(&routes::delete_cron_handler)},
    {G::Protected, "PATCH", "/system/cron/{id}", built(&routes::update_cron_handler)},
    {G::Protected, "GET", "/system/lifecycle", built(&routes::get_lifecycle_handler)},
    {G::Protected, "PUT", "/system/lifecycle", built(&routes::put_lifecycle_handler)},
    {G::Protected, "POST", "/blobs/check", built(&routes::check_chunks_handler)},
    {G::Protected, "POST", "/blobs/commit", built(&routes::commit_upload_handler)},
    {G::Protected, "GET", "/blobs/config", built(&routes::upload_config_handler)},
    {G::Protected, "GET", "/system/events", built(&routes::sse_system_events)},
    {G::Protected, "GET", "/events/me", built(&routes::sse_my_events)},
    {G::Protected, "POST", "/versions/snapshots", built(&routes::create_snapshot_handler)},
    {G::Protected, "GET", "/versions/snapshots", built(&routes::list_snapshots_handler)},
    {G::Protected, "POST", "/versions/restore", built(&routes::restore_snapshot_handler)},
    {G::Protected, "DELETE", "/versions/snapshots/{name}", built(&routes::delete_snapshot_handler)},
    {G::Protected, "PATCH", "/versions/snapshots/{name}", built(&routes::rename_snapshot_handler)},
    {G::Protected, "POST", "/versions/forks", built(&routes::create_fork_handler)},
    {G::Protected, "GET", "/versions/forks", built(&routes::list_forks_handler)},
    {G::Protected, "POST", "/versions/forks/{name}/promote", built(&routes::promote_fork_handler)},
    {G::Protected, "DELETE", "/versions/forks/{name}", built(&routes::abandon_fork_handler)},
    {G::Protected, "GET", "/versions/history/{*path}", built(&routes::file_history)},
    {G::Protected, "POST", "/versions/restore/{*path}", built(&routes::restore_file_version_handler)},
    {G::Protected, "GET", "/sync/conflicts", built(&routes::list_conflicts_handler)},
    {G::Protected, "GET", "/sync/conflicts/{*path}", built(&routes::get_conflict_handler)},
    {G::Protected, "POST", "/sync/resolve/{*path}", built(&routes::resolve_conflict_handler)},
    {G::Protected, "POST", "/sync/dismiss/{*path}", built(&routes::dismiss_conflict_handler)},
    {G::Protected, "GET", "/sync/status", built(&routes::sync_status_handler)},
    {G::Protected, "POST", "/sync/peers", built(&routes::add_peer_handler)},
    {G::Protected, "GET", "/sync/peers", built(&routes::list_peers_handler)},
    {G::Protected, "DELETE", "/sync/peers/{node_id}", built(&routes::remove_peer_handler)},
    {G::Protected, "POST", "/sync/trigger", built(&routes::trigger_sync_handler)},
    {G::Protected, "POST", "/sync/join", built(&routes::join_handler)},
    {G::Protected, "PUT", "/links/{*path}", built(&routes::put_link_handler)},
    {G::Protected, "GET", "/links/{*path}", built(&routes::get_link_handler)},
    {G::Protected, "DELETE", "/links/{*path}", built(&routes::delete_link_handler)},
    {G::Protected, "PUT", "/plugins/{name}", built(&routes::deploy_plugin_handler)},
    {G::Protected, "DELETE", "/plugins/{name}", built(&routes::remove_plugin_handler)},
    {G::Protected, "POST", "/plugins/{name}/invoke", built(&routes::invoke_plugin_handler)},
    {G::Protected, "GET", "/plugins", built(&routes::list_plugins_handler)},
    // Public: no authentication layer.
    {G::Public, "GET", "/system/health", built(&health_handler)},
    {G::Public, "POST", "/auth/token", built(&routes::auth_token_handler)},
    {G::Public, "POST", "/auth/magic-link", built(&routes::request_magic_link_handler)},
    {G::Public, "GET", "/auth/magic-link/verify", built(&routes::verify_magic_link_handler)},
    {G::Public, "POST", "/auth/refresh", built(&routes::refresh_token_handler)},
    {G::Public, "GET", "/", built(&routes::serve_portal_index)},
    {G::Public, "GET", "/app.mjs", built(&routes::serve_page_module)},
    {G::Public, "GET", "/dashboard.mjs", built(&routes::serve_page_module)},
    {G::Public, "GET", "/users.mjs", built(&routes::serve_page_module)},
    {G::Public, "GET", "/groups.mjs", built(&routes::serve_page_module)},
    {G::Public, "GET", "/files.mjs", built(&routes::serve_page_module)},
    {G::Public, "GET", "/snapshots.mjs", built(&routes::serve_page_module)},
    {G::Public, "GET", "/settings.mjs", built(&routes::serve_page_module)},
    {G::Public, "GET", "/shared/{*path}", built(&routes::serve_shared_asset)},
    {G::Public, "GET", "/zarn/{*path}", built(&routes::serve_component_asset)},
    {G::Public, "POST", "/sync/diff", built(&routes::sync_diff_handler)},
    {G::Public, "POST", "/sync/chunks", built(&routes::sync_chunks_handler)},
});

// A handler whose subsystem is not built yet. It still takes the body under
// the route's limit first, so that limits answer as they will for the real one.
http::Task<http::Response> unavailable_handler(std::string name, http::Request& request) {
  if (auto refused = co_await discard_body(request)) co_return std::move(*refused);
  co_return not_implemented(name);
}

// Milliseconds since the system clock's epoch. This clock can be set back or forward, so it suits
// a displayed start time but not the measuring of durations.
std::uint64_t wall_clock_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Fills the registry from the peer records stored in the database. If they cannot be read, the
// registry comes back empty with a warning, and assembly goes on without known peers.
std::shared_ptr<replication::PeerManager> make_peer_registry(const database::Database& db) {
  auto peers = std::make_shared<replication::PeerManager>(db.engine().clock());
  auto stored = replication::load_peer_records(db.tree());
  if (!stored) {
    logging::warn(kServerLogTarget, "Failed to load stored peers: " + stored.error().message());
    return peers;
  }
  for (const replication::PeerConfigRecord& p : *stored) {
    peers->add_peer({p.node_id, p.address, p.label});
    // A peer pulled from before goes on being pulled after a restart.
    auto cursor = replication::load_sync_cursor(db.tree(), p.node_id);
    // Three things must hold: the cursor could be read, there is one, and it records a root hash.
    // Otherwise the peer is still added but not activated here.
    if (cursor && *cursor && (*cursor)->last_synced_root_hash) peers->activate_peer(p.node_id);
  }
  return peers;
}

// Plain http to a peer that is not on this host, and the CA file that
// verifies https peers, are settings of the environment.
replication::SyncOptions sync_options_from_environment() {
  // Starts from the defaults and changes only what the environment sets. Plain http needs exactly
  // "1"; a value such as "true" leaves it at the default. An empty CA file name counts as unset.
  replication::SyncOptions options;
  if (const char* v = std::getenv("ZARNDB_SYNC_ALLOW_HTTP"); v != nullptr && std::string_view(v) == "1") {
    options.allow_plain_http = true;
  }
  if (const char* v = std::getenv("ZARNDB_SYNC_CA_FILE"); v != nullptr && *v != '\0') options.ca_file = v;
  return options;
}

// ZARNDB_SYNC_CHUNKS_LIMIT lowers the reply estimate at which /sync/chunks
// answers 413 (0 or unset: the default).
std::uint64_t chunks_limit_from_environment() {
  const char* v = std::getenv("ZARNDB_SYNC_CHUNKS_LIMIT");
  if (v == nullptr) return 0;
  char* end = nullptr;
  // The whole text must be a number: "4096" gives 4096, while "4096k" stops at the "k" and gives
  // 0, as does an empty text, where nothing is consumed. A number too large for the type comes
  // back as its maximum.
  const unsigned long long n = std::strtoull(v, &end, 10);
  return end != v && *end == '\0' ? n : 0;
}

// Creates the engine and installs the callback that brings the rest of the server up to date after
// a pull. It copies the caches, the queue and the cleanup sender out of the state, so these must
// be set before the call; anything assigned later would not reach the callback.
std::shared_ptr<replication::SyncEngine> make_sync_engine(const AppState& state) {
  auto engine = std::make_shared<replication::SyncEngine>(state.database, state.peer_manager,
                                                          sync_options_from_environment());
  engine->set_jwt_manager(state.jwt_manager);
  // A pull writes as the file routes do: the caches forget what it may have
  // changed, deleted files leave the field indexes, a pulled index
  // configuration reindexes its directory.
  std::weak_ptr<database::Database> db = state.database;
  std::weak_ptr<system::GroupsOfUserCache> groups = state.group_cache;
  std::weak_ptr<system::ApiKeyCache> keys = state.api_key_cache;
  std::weak_ptr<tasks::TaskQueue> queue = state.task_queue;
  std::weak_ptr<const tasks::TaskKinds> kinds = state.task_kinds;
  indexing::IndexCleanupSender cleanup = state.index_cleanup_tx;
  engine->set_after_apply([db, groups, keys, queue, kinds, cleanup](const replication::AppliedChanges& applied) {
    auto database = db.lock();
    // Without the database there is nothing left to update.
    if (!database) return;
    // File changes clear the caches too, not only system records. A pull that applied nothing
    // leaves them as they are.
    if (applied.system_records || !applied.written.empty() || !applied.deleted.empty()) {
      auto g = groups.lock();
      auto k = keys.lock();
      system::clear_after_snapshot_restore(database->system(), g.get(), k.get());
    }
    for (const std::string& path : applied.deleted) cleanup.notify(path);
    constexpr std::string_view kConfigSuffix = "/.zarndb-config/indexes.json";
    auto q = queue.lock();
    // From here on only reindexing is left, which needs the queue. Cache clearing and cleanup
    // above do not depend on it.
    if (!q) return;
    auto known = kinds.lock();
    for (const std::string& path : applied.written) {
      if (!path.ends_with(kConfigSuffix)) continue;
      // Cuts the 28 characters of the suffix: "/docs/.zarndb-config/indexes.json" gives "/docs".
      // For the root's own configuration nothing would remain, so that case gives "/".
      const std::string dir = path.size() == kConfigSuffix.size() ? "/" : path.substr(0, path.size() - kConfigSuffix.size());
      // Tells whether a running task of this type stops when cancelled. If the table of task kinds
      // is gone, the answer is no for every type. The capture is a strong pointer, so the table
      // lives as long as the predicate.
      tasks::restart_directory_reindex(*q, dir, [known](std::string_view type) {
        return known && known->stops_when_cancelled(type);
      });
    }
  });
  return engine;
}

}  // namespace

std::string_view route_group_name(RouteGroup group) {
  switch (group) {
    case RouteGroup::File:
      return "file";
    case RouteGroup::Import:
      return "import";
    case RouteGroup::Protected:
      return "protected";
    case RouteGroup::Public:
      return "public";
  }
  // Reached only by a value outside the enumeration; the switch covers the four groups.
  return "public";
}

// The span refers to a constant with static storage, so it stays valid for the whole run of the
// program.
std::span<const RouteBinding> route_table() { return kRoutes; }

// Does nothing of its own: it returns the task of the next step, without a coroutine of its own.
http::Middleware pass_through_layer() {
  return [](http::Request& request, const http::Next& next) { return next(request); };
}

// The defaults are the real layers. They are stored as functions of the state, not as finished
// layers, because build_router can make them only once the state is complete, and it calls each of
// them twice.
AccessLayers::AccessLayers()
    : authenticate([](const AppState& state) { return auth_middleware(state); }),
      authorize([](const AppState& state) { return permission_middleware(state); }) {}

// Binds a table entry to the state. The closure keeps its own copy and passes it to the handler by
// reference, so the handler object must outlive the tasks it starts. An entry without a function
// gets the 501 handler, with its name copied into an owned string.
http::Handler route_handler(const RouteHandler& handler, const AppState& state) {
  if (handler.fn != nullptr) {
    return [state, fn = handler.fn](http::Request& request) { return fn(state, request); };
  }
  return [name = std::string(handler.unbuilt_name)](http::Request& request) {
    return unavailable_handler(name, request);
  };
}

// Takes the state by value and completes it step by step. Parts the caller has already set are
// kept, so a caller can supply its own peer registry or sync engine, for example. Failures to load
// peers or to install plugins are logged and do not stop the assembly. The returned router carries
// the completed state along with the routes and the wrapped handler.
AppRouter build_router(AppState state, std::shared_ptr<const CorsState> cors, const AccessLayers& access,
                       std::shared_ptr<ShutdownSignal> shutdown) {
  // The index cleanup stops with the last copy of the state; the sync loop
  // stops on `shutdown` too.
  if (!state.group_cache) {
    // The group cache stands for the whole set: these five members are made together and only when
    // it is absent. A caller that supplies a group cache must therefore supply the others as well
    // if it wants them.
    auth::RequestCaches caches = auth::make_request_caches(state.database->engine());
    state.group_cache = std::move(caches.groups);
    state.api_key_cache = std::move(caches.api_keys);
    state.account_status = std::move(caches.accounts);
    state.token_cache = std::move(caches.tokens);
    state.cache_subscriptions = std::move(caches.subscriptions);
  }

  if (!state.index_cleanup) {
    // Locks supplied by the caller are kept, so that the cleanup works with the same locks as the
    // rest of the state.
    if (!state.index_locks) state.index_locks = std::make_shared<indexing::IndexLocks>();
    state.index_cleanup = indexing::spawn_index_cleanup(state.database->system(), state.index_locks, state.database);
    // Must be set before make_sync_engine below, whose callback copies the sender. When the caller
    // brings its own cleanup, the sender is left as the caller set it.
    state.index_cleanup_tx = state.index_cleanup->sender();
  }

  // The bundled plugins are installed in either case, also into a manager that the caller
  // supplied.
  if (!state.plugin_manager) state.plugin_manager = std::make_shared<plugins::PluginManager>(state.database);
  if (auto installed = plugins::install_builtin_plugins(*state.plugin_manager); !installed)
    logging::warn(plugins::kPluginManagerLogTarget, "Failed to install bundled plugins: " + installed.error().display());

  if (!state.snapshot_rate_limit) state.snapshot_rate_limit = std::make_shared<routes::SnapshotRateLimit>();
  // The registry comes before the engine, which is constructed with it.
  if (!state.peer_manager) state.peer_manager = make_peer_registry(*state.database);
  if (!state.sync_engine) state.sync_engine = make_sync_engine(state);
  // 0 means not set, so a limit given by the caller wins over the environment. If the environment
  // gives none either, it stays 0.
  if (state.sync_chunks_limit == 0) state.sync_chunks_limit = chunks_limit_from_environment();
  if (!state.join_limiter) state.join_limiter = std::make_shared<replication::JoinRateLimiter>(state.database->engine().clock());
  // Needs the engine from above, and is started only when the state asks for it, so an assembly
  // without run_sync_loop gets no background pulls from here.
  if (!state.sync_loop && state.run_sync_loop) {
    state.sync_loop = std::make_shared<replication::SyncLoopHandle>(state.sync_engine, replication::SyncLoopOptions{},
                                                                    state.event_bus, notify::real_loop_clock());
    if (shutdown) {
      // The signal holds only a weak pointer, so a registered callback does not keep the loop
      // alive. If the loop has already gone, the trigger does nothing.
      shutdown->on_trigger([loop = std::weak_ptr<replication::SyncLoopHandle>(state.sync_loop)] {
        if (auto running = loop.lock()) running->stop();
      });
    }
  }
  // Files a stopped server left behind go when the routes come up again.
  routes::prepare_backup_routes(state);

  // Both times are set before the state is copied, so that all copies agree. The first is a
  // wall-clock time; the second comes from a steady clock, which suits measuring elapsed time.
  state.started_at_ms = wall_clock_ms();
  state.start_time = std::chrono::steady_clock::now();
  // Cleared before the copies below are made, so no layer or handler sees the path. Code that
  // needs it has to run above this line.
  state.db_path.clear();

  // Each installation of the access pair gets its own copy of the state.
  const http::Middleware protected_auth = access.authenticate(state);
  const http::Middleware protected_permission = access.authorize(state);
  // The file group runs a second pair of its own inside the protected one. With the default
  // permission layer, the inner pass finds the mark left by the outer one and goes straight on.
  const http::Middleware file_auth = access.authenticate(state);
  const http::Middleware file_permission = access.authorize(state);

  auto routes = std::make_shared<http::Router>();
  // Lists a group's layers from the outside in: authentication comes before permission, because
  // the permission layer reads the claims that authentication leaves in the request.
  auto layers_of = [&](RouteGroup group) -> std::vector<http::Middleware> {
    switch (group) {
      case RouteGroup::File:
        // The body limit comes last because the innermost one sets request.body_limit. Here it
        // replaces the global limit, which otherwise would hold for file uploads too.
        return {protected_auth, protected_permission, file_auth, file_permission,
                http::body_limit_layer(kFileBodyLimit)};
      case RouteGroup::Import:
        return {protected_auth, protected_permission, http::body_limit_layer(kImportBodyLimit)};
      case RouteGroup::Protected:
        return {protected_auth, protected_permission};
      case RouteGroup::Public:
        // Public routes get no layers of their own, only the global ones.
        break;
    }
    return {};
  };
  // The file group's literal paths come before its catch-all, as in the table.
  for (RouteGroup group : {RouteGroup::File, RouteGroup::Import, RouteGroup::Protected, RouteGroup::Public}) {
    // Goes through the whole table once per group, so routes are registered group by group and,
    // within a group, in table order. A new group must be added to the outer list as well, or its
    // routes would not be registered.
    for (const RouteBinding& b : kRoutes) {
      if (b.group != group) continue;
      routes->add(b.method, b.pattern, route_handler(b.handler, state), layers_of(group));
    }
  }

  std::vector<http::Middleware> global;
  // Outermost, so a preflight that this layer answers itself is not logged, given an id or counted
  // in the metrics. An inactive configuration adds no layer at all.
  if (cors && cors->active()) global.push_back(cors_layer(cors));
  global.push_back(request_log_layer());
  global.push_back(request_id_layer());
  global.push_back(http_metrics_layer());
  // The limit for routes whose group sets none, which are the protected and the public ones.
  global.push_back(http::body_limit_layer(kGlobalBodyLimit));

  // Read-only from here on: all routes must have been added before this line, since requests use
  // the router through this const pointer.
  std::shared_ptr<const http::Router> shared_routes = routes;
  // Captures the shared pointer by value, so the routes live as long as the handler, even if the
  // AppRouter's own pointer is dropped.
  http::Handler dispatch = [shared_routes](http::Request& request) { return shared_routes->handle(request); };
  // Moving shared_routes is fine here because dispatch already holds its own copy.
  return AppRouter{std::move(state), std::move(shared_routes), http::wrap(std::move(dispatch), global)};
}

}  // namespace zarndb::server
