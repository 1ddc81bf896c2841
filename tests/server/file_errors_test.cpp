// The shared error body, the engine error mapping, the root guard, the
// metadata body, and the readers of JSON bodies and query strings.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/http/test_server.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_errors.h"

namespace zarndb::server::routes {
namespace {

using core::EngineError;

// A body held as some other alternative gives an empty string instead of a throw, so the
// comparison in the calling test fails and prints what it expected.
std::string text_of(const http::Response& r) {
  const auto* b = std::get_if<core::Bytes>(&r.body);
  return b ? std::string(b->begin(), b->end()) : std::string();
}

// The expected strings are compared byte for byte, which fixes the member order as well as the
// values. An error without a code leaves the member out altogether; it is not written as null.
TEST(ErrorBody, SerializesWithoutACodeUnlessMapped) {
  EXPECT_EQ(serialize_error_response(ErrorResponse::make("Not found: /x")), R"({"error":"Not found: /x"})");
  // The input holds real quote and newline characters, while the raw string on the right holds
  // their two-character escapes, so a serializer that copied the text through unescaped would fail
  // here.
  EXPECT_EQ(serialize_error_response(ErrorResponse::make("say \"hi\"\n")), R"({"error":"say \"hi\"\n"})");
  EXPECT_EQ(serialize_error_response({"m", "C"}), R"({"error":"m","code":"C"})");
  // The helper leaves the status at 200 even though the body is an error, so whoever builds a
  // refusal with it has to set the status separately.
  http::Response r = error_json_response(ErrorResponse::make("x"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
}

// The first argument of engine_error_response is a context text, here "C". Client errors append
// the engine's detail after a colon; the 500 rows answer with the context alone, so a detail such
// as "disk on fire" stays out of the reply.
TEST(ErrorBody, EngineErrorsMapToStatusCodeAndText) {
  struct Case {
    EngineError error;
    int status;
    std::string body;
  };
  // Several engine errors share one code on purpose: a cyclic link, a link chain that is too deep,
  // bad JSON and an unsupported query all become INVALID_INPUT with 400. A new engine error needs
  // a row here to pin which group it falls into.
  const std::vector<Case> cases = {
      {EngineError::not_found("x"), 404, R"({"error":"C: x","code":"NOT_FOUND"})"},
      {EngineError::already_exists("/a"), 409, R"({"error":"C: /a","code":"ALREADY_EXISTS"})"},
      {EngineError::reserved_user_id(), 400, R"({"error":"C: cannot use the root user ID","code":"INVALID_INPUT"})"},
      {EngineError::invalid_input("bad"), 400, R"({"error":"C: bad","code":"INVALID_INPUT"})"},
      {EngineError::cyclic_symlink("/a -> /a"), 400, R"({"error":"C: /a -> /a","code":"INVALID_INPUT"})"},
      {EngineError::symlink_depth_exceeded("d"), 400, R"({"error":"C: d","code":"INVALID_INPUT"})"},
      {EngineError::json_parse("j"), 400, R"({"error":"C: j","code":"INVALID_INPUT"})"},
      {EngineError::range_query_not_supported("conv"), 400, R"({"error":"C: conv","code":"INVALID_INPUT"})"},
      {EngineError::unsafe_query_field("f"), 400, R"({"error":"C: f","code":"INVALID_INPUT"})"},
      {EngineError::io("disk on fire"), 500, R"({"error":"C","code":"INTERNAL_ERROR"})"},
      {EngineError::corrupt(5, "bad bytes"), 500, R"({"error":"C","code":"INTERNAL_ERROR"})"},
      {EngineError::patch_database("p"), 500, R"({"error":"C","code":"INTERNAL_ERROR"})"},
      {EngineError::unexpected_eof(), 500, R"({"error":"C","code":"INTERNAL_ERROR"})"},
      {EngineError::invalid_magic(), 500, R"({"error":"C","code":"INTERNAL_ERROR"})"},
      {EngineError::invalid_entry_type(9), 500, R"({"error":"C","code":"INTERNAL_ERROR"})"},
  };
  for (const Case& c : cases) {
    // The 500 rows expect identical bodies, so the error's debug text is what tells which row
    // failed.
    SCOPED_TRACE(c.error.debug());
    http::Response r = engine_error_response("C", c.error);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(text_of(r), c.body);
  }
}

// require_root answers with an optional refusal: empty means the caller may go on, and a value is
// the finished response to send back. Reading the result as "is root" would invert the check.
TEST(ErrorBody, RootGuard) {
  // These are four spellings of the same all-zero UUID: hyphenated, plain hex, braced and URN. The
  // guard has to compare the parsed value, since a comparison of text would accept just one of
  // them.
  for (const char* sub : {"00000000-0000-0000-0000-000000000000", "00000000000000000000000000000000",
                          "{00000000-0000-0000-0000-000000000000}", "urn:uuid:00000000-0000-0000-0000-000000000000"}) {
    auth::TokenClaims c;
    c.sub = sub;
    EXPECT_FALSE(require_root(c).has_value()) << sub;
  }
  struct Case {
    const char* sub;
    std::string body;
  };
  // Two different refusals share status 403. A subject that is no UUID, including the word "root"
  // and a share key, is told its identity is invalid; a well-formed UUID other than the root one
  // is told that root access is required. Neither body carries a code.
  for (const Case& c : {Case{"root", R"({"error":"Invalid user identity: token 'sub' claim is not a valid UUID"})"},
                        Case{"share:abc", R"({"error":"Invalid user identity: token 'sub' claim is not a valid UUID"})"},
                        Case{"2b7e1516-28ae-42a6-abf7-158809cf4f3c",
                             R"({"error":"root access required. This endpoint is restricted to the root user"})"}}) {
    auth::TokenClaims claims;
    claims.sub = c.sub;
    auto refused = require_root(claims);
    // The assertion has to be fatal because the next lines dereference the optional.
    ASSERT_TRUE(refused.has_value()) << c.sub;
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(text_of(*refused), c.body);
  }
}

TEST(ErrorBody, FileMetadata) {
  // The two optional members behave differently when absent: content_type is written as null,
  // while hash is left out. The second call fills both, and also shows that timestamps are signed,
  // with -5 passing through unchanged.
  EXPECT_EQ(serialize_file_metadata({"/a.txt", std::nullopt, 3, 1000, 1000, std::nullopt}),
            R"({"path":"/a.txt","content_type":null,"size":3,"created_at":1000,"updated_at":1000})");
  EXPECT_EQ(serialize_file_metadata({"/b", "text/plain", 0, -5, 7, "ab01"}),
            R"({"path":"/b","content_type":"text/plain","size":0,"created_at":-5,"updated_at":7,"hash":"ab01"})");
}

// ---------- JSON bodies ----------

struct Sample {
  std::string path;
  std::vector<std::string> names;
  // Unsigned and 64 bits wide, which is why the refusal table can probe it with -1, with 1.5 and
  // with a number one past the largest u64.
  std::optional<std::uint64_t> limit;
  bool flag = false;
};

// The order of this list is part of the format: in the array form, element 0 fills path, element 1
// names, and so on, and its length is the 4 in the "invalid length" message. An optional member
// accepts null as absent, whereas a defaulted one may be missing but refuses null.
std::vector<JsonMember<Sample>> sample_members() {
  return {json_member::required("path", &Sample::path), json_member::required("names", &Sample::names),
          json_member::optional("limit", &Sample::limit), json_member::defaulted("flag", &Sample::flag)};
}

TEST(JsonBody, ReadsBothFormsAndSkipsUnknownKeys) {
  auto obj = parse_json_body<Sample>(
      R"( {"names":["a","b\u00e9"],"Path":1,"other":{"x":[1,{"y":null}]},"path":"/p","limit":null} )", "Sample",
      sample_members());
  ASSERT_TRUE(obj.has_value()) << text_of(obj.error());
  EXPECT_EQ(obj->path, "/p");
  EXPECT_EQ(obj->names, (std::vector<std::string>{"a", "b\xC3\xA9"}));
  EXPECT_FALSE(obj->limit.has_value());
  EXPECT_FALSE(obj->flag);

  // Three elements for four members is enough, because the one left over is flag, which has a
  // default. A shorter array that stops before names is refused in the table below.
  auto arr = parse_json_body<Sample>(R"(["/q", [], 7])", "Sample", sample_members());
  ASSERT_TRUE(arr.has_value()) << text_of(arr.error());
  EXPECT_EQ(arr->path, "/q");
  EXPECT_EQ(arr->limit, 7u);
  EXPECT_FALSE(arr->flag);
}

// Status 400 means the text is not valid JSON, and 422 means it is valid JSON of the wrong shape.
// The two cases also start with different sentences, and the tests compare the whole text,
// position included.
TEST(JsonBody, RefusalsNameTheFaultAndThePosition) {
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string fit = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", 400, parse + "EOF while parsing a value at line 1 column 0"},
      {"  \n ", 400, parse + "EOF while parsing a value at line 2 column 1"},
      {"{", 400, parse + "EOF while parsing an object at line 1 column 1"},
      {"x", 400, parse + "expected value at line 1 column 1"},
      {"{\"path\":tru}", 400, parse + "expected ident at line 1 column 12"},
      {"{\"path\":\"/p\",}", 400, parse + "trailing comma at line 1 column 14"},
      {"{\"path\" \"/p\"}", 400, parse + "expected `:` at line 1 column 9"},
      {"{1:2}", 400, parse + "key must be a string at line 1 column 2"},
      {"{\"path\":\"/p\",\"names\":[],\"x\":[1,]}", 400, parse + "trailing comma at line 1 column 32"},
      {"{\"path\":\"/p\",\"names\":[]} x", 400, parse + "trailing characters at line 1 column 26"},
      {"[\"/p\",[],null,false,1]", 400, parse + "trailing characters at line 1 column 21"},
      {"{\"path\":\"a\u0001\"}", 400,
       parse + "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"path\":\"\\q\"}", 400, parse + "invalid escape at line 1 column 11"},
      {"{\"limit\":01}", 400, parse + "invalid number at line 1 column 11"},
      {"{}", 422, fit + "missing field `path` at line 1 column 2"},
      {"{\"path\":\"/p\"}", 422, fit + "missing field `names` at line 1 column 13"},
      {"{\"path\":\"/p\",\"path\":\"/q\"}", 422, fit + "duplicate field `path` at line 1 column 19"},
      {"{\"path\":5}", 422, fit + "path: invalid type: integer `5`, expected a string at line 1 column 9"},
      {"{\"path\":null}", 422, fit + "path: invalid type: null, expected a string at line 1 column 12"},
      {"{\"path\":\"/p\",\"names\":\"a\"}", 422,
       fit + "names: invalid type: string \"a\", expected a sequence at line 1 column 24"},
      {"{\"path\":\"/p\",\"names\":{}}", 422,
       fit + "names: invalid type: map, expected a sequence at line 1 column 21"},
      {"{\"path\":\"/p\",\"names\":[\"a\",true]}", 422,
       fit + "names[1]: invalid type: boolean `true`, expected a string at line 1 column 30"},
      {"{\"path\":\"/p\",\"names\":[],\"limit\":-1}", 422,
       fit + "limit: invalid value: integer `-1`, expected u64 at line 1 column 34"},
      {"{\"path\":\"/p\",\"names\":[],\"limit\":1.5}", 422,
       fit + "limit: invalid type: floating point `1.5`, expected u64 at line 1 column 35"},
      {"{\"path\":\"/p\",\"names\":[],\"limit\":18446744073709551616}", 422,
       fit + "limit: invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 52"},
      {"{\"path\":\"/p\",\"names\":[],\"flag\":null}", 422,
       fit + "flag: invalid type: null, expected a boolean at line 1 column 35"},
      {"[\"/p\"]", 422, fit + "invalid length 1, expected struct Sample with 4 elements at line 1 column 6"},
      {"[5]", 422, fit + "[0]: invalid type: integer `5`, expected a string at line 1 column 2"},
      {"\"text\"", 422, fit + "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
      {"null", 422, fit + "invalid type: null, expected struct Sample at line 1 column 4"},
  };
  // Some rows look surprising. 18446744073709551616 is 2^64, which no longer fits u64, so it is
  // read as a floating point number and refused by type. A fifth array element counts as trailing
  // characters with status 400, not as a wrong length. A syntax error inside the unknown member x
  // still refuses the body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parse_json_body<Sample>(c.body, "Sample", sample_members());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(text_of(r.error()), c.text);
    // Refusals from the body reader are plain text, unlike the JSON error bodies above; the prefix
    // check leaves room for a charset parameter.
    EXPECT_TRUE(r.error().headers.get("content-type").value_or("").starts_with("text/plain"));
  }
}

// The bound covers members the target type doesn't know, so a body cannot get round it by nesting
// under an ignored name.
TEST(JsonBody, NestingIsBoundedAt127Levels) {
  auto body_with_depth = [](int levels) {
    // The top object is one level; the unknown member nests the rest.
    std::string s = "{\"path\":\"/p\",\"names\":[],\"deep\":";
    // Starting at 1 yields levels - 1 brackets, since the outer object has used up one level. For
    // 127 that is 126 arrays, which pass; for 128 it is 127 arrays, which are refused.
    for (int i = 1; i < levels; ++i) s += "[";
    for (int i = 1; i < levels; ++i) s += "]";
    return s + "}";
  };
  EXPECT_TRUE(parse_json_body<Sample>(body_with_depth(127), "Sample", sample_members()).has_value());
  auto refused = parse_json_body<Sample>(body_with_depth(128), "Sample", sample_members());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 400);
  // Only the start of the text is compared, so this test does not depend on the position at the
  // end of the message.
  EXPECT_TRUE(text_of(refused.error()).starts_with("Failed to parse the request body as JSON: recursion limit exceeded"))
      << text_of(refused.error());
}

TEST(JsonBody, ContentTypes) {
  // The subtype must be json or end in +json. Letter case and anything after a semicolon make no
  // difference.
  for (const char* ok : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                         "application/vnd.api+json", "application/problem+json;x=y"}) {
    EXPECT_TRUE(is_json_content_type(std::string_view(ok))) << ok;
  }
  // "text/json" fails on its type and "application/jsonx" because the subtype has to match as a
  // whole. The empty string and the missing header checked afterwards are refused too, so a body
  // without a content type is not taken for JSON.
  for (const char* no : {"text/plain", "application/jsonx", "text/json", "application/", "json", ""}) {
    EXPECT_FALSE(is_json_content_type(std::string_view(no))) << no;
  }
  EXPECT_FALSE(is_json_content_type(std::nullopt));
}

