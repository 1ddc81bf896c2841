/*
 * Gives root control over background tasks, cron schedules and the lifecycle configuration.
 * Handlers that take a body read and parse it before the root check, so a malformed body is
 * answered as such whoever sent it. The task handlers then need the queue and answer 503 without
 * one, while the cron and lifecycle handlers work on configuration kept in the database tree. Cron
 * changes run as callbacks inside update_cron_config, which return whether they changed anything
 * and leave the details in captured locals that pick the reply afterwards.
 */
#include "zarndb-lib/server/routes/task_routes.h"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/system/migration.h"
#include "zarndb-lib/engine/tasks/cron_config.h"
#include "zarndb-lib/engine/tasks/lifecycle_config.h"
#include "zarndb-lib/engine/tasks/task_queue.h"
#include "zarndb-lib/engine/tasks/task_worker.h"
#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_errors.h"

namespace zarndb::server::routes {

namespace {

using Json = nlohmann::json;  // objects sorted by key

constexpr std::string_view kNoQueue = "Task queue not available. The task system may not be enabled in this configuration";

http::Response no_queue() {
  http::Response r = error_json_response(ErrorResponse{std::string(kNoQueue), std::string("SERVICE_UNAVAILABLE")});
  // Set after the response is built, replacing whatever status error_json_response gave it.
  r.status = 503;
  return r;
}

// Parses without exceptions and turns bad text into null, so one unreadable args value cannot fail
// a whole task listing.
Json parsed_or_null(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  return j.is_discarded() ? Json(nullptr) : j;
}

// Keeps a member in the reply as null when it has no value, so clients see the same keys for every
// task.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Joins two sources: the stored record and the queue's progress for the same id. Without progress,
// "progress" and "eta_ms" are left out altogether, unlike the record's optional fields, which show
// as null.
Json task_view(const tasks::TaskQueue& queue, const tasks::TaskRecord& r) {
  Json o = Json::object();
  o["args"] = parsed_or_null(r.args_json);
  o["checkpoint"] = or_null(r.checkpoint);
  o["completed_at"] = or_null(r.completed_at);
  o["created_at"] = r.created_at;
  o["error"] = or_null(r.error);
  o["id"] = r.id;
  o["started_at"] = or_null(r.started_at);
  o["status"] = std::string(tasks::status_name(r.status));
  o["task_type"] = r.task_type;
  if (auto p = queue.get_progress(r.id)) {
    // JSON has no NaN or infinity, so a non-finite progress is sent as null.
    o["progress"] = std::isfinite(p->progress) ? Json(p->progress) : Json(nullptr);
    o["eta_ms"] = or_null(p->eta_ms);
  }
  return o;
}

// Task records carry free text such as errors. Invalid UTF-8 in it is replaced, where the default
// handler would throw in the middle of a reply.
http::Response json_reply(int status, const Json& body) {
  return http::Response::json(status, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string task_not_found(std::string_view id) {
  return "Task '" + std::string(id) + "' not found. Use GET /system/tasks to list all tasks";
}

std::string cron_not_found(std::string_view id) {
  return "Cron schedule '" + std::string(id) + "' not found. Use GET /system/cron to list all schedules";
}

// A body read by one of the tasks module's readers: syntax refusals are 400, shape refusals 422.
http::Response body_refusal(const tasks::JsonReadError& e) {
  if (e.syntax) return http::Response::text(400, "Failed to parse the request body as JSON: " + e.message);
  return http::Response::text(422, "Failed to deserialize the JSON body into the target type: " + e.message);
}

struct ReindexRequest {
  std::string path;
};
struct GcTaskRequest {
  bool dry_run = false;
};

// A partial change: an empty field means keep the stored value. args_json holds serialized JSON
// text, not a parsed value.
struct UpdateCronRequest {
  std::optional<bool> enabled;
  std::optional<std::string> schedule;
  std::optional<std::string> task_type;
  std::optional<std::string> args_json;
};

// Runs the full schedule reader first, but only for its verdict on syntax and repeated keys. Its
// other shape errors are ignored because a partial body such as {"enabled":false} need not be a
// complete schedule; the types of the fields sent are checked here. An explicit null counts as
// absent, so it leaves the stored value alone and cannot clear it.
std::expected<UpdateCronRequest, tasks::JsonReadError> parse_update_cron(const std::string& text) {
  // Syntax and keys given twice, by the schedule reader's rules.
  if (auto probe = tasks::parse_cron_schedule(text);
      !probe && (probe.error().syntax || probe.error().message.starts_with("duplicate field"))) {
    return std::unexpected(probe.error());
  }
  // This parser keeps a single value for a repeated key without complaint, which is why duplicates
  // have to be caught by the probe above.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(tasks::JsonReadError{true, "invalid JSON"});
  // The flag picks the status in body_refusal: true for syntax gives 400, false for shape gives
  // 422.
  if (!j.is_object()) return std::unexpected(tasks::JsonReadError{false, "invalid type: expected struct UpdateCronRequest"});
  UpdateCronRequest r;
  if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected(tasks::JsonReadError{false, "invalid type for `enabled`: expected a boolean"});
    r.enabled = it->get<bool>();
  }
  // Each key is paired with a pointer to the field it fills, so both strings share one type check
  // and one error text.
  for (auto [key, slot] : {std::pair{"schedule", &r.schedule}, std::pair{"task_type", &r.task_type}}) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) {
      if (!it->is_string()) {
        return std::unexpected(tasks::JsonReadError{false, std::string("invalid type for `") + key + "`: expected a string"});
      }
      *slot = it->get<std::string>();
    }
  }
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    // Member order as sent.
    nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(text, nullptr, false);
    // Json sorts object keys, so {"b":1,"a":2} would be stored with "a" first; the ordered parse
    // keeps "b" first. Any non-null JSON type is accepted, and at() finds the key because the
    // first parse of the same text did.
    r.args_json = ordered.at("args").dump();
  }
  return r;
}

