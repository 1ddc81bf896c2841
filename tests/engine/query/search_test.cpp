// Global search's own rules: which index stems make a field searchable by
// text, and the one total order of hits (NaN scores included).
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "tests/engine/query/query_fixture.h"
#include "zarndb-lib/engine/indexing/index_store.h"
#include "zarndb-lib/engine/query/search.h"

namespace zarndb::query::testing {
namespace {

TEST(SearchFields, FuzzyCapableFieldsFromStems) {
  struct Case {
    std::vector<std::string> stems;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {{"title.trigram", "title.soundex", "body.dmetaphone_alt", "title.string"}, {"title", "body"}},
      {{"title.string", "n.u64", "legacy", "x.bogus"}, {}},
      {{"b.dmetaphone", "a.trigram", "b.soundex"}, {"b", "a"}},
      // The first dot after which the rest is exactly a fuzzy kind.
      {{"meta.title.trigram"}, {"meta.title"}},
      {{"a.trigram.string", "trigram"}, {}},
      {{"x.soundex.soundex"}, {"x.soundex"}},
      {{"y.Trigram", "z.trigram ", "w.dmetaphone_alt2"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fuzzy_capable_fields(c.stems), c.fields) << ::testing::PrintToString(c.stems);
  }
}

TEST(SearchOrder, ScoreDescendingThenPathBytesWithNaNLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto hit = [](std::string path, double score) {
    SearchHit h;
    h.path = std::move(path);
    h.score = score;
    return h;
  };
  std::vector<SearchHit> hits = {hit("/n2", nan), hit("/b", 0.5), hit("/\xc3\xa9", 1.0), hit("/a", 0.5),
                                 hit("/n1", nan), hit("/z", 1.0), hit("/Z", 1.0),        hit("/c", -1.0)};
  // Many permutations through std::sort: a comparator that is not a strict
  // weak order would break here (and under the sanitizers).
  for (int round = 0; round < 50; ++round) {
    std::rotate(hits.begin(), hits.begin() + 3, hits.end());
    std::vector<SearchHit> sorted = hits;
    std::sort(sorted.begin(), sorted.end(), ranks_before);
    std::vector<std::string> order;
    for (const SearchHit& h : sorted) order.push_back(h.path);
    ASSERT_EQ(order, (std::vector<std::string>{"/Z", "/z", "/\xc3\xa9", "/a", "/b", "/c", "/n1", "/n2"}));
  }
  EXPECT_FALSE(ranks_before(hit("/a", nan), hit("/a", nan)));
  EXPECT_TRUE(ranks_before(hit("/b", 0.0), hit("/a", nan)));
}

class GlobalSearchTest : public QueryTest {};

TEST_F(GlobalSearchTest, MatchedByFallsBackToTheSearchedField) {
  configure("/s", R"({"indexes": [{"name": "title", "type": ["trigram", "string"]}, {"name": "n", "type": "u64"}]})");
  index("/s/a.json", json{{"title", "Report"}, {"n", 7}}.dump());
  GlobalSearch text;
  text.path = "/";
  text.query = "report";
  auto found = global_search(tree(), text);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->results.size(), 1u);
  EXPECT_EQ(found->results[0].source, "/s");
  EXPECT_FALSE(found->results[0].matched_by.empty());
  EXPECT_NE(found->results[0].matched_by, std::vector<std::string>{"title"});

  GlobalSearch condition;
  condition.path = "/s";
  condition.where = parse_where_leaf(json::parse(R"({"field": "n", "op": "eq", "value": 7})")).value();
  found = global_search(tree(), condition);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->results.size(), 1u);
  EXPECT_EQ(found->results[0].matched_by, std::vector<std::string>{"n"});
  EXPECT_EQ(found->results[0].path, "/s/a.json");

  // The caller's test runs before anything is counted.
  condition.visible = [](std::string_view path) { return path != "/s/a.json"; };
  found = global_search(tree(), condition);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->total_count, 0u);
  EXPECT_TRUE(found->results.empty());
}

// Discovery answers for the tree as it is: an index folder that appears or
// goes between two searches is seen by the second.
TEST_F(GlobalSearchTest, DiscoveryFollowsIndexFoldersAppearingAndGoing) {
  configure("/s", R"({"indexes": [{"name": "title", "type": "trigram"}]})");
  index("/s/a.json", json{{"title", "Report"}}.dump());
  GlobalSearch text;
  text.path = "/";
  text.query = "report";
  auto sources = [&] {
    std::set<std::string> out;
    auto found = global_search(tree(), text);
    EXPECT_TRUE(found) << found.error().message();
    if (found) {
      for (const SearchHit& h : found->results) out.insert(h.source);
    }
    return out;
  };
  EXPECT_EQ(sources(), std::set<std::string>{"/s"});
  EXPECT_EQ(sources(), std::set<std::string>{"/s"});

  configure("/t", R"({"indexes": [{"name": "title", "type": "trigram"}]})");
  index("/t/b.json", json{{"title", "Reports"}}.dump());
  EXPECT_EQ(sources(), (std::set<std::string>{"/s", "/t"}));

  for (const std::string& stem : must(indexing::IndexStore(tree()).list_index_files("/s"))) {
    must(ops().delete_file(ctx_, indexing::index_folder_path("/s") + "/" + stem + ".idx"));
  }
  EXPECT_EQ(sources(), std::set<std::string>{"/t"});
}

}  // namespace
}  // namespace zarndb::query::testing