// ---------- query strings ----------

TEST(QueryString, ValuesAreDecodedAndDuplicatesRefused) {
  http::Request r = http::testing::make_request("GET", "/files/x");
  // One string covers the decoding rules: "+" becomes a space and %2F a slash, so sort reads "a
  // b/c". A name without "=" and a name with nothing after it both read as empty. The repeated x
  // does no harm because it is not in the list of names asked for.
  r.query = "sort=a+b%2Fc&x=1&x=2&glob=*.txt&bare&order=";
  auto q = read_query(r, {"sort", "glob", "bare", "order"});
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(*q->get("sort"), "a b/c");
  EXPECT_EQ(*q->get("glob"), "*.txt");
  EXPECT_EQ(*q->get("bare"), "");
  EXPECT_EQ(*q->get("order"), "");
  // The lookup returns a pointer, and null stands for a name that was not asked for, even though x
  // was in the query.
  EXPECT_EQ(q->get("x"), nullptr);

  // Here the repeated name is one the route asks for, and that refuses the whole query with 400
  // instead of picking the first or last value.
  r.query = "limit=1&limit=2";
  auto dup = read_query(r, {"limit"});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().status, 400);
  EXPECT_EQ(text_of(dup.error()), "Failed to deserialize query string: duplicate field `limit`");
}

