/*
 * Inspects where trees and turns query results into compact JSON text. Both serializers build a
 * JSON object and dump it on one line. Pieces already held as JSON text are parsed first, so they
 * nest as values instead of quoted strings; malformed text there makes the parse throw.
 */
#include "zarndb-lib/engine/query/query.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace zarndb::query {

std::string_view op_name(const QueryOp& op) {
  // Order must follow the alternatives of QueryOp: op::Between has index 3 and so yields
  // "between".
  static constexpr std::string_view kNames[] = {"eq",       "gt",      "lt",       "between", "in",
                                                "contains", "similar", "phonetic", "fuzzy",   "match"};
  return kNames[op.index()];
}

// Contains has index 5 and the other text operations follow it, so an alternative inserted earlier
// in QueryOp would shift this bound.
bool is_text_op(const QueryOp& op) { return op.index() >= 5; }

// An Or or Not counts even without children, while an empty And gives false.
bool QueryNode::has_or_not() const {
  switch (kind) {
    case Kind::Or:
    case Kind::Not: return true;
    case Kind::And:
      for (const QueryNode& c : children) {
        if (c.has_or_not()) return true;
      }
      return false;
    case Kind::Field: return false;
  }
  return false;
}

bool QueryNode::needs_fuzzy_execution() const {
  // "contains" on "@path" gives false here, on "title" true. Unlike has_or_not, the search below
  // also descends through Or and Not.
  if (kind == Kind::Field) return is_text_op(field.op) && !field.field.starts_with('@');
  for (const QueryNode& c : children) {
    if (c.needs_fuzzy_execution()) return true;
  }
  return false;
}

namespace {

using nlohmann::json;

// JSON has no NaN or infinity.
json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

void put_values(json& out, const AggregateValues& v) {
  auto doubles = [](const std::map<std::string, double>& m) {
    json o = json::object();
    for (const auto& [k, x] : m) o[k] = number_or_null(x);
    return o;
  };
  auto texts = [](const std::map<std::string, std::string>& m) {
    json o = json::object();
    for (const auto& [k, x] : m) o[k] = json::parse(x);
    return o;
  };
  if (!v.sum.empty()) out["sum"] = doubles(v.sum);
  if (!v.avg.empty()) out["avg"] = doubles(v.avg);
  if (!v.min.empty()) out["min"] = texts(v.min);
  if (!v.max.empty()) out["max"] = texts(v.max);
}

}  // namespace

std::string serialize_aggregate_result(const AggregateResult& result) {
  json out = json::object();
  // Tests presence, not value: a count of 0 is still written, as is an empty group list below.
  if (result.count) out["count"] = *result.count;
  put_values(out, result.values);
  if (result.groups) {
    json groups = json::array();
    for (const AggregateGroup& g : *result.groups) {
      json group = json::object();
      json key = json::object();
      for (const auto& [k, v] : g.key) key[k] = json::parse(v);
      group["key"] = std::move(key);
      group["count"] = g.count;
      put_values(group, g.values);
      groups.push_back(std::move(group));
    }
    out["groups"] = std::move(groups);
  }
  out["has_more"] = result.has_more;
  if (result.default_limit_hit) out["default_limit_hit"] = true;
  // The replace handler substitutes invalid UTF-8, where the default one would throw.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string ExplainResult::to_json() const {
  json out = json::object();
  out["plan"] = json::parse(plan);
  if (execution) out["execution"] = json::parse(*execution);
  if (items) out["items"] = json::parse(*items);
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Keeps order and duplicates; an "@" name outside the list passes through with its "@".
std::vector<std::string> map_select_fields(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& n : names) {
    if (n == "@path" || n == "@size" || n == "@score" || n == "@created_at" || n == "@updated_at" ||
        n == "@matched_by" || n == "@content_type") {
      out.push_back(n.substr(1));
    } else {
      out.push_back(n);
    }
  }
  return out;
}

}  // namespace zarndb::query
