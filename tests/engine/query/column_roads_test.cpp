// The document form of the indexes answers as the general evaluator does:
// both roads over one generated table with files deleted after indexing,
// keys never stored, paths the caller may not read, an internal path,
// missing, multiple and too-short values, NaN, a field indexed under two
// kinds, and groups of one file.
#include <random>

#include "tests/engine/query/query_fixture.h"
#include "zarndb-lib/engine/query/column_matches.h"
#include "zarndb-lib/engine/query/index_cache.h"
#include "zarndb-lib/engine/query/query.h"

namespace zarndb::query::testing {
namespace {

class ColumnRoadsTest : public QueryTest {
 protected:
  using Values = std::vector<std::pair<std::string, std::vector<core::Bytes>>>;

  void make_table() {
    std::mt19937 rng(11);
    Values n, g, m, f, i, k_number, k_text;
    const std::string groups[] = {"a", "b", "c", "", "\xff\xfe"};  // "" is a value; the last is not UTF-8
    for (int x = 0; x < 240; ++x) {
      const std::string path = fmt::format("/t/{}/f{:03}", x % 3 == 0 ? "deep" : "top", x);
      paths_.push_back(path);
      put(path, std::string(std::size_t(x % 5), 'x'));
      const std::uint32_t r = rng();
      if (r % 20 != 0) {
        std::vector<core::Bytes> list{be64(rng() % 50)};
        if (r % 20 == 1) list.push_back(be64(rng() % 50));  // several values
        n.push_back({path, list});
      }
      if (x % 37 == 5) {
        g.push_back({path, {core::to_bytes(fmt::format("solo{}", x))}});  // groups of one file
      } else if (r % 10 != 2) {
        g.push_back({path, {core::to_bytes(groups[rng() % 5])}});
      }
      if (r % 13 == 4) {
        m.push_back({path, {core::Bytes{1, 2, 3}}});  // too short: null, like no value
      } else if (r % 13 != 5) {
        m.push_back({path, {be64(rng() % 4)}});
      }
      const double d = x == 17 ? std::nan("") : (double(rng() % 1000) - 300.0) / 7.0;
      f.push_back({path, {be64(std::bit_cast<std::uint64_t>(d))}});
      i.push_back({path, {be64(std::uint64_t(std::int64_t(rng() % 41) - 20))}});
      k_number.push_back({path, {be64(rng() % 3)}});
      k_text.push_back({path, {core::to_bytes(fmt::format("k{}", rng() % 3))}});
    }
    // Indexed but never stored, an internal path, and files deleted after indexing.
    n.push_back({"/t/ghost", {be64(7)}});
    put("/t/.zarndb-logs/l", "x");
    n.push_back({"/t/.zarndb-logs/l", {be64(7)}});
    g.push_back({"/t/.zarndb-logs/l", {core::to_bytes("a")}});
    build_index("/t", "n", kv::ValueConverter::u64(0, 100), n);
    build_index("/t", "g", kv::ValueConverter::string(0), g);
    build_index("/t", "m", kv::ValueConverter::u64(0, 10), m);
    build_index("/t", "f", kv::ValueConverter::f64(-100, 100), f);
    build_index("/t", "i", kv::ValueConverter::i64(-20, 20), i);
    build_index("/t", "k", kv::ValueConverter::u64(0, 10), k_number);
    build_index("/t", "k", kv::ValueConverter::string(0), k_text);
    for (int x = 0; x < 240; x += 11) must(ops().delete_file(ctx_, paths_[std::size_t(x)]));
  }

  // The general road: the same tree and'ed with a virtual leaf every stored file passes.
  static Query general(const Query& q) {
    Query out = q;
    out.where = QueryNode::all_of(
        {*q.where, parse_route_where_clause(json::parse(R"({"field": "@size", "op": "lt", "value": 1000})"), 0).value()});
    return out;
  }

  // Sorted hex keys of both roads' matches.
  std::pair<std::vector<std::string>, std::vector<std::string>> both_keys(const Query& q) {
    std::vector<std::string> fast, slow;
    auto columns = must(column_matches(tree(), q));
    EXPECT_TRUE(columns.has_value());
    if (columns) {
      for (const ColumnMatch& c : columns->matches) fast.push_back(core::to_hex(c.key()));
    }
    for (const core::Bytes& key : must(engine().evaluate_keys(q))) slow.push_back(core::to_hex(key));
    std::sort(slow.begin(), slow.end());
    return {fast, slow};
  }