TEST(QueryString, TypedValues) {
  // The fallback in value_or differs from the expected value in each of these checks, so a failed
  // parse cannot pass as a right answer.
  EXPECT_EQ(parse_query_u64("+42").value_or(0), 42u);
  EXPECT_EQ(parse_query_u64("18446744073709551615").value_or(0), 18446744073709551615u);
  EXPECT_EQ(parse_query_u64("18446744073709551616").error(), "number too large to fit in target type");
  // An unsigned parse treats the minus sign as a bad digit, so the message is not "too small". A
  // lone "+" gives the same text, while the empty string has a message of its own.
  EXPECT_EQ(parse_query_u64("-1").error(), "invalid digit found in string");
  EXPECT_EQ(parse_query_u64("").error(), "cannot parse integer from empty string");
  EXPECT_EQ(parse_query_u64("+").error(), "invalid digit found in string");
  EXPECT_EQ(parse_query_i32("-2147483648").value_or(0), -2147483648);
  EXPECT_EQ(parse_query_i32("2147483648").error(), "number too large to fit in target type");
  // One below the smallest i32, just as the line before is one above the largest; the two limits
  // have separate messages.
  EXPECT_EQ(parse_query_i32("-2147483649").error(), "number too small to fit in target type");
  EXPECT_EQ(parse_query_i32("1x").error(), "invalid digit found in string");
  EXPECT_EQ(parse_query_bool("true").value_or(false), true);
  EXPECT_EQ(parse_query_bool("TRUE").error(), "provided string was not `true` or `false`");
}

