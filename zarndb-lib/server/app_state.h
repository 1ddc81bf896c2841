#pragma once
// AppState: the one shared handle every route handler and every
// authentication or permission layer receives. Cheap to copy: a copy shares
// every object of the state it was copied from. Immutable once the router is
// built; what changes at run time lives behind the objects it points to.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/indexing/cleanup.h"
#include "zarndb-lib/metrics/metrics.h"

namespace zarndb::database {
class Database;
}
namespace zarndb::auth {
class JwtManager;
class AuthProvider;
class RateLimiter;
class AccountStatusCache;
class VerifiedTokenCache;
}  // namespace zarndb::auth
namespace zarndb::tasks {
class TaskQueue;
class TaskKinds;
}  // namespace zarndb::tasks
namespace zarndb::system {
class GroupsOfUserCache;
class ApiKeyCache;
}  // namespace zarndb::system
namespace zarndb::replication {
class PeerManager;
class SyncEngine;
class SyncLoopHandle;
class JoinRateLimiter;
}  // namespace zarndb::replication
namespace zarndb::server::routes {
class SnapshotRateLimit;
}
namespace zarndb::plugins {
class PluginManager;
}

namespace zarndb::server {

struct AppState {
  // Set by build_app.
  std::shared_ptr<auth::JwtManager> jwt_manager;  // the routes' token manager
  std::shared_ptr<auth::AuthProvider> auth_provider;
  std::shared_ptr<auth::RateLimiter> rate_limiter;
  std::shared_ptr<const metrics::Recorder> metrics;  // rendered by GET /system/metrics
  std::shared_ptr<database::Database> database;      // the served database
  std::shared_ptr<events::EventBus> event_bus;
  // The one task queue and the kinds its worker runs; absent: the task routes answer 503.
  std::shared_ptr<tasks::TaskQueue> task_queue;
  std::shared_ptr<const tasks::TaskKinds> task_kinds;
  std::shared_ptr<plugins::PluginManager> plugin_manager;  // the process's one manager

  // Set by build_router (each left empty when the caller set it already).
  std::shared_ptr<system::GroupsOfUserCache> group_cache;
  std::shared_ptr<system::ApiKeyCache> api_key_cache;  // records of the provider's key database
  std::shared_ptr<auth::AccountStatusCache> account_status;
  std::shared_ptr<auth::VerifiedTokenCache> token_cache;
  std::shared_ptr<void> cache_subscriptions;  // clear the account caches on account changes
  std::shared_ptr<indexing::IndexLocks> index_locks;  // shared by the indexing pipeline and the cleanup
  std::shared_ptr<indexing::IndexCleanupWorker> index_cleanup;
  indexing::IndexCleanupSender index_cleanup_tx;  // deleted and renamed-away files
  std::shared_ptr<routes::SnapshotRateLimit> snapshot_rate_limit;  // one per router, so per served database
  // The peers of the served database (filled from its stored list) and the
  // engine that pulls from them.
  std::shared_ptr<replication::PeerManager> peer_manager;
  std::shared_ptr<replication::SyncEngine> sync_engine;
  // The background pulls from the Active peers (stops with the shutdown
  // signal or the last copy of the state), and the join limiter.
  std::shared_ptr<replication::SyncLoopHandle> sync_loop;
  bool run_sync_loop = true;  // off: pulls happen only when triggered
  std::shared_ptr<replication::JoinRateLimiter> join_limiter;
  // The estimate above which POST /sync/chunks answers 413 (0: the default).
  std::uint64_t sync_chunks_limit = 0;
  std::uint64_t started_at_ms = 0;                   // wall clock at assembly
  std::chrono::steady_clock::time_point start_time;  // for uptime figures
  std::string db_path;                               // empty: the start command passes it per request
  // Where clients reach the server, when configured: the links of the share
  // notification mails use it instead of the request's headers.
  std::optional<std::string> public_url;
};

}  // namespace zarndb::server
