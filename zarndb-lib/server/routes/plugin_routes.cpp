/*
 * Turns HTTP requests under /plugins into plugin manager calls and their results into replies. The
 * deploy, remove and invoke handlers read what they need from the request, refuse bad names, then
 * check permission and call the manager, normally inside one job on the blocking pool. Those jobs
 * capture the handler's locals by reference, which holds because the coroutine frame stays alive
 * until the awaited job ends. Invocation first tries a short call on the current thread and falls
 * back to the pool. The bytes a plugin returns pass through plugin_answer_reply, which decides how
 * much of the plugin's wish for status and headers is honoured.
 */
#include "zarndb-lib/server/routes/plugin_routes.h"

#include <map>
#include <nlohmann/json.hpp>

#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/plugins/plugin_manager.h"
#include "zarndb-lib/server/request_body.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_errors.h"

namespace zarndb::server::routes {
namespace {

using nlohmann::json;
using plugins::PluginError;

constexpr std::string_view kPluginRoutesLogTarget = "zarndb::server::plugin_routes";

// The answer a plugin may give.
struct PluginResponseBody {
  // Holds any 16-bit number here; plugin_answer_reply checks the range.
  std::uint16_t status_code = 0;
  std::string body;
  std::optional<std::string> content_type;
  std::map<std::string, std::string> headers;
};

// status_code, body and headers are required, so an answer lacking one of them fails to parse and
// is sent as raw bytes instead. Only content_type may be left out.
std::vector<JsonMember<PluginResponseBody>> plugin_response_members() {
  using P = PluginResponseBody;
  return {{"status_code", JsonMember<P>::Absent::Required,
           [](JsonReader& r, P& b) { return json_read_u16(r, b.status_code); }, {}},
          json_member::required("body", &P::body),
          json_member::optional("content_type", &P::content_type),
          {"headers", JsonMember<P>::Absent::Required,
           [](JsonReader& r, P& b) { return json_read_string_map(r, b.headers); }, {}}};
}

// Compared as lower-case prefixes, so "x-" admits a whole family and "etag" also admits longer
// names that begin with it. content-type is not listed: the plugin sets it through its own member.
// A name such as "set-cookie" matches nothing and is dropped.
constexpr std::string_view kAdmittedPrefixes[] = {"x-",           "cache-control",       "etag",
                                                  "last-modified", "content-disposition", "content-language",
                                                  "content-encoding", "vary"};

// The name must already be in lower case, because the comparison is case-sensitive.
bool admitted_header(std::string_view lower) {
  for (std::string_view prefix : kAdmittedPrefixes) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

// Accepts visible ASCII without separators. An empty name fails, and so does "x-a:b" because of
// the colon. The bytes are read as unsigned so that values from 0x80 up land in the upper test and
// do not turn negative.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The inner cast matters: std::tolower is undefined for negative values other than EOF, which a
  // signed char can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The plugin path of the request: ".", ".." and names with "::" would
// reach another record's storage location or none.
std::optional<http::Response> refuse_invalid_path(const std::string& name) {
  if (name == "." || name == ".." || name.find("::") != std::string::npos)
    return error_reply(400, "Invalid plugin path: " + name);
  return std::nullopt;
}

// The caller's letter on the route's own path: the key's rules on
// /plugins/{name}, then the user's permissions on the request path.
std::optional<http::Response> route_permission(const AppState& state, const auth::TokenClaims& claims,
                                               const auth::ActiveKeyRules* rules, const std::string& name,
                                               std::string_view database_path, Op op) {
  // A missing or empty rule list sets no limit here and leaves the decision to the user's
  // permissions. When rules exist, both checks must pass.
  if (rules != nullptr && !rules->rules.empty() && !key_rules_allow(rules->rules, "/plugins/" + name, op))
    return error_reply(403, "Permission denied");
  // The result has two layers: no value means the check itself failed and gives 500, while a false
  // value is a refusal and gives 403. Neither lets the request go on.
  auto allowed = check_permission(state, claims, database_path, op);
  if (!allowed) return error_reply(500, "Permission check failed");
  if (!*allowed) return error_reply(403, "Permission denied");
  return std::nullopt;
}

// Joined as text because each summary is already serialized JSON. An empty list gives
// {"items":[]}.
std::string summaries_json(const std::vector<plugins::PluginSummary>& list) {
  std::string out = "{\"items\":[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += plugins::plugin_summary_to_json(list[i]);
  }
  out += "]}";
  return out;
}

// The same text goes to the log and to the client, so it must suit both.
http::Response logged_error(int status, const std::string& text) {
  logging::error(kPluginRoutesLogTarget, text);
  return error_reply(status, text);
}

// What replies from a plugin carry whatever the plugin says: a plugin's
// page must not run as the server's own.
http::Response with_plugin_guards(http::Response reply) {
  // A bare sandbox makes a browser treat the page as a foreign origin and run no scripts in it.
  reply.headers.set("content-security-policy", "sandbox");
  // Keeps a browser from guessing another type, for instance reading an octet-stream as HTML.
  reply.headers.set("x-content-type-options", "nosniff");
  return reply;
}

}  // namespace

// Writes the body as decimal byte values, so binary input needs no escaping. For name "echo" and
// body "Hi" the result is
// {"arguments":[72,105],"metadata":{"name":"echo","path":"/plugins/echo","plugin_path":"echo"}}.
std::string plugin_request_json(std::string_view name, core::ByteView body) {
  std::string out;
  // A byte takes at most three digits and a comma, the name appears three times, and 128 covers
  // the fixed text. Escapes in the name can exceed this, in which case the string simply grows.
  // invoke_plugin_handler uses the same sum to estimate the size, so change both together.
  out.reserve(body.size() * 4 + 128 + name.size() * 3);
  out += "{\"arguments\":[";
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(body[i]);
  }
  // dump throws on invalid UTF-8 by default; the replace handler substitutes such bytes instead.
  // The result already includes its quotes.
  const std::string quoted = json(std::string(name)).dump(-1, ' ', false, json::error_handler_t::replace);
  const std::string quoted_path =
      json("/plugins/" + std::string(name)).dump(-1, ' ', false, json::error_handler_t::replace);
  out += "],\"metadata\":{\"name\":" + quoted + ",\"path\":" + quoted_path + ",\"plugin_path\":" + quoted + "}}";
  return out;
}