// ---------- access helpers ----------

TEST(FileAccess, SubjectsAndWriteOperations) {
  auto subject = [](const char* sub) {
    auth::TokenClaims c;
    c.sub = sub;
    return subject_of(c).kind;
  };
  // The kind follows from the form of the subject: the all-zero UUID is root, another UUID is a
  // user, the prefix "share:" marks a share key, and the plain word "root" is invalid, not an
  // alias.
  EXPECT_EQ(subject("00000000-0000-0000-0000-000000000000"), SubjectKind::Root);
  EXPECT_EQ(subject("2b7e1516-28ae-42a6-abf7-158809cf4f3c"), SubjectKind::User);
  EXPECT_EQ(subject("share:k"), SubjectKind::Share);
  EXPECT_EQ(subject("root"), SubjectKind::Invalid);

  struct Case {
    const char* path;
    Op expected;
  };
  // A reserved name counts only as a whole path segment, at any depth and with or without a
  // leading slash. A file below .zarndb-config is covered as well, whereas a ".bak" suffix or a
  // missing dot makes the name ordinary, and the write keeps the operation it was passed.
  for (const Case& c : {Case{"/a/.zarndb-permissions", Op::Configure}, Case{".zarndb-permissions", Op::Configure},
                        Case{"/a/.zarndb-config/indexes.json", Op::Configure},
                        Case{"/.zarndb-config/x", Op::Configure}, Case{"/a/.zarndb-functions", Op::Deploy},
                        Case{"/a/zarndb-permissions", Op::Update}, Case{"/a/.zarndb-permissions.bak", Op::Update}}) {
    EXPECT_EQ(required_op_for_write(c.path, Op::Update), c.expected) << c.path;
  }
}

