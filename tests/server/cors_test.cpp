// Cross-origin decisions: origin lists, rules from cors.json (their order,
// their refusal when malformed), preflights and pass-through.

#include <string>

#include <gtest/gtest.h>

#include "tests/server/app_fixture.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/metrics/metrics.h"
#include "zarndb-lib/server/cors.h"

namespace zarndb::server::testing {
namespace {

using Strings = std::vector<std::string>;

// The table keeps three results apart: no text gives no list, "*" gives a list of one, and text
// holding just separators gives a list that exists but is empty. The layer acts differently on the
// first and the last, so a parser that folded them together would change which requests are
// refused.
TEST(CorsOriginList, SplitTrimAndDrop) {
  struct Case {
    std::optional<std::string> text;
    std::optional<Strings> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"*", Strings{"*"}},
      {" https://a.example ,, \thttps://b.example ", Strings{"https://a.example", "https://b.example"}},
      {",", Strings{}},
      {"", Strings{}},
      {" , \xC2\xA0, ", Strings{}},                                   // no-break space is white space
      {"\xE2\x80\x83https://c.example\xE3\x80\x80", Strings{"https://c.example"}},  // em space, ideographic space
      {"https://A.example", Strings{"https://A.example"}},             // case kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<none>"));
    EXPECT_EQ(parse_origin_list(c.text), c.expected);
  }
}

// The first rule names just its two required fields, which leaves the others to show their
// defaults. The second sets optional fields to empty or zero, which proves that a given [] or 0 is
// kept and not replaced by the default. Unknown keys, inside a rule or beside "rules", are passed
// over.
TEST(CorsConfigParse, DefaultsAndFields) {
  auto rules = parse_cors_config(R"({"rules":[
      {"path":"/files/*","origins":["https://a.example"]},
      {"path":"/x","origins":["*"],"methods":[],"allow_headers":["X-One"],"max_age":0,"allow_credentials":false,
       "unknown":{"ignored":true}}],"other":1})");
  // ASSERT and not EXPECT: the lines below dereference the result and index it, which needs a
  // value holding two rules.
  ASSERT_TRUE(rules.has_value()) << rules.error();
  ASSERT_EQ(rules->size(), 2u);
  const CorsRule& a = (*rules)[0];
  EXPECT_EQ(a.path, "/files/*");
  EXPECT_EQ(a.origins, Strings{"https://a.example"});
  EXPECT_EQ(a.methods, (Strings{"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS"}));
  EXPECT_EQ(a.allow_headers, (Strings{"Content-Type", "Authorization"}));
  EXPECT_EQ(a.max_age, 3600u);
  EXPECT_FALSE(a.allow_credentials);
  const CorsRule& b = (*rules)[1];
  EXPECT_TRUE(b.methods.empty());
  EXPECT_EQ(b.allow_headers, Strings{"X-One"});
  EXPECT_EQ(b.max_age, 0u);
}

