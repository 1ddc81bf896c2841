#pragma once
// The lifecycle configuration (/.zarndb-config/lifecycle.json): for how many
// months of 30 days snapshots are kept, separately for those the system
// takes itself ("type" "auto" in their metadata) and all others; 0 keeps them
// for ever. Read afresh at every use; absent or unusable reads as both 0.
//
// prune_expired_snapshots is the retention step of every garbage collection
// that is not a dry run (lifecycle_retention() hands it to run_gc); it never
// deletes a snapshot whose name begins "_zarndb_".

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/tasks/json_error.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/versions/gc.h"

namespace zarndb::tasks {

inline constexpr std::string_view kLifecycleConfigPath = "/.zarndb-config/lifecycle.json";
inline constexpr std::int64_t kRetentionMonthMs = 2'592'000'000;
inline constexpr std::int64_t kDayMs = 86'400'000;
inline constexpr std::string_view kSystemSnapshotPrefix = "_zarndb_";

struct SnapshotRetention {
  std::uint32_t auto_months = 0;
  std::uint32_t manual_months = 0;
  friend bool operator==(const SnapshotRetention&, const SnapshotRetention&) = default;
};
struct LifecycleConfig {
  SnapshotRetention snapshot_retention;
  friend bool operator==(const LifecycleConfig&, const LifecycleConfig&) = default;
};

struct LifecyclePruneResult {
  std::vector<std::string> names;  // deleted, in order
  std::uint64_t pruned = 0;
  std::uint64_t skipped = 0;  // names beginning "_zarndb_"
};

// Unknown keys ignored at both levels, missing counts 0, counts 0..4294967295.
std::expected<LifecycleConfig, JsonReadError> parse_lifecycle_config(std::string_view text);
// Two-space indented (the stored form) or compact (answers), declaration order.
std::string serialize_lifecycle_config(const LifecycleConfig& config, bool pretty);

LifecycleConfig load_lifecycle_config(tree::TreeHandle tree);
// Stored as user "system", without events.
[[nodiscard]] core::Status save_lifecycle_config(tree::TreeHandle tree, const LifecycleConfig& config);

// "auto" when the metadata's "type" is exactly "auto", else "manual".
std::string_view snapshot_retention_class(const versions::SnapshotInfo& snapshot);
// A snapshot of `months` whose age (now - created_at, saturating) is at least
// months x 30 days. Counts too large for the millisecond range keep for ever.
bool retention_expired(std::uint32_t months, std::int64_t created_at, std::int64_t now_ms);

[[nodiscard]] core::Result<LifecyclePruneResult> prune_expired_snapshots(tree::TreeHandle tree,
                                                                         const events::RequestContext& ctx,
                                                                         std::int64_t now_ms);
// The retention step for GcOptions (now = the wall clock at the step).
versions::PruneSnapshotsFn lifecycle_retention();

}  // namespace zarndb::tasks
