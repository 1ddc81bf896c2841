// POST /files/search against a real server: the body reader's and the
// route's refusals, the merge of hits from several indexed directories and
// fields, ranking and paging, the field condition alone and with a text,
// the query-duration count, and what each kind of caller may see.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "tests/server/file_manage_fixture.h"
#include "zarndb-lib/server/routes/query_routes.h"

namespace zarndb::server::testing {
namespace {

using nlohmann::json;

// Drives POST /files/search on a live server and checks status, reply text and hit order. A test
// first stores files and builds indexes with text_index() or build_index(), then posts a body
// through search(), which returns the raw response, or through reply(), which also expects a 200
// and parses it. The text an index records is separate from the stored file's content, so tests
// can give one path different titles in different indexes. query_count() reads a running total
// from the metrics endpoint, so only differences between two readings mean anything.
class SearchRoute : public FileManageServer {
 protected:
  // Empty sub and rules are the root caller in the visibility table below; the other callers there
  // pass a subject, key rules, or both.
  http::testing::CurlResult search(const std::string& body, const std::string& sub = "", const std::string& rules = "",
                                   const std::string& content_type = "application/json") {
    return post_body("/files/search", body, sub, rules, content_type);
  }
  // The status check is non-fatal and the parse does not throw, so a refused request is reported
  // with its body and yields a discarded json value instead of ending the test here.
  json reply(const std::string& body, const std::string& sub = "", const std::string& rules = "") {
    const auto r = search(body, sub, rules);
    EXPECT_EQ(r.status, 200) << body << " -> " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Keeps the reply's order, so comparing with an expected list checks ranking as well as
  // membership. A hit without a path shows up as an empty string.
  static std::vector<std::string> paths(const json& r) {
    std::vector<std::string> out;
    for (const json& hit : r["results"]) out.push_back(hit.value("path", ""));
    return out;
  }
  // Stores each file and indexes `field` in `dir` with the trigram converter.
  void text_index(const std::string& dir, const std::string& field,
                  const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::pair<std::string, core::Bytes>> values;
    for (const auto& [path, text] : files) {
      // A file that already exists keeps its content while the index still records the new text.
      // OneHitPerPathTheBetterScoreAndItsSource needs this to index one path under two titles.
      if (!file_exists(path)) store(path, text);
      values.push_back({path, core::to_bytes(text)});
    }
    build_index(dir, field, kv::ValueConverter::trigram(), values);
  }
  // The query-duration observations the metrics endpoint reports.
  std::uint64_t query_count() {
    const auto r = http::testing::run_curl("--http1.1 '" + url("/system/metrics") + "'");
    EXPECT_EQ(r.status, 200);
    std::smatch m;
    // The leading newline ties the match to the start of a line, so a comment line that mentions
    // the metric is not taken for the sample.
    static const std::regex line(R"(\nzarndb_query_duration_seconds_count (\d+))");
    // With no sample line the count reads as 0.
    if (!std::regex_search(r.body, m, line)) return 0;
    return std::stoull(m[1]);
  }
};

TEST_F(SearchRoute, BodyRefusalsAndTheRoutesOwnTexts) {
  const std::string none = "At least one of 'query' or 'where' is required";
  const std::string fit = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string body;
    int status;
    std::string text;  // an error body's "error", or the start of a plain-text refusal
  };
  // Two kinds of refusal share this table. The route's own are JSON objects with one "error" key;
  // the body reader's are plain text ending in a position. In the array form the places are query,
  // where, path, limit, offset, so five elements with null for query and where parse well and fail
  // only on the route's rule, while one element is a 422 and a sixth is a 400.
  const Case cases[] = {
      {"{}", 400, none},
      {R"({"path": "/docs"})", 400, none},
      {R"({"query": null, "where": null, "path": null, "limit": null, "offset": null})", 400, none},
      {R"([null, null, "/docs", 10, 0])", 400, none},
      {R"({"where": {"and": [{"field": "t", "op": "eq", "value": 1}]}})", 400, "Missing 'field' in where clause"},
      {R"({"where": "title"})", 400, "Missing 'field' in where clause"},
      {R"({"query": "a", "where": {"field": "t", "op": "x", "value": 1}})", 400, "Unknown operation: 'x'"},
      {R"(["report"])", 422, fit + "invalid length 1, expected struct GlobalSearchRequest with 5 elements"},
      {R"({"query": "a", "limit": -5})", 422, fit + "limit: invalid value: integer `-5`, expected usize"},
      {R"({"query": "a", "offset": 1.5})", 422, fit + "offset: invalid type: floating point `1.5`, expected usize"},
      {R"({"query": 7})", 422, fit + "query: invalid type: integer `7`, expected a string"},
      {R"({"query": "a", "path": []})", 422, fit + "path: invalid type: sequence, expected a string"},
      {R"({"query": "a", "query": "b"})", 422, fit + "duplicate field `query`"},
      {R"("report")", 422, fit + "invalid type: string \"report\", expected struct GlobalSearchRequest"},
      {R"(["a", null, "/", 1, 0, 1])", 400, "Failed to parse the request body as JSON: trailing characters"},
  };
  for (const Case& c : cases) {
    const auto r = search(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // Status alone cannot tell the kinds apart, since the trailing-characters row is also a 400
    // but comes from the body reader; its "Failed" prefix sends it to the plain-text check.
    if (c.status == 400 && !c.text.starts_with("Failed")) {
      // Comparing whole objects also rules out extra keys beside "error".
      EXPECT_EQ(json::parse(r.body, nullptr, false), (json{{"error", c.text}})) << c.body;
    } else {
      // Only the line number is pinned; the column may be anything.
      EXPECT_TRUE(r.body.starts_with(c.text + " at line 1 column ")) << c.body << "\n -> " << r.body;
    }
  }
  // The body is one the route would accept, so the 415 can only come from the content type.
  EXPECT_EQ(search(R"({"query": "a"})", "", "", "text/plain").status, 415);
  EXPECT_EQ(search(R"({"query": "a"})", "", "", "").status, 415);

  // Searched: an empty text, extra keys, the array form.
  text_index("/docs", "title", {{"/docs/r.txt", "report"}});
  // An empty query text counts as present: it gives an empty page, not the "At least one of"
  // refusal, even though an index with a title exists by now.
  const json empty = json::parse(R"({"has_more": false, "results": [], "total_count": 0})");
  EXPECT_EQ(reply(R"({"query": ""})"), empty);
  // "Query" differs from "query" in case only and holds a number, which the real key would refuse
  // with a 422. It is ignored as an unknown key.
  const json object_form = reply(R"({"query": "report", "path": "/docs", "limit": 10, "offset": 0, "Query": 1})");
  EXPECT_EQ(paths(object_form), std::vector<std::string>{"/docs/r.txt"});
  EXPECT_EQ(reply(R"(["report", null, "/docs", 10, 0])"), object_form);
}

TEST_F(SearchRoute, HitObjectAndNothingIndexed) {
  // Compares the raw text, which also pins the key order and the lack of spaces; the parsed
  // comparisons elsewhere would miss both.
  EXPECT_EQ(search(R"({"query": "report"})").body, R"({"has_more":false,"results":[],"total_count":0})");
  text_index("/docs", "title", {{"/docs/r.txt", "report"}});
  // An index exists now, but neither path has one beneath it, so both forms must give the same
  // empty page and not an error.
  for (const char* body : {R"({"query": "report", "path": "/elsewhere"})",
                           R"({"where": {"field": "title", "op": "eq", "value": "x"}, "path": "/nope"})"}) {
    EXPECT_EQ(search(body).body, R"({"has_more":false,"results":[],"total_count":0})") << body;
  }
  const auto r = search(R"({"query": "report"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  const json body = json::parse(r.body);
  std::vector<std::string> keys;
  // nlohmann's default object iterates in sorted key order, so this checks which keys exist and
  // not the order they were sent in.
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"has_more", "results", "total_count"}));
  ASSERT_EQ(body["results"].size(), 1u);
  const json& hit = body["results"][0];
  keys.clear();
  for (const auto& [k, v] : hit.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"content_type", "created_at", "matched_by", "path", "score", "size",
                                            "source", "updated_at"}));
  EXPECT_EQ(hit["path"], "/docs/r.txt");
  EXPECT_EQ(hit["source"], "/docs");
  // The stored content is the indexed text here, and "report" is 6 bytes.
  EXPECT_EQ(hit["size"], 6);
  EXPECT_EQ(hit["content_type"], "text/plain");
  EXPECT_EQ(hit["score"], 1.0);
  // Both the call's result and the record inside it are checked before the double dereference
  // below.
  const auto record = ops().get_file_record("/docs/r.txt");
  ASSERT_TRUE(record && *record);
  EXPECT_EQ(hit["created_at"], (*record)->created_at);
  EXPECT_EQ(hit["updated_at"], (*record)->updated_at);
}