// An answer that does not parse as the document is not an error: its bytes go out unchanged with
// status 200 as an octet-stream.
http::Response plugin_answer_reply(core::ByteView answer) {
  const std::string_view text(reinterpret_cast<const char*>(answer.data()), answer.size());
  auto parsed = parse_json_body<PluginResponseBody>(text, "PluginResponse", plugin_response_members());
  if (!parsed) return with_plugin_guards(http::Response::bytes(200, core::Bytes(answer.begin(), answer.end()),
                                                               "application/octet-stream"));
  const PluginResponseBody& r = *parsed;
  // Values outside 100 to 999 fall back to 200, so both 42 and 1000 become 200 while 404 stays
  // 404.
  const int status = r.status_code >= 100 && r.status_code <= 999 ? r.status_code : 200;
  const std::string content_type = r.content_type.value_or("application/octet-stream");
  // This reply holds fixed text and nothing from the plugin, so it goes out without the guards.
  auto failed = [] { return http::Response::text(500, "Failed to build response"); };
  if (!http::is_valid_header_value(content_type)) return failed();
  http::Response reply = http::Response::bytes(status, core::Bytes(r.body.begin(), r.body.end()), content_type);
  for (const auto& [name, value] : r.headers) {
    // Admission comes before validation: a name off the list is skipped even if malformed, while
    // an admitted one with a bad name or value turns the whole reply into a 500. "x bad" passes
    // the prefix test and then fails on its space.
    if (!admitted_header(lower(name))) continue;
    if (!is_token(name) || !http::is_valid_header_value(value)) return failed();
    reply.headers.add(name, value);
  }
  // The guards go on last, after the plugin's own headers, since "x-" would admit
  // x-content-type-options from the plugin too.
  return with_plugin_guards(std::move(reply));
}

