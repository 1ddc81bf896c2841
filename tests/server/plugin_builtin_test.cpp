// The built-in plugins through the invoke route: jq's outputs against the
// Debian jq executable's over a table of every form it supports, its own
// refusals, and extract's answers and refusals.
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/server/file_manage_fixture.h"

namespace zarndb::server::testing {
namespace {

using nlohmann::json;

// `jq -c expr` over the file: its outputs, one JSON document per line.
std::optional<json> reference_outputs(const std::filesystem::path& file, const std::string& expr) {
  // Each single quote in the expression closes the quoted word, adds an escaped quote and opens
  // the word again, so a'b reaches the shell as 'a'\''b'. Otherwise a quote inside an expression
  // would end the argument early.
  std::string quoted = "'";
  for (char c : expr) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  const std::string cmd = "jq -c " + quoted + " < '" + file.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // The shell hands on jq's exit status, so a syntax error, a run-time error and an absent jq
  // executable (status 127) all end as nullopt. Outputs printed before a run-time error are
  // dropped with it.
  if (::pclose(pipe) != 0) return std::nullopt;
  json outputs = json::array();
  std::size_t start = 0;
  // One entry is cut out per line: "1\n2\n" becomes [1,2], and a run that prints nothing leaves
  // []. If the last line had no newline, end would be npos; substr then clamps the huge length to
  // the rest and start moves to the end of the text.
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    outputs.push_back(json::parse(out.substr(start, end - start)));
    start = end == std::string::npos ? out.size() : end + 1;
  }
  return outputs;
}

class BuiltinPlugins : public FileManageServer {
 protected:
  // The arguments travel in a file, so the shell never sees them and quotes in an expression need
  // no escaping here. The counter gives each call a new file name. An empty sub stands for the
  // root caller; the permission checks pass kUserSub.
  http::testing::CurlResult invoke(const std::string& name, const json& args, const std::string& sub = "") {
    const auto file = dir_.file("builtin-body-" + std::to_string(body_counter_++));
    std::ofstream(file, std::ios::binary) << args.dump();
    return http::testing::run_curl("--http1.1 -X POST" + identity(sub) + " --data-binary @'" + file.string() + "' '" +
                                   url("/plugins/" + name + "/invoke") + "'");
  }
};

TEST_F(BuiltinPlugins, JqMatchesTheReferenceOverEveryForm) {
  // The numbers sit where rounding and printing are hardest: 9007199254740993 is 2^53 + 1 and has
  // no exact double, and beside it stand the largest finite double and 5e-324, the smallest
  // positive one. The last element of nums is a string, which is why the arithmetic expressions
  // take .nums[:-1].
  const std::string doc =
      R"({"a":[1,2,3],"b":{"c":"x","d":null,"e":[{"k":"z","v":2},{"k":"y","v":1}]},"n":-2.5,"s":"Hello,World",)"
      R"("t":true,"f":false,"a b":"sp","nested":{"x":{"y":[10,20]}},"u":[3,1,2,3,1],"m":{"q":1,"p":2},)"
      R"("nums":[0.05,123.456,1e3,1.5e-3,1e-05,1e300,-0,0.30000000000000004,12345678901234567,)"
      R"(9007199254740993,1.7976931348623157e308,5e-324,-12.5,"q\"\\\n\u0001\u007f"]})";
  store("/d.json", doc);
  const auto local = dir_.file("d.json");
  // The same bytes go to two places: the plugin reads the stored /d.json, the jq executable reads
  // this local copy. A change to one without the other would compare answers about different
  // documents.
  std::ofstream(local, std::ios::binary) << doc;
  // Several entries yield no output or more than one. `.n.x?` gives none because n is a number,
  // `{k: (1,2)}` gives two objects, and `[(true,false) and (true,false)]` gives
  // [true,false,false], since a false left side does not run the right side.
  const std::vector<std::string> exprs = {
      ".", ".a", ".\"a b\"", ".b.c", ".a[1]", ".a[-1]", ".a[5]", ".a[1:]", ".a[:2]", ".a[-2:]", ".s[1:4]", ".a[]",
      ".b[]", ".n.x?", "[.a[]?]", "[.n[]?]", ".a | length", ".a, .s", "1, \"two\", null, true, [1,{\"k\":2}]",
      "[.a[] * 2]", "{x: .a[0], \"y\": .s, (.b.c): 1}", "{a, s}", "{k: (1,2)}", ".a[0] + 1", ".n - 1", ".n * 2",
      ".a[2] / 2", ".a[2] % 2", "-7 % 3", ".a + [4]", ".s + \"!\"", ".m + {r: 3}", "{a:{b:1}} * {a:{c:2}}",
      ".a - [2]", ".s / \",\"", ".a[0] == 1", ".a[0] != 1", ".a[0] < .a[1]", ".a[0] <= 1", ".s > \"a\"",
      "[.t, .f] | .[0] and .[1]", ".t or .f", ".f | not", "[(true,false) and (true,false)]",
      "if .t then \"yes\" else \"no\" end", "if .f then 1 elif .t then 2 else 3 end", ".b.d // \"default\"",
      ".missing // .a[0]", "[.a[] | select(. > 1)]", ".a[0] as $x | .a | map(. + $x)",
      "reduce .a[] as $x (0; . + $x)", "[empty]", ".a | map(. * 10)", ".b | keys", ".a | keys", "has(\"a\")",
      ".a | has(1)", "[.[] | type]", ".a | add", ".u | sort", ".b.e | sort_by(.v)", ".u | unique", ".u | min",
      ".u | max", "[] | min", ".m | to_entries", ".b.e | map({key: .k, value: .v}) | from_entries", ".a | tostring",
      "\"42\" | tonumber", "[range(3)]", "[range(1; 4)]", ".u | join(\"-\")", ".s | split(\",\")", ".s | ascii_downcase",
      ".s | contains(\"World\")", ".a | contains([2])", ".b | contains({c: \"x\"})", ".a | first", ".a | last",
      "first(.a[])", "last(.a[])", "[.a[] | tostring] | join(\",\")", ".nested.x.y[1]", "[.a[] as $x | $x * $x]",
      ".nums", ".nums[:-1] | map(. * 3)", ".nums[:-1] | map(. / 7)", "[.nums[-1], .s] | tostring", ".s | length", ".b.c | length", "null | length", "[.a[], .u[]] | unique | length",
      "{(.s): .a} | keys", ".a | map(select(. != 2))", ".a[1:] | .[0]", "[.a[] | . as $v | {v: $v}] | length",
  };
  for (const std::string& expr : exprs) {
    SCOPED_TRACE(expr);
    const auto expected = reference_outputs(local, expr);
    const auto r = invoke("jq", {{"file", "/d.json"}, {"expr", expr}});
    // The reference decides which answer is due. If jq fails, the plugin must answer 400; if jq
    // succeeds, the plugin must answer 200, so an expression that jq knows and the plugin refuses
    // fails the test when it is added to the table.
    if (!expected) {
      // Forms the plugin leaves out are refused, never answered differently.
      EXPECT_EQ(r.status, 400) << r.body;
      continue;
    }
    // A fatal check, because the header below is dereferenced without a test. It also ends the
    // loop, so later expressions are not tried after the first wrong status.
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(*r.header("content-type"), "application/json");
    // The reply wraps the outputs in an array: `.a` must give [[1,2,3]] and `.a[]` must give
    // [1,2,3]. Values are compared after parsing, so number spelling is not pinned here. A body
    // that is not JSON parses to a discarded value and fails the comparison instead of throwing.
    EXPECT_EQ(json::parse(r.body, nullptr, false), json({{"outputs", *expected}}));
  }
}

