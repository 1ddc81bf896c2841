/*
 * Gathers one set of figures from the storage engine and the throughput trackers and writes them
 * as five JSON groups: identity, counts, sizes, throughput and health. The handler turns share
 * links away, picks the database path and the trackers, and leaves the reading and formatting to
 * collect_system_stats. Small helpers replace what cannot be reported, such as an unreadable file
 * size or a non-finite rate, with 0, null or "unknown", so the reply keeps its shape.
 */
#include "zarndb-lib/server/routes/stats_routes.h"

#include <chrono>
#include <cmath>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/notify/metrics_pulse.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_errors.h"
#include "zarndb-lib/server/start_extensions.h"

namespace zarndb::server::routes {

namespace {

using nlohmann::ordered_json;  // the reply keeps its keys in the order written

// JSON has no NaN or infinity, so such a rate becomes null.
ordered_json rate(double v) { return std::isfinite(v) ? ordered_json(v) : ordered_json(); }

ordered_json rates_json(const events::RateSnapshot& r) {
  ordered_json j;
  j["1m"] = rate(r.one_minute);
  j["5m"] = rate(r.five_minutes);
  j["15m"] = rate(r.fifteen_minutes);
  j["peak_1m"] = rate(r.peak_1m);
  return j;
}

// Uses the error_code overload so that a missing or unreadable file counts as 0 and does not
// throw.
std::uint64_t size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Only the last component is reported: "/data/x.db" gives "x.db". An empty path or one ending in a
// slash has no file name and gives "unknown".
std::string file_name_or_unknown(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return "unknown";
  return name.string();
}

}  // namespace

// Needs state.database to be set, as it is dereferenced unchecked.
std::string collect_system_stats(const AppState& state, const events::ThroughputTrackers* trackers,
                                 const std::filesystem::path& database_path) {
  storage::StorageEngine& engine = state.database->engine();
  // Stands in for null trackers; built once, never written, and so shared by concurrent calls.
  static const events::ThroughputTrackers kNoTrackers;
  // One load of the counters, the current key-value view, the file sizes.
  const notify::PulseFigures f =
      notify::gather_pulse_figures(engine, trackers ? *trackers : kNoTrackers, database_path);
  const storage::CounterValues& c = f.counters;

  ordered_json identity;
  identity["version"] = kServerVersion;
  identity["database_path"] = file_name_or_unknown(database_path);
  identity["hash_algorithm"] = storage::hash_algorithm_name(engine.hash_algorithm());
  identity["chunk_size"] = kStatsChunkSize;
  identity["node_id"] = kStatsNodeId;
  // The steady clock keeps uptime free of changes to the system time. Part seconds are cut off:
  // 59.9 s gives 59.
  identity["uptime_seconds"] = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state.start_time).count());

  ordered_json counts;
  counts["files"] = c.files;
  counts["directories"] = c.directories;
  counts["symlinks"] = c.symlinks;
  counts["chunks"] = c.chunks;
  counts["snapshots"] = c.snapshots;
  counts["forks"] = c.forks;
  counts["file_revisions"] = f.file_revisions;
  counts["directory_revisions"] = f.directory_revisions;

  ordered_json sizes;
  sizes["disk_total"] = f.disk_total;
  std::filesystem::path kv = database_path;
  // Appends to the file name itself, so "/data/x.db" becomes "/data/x.db.kv"; the / operator would
  // name a child of it.
  kv += ".kv";
  // With an empty database path, `kv` would be a relative ".kv" in the working directory, hence
  // the test.
  sizes["kv_file"] = database_path.empty() ? 0 : size_or_zero(kv);
  sizes["logical_data"] = c.logical_data;
  sizes["chunk_data"] = c.chunk_data;
  sizes["void_space"] = c.void_space;
  // The values are unsigned: with 100 logical and 130 chunk bytes a plain subtraction would wrap
  // to a huge number, so 0 is given.
  sizes["dedup_savings"] = c.logical_data > c.chunk_data ? c.logical_data - c.chunk_data : 0;

  ordered_json throughput;
  throughput["writes_per_sec"] = rates_json(f.writes);
  throughput["reads_per_sec"] = rates_json(f.reads);
  throughput["bytes_written_per_sec"] = rates_json(f.bytes_written);
  throughput["bytes_read_per_sec"] = rates_json(f.bytes_read);

  // Each stored chunk counts as one store that was not a duplicate. 30 hits and 10 chunks make 40
  // stores and a rate of 0.75; with no stores the rate is 0, which avoids dividing by zero.
  const std::uint64_t stores = c.dedup_hits + c.chunks;
  ordered_json health;
  health["disk_usage_percent"] = 0.0;
  health["dedup_hit_rate"] = stores == 0 ? 0.0 : static_cast<double>(c.dedup_hits) / static_cast<double>(stores);
  health["write_buffer_depth"] = c.write_buffer_depth;

  ordered_json stats;
  stats["identity"] = std::move(identity);
  stats["counts"] = std::move(counts);
  stats["sizes"] = std::move(sizes);
  stats["throughput"] = std::move(throughput);
  stats["health"] = std::move(health);
  return stats.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

http::Task<http::Response> get_system_stats(AppState state, http::Request& request) {
  if (const auth::TokenClaims* claims = request.ext.get<auth::TokenClaims>(); claims && claims->is_share()) {
    co_return error_reply(403, "Not available for share links");
  }
  const StartExtensions* start = request.ext.get<StartExtensions>();
  const std::filesystem::path path = start && !start->database_path.empty() ? start->database_path : state.db_path;
  // Borrowed from the extensions held by the request; it is used up before the coroutine finishes,
  // with no suspension in between.
  const events::ThroughputTrackers* trackers = start ? start->throughput.get() : nullptr;
  co_return http::Response::json(200, collect_system_stats(state, trackers, path));
}

}  // namespace zarndb::server::routes
