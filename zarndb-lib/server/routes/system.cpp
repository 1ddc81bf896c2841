#include "zarndb-lib/server/routes/system.h"

#include <string>

#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/server/system_records.h"

namespace zarndb::server {

namespace {

// Peers and their sync state come with the replication issue; until then no
// peer can be failing.
bool peer_side_degraded(const AppState&) { return false; }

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
  const bool cluster = node_mode(tree) == "cluster";
  bool key_ok = false;
  if (cluster) {
    auto key = read_config_value(tree, kSigningKeyName);
    key_ok = key && *key && (*key)->size() >= kMinSigningKeySize;
  }
  return decide_health(cluster, key_ok, peers_degraded);
}

http::Task<http::Response> health_handler(AppState state, http::Request&) {
  const bool degraded = peer_side_degraded(state);
  // Two short key lookups of the tree (the key file is read only in cluster
  // mode): cheap enough for the async thread, and probes call this often.
  const HealthStatus status = build_health_report(state.database->tree(), degraded);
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
