// Global search's own rules: which index stems make a field searchable by
// text, and the one total order of hits (NaN scores included).
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <tuple>

#include "tests/engine/query/query_fixture.h"
#include "zarndb-lib/engine/indexing/index_store.h"
#include "zarndb-lib/engine/query/index_cache.h"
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
  // The page's hits carry their whole record.
  const auto record = must(ops().get_file_record("/s/a.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(found->results[0].size, record->total_size);
  EXPECT_EQ(found->results[0].content_type, record->content_type);
  EXPECT_EQ(found->results[0].created_at, record->created_at);
  EXPECT_EQ(found->results[0].updated_at, record->updated_at);
  EXPECT_GT(found->results[0].size, 0u);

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

// Text hits learn their paths once and then answer from what they learnt:
// a file deleted, hidden from the caller or stored again after that must
// come back exactly as reading its record would answer.
TEST_F(GlobalSearchTest, TextHitsFollowTheStoreAfterTheirPathsAreKnown) {
  std::vector<std::pair<std::string, std::vector<core::Bytes>>> values;
  for (const char* name : {"a", "b", "c", "d"}) {
    const std::string path = std::string("/k/") + name + ".json";
    put(path, "{}");
    values.push_back({path, {core::to_bytes(std::string("report ") + name)}});
  }
  // Listed by the index, never stored: no hit.
  values.push_back({"/k/never.json", {core::to_bytes("report never")}});
  build_index("/k", "title", kv::ValueConverter::trigram(), values);
  GlobalSearch text;
  text.path = "/k";
  text.query = "report";
  auto paths = [&] {
    std::set<std::string> out;
    auto found = global_search(tree(), text);
    EXPECT_TRUE(found) << found.error().message();
    if (found) {
      EXPECT_EQ(found->total_count, found->results.size());
      for (const SearchHit& h : found->results) out.insert(h.path);
    }
    return out;
  };
  EXPECT_EQ(paths(), (std::set<std::string>{"/k/a.json", "/k/b.json", "/k/c.json", "/k/d.json"}));
  EXPECT_EQ(paths(), (std::set<std::string>{"/k/a.json", "/k/b.json", "/k/c.json", "/k/d.json"}));

  must(ops().delete_file(ctx_, "/k/c.json"));
  EXPECT_EQ(paths(), (std::set<std::string>{"/k/a.json", "/k/b.json", "/k/d.json"}));

  text.visible = [](std::string_view path) { return path != "/k/b.json"; };
  EXPECT_EQ(paths(), (std::set<std::string>{"/k/a.json", "/k/d.json"}));
  text.visible = nullptr;
  EXPECT_EQ(paths(), (std::set<std::string>{"/k/a.json", "/k/b.json", "/k/d.json"}));

  put("/k/c.json", R"({"again": true})");
  EXPECT_EQ(paths(), (std::set<std::string>{"/k/a.json", "/k/b.json", "/k/c.json", "/k/d.json"}));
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

// A search over more parsed index than the cache may hold: every parsed
// index alive (kept by the cache or held by the running query) and every file
// being parsed stay within the bound, and the answer is the one an ample
// cache gives.
TEST_F(GlobalSearchTest, ParsedIndexesStayWithinTheCacheBound) {
  std::mt19937 rng(5);
  std::vector<std::string> words;
  for (int i = 0; i < 300; ++i) {
    std::string w;
    for (int j = 0; j < 6; ++j) w += char('a' + rng() % 26);
    words.push_back(std::move(w));
  }
  std::uint64_t largest = 0;
  for (int d = 0; d < 16; ++d) {
    const std::string dir = "/m/d" + std::to_string(d);
    std::vector<std::pair<std::string, std::vector<core::Bytes>>> values;
    for (int i = 0; i < 12; ++i) {
      const std::string path = dir + "/f" + std::to_string(i);
      put(path, "{}");
      std::string text = i % 3 == 0 ? "report" : "";
      for (int w = 0; w < 150; ++w) text += " " + words[rng() % words.size()];
      values.push_back({path, {core::to_bytes(text)}});
    }
    build_index(dir, "text", kv::ValueConverter::trigram(), values);
    build_index(dir, "text", kv::ValueConverter::phonetic(kv::PhoneticAlgorithm::Soundex), values);
    for (const std::string& stem : must(indexing::IndexStore(tree()).list_index_files(dir))) {
      auto record = must(ops().get_file_record(indexing::index_folder_path(dir) + "/" + stem + ".idx"));
      ASSERT_TRUE(record);
      largest = std::max(largest, record->total_size);
    }
  }
  GlobalSearch text;
  text.path = "/m";
  text.query = "report";
  text.limit = 1000;
  auto answer = [&] {
    std::vector<std::tuple<std::string, double, std::vector<std::string>>> out;
    for (const SearchHit& h : must(global_search(tree(), text)).results) out.emplace_back(h.path, h.score, h.matched_by);
    return out;
  };

  reset_index_cache();
  const auto ample = answer();
  ASSERT_FALSE(ample.empty());
  const IndexCacheUse all = index_cache_use();
  // Room for what one query holds at once: an index and the next one's file being parsed.
  const std::uint64_t bound = std::max(all.cached / 2, 3 * largest + (128u << 10));
  ASSERT_GT(all.cached, bound) << "the parsed indexes must not fit the bound";

  reset_index_cache(bound);
  EXPECT_EQ(answer(), ample);
  EXPECT_EQ(answer(), ample) << "answered again through a cache that keeps only some";
  const IndexCacheUse small = index_cache_use();
  EXPECT_EQ(small.bound, bound);
  EXPECT_GT(small.cached, 0u);
  EXPECT_LE(small.cached, bound);
  EXPECT_LE(small.peak_alive, bound);
  EXPECT_EQ(small.alive, small.cached) << "once the searches are done only the cache holds parsed indexes";
  reset_index_cache();
}

}  // namespace
}  // namespace zarndb::query::testing
