#pragma once
// Cron schedules: the document /.zarndb-config/cron.json, the five-field
// crontab expressions its schedules carry, and whether one is due in a minute.
//
// An expression is stored as entered and normalised at every use into the
// seconds-first form of CronExpression: "0 " in front, and with five fields
// the crontab day of week (0-7, 0 and 7 Sunday) renumbered (1-7, 1 Sunday);
// six fields are minute, hour, day of month, month, day of week and year,
// with the same renumbering.
//
// Changes to the document are serialised by one process-wide lock
// (update_cron_config); a document that does not parse is never replaced by
// a change, which fails instead.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/tasks/json_error.h"
#include "zarndb-lib/engine/tree/directory_ops.h"

namespace zarndb::tasks {

inline constexpr std::string_view kCronConfigPath = "/.zarndb-config/cron.json";
inline constexpr std::string_view kCronLogTarget = "zarndb::engine::cron_scheduler";

struct CronSchedule {
  std::string id;
  std::string task_type;
  std::string schedule;            // as entered (five-field crontab form)
  std::string args_json = "null";  // compact JSON
  bool enabled = true;
  friend bool operator==(const CronSchedule&, const CronSchedule&) = default;
};
struct CronConfig {
  std::vector<CronSchedule> schedules;
  friend bool operator==(const CronConfig&, const CronConfig&) = default;
};

// The reading rules: unknown keys skipped, duplicate and missing keys refused,
// `enabled` optional (true), the array form of a schedule accepted.
std::expected<CronConfig, JsonReadError> parse_cron_config(std::string_view text);
std::expected<CronSchedule, JsonReadError> parse_cron_schedule(std::string_view text);
// Two-space indented, keys in declaration order, no final line break.
std::string serialize_cron_config(const CronConfig& config);
// The answer form: an object with keys in byte order (args, enabled, id, schedule, task_type).
std::string cron_schedule_json(const CronSchedule& schedule);

// The stored document; absent or unreadable: none (silently); unparsable:
// none, with a warning.
CronConfig load_cron_config(tree::TreeHandle tree);
// As load_cron_config, but tells an unparsable document (an error naming it)
// and an unreadable one (the read error) from an absent one (empty).
[[nodiscard]] core::Result<CronConfig> load_cron_config_strict(tree::TreeHandle tree);
// Stored as user "system", without events.
[[nodiscard]] core::Status save_cron_config(tree::TreeHandle tree, const CronConfig& config);

// Load (strictly), change and save under the one lock. `change` returns false
// to leave the document unstored (its own refusal).
[[nodiscard]] core::Status update_cron_config(tree::TreeHandle tree, const std::function<bool(CronConfig&)>& change);

std::string normalize_cron_expression(std::string_view expression);
std::string convert_cron_day_list(std::string_view field);
std::string convert_cron_day_number(std::string_view text);
// None, or the parser's message ("Invalid expression: ...").
std::optional<std::string> validate_cron_expression(std::string_view expression);
// True when the UTC minute holding `now_ms` matches the expression; an
// expression the parser refuses is never due.
bool cron_is_due(std::string_view expression, std::int64_t now_ms);

// JSON equality of two compact texts: numbers equal only within one kind
// (1 and 1.0 differ), object member order ignored.
bool json_args_equal(std::string_view a, std::string_view b);

}  // namespace zarndb::tasks
