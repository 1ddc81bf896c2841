#include "zarndb-lib/server/router.h"

#include <array>
#include <chrono>
#include <string>
#include <utility>

#include "zarndb-lib/auth/request_caches.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/server/auth_layer.h"
#include "zarndb-lib/server/errors.h"
#include "zarndb-lib/server/http_metrics.h"
#include "zarndb-lib/server/permission_layer.h"
#include "zarndb-lib/server/request_body.h"
#include "zarndb-lib/server/request_id.h"
#include "zarndb-lib/server/request_log.h"
#include "zarndb-lib/server/routes/auth_routes.h"
#include "zarndb-lib/server/routes/file_routes.h"
#include "zarndb-lib/server/routes/share_routes.h"
#include "zarndb-lib/server/routes/sse_routes.h"
#include "zarndb-lib/server/routes/webhook_routes.h"
#include "zarndb-lib/server/routes/system.h"
#include "zarndb-lib/server/routes/transfer_routes.h"
#include "zarndb-lib/server/routes/version_routes.h"

namespace zarndb::server {

namespace {

using G = RouteGroup;

constexpr std::array kRoutes = std::to_array<RouteBinding>({
    // File group: 10 GiB bodies, authentication and permission twice.
    {G::File, "GET", "/blobs/{hex_hash}", "get_blob_handler"},
    {G::File, "POST", "/files/search", "search_handler"},
    {G::File, "POST", "/files/query", "query_handler"},
    {G::File, "POST", "/files/fetch", "batch_fetch_handler"},
    {G::File, "POST", "/files/download", "download_zip_handler"},
    {G::File, "POST", "/files/mkdir", "mkdir_handler"},
    {G::File, "POST", "/files/copy", "copy_handler"},
    {G::File, "POST", "/files/share", "share_paths_handler"},
    {G::File, "GET", "/files/shares", "list_shares_handler"},
    {G::File, "DELETE", "/files/shares", "revoke_share_handler"},
    {G::File, "GET", "/files/shared-with-me", "shared_with_me_handler"},
    {G::File, "POST", "/files/share-link", "create_share_link_handler"},
    {G::File, "GET", "/files/share-links", "list_share_links_handler"},
    {G::File, "DELETE", "/files/share-links/{key_id}", "revoke_share_link_handler"},
    {G::File, "GET", "/files/deleted", "list_deleted_handler"},
    {G::File, "POST", "/files/restore", "restore_deleted_handler"},
    {G::File, "GET", "/files", "get_path_handler"},
    {G::File, "GET", "/files/", "get_path_handler"},
    {G::File, "PUT", "/files/{*path}", "put_file_handler"},
    {G::File, "GET", "/files/{*path}", "get_path_handler"},
    {G::File, "DELETE", "/files/{*path}", "delete_path_handler"},
    {G::File, "HEAD", "/files/{*path}", "head_path_handler"},
    {G::File, "PATCH", "/files/{*path}", "patch_path_handler"},
    {G::File, "PUT", "/blobs/chunks/{hash}", "upload_chunk_handler"},
    // Import: 10 MiB bodies.
    {G::Import, "POST", "/versions/import", "import_handler"},
    // Protected: authentication and permission once.
    {G::Protected, "POST", "/auth/keys", "create_api_key"},
    {G::Protected, "GET", "/auth/keys", "list_my_api_keys"},
    {G::Protected, "DELETE", "/auth/keys/{key_id}", "revoke_my_api_key"},
    {G::Protected, "GET", "/auth/keys/users", "list_users_for_key_assignment"},
    {G::Protected, "POST", "/auth/keys/admin", "admin_create_api_key"},
    {G::Protected, "GET", "/auth/keys/admin", "admin_list_api_keys"},
    {G::Protected, "DELETE", "/auth/keys/admin/{key_id}", "admin_revoke_api_key"},
    {G::Protected, "PATCH", "/auth/keys/admin/{key_id}", "admin_update_api_key"},
    {G::Protected, "GET", "/system/metrics", "metrics_handler"},
    {G::Protected, "GET", "/system/stats", "get_system_stats"},
    {G::Protected, "POST", "/system/users", "create_user"},
    {G::Protected, "GET", "/system/users", "list_users"},
    {G::Protected, "GET", "/system/users/{user_id}", "get_user"},
    {G::Protected, "PATCH", "/system/users/{user_id}", "update_user"},
    {G::Protected, "DELETE", "/system/users/{user_id}", "deactivate_user"},
    {G::Protected, "POST", "/system/groups", "create_group"},
    {G::Protected, "GET", "/system/groups", "list_groups"},
    {G::Protected, "GET", "/system/groups/{name}", "get_group"},
    {G::Protected, "PATCH", "/system/groups/{name}", "update_group"},
    {G::Protected, "DELETE", "/system/groups/{name}", "delete_group"},
    {G::Protected, "POST", "/versions/export", "export_handler"},
    {G::Protected, "POST", "/versions/diff", "diff_export_handler"},
    {G::Protected, "POST", "/versions/promote", "promote_version_handler"},
    {G::Protected, "GET", "/system/email-config", "get_email_config"},
    {G::Protected, "PUT", "/system/email-config", "put_email_config"},
    {G::Protected, "POST", "/system/email-test", "send_test_email"},
    {G::Protected, "GET", "/system/webhooks", "get_webhooks_handler"},
    {G::Protected, "PUT", "/system/webhooks", "put_webhooks_handler"},
    {G::Protected, "POST", "/system/gc", "gc_handler"},
    {G::Protected, "POST", "/system/repair", "repair_handler"},
    {G::Protected, "GET", "/system/tasks", "list_tasks_handler"},
    {G::Protected, "POST", "/system/tasks/reindex", "enqueue_reindex_handler"},
    {G::Protected, "POST", "/system/tasks/gc", "enqueue_gc_handler"},
    {G::Protected, "POST", "/system/tasks/cleanup", "run_cleanup_handler"},
    {G::Protected, "GET", "/system/tasks/{id}", "get_task_handler"},
    {G::Protected, "DELETE", "/system/tasks/{id}", "cancel_task_handler"},
    {G::Protected, "GET", "/system/cron", "list_cron_handler"},
    {G::Protected, "POST", "/system/cron", "create_cron_handler"},
    {G::Protected, "DELETE", "/system/cron/{id}", "delete_cron_handler"},
    {G::Protected, "PATCH", "/system/cron/{id}", "update_cron_handler"},
    {G::Protected, "GET", "/system/lifecycle", "get_lifecycle_handler"},
    {G::Protected, "PUT", "/system/lifecycle", "put_lifecycle_handler"},
    {G::Protected, "POST", "/blobs/check", "check_chunks_handler"},
    {G::Protected, "POST", "/blobs/commit", "commit_upload_handler"},
    {G::Protected, "GET", "/blobs/config", "upload_config_handler"},
    {G::Protected, "GET", "/system/events", "sse_system_events"},
    {G::Protected, "GET", "/events/me", "sse_my_events"},
    {G::Protected, "POST", "/versions/snapshots", "create_snapshot_handler"},
    {G::Protected, "GET", "/versions/snapshots", "list_snapshots_handler"},
    {G::Protected, "POST", "/versions/restore", "restore_snapshot_handler"},
    {G::Protected, "DELETE", "/versions/snapshots/{name}", "delete_snapshot_handler"},
    {G::Protected, "PATCH", "/versions/snapshots/{name}", "rename_snapshot_handler"},
    {G::Protected, "POST", "/versions/forks", "create_fork_handler"},
    {G::Protected, "GET", "/versions/forks", "list_forks_handler"},
    {G::Protected, "POST", "/versions/forks/{name}/promote", "promote_fork_handler"},
    {G::Protected, "DELETE", "/versions/forks/{name}", "abandon_fork_handler"},
    {G::Protected, "GET", "/versions/history/{*path}", "file_history"},
    {G::Protected, "POST", "/versions/restore/{*path}", "restore_file_version_handler"},
    {G::Protected, "GET", "/sync/conflicts", "list_conflicts_handler"},
    {G::Protected, "GET", "/sync/conflicts/{*path}", "get_conflict_handler"},
    {G::Protected, "POST", "/sync/resolve/{*path}", "resolve_conflict_handler"},
    {G::Protected, "POST", "/sync/dismiss/{*path}", "dismiss_conflict_handler"},
    {G::Protected, "GET", "/sync/status", "sync_status_handler"},
    {G::Protected, "POST", "/sync/peers", "add_peer_handler"},
    {G::Protected, "GET", "/sync/peers", "list_peers_handler"},
    {G::Protected, "DELETE", "/sync/peers/{node_id}", "remove_peer_handler"},
    {G::Protected, "POST", "/sync/trigger", "trigger_sync_handler"},
    {G::Protected, "POST", "/sync/join", "join_handler"},
    {G::Protected, "PUT", "/links/{*path}", "put_link_handler"},
    {G::Protected, "GET", "/links/{*path}", "get_link_handler"},
    {G::Protected, "DELETE", "/links/{*path}", "delete_link_handler"},
    {G::Protected, "PUT", "/plugins/{name}", "deploy_plugin_handler"},
    {G::Protected, "DELETE", "/plugins/{name}", "remove_plugin_handler"},
    {G::Protected, "POST", "/plugins/{name}/invoke", "invoke_plugin_handler"},
    {G::Protected, "GET", "/plugins", "list_plugins_handler"},
    // Public: no authentication layer.
    {G::Public, "GET", "/system/health", "health_handler"},
    {G::Public, "POST", "/auth/token", "auth_token_handler"},
    {G::Public, "POST", "/auth/magic-link", "request_magic_link_handler"},
    {G::Public, "GET", "/auth/magic-link/verify", "verify_magic_link_handler"},
    {G::Public, "POST", "/auth/refresh", "refresh_token_handler"},
    {G::Public, "GET", "/", "serve_portal_index"},
    {G::Public, "GET", "/app.mjs", "serve_page_module"},
    {G::Public, "GET", "/dashboard.mjs", "serve_page_module"},
    {G::Public, "GET", "/users.mjs", "serve_page_module"},
    {G::Public, "GET", "/groups.mjs", "serve_page_module"},
    {G::Public, "GET", "/files.mjs", "serve_page_module"},
    {G::Public, "GET", "/snapshots.mjs", "serve_page_module"},
    {G::Public, "GET", "/settings.mjs", "serve_page_module"},
    {G::Public, "GET", "/shared/{*path}", "serve_shared_asset"},
    {G::Public, "GET", "/zarn/{*path}", "serve_component_asset"},
    {G::Public, "POST", "/sync/diff", "sync_diff_handler"},
    {G::Public, "POST", "/sync/chunks", "sync_chunks_handler"},
});

// A handler whose subsystem is not built yet. It still takes the body under
// the route's limit first, so that limits answer as they will for the real one.
http::Task<http::Response> unavailable_handler(std::string name, http::Request& request) {
  if (auto refused = co_await discard_body(request)) co_return std::move(*refused);
  co_return not_implemented(name);
}

std::uint64_t wall_clock_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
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
  return "public";
}

std::span<const RouteBinding> route_table() { return kRoutes; }

http::Middleware pass_through_layer() {
  return [](http::Request& request, const http::Next& next) { return next(request); };
}

AccessLayers::AccessLayers()
    : authenticate([](const AppState& state) { return auth_middleware(state); }),
      authorize([](const AppState& state) { return permission_middleware(state); }) {}

http::Handler route_handler(std::string_view name, const AppState& state) {
  if (name == "health_handler") {
    return [state](http::Request& request) { return health_handler(state, request); };
  }
  if (name == "metrics_handler") {
    return [state](http::Request& request) { return metrics_handler(state, request); };
  }
  for (auto module : {routes::auth_route_handler, routes::file_read_handler, routes::file_write_handler,
                      routes::file_manage_handler, routes::upload_route_handler, routes::download_route_handler,
                      routes::symlink_route_handler, routes::sse_route_handler, routes::webhook_route_handler,
                      routes::version_route_handler, routes::gc_route_handler, routes::version_file_route_handler,
                      routes::backup_route_handler, routes::share_route_handler,
                      routes::share_link_route_handler}) {
    if (http::Handler h = module(name, state)) return h;
  }
  return [name = std::string(name)](http::Request& request) { return unavailable_handler(name, request); };
}

AppRouter build_router(AppState state, std::shared_ptr<const CorsState> cors, const AccessLayers& access,
                       std::shared_ptr<ShutdownSignal> shutdown) {
  // The index cleanup stops with the last copy of the state, so nothing waits on `shutdown`.
  (void)shutdown;
  if (!state.group_cache) {
    auth::RequestCaches caches = auth::make_request_caches(state.database->engine());
    state.group_cache = std::move(caches.groups);
    state.api_key_cache = std::move(caches.api_keys);
    state.account_status = std::move(caches.accounts);
    state.token_cache = std::move(caches.tokens);
    state.cache_subscriptions = std::move(caches.subscriptions);
  }

  if (!state.index_cleanup) {
    if (!state.index_locks) state.index_locks = std::make_shared<indexing::IndexLocks>();
    state.index_cleanup = indexing::spawn_index_cleanup(state.database->system(), state.index_locks, state.database);
    state.index_cleanup_tx = state.index_cleanup->sender();
  }

  state.started_at_ms = wall_clock_ms();
  state.start_time = std::chrono::steady_clock::now();
  state.db_path.clear();

  // Each installation of the access pair gets its own copy of the state.
  const http::Middleware protected_auth = access.authenticate(state);
  const http::Middleware protected_permission = access.authorize(state);
  const http::Middleware file_auth = access.authenticate(state);
  const http::Middleware file_permission = access.authorize(state);

  auto routes = std::make_shared<http::Router>();
  auto layers_of = [&](RouteGroup group) -> std::vector<http::Middleware> {
    switch (group) {
      case RouteGroup::File:
        return {protected_auth, protected_permission, file_auth, file_permission,
                http::body_limit_layer(kFileBodyLimit)};
      case RouteGroup::Import:
        return {protected_auth, protected_permission, http::body_limit_layer(kImportBodyLimit)};
      case RouteGroup::Protected:
        return {protected_auth, protected_permission};
      case RouteGroup::Public:
        break;
    }
    return {};
  };
  // The file group's literal paths come before its catch-all, as in the table.
  for (RouteGroup group : {RouteGroup::File, RouteGroup::Import, RouteGroup::Protected, RouteGroup::Public}) {
    for (const RouteBinding& b : kRoutes) {
      if (b.group != group) continue;
      routes->add(b.method, b.pattern, route_handler(b.handler, state), layers_of(group));
    }
  }

  std::vector<http::Middleware> global;
  if (cors && cors->active()) global.push_back(cors_layer(cors));
  global.push_back(request_log_layer());
  global.push_back(request_id_layer());
  global.push_back(http_metrics_layer());
  global.push_back(http::body_limit_layer(kGlobalBodyLimit));

  std::shared_ptr<const http::Router> shared_routes = routes;
  http::Handler dispatch = [shared_routes](http::Request& request) { return shared_routes->handle(request); };
  return AppRouter{std::move(state), std::move(shared_routes), http::wrap(std::move(dispatch), global)};
}

}  // namespace zarndb::server