// /a (whose index also holds /a/b's file) and /a/b both find /a/b/r.txt.
TEST_F(SearchRoute, OneHitPerPathTheBetterScoreAndItsSource) {
  struct Case {
    std::string in_a, in_b;  // the title each directory's index records
    std::string source;
  };
  // One of the two indexes holds the exact title in every row, so the merged score is 1.0
  // throughout and only the source tells which hit won.
  const Case cases[] = {
      {"repxrt", "report", "/a/b"},  // the later directory scores strictly higher
      {"report", "repxrt", "/a"},    // the earlier one does
      {"report", "report", "/a"},    // equal: the hit produced first stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in_a + " / " + c.in_b);
    // Later rounds index the same directory and field again and rely on the new titles replacing
    // the old ones. The stored file keeps the first round's "repxrt" throughout.
    text_index("/a", "title", {{"/a/b/r.txt", c.in_a}});
    text_index("/a/b", "title", {{"/a/b/r.txt", c.in_b}});
    const json r = reply(R"({"query": "report"})");
    // Fatal on a mismatch, because the lines below read results[0].
    ASSERT_EQ(paths(r), std::vector<std::string>{"/a/b/r.txt"});
    EXPECT_EQ(r["total_count"], 1);
    EXPECT_EQ(r["results"][0]["source"], c.source);
    EXPECT_EQ(r["results"][0]["score"], 1.0);
    EXPECT_EQ(r["results"][0]["matched_by"][0], "exact");
  }
  // Two fields of one directory: the better hit's methods only, not a union.
  text_index("/m", "body", {{"/m/x.txt", "repxrt"}});
  text_index("/m", "title", {{"/m/x.txt", "report"}});
  const json r = reply(R"({"query": "report", "path": "/m"})");
  ASSERT_EQ(r["results"].size(), 1u);
  // Asking each field on its own gives the methods to compare with. The merged hit must equal the
  // title's answer.
  const json only_title = reply(R"({"where": {"field": "title", "op": "match", "value": "report"}, "path": "/m"})");
  EXPECT_EQ(r["results"][0]["matched_by"], only_title["results"][0]["matched_by"]);
  const json only_body = reply(R"({"where": {"field": "body", "op": "match", "value": "report"}, "path": "/m"})");
  // Shows that the two fields really report different methods; without that, the equality with the
  // title's methods would prove nothing.
  EXPECT_NE(r["results"][0]["matched_by"], only_body["results"][0]["matched_by"]);
  EXPECT_LT(only_body["results"][0]["score"].get<double>(), 1.0);
}