// A 100 KiB document of small objects: `.a[]` fits the fuel of one call and
// answers what Debian jq answers.
TEST_F(BuiltinPlugins, JqIteratesA100KiBDocumentWithinItsFuel) {
  std::string doc = R"({"a":[)";
  // The size is tested before each member is added, so the document passes 100 KiB by less than
  // one member. A member takes from 63 to about 70 bytes, which makes roughly 1,500 of them. The
  // score runs through 0.5 to 96.5 and starts over at i = 97.
  for (int i = 0; doc.size() < 100 * 1024; ++i) {
    if (i > 0) doc += ',';
    doc += R"({"id":)" + std::to_string(i) + R"(,"name":"item-)" + std::to_string(i) +
           R"(","score":)" + std::to_string(i % 97) + R"(.5,"tags":["x","y"],"ok":true})";
  }
  doc += "]}";
  store("/big.json", doc);
  const auto local = dir_.file("big.json");
  std::ofstream(local, std::ios::binary) << doc;
  const auto expected = reference_outputs(local, ".a[]");
  // Without a reference there is nothing to compare, and the dereferences below need a value.
  ASSERT_TRUE(expected.has_value());
  const auto r = invoke("jq", {{"file", "/big.json"}, {"expr", ".a[]"}});
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  const json answer = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(answer.is_object());
  // The count is compared first because its failure message is two numbers, while a failure of the
  // full comparison below prints both documents.
  EXPECT_EQ(answer["outputs"].size(), expected->size());
  EXPECT_EQ(answer, json({{"outputs", *expected}}));
}

