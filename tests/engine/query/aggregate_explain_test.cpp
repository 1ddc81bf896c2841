// Aggregates over stored values (count, sum, avg, min, max, groups) and the
// plan and analyze modes of explain.
#include "tests/engine/query/query_fixture.h"

namespace zarndb::query::testing {
namespace {

// Requests are built as plain structs and answers compared as JSON, so that a test checks the
// serialized shape, absent keys included, along with the numbers.
class AggregateTest : public QueryTest {
 protected:
  // A refusal comes back as an object with an "error" key, so the same call serves both the
  // successful cases and the table of refusals. Leaving out the limit leaves the engine's default
  // in force.
  json run(const std::string& where, AggregateRequestData request, std::optional<std::uint64_t> limit = std::nullopt) {
    Query q = query_of("/g", where);
    q.aggregate = std::move(request);
    q.limit = limit;
    auto result = engine().aggregate(q);
    if (!result) return json{{"error", result.error().message()}};
    return json::parse(serialize_aggregate_result(*result));
  }
  static constexpr const char* kAll = R"({"field": "n", "op": "gt", "value": 0})";
};

TEST_F(AggregateTest, ValuesAndGroups) {
  std::vector<std::pair<std::string, std::vector<core::Bytes>>> n, cat, s, i;
  for (int k = 1; k <= 30; ++k) {
    const std::string path = fmt::format("/g/f{:02}", k);
    put(path, "x");
    // Paths and string values are zero-padded so that byte order follows number order: without the
    // padding "s9" would be the maximum of s instead of "s30".
    n.push_back({path, {be64(std::uint64_t(k))}});
    // 25 groups: c00 holds six files, the others one each.
    cat.push_back({path, {core::to_bytes(fmt::format("c{:02}", k <= 6 ? 0 : k - 6))}});
    s.push_back({path, {core::to_bytes(fmt::format("s{:02}", k))}});
  }
  // Only two files have a value for i, so its minimum and maximum must come from those two while
  // the other 28 matches add nothing. The -1 is stored as its unsigned bit pattern and must be
  // read back as signed, or it would be the maximum.
  i = {{"/g/f01", {be64(std::uint64_t(-1))}}, {"/g/f02", {be64(5)}}};
  // A file with several values: aggregates take all of them.
  n[29].second.push_back(be64(100));
  build_index("/g", "n", kv::ValueConverter::u64(0, 1000), n);
  build_index("/g", "cat", kv::ValueConverter::string(0), cat);
  build_index("/g", "s", kv::ValueConverter::string(0), s);
  build_index("/g", "i", kv::ValueConverter::i64(-10, 10), i);

  AggregateRequestData values;
  values.count = true;
  values.sum = {"n"};
  values.avg = {"n"};
  values.min = {"i", "s"};
  values.max = {"i", "s", "n"};
  const json plain = run(kAll, values);
  // Count is of files, so the second value of f30 does not raise it to 31.
  EXPECT_EQ(plain["count"], 30);
  EXPECT_EQ(plain["sum"]["n"], 565.0);  // 1 + ... + 30, and 100
  // The divisor is the number of values, 31, not the number of files.
  EXPECT_DOUBLE_EQ(plain["avg"]["n"].get<double>(), 565.0 / 31);
  EXPECT_EQ(plain["min"], json::parse(R"({"i": -1, "s": "s01"})"));
  EXPECT_EQ(plain["max"], json::parse(R"({"i": 5, "n": 100, "s": "s30"})"));
  EXPECT_EQ(plain["has_more"], false);
  EXPECT_FALSE(plain.contains("groups"));

  AggregateRequestData grouped;
  grouped.count = true;
  grouped.group_by = {"cat"};
  const json groups = run(kAll, grouped);
  EXPECT_EQ(groups["count"], 30);
  // With no limit given, 20 of the 25 groups are returned; the total count above still covers all
  // 30 files.
  ASSERT_EQ(groups["groups"].size(), 20u);
  EXPECT_EQ(groups["groups"][0], json::parse(R"({"key": {"cat": "c00"}, "count": 6})"));
  EXPECT_EQ(groups["has_more"], true);
  EXPECT_EQ(groups["default_limit_hit"], true);
  // The limit equals the number of groups, the edge at which nothing is left over. An explicit
  // limit also drops the default_limit_hit key altogether instead of setting it to false.
  const json limited = run(kAll, grouped, 25);
  EXPECT_EQ(limited["groups"].size(), 25u);
  EXPECT_EQ(limited["has_more"], false);
  EXPECT_FALSE(limited.contains("default_limit_hit"));
  // A limit of zero is taken literally: no groups come back, but has_more still tells that there
  // are some.
  const json zero = run(kAll, grouped, 0);
  EXPECT_TRUE(zero["groups"].empty());
  EXPECT_EQ(zero["has_more"], true);
  // No file has the value 999. The grouped answer keeps its count and an empty group list, so
  // callers need no special case.
  const json nothing = run(R"({"field": "n", "op": "eq", "value": 999})", grouped);
  EXPECT_EQ(nothing, json::parse(R"({"count": 0, "groups": [], "has_more": false})"));
  EXPECT_EQ(run(kAll, AggregateRequestData{}), json::parse(R"({"has_more": false})"));

  // The initializers are positional: count first, then the sum fields, then avg, with group_by
  // last. Adding or reordering members of the struct would silently change what these rows ask
  // for.
  const std::pair<AggregateRequestData, const char*> refusals[] = {
      {AggregateRequestData{false, {"s"}, {}, {}, {}, {}},
       "Not found: Cannot compute SUM on field 's' -- requires numeric index type"},
      {AggregateRequestData{false, {}, {"cat"}, {}, {}, {}},
       "Not found: Cannot compute AVG on field 'cat' -- requires numeric index type"},
      {AggregateRequestData{false, {}, {}, {"zz"}, {}, {}}, "Not found: No index found for aggregate field 'zz'"},
      {AggregateRequestData{false, {}, {}, {}, {}, {"zz"}}, "Not found: No index found for group_by field 'zz'"},
  };
  for (const auto& [request, text] : refusals) EXPECT_EQ(run(kAll, request)["error"], text);
  // Called directly because run() always sets an aggregate, and the refusal here depends on there
  // being none.
  Query none = query_of("/g", kAll);
  EXPECT_EQ(engine().aggregate(none).error().message(), "Not found: No aggregate query specified");
}

TEST_F(AggregateTest, ExplainPlansAndAnalyzes) {
  // Neither a condition nor a sort is set, so the plan shrinks to the default limit.
  Query empty;
  empty.path = "/g";
  empty.explain_mode = ExplainMode::Plan;
  EXPECT_EQ(must(engine().explain(empty)).to_json(), R"({"plan":{"limit":20}})");

  std::vector<std::pair<std::string, std::vector<core::Bytes>>> n, w;
  for (int k = 1; k <= 5; ++k) {
    const std::string path = fmt::format("/g/f{}", k);
    put(path, "x");
    n.push_back({path, {be64(std::uint64_t(k))}});
    w.push_back({path, {core::to_bytes("word")}});
  }
  build_index("/g", "n", kv::ValueConverter::u64(0, 10), n);
  // Field m is indexed twice, as numbers here and as trigrams on the next line, so the plan has to
  // list two indexes for one leaf.
  build_index("/g", "m", kv::ValueConverter::u64(0, 10), n);
  build_index("/g", "m", kv::ValueConverter::trigram(), w);
  // The second leaf names a field without an index. Planning reports that as an empty index list
  // with recheck set, and does not fail.
  Query q = query_of("/g", R"({"or": [{"field": "m", "op": "gt", "value": 2}, {"field": "zz", "op": "contains", "value": "x"}]})");
  q.order_by = {{"n", true}};
  q.offset = 1;
  q.explain_mode = ExplainMode::Plan;
  const json plan = json::parse(must(engine().explain(q)).to_json());
  EXPECT_FALSE(plan.contains("execution"));
  EXPECT_EQ(plan["plan"]["bitmap_compositing"], true);
  EXPECT_EQ(plan["plan"]["order_by"], json::parse(R"([{"direction": "desc", "field": "n"}])"));
  EXPECT_EQ(plan["plan"]["offset"], 1);
  const json& first = plan["plan"]["query_tree"]["children"][0];
  EXPECT_EQ(first["operation"], "gt");
  EXPECT_EQ(first["recheck"], false);
  // Gathered in a set so that the check does not depend on the order in which the plan lists the
  // indexes.
  std::set<std::string> kinds;
  for (const json& d : first["indexes"]) {
    kinds.insert(d["type"].get<std::string>());
    // Five files with five trigrams each make 25 entries in the trigram index, while values_stored
    // stays at one per file.
    EXPECT_EQ(d["entries"], d["type"] == "u64" ? 5 : 25);  // one per value, five trigrams per "word"
    EXPECT_EQ(d["values_stored"], 5);
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"u64", "trigram"}));
  const json& second = plan["plan"]["query_tree"]["children"][1];
  EXPECT_EQ(second["indexes"], json::array());
  EXPECT_EQ(second["recheck"], true);