http::Task<http::Response> list_plugins_handler(AppState state, http::Request&) {
  auto job = [manager = state.plugin_manager]() -> http::Response {
    auto list = manager->list_plugins();
    if (!list) return logged_error(500, "Failed to list plugins: " + list.error().display());
    return http::Response::json(200, summaries_json(*list));
  };
  co_return co_await http::run_blocking(job);
}

// The route's name is the plugin's path and the key for permission and lookup; the query may
// supply a separate display name.
http::Task<http::Response> deploy_plugin_handler(AppState state, http::Request& request) {
  const std::string name(request.param("name").value_or(""));
  auto query = read_query(request, {"name", "plugin_type", "version", "author"});
  if (!query) co_return std::move(query).error();
  // Read here because the job is a plain function and cannot await.
  auto body = co_await read_whole_body(request);
  if (!body) co_return std::move(body).error();
  if (auto refused = refuse_invalid_path(name)) co_return std::move(*refused);
  const auth::TokenClaims claims = caller(request);
  const auth::ActiveKeyRules* rules = active_key_rules(request);
  auto job = [&]() -> http::Response {
    // The lookup comes before the permission check because the letter required depends on it. A
    // successful lookup without a record means Create; a found record or a failed lookup means
    // Update.
    auto existing = state.plugin_manager->get_plugin(name);
    // An unreadable record counts as present: replacing it needs "u".
    const Op op = existing && !*existing ? Op::Create : Op::Update;
    // Checked before the type and body, so a caller without the right gets 403 whatever was sent.
    if (auto refused = route_permission(state, claims, rules, name, "/plugins/" + name, op))
      return std::move(*refused);
    auto value = [&](std::string_view key) -> std::optional<std::string> {
      if (const std::string* v = query->get(key)) return *v;
      return std::nullopt;
    };
    const std::string kind_text = value("plugin_type").value_or("wasm");
    auto kind = plugins::plugin_type_from_str(kind_text);
    if (!kind) return error_reply(400, "Invalid plugin type: " + kind.error());
    // Must stay ahead of deploy_plugin, which receives the body by move.
    if (body->empty()) return error_reply(400, "Plugin body must not be empty");
    // With ?name=Echo on the route name "echo", the first argument is "Echo" and the second
    // "echo"; without it both are "echo".
    auto deployed = state.plugin_manager->deploy_plugin(value("name").value_or(name), name, *kind,
                                                        std::move(*body), value("version"), value("author"),
                                                        std::nullopt);
    // A rejected plugin is the caller's mistake and is answered 400 without logging; other
    // failures are logged and give 500.
    if (!deployed) {
      if (deployed.error().kind == PluginError::Kind::InvalidPlugin)
        return error_reply(400, "Invalid plugin: " + deployed.error().text);
      return logged_error(500, "Failed to deploy plugin: " + deployed.error().display());
    }
    return http::Response::json(200,
                                plugins::plugin_summary_to_json(plugins::PluginSummary::from_record(*deployed)));
  };
  co_return co_await http::run_blocking(job);
}