// Outputs are written in one compact form whatever the file's spelling:
// white space, escapes that need none, repeated keys (the last value in the
// first place, also in an object of many members) and number forms are
// written anew, also around a member that is already in that form.
TEST_F(BuiltinPlugins, JqWritesOneFormWhateverTheFileSpelling) {
  store("/spelled.json",
        R"({ "a" : [1, 2.50, -0, 1e3, 0.5], "k":1, "k":2, "s":"q\"\/\u00e9\u007f", "o":{"x": [ ]},)"
        R"( "c":{"z":[true,null,{"q":"\"x\""}]}, "n":[0.00001,0.0001,-1.25],)"
        R"("m":{"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k3":33}})");
  // Four outputs from one call: the whole document, then members of it. The value of c is stored
  // compactly already while o and a are not, so copied and rewritten parts both occur.
  const auto r = invoke("jq", {{"file", "/spelled.json"}, {"expr", ".,.c,.o,.a"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"outputs":[{"a":[1,2.5,0,1000,0.5],"k":2,"s":"q\"/é\u007f","o":{"x":[]},)"
            R"("c":{"z":[true,null,{"q":"\"x\""}]},"n":[1e-05,0.0001,-1.25],)"
            R"("m":{"k0":0,"k1":1,"k2":2,"k3":33,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9}},)"
            R"({"z":[true,null,{"q":"\"x\""}]},)"
            R"({"x":[]},[1,2.5,0,1000,0.5]]})");
}

// "." writes a document already in the output form without reading it into
// values: its reply (status and bytes) must be what the general road
// (".|.") answers, for documents in that form and for every near miss.
TEST_F(BuiltinPlugins, JqIdentityAnswersAsTheGeneralRoad) {
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":{\"k" + std::to_string(i) + "\":" + std::to_string(i) + "},";
  // Copies the still open object and repeats k7 as its 41st member, so the repeat comes long after
  // the first k7. The copy has to be taken before the next line closes many. The inner objects
  // reuse the outer key names, which is no repeat because each object has its own keys.
  std::string repeated_late = many + "\"k7\":0}";
  many += "\"end\":[]}";
  // 512 and 513 nested arrays stand on the two sides of the nesting bound. The loop asks just that
  // both expressions treat each of them alike.
  const std::string deep_ok = std::string(512, '[') + std::string(512, ']');
  const std::string too_deep = std::string(513, '[') + std::string(513, ']');
  const std::vector<std::string> docs = {
      R"({"a":[1,-2,0.5,12.25,true,false,null,"x"],"b":{},"c":[]})", "[]", "{}", "[[[[1]]]]", "{\"a\":1}\n",
      " \t[1]\r\n", "[123456789012345,1234567890123456,-123456789012345]", "[0.0001]", "[0.00001]", "[1.50]",
      "[1.5e3]", "[1E3]", "[-0]", "[-0.0]", "[0,-1,10]", R"({"a":{"x":1},"b":{"x":2},"x":3})", R"({"k":1,"k":2})",
      many, repeated_late, R"({"s":"a\"b"})", R"({"s":"\u00e9"})", "{\"s\":\"\x7f\"}", "{\"s\":\"\x01\"}",
      "{\"s\":\"caf\xc3\xa9 \xff\"}", R"({"a": 1})", R"({"a" :1})", "[1 ,2]", "[1,\n2]", R"("str")", "42", "null",
      R"({"a":1)", "[1,]", R"({"a" 1})", "[1]x", "[01]", "[1.]", "[.5]", "[tru]", "", "   ", deep_ok, too_deep,
      R"({"":""})", R"([{"a":[{"b":[{}]}]}])"};
  for (std::size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(docs[i].substr(0, 80));
    const std::string path = "/identity/" + std::to_string(i) + ".json";
    store(path, docs[i]);
    // Both expressions mean the same in jq, and no expected text is written down: refusals of
    // broken documents must agree in status and message just as answers do.
    const auto dot = invoke("jq", {{"file", path}, {"expr", "."}});
    const auto general = invoke("jq", {{"file", path}, {"expr", ".|."}});
    EXPECT_EQ(dot.status, general.status);
    EXPECT_EQ(dot.body, general.body);
  }
}

