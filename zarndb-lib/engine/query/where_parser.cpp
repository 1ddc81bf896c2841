/*
 * Turns a JSON query into a Query, with its conditions as a tree of QueryNode. Text goes through
 * parse_query_json_text to parse_query_json, which hands the where part to parse_where_node; that
 * recurses through lists and negations and gives each field condition to parse_where_leaf, whose
 * scalar operands where_value_to_bytes encodes. Inside the where tree the first error ends the
 * parse and travels up unchanged, while most optional keys around it are ignored when they have
 * the wrong type.
 */
#include "zarndb-lib/engine/query/where_parser.h"

#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>

#include "zarndb-lib/core/error.h"

namespace zarndb::query {

namespace {

using nlohmann::json;

// Most significant byte first, so unsigned values sort the same as bytes and as numbers: 258
// becomes six zero bytes, then 1, 2.
core::Bytes be64(std::uint64_t v) {
  core::Bytes out(8);
  for (int i = 0; i < 8; ++i) out[std::size_t(i)] = std::uint8_t(v >> (56 - 8 * i));
  return out;
}

// Truncated toward zero, saturated to 0 .. 2^64 - 1; NaN gives 0.
std::uint64_t saturate_u64(double d) {
  const double t = std::trunc(d);
  // Written as a negated test so that NaN, which fails every comparison, lands here together with
  // zero and negatives; -0.5 truncates to -0 and gives 0 too.
  if (!(t > 0.0)) return 0;
  // The constant is 2^64, the first double past the range. Casting it or anything larger would be
  // undefined behaviour, so this test must come before the cast.
  if (t >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(t);
}

// The failure carries no result type, so it converts to Parsed<T> for whichever T the calling
// function or lambda returns.
std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

bool has(const json& object, std::string_view key) { return object.is_object() && object.contains(key); }

}  // namespace

// Numbers get two forms: eight bytes, and the number itself for converters that need another
// encoding. Booleans and strings have bytes only. Null, arrays and objects are refused.
Parsed<WhereValue> where_value_to_bytes(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean: return WhereValue{{std::uint8_t(value.get<bool>() ? 1 : 0)}, std::nullopt};
    case json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      return WhereValue{be64(u), indexing::Number(u)};
    }
    case json::value_t::number_integer: {
      const auto i = value.get<std::int64_t>();
      // A signed JSON integer that is not negative is stored as unsigned, so 5 gives the same
      // value however the JSON library held it. A negative keeps its sign in the number, while its
      // bytes are the two's complement: -1 is eight bytes of 255.
      if (i >= 0) return WhereValue{be64(std::uint64_t(i)), indexing::Number(std::uint64_t(i))};
      return WhereValue{be64(std::uint64_t(i)), indexing::Number(i)};
    }
    case json::value_t::number_float: {
      const double d = value.get<double>();
      // The bytes lose the fraction and the sign, 2.9 becoming 2 and -3.5 becoming 0; the number
      // beside them keeps the exact double.
      return WhereValue{be64(saturate_u64(d)), indexing::Number(d)};
    }
    case json::value_t::string: return WhereValue{core::to_bytes(value.get_ref<const std::string&>()), std::nullopt};
    default: return fail("Unsupported value type: " + value.dump());
  }
}

