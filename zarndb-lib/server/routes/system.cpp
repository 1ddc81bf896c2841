#include "zarndb-lib/server/routes/system.h"

#include <chrono>
#include <memory>
#include <string>

#include "zarndb-lib/core/thread_annotations.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/replication/peer_registry.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/server/system_records.h"

namespace zarndb::server {

namespace {

// Degraded while some peer has failed more than ten pulls in a row.
bool peer_side_degraded(const AppState& state) {
  return state.peer_manager && replication::summarize_peer_health(*state.peer_manager).has_warning;
}

struct HealthInputs {
  bool cluster = false;
  bool key_ok = false;
};

HealthInputs read_health_inputs(tree::TreeHandle tree) {
  HealthInputs in;
  in.cluster = node_mode(tree) == "cluster";
  if (in.cluster) {
    auto key = read_config_value(tree, kSigningKeyName);
    in.key_ok = key && *key && (*key)->size() >= kMinSigningKeySize;
  }
  return in;
}

// Probes call the route often and its inputs change rarely: they are read
// again once they are kHealthInputsFor old, or when another database is served.
constexpr auto kHealthInputsFor = std::chrono::seconds(1);

struct CachedHealthInputs {
  std::weak_ptr<database::Database> of;
  std::chrono::steady_clock::time_point read_at;
  HealthInputs inputs;
};

core::Mutex g_health_mu;
CachedHealthInputs g_health GUARDED_BY(g_health_mu);

HealthInputs cached_health_inputs(const std::shared_ptr<database::Database>& database) {
  const auto now = std::chrono::steady_clock::now();
  {
    core::MutexLock lock(g_health_mu);
    const bool same = !g_health.of.expired() && !g_health.of.owner_before(database) &&
                      !database.owner_before(g_health.of);
    if (same && now - g_health.read_at < kHealthInputsFor) return g_health.inputs;
  }
  const HealthInputs inputs = read_health_inputs(database->tree());
  core::MutexLock lock(g_health_mu);
  g_health = CachedHealthInputs{database, now, inputs};
  return inputs;
}

}  // namespace

std::string_view health_status_text(HealthStatus status) {
  switch (status) {
    case HealthStatus::Healthy:
      return "healthy";
    case HealthStatus::Degraded:
      return "degraded";
    case HealthStatus::Unhealthy:
      return "unhealthy";
  }
  return "unhealthy";
}

HealthStatus decide_health(bool cluster_mode, bool signing_key_ok, bool peers_degraded) {
  if (cluster_mode && !signing_key_ok) return HealthStatus::Unhealthy;
  if (peers_degraded) return HealthStatus::Degraded;
  return HealthStatus::Healthy;
}

HealthStatus build_health_report(tree::TreeHandle tree, bool peers_degraded) {
  // A database whose sync failed refuses every write until it is reopened:
  // the node cannot do its work.
  if (tree.engine().sync_failure()) return HealthStatus::Unhealthy;
  const HealthInputs in = read_health_inputs(tree);
  return decide_health(in.cluster, in.key_ok, peers_degraded);
}

http::Task<http::Response> health_handler(AppState state, http::Request&) {
  const bool degraded = peer_side_degraded(state);
  // Two short key lookups of the tree at most (the key file is read only in
  // cluster mode), and mostly none: cheap enough for the async thread.
  const HealthInputs in = cached_health_inputs(state.database);
  const HealthStatus status = state.database->engine().sync_failure() ? HealthStatus::Unhealthy
                                                                      : decide_health(in.cluster, in.key_ok, degraded);
  std::string body = "{\"status\":\"";
  body += health_status_text(status);
  body += "\",\"version\":\"";
  body += kVersion;
  body += "\"}";
  co_return http::Response::json(200, std::move(body));
}

http::Task<http::Response> metrics_handler(AppState state, http::Request&) {
  std::string text = state.metrics ? state.metrics->render() : metrics::render();
  co_return http::Response::text(200, std::move(text), std::string(kMetricsContentType));
}

}  // namespace zarndb::server