TEST_F(SearchRoute, RankedThenPagedWithTheTotal) {
  // 24 exact matches, stored in reverse path order, and one near match.
  std::vector<std::pair<std::string, std::string>> files;
  // The expected ranking, f01 to f24 and then the near match; every page below is cut from it.
  std::vector<std::string> all;
  // Two-digit padding makes text order equal number order. Storing from 24 down to 1 means that
  // insertion order cannot pass for path order.
  for (int i = 24; i >= 1; --i) files.push_back({fmt::format("/p/f{:02}.txt", i), "report"});
  for (int i = 1; i <= 24; ++i) all.push_back(fmt::format("/p/f{:02}.txt", i));
  // By path alone "a-near" would come before every "f" name, so finding it last shows that score
  // outranks path.
  files.push_back({"/p/a-near.txt", "repxrt"});
  text_index("/p", "title", files);
  // The near match scores below the exact ones and sorts last, whatever its path.
  all.push_back("/p/a-near.txt");
  // Takes n entries beginning at from. The caller must keep from + n within the 25 entries, as
  // nothing checks it.
  auto slice = [&](std::size_t from, std::size_t n) {
    return std::vector<std::string>(all.begin() + std::ptrdiff_t(from), all.begin() + std::ptrdiff_t(from + n));
  };
  struct Case {
    std::string paging;
    std::vector<std::string> page;
    bool has_more;
  };
  // The first row shows a default limit of 20. has_more holds when offset + limit is below the
  // total of 25: 23 + 1 = 24 leaves one more, 24 + 1 = 25 does not. A limit of 0 gives no hits but
  // still says whether any lie past the offset. The last row puts both numbers at the 64-bit
  // maximum, which must give an empty page and no refusal.
  const Case cases[] = {
      {"", slice(0, 20), true},
      {R"(, "offset": 20)", slice(20, 5), false},
      {R"(, "offset": 30)", {}, false},
      {R"(, "offset": 25)", {}, false},
      {R"(, "offset": 24, "limit": 1)", slice(24, 1), false},
      {R"(, "offset": 23, "limit": 1)", slice(23, 1), true},
      {R"(, "limit": 0)", {}, true},
      {R"(, "limit": 0, "offset": 25)", {}, false},
      {R"(, "limit": 18446744073709551615, "offset": 18446744073709551615)", {}, false},
  };
  for (const Case& c : cases) {
    const json r = reply(R"({"query": "report")" + c.paging + "}");
    EXPECT_EQ(paths(r), c.page) << c.paging;
    EXPECT_EQ(r["has_more"], c.has_more) << c.paging;
    // The total counts all matches, so it stays 25 even where the page is empty.
    EXPECT_EQ(r["total_count"], 25) << c.paging;
  }
  const json r = reply(R"({"query": "report", "limit": 30})");
  ASSERT_EQ(r["results"].size(), 25u);
  // Strictly lower, so the near match is last by score and not by a tie on path.
  EXPECT_LT(r["results"][24]["score"].get<double>(), r["results"][23]["score"].get<double>());
}