// Each reason is matched as a substring, so the table pins the position and the cause but not the
// whole wording. Positions count from zero: a fault in the second rule reads rules[1], and its
// second origin would be origins[1]. The second case shows that text after a complete document is
// refused too.
TEST(CorsConfigParse, MalformedDocumentsAreRefusedWithTheReason) {
  struct Case {
    const char* json;
    const char* reason_part;
  };
  const Case cases[] = {
      {"{", "parse error"},
      {R"({"rules":[]} x)", "parse error"},
      {R"([])", "expected an object"},
      {R"({})", "missing field `rules`"},
      {R"({"rules":{}})", "rules: expected an array"},
      {R"({"rules":[{"origins":["*"]}]})", "rules[0]: missing field `path`"},
      {R"({"rules":[{"path":"/a","origins":["*"]},{"path":"/b"}]})", "rules[1]: missing field `origins`"},
      {R"({"rules":[{"path":"/a","path":"/b","origins":["*"]}]})", "duplicate key `path`"},
      {R"({"rules":[{"path":"/a","origins":["*"],"methods":null}]})", "rules[0].methods: expected an array"},
      {R"({"rules":[{"path":"/a","origins":["*"],"max_age":-1}]})", "rules[0].max_age"},
      {R"({"rules":[{"path":"/a","origins":["*"],"max_age":1.5}]})", "rules[0].max_age"},
      {R"({"rules":[{"path":"/a","origins":["*"],"max_age":"60"}]})", "rules[0].max_age"},
      {R"({"rules":[{"path":"/a","origins":["x",3]}]})", "rules[0].origins[1]: expected a string"},
      {R"({"rules":[{"path":7,"origins":[]}]})", "rules[0].path: expected a string"},
      {R"({"rules":[{"path":"/a","origins":[],"allow_credentials":"yes"}]})", "allow_credentials"},
      // Browsers refuse credentials for a wildcard origin: the whole file is refused.
      {R"({"rules":[{"path":"/ok","origins":["https://a"]},{"path":"/a","origins":["https://b","*"],"allow_credentials":true}]})",
       "rules[1]: the origin \"*\" cannot be combined with allow_credentials true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto rules = parse_cors_config(c.json);
    // Stops before error() is read, since a result that holds rules has no error to look into.
    ASSERT_FALSE(rules.has_value());
    EXPECT_NE(rules.error().find(c.reason_part), std::string::npos) << rules.error();
  }
}

// Counterpart to the last malformed case: the same flag parses once the origin is listed by name
// instead of "*".
TEST(CorsConfigParse, CredentialsWithListedOriginsAreAccepted) {
  auto rules = parse_cors_config(R"({"rules":[{"path":"/a","origins":["https://a"],"allow_credentials":true}]})");
  ASSERT_TRUE(rules.has_value()) << rules.error();
  EXPECT_TRUE((*rules)[0].allow_credentials);
}

TEST(CorsRuleMatch, FinalStarIsAPrefixOtherwiseExact) {
  struct Case {
    const char* rule;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"/files/*", "/files/", true},   {"/files/*", "/files/a/b", true}, {"/files/*", "/files", false},
      {"/files", "/files", true},      {"/files", "/files/", false},     {"*", "/anything", true},
      {"/a*b", "/a*b", true},          {"/a*b", "/axb", false},          {"/F*", "/files", false},
  };
  for (const auto& c : cases) {
    CorsRule rule;
    rule.path = c.rule;
    EXPECT_EQ(rule.matches(c.path), c.matches) << c.rule << " vs " << c.path;
  }
}

// --- the layer itself, over a counting inner handler ---

struct Exchange {
  http::Response response;
  // Tells an answer made by the layer from one that came through it, which the status alone does
  // not settle.
  bool reached_inner = false;
};

// Sends one request through the layer around a small inner handler. The inner coroutine reads its
// captures through the lambda object and writes to a local, so both the handler and the flag have
// to stay alive until run_task has returned the response. The state is copied into a shared
// pointer, which lets a test reuse its own state for several exchanges.
Exchange through(const CorsState& state, const std::string& method, const std::string& path,
                 std::optional<std::string> origin) {
  auto shared = std::make_shared<const CorsState>(state);
  bool reached = false;
  http::Handler inner = [&reached](http::Request&) -> http::Task<http::Response> {
    reached = true;
    http::Response r = http::Response::text(200, "inner");
    // A marker value under the very header the layer sets: "*" or an origin in the response means
    // the layer replaced it, while the marker means the layer left the response alone.
    r.headers.set("access-control-allow-origin", "set-by-inner");
    co_return r;
  };
  http::Handler handler = http::wrap(inner, {cors_layer(shared)});
  http::Request request = make_request(method, path);
  // No origin means no header at all, which is a different request from one with an empty header.
  if (origin) request.headers.add("origin", *origin);
  http::Response response = run_task(handler(request));
  return {std::move(response), reached};
}

// Gives a state with a server-wide list and no rules.
CorsState server_wide(Strings origins) {
  CorsState s;
  s.origins = std::move(origins);
  return s;
}

// Methods, headers, max age and credentials stay at the CorsRule defaults, so a test sets just the
// fields it is about.
CorsRule rule(std::string path, Strings origins) {
  CorsRule r;
  r.path = std::move(path);
  r.origins = std::move(origins);
  return r;
}

// Looks for headers the layer itself added. The inner handler's marker is excluded, since it is
// present on each response that comes from the inner handler and says nothing about the layer.
bool has_cors_headers(const http::Response& r) {
  for (const auto& f : r.headers.fields()) {
    if (f.name.starts_with("access-control-") && f.value != "set-by-inner") return true;
  }
  return false;
}

TEST(CorsLayer, WildcardOriginAnswersPreflightsWithTheDefaults) {
  auto ex = through(server_wide({"*"}), "OPTIONS", "/files/a", "https://x.example");
  EXPECT_FALSE(ex.reached_inner);
  EXPECT_EQ(ex.response.status, 204);
  EXPECT_TRUE(body_empty(ex.response));
  const auto& f = ex.response.headers.fields();
  // The exact count catches an extra header, such as allow-credentials, as well as a missing one.
  // It also has to hold before f[0] to f[3] are read. Reading by index pins the order in which the
  // headers are sent.
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].name, "access-control-allow-origin");
  EXPECT_EQ(f[0].value, "*");
  EXPECT_EQ(f[1].name, "access-control-allow-methods");
  EXPECT_EQ(f[1].value, "GET, POST, PUT, DELETE, HEAD, OPTIONS");
  EXPECT_EQ(f[2].name, "access-control-allow-headers");
  EXPECT_EQ(f[2].value, "Content-Type, Authorization");
  EXPECT_EQ(f[3].name, "access-control-max-age");
  EXPECT_EQ(f[3].value, "3600");

  // An ordinary request goes on to the inner handler and gets the allow-origin header alone; the
  // list of methods belongs to the preflight answer.
  auto get = through(server_wide({"*"}), "GET", "/files/a", "https://x.example");
  EXPECT_TRUE(get.reached_inner);
  EXPECT_EQ(get.response.headers.get("access-control-allow-origin").value_or(""), "*");
  EXPECT_EQ(get.response.headers.get_all("access-control-allow-origin").size(), 1u);  // replaces the inner one
  EXPECT_FALSE(get.response.headers.has("access-control-allow-credentials"));
  EXPECT_FALSE(get.response.headers.has("access-control-allow-methods"));
}