http::Task<http::Response> remove_plugin_handler(AppState state, http::Request& request) {
  const std::string name(request.param("name").value_or(""));
  if (auto refused = refuse_invalid_path(name)) co_return std::move(*refused);
  const auth::TokenClaims claims = caller(request);
  const auth::ActiveKeyRules* rules = active_key_rules(request);
  auto job = [&]() -> http::Response {
    if (auto refused = route_permission(state, claims, rules, name, "/plugins/" + name, Op::Delete))
      return std::move(*refused);
    auto removed = state.plugin_manager->remove_plugin(name);
    if (!removed) return logged_error(500, "Failed to remove plugin: " + removed.error().display());
    // Removal succeeded as an operation but found nothing. This comes after the permission check,
    // so a refused caller cannot tell whether the plugin exists.
    if (!*removed) return error_reply(404, "Plugin not found: " + name);
    json reply = json::object();
    reply["path"] = name;
    reply["removed"] = true;
    return http::Response::json(200, reply.dump(-1, ' ', false, json::error_handler_t::replace));
  };
  co_return co_await http::run_blocking(job);
}

http::Task<http::Response> invoke_plugin_handler(AppState state, http::Request& request) {
  const std::string name(request.param("name").value_or(""));
  auto body = co_await read_whole_body(request);
  if (!body) co_return std::move(body).error();
  if (auto refused = refuse_invalid_path(name)) co_return std::move(*refused);
  const auth::TokenClaims claims = caller(request);
  const auth::ActiveKeyRules* rules = active_key_rules(request);
  // Shared by the quick call and the pool job, so the same error gives the same status on either
  // path.
  auto reply = [](plugins::PluginResult<core::Bytes> answer) -> http::Response {
    if (!answer) {
      if (answer.error().kind == PluginError::Kind::NotFound)
        return error_reply(404, "Plugin not found: " + answer.error().text);
      return logged_error(500, "Plugin invocation failed: " + answer.error().display());
    }
    return plugin_answer_reply(*answer);
  };
  // A small call is first made here, as a quick call: its limits keep it
  // well under a millisecond, and it saves the hop to the pool and back.
  // One that needs more runs in full on the pool.
  const plugins::QuickCallLimits quick;
  // Set only after permission was granted. The job reads its presence as "already checked and
  // built", so filling it earlier would skip the check.
  std::optional<std::string> document;
  // Estimates the document's size before building it: a 1000-byte body and a 4-character name give
  // 4000 + 128 + 12 = 4140, compared with the quick call's request limit.
  if (body->size() * 4 + 128 + name.size() * 3 <= quick.request_bytes) {
    if (auto refused = route_permission(state, claims, rules, name, "/plugins/" + name + "/invoke", Op::Index))
      co_return std::move(*refused);
    document = plugin_request_json(name, *body);
    auto answer = state.plugin_manager->try_quick_invoke_with_auth(
        name, core::as_bytes(*document), state.database,
        events::RequestContext{claims.sub, state.event_bus, claims.key_id}, state.group_cache, state.api_key_cache,
        quick);
    // Without an answer control falls through to the pool job, which reuses the document.
    if (answer) co_return reply(std::move(*answer));
  }
  auto job = [&]() -> http::Response {
    // Reached with no document when the request was too large for the quick call, so the
    // permission check happens here instead.
    if (!document) {
      if (auto refused = route_permission(state, claims, rules, name, "/plugins/" + name + "/invoke", Op::Index))
        return std::move(*refused);
      document = plugin_request_json(name, *body);
    }
    // Carries the caller's subject and key id, so the plugin acts under that identity.
    events::RequestContext who{claims.sub, state.event_bus, claims.key_id};
    // A plugin's writes and deletes have the effects of the file routes' own.
    auto after_change = [state](std::string_view path, bool deleted) {
      invalidate_caches_for_path(state, path);
      // Cached data may be stale after either kind of change, but index cleanup is requested for
      // deletions alone.
      if (deleted) state.index_cleanup_tx.notify(tree::normalize_path(path));
    };
    return reply(state.plugin_manager->invoke_wasm_plugin_with_auth(
        name, core::as_bytes(*document), state.database, std::move(who), state.group_cache, state.api_key_cache,
        after_change));
  };
  co_return co_await http::run_blocking(job);
}

}  // namespace zarndb::server::routes
