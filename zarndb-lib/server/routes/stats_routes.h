#pragma once
// GET /system/stats: one snapshot of the server's identity, object counts,
// storage sizes, throughput and health, for every authenticated caller but
// share links. All counter values of one reply come from one load of the
// engine's counter cell; nothing walks the tree.

#include <filesystem>
#include <string>
#include <string_view>

#include "zarndb-lib/engine/events/rate_tracker.h"
#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::server::routes {

inline constexpr std::string_view kServerVersion = "0.9.5";
inline constexpr std::uint64_t kStatsChunkSize = 262144;
inline constexpr std::uint64_t kStatsNodeId = 1;

// The reply body; `trackers` may be null (all rates 0), `database_path`
// empty (file name "unknown", sizes 0).
std::string collect_system_stats(const AppState& state, const events::ThroughputTrackers* trackers,
                                 const std::filesystem::path& database_path);

http::Task<http::Response> get_system_stats(AppState state, http::Request& request);

}  // namespace zarndb::server::routes
