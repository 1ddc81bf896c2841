// POST /files/query against a real server: the body reader's refusals, the
// where parser's texts, paging, select, aggregates and explain, and what each
// kind of caller may see (items and every count).
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tests/server/file_manage_fixture.h"
#include "zarndb-lib/server/routes/query_routes.h"

namespace zarndb::server::testing {
namespace {

using nlohmann::json;

class QueryRoute : public FileManageServer {
 protected:
  // The content type is a parameter because the route checks it; the defaults make a JSON request
  // by the root caller.
  http::testing::CurlResult query(const std::string& body, const std::string& sub = "", const std::string& rules = "",
                                  const std::string& content_type = "application/json") {
    return post_body("/files/query", body, sub, rules, content_type);
  }
  // The status check is not fatal: after a refusal the test goes on with the parsed error body,
  // and a body that is not JSON gives a discarded value instead of an exception.
  json reply(const std::string& body, const std::string& sub = "", const std::string& rules = "") {
    const auto r = query(body, sub, rules);
    EXPECT_EQ(r.status, 200) << body << " -> " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Keeps the reply's order, so comparisons check sorting too. An item without a path gives an
  // empty string and not a shorter list.
  static std::vector<std::string> paths(const json& r) {
    std::vector<std::string> out;
    for (const json& item : r["items"]) out.push_back(item.value("path", ""));
    return out;
  }
};

TEST_F(QueryRoute, BodyReaderRefusals) {
  struct Case {
    std::string body;
    int status;
    // The position is cut off because the loop adds its fixed beginning to each text.
    std::string text;  // the body up to its position (" at line ...")
  };
  // The object around the arrays counts as one level: 1 + 126 = 127 levels get through the body
  // reader, 1 + 127 = 128 do not.
  const std::string deep_ok = R"({"path": "/d", "where": )" + std::string(126, '[') + std::string(126, ']') + "}";
  const std::string too_deep = R"({"path": "/d", "where": )" + std::string(127, '[') + std::string(127, ']') + "}";
  // Text that breaks the JSON reading is 400, readable JSON of the wrong shape is 422. A struct
  // may also be given as an array in field order: 10 of 11 elements is a wrong length and 422,
  // while a twelfth is found as trailing characters and 400. A sort field works the same way with
  // 2 elements. Of two absent fields, path is reported first.
  const Case cases[] = {
      {"", 400, "Failed to parse the request body as JSON: EOF while parsing a value"},
      {R"({"where": {}})", 422, "Failed to deserialize the JSON body into the target type: missing field `path`"},
      {R"({})", 422, "Failed to deserialize the JSON body into the target type: missing field `path`"},
      {R"({"path": "/d"})", 422, "Failed to deserialize the JSON body into the target type: missing field `where`"},
      {R"({"path": null, "where": 1})", 422,
       "Failed to deserialize the JSON body into the target type: path: invalid type: null, expected a string"},
      {R"({"path": "/d", "where": [], "limit": -1})", 422,
       "Failed to deserialize the JSON body into the target type: limit: invalid value: integer `-1`, expected usize"},
      {R"({"path": "/d", "where": [], "limit": 1.0})", 422,
       "Failed to deserialize the JSON body into the target type: limit: invalid type: floating point `1.0`, expected usize"},
      {R"({"path": "/d", "where": [], "offset": "10"})", 422,
       "Failed to deserialize the JSON body into the target type: offset: invalid type: string \"10\", expected usize"},
      {R"({"path": "/d", "where": [], "limit": 1, "limit": 2})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `limit`"},
      {R"({"path": "/d", "where": [], "order_by": [{"direction": "desc"}]})", 422,
       "Failed to deserialize the JSON body into the target type: order_by[0]: missing field `field`"},
      {R"({"path": "/d", "where": [], "order_by": {}})", 422,
       "Failed to deserialize the JSON body into the target type: order_by: invalid type: map, expected a sequence"},
      {R"({"path": "/d", "where": [], "order_by": [{"field": "a"}, {"field": "b", "direction": 5}]})", 422,
       "Failed to deserialize the JSON body into the target type: order_by[1].direction: invalid type: integer `5`, "
       "expected a string"},
      {R"({"path": "/d", "where": [], "order_by": [["a", null, 3]]})", 400,
       "Failed to parse the request body as JSON: trailing characters"},
      {R"({"path": "/d", "where": [], "order_by": [["a"]]})", 422,
       "Failed to deserialize the JSON body into the target type: order_by[0]: invalid length 1, expected struct "
       "SortFieldRequest with 2 elements"},
      {R"({"path": "/d", "where": [], "aggregate": {"sum": null}})", 422,
       "Failed to deserialize the JSON body into the target type: aggregate.sum: invalid type: null, expected a sequence"},
      {R"({"path": "/d", "where": [], "aggregate": {"count": 1}})", 422,
       "Failed to deserialize the JSON body into the target type: aggregate.count: invalid type: integer `1`, expected a "
       "boolean"},
      {R"({"path": "/d", "where": [], "aggregate": {"sum": ["a", "b", 3]}})", 422,
       "Failed to deserialize the JSON body into the target type: aggregate.sum[2]: invalid type: integer `3`, expected "
       "a string"},
      {R"({"path": "/d", "where": [], "aggregate": {"sum": "a"}})", 422,
       "Failed to deserialize the JSON body into the target type: aggregate.sum: invalid type: string \"a\", expected a "
       "sequence"},
      {R"({"path": "/d", "where": [], "aggregate": 3})", 422,
       "Failed to deserialize the JSON body into the target type: aggregate: invalid type: integer `3`, expected struct "
       "AggregateRequestData"},
      {R"({"path": "/d", "where": [], "select": [1]})", 422,
       "Failed to deserialize the JSON body into the target type: select[0]: invalid type: integer `1`, expected a string"},
      {R"(["/d", {}, null, null, null, null, null, null, null, null])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 10, expected struct QueryRequest with "
       "11 elements"},
      {R"(["/d", [], null, null, null, null, null, null, null, null, null, 1])", 400,
       "Failed to parse the request body as JSON: trailing characters"},
      {R"("x")", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: string \"x\", expected struct QueryRequest"},
      {"null", 422, "Failed to deserialize the JSON body into the target type: invalid type: null, expected struct QueryRequest"},
      {too_deep, 400, "Failed to parse the request body as JSON: recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    const auto r = query(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.body.starts_with(c.text + " at line 1 column ")) << c.body << "\n -> " << r.body;
  }
  // A media type ending in +json is accepted, also with parameters; text/plain is refused although
  // the body itself is good.
  EXPECT_EQ(query(R"({"path": "/d", "where": []})", "", "", "text/plain").status, 415);
  EXPECT_EQ(query(R"({"path": "/d", "where": []})", "", "", "application/vnd.x+json; charset=utf-8").status, 200);
  // Field names are case-sensitive: "Limit" is unknown and ignored, even with a value of the wrong
  // type. Null for an optional field counts as not given.
  EXPECT_EQ(query(R"({"path": "/d", "where": [], "Limit": "x", "limit": null, "explain": null, "aggregate": null})").status, 200);
  EXPECT_EQ(query(R"(["/d", [], null, null, null, null, null, null, null, null, null])").status, 200);
  // Past the body reader, the where parser's own bound answers.
  const auto nested = query(deep_ok);
  // The 126 arrays pass the body reader and meet the where parser's lower bound of 32. The reply
  // has another form as well: a JSON error object instead of plain text with a position.
  EXPECT_EQ(nested.status, 400);
  EXPECT_EQ(json::parse(nested.body), json::parse(R"({"error": "Query nesting too deep (max 32 levels). Simplify the where clause"})"));
}

TEST_F(QueryRoute, WhereTextsAndEngineErrors) {
  build_index("/d", "s", kv::ValueConverter::string(0), {{"/d/a", core::to_bytes("x")}});
  store("/d/a", "x");
  std::string leaf = R"({"field": "s", "op": "eq", "value": "x"})";
  std::string ok = leaf, deep = leaf;
  // After the loop ok holds 32 levels of not around the leaf, the most the parser takes. The next
  // line adds one more for deep, so the two clauses stand on both sides of the bound.
  for (int i = 0; i < 32; ++i) ok = R"({"not": )" + ok + "}";
  deep = R"({"not": )" + ok + "}";
  // An unknown field is 404 in the where clause but 400 as an aggregate. The string index finds
  // equal values but cannot answer gt or be summed. Symbol 33 in the cursor message is the
  // character code of "!".
  const std::pair<std::string, std::pair<int, std::string>> cases[] = {
      {R"({"path": "/d", "where": {}})", {400, "Invalid where clause structure: {}"}},
      {R"({"path": "/d", "where": null})", {400, "Invalid where clause structure: null"}},
      {R"({"path": "/d", "where": {"field": "s", "op": "gt"}})", {400, "Missing 'value' in where clause for field 's'"}},
      {R"({"path": "/d", "where": )" + deep + "}", {400, "Query nesting too deep (max 32 levels). Simplify the where clause"}},
      {R"({"path": "/d", "where": {"field": "zz", "op": "eq", "value": 1}})",
       {404, "Index not found for field 'zz' at path '/d'"}},
      {R"({"path": "/d", "where": {"field": "s", "op": "gt", "value": "a"}})",
       {400, "Range query not supported for converter 'string'"}},
      {R"({"path": "/d", "where": [], "after": "!!!!"})", {400, "Invalid cursor: Invalid symbol 33, offset 0."}},
      {R"({"path": "/d", "where": [], "aggregate": {"sum": ["s"]}})",
       {400, "Cannot compute SUM on field 's' -- requires numeric index type"}},
      {R"({"path": "/d", "where": [], "aggregate": {"min": ["zz"]}})", {400, "No index found for aggregate field 'zz'"}},
  };
  for (const auto& [body, expected] : cases) {
    const auto r = query(body);
    EXPECT_EQ(r.status, expected.first) << body;
    EXPECT_EQ(json::parse(r.body, nullptr, false), (json{{"error", expected.second}})) << body;
  }
  // Shows that the bound counts levels correctly: the clause one level below the refused one must
  // still run and find the file.
  EXPECT_EQ(paths(reply(R"({"path": "/d", "where": )" + ok + "}")), std::vector<std::string>{"/d/a"})
      << "32 levels of not around a leaf parse (an even count: the leaf's own files)";
}

TEST_F(QueryRoute, PagesSelectAndDefaults) {
  std::vector<std::pair<std::string, core::Bytes>> values;
  // Names are padded to two digits, so path order and number order agree, and the value of k
  // equals the number in the name. 45 files make pages of 20, 20 and 5.
  for (int i = 1; i <= 45; ++i) {
    const std::string path = fmt::format("/p/f{:02}", i);
    store(path, "x");
    values.push_back({path, be64(std::uint64_t(i))});
  }
  build_index("/p", "k", kv::ValueConverter::u64(0, 100), values);
  // Without its outer braces, so each call can add members of its own. k > 0 matches all 45 files.
  const std::string base = R"("path": "/p", "where": {"field": "k", "op": "gt", "value": 0}, "order_by": [{"field": "k"}])";
  // Both ends are included: range(11, 13) gives f11, f12 and f13.
  auto range = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(fmt::format("/p/f{:02}", i));
    return out;
  };
  // No limit is given, so the default of 20 cuts the list and the reply says so. The total counts
  // all 45 matches, not the page.
  const json first = reply("{" + base + R"(, "include_total": true})");
  EXPECT_EQ(paths(first), range(1, 20));
  EXPECT_EQ(first["has_more"], true);
  EXPECT_EQ(first["default_limit_hit"], true);
  EXPECT_EQ(first["default_limit"], 20);
  EXPECT_EQ(first["total"], 45);
  // The first page has nothing before it and so no cursor that leads back.
  EXPECT_FALSE(first.contains("prev_cursor"));
  std::vector<std::string> keys;
  // The parsed object iterates in sorted key order, so this pins the set of seven keys but not the
  // order in which they were sent.
  for (const auto& [k, v] : first["items"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"content_type", "created_at", "matched_by", "path", "score", "size",
                                            "updated_at"}));
  // A cursor replaces neither the where clause nor the order: both are sent again with it. The
  // limit is again the default.
  const json second = reply("{" + base + R"(, "after": ")" + first["next_cursor"].get<std::string>() + "\"}");
  EXPECT_EQ(paths(second), range(21, 40));
  EXPECT_TRUE(second.contains("next_cursor") && second.contains("prev_cursor"));
  const json third = reply("{" + base + R"(, "after": ")" + second["next_cursor"].get<std::string>() + "\"}");
  EXPECT_EQ(paths(third), range(41, 45));
  EXPECT_EQ(third["has_more"], false);
  // The last page has 5 items, fewer than the default limit, so nothing was cut: there is neither
  // a next cursor nor the mark for the default limit.
  EXPECT_FALSE(third.contains("next_cursor") || third.contains("default_limit_hit"));
  // Going back from the third page gives the 20 items just before it, still in ascending order and
  // not starting from the nearest one.
  const json back = reply("{" + base + R"(, "before": ")" + third["prev_cursor"].get<std::string>() + "\"}");
  EXPECT_EQ(paths(back), range(21, 40));
  // A limit of 0 is a real limit, not a request for the default: no items, but has_more tells that
  // matches exist.
  const json none = reply("{" + base + R"(, "limit": 0})");
  EXPECT_TRUE(none["items"].empty());
  EXPECT_EQ(none["has_more"], true);
  // The offset skips f01 to f10 and the limit then takes three.
  EXPECT_EQ(paths(reply("{" + base + R"(, "limit": 3, "offset": 10})")), range(11, 13));
  const std::string where = R"("path": "/p", "where": {"field": "k", "op": "gt", "value": 0}, "limit": 2)";
  EXPECT_EQ(paths(reply("{" + where + R"(, "order_by": [{"field": "k", "direction": "DESC"}]})")), range(1, 2))
      << "only the exact text desc sorts descending";
  EXPECT_EQ(paths(reply("{" + where + R"(, "order_by": [{"field": "k", "direction": "desc"}]})")),
            (std::vector<std::string>{"/p/f45", "/p/f44"}));

  // "@path" selects the built-in path and appears in the item without the "@". An unknown name is
  // left out without an error.
  const json selected = reply("{" + base + R"(, "limit": 1, "select": ["@path", "nope"]})");
  EXPECT_EQ(selected["items"], json::parse(R"([{"path": "/p/f01"}])"));
  // An item left with no members stays in the list as an empty object, so the number of items does
  // not change.
  EXPECT_EQ(reply("{" + base + R"(, "limit": 1, "select": ["nope"]})")["items"], json::parse("[{}]"));
  // An empty list selects nothing in particular and behaves like no select: all seven members are
  // there.
  EXPECT_EQ(reply("{" + base + R"(, "limit": 1, "select": []})")["items"][0].size(), 7u);
  // Explain values other than "analyze", true and "plan" run the query.
  for (const char* e : {"false", "1", "\"Plan\"", "[]"}) {
    EXPECT_TRUE(reply("{" + base + R"(, "limit": 1, "explain": )" + e + "}").contains("items")) << e;
  }
}

