#pragma once
// One stored task and its JSON forms. The stored form is compact JSON with
// the nine keys in declaration order, absent values written as null; the
// reader requires id, task_type, args, status and created_at, ignores unknown
// keys and refuses a key given twice or an unknown status.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zarndb::tasks {

enum class TaskStatus { Pending, Running, Completed, Failed, Cancelled };

std::string_view status_name(TaskStatus status);
std::optional<TaskStatus> parse_status(std::string_view text);
inline bool is_finished(TaskStatus s) {
  return s == TaskStatus::Completed || s == TaskStatus::Failed || s == TaskStatus::Cancelled;
}

struct TaskRecord {
  std::string id;         // version 4 UUID, lower-case hyphenated
  std::string task_type;  // "reindex", "gc", "cleanup", "backup" or any other text
  std::string args_json = "null";  // compact JSON, member order as given
  TaskStatus status = TaskStatus::Pending;
  std::int64_t created_at = 0;  // ms since the Unix epoch
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> checkpoint;

  friend bool operator==(const TaskRecord&, const TaskRecord&) = default;
};

// The stored bytes.
std::string serialize_task_record(const TaskRecord& record);
// The reader's message on failure (the queue wraps it as "deserialization error: ...").
std::expected<TaskRecord, std::string> parse_task_record(std::string_view text);

// The string member `name` of the args object, when args is an object holding a string there.
std::optional<std::string> args_string(const TaskRecord& record, std::string_view name);
// The member `name` when it is a non-negative JSON integer.
std::optional<std::uint64_t> args_unsigned(const TaskRecord& record, std::string_view name);
// True only when args is an object whose member `name` is the JSON boolean true.
bool args_true(const TaskRecord& record, std::string_view name);

}  // namespace zarndb::tasks