std::vector<JsonMember<ReindexRequest>> reindex_members() {
  return {json_member::required("path", &ReindexRequest::path)};
}
// A body without dry_run takes the struct's default of false, so the queued gc is not a dry run.
std::vector<JsonMember<GcTaskRequest>> gc_members() { return {json_member::defaulted("dry_run", &GcTaskRequest::dry_run)}; }

// The status is the fixed word "pending" for a task just queued, not a value read from the record.
http::Response queued_reply(const tasks::TaskRecord& task) {
  return json_reply(200, Json{{"id", task.id}, {"status", "pending"}, {"task_type", task.task_type}});
}
http::Response cancel_reply(const std::string& id, const std::string& status) {
  return json_reply(200, Json{{"id", id}, {"status", status}});
}
http::Response items_reply(Json items) { return json_reply(200, Json{{"items", std::move(items)}}); }
http::Response cleanup_reply(const system::CleanupCounts& counts) {
  return json_reply(200, Json{{"links_cleaned", counts.links_cleaned}, {"tokens_cleaned", counts.tokens_cleaned}});
}
// Builds the args text through the JSON library so that quotes and backslashes in a value are
// escaped: the path a"b becomes {"path":"a\"b"}.
std::string one_member(const char* key, const Json& value) { return Json{{key, value}}.dump(); }

}  // namespace

// ---------- tasks ----------

http::Task<http::Response> list_tasks_handler(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  if (auto refused = require_root(claims)) co_return std::move(*refused);
  if (!state.task_queue) co_return no_queue();
  auto listed = state.task_queue->list_tasks();
  if (!listed) co_return error_reply(500, "Failed to list tasks: " + listed.error().message());
  Json items = Json::array();
  // Progress is fetched record by record after the list was taken, so it can be newer than the
  // status shown beside it.
  for (const tasks::TaskRecord& r : *listed) items.push_back(task_view(*state.task_queue, r));
  co_return items_reply(std::move(items));
}

http::Task<http::Response> get_task_handler(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  const std::string id(request.param("id").value_or(""));
  if (auto refused = require_root(claims)) co_return std::move(*refused);
  if (!state.task_queue) co_return no_queue();
  auto task = state.task_queue->get_task(id);
  // Two layers: the outer result reports a failed read (500), the inner optional an id with no
  // task (404).
  if (!task) co_return error_reply(500, "Failed to get task: " + task.error().message());
  if (!*task) co_return error_reply(404, task_not_found(id));
  co_return json_reply(200, task_view(*state.task_queue, **task));
}

http::Task<http::Response> enqueue_reindex_handler(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  auto body = co_await read_json_body<ReindexRequest>(request, "struct ReindexRequest", reindex_members());
  if (!body) co_return std::move(body).error();
  if (auto refused = require_root(claims)) co_return std::move(*refused);
  if (!state.task_queue) co_return no_queue();
  // Only queues the work. The path is passed on as sent, and a 200 means the task was accepted,
  // not that the path was reindexed.
  auto task = state.task_queue->enqueue("reindex", one_member("path", body->path));
  if (!task) co_return error_reply(500, "Failed to enqueue reindex: " + task.error().message());
  co_return queued_reply(*task);
}

