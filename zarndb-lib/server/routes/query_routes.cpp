/*
 * Answers two kinds of read request: a structured query on one path and a search that defaults to
 * the whole tree. Each handler parses the JSON body into a request struct, takes the caller's
 * claims and key rules, and runs the work on the blocking pool. Both build the same visibility
 * test from those rights and hand it to the engine along with the query. run_query then takes one
 * of three ways, explain, aggregate or plain execution, while run_search has a single one. Engine
 * errors become status codes, and results are written as JSON with bad UTF-8 replaced.
 */
#include "zarndb-lib/server/routes/query_routes.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/query/query_engine.h"
#include "zarndb-lib/engine/query/search.h"
#include "zarndb-lib/engine/query/where_parser.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_errors.h"

namespace zarndb::server::routes {

namespace {

using nlohmann::json;

// Only the exact text "desc" sorts downwards. A missing direction, "asc" or "DESC" sorts upwards,
// without an error.
struct SortFieldRequest {
  std::string field;
  std::optional<std::string> direction;
};

// The optional members separate "not given" from a given value, which run_query passes on to the
// engine. where and explain stay as JSON text here and are parsed only when the query is built.
struct QueryRequest {
  std::string path;
  std::string where;  // the member's JSON text
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::optional<std::vector<SortFieldRequest>> order_by;
  std::optional<std::string> after;
  std::optional<std::string> before;
  std::optional<bool> include_total;
  std::optional<query::AggregateRequestData> aggregate;
  std::optional<std::vector<std::string>> select;
  std::optional<std::string> explain;  // JSON text; null counts as not given
};

std::vector<JsonMember<SortFieldRequest>> sort_field_members() {
  return {json_member::required("field", &SortFieldRequest::field),
          json_member::optional("direction", &SortFieldRequest::direction)};
}

// These members are defaulted, not required, so an aggregate needs to name just the parts it
// wants.
std::vector<JsonMember<query::AggregateRequestData>> aggregate_members() {
  using A = query::AggregateRequestData;
  return {json_member::defaulted("count", &A::count), json_member::defaulted("sum", &A::sum),
          json_member::defaulted("avg", &A::avg),     json_member::defaulted("min", &A::min),
          json_member::defaulted("max", &A::max),     json_member::defaulted("group_by", &A::group_by)};
}

// Builds an optional member from a custom reader, for lists of objects, nested objects and raw
// text. An explicit null has the same effect as leaving the member out: "aggregate":null ends as
// an empty optional.
template <class T>
JsonMember<QueryRequest> optional_member(std::string_view name, std::optional<T> QueryRequest::*m,
                                         std::function<bool(JsonReader&, T&)> read) {
  return {name, JsonMember<QueryRequest>::Absent::Optional,
          [m, read](JsonReader& r, QueryRequest& b) {
            // Tested before the reader runs, because a reader for an object or array is not meant
            // to handle null.
            if (json_next_is_null(r)) {
              (b.*m).reset();
              return json_skip_null(r);
            }
            // Reading into a local keeps a half-read value out of the request when the reader
            // fails.
            T v{};
            if (!read(r, v)) return false;
            b.*m = std::move(v);
            return true;
          },
          [m](QueryRequest& b) { (b.*m).reset(); }};
}

// path and where are required. where is captured as raw text because its shape is judged later by
// the where parser, and explain because it may be a boolean or a string.
std::vector<JsonMember<QueryRequest>> query_request_members() {
  using Q = QueryRequest;
  return {
      json_member::required("path", &Q::path),
      {"where", JsonMember<Q>::Absent::Required, [](JsonReader& r, Q& b) { return json_read_raw(r, b.where); }, {}},
      json_member::optional("limit", &Q::limit, "usize"),
      json_member::optional("offset", &Q::offset, "usize"),
      optional_member<std::vector<SortFieldRequest>>(
          "order_by", &Q::order_by,
          [](JsonReader& r, std::vector<SortFieldRequest>& out) {
            // Built once per array and shared by its elements. A failed element returns false,
            // which ends the reading of the list.
            const auto members = sort_field_members();
            return json_read_sequence(r, [&](JsonReader& rr, std::size_t) {
              SortFieldRequest one;
              if (!json_read_nested(rr, one, "SortFieldRequest", members)) return false;
              out.push_back(std::move(one));
              return true;
            });
          }),
      json_member::optional("after", &Q::after),
      json_member::optional("before", &Q::before),
      json_member::optional("include_total", &Q::include_total),
      optional_member<query::AggregateRequestData>("aggregate", &Q::aggregate,
                                                   [](JsonReader& r, query::AggregateRequestData& out) {
                                                     return json_read_nested(r, out, "AggregateRequestData",
                                                                             aggregate_members());
                                                   }),
      json_member::optional("select", &Q::select),
      optional_member<std::string>("explain", &Q::explain,
                                   [](JsonReader& r, std::string& out) { return json_read_raw(r, out); }),
  };
}

// true and "plan" give Plan, and "analyze" gives Analyze. Anything else, such as false, 1 or an
// unknown word, gives None, so the query runs normally.
query::ExplainMode explain_mode(const std::optional<std::string>& text) {
  if (!text) return query::ExplainMode::None;
  const json value = json::parse(*text, nullptr, false);
  if (value == "analyze") return query::ExplainMode::Analyze;
  if (value == true || value == "plan") return query::ExplainMode::Plan;
  return query::ExplainMode::None;
}

// The caller's test of one path: key rules first (the first matching rule
// must grant "r"), then the subject (a share key has its rules only; root
// sees everything; a user needs "r" there).
query::VisibilityTest visibility(const AppState& state, const auth::TokenClaims& claims,
                                 const auth::ActiveKeyRules* key_rules) {
  // The returned test holds copies of the rules and of the state, so it does not depend on the
  // request's objects. No key and a key without rules both become an empty list.
  std::vector<auth::KeyRule> rules = key_rules ? key_rules->rules : std::vector<auth::KeyRule>{};
  const Subject subject = subject_of(claims);
  return [state, rules = std::move(rules), subject](std::string_view path) {
    if (!rules.empty()) {
      // The first match decides alone: if it lacks read, the path is hidden even when a later rule
      // would grant it. A path that matches no rule is hidden too.
      const auth::KeyRule* rule = first_matching_rule(rules, path);
      if (rule == nullptr || !rule_permits(rule->permitted, Op::Read)) return false;
    }
    switch (subject.kind) {
      // With rules present, this point is reached only after one of them granted read, so the test
      // comes down to whether there were any. A share key without rules sees nothing.
      case SubjectKind::Share: return !rules.empty();
      case SubjectKind::Root: return true;
      case SubjectKind::User: {
        // A failed permission lookup counts as no permission, so an error hides the path instead
        // of showing it.
        auto granted = resolve_permission(state, subject.user, tree::normalize_path(path), Op::Read);
        return granted && *granted;
      }
      case SubjectKind::Invalid: return false;
    }
    return false;
  };
}

// JSON has no NaN or infinity, so such values become null.
json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// Every key is present in each item; a record without a content type has null there. Field
// selection happens afterwards in apply_select.
json result_object(const query::QueryResultItem& item) {
  const tree::FileRecord& r = item.record;
  return json{{"path", r.path},
              {"size", r.total_size},
              {"content_type", r.content_type ? json(*r.content_type) : json(nullptr)},
              {"created_at", static_cast<std::int64_t>(r.created_at)},
              {"updated_at", static_cast<std::int64_t>(r.updated_at)},
              {"score", number_or_null(item.score)},
              {"matched_by", item.matched_by}};
}

// Trims the items to the chosen fields and leaves the rest of the reply, such as has_more and the
// cursors, as it is. A missing or empty list keeps everything.
void apply_select(json& reply, const std::optional<std::vector<std::string>>& select) {
  if (!select || select->empty() || !reply.contains("items") || !reply["items"].is_array()) return;
  const std::vector<std::string> keep = query::map_select_fields(*select);
  for (json& item : reply["items"]) {
    json kept = json::object();
    for (const std::string& k : keep) {
      // A chosen name the item does not have is skipped silently. If keep holds "path" and "foo",
      // the item shrinks to its path alone.
      if (item.contains(k)) kept[k] = item[k];
    }
    item = std::move(kept);
  }
}

// The default dump throws on invalid UTF-8, so one odd path could otherwise fail the whole reply.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The where clause is parsed first, so a malformed one gives 400 on all three ways. Explain is
// tested before aggregate: a request with both is explained and not run as an ordinary aggregate.
http::Response run_query(const AppState& state, const auth::TokenClaims& claims, const auth::ActiveKeyRules* rules,
                         QueryRequest& body) {
  // Parses without exceptions; malformed text gives a discarded value that is passed on to the
  // clause parser.
  const json where = json::parse(body.where, nullptr, false);
  auto node = query::parse_route_where_clause(where, 0);
  if (!node) return error_reply(400, node.error());

  query::Query q;
  q.path = body.path;
  q.where = query::drop_empty_and(*std::move(node));
  q.limit = body.limit;
  q.offset = body.offset;
  if (body.order_by) {
    // Comparing an empty optional with "desc" gives false, which is how a missing direction
    // becomes ascending. Fields keep the order in which the client listed them.
    for (const SortFieldRequest& f : *body.order_by) q.order_by.push_back({f.field, f.direction == "desc"});
  }
  q.after = body.after;
  q.before = body.before;
  q.include_total = body.include_total.value_or(false);
  q.explain_mode = explain_mode(body.explain);
  // Must be set before the explain branch, which calls it directly, and before the engine receives
  // the query.
  q.visible = visibility(state, claims, rules);
  const query::QueryEngine engine(state.database->tree());
  const bool root = subject_of(claims).kind == SubjectKind::Root;

  if (q.explain_mode != query::ExplainMode::None) {
    q.aggregate = body.aggregate;
    // Analyzing an aggregate demands root, just as running one does below. A mere plan of an
    // aggregate does not, and depends on the path being visible.
    if (q.explain_mode == query::ExplainMode::Analyze && q.aggregate) {
      if (auto refused = require_root(claims)) return std::move(*refused);
    }
    // A plan names the directory's indexes: only for those who may read it.
    if (!root && !q.visible(tree::normalize_path(q.path))) return not_found_reply(q.path);
    auto explained = engine.explain(q);
    if (!explained) return error_reply(500, "Explain failed: " + explained.error().message());
    return http::Response::json(200, explained->to_json());
  }

  if (body.aggregate) {
    // Refuses callers other than root before the engine does any work.
    if (auto refused = require_root(claims)) return std::move(*refused);
    q.aggregate = body.aggregate;
    auto result = engine.aggregate(q);
    if (!result) {
      // NotFound is answered 400 here, while a plain query answers it with 404.
      if (result.error().kind() == core::EngineError::Kind::NotFound) return error_reply(400, result.error().text());
      return error_reply(500, "Aggregation failed: " + result.error().message());
    }
    return http::Response::json(200, query::serialize_aggregate_result(*result));
  }

  auto result = engine.execute(q);
  if (!result) {
    const core::EngineError& e = result.error();
    // The named kinds describe a problem with the request and are not logged. The rest are treated
    // as server failures: logged and answered 500.
    switch (e.kind()) {
      case core::EngineError::Kind::NotFound: return error_reply(404, e.text());
      case core::EngineError::Kind::RangeQueryNotSupported:
        return error_reply(400, "Range query not supported for converter '" + e.text() + "'");
      case core::EngineError::Kind::JsonParseError: return error_reply(400, e.text());
      default:
        logging::error(kEngineRoutesLogTarget, "Query execution failed: " + e.message());
        return error_reply(500, "Query failed: " + e.message());
    }
  }
  json items = json::array();
  for (const query::QueryResultItem& item : result->items) items.push_back(result_object(item));
  json reply = json::object();
  reply["items"] = std::move(items);
  reply["has_more"] = result->has_more;
  // total and the cursors are written only when the engine supplied them, so a client must test
  // for the key and not expect null.
  if (result->total) reply["total"] = *result->total;
  if (result->next_cursor) reply["next_cursor"] = *result->next_cursor;
  if (result->prev_cursor) reply["prev_cursor"] = *result->prev_cursor;
  if (result->default_limit_hit) {
    reply["default_limit_hit"] = true;
    reply["default_limit"] = query::kDefaultLimit;
  }
  if (auto progress = reindex_progress_for_path(state, body.path)) reply["meta"] = json::parse(reindex_meta_json(*progress));
  // Runs once the reply is complete, so the selection affects what is shown and not which records
  // were matched or how they were paged.
  apply_select(reply, body.select);
  return http::Response::json(200, dump(reply));
}

// Both query and where are optional to the parser; run_search enforces that at least one is given.
struct GlobalSearchRequest {
  std::optional<std::string> query;
  std::optional<std::string> where;  // the member's JSON text; null counts as not given
  std::optional<std::string> path;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
};

std::vector<JsonMember<GlobalSearchRequest>> search_request_members() {
  using S = GlobalSearchRequest;
  return {json_member::optional("query", &S::query), json_member::optional_raw("where", &S::where),
          json_member::optional("path", &S::path), json_member::optional("limit", &S::limit, "usize"),
          json_member::optional("offset", &S::offset, "usize")};
}

// Close to result_object, but a hit also carries its source.
json search_hit_json(const query::SearchHit& hit) {
  return json{{"path", hit.path},
              {"score", number_or_null(hit.score)},
              {"matched_by", hit.matched_by},
              {"source", hit.source},
              {"size", hit.size},
              {"content_type", hit.content_type ? json(*hit.content_type) : json(nullptr)},
              {"created_at", static_cast<std::int64_t>(hit.created_at)},
              {"updated_at", static_cast<std::int64_t>(hit.updated_at)}};
}

http::Response run_search(const AppState& state, const auth::TokenClaims& claims, const auth::ActiveKeyRules* rules,
                          GlobalSearchRequest& body) {
  // A null where counts as missing, so {"where":null} is refused. An empty query string counts as
  // given and passes this check.
  if (!body.query && !body.where) return error_reply(400, "At least one of 'query' or 'where' is required");
  query::GlobalSearch search;
  if (body.where) {
    // Takes a single leaf condition, unlike run_query, which accepts a whole clause.
    auto leaf = query::parse_where_leaf(json::parse(*body.where, nullptr, false));
    if (!leaf) return error_reply(400, leaf.error());
    search.where = *std::move(leaf);
  }
  // Without a path the search starts at the root and covers the whole tree, narrowed by the
  // visibility test.
  search.path = body.path.value_or("/");
  search.query = std::move(body.query);
  // A larger limit is lowered to the maximum without an error. Without one, the search object's
  // own default stays in place.
  if (body.limit) search.limit = std::min(*body.limit, kMaxSearchLimit);
  search.offset = body.offset;
  search.visible = visibility(state, claims, rules);
  auto result = query::global_search(state.database->tree(), search);
  if (!result) {
    // Engine errors are not told apart here: each is logged and answered 500.
    logging::error(kEngineRoutesLogTarget, "Global search failed: " + result.error().message());
    return error_reply(500, "Search failed: " + result.error().message());
  }
  json hits = json::array();
  for (const query::SearchHit& hit : result->results) hits.push_back(search_hit_json(hit));
  json reply = json::object();
  reply["results"] = std::move(hits);
  reply["has_more"] = result->has_more;
  // Written in every successful reply, unlike the optional total of a query.
  reply["total_count"] = result->total_count;
  return http::Response::json(200, dump(reply));
}

}  // namespace

std::optional<ReindexProgress> reindex_progress_for_path(const AppState&, std::string_view) { return std::nullopt; }

// Writes only the values that are set: a fraction of 0.5 and a total of 200 give
// {"reindexing":0.5,"reindexing_total":200}, and no values at all give {}.
std::string reindex_meta_json(const ReindexProgress& p) {
  json meta = json::object();
  if (p.fraction) meta["reindexing"] = number_or_null(*p.fraction);
  if (p.eta_ms) meta["reindexing_eta"] = *p.eta_ms;
  if (p.indexed) meta["reindexing_indexed"] = *p.indexed;
  if (p.total) meta["reindexing_total"] = *p.total;
  if (p.stale_since) meta["reindexing_stale_since"] = *p.stale_since;
  return dump(meta);
}

// The body is read here because the job cannot await. The job refers to this coroutine's state,
// claims and body, which stay alive while it is suspended; rules is a plain pointer obtained from
// the request, so the request must outlast the job as well.
http::Task<http::Response> query_handler(AppState state, http::Request& request) {
  auto body = co_await read_json_body<QueryRequest>(request, "QueryRequest", query_request_members());
  if (!body) co_return std::move(body).error();
  const auth::TokenClaims claims = caller(request);
  const auth::ActiveKeyRules* rules = active_key_rules(request);
  // Virtual-field scans and large matches read many records: off the I/O threads.
  auto job = [&state, &claims, rules, &body] { return run_query(state, claims, rules, *body); };
  co_return co_await http::run_blocking(job);
}

// Follows the same steps and lifetime rules as query_handler. run_search moves the query text out
// of the body, so the body must not be used again after the job.
http::Task<http::Response> search_handler(AppState state, http::Request& request) {
  auto body = co_await read_json_body<GlobalSearchRequest>(request, "GlobalSearchRequest", search_request_members());
  if (!body) co_return std::move(body).error();
  const auth::TokenClaims claims = caller(request);
  const auth::ActiveKeyRules* rules = active_key_rules(request);
  // One query per directory and field, each reading index files and records.
  auto job = [&state, &claims, rules, &body] { return run_search(state, claims, rules, *body); };
  co_return co_await http::run_blocking(job);
}

}  // namespace zarndb::server::routes