TEST_F(SearchRoute, ALimitAboveTheCapGivesAThousand) {
  std::vector<std::pair<std::string, core::Bytes>> values;
  // 1001 files, one more than the largest page, so exactly one hit is left over.
  for (int i = 0; i < 1001; ++i) {
    const std::string path = fmt::format("/big/f{:04}", i);
    store(path, "x");
    values.push_back({path, be64(1)});
  }
  build_index("/big", "@size", kv::ValueConverter::u64(0, 10), values);
  const json r = reply(R"({"where": {"field": "@size", "op": "eq", "value": 1}, "limit": 5000})");
  EXPECT_EQ(r["results"].size(), 1000u);
  // has_more must follow from the capped limit: 0 + 1000 is below 1001. Worked out from the
  // requested 5000 it would be false.
  EXPECT_EQ(r["has_more"], true);
  EXPECT_EQ(r["total_count"], 1001);
  // All hits satisfy the same condition, so path decides the order. Counting from f0000, entry 999
  // is f0999 and f1000 is the one left out.
  EXPECT_EQ(r["results"][999]["path"], "/big/f0999");
}

TEST_F(SearchRoute, AFieldConditionAloneAndWithAText) {
  // /w indexes the size and the title; /v only the title.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"/w/small.txt", "report"}, {"/w/big.txt", "report" + std::string(1200, ' ')},
      {"/w/other.txt", "zebra" + std::string(1200, ' ')}};
  text_index("/w", "title", files);
  std::vector<std::pair<std::string, core::Bytes>> sizes;
  // The sizes come to 6, 1206 and 1205 bytes, so a bound of 1000 separates small.txt from the
  // other two.
  for (const auto& [path, text] : files) sizes.push_back({path, be64(text.size())});
  build_index("/w", "@size", kv::ValueConverter::u64(0, 1 << 20), sizes);
  // At 1506 bytes this file would pass the size condition, but /v has no @size index to answer it.
  text_index("/v", "title", {{"/v/big.txt", "report" + std::string(1500, ' ')}});

  const std::string size_gt = R"({"field": "@size", "op": "gt", "value": 1000})";
  const json alone = reply(R"({"where": )" + size_gt + "}");
  EXPECT_EQ(paths(alone), (std::vector<std::string>{"/w/big.txt", "/w/other.txt"}));
  for (const json& hit : alone["results"]) {
    // With no text in the request, the matching method is given as the condition's field name.
    EXPECT_EQ(hit["matched_by"], json::array({"@size"}));
    EXPECT_EQ(hit["source"], "/w");
  }
  // Only text hits over 1000 bytes, and none from /v, which cannot answer the condition.
  EXPECT_EQ(paths(reply(R"({"query": "report", "where": )" + size_gt + "}")), std::vector<std::string>{"/w/big.txt"});
  // Without the condition the same text finds all three files, so the single hit above is the
  // condition's doing.
  EXPECT_EQ(paths(reply(R"({"query": "report"})")),
            (std::vector<std::string>{"/v/big.txt", "/w/big.txt", "/w/small.txt"}));
  // A condition nothing satisfies leaves no text hit.
  EXPECT_EQ(reply(R"({"query": "report", "where": {"field": "@size", "op": "gt", "value": 99999}})")["total_count"], 0);
}

