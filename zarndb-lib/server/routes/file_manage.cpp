// DELETE /files/{*path}, GET /files/deleted, POST /files/restore and
// POST /system/repair: removing entries, finding and bringing back deleted
// files, and the online rebuild of the key-value index.

#include <algorithm>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_errors.h"
#include "zarndb-lib/server/routes/file_routes.h"
#include "zarndb-lib/server/routes/merge_patch.h"

namespace zarndb::server::routes {

namespace {

using Json = nlohmann::json;
using core::EngineError;

constexpr std::string_view kEntrySymlink = "symlink";
constexpr std::string_view kEntryFile = "file";
constexpr std::string_view kEntryDirectory = "directory";

// Request paths may carry bytes that are not UTF-8; the reply replaces them
// rather than failing to serialise.
http::Response json_reply(int status, const Json& body) {
  return http::Response::json(status, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}


// The replies are built outside the coroutines: g++ 12 mishandles braced JSON
// initializers and temporaries with destructors inside co_await expressions.
http::Response deleted_reply(const std::string& path, std::string_view kind) {
  Json body = {{"deleted", true}, {"path", path}};
  if (kind != kEntryFile) body["entry_type"] = std::string(kind);
  return json_reply(200, body);
}

http::Response restored_reply(const std::string& path) {
  return json_reply(200, Json{{"path", path}, {"restored", true}});
}

http::Response repaired_reply() {
  return json_reply(200, Json{{"message", "KV index rebuilt successfully"}, {"status", "ok"}});
}

events::RequestContext context_for(const AppState& state, const auth::TokenClaims& claims) {
  return events::RequestContext{claims.sub, state.event_bus};
}

// A change of a permission, configuration or function file needs its own
// letter on top of the route's. Users answer through the resolver, share
// subjects through their key rules alone; key rules, when present, must
// permit the letter too. A failed check counts as a refusal.
bool may_change_special_file(const AppState& state, const http::Request& request,
                             const auth::TokenClaims& claims, std::string_view normalized, Op op) {
  const auth::ActiveKeyRules* keys = active_key_rules(request);
  const bool has_rules = keys != nullptr && !keys->rules.empty();
  if (has_rules && !key_rules_allow(keys->rules, normalized, op)) return false;
  if (subject_of(claims).kind == SubjectKind::Share) return has_rules;
  auto allowed = check_permission(state, claims, normalized, op);
  return allowed && *allowed;
}

// --- DELETE /files/{*path} ---

// Symlink first (a failed lookup only means "not a symlink"), then file,
// then directory; the kind deleted, or the error that stopped it.
core::Result<std::string_view> delete_entry_at_path(tree::TreeHandle tree,
                                                    const events::RequestContext& ctx, const std::string& path) {
  tree::DirectoryOps ops(tree);
  if (auto link = ops.get_symlink(path); link && link->has_value()) {
    ZARN_TRY(ops.delete_symlink(ctx, path));
    return kEntrySymlink;
  }
  if (auto file = ops.delete_file(ctx, path); file) {
    return kEntryFile;
  } else if (!file.error().is(EngineError::Kind::NotFound)) {
    return core::fail(file.error());
  }
  ZARN_TRY(ops.delete_directory(ctx, path));
  return kEntryDirectory;
}

http::Task<http::Response> delete_path(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  const std::string path(request.param("path").value_or(""));
  if (tree::is_system_path(path)) co_return not_found_reply(path);

  // The permission layer has judged the delete itself.
  const std::string normalized = tree::normalize_path(path);
  const Op op = required_op_for_write(normalized, Op::Delete);
  if (op != Op::Delete && !may_change_special_file(state, request, claims, normalized, op)) {
    co_return error_reply(403, "Permission denied");
  }

  const events::RequestContext ctx = context_for(state, claims);
  auto work = [db = state.database, ctx = ctx, p = path] { return delete_entry_at_path(db->tree(), ctx, p); };
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return task_failure_response("delete", job.error(), "Failed to delete");

  const core::Result<std::string_view>& deleted = *job;
  if (!deleted) {
    if (deleted.error().is(EngineError::Kind::NotFound)) co_return not_found_reply(path);
    logging::error(kEngineRoutesLogTarget,
                   "Engine: failed to delete '" + path + "': " + deleted.error().message());
    co_return engine_error_response("Failed to delete", deleted.error());
  }

  invalidate_caches_for_path(state, path);
  // A deleted file leaves the field indexes in the background.
  if (*deleted == kEntryFile) state.index_cleanup_tx.notify(normalized);
  co_return deleted_reply(path, *deleted);
}

// --- GET /files/deleted ---

// The query string read as a map: the last value of a repeated name wins.
std::optional<std::string> last_query_value(std::string_view query, std::string_view name) {
  std::optional<std::string> found;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    std::replace(key.begin(), key.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    if (http::percent_decode(key) == name) found = http::percent_decode(value);
  }
  return found;
}

http::Response empty_deleted_listing() { return json_reply(200, Json{{"items", Json::array()}, {"total", 0}}); }

Json deleted_item_json(const storage::DeletionRecord& record) {
  const auto name = tree::file_name(record.path);
  return Json{{"deleted_at", record.deleted_at},
              {"name", name ? std::string(*name) : std::string()},
              {"path", record.path},
              {"reason", record.reason ? Json(*record.reason) : Json(nullptr)}};
}

http::Response deleted_listing(tree::TreeHandle tree, const std::string& normalized) {
  auto records = tree::DirectoryOps(tree).list_deleted(normalized);
  if (!records) return error_reply(500, "Failed to list deleted files: " + records.error().message());
  Json items = Json::array();
  for (const storage::DeletionRecord& record : *records) items.push_back(deleted_item_json(record));
  const std::size_t total = items.size();
  return json_reply(200, Json{{"items", std::move(items)}, {"total", total}});
}

http::Task<http::Response> list_deleted(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  const std::string path = last_query_value(request.query, "path").value_or("/");
  const std::string normalized = tree::normalize_path(path);
  if (tree::is_system_path(normalized)) co_return not_found_reply(path);

  const std::optional<system::Uuid> user = subject_uuid(claims);
  if (!user) co_return error_reply(403, "Invalid user ID");
  if (!user->is_nil()) {
    auto allowed = resolve_permission(state, *user, normalized, Op::Delete);
    if (!allowed || !*allowed) co_return empty_deleted_listing();
  }
  if (const auth::ActiveKeyRules* keys = active_key_rules(request); keys != nullptr && !keys->rules.empty()) {
    if (!key_rules_allow(keys->rules, normalized, Op::Delete)) co_return empty_deleted_listing();
  }

  co_return deleted_listing(state.database->tree(), normalized);
}

// --- POST /files/restore ---

// The body as one JSON value of any kind, read and refused (415, 413, 400)
// as every other JSON body is.
http::Task<std::expected<Json, http::Response>> read_json_value_body(http::Request& request) {
  auto text = co_await read_json_body_text(request);
  if (!text) co_return std::unexpected(std::move(text).error());
  if (auto refused = check_json_value_text(*text)) co_return std::unexpected(std::move(*refused));
  auto value = parse_json_value(*text);
  if (!value) {
    co_return std::unexpected(http::Response::text(400, "Failed to parse the request body as JSON: " + value.error()));
  }
  co_return std::move(*value);
}

// A restore needs what a delete of the same file needs; a refusal looks like
// a missing path, as for the reserved system paths.
bool may_restore(const AppState& state, const http::Request& request, const auth::TokenClaims& claims,
                 const system::Uuid& user, std::string_view normalized) {
  if (!user.is_nil()) {
    auto allowed = check_permission(state, user, normalized, Op::Delete);
    if (!allowed || !*allowed) return false;
  }
  if (const auth::ActiveKeyRules* keys = active_key_rules(request); keys != nullptr && !keys->rules.empty()) {
    if (!key_rules_allow(keys->rules, normalized, Op::Delete)) return false;
  }
  const Op op = required_op_for_write(normalized, Op::Delete);
  return op == Op::Delete || may_change_special_file(state, request, claims, normalized, op);
}

// Nothing to bring back (never stored, or its chunks were collected) is 404;
// a file or directory in the way is 409; the rest is the server's failure.
int restore_failure_status(const EngineError& error) {
  if (error.is(EngineError::Kind::NotFound)) return 404;
  if (error.is(EngineError::Kind::AlreadyExists)) return 409;
  return 500;
}

http::Task<http::Response> restore_deleted(AppState state, http::Request& request) {
  auto body = co_await read_json_value_body(request);
  if (!body) co_return std::move(body).error();
  const auth::TokenClaims claims = caller(request);

  const auto member = body->is_object() ? body->find("path") : body->end();
  if (member == body->end() || !member->is_string()) co_return error_reply(400, "Missing 'path' field");
  const std::string path = member->get<std::string>();
  if (tree::is_system_path(path)) co_return not_found_reply(path);
  if (claims.is_share()) co_return error_reply(403, "Share keys cannot restore deleted files");
  const std::optional<system::Uuid> user = subject_uuid(claims);
  if (!user) co_return error_reply(403, "Invalid user identity");

  // The resolver walks the path as given, so it is asked about the path the
  // tree will restore, not the one sent.
  const std::string normalized = tree::normalize_path(path);
  if (!may_restore(state, request, claims, *user, normalized)) co_return not_found_reply(path);

  const events::RequestContext ctx = context_for(state, claims);
  auto work = [db = state.database, ctx = ctx, p = normalized] {
    return tree::DirectoryOps(db->tree()).restore_deleted_file(ctx, p);
  };
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return task_failure_response("restore", job.error(), "Restore failed");
  const core::Status& restored = *job;
  if (!restored) {
    co_return error_reply(restore_failure_status(restored.error()), "Restore failed: " + restored.error().message());
  }

  invalidate_caches_for_path(state, path);
  co_return restored_reply(path);
}

// --- POST /system/repair ---

http::Task<http::Response> repair(AppState state, http::Request& request) {
  // Its own root check: a subject that is not a user id is a bad token here.
  const std::optional<system::Uuid> user = subject_uuid(caller(request));
  if (!user) co_return error_reply(401, "Invalid token");
  if (!user->is_nil()) co_return error_reply(403, "Root access required for repair operations");
  // A full scan of the entry log under the writer lock: off the async threads.
  auto work = [db = state.database] { return db->engine().rebuild_kv(); };
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return task_failure_response("repair", job.error(), "Repair failed");
  const core::Status& rebuilt = *job;
  if (!rebuilt) co_return error_reply(500, "Repair failed: " + rebuilt.error().message());
  co_return repaired_reply();
}

}  // namespace

http::Task<http::Response> delete_path_handler(AppState state, http::Request& request) {
  return delete_path(std::move(state), request);
}
http::Task<http::Response> list_deleted_handler(AppState state, http::Request& request) {
  return list_deleted(std::move(state), request);
}
http::Task<http::Response> restore_deleted_handler(AppState state, http::Request& request) {
  return restore_deleted(std::move(state), request);
}
http::Task<http::Response> repair_handler(AppState state, http::Request& request) {
  return repair(std::move(state), request);
}

}  // namespace zarndb::server::routes