TEST(FileAccess, KeyRules) {
  // Order decides here: the first rule that matches a path is used and later ones are not merged
  // in. Each operation has a fixed place in the permission string, with c, r and l at the first,
  // second and fifth, and a dash denies it.
  const std::vector<auth::KeyRule> rules = {{"/docs/*.md", "-r------"}, {"/docs/**", "cr--l---"}, {"**", "--------"}};
  // Comparing addresses shows that the result points into the caller's vector, so it is good only
  // while that vector lives unchanged.
  EXPECT_EQ(first_matching_rule(rules, "/docs/a.md"), &rules[0]);
  // "*" stays within one segment, so the first rule misses docs/sub/a.md and the second one takes
  // it. The missing leading slash makes no difference.
  EXPECT_EQ(first_matching_rule(rules, "docs/sub/a.md"), &rules[1]);
  EXPECT_EQ(first_matching_rule(rules, "/other"), &rules[2]);
  EXPECT_TRUE(key_rules_allow(rules, "/docs/a.md", Op::Read));
  // The second rule would allow listing this path, but "-r------" matches first and settles the
  // answer.
  EXPECT_FALSE(key_rules_allow(rules, "/docs/a.md", Op::List));
  EXPECT_TRUE(key_rules_allow(rules, "/docs/x/y", Op::Create));
  EXPECT_FALSE(key_rules_allow(rules, "/other", Op::Read));
  EXPECT_TRUE(rule_permits("-r", Op::Read));
  // A string too short to reach the place of an operation denies it.
  EXPECT_FALSE(rule_permits("-", Op::Read));
  EXPECT_TRUE(rules_match_or_lead_to(rules, "/"));
  EXPECT_TRUE(rules_match_or_lead_to(rules, "/docs"));
  // "/other" does match the last rule, as shown above, yet that is not enough here. "/" and
  // "/docs" pass because the rules for /docs lie on or below them.
  EXPECT_FALSE(rules_match_or_lead_to(rules, "/other"));
}

}  // namespace
}  // namespace zarndb::server::routes