TEST_F(QueryRoute, ExplainAndAggregatesByCaller) {
  std::vector<std::pair<std::string, core::Bytes>> values;
  for (int i = 0; i < 3; ++i) {
    store(fmt::format("/e/f{}", i), "x");
    // n is 1, 2 and 3 for f0, f1 and f2; the counts and sums below rest on that.
    values.push_back({fmt::format("/e/f{}", i), be64(std::uint64_t(i + 1))});
  }
  build_index("/e", "n", kv::ValueConverter::u64(0, 10), values);
  grant({{kUserSub, "/e", {routes::Op::Read}}});

  // Nothing is run for a plan. The default limit appears in it although the request names none.
  EXPECT_EQ(reply(R"({"path": "/e", "where": [], "explain": true})"), json::parse(R"({"plan": {"limit": 20}})"));
  // An empty aggregate object is shown with each member at its default. The user may see this
  // plan, because nothing is computed for it.
  EXPECT_EQ(reply(R"({"path": "/e", "where": [], "explain": "plan", "aggregate": {}})", kUserSub)["plan"]["aggregate"],
            json::parse(R"({"avg": [], "count": false, "group_by": [], "max": [], "min": [], "sum": []})"));
  // n > 1 matches the files with 2 and 3. The ordinary reply sits whole under items, so its own
  // list is one level deeper.
  const json analyzed = reply(R"({"path": "/e", "where": {"field": "n", "op": "gt", "value": 1}, "explain": "analyze"})");
  EXPECT_EQ(analyzed["execution"]["results_returned"], 2);
  EXPECT_EQ(analyzed["items"]["items"].size(), 2u);

  // The same user and the same aggregate as in the plan above, but analyze runs the query, and a
  // user with mere read access is refused aggregates.
  const auto refused = query(R"({"path": "/e", "where": [], "explain": "analyze", "aggregate": {}})", kUserSub);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(query(R"({"path": "/e", "where": [], "aggregate": {"count": true}})", kUserSub).status, 403);
  // Read rules over all paths do not help a share link either; aggregates stay refused.
  EXPECT_EQ(query(R"({"path": "/e", "where": [], "aggregate": {"count": true}})", "share:abc", "/**=-r------").status, 403);
  // A caller with no rights on the folder gets 404 and not 403, so the reply does not tell that
  // the folder exists. Asking for a plan makes no difference.
  const auto hidden = query(R"({"path": "/e", "where": [], "explain": true})", kOtherSub);
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(json::parse(hidden.body), json::parse(R"({"error": "Not found: /e"})"));

  const json sums = reply(R"({"path": "/e", "where": {"field": "n", "op": "gt", "value": 0},
      "aggregate": {"count": true, "sum": ["n"], "min": ["n"], "max": ["n"]}})");
  // The sum is 1 + 2 + 3. Parsed numbers compare by value, so 6 and 6.0 would both pass.
  EXPECT_EQ(sums, json::parse(R"({"count": 3, "has_more": false, "max": {"n": 3}, "min": {"n": 1}, "sum": {"n": 6.0}})"));
}