Parsed<FieldQuery> parse_where_leaf(const json& node) {
  // Proves that the node is an object, which the lookups further down rely on. Each key is also
  // tested with contains first, because indexing a const JSON object by an absent key is not
  // allowed.
  if (!has(node, "field") || !node["field"].is_string()) return fail("Missing 'field' in where clause");
  const std::string field = node["field"].get<std::string>();
  if (!node.contains("op") || !node["op"].is_string()) {
    return fail(fmt::format("Missing 'op' in where clause for field '{}'", field));
  }
  const std::string op = node["op"].get<std::string>();
  if (!node.contains("value")) return fail(fmt::format("Missing 'value' in where clause for field '{}'", field));
  const json& value = node["value"];

  // Puts the operand's role and the field before the encoder's message, as in "Invalid value for
  // field 'age': Unsupported value type: null".
  auto scalar = [&](const json& v, std::string_view what) -> Parsed<WhereValue> {
    auto bytes = where_value_to_bytes(v);
    if (!bytes) return fail(fmt::format("{} for field '{}': {}", what, field, bytes.error()));
    return bytes;
  };
  auto text = [&](std::string_view name) -> Parsed<std::string> {
    if (!value.is_string()) return fail(fmt::format("'{}' requires string value for field '{}'", name, field));
    return value.get<std::string>();
  };

  if (op == "eq" || op == "gt" || op == "lt") {
    WhereValue v = ZARN_TRY(scalar(value, "Invalid value"));
    if (op == "eq") return FieldQuery{field, op::Eq{std::move(v)}};
    if (op == "gt") return FieldQuery{field, op::Gt{std::move(v)}};
    return FieldQuery{field, op::Lt{std::move(v)}};
  }
  if (op == "between") {
    WhereValue low = ZARN_TRY(scalar(value, "Invalid value"));
    if (!node.contains("value2")) {
      return fail(fmt::format("Missing value2 for 'between' operation on field '{}'", field));
    }
    WhereValue high = ZARN_TRY(scalar(node["value2"], "Invalid value2"));
    return FieldQuery{field, op::Between{std::move(low), std::move(high)}};
  }
  if (op == "in") {
    if (!value.is_array()) return fail(fmt::format("'in' operation requires array value for field '{}'", field));
    op::In in;
    // One element that cannot be encoded fails the whole condition. An empty array passes and
    // gives an In with no values.
    for (const json& element : value) {
      WhereValue v = ZARN_TRY(scalar(element, "Invalid value in 'in' array"));
      in.values.push_back(std::move(v));
    }
    return FieldQuery{field, std::move(in)};
  }
  if (op == "contains" || op == "phonetic" || op == "match") {
    std::string t = ZARN_TRY(text(op));
    if (op == "contains") return FieldQuery{field, op::Contains{std::move(t)}};
    if (op == "phonetic") return FieldQuery{field, op::Phonetic{std::move(t)}};
    return FieldQuery{field, op::Match{std::move(t)}};
  }
  if (op == "similar") {
    std::string t = ZARN_TRY(text(op));
    op::Similar similar{std::move(t), 0.3};
    // An absent threshold, or one that is not a number, leaves 0.3 in place; integers count as
    // numbers here.
    if (node.contains("threshold") && node["threshold"].is_number()) similar.threshold = node["threshold"].get<double>();
    return FieldQuery{field, std::move(similar)};
  }
  if (op == "fuzzy") {
    std::string t = ZARN_TRY(text(op));
    op::Fuzzy fuzzy{std::move(t), std::nullopt, FuzzyAlgorithm::EditDistance};
    if (node.contains("fuzziness")) {
      const json& f = node["fuzziness"];
      // Must be tested before is_number_integer, which is true for unsigned numbers as well and
      // would turn a 2 into 0. Fractions and other types match neither branch and leave the
      // fuzziness unset.
      if (f.is_number_unsigned()) {
        fuzzy.fuzziness = f.get<std::uint64_t>();
      } else if (f.is_number_integer()) {
        fuzzy.fuzziness = 0;  // only negatives are held as signed
      }
    }
    if (node.contains("algorithm") && node["algorithm"].is_string() && node["algorithm"].get<std::string>() == "jaro_winkler") {
      fuzzy.algorithm = FuzzyAlgorithm::JaroWinkler;
    }
    return FieldQuery{field, std::move(fuzzy)};
  }
  return fail(fmt::format("Unknown operation: '{}'", op));
}

Parsed<QueryNode> parse_where_node(const json& node, std::size_t depth, std::size_t max_depth) {
  // Checked on entry, before any descent, so the recursion is bounded by the limit. The limit
  // itself is allowed: with 32, nodes at depths 0 to 32 pass and one at 33 fails.
  if (depth > max_depth) {
    return fail(fmt::format("Query nesting too deep (max {} levels). Simplify the where clause", max_depth));
  }
  // Children sit one level below the node that holds the list, so a leaf in [leaf] and one in
  // {"and": [leaf]} are both at depth 1.
  auto list = [&](const json& array) -> Parsed<std::vector<QueryNode>> {
    std::vector<QueryNode> out;
    out.reserve(array.size());
    for (const json& element : array) {
      QueryNode child = ZARN_TRY(parse_where_node(element, depth + 1, max_depth));
      out.push_back(std::move(child));
    }
    return out;
  };
  if (node.is_array()) {
    std::vector<QueryNode> children = ZARN_TRY(list(node));
    return QueryNode::all_of(std::move(children));
  }
  if (node.is_object()) {
    // The keys are tried in a fixed order, and, or, not, field, and the first one present decides.
    // An object with both "and" and "or" is read by its "and" alone.
    if (node.contains("and")) {
      if (!node["and"].is_array()) return fail("'and' must be an array");
      std::vector<QueryNode> children = ZARN_TRY(list(node["and"]));
      return QueryNode::all_of(std::move(children));
    }
    if (node.contains("or")) {
      if (!node["or"].is_array()) return fail("'or' must be an array");
      std::vector<QueryNode> children = ZARN_TRY(list(node["or"]));
      return QueryNode::any_of(std::move(children));
    }
    if (node.contains("not")) {
      QueryNode child = ZARN_TRY(parse_where_node(node["not"], depth + 1, max_depth));
      return QueryNode::negate(std::move(child));
    }
    if (node.contains("field")) {
      FieldQuery leaf = ZARN_TRY(parse_where_leaf(node));
      return QueryNode::leaf(std::move(leaf));
    }
  }
  return fail("Invalid where clause structure: " + node.dump());
}