TEST_F(SearchRoute, EachSuccessfulQueryIsTimedOnce) {
  // /f: stems title.trigram, title.soundex, body.dmetaphone_alt, plain.string
  // give the fields title and body; /g: title only.
  store("/f/a.txt", "a");
  // Two index kinds for one field count as one field to search, so title adds one query per text
  // search and not two.
  build_index("/f", "title", kv::ValueConverter::trigram(), {{"/f/a.txt", core::to_bytes("report")}});
  build_index("/f", "title", kv::ValueConverter::phonetic(kv::PhoneticAlgorithm::Soundex),
              {{"/f/a.txt", core::to_bytes("report")}});
  build_index("/f", "body", kv::ValueConverter::phonetic(kv::PhoneticAlgorithm::DoubleMetaphoneAlt),
              {{"/f/a.txt", core::to_bytes("quarterly")}});
  build_index("/f", "plain", kv::ValueConverter::string(0), {{"/f/a.txt", core::to_bytes("zebra")}});
  text_index("/g", "title", {{"/g/b.txt", "report"}});
  // A stem that names the field but no kind: the condition's query finds no index.
  store("/g/.zarndb-indexes/n.bogus.idx", "x");

  struct Case {
    std::string body;
    std::uint64_t queries;
    std::vector<std::string> hits;
  };
  // A text is searched once per text field of each directory: title and body in /f plus title in
  // /g make 3. A condition runs once per directory that indexes its field: 2 for title, 1 for
  // plain. Text with the condition on plain gives 3 again, which fits two text fields and one
  // condition in /f, with /g adding nothing because it has no plain index.
  const Case cases[] = {
      {R"({"query": "report"})", 3, {"/f/a.txt", "/g/b.txt"}},
      {R"({"query": "quarterly"})", 3, {"/f/a.txt"}},
      {R"({"query": "zebra"})", 3, {}},  // a string index is not searched by text
      {R"({"where": {"field": "title", "op": "contains", "value": "port"}})", 2, {"/f/a.txt", "/g/b.txt"}},
      {R"({"where": {"field": "plain", "op": "eq", "value": "zebra"}})", 1, {"/f/a.txt"}},
      {R"({"where": {"field": "n", "op": "eq", "value": "x"}})", 0, {}},
      {R"({"query": "report", "where": {"field": "plain", "op": "eq", "value": "zebra"}})", 3, {"/f/a.txt"}},
      {R"({"query": "report", "path": "/g"})", 1, {"/g/b.txt"}},
  };
  for (const Case& c : cases) {
    // The count is cumulative, so it is read right before each request and compared by difference.
    const std::uint64_t before = query_count();
    EXPECT_EQ(paths(reply(c.body)), c.hits) << c.body;
    EXPECT_EQ(query_count() - before, c.queries) << c.body;
  }
}

