/*
 * Reads and writes the retention settings for snapshots and deletes the snapshots that have
 * outlived them. prune_expired_snapshots loads the settings on each run, sorts each snapshot into
 * the auto or manual class and asks retention_expired whether its age has reached that class's
 * limit. lifecycle_retention wraps this as a callback that supplies the current time.
 */
#include "zarndb-lib/engine/tasks/lifecycle_config.h"

#include <limits>

#include <fmt/format.h>

#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/engine/tasks/json_read.h"
#include "zarndb-lib/engine/versions/mem_profile.h"
#include "zarndb-lib/engine/versions/version_manager.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::tasks {

namespace {

using detail::Json;

constexpr std::string_view kLogTarget = "zarndb::engine::lifecycle_config";

// A missing key reads as 0, which retention_expired takes as no limit. Fractions are refused, even
// 3.0, since JSON numbers with a decimal point are not integers here.
std::expected<std::uint32_t, JsonReadError> read_count(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0u;
  if (!it->is_number_integer() || (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0)) {
    return std::unexpected(detail::shape_error(std::string("invalid value for `") + key + "`: expected u32"));
  }
  const std::uint64_t v = it->get<std::uint64_t>();
  // Without this check the cast would turn 4294967296 into 0 and so switch expiry off.
  if (v > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(detail::shape_error(std::string("invalid value for `") + key + "`: expected u32"));
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// Other keys are ignored, and a missing snapshot_retention leaves the default settings. One that
// is present but not an object, null included, is refused.
std::expected<LifecycleConfig, JsonReadError> parse_lifecycle_config(std::string_view text) {
  auto j = detail::read_json(text);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected(detail::shape_error("invalid type: expected struct LifecycleConfig"));
  LifecycleConfig config;
  auto it = j->find("snapshot_retention");
  if (it == j->end()) return config;
  if (!it->is_object()) return std::unexpected(detail::shape_error("invalid type: expected struct SnapshotRetention"));
  auto a = read_count(*it, "auto_months");
  if (!a) return std::unexpected(a.error());
  auto m = read_count(*it, "manual_months");
  if (!m) return std::unexpected(m.error());
  config.snapshot_retention = {*a, *m};
  return config;
}

std::string serialize_lifecycle_config(const LifecycleConfig& config, bool pretty) {
  Json retention = Json::object();
  retention["auto_months"] = config.snapshot_retention.auto_months;
  retention["manual_months"] = config.snapshot_retention.manual_months;
  Json j = Json::object();
  j["snapshot_retention"] = std::move(retention);
  return pretty ? j.dump(2) : j.dump();
}

// Never fails: a document that cannot be read gives the defaults silently, one that cannot be
// parsed gives them with a warning.
LifecycleConfig load_lifecycle_config(tree::TreeHandle tree) {
  auto bytes = tree::DirectoryOps(tree).read_file(kLifecycleConfigPath);
  if (!bytes) return {};
  auto parsed = parse_lifecycle_config(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed) {
    logging::warn(kLogTarget, "Failed to parse /.zarndb-config/lifecycle.json: " + parsed.error().message +
                                  " \xE2\x80\x94 using defaults");
    return {};
  }
  return *parsed;
}

core::Status save_lifecycle_config(tree::TreeHandle tree, const LifecycleConfig& config) {
  const std::string text = serialize_lifecycle_config(config, true);
  const core::ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  ZARN_TRY(tree::DirectoryOps(tree).store_file(events::RequestContext::system(), kLifecycleConfigPath, bytes,
                                               std::string("application/json")));
  return {};
}

// Only the exact value "auto" counts as auto; a snapshot with no type or another one falls under
// the manual limit.
std::string_view snapshot_retention_class(const versions::SnapshotInfo& snapshot) {
  auto it = snapshot.metadata.find("type");
  return it != snapshot.metadata.end() && it->second == "auto" ? "auto" : "manual";
}

// An age equal to the limit counts as expired. A creation time in the future gives a negative age,
// which does not.
bool retention_expired(std::uint32_t months, std::int64_t created_at, std::int64_t now_ms) {
  if (months == 0) return false;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Tested by division because the product itself could overflow.
  if (static_cast<std::int64_t>(months) > kMax / kRetentionMonthMs) return false;  // kept for ever
  const std::int64_t limit = static_cast<std::int64_t>(months) * kRetentionMonthMs;
  std::int64_t age = 0;
  // The difference overflows upward only when created_at is negative, so the age is clamped to the
  // largest value and counts as expired. Otherwise it overflowed downward, and the smallest value
  // keeps the snapshot.
  if (__builtin_sub_overflow(now_ms, created_at, &age)) age = created_at < 0 ? kMax : kMin;
  return age >= limit;
}

// A failure to list the snapshots is returned, but a failed deletion is only logged, so one bad
// snapshot does not hold up the rest. names and pruned cover just the snapshots really deleted.
core::Result<LifecyclePruneResult> prune_expired_snapshots(tree::TreeHandle tree, const events::RequestContext& ctx,
                                                           std::int64_t now_ms) {
  versions::MemProfile profile = versions::gc_mem_profile("prune_expired_snapshots");
  LifecyclePruneResult result;
  const SnapshotRetention retention = load_lifecycle_config(tree).snapshot_retention;
  // With both limits off there is nothing to expire, so the snapshots are not even listed.
  if (retention.auto_months == 0 && retention.manual_months == 0) return result;
  versions::VersionManager vm(tree);
  const std::vector<versions::SnapshotInfo> snapshots = ZARN_TRY(vm.list_snapshots());
  for (const versions::SnapshotInfo& s : snapshots) {
    // System snapshots are passed over before their class or age is looked at, and they alone
    // count as skipped.
    if (s.name.starts_with(kSystemSnapshotPrefix)) {
      ++result.skipped;
      continue;
    }
    const std::string_view cls = snapshot_retention_class(s);
    const std::uint32_t months = cls == "auto" ? retention.auto_months : retention.manual_months;
    if (!retention_expired(months, s.created_at, now_ms)) continue;
    if (auto deleted = vm.delete_snapshot(ctx, s.name); !deleted) {
      logging::warn(kLogTarget, fmt::format("Failed to prune snapshot {}: {}", s.name, deleted.error().message()));
      continue;
    }
    std::int64_t age = 0;
    // Only an expired snapshot gets here, so an overflow can only be upward and the largest value
    // fits.
    if (__builtin_sub_overflow(now_ms, s.created_at, &age)) age = std::numeric_limits<std::int64_t>::max();
    logging::info(kLogTarget, "Pruned expired snapshot",
                  {logging::field("name", s.name), logging::field("age_days", age / kDayMs),
                   logging::field("snapshot_type", std::string(cls))});
    result.names.push_back(s.name);
    ++result.pruned;
  }
  profile.finish();
  return result;
}

// Reads the clock at each call, not when the callback is made, and passes on only the deleted
// names.
versions::PruneSnapshotsFn lifecycle_retention() {
  return [](tree::TreeHandle tree, const events::RequestContext& ctx) -> core::Result<std::vector<std::string>> {
    LifecyclePruneResult r = ZARN_TRY(prune_expired_snapshots(tree, ctx, static_cast<std::int64_t>(core::now_ms())));
    return std::move(r.names);
  };
}

}  // namespace zarndb::tasks