// The layer answers a refused preflight itself but does not block other methods. For those the
// browser does the enforcing: it withholds from the page a response whose allow-origin does not
// fit, so the layer has only to add nothing.
TEST(CorsLayer, DisallowedOriginPreflightIs403ButOtherMethodsPassWithoutHeaders) {
  const CorsState state = server_wide({"https://a.example", "https://b.example"});
  auto pre = through(state, "OPTIONS", "/x", "https://evil.example");
  EXPECT_EQ(pre.response.status, 403);
  EXPECT_FALSE(pre.reached_inner);
  EXPECT_TRUE(body_empty(pre.response));
  // The refusal carries no headers, not even an empty allow-origin.
  EXPECT_TRUE(pre.response.headers.empty());

  auto get = through(state, "GET", "/x", "https://evil.example");
  EXPECT_TRUE(get.reached_inner);
  EXPECT_EQ(get.response.status, 200);
  // The marker survives, so the layer neither replaces nor removes the header when the origin is
  // not allowed.
  EXPECT_EQ(get.response.headers.get("access-control-allow-origin").value_or(""), "set-by-inner");

  // Origins compare byte for byte: letter case matters.
  EXPECT_EQ(through(state, "OPTIONS", "/x", "https://A.example").response.status, 403);
  // The second entry of the list matches, and the answer echoes that one origin rather than the
  // whole list, because the header can hold just one.
  auto ok = through(state, "OPTIONS", "/x", "https://b.example");
  EXPECT_EQ(ok.response.status, 204);
  EXPECT_EQ(ok.response.headers.get("access-control-allow-origin").value_or(""), "https://b.example");
}

TEST(CorsLayer, NoOriginHeaderCountsAsAllowedWithAnEmptyAllowOrigin) {
  auto get = through(server_wide({"https://a.example"}), "GET", "/x", std::nullopt);
  EXPECT_TRUE(get.reached_inner);
  // Presence is checked on its own, since value_or("") would give the same text for a missing
  // header as for an empty one.
  ASSERT_TRUE(get.response.headers.get("access-control-allow-origin").has_value());
  EXPECT_EQ(*get.response.headers.get("access-control-allow-origin"), "");
  // An origin with bytes outside visible ASCII counts as no origin.
  auto odd = through(server_wide({"https://a.example"}), "OPTIONS", "/x", std::string("https://\x01.example"));
  // The value is not in the list, so comparing it would have led to 403. The 204 shows that it was
  // treated as absent instead.
  EXPECT_EQ(odd.response.status, 204);
}

TEST(CorsLayer, EmptyServerWideListRefusesEveryPreflightWithAnOrigin) {
  // Goes through the parser on purpose: "," gives a list that is present and empty. That differs
  // from a CorsState without a list, where the layer stays inactive outside the rules.
  auto state = server_wide(*parse_origin_list(std::string(",")));
  EXPECT_EQ(through(state, "OPTIONS", "/x", "https://a.example").response.status, 403);
}