  std::string aggregate_text(const Query& q) {
    auto r = engine().aggregate(q);
    return r ? serialize_aggregate_result(*r) : "error: " + r.error().message();
  }

  std::vector<std::string> paths_;
};

const char* const kTrees[] = {
    R"({"field": "n", "op": "eq", "value": 7})",
    R"({"field": "n", "op": "gt", "value": 20})",
    R"({"field": "n", "op": "lt", "value": 1000})",
    R"({"field": "n", "op": "between", "value": 5, "value2": 15})",
    R"({"field": "n", "op": "in", "value": [1, 2, 3, 49]})",
    R"({"field": "g", "op": "eq", "value": "a"})",
    R"({"field": "m", "op": "gt", "value": 1})",
    R"({"field": "i", "op": "between", "value": -5, "value2": 5})",
    R"({"field": "f", "op": "gt", "value": 2.5})",
    R"({"and": [{"field": "n", "op": "gt", "value": 5}, {"field": "m", "op": "lt", "value": 2}]})",
    R"({"or": [{"field": "n", "op": "lt", "value": 3}, {"field": "i", "op": "gt", "value": 10}]})",
    R"({"not": {"field": "n", "op": "lt", "value": 25}})",
    R"({"and": [{"not": {"field": "g", "op": "eq", "value": "b"}}, {"or": [{"field": "k", "op": "eq", "value": 1}, {"field": "f", "op": "lt", "value": 0}]}]})",
};

TEST_F(ColumnRoadsTest, WhereTreesFindTheSameFilesForEveryCaller) {
  make_table();
  const VisibilityTest hide_some = [](std::string_view path) { return !path.ends_with("3") && !path.ends_with("7"); };
  for (const char* where : kTrees) {
    for (const VisibilityTest& visible : {VisibilityTest{}, hide_some}) {
      Query q = query_of("/t", where);
      q.visible = visible;
      const auto [fast, slow] = both_keys(q);
      EXPECT_EQ(fast, slow) << where;
      EXPECT_FALSE(fast.empty()) << where;
    }
  }
  // A missing index and a range on strings fail both roads alike; trees it
  // does not cover are left to the general road.
  for (const char* where : {R"({"and": [{"field": "n", "op": "gt", "value": 1}, {"field": "zz", "op": "eq", "value": 1}]})",
                            R"({"or": [{"field": "n", "op": "gt", "value": 1}, {"field": "g", "op": "gt", "value": "b"}]})"}) {
    const Query failing = query_of("/t", where);
    const auto fast = column_matches(tree(), failing);
    ASSERT_FALSE(fast) << where;
    EXPECT_EQ(fast.error().message(), engine().evaluate_keys(failing).error().message());
  }
  EXPECT_FALSE(must(column_matches(tree(), query_of("/t", R"({"field": "g", "op": "contains", "value": "a"})"))));
  EXPECT_FALSE(must(column_matches(tree(), general(query_of("/t", kTrees[0])))));
}

TEST_F(ColumnRoadsTest, DeletedAndRestoredFilesCountAgainAfterTheFirstQuery) {
  make_table();
  const Query q = query_of("/t", kTrees[2]);
  const auto before = both_keys(q);
  EXPECT_EQ(before.first, before.second);
  // What the first query learnt about each file must not outlive a change.
  must(ops().delete_file(ctx_, paths_[1]));
  must(ops().delete_file(ctx_, paths_[2]));
  put(paths_[0], "back");  // deleted while the table was made
  const auto after = both_keys(q);
  EXPECT_EQ(after.first, after.second);
  auto has = [&](const std::vector<std::string>& keys, const std::string& path) {
    return std::find(keys.begin(), keys.end(), core::to_hex(key_of(path))) != keys.end();
  };
  ASSERT_TRUE(has(before.first, paths_[1]) && has(before.first, paths_[2]) && !has(before.first, paths_[0]));
  EXPECT_FALSE(has(after.first, paths_[1]) || has(after.first, paths_[2]));
  EXPECT_TRUE(has(after.first, paths_[0]));
  const auto again = both_keys(q);
  EXPECT_EQ(again.first, after.first);
}

TEST_F(ColumnRoadsTest, AggregatesMatchTheGeneralRoad) {
  make_table();
  const AggregateRequestData requests[] = {
      {true, {"n", "f", "i", "m"}, {"n", "f", "i"}, {"n", "f", "i", "g", "k"}, {"n", "f", "i", "g", "m"}, {}},
      {true, {"n", "f"}, {"i"}, {"g"}, {"f"}, {"g"}},
      {true, {"n"}, {}, {"i"}, {}, {"m"}},           // too-short values share the null group with missing ones
      {true, {"f"}, {"n"}, {"n"}, {"g"}, {"g", "m"}},
      {false, {}, {}, {}, {}, {"k", "g"}},
      {true, {"s"}, {}, {}, {}, {}},                  // no index: the same refusal
      {false, {"g"}, {}, {}, {}, {}},
  };
  const VisibilityTest hide_some = [](std::string_view path) { return !path.ends_with("3"); };
  for (const char* where : kTrees) {
    for (const AggregateRequestData& request : requests) {
      for (const std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(3)}) {
        Query q = query_of("/t", where);
        q.aggregate = request;
        q.limit = limit;
        q.visible = hide_some;
        EXPECT_EQ(aggregate_text(q), aggregate_text(general(q))) << where;
      }
    }
  }
  // Groups of one file, and the null group that too-short and missing values share.
  Query q = query_of("/t", kTrees[2]);
  q.aggregate = AggregateRequestData{true, {}, {}, {}, {}, {"g"}};
  q.limit = 100;
  const json groups = json::parse(aggregate_text(q));
  std::size_t singles = 0;
  for (const json& group : groups["groups"]) {
    singles += group["key"]["g"].is_string() && group["key"]["g"].get<std::string>().starts_with("solo");
  }
  EXPECT_GE(singles, 5u);
  q.aggregate = AggregateRequestData{true, {}, {}, {}, {}, {"m"}};
  std::size_t nulls = 0, counted = 0;
  const json by_m = json::parse(aggregate_text(q));
  for (const json& group : by_m["groups"]) {
    nulls += group["key"]["m"].is_null();
    counted += group["count"].get<std::size_t>();
  }
  EXPECT_EQ(nulls, 1u) << by_m.dump();
  EXPECT_EQ(counted, by_m["count"].get<std::size_t>()) << by_m.dump();  // no file lost to a merged group
}

TEST_F(ColumnRoadsTest, DocumentFormsCountTowardTheCacheBound) {
  make_table();
  reset_index_cache();
  {
    const IndexPtr index = must(load_index(tree(), "/t", "n"));
    ASSERT_TRUE(index);
    const IndexCacheUse before = index_cache_use();
    const TablePtr table = document_table(index);
    ASSERT_TRUE(table);
    const IndexCacheUse after = index_cache_use();
    EXPECT_EQ(after.cached - before.cached, table->memory_bytes()) << "kept beside its index, counted with it";
    EXPECT_EQ(after.alive - before.alive, table->memory_bytes());
    EXPECT_EQ(document_table(index), table) << "built once";
  }
  EXPECT_EQ(index_cache_use().alive, index_cache_use().cached);

  // Two grouped aggregates over different fields: the bound is the larger
  // one's own need, so running them in turn evicts the other's forms.
  Query by_g = query_of("/t", kTrees[5]);
  by_g.aggregate = AggregateRequestData{true, {"n"}, {}, {}, {}, {"g"}};
  Query by_m = query_of("/t", kTrees[7]);
  by_m.aggregate = AggregateRequestData{true, {"f"}, {"i"}, {}, {}, {"m"}};
  std::uint64_t need = 0;
  std::vector<std::string> ample;
  for (const Query* q : {&by_g, &by_m}) {
    reset_index_cache();
    ample.push_back(aggregate_text(*q));
    need = std::max(need, index_cache_use().peak_alive);
  }
  reset_index_cache(need);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(aggregate_text(by_g), ample[0]);
    EXPECT_EQ(aggregate_text(by_m), ample[1]);
  }
  const IndexCacheUse small = index_cache_use();
  EXPECT_LE(small.peak_alive, need);
  EXPECT_LE(small.cached, need);
  EXPECT_EQ(small.alive, small.cached) << "once the queries are done only the cache holds indexes and forms";
  reset_index_cache();
  EXPECT_EQ(index_cache_use().alive, 0u) << "an evicted form lets its bytes go";
}

}  // namespace
}  // namespace zarndb::query::testing
