#pragma once
// GET /system/health (public) and GET /system/metrics (behind authentication).
// Both only read and always answer 200.

#include <string_view>

#include "zarndb-lib/engine/tree/tree_state.h"
#include "zarndb-lib/http/message.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::server {

inline constexpr std::string_view kVersion = "0.9.5";
inline constexpr std::string_view kSigningKeyName = "jwt_signing_key";
inline constexpr std::size_t kMinSigningKeySize = 32;
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class HealthStatus { Healthy, Degraded, Unhealthy };
std::string_view health_status_text(HealthStatus status);

// Unhealthy: a cluster node without a usable signing key; else Degraded when
// the peer side is; else Healthy. A standalone node is never unhealthy.
HealthStatus decide_health(bool cluster_mode, bool signing_key_ok, bool peers_degraded);

// Unhealthy while the engine holds a failed sync (every write fails until
// the database is reopened); else decide_health over the stored peer list and
// the signing key, read on every call, every read problem folded in.
HealthStatus build_health_report(tree::TreeHandle tree, bool peers_degraded);

// {"status":"healthy","version":"0.9.5"}; the stored inputs are read at most
// once a second per served database.
http::Task<http::Response> health_handler(AppState state, http::Request& request);
http::Task<http::Response> metrics_handler(AppState state, http::Request& request);

}  // namespace zarndb::server
