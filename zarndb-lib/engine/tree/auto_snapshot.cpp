// Automatic snapshots before destructive changes, at most one per minute.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <exception>
#include <string>
#include <string_view>

#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::tree {

namespace {

constexpr std::int64_t kAutoSnapshotIntervalMs = 60000;

// "{reason} YYYY-MM-DD HH:MM:SS.mmm" in UTC.
std::string snapshot_name(std::string_view reason, std::int64_t ms) {
  std::int64_t seconds = ms / 1000;
  std::int64_t millis = ms % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{} {}.{:03}", reason, stamp, millis);
}

}  // namespace

void auto_snapshot(TreeHandle tree, std::string_view reason) {
  AutoSnapshotSlot& slot = tree.state().auto_snapshot;
  auto make_snapshot = slot.function();
  if (!make_snapshot) {
    // Nothing is claimed, so a function installed later can take the next one.
    logging::debug(kTreeLogTarget, "Auto-snapshot skipped: no snapshot function installed",
                   {logging::field("reason", reason)});
    return;
  }

  std::atomic<std::int64_t>& last_taken = slot.last_taken_ms();
  const std::int64_t now = static_cast<std::int64_t>(tree.engine().clock().now_ms());
  std::int64_t last = last_taken.load(std::memory_order_acquire);
  if (last > 0 && now - last < kAutoSnapshotIntervalMs) return;
  // Of several concurrent callers only the one that moves the time on takes it.
  if (!last_taken.compare_exchange_strong(last, now, std::memory_order_acq_rel)) return;

  const std::string name = snapshot_name(reason, static_cast<std::int64_t>(tree.engine().clock().now_ms()));
  core::Status result;
  try {
    result = make_snapshot(tree, name);
  } catch (const std::exception& e) {
    result = core::fail(core::EngineError::io(e.what()));
  } catch (...) {
    result = core::fail(core::EngineError::io("unknown failure in the snapshot function"));
  }
  if (result) {
    logging::info(kTreeLogTarget, fmt::format("Auto-snapshot ({})", reason), {logging::field("snapshot", name)});
    return;
  }
  logging::warn(kTreeLogTarget, fmt::format("Auto-snapshot ({}) failed: {}", reason, result.error().message()));
  // Give the slot back so the next destructive change tries again at once.
  last_taken.store(last, std::memory_order_release);
}

}  // namespace zarndb::tree