  // Matches the values 3, 4 and 5, one more than the limit below lets through.
  Query analyze = query_of("/g", R"({"field": "n", "op": "gt", "value": 2})");
  analyze.explain_mode = ExplainMode::Analyze;
  analyze.limit = 2;
  json run = json::parse(must(engine().explain(analyze)).to_json());
  EXPECT_EQ(run["execution"]["results_returned"], 2);
  // Only the two returned files count as candidates here, although has_more shows that a third
  // exists.
  EXPECT_EQ(run["execution"]["candidates_generated"], 2);
  EXPECT_EQ(run["items"]["has_more"], true);
  EXPECT_GE(run["execution"]["total_duration_ms"].get<double>(), 0.0);
  // Asking for a total makes every match a candidate, so the figure rises from 2 to 3 under the
  // same limit.
  analyze.include_total = true;
  run = json::parse(must(engine().explain(analyze)).to_json());
  EXPECT_EQ(run["execution"]["candidates_generated"], 3);
  analyze.aggregate = AggregateRequestData{true, {"n"}, {}, {}, {}, {}};
  run = json::parse(must(engine().explain(analyze)).to_json());
  // The limit of 2 is still set, but the aggregate takes in all three matches: 3 + 4 + 5 = 12.
  EXPECT_EQ(run["execution"]["results_returned"], 3);
  EXPECT_EQ(run["items"]["sum"]["n"], 12.0);
}

}  // namespace
}  // namespace zarndb::query::testing