// Looks at the given node only; an empty And deeper in the tree stays where it is.
std::optional<QueryNode> drop_empty_and(QueryNode node) {
  if (node.kind == QueryNode::Kind::And && node.children.empty()) return std::nullopt;
  return node;
}

Parsed<Query> parse_query_json(const json& j) {
  if (!has(j, "path") || !j["path"].is_string()) return fail("Missing 'path' in query");
  Query q;
  q.path = j["path"].get<std::string>();
  if (j.contains("where")) {
    QueryNode where = ZARN_TRY(parse_where_clause(j["where"]));
    // A where of [] or {"and": []} thus leaves the query with no condition, as if the key were
    // absent.
    q.where = drop_empty_and(std::move(where));
  }
  auto count = [&](std::string_view key) -> std::optional<std::uint64_t> {
    // A negative or fractional number counts as absent, so a limit of -5 or 10.0 leaves the limit
    // unset.
    if (j.contains(key) && j[key].is_number_unsigned()) return j[key].get<std::uint64_t>();
    return std::nullopt;
  };
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    if (j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
    return std::nullopt;
  };
  q.limit = count("limit");
  q.offset = count("offset");
  q.after = text("after");
  q.before = text("before");
  q.include_total = j.contains("include_total") && j["include_total"].is_boolean() && j["include_total"].get<bool>();
  if (j.contains("order_by") && j["order_by"].is_array()) {
    for (const json& e : j["order_by"]) {
      // A malformed entry is skipped and the rest keep their order, which is the order of the sort
      // fields. Only the exact text "desc" sets the descending flag.
      if (!e.is_object() || !e.contains("field") || !e["field"].is_string()) continue;
      const bool desc = e.contains("direction") && e["direction"].is_string() && e["direction"].get<std::string>() == "desc";
      q.order_by.push_back(SortField{e["field"].get<std::string>(), desc});
    }
  }
  if (j.contains("aggregate")) {
    const json& a = j["aggregate"];
    AggregateRequestData data;
    // Gathers the strings of one list, passing over elements of other types; a missing key or a
    // value that is not an array gives an empty list.
    auto names = [&](std::string_view key) {
      std::vector<std::string> out;
      if (a.is_object() && a.contains(key) && a[key].is_array()) {
        for (const json& e : a[key]) {
          if (e.is_string()) out.push_back(e.get<std::string>());
        }
      }
      return out;
    };
    data.count = a.is_object() && a.contains("count") && a["count"].is_boolean() && a["count"].get<bool>();
    data.sum = names("sum");
    data.avg = names("avg");
    data.min = names("min");
    data.max = names("max");
    data.group_by = names("group_by");
    q.aggregate = std::move(data);
  }
  return q;
}

Parsed<Query> parse_query_json_text(std::string_view text) {
  // A bound on the document itself; the where parser applies its own below it.
  constexpr int kMaxTextDepth = 512;
  std::size_t depth = 0;
  bool too_deep = false;
  // The final false turns off exceptions, so bad text comes back as a discarded value. Once the
  // bound is passed the callback refuses everything after it, which keeps the deep parts from
  // being stored.
  json parsed = json::parse(text, [&](int d, json::parse_event_t, json&) {
    depth = std::max(depth, std::size_t(d));
    if (d > kMaxTextDepth) too_deep = true;
    return !too_deep;
  }, false);
  // Tested before is_discarded, since refusing values in the callback discards the result too and
  // the nesting error would otherwise be reported as invalid JSON.
  if (too_deep) {
    return fail(fmt::format("Query nesting too deep (max {} levels). Simplify the where clause", kPluginWhereDepth));
  }
  if (parsed.is_discarded()) return fail("Invalid query JSON: not a JSON document");
  return parse_query_json(parsed);
}

}  // namespace zarndb::query