// Files in /a, /b, /docs and an index folder, all named by one root index;
// each caller's items, total and has_more count only what it may read.
TEST_F(QueryRoute, VisibilityMatrix) {
  // The two paths with a dot folder are indexed like the others but must not appear for anyone,
  // root included.
  const std::vector<std::string> files = {"/a/x", "/b/x", "/docs/x", "/a/.zarndb-indexes/x", "/.zarndb-config/x"};
  std::vector<std::pair<std::string, core::Bytes>> values;
  for (const std::string& f : files) {
    store(f, "x");
    // All five files get the value 1, so a single eq matches them all and what differs between
    // callers comes from visibility alone.
    values.push_back({f, be64(1)});
  }
  build_index("/", "k", kv::ValueConverter::u64(0, 10), values);
  grant({{kUserSub, "/a", {routes::Op::Read}}});
  struct Caller {
    std::string name, sub, rules;
    std::vector<std::string> sees;
  };
  const Caller callers[] = {
      {"root", "", "", {"/a/x", "/b/x", "/docs/x"}},
      {"user with r on /a", kUserSub, "", {"/a/x"}},
      {"share link without rules", "share:0123456789abcdef", "", {}},
      {"share link on /docs/**", "share:0123456789abcdef", "/docs/**=-r------", {"/docs/x"}},
      {"root key on /docs/**", kRootSub, "/docs/**=-r------", {"/docs/x"}},
      {"root key denying /docs/**", kRootSub, "/docs/**=--------;/**=-r------", {"/a/x", "/b/x"}},
      {"malformed subject", "nobody", "", {}},
  };
  // The limit of 1 makes has_more depend on a second match, which is where hidden files could show
  // through.
  const std::string body =
      R"({"path": "/", "where": {"field": "k", "op": "eq", "value": 1}, "order_by": [{"field": "@path"}],
          "include_total": true, "limit": 1})";
  for (const Caller& c : callers) {
    const json all = reply(R"({"path": "/", "where": {"field": "k", "op": "eq", "value": 1}, "include_total": true,
        "order_by": [{"field": "@path"}]})", c.sub, c.rules);
    EXPECT_EQ(paths(all), c.sees) << c.name;
    // Of the five matches a user with rights on /a must be told 1, not 5: a larger total would
    // give away files the caller may not read.
    EXPECT_EQ(all["total"], c.sees.size()) << c.name;
    const json one = reply(body, c.sub, c.rules);
    EXPECT_EQ(one["total"], c.sees.size()) << c.name;
    // For the user who sees only /a/x the page of one is complete. Counting hidden matches would
    // make has_more true and hand out a cursor to an empty page.
    EXPECT_EQ(one["has_more"], c.sees.size() > 1) << c.name;
    EXPECT_EQ(one.contains("next_cursor"), c.sees.size() > 1) << c.name;
  }
}

TEST(QueryRouteMeta, ProgressKeysInByteOrder) {
  EXPECT_EQ(routes::reindex_meta_json({}), "{}");
  // The initializer gives progress, eta, indexed, total and stale_since in that order, while the
  // text is sorted by key. A field without a value is left out.
  EXPECT_EQ(routes::reindex_meta_json({0.5, 1200, 5, 10, std::nullopt}),
            R"({"reindexing":0.5,"reindexing_eta":1200,"reindexing_indexed":5,"reindexing_total":10})");
  // JSON has no NaN, so an unknown progress is written as null, unlike an unset field, which is
  // omitted.
  EXPECT_EQ(routes::reindex_meta_json({std::nan(""), std::nullopt, std::nullopt, std::nullopt, 7}),
            R"({"reindexing":null,"reindexing_stale_since":7})");
}

}  // namespace
}  // namespace zarndb::server::testing