// Both rules match /files/public/x, and the earlier one decides although the later one is more
// specific. Swapping them in state.rules would make the answer "*" with the default methods.
TEST(CorsLayer, FirstMatchingRuleWinsOverLaterRulesAndTheServerWideList) {
  CorsState state = server_wide({"https://server.example"});
  CorsRule files = rule("/files/*", {"https://files.example"});
  // One method and 60 seconds differ from the defaults, so the preflight answer shows which rule
  // produced it.
  files.methods = {"GET"};
  files.max_age = 60;
  CorsRule pub = rule("/files/public/*", {"*"});
  state.rules = {files, pub};

  auto first = through(state, "OPTIONS", "/files/public/x", "https://files.example");
  EXPECT_EQ(first.response.status, 204);
  EXPECT_EQ(first.response.headers.get("access-control-allow-origin").value_or(""), "https://files.example");
  EXPECT_EQ(first.response.headers.get("access-control-allow-methods").value_or(""), "GET");
  EXPECT_EQ(first.response.headers.get("access-control-max-age").value_or(""), "60");
  // The rule's list replaces the server-wide one on its paths...
  EXPECT_EQ(through(state, "OPTIONS", "/files/public/x", "https://server.example").response.status, 403);
  // ...and the server-wide list holds elsewhere.
  EXPECT_EQ(through(state, "OPTIONS", "/auth/token", "https://server.example").response.status, 204);
  // The origins of a rule hold on its own paths alone and do not add to the server-wide list.
  EXPECT_EQ(through(state, "OPTIONS", "/auth/token", "https://files.example").response.status, 403);
}

TEST(CorsLayer, RulesWithoutAServerWideListApplyOnlyOnTheirPaths) {
  // The list of origins is left unset here, not empty: paths that no rule matches pass through
  // untouched.
  CorsState state;
  CorsRule r = rule("/files", {"https://a.example"});
  r.allow_credentials = true;
  r.methods = {};
  state.rules = {r};
  auto pre = through(state, "OPTIONS", "/files", "https://a.example");
  EXPECT_EQ(pre.response.status, 204);
  // An empty method list still sends the header, with an empty value. The fallback text differs
  // from "" so that a missing header would fail the check.
  EXPECT_EQ(pre.response.headers.get("access-control-allow-methods").value_or("<none>"), "");
  // The credentials header comes after the others, and only when the rule asks for it.
  EXPECT_EQ(pre.response.headers.fields().back().name, "access-control-allow-credentials");
  EXPECT_EQ(pre.response.headers.fields().back().value, "true");
  auto get = through(state, "GET", "/files", "https://a.example");
  EXPECT_EQ(get.response.headers.get("access-control-allow-credentials").value_or(""), "true");

  auto elsewhere = through(state, "OPTIONS", "/files/x", "https://a.example");
  EXPECT_TRUE(elsewhere.reached_inner);  // not a preflight answer: the layer is inactive here
  EXPECT_FALSE(has_cors_headers(elsewhere.response));
}

TEST(CorsLayer, AnUnsendableOriginValueIsLeftOutAndTheRestIsSent) {
  // A rule listing a control byte cannot echo it; the request origin is
  // visible ASCII by construction, so only the wildcard path can be tested for
  // the remaining headers.
  CorsState state;
  CorsRule r = rule("/x", {"*"});
  // One unsendable entry costs the whole allow-headers line, because the list is sent as a single
  // joined value. The preflight still succeeds with its other headers.
  r.allow_headers = {"X-Bad\x01"};
  state.rules = {r};
  auto pre = through(state, "OPTIONS", "/x", "https://a.example");
  EXPECT_EQ(pre.response.status, 204);
  EXPECT_FALSE(pre.response.headers.has("access-control-allow-headers"));
  EXPECT_EQ(pre.response.headers.get("access-control-allow-origin").value_or(""), "*");
  EXPECT_TRUE(pre.response.headers.has("access-control-max-age"));
}

// --- from the database, through the whole application ---

class CorsAppTest : public AppFixture {
 protected:
  // Leaves app_ empty, so a test must call build() again before it sends anything. Resetting first
  // lets go of the database that the next build opens.
  void store_cors_json(const std::string& text) {
    // Build once to create the database, then write the file and rebuild:
    // the rules are read at assembly only.
    build();
    tree::DirectoryOps ops(app_->database->tree());
    auto stored = ops.store_file(events::RequestContext::system(), kCorsConfigPath, core::as_bytes(text),
                                 std::string("application/json"));
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    app_.reset();
  }
  // Adds the origin and no access-control-request-method header: the layer takes the OPTIONS
  // method alone as the mark of a preflight. The request runs through the assembled application,
  // not just the layer.
  http::Response options(const std::string& path, const std::string& origin) {
    http::Request r = make_request("OPTIONS", path);
    r.headers.add("origin", origin);
    return call(r);
  }
};

