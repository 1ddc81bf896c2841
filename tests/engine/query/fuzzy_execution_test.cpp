// Text operations on indexed fields: candidates from the trigram, phonetic
// and string indexes and the re-test of each candidate.
#include "tests/engine/query/query_fixture.h"

namespace zarndb::query::testing {
namespace {

class FuzzyExecutionTest : public QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    configure("/z", R"({"indexes": [{"name": "title", "type": ["trigram", "soundex", "dmetaphone", "dmetaphone_alt",
        "string"]}, {"name": "plain", "type": "string"}]})");
    int n = 0;
    for (const char* title : {"reporting tools", "helo", "Snyder", "John", "cabin", "CRAB", "bac", "Smyth"}) {
      index("/z/" + std::to_string(n++) + ".json", json{{"title", title}}.dump());
    }
  }
  struct Hit {
    std::string title;
    double score;
    std::vector<std::string> methods;
  };
  std::vector<Hit> hits(const std::string& where) {
    std::vector<Hit> out;
    auto items = engine().evaluate_where(query_of("/z", where));
    if (!items) return {{"error: " + items.error().message(), 0, {}}};
    for (const QueryResultItem& item : *items) {
      const json doc = json::parse(get(item.record.path));
      out.push_back({doc["title"].get<std::string>(), item.score, item.matched_by});
    }
    return out;
  }
  std::set<std::string> titles(const std::string& where) {
    std::set<std::string> out;
    for (const Hit& h : hits(where)) out.insert(h.title);
    return out;
  }
};

TEST_F(FuzzyExecutionTest, ScoresAndMethods) {
  auto one = hits(R"({"field": "title", "op": "contains", "value": "report"})");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].title, "reporting tools");
  EXPECT_EQ(one[0].score, 1.0);
  EXPECT_EQ(one[0].methods, std::vector<std::string>{"trigram"});

  auto helo = hits(R"({"field": "title", "op": "fuzzy", "value": "hello"})");
  ASSERT_EQ(helo.size(), 1u);
  EXPECT_EQ(helo[0].title, "helo");
  EXPECT_DOUBLE_EQ(helo[0].score, 0.8);

  auto snyder = hits(R"({"field": "title", "op": "phonetic", "value": "Schneider"})");
  ASSERT_EQ(snyder.size(), 1u);
  EXPECT_EQ(snyder[0].title, "Snyder");
  EXPECT_EQ(snyder[0].methods, (std::vector<std::string>{"soundex", "dmetaphone_alt"}));

  auto smyth = hits(R"({"field": "title", "op": "phonetic", "value": "Smith"})");
  ASSERT_EQ(smyth.size(), 1u);
  EXPECT_EQ(smyth[0].methods, (std::vector<std::string>{"soundex", "dmetaphone"}));

  bool found = false;
  for (const Hit& h : hits(R"({"field": "title", "op": "match", "value": "Jon"})")) {
    if (h.title != "John") continue;
    found = true;
    EXPECT_EQ(h.score, 1.0);
    EXPECT_EQ(h.methods, (std::vector<std::string>{"trigram", "soundex", "dmetaphone", "fuzzy"}));
  }
  EXPECT_TRUE(found);
}

TEST_F(FuzzyExecutionTest, CandidatesAndRefusals) {
  // No interior trigram: every file of the index is a candidate ("ab" in "cabin").
  EXPECT_EQ(titles(R"({"field": "title", "op": "contains", "value": "ab"})"), (std::set<std::string>{"cabin", "CRAB"}));
  EXPECT_TRUE(titles(R"({"field": "title", "op": "contains", "value": "!!"})").empty());
  EXPECT_TRUE(titles(R"({"field": "title", "op": "contains", "value": ""})").empty());
  // Within the distance but without a shared trigram, "bac" is never a candidate.
  EXPECT_TRUE(titles(R"({"field": "title", "op": "fuzzy", "value": "abc"})").empty());
  EXPECT_EQ(titles(R"({"field": "title", "op": "similar", "value": "tools reporting", "threshold": 0.9})"),
            std::set<std::string>{"reporting tools"});
  EXPECT_TRUE(titles(R"({"field": "nothing", "op": "match", "value": "x"})").empty());

  const std::pair<const char*, const char*> refusals[] = {
      {R"({"and": [{"field": "title", "op": "fuzzy", "value": "x"}, {"field": "title", "op": "eq", "value": "x"}]})",
       "error: Not found: Fuzzy operations currently support single-field queries only"},
      {R"({"not": {"field": "title", "op": "contains", "value": "x"}})",
       "error: Not found: Fuzzy operations currently support single-field queries only"},
      {R"({"field": "plain", "op": "contains", "value": "x"})",
       "error: Not found: Trigram index not found for field 'plain' at '/z'"},
      {R"({"field": "plain", "op": "phonetic", "value": "x"})",
       "error: Not found: No phonetic index found for field 'plain' at '/z'"},
  };
  for (const auto& [where, text] : refusals) EXPECT_EQ(titles(where), std::set<std::string>{text}) << where;
  EXPECT_EQ(engine().evaluate_fuzzy("/z", QueryNode::leaf({"title", op::Eq{}})).error().message(),
            "Not found: Not a fuzzy operation");
}

TEST_F(FuzzyExecutionTest, ReTestsTakeTheBestValueAndStayLinear) {
  // A file with several values counts by its best one.
  build_index("/m", "t", kv::ValueConverter::trigram(),
              {{"/m/a", {core::to_bytes("zzzz"), core::to_bytes("reporting")}}, {"/m/b", {core::to_bytes("zzzz")}}});
  put("/m/a", "{}");
  put("/m/b", "{}");
  auto items = engine().evaluate_where(query_of("/m", R"({"field": "t", "op": "contains", "value": "port"})"));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].record.path, "/m/a");

  // A megabyte of text: the substring test and the bounded distance stay linear.
  std::string big;
  while (big.size() < (1u << 20)) big += "lorem ipsum dolor sit amet ";
  index("/z/big.json", json{{"title", big + "Jon"}}.dump());
  bool seen = false;
  for (const Hit& h : hits(R"({"field": "title", "op": "match", "value": "Jon"})")) {
    if (h.title.size() > 1000) {
      seen = true;
      EXPECT_EQ(h.methods, (std::vector<std::string>{"soundex", "dmetaphone"}));
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(QueryEngine::recheck_value(big, op::Match{"AMET LOREM"}).value());
}

}  // namespace
}  // namespace zarndb::query::testing