TEST_F(BuiltinPlugins, JqRefusals) {
  store("/d.json", "{\"a\":1}");
  store("/bad.json", "{nope");
  struct Case {
    json args;
    int status;
    // A prefix, because the text after the colon comes from the parser or the file layer and is
    // not pinned.
    std::string error_prefix;
  };
  // `def f: 1; f` and `.a = 5` are valid jq that the plugin refuses when it compiles. `.a.b`
  // compiles and fails while running, because a holds the number 1, so its message has no compile
  // prefix.
  const std::vector<Case> cases = {
      {{{"expr", "."}}, 400, "file is required"},
      {{{"file", "/d.json"}}, 400, "expr is required"},
      {{{"file", "/d.json"}, {"expr", ".a |"}}, 400, "failed to compile jq expression: "},
      {{{"file", "/d.json"}, {"expr", "def f: 1; f"}}, 400, "failed to compile jq expression: "},
      {{{"file", "/d.json"}, {"expr", "[.[] | numbers]?"}}, 400, "failed to compile jq expression: "},
      {{{"file", "/d.json"}, {"expr", ".a = 5"}}, 400, "failed to compile jq expression: "},
      {{{"file", "/bad.json"}, {"expr", "."}}, 400, "failed to parse file as JSON: "},
      {{{"file", "/none.json"}, {"expr", "."}}, 404, "Read failed: "},
      {{{"file", "/d.json"}, {"expr", ".a.b"}}, 400, "Cannot index number with \"b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto r = invoke("jq", c.args);
    EXPECT_EQ(r.status, c.status) << r.body;
    const json body = json::parse(r.body, nullptr, false);
    // is_object comes first because value() throws on anything but an object; a body that is not
    // JSON then fails the check and is printed.
    EXPECT_TRUE(body.is_object() && body.value("error", "").starts_with(c.error_prefix)) << r.body;
  }
  // A caller who may not read the file.
  grant({{kUserSub, "/plugins", {routes::Op::Index}}});
  // The caller holds "i" on /plugins and nothing on the file, so the route lets the call in and
  // the refusal comes from reading the file. The message names the path, unlike the route's own
  // bare "Permission denied".
  const auto denied = invoke("jq", {{"file", "/d.json"}, {"expr", "."}}, kUserSub);
  EXPECT_EQ(denied.status, 403) << denied.body;
  EXPECT_EQ(json::parse(denied.body, nullptr, false).value("error", ""), "Permission denied: /d.json");
}

TEST_F(BuiltinPlugins, ExtractAnswersAndRefusals) {
  store("/t.txt", "a\nb\nc");
  const auto r = invoke("extract", {{"file", "/t.txt"}, {"start", 2}, {"end", 2}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(*r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"content_type":"text/plain","end":2,"mode":"lines","source_size":5,"start":2,)"
                    R"("text":"b\n","truncated":false})");
  // Character positions count from 0, unlike lines: start 1 skips the "a", and without an end the
  // text runs to the end of the file.
  EXPECT_EQ(json::parse(invoke("extract", {{"file", "/t.txt"}, {"mode", "chars"}, {"start", 1}}).body)["text"],
            "\nb\nc");
  struct Case {
    json args;
    int status;
    std::string error;
  };
  // Start 0 is refused here because the mode is left out and lines are the default; as a character
  // position it would be the first one. 16777216 is 16 MiB.
  const std::vector<Case> cases = {
      {{{"mode", "lines"}}, 400, "file is required"},
      {{{"file", "/t.txt"}, {"mode", "words"}}, 400, "mode must be 'lines' or 'chars'"},
      {{{"file", "/t.txt"}, {"start", 0}}, 400, "Line ranges are 1-based; start must be at least 1"},
      {{{"file", "/t.txt"}, {"max_bytes", 0}}, 400, "Invalid max_bytes: must be between 1 and 16777216"},
      {{{"file", "/none.txt"}}, 404, "File not found: /none.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto a = invoke("extract", c.args);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(json::parse(a.body, nullptr, false).value("error", ""), c.error);
  }
  grant({{kUserSub, "/plugins", {routes::Op::Index}}});
  // As with jq, being allowed to invoke does not allow reading: the refusal names the file.
  const auto denied = invoke("extract", {{"file", "/t.txt"}}, kUserSub);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(json::parse(denied.body, nullptr, false).value("error", ""), "Permission denied: /t.txt");
}

}  // namespace
}  // namespace zarndb::server::testing