TEST_F(SearchRoute, AnUnreadableIndexFailsTheWholeSearch) {
  text_index("/a", "title", {{"/a/x.txt", "report"}});
  // /a still holds a good index with a match. The search must fail as a whole and not return that
  // partial result.
  store("/b/.zarndb-indexes/title.trigram.idx", "not an index");
  const auto r = search(R"({"query": "report"})");
  EXPECT_EQ(r.status, 500);
  const json body = json::parse(r.body, nullptr, false);
  // One key only, so no results or total travel beside the error.
  EXPECT_EQ(body.size(), 1u);
  EXPECT_TRUE(body.value("error", "").starts_with("Search failed: ")) << r.body;
}

// One root index names files in /a, /b, /docs and an index folder; every
// caller's page and total hold only what it may read.
TEST_F(SearchRoute, VisibilityBeforeCounting) {
  // The last two paths lie in reserved folders. No caller below sees them, root included, though
  // the index lists them.
  text_index("/", "title", {{"/a/x.txt", "report"}, {"/b/x.txt", "report"}, {"/docs/x.txt", "report"},
                            {"/x/.zarndb-indexes/y.txt", "report"}, {"/.zarndb-config/x.txt", "report"}});
  // kOtherSub may read everything by grant, so whatever its row lacks has been taken away by the
  // key's rules.
  grant({{kUserSub, "/a", {routes::Op::Read}}, {kOtherSub, "/", {routes::Op::Read}}});
  struct Caller {
    std::string name, sub, rules;
    std::vector<std::string> sees;
  };
  // Grants and key rules both have to allow a path for a user key. A share link has no grant and
  // sees just what its rules open, hence nothing without them. A malformed subject gets an empty
  // 200 and not a refusal, since reply() expects that status.
  const Caller callers[] = {
      {"root", "", "", {"/a/x.txt", "/b/x.txt", "/docs/x.txt"}},
      {"user with r on /a", kUserSub, "", {"/a/x.txt"}},
      {"share link without rules", "share:0123456789abcdef", "", {}},
      {"share link on /docs/**", "share:0123456789abcdef", "/docs/**=-r------", {"/docs/x.txt"}},
      {"user key on /docs/**", kOtherSub, "/docs/**=-r------", {"/docs/x.txt"}},
      {"root key denying /docs/**", kRootSub, "/docs/**=--------;/**=-r------", {"/a/x.txt", "/b/x.txt"}},
      {"malformed subject", "nobody", "", {}},
  };
  for (const Caller& c : callers) {
    const json all = reply(R"({"query": "report"})", c.sub, c.rules);
    EXPECT_EQ(paths(all), c.sees) << c.name;
    // Hidden hits must be dropped before counting; otherwise the user with /a would learn from the
    // total that other matches exist.
    EXPECT_EQ(all["total_count"], c.sees.size()) << c.name;
    const json one = reply(R"({"query": "report", "limit": 1})", c.sub, c.rules);
    EXPECT_EQ(one["results"].size(), std::min<std::size_t>(1, c.sees.size())) << c.name;
    // has_more could leak the same way: that user has one visible hit, so a limit of 1 must report
    // nothing further.
    EXPECT_EQ(one["has_more"], c.sees.size() > 1) << c.name;
  }
}

}  // namespace
}  // namespace zarndb::server::testing
