// Where trees and plugin queries from JSON: every refusal text, the nesting
// bounds of both roads, value bytes and the optional leaf keys.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/query/where_parser.h"

namespace zarndb::query {
namespace {

using nlohmann::json;

// Feeds literal JSON to the where parser and the plugin query parser and checks the resulting
// trees, leaf operations, value bytes and exact refusal texts. Two roads are compared:
// parse_route_where_clause accepts 32 levels of nesting, while parse_where_clause and the plugin
// query text reader stop at 127. Much of the checking is done in tables whose rows share no state,
// so rows can be added or moved freely. route_error folds a result into one string with a fixed
// word for accepted input, so a row that should have been refused fails on a readable text
// difference.
std::string route_error(const std::string& text) {
  auto parsed = parse_route_where_clause(json::parse(text), 0);
  return parsed ? std::string("<parsed>") : parsed.error();
}

TEST(WhereParser, RefusalTexts) {
  // The rows also fix the order of the checks: field, then op, then presence of value, and only
  // then whether the op is known. That is why op 'nope' without a value reports the missing value.
  // A null value counts as present and is refused for its type instead. Echoed JSON comes out
  // compact with sorted keys, because nlohmann::json keeps objects in a sorted map.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "Invalid where clause structure: {}"},
      {R"(null)", "Invalid where clause structure: null"},
      {R"({"not": 5})", "Invalid where clause structure: 5"},
      {R"({"b": 1, "a": 2})", R"(Invalid where clause structure: {"a":2,"b":1})"},
      {R"({"and": {"field": "a", "op": "eq", "value": 1}})", "'and' must be an array"},
      {R"({"or": 3})", "'or' must be an array"},
      {R"({"field": 7, "op": "eq", "value": 1})", "Missing 'field' in where clause"},
      {R"({"field": "size", "value": 1})", "Missing 'op' in where clause for field 'size'"},
      {R"({"field": "size", "op": "gt"})", "Missing 'value' in where clause for field 'size'"},
      {R"({"field": "size", "op": "nope"})", "Missing 'value' in where clause for field 'size'"},
      {R"({"field": "s", "op": "GT", "value": 1})", "Unknown operation: 'GT'"},
      {R"({"field": "t", "op": "eq", "value": null})", "Invalid value for field 't': Unsupported value type: null"},
      {R"({"field": "t", "op": "lt", "value": {"x": [1]}})",
       R"(Invalid value for field 't': Unsupported value type: {"x":[1]})"},
      {R"({"field": "t", "op": "between", "value": 1})", "Missing value2 for 'between' operation on field 't'"},
      {R"({"field": "t", "op": "between", "value": [], "value2": 1})",
       "Invalid value for field 't': Unsupported value type: []"},
      {R"({"field": "t", "op": "between", "value": 1, "value2": null})",
       "Invalid value2 for field 't': Unsupported value type: null"},
      {R"({"field": "t", "op": "in", "value": {}})", "'in' operation requires array value for field 't'"},
      {R"({"field": "t", "op": "in", "value": [1, null]})",
       "Invalid value in 'in' array for field 't': Unsupported value type: null"},
      {R"({"field": "t", "op": "contains", "value": 1})", "'contains' requires string value for field 't'"},
      {R"({"field": "t", "op": "similar", "value": 1})", "'similar' requires string value for field 't'"},
      {R"({"field": "t", "op": "phonetic", "value": 1})", "'phonetic' requires string value for field 't'"},
      {R"({"field": "t", "op": "fuzzy", "value": 1})", "'fuzzy' requires string value for field 't'"},
      {R"({"field": "t", "op": "match", "value": 1})", "'match' requires string value for field 't'"},
      // The first failing element ends the parse.
      {R"([{"field": "a", "op": "x", "value": 1}, {}])", "Unknown operation: 'x'"},
  };
  // One side is a std::string, so the comparison is by characters and not by pointer, and the
  // whole message must match.
  for (const auto& [input, message] : cases) EXPECT_EQ(route_error(input), message) << input;
}

// A chain of `levels` nested nodes of the given shape around one leaf.
json nested(const std::string& shape, std::size_t levels) {
  json node = json{{"field", "f"}, {"op", "eq"}, {"value", 1}};
  // Wraps from the inside out, so the last pass makes the outermost node; levels = 0 would return
  // the bare leaf.
  for (std::size_t i = 0; i < levels; ++i) {
    if (shape == "not") node = json{{"not", node}};
    // json::array is spelled out because a brace list holding a single json value may be taken as
    // a copy of that value rather than as a one-element array.
    if (shape == "array") node = json::array({node});
    // One level here adds two JSON containers, an object and its array. Since 32 such levels must
    // pass, the bound counts where nodes and not brackets.
    if (shape == "and") node = json{{"and", json::array({node})}};
    if (shape == "or") node = json{{"or", json::array({node})}};
  }
  return node;
}

TEST(WhereParser, NestingBoundsOfBothRoads) {
  for (const std::string shape : {"not", "array", "and", "or"}) {
    EXPECT_TRUE(parse_route_where_clause(nested(shape, 32), 0)) << shape;
    // One level past the bound: 32 wrappers around the leaf parse and 33 do not, so the leaf
    // itself is not counted as a level.
    auto deep = parse_route_where_clause(nested(shape, 33), 0);
    ASSERT_FALSE(deep) << shape;
    EXPECT_EQ(deep.error(), "Query nesting too deep (max 32 levels). Simplify the where clause");

    EXPECT_TRUE(parse_where_clause(nested(shape, 127))) << shape;
    auto deeper = parse_where_clause(nested(shape, 128));
    ASSERT_FALSE(deeper) << shape;
    EXPECT_EQ(deeper.error(), "Query nesting too deep (max 127 levels). Simplify the where clause");
  }
  // The plugin road's text reader never recurses without bound either.
  std::string text = R"({"path": "/d", "where": )";
  // The objects are never closed, so the text is not valid JSON at all. The nesting refusal is
  // still expected, not the 'not a JSON document' one, which means the depth has to be noticed
  // while reading, long before the end of the text.
  for (int i = 0; i < 100000; ++i) text += R"({"not": )";
  auto refused = parse_query_json_text(text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Query nesting too deep (max 127 levels). Simplify the where clause");
}

TEST(WhereParser, ValueBytes) {
  // Numbers become eight big-endian bytes: 300 is 0x012c, and -1 is all ones in two's complement.
  // Fractions are cut toward zero, so 2.9 gives 2 and -0.5 gives 0. 1e30 does not fit and
  // saturates to all ones, the same bytes as -1. Strings are their raw characters without length
  // or terminator: "2" is 0x32, and the empty string gives no bytes.
  const std::pair<const char*, const char*> cases[] = {
      {"true", "01"},  {"false", "00"},
      {"300", "000000000000012c"},  {"1", "0000000000000001"},
      {"-1", "ffffffffffffffff"},   {"2.9", "0000000000000002"},
      {"-0.5", "0000000000000000"}, {"1e3", "00000000000003e8"},
      {"1e30", "ffffffffffffffff"}, {R"("2")", "32"},
      {R"("")", ""},
  };
  for (const auto& [input, hex] : cases) {
    auto v = where_value_to_bytes(json::parse(input));
    ASSERT_TRUE(v) << input;
    EXPECT_EQ(core::to_hex(v->bytes), hex) << input;
  }
  // The JSON number is kept for indexes that encode numbers their own way.
  EXPECT_EQ(where_value_to_bytes(json::parse("2.5"))->number, indexing::Number(2.5));
  // The explicit std::int64_t matters: an integer in the JSON is expected to stay an integer and
  // not turn into a double, unlike 2.5 above.
  EXPECT_EQ(where_value_to_bytes(json::parse("-5"))->number, indexing::Number(std::int64_t(-5)));
  // A quoted digit is a string, so no number is attached to it.
  EXPECT_FALSE(where_value_to_bytes(json::parse(R"("5")"))->number);
}

TEST(WhereParser, TreesAndOptionalLeafKeys) {
  // Returns the operation by value. The std::get calls below throw if the leaf holds another
  // alternative, so a wrongly chosen operation fails the test too.
  auto leaf = [](const std::string& text) { return parse_where_leaf(json::parse(text)).value().op; };
  EXPECT_EQ(std::get<op::Similar>(leaf(R"({"field": "t", "op": "similar", "value": "a"})")).threshold, 0.3);
  // An optional key of the wrong type does not refuse the leaf; the default of 0.3 applies as if
  // the key were missing.
  EXPECT_EQ(std::get<op::Similar>(leaf(R"({"field": "t", "op": "similar", "value": "a", "threshold": "high"})")).threshold, 0.3);
  EXPECT_EQ(std::get<op::Similar>(leaf(R"({"field": "t", "op": "similar", "value": "a", "threshold": 1})")).threshold, 1.0);
  // Only JSON integers count. A negative one is raised to 0, while 2.0 is a floating-point value
  // to the JSON reader and is dropped just like the string "2".
  const std::pair<const char*, std::optional<std::uint64_t>> fuzziness[] = {
      {"-3", 0}, {"2", 2}, {"1.5", std::nullopt}, {"2.0", std::nullopt}, {R"("2")", std::nullopt}};
  for (const auto& [value, expected] : fuzziness) {
    // The value is spliced in as raw JSON text, so the row with inner quotes really yields a
    // string and the others yield numbers.
    const auto f = std::get<op::Fuzzy>(leaf(std::string(R"({"field": "t", "op": "fuzzy", "value": "abc", "fuzziness": )") + value + "}"));
    EXPECT_EQ(f.fuzziness, expected) << value;
  }
  EXPECT_EQ(std::get<op::Fuzzy>(leaf(R"({"field": "t", "op": "fuzzy", "value": "a", "algorithm": "jaro_winkler"})")).algorithm,
            FuzzyAlgorithm::JaroWinkler);
  // Algorithm names are matched case-sensitively; an unrecognised spelling falls back to edit
  // distance without an error.
  EXPECT_EQ(std::get<op::Fuzzy>(leaf(R"({"field": "t", "op": "fuzzy", "value": "a", "algorithm": "Jaro_Winkler"})")).algorithm,
            FuzzyAlgorithm::EditDistance);

  // The first of and, or, not, field decides; extra keys are ignored.
  auto node = parse_route_where_clause(json::parse(R"({"field": "x", "and": [], "or": 1})"), 0);
  ASSERT_TRUE(node);
  // 'and' wins over both other keys. The value 1 under 'or' would be refused if it were looked at,
  // so success also shows that it was not.
  EXPECT_EQ(node->kind, QueryNode::Kind::And);
  // An empty 'and' collapses to no tree, whereas the empty 'or' below must survive the same call.
  EXPECT_FALSE(drop_empty_and(*node));
  auto empty_or = parse_route_where_clause(json::parse(R"({"or": []})"), 0);
  ASSERT_TRUE(empty_or && drop_empty_and(*empty_or));
  // value2 belongs to 'between'; with 'eq' it is ignored rather than refused.
  EXPECT_TRUE(parse_where_leaf(json::parse(R"({"field": "t", "op": "eq", "value": 1, "value2": 3})")));

  // An 'or' with a single child still counts, and a 'not' or fuzzy leaf is found below the top
  // node, so both predicates look through the children. The '@path' row shows that 'match' on that
  // field does not ask for fuzzy execution, while 'fuzzy' on an ordinary field does.
  const std::pair<const char*, std::pair<bool, bool>> predicates[] = {
      // where -> (has_or_not, needs_fuzzy_execution)
      {R"({"field": "a", "op": "eq", "value": 1})", {false, false}},
      {R"([{"field": "a", "op": "eq", "value": 1}, {"field": "b", "op": "eq", "value": 1}])", {false, false}},
      {R"({"or": [{"field": "a", "op": "eq", "value": 1}]})", {true, false}},
      {R"({"not": {"field": "a", "op": "contains", "value": "x"}})", {true, true}},
      {R"([{"field": "a", "op": "eq", "value": 1}, {"not": {"field": "b", "op": "eq", "value": 1}}])", {true, false}},
      {R"({"field": "@path", "op": "match", "value": "x"})", {false, false}},
      {R"([{"field": "t", "op": "fuzzy", "value": "x"}])", {false, true}},
  };
  for (const auto& [where, expected] : predicates) {
    const QueryNode n = parse_route_where_clause(json::parse(where), 0).value();
    EXPECT_EQ(n.has_or_not(), expected.first) << where;
    EXPECT_EQ(n.needs_fuzzy_execution(), expected.second) << where;
  }
}

TEST(PluginQuery, KeysOfAnotherTypeCountAsAbsent) {
  EXPECT_EQ(parse_query_json(json::parse(R"({"where": []})")).error(), "Missing 'path' in query");
  EXPECT_EQ(parse_query_json(json::parse(R"({"path": 1})")).error(), "Missing 'path' in query");
  // Text that ends early gets the general JSON refusal, in contrast to the deep unclosed text
  // above.
  EXPECT_EQ(parse_query_json_text("{").error(), "Invalid query JSON: not a JSON document");

  const Query q = parse_query_json(json::parse(R"({"path": "/d",
      "order_by": [{"field": "@size", "direction": "DESC"}, "title", {"field": "title"}, {"field": 3},
                   {"field": "n", "direction": "desc"}],
      "limit": 10.0, "offset": -5, "after": 3, "before": "b", "include_total": "yes",
      "aggregate": {"count": true, "sum": ["a", 1, "b"], "avg": "x"}})")).value();
  // Entries that are not objects with a string field are skipped, and the rest keep their order.
  // The direction is case-sensitive: 'DESC' leaves the flag false and only 'desc' sets it.
  EXPECT_EQ(q.order_by, (std::vector<SortField>{{"@size", false}, {"title", false}, {"n", true}}));
  // 10.0 is a whole number but not a JSON integer, so it counts as absent; limit 7 further down is
  // taken.
  EXPECT_FALSE(q.limit);
  EXPECT_FALSE(q.offset);
  EXPECT_FALSE(q.after);
  EXPECT_EQ(q.before, "b");
  EXPECT_FALSE(q.include_total);
  EXPECT_FALSE(q.where) << "an absent where is the empty array: no where tree";
  ASSERT_TRUE(q.aggregate);
  EXPECT_TRUE(q.aggregate->count);
  // A wrong element is dropped alone, while a wrong container, as with avg, leaves the list empty.
  EXPECT_EQ(q.aggregate->sum, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(q.aggregate->avg.empty());
  EXPECT_EQ(q.explain_mode, ExplainMode::None);

  const Query limited = parse_query_json(json::parse(R"({"path": "/d", "limit": 7, "where": {"and": []},
      "aggregate": 5})")).value();
  EXPECT_EQ(limited.limit, 7u);
  // An empty 'and' ends up like an absent where: the query carries no tree.
  EXPECT_FALSE(limited.where);
  ASSERT_TRUE(limited.aggregate) << "any value marks an aggregate request";
  EXPECT_FALSE(limited.aggregate->count);
  // An empty object is not the same as an absent where and is refused.
  EXPECT_EQ(parse_query_json(json::parse(R"({"path": "/d", "where": {}})")).error(),
            "Invalid where clause structure: {}");
}

}  // namespace
}  // namespace zarndb::query