TEST_F(CorsAppTest, WithoutAnyConfigurationTheLayerIsAbsent) {
  build();
  http::Response pre = options("/system/health", "https://a.example");
  EXPECT_EQ(pre.status, 405);  // the router's answer: not a preflight
  EXPECT_FALSE(has_cors_headers(pre));
  // Shows that the request went through the inner layers, in contrast to a preflight answered by
  // the layer.
  EXPECT_TRUE(pre.headers.has("x-request-id"));
}

TEST_F(CorsAppTest, RulesFromTheDatabaseApplyAndPreflightsSkipTheInnerLayers) {
  store_cors_json(R"({"rules":[{"path":"/system/*","origins":["https://a.example"]}]})");
  build();
  http::Response pre = options("/system/health", "https://a.example");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers.get("access-control-allow-origin").value_or(""), "https://a.example");
  EXPECT_FALSE(pre.headers.has("x-request-id"));  // answered before the request-id layer
  // These are the labels under which the preflight above would have been counted, its 204
  // included.
  const metrics::Labels options_labels = {{"method", "OPTIONS"}, {"path", "/system/health"}, {"status", "204"}};
  EXPECT_EQ(metrics::counter_value("zarndb_http_requests_total", options_labels), 0);  // nor counted

  // Every inner answer passes back through the layer, a 404 included.
  http::Request missing = make_request("GET", "/system/nope");
  missing.headers.add("origin", "https://a.example");
  http::Response nf = call(missing);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.headers.get("access-control-allow-origin").value_or(""), "https://a.example");
  EXPECT_TRUE(nf.headers.has("x-request-id"));

  // The two statuses tell who answered: 403 comes from the layer, where a rule covers the path,
  // and 405 from the router, where none does.
  EXPECT_EQ(options("/system/health", "https://b.example").status, 403);
  EXPECT_EQ(options("/files/x", "https://a.example").status, 405);  // no rule there, no server-wide list
}

TEST_F(CorsAppTest, AMalformedFileGivesAWarningAndNoRules) {
  store_cors_json(R"({"rules":[{"path":"/system/*","origins":["https://a.example"]},{"path":"/x"}]})");
  // Has to exist before build(), because the file is parsed during assembly. The first build
  // inside store_cors_json runs before the file is written, so it has no such warning to give.
  logging::Capture logs;
  build();
  bool warned = false;
  for (const auto& r : logs.records()) {
    // The whole message is compared: the path of the file, then the parser's reason with the
    // position of the faulty rule.
    if (r.level == logging::Level::Warn && r.target == kCorsLogTarget &&
        r.message == "Failed to parse /.zarndb-config/cors.json: rules[1]: missing field `origins`") {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ(options("/system/health", "https://a.example").status, 405);  // the valid rule is not kept either
}

TEST_F(CorsAppTest, AWildcardWithCredentialsIsRefusedAtLoad) {
  store_cors_json(R"({"rules":[{"path":"*","origins":["*"],"allow_credentials":true}]})");
  logging::Capture logs;
  build();
  bool warned = false;
  for (const auto& r : logs.records()) {
    // Here the fixed start and the name of the offending field are enough; the parser test above
    // pins the wording itself.
    if (r.level == logging::Level::Warn && r.message.starts_with("Failed to parse /.zarndb-config/cors.json: ") &&
        r.message.find("allow_credentials") != std::string::npos) {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
  http::Response pre = options("/system/health", "https://a.example");
  EXPECT_FALSE(pre.headers.has("access-control-allow-credentials"));
  // The refused file leaves no rules and no server-wide list, so the router answers as if nothing
  // had been configured.
  EXPECT_EQ(pre.status, 405);
}

// The argument is the raw option text with its stray spaces. The second origin gets 204 only if
// the text was split and trimmed on the way to the layer.
TEST_F(CorsAppTest, ServerWideOriginsComeFromTheOptionText) {
  build(std::string(" https://a.example , https://b.example"));
  EXPECT_EQ(options("/files/x", "https://b.example").status, 204);
  EXPECT_EQ(options("/files/x", "https://c.example").status, 403);
}

TEST_F(CorsAppTest, AnAbsentFileIsSilent) {
  logging::Capture logs;
  build();
  // Any record under this target fails the test, whatever its level, since having no file is an
  // ordinary setup.
  for (const auto& r : logs.records()) EXPECT_NE(r.target, kCorsLogTarget) << r.message;
}

}  // namespace
}  // namespace zarndb::server::testing