http::Task<http::Response> enqueue_gc_handler(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  auto body = co_await read_json_body<GcTaskRequest>(request, "struct GcTaskRequest", gc_members());
  if (!body) co_return std::move(body).error();
  if (auto refused = require_root(claims)) co_return std::move(*refused);
  if (!state.task_queue) co_return no_queue();
  auto task = state.task_queue->enqueue("gc", one_member("dry_run", body->dry_run));
  if (!task) co_return error_reply(500, "Failed to enqueue gc: " + task.error().message());
  co_return queued_reply(*task);
}

// The queue decides what cancelling means for the task's present state; this handler supplies the
// rule for which types can be stopped and maps the outcome to a reply.
http::Task<http::Response> cancel_task_handler(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  const std::string id(request.param("id").value_or(""));
  if (auto refused = require_root(claims)) co_return std::move(*refused);
  if (!state.task_queue) co_return no_queue();
  auto kinds = state.task_kinds;
  // The callback holds its own copy of the kinds. With none configured it answers false for every
  // type, so no type is reported as stoppable.
  auto result = state.task_queue->cancel(
      id, [kinds](std::string_view type) { return kinds && kinds->stops_when_cancelled(type); });
  if (!result) {
    if (result.error().is(core::EngineError::Kind::NotFound)) co_return error_reply(404, task_not_found(id));
    co_return error_reply(500, "Failed to cancel task: " + result.error().message());
  }
  // Cancelled and Removed both succeed and differ only in the status word. The other two are 409
  // conflicts and read result->record, so the queue must supply the record with those outcomes.
  switch (result->outcome) {
    case tasks::CancelOutcome::Cancelled:
      co_return cancel_reply(id, "cancelled");
    case tasks::CancelOutcome::Removed:
      co_return cancel_reply(id, "removed");
    case tasks::CancelOutcome::Finished:
      co_return error_reply(409, "Task '" + id + "' has already finished (" +
                                     std::string(tasks::status_name(result->record->status)) +
                                     "); its record is kept");
    case tasks::CancelOutcome::CannotStop:
      co_return error_reply(409, "Task '" + id + "' is running and a " + result->record->task_type +
                                     " task cannot be stopped; it runs to its end");
  }
  // Reached only if the outcome matches none of the cases; it gives the coroutine a reply on every
  // path.
  co_return error_reply(500, "Failed to cancel task");
}

http::Task<http::Response> run_cleanup_handler(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  if (auto refused = require_root(claims)) co_return std::move(*refused);
  // The job takes its own copies of the database pointer and of a context naming the calling user,
  // so it does not reach back into the request.
  auto work = [db = state.database, ctx = events::RequestContext::for_user(claims.sub, state.event_bus)] {
    return system::SystemStore::cleanup_expired_tokens(db->tree(), ctx);
  };
  auto job = co_await http::run_job(std::move(work));
  // The first check covers the job itself failing to run, the second an error returned by the
  // cleanup. Only after both does **job reach the counts.
  if (!job) co_return error_reply(500, "Cleanup failed: " + job.error());
  if (!*job) co_return error_reply(500, "Cleanup failed: " + job->error().message());
  co_return cleanup_reply(**job);
}

// ---------- cron ----------

http::Task<http::Response> list_cron_handler(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  if (auto refused = require_root(claims)) co_return std::move(*refused);
  const tasks::CronConfig config = tasks::load_cron_config(state.database->tree());
  Json items = Json::array();
  // Each schedule is serialized by the cron module and parsed back, so it nests as an object in
  // the items array and not as a quoted string.
  for (const tasks::CronSchedule& s : config.schedules) items.push_back(Json::parse(tasks::cron_schedule_json(s)));
  co_return items_reply(std::move(items));
}

http::Task<http::Response> create_cron_handler(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  auto text = co_await read_json_body_text(request);
  if (!text) co_return std::move(text).error();
  auto schedule = tasks::parse_cron_schedule(*text);
  if (!schedule) co_return body_refusal(schedule.error());
  if (auto refused = require_root(claims)) co_return std::move(*refused);
  // Checked before the configuration is opened for change, so a bad expression is refused even
  // when the id is already taken.
  if (auto invalid = tasks::validate_cron_expression(schedule->schedule)) {
    co_return error_reply(400, "Invalid cron expression: " + *invalid);
  }
  bool exists = false;
  // The duplicate check sits inside the callback so that it looks at the very configuration the
  // schedule would be added to. On a match it returns false without having changed anything, and
  // the captured flag turns that into the 409.
  auto saved = tasks::update_cron_config(state.database->tree(), [&](tasks::CronConfig& config) {
    for (const tasks::CronSchedule& s : config.schedules) exists = exists || s.id == schedule->id;
    if (exists) return false;
    config.schedules.push_back(*schedule);
    return true;
  });
  if (!saved) co_return error_reply(500, "Failed to save cron config: " + saved.error().message());
  if (exists) {
    co_return error_reply(409, "Cron schedule '" + schedule->id + "' already exists. Use PATCH /system/cron/" +
                                   schedule->id + " to update it, or choose a different ID");
  }
  co_return http::Response::json(201, tasks::cron_schedule_json(*schedule));
}

