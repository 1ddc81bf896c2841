/*
 * Turns task records into JSON text and back, and reads single members out of a record's args. The
 * queue stores what serialize_task_record returns and rebuilds its slots with parse_task_record,
 * so both must agree on field names and status words. Reading is strict and reports a problem as a
 * message; writing is lenient and substitutes what it cannot represent. The args stay JSON text in
 * memory and are parsed afresh at each lookup.
 */
#include "zarndb-lib/engine/tasks/task_record.h"

#include <set>

#include <nlohmann/json.hpp>

namespace zarndb::tasks {

namespace {

using Json = nlohmann::ordered_json;

// These must be present, and the first one missing in this order is reported. args may hold any
// JSON value, null included.
constexpr std::string_view kRequired[] = {"id", "task_type", "args", "status", "created_at"};

Json optional_int(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Absent and null both read as absent; any other type is an error.
template <class T>
std::expected<std::optional<T>, std::string> read_optional(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<T>();
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return std::unexpected(std::string("invalid type for field `") + key + "`, expected a string");
    return std::optional<T>(it->template get<std::string>());
  } else {
    if (!it->is_number_integer()) {
      return std::unexpected(std::string("invalid type for field `") + key + "`, expected i64");
    }
    // Without this check 9223372036854775808, one above INT64_MAX, would come out of the
    // conversion below as a negative number.
    if (it->is_number_unsigned() && it->template get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
      return std::unexpected(std::string("invalid value for field `") + key + "`, expected i64");
    }
    return std::optional<T>(it->template get<std::int64_t>());
  }
}

}  // namespace

// These words are the stored form, so changing one makes existing records with it unreadable. The
// return after the switch covers values outside the enumerators.
std::string_view status_name(TaskStatus status) {
  switch (status) {
    case TaskStatus::Pending: return "pending";
    case TaskStatus::Running: return "running";
    case TaskStatus::Completed: return "completed";
    case TaskStatus::Failed: return "failed";
    case TaskStatus::Cancelled: return "cancelled";
  }
  return "pending";
}

// Compares with status_name, so the words live in one place, but a new status must be added to
// this list too. Case matters.
std::optional<TaskStatus> parse_status(std::string_view text) {
  for (TaskStatus s : {TaskStatus::Pending, TaskStatus::Running, TaskStatus::Completed, TaskStatus::Failed,
                       TaskStatus::Cancelled}) {
    if (status_name(s) == text) return s;
  }
  return std::nullopt;
}

std::string serialize_task_record(const TaskRecord& record) {
  Json j = Json::object();
  j["id"] = record.id;
  j["task_type"] = record.task_type;
  // Embeds the args as a JSON value, not as a quoted string. Text that does not parse, such as
  // "{", is stored as null.
  j["args"] = Json::parse(record.args_json, nullptr, false);
  if (j["args"].is_discarded()) j["args"] = nullptr;
  j["status"] = std::string(status_name(record.status));
  j["created_at"] = record.created_at;
  j["started_at"] = optional_int(record.started_at);
  j["completed_at"] = optional_int(record.completed_at);
  j["error"] = optional_text(record.error);
  j["checkpoint"] = optional_text(record.checkpoint);
  // With the replace handler, invalid UTF-8 becomes the replacement character; the default handler
  // would throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<TaskRecord, std::string> parse_task_record(std::string_view text) {
  std::set<std::string> seen;
  std::optional<std::string> duplicate;
  // The parser accepts a repeated key silently, so top-level keys are collected here as they are
  // read. Depth 1 limits this to the record's own fields: a key repeated inside args passes. The
  // first duplicate is reported only after the whole text has parsed, so a syntax error takes
  // precedence.
  auto on_event = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1) {
      const std::string key = parsed.get<std::string>();
      if (!seen.insert(key).second && !duplicate) duplicate = key;
    }
    return true;
  };
  Json j;
  try {
    j = Json::parse(text.begin(), text.end(), on_event);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!j.is_object()) return std::unexpected(std::string("invalid type: expected struct TaskRecord"));
  if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
  for (std::string_view key : kRequired) {
    if (!j.contains(key)) return std::unexpected("missing field `" + std::string(key) + "`");
  }
  TaskRecord r;
  if (!j["id"].is_string()) return std::unexpected(std::string("invalid type for field `id`, expected a string"));
  if (!j["task_type"].is_string()) {
    return std::unexpected(std::string("invalid type for field `task_type`, expected a string"));
  }
  r.id = j["id"].get<std::string>();
  r.task_type = j["task_type"].get<std::string>();
  // Written compactly, so spacing may differ from the text queued: {"a": 1} comes back as {"a":1}.
  // Key order is kept.
  r.args_json = j["args"].dump(-1, ' ', false, Json::error_handler_t::replace);
  if (!j["status"].is_string()) return std::unexpected(std::string("invalid type for field `status`"));
  auto status = parse_status(j["status"].get<std::string>());
  if (!status) {
    return std::unexpected("unknown variant `" + j["status"].get<std::string>() +
                           "`, expected one of `pending`, `running`, `completed`, `failed`, `cancelled`");
  }
  r.status = *status;
  auto created = read_optional<std::int64_t>(j, "created_at");
  if (!created) return std::unexpected(created.error());
  // The field is known to be present, so an empty result means it was null, which read_optional
  // lets pass.
  if (!*created) return std::unexpected(std::string("invalid type for field `created_at`, expected i64"));
  r.created_at = **created;
  auto started = read_optional<std::int64_t>(j, "started_at");
  if (!started) return std::unexpected(started.error());
  r.started_at = *started;
  auto completed = read_optional<std::int64_t>(j, "completed_at");
  if (!completed) return std::unexpected(completed.error());
  r.completed_at = *completed;
  auto error = read_optional<std::string>(j, "error");
  if (!error) return std::unexpected(error.error());
  r.error = *error;
  auto checkpoint = read_optional<std::string>(j, "checkpoint");
  if (!checkpoint) return std::unexpected(checkpoint.error());
  r.checkpoint = *checkpoint;
  return r;
}

std::optional<std::string> args_string(const TaskRecord& record, std::string_view name) {
  Json args = Json::parse(record.args_json, nullptr, false);
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Accepts 5 but not -5, 5.0 or "5": the parser marks only integers without a minus sign as
// unsigned.
std::optional<std::uint64_t> args_unsigned(const TaskRecord& record, std::string_view name) {
  Json args = Json::parse(record.args_json, nullptr, false);
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(name);
  if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Only a literal true counts; 1, "true", an absent member and args that do not parse all give
// false.
bool args_true(const TaskRecord& record, std::string_view name) {
  Json args = Json::parse(record.args_json, nullptr, false);
  if (!args.is_object()) return false;
  auto it = args.find(name);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace zarndb::tasks
