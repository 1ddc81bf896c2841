// Explain: the plan of a query (its conditions with the indexes that serve
// them, ordering, aggregate section, paging) and, in analyze mode, a timed run.
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "zarndb-lib/engine/query/index_cache.h"
#include "zarndb-lib/engine/query/query_engine.h"

namespace zarndb::query {

namespace {

using nlohmann::json;

// Paths and field names may hold invalid UTF-8, on which dump would throw by default; it is
// replaced instead.
std::string text(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Lists the indexes in the order they were loaded. That order matters for sorting, where sort_keys
// picks the first with order_preserving set.
json describe_field_indexes(const std::vector<IndexPtr>& indexes) {
  json out = json::array();
  for (const IndexPtr& index : indexes) {
    out.push_back(json{{"strategy", std::string(index->converter().strategy_name())},
                       {"type", std::string(index->converter().type_name())},
                       {"entries", index->entry_count()},
                       {"order_preserving", index->converter().is_order_preserving()},
                       {"values_stored", index->valued_file_count()}});
  }
  return out;
}

// Mirrors the condition tree as nested JSON. It loads the indexes of each field to describe them,
// but runs no lookups on them.
json build_query_plan(tree::TreeHandle tree, const QueryNode& node, std::string_view path) {
  switch (node.kind) {
    case QueryNode::Kind::Field: {
      auto indexes = load_field_indexes(tree, path, node.field.field);
      // A failed index load shows as an empty list, so the plan can still be given for a query
      // that would fail when run. Virtual fields pass through here like the others.
      return json{{"type", "field"},
                  {"field", node.field.field},
                  {"operation", std::string(op_name(node.field.op))},
                  {"indexes", describe_field_indexes(indexes ? *indexes : std::vector<IndexPtr>{})},
                  {"recheck", is_text_op(node.field.op)}};
    }
    case QueryNode::Kind::Not:
      return json{{"type", "not"}, {"child", build_query_plan(tree, node.children.front(), path)}};
    case QueryNode::Kind::And:
    case QueryNode::Kind::Or: {
      json children = json::array();
      for (const QueryNode& c : node.children) children.push_back(build_query_plan(tree, c, path));
      return json{{"type", node.kind == QueryNode::Kind::And ? "and" : "or"}, {"children", std::move(children)}};
    }
  }
  return nullptr;
}

// JSON can't hold NaN or infinity, so such a number is given as null.
json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

}  // namespace

// Builds the plan for any query, then in analyze mode also runs it. An error in that run fails the
// call, so the plan isn't returned either.
core::Result<ExplainResult> QueryEngine::explain(const Query& query) const {
  json plan = json::object();
  if (query.where) {
    plan["query_tree"] = build_query_plan(tree_, *query.where, query.path);
    plan["bitmap_compositing"] = query.where->has_or_not();
  }
  if (!query.order_by.empty()) {
    json order = json::array();
    for (const SortField& f : query.order_by) order.push_back(json{{"field", f.field}, {"direction", f.descending ? "desc" : "asc"}});
    plan["order_by"] = std::move(order);
  }
  if (query.aggregate) {
    const AggregateRequestData& a = *query.aggregate;
    plan["aggregate"] = json{{"count", a.count}, {"sum", a.sum}, {"avg", a.avg},
                             {"min", a.min},     {"max", a.max}, {"group_by", a.group_by}};
  }
  // Shows the default when the query has no limit, as execute would apply it.
  plan["limit"] = query.limit.value_or(kDefaultLimit);
  if (query.offset) plan["offset"] = *query.offset;

  ExplainResult out{text(plan), std::nullopt, std::nullopt};
  // Any mode but Analyze stops here, with execution and items left empty.
  if (query.explain_mode != ExplainMode::Analyze) return out;

  // The steady clock isn't moved by changes to the system time. The span measured takes in turning
  // the results into JSON, but not building the plan.
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t candidates = 0, returned = 0;
  std::string items;
  if (!query.aggregate) {
    const QueryResult result = ZARN_TRY(execute(query));
    json list = json::array();
    for (const QueryResultItem& item : result.items) {
      list.push_back(json{{"path", item.record.path}, {"score", number_or_null(item.score)}});
    }
    items = text(json{{"items", std::move(list)}, {"has_more", result.has_more}});
    returned = result.items.size();
    // The total is there just when the query asked for it. For 250 matches and a limit of 100,
    // candidates is 250 with include_total and 100 without.
    candidates = result.total.value_or(returned);
  } else {
    const AggregateResult result = ZARN_TRY(aggregate(query));
    items = serialize_aggregate_result(result);
    // Both numbers are the aggregate's count of files, or 0 when the result has no count.
    candidates = returned = result.count.value_or(0);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  out.execution = text(json{{"total_duration_ms", number_or_null(ms)},
                            {"candidates_generated", candidates},
                            {"results_returned", returned}});
  out.items = std::move(items);
  return out;
}

}  // namespace zarndb::query