// Changes only the fields sent. The callback can return just a bool, so found, invalid and changed
// carry out why it stopped and what was stored.
http::Task<http::Response> update_cron_handler(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  const std::string id(request.param("id").value_or(""));
  auto text = co_await read_json_body_text(request);
  if (!text) co_return std::move(text).error();
  auto body = parse_update_cron(*text);
  if (!body) co_return body_refusal(body.error());
  if (auto refused = require_root(claims)) co_return std::move(*refused);
  bool found = false;
  std::optional<std::string> invalid;
  tasks::CronSchedule changed;
  auto saved = tasks::update_cron_config(state.database->tree(), [&](tasks::CronConfig& config) {
    for (tasks::CronSchedule& s : config.schedules) {
      if (s.id != id) continue;
      found = true;
      // Edits go to a copy that replaces the stored entry only at the end. With
      // {"enabled":false,"schedule":"bad"} the refused expression returns early and the stored
      // enabled flag stays as it was.
      tasks::CronSchedule next = s;
      if (body->enabled) next.enabled = *body->enabled;
      if (body->schedule) {
        // Runs only when a new expression was sent, so toggling enabled does not recheck the
        // stored one.
        invalid = tasks::validate_cron_expression(*body->schedule);
        if (invalid) return false;
        next.schedule = *body->schedule;
      }
      if (body->task_type) next.task_type = *body->task_type;
      if (body->args_json) next.args_json = *body->args_json;
      s = next;
      changed = next;
      return true;
    }
    return false;
  });
  if (!saved) co_return error_reply(500, "Failed to save cron config: " + saved.error().message());
  // The order matters: an expression is validated only once its schedule was found, so an unknown
  // id gives 404 even with a bad expression. A failed save outranks both.
  if (!found) co_return error_reply(404, cron_not_found(id));
  if (invalid) co_return error_reply(400, "Invalid cron expression: " + *invalid);
  co_return http::Response::json(200, tasks::cron_schedule_json(changed));
}

http::Task<http::Response> delete_cron_handler(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  const std::string id(request.param("id").value_or(""));
  if (auto refused = require_root(claims)) co_return std::move(*refused);
  bool removed = false;
  auto saved = tasks::update_cron_config(state.database->tree(), [&](tasks::CronConfig& config) {
    // erase_if returns how many entries it dropped. Every entry with this id goes, and zero means
    // nothing changed, which becomes the 404 below.
    removed = std::erase_if(config.schedules, [&](const tasks::CronSchedule& s) { return s.id == id; }) > 0;
    return removed;
  });
  if (!saved) co_return error_reply(500, "Failed to save cron config: " + saved.error().message());
  if (!removed) co_return error_reply(404, cron_not_found(id));
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["deleted"] = true;
  reply["id"] = id;
  co_return http::Response::json(200, reply.dump());
}

// ---------- lifecycle ----------

http::Task<http::Response> get_lifecycle_handler(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  if (auto refused = require_root(claims)) co_return std::move(*refused);
  co_return http::Response::json(
      200, tasks::serialize_lifecycle_config(tasks::load_lifecycle_config(state.database->tree()), false));
}

// Replaces the whole lifecycle configuration with the parsed body; nothing is merged with what was
// stored. The body is parsed in full before the root check and the save, so a refused one leaves
// the stored configuration untouched.
http::Task<http::Response> put_lifecycle_handler(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  auto text = co_await read_json_body_text(request);
  if (!text) co_return std::move(text).error();
  auto config = tasks::parse_lifecycle_config(*text);
  if (!config) co_return body_refusal(config.error());
  if (auto refused = require_root(claims)) co_return std::move(*refused);
  if (auto saved = tasks::save_lifecycle_config(state.database->tree(), *config); !saved) {
    co_return error_reply(500, "Failed to save lifecycle config: " + saved.error().message());
  }
  // Echoes the parsed configuration, not the raw body and not a fresh read, so the client sees its
  // input as the reader understood it.
  co_return http::Response::json(200, tasks::serialize_lifecycle_config(*config, false));
}

}  // namespace zarndb::server::routes
