// The conflict resolution body: which JSON texts read as a ResolveRequest,
// and the plain-text refusals of those that do not.

#include <string>

#include <gtest/gtest.h>

#include "tests/http/test_server.h"
#include "zarndb-lib/server/routes/conflict_body.h"

namespace zarndb::server::routes {
namespace {

// A body that is not held as bytes gives an empty string, so a comparison with an expected refusal
// text fails instead of throwing.
std::string body_of(const http::Response& response) {
  if (const auto* b = std::get_if<core::Bytes>(&response.body)) return std::string(b->begin(), b->end());
  return {};
}

constexpr const char* k422 = "Failed to deserialize the JSON body into the target type: ";
constexpr const char* k400 = "Failed to parse the request body as JSON: ";

TEST(ConflictBodyTest, ObjectAndArrayFormsCarryThePickAsSent) {
  struct Case {
    const char* text;
    const char* pick;
  };
  // An array is read by position and an object by key. Other keys are skipped whatever they hold,
  // so a nested "pick" or a capitalised "Pick" does not count as the field. An empty pick reads
  // too: the reader checks that the value is a string, and judging its wording is left to the
  // resolve route.
  for (const auto& c : {Case{R"({"pick": "winner"})", "winner"}, Case{R"({"pick": "loser", "note": [1, 2]})", "loser"},
                        Case{R"({"note": {"pick": 1}, "pick": "other"})", "other"}, Case{R"(["loser"])", "loser"},
                        Case{" \n{\"pick\":\"\"}\n ", ""}, Case{R"({"Pick": 1, "pick": "winner"})", "winner"}}) {
    SCOPED_TRACE(c.text);
    auto read = parse_resolve_request(c.text);
    ASSERT_TRUE(read.has_value()) << body_of(read.error());
    EXPECT_EQ(read->pick, c.pick);
  }
}

TEST(ConflictBodyTest, TextsThatDoNotFitAreRefusedWithTheReadersMessage) {
  struct Case {
    const char* text;
    int status;
    std::string reply;
  };
  // Columns count from 1 and point at the last character read. In {"pick": 1} the number is the
  // tenth character, hence column 10; a repeated key is refused at the closing quote of its second
  // name, column 25. A second array element counts as trailing text and gives 400, although the
  // array is well-formed JSON.
  const Case cases[] = {
      {"{}", 422, std::string(k422) + "missing field `pick` at line 1 column 2"},
      {R"({"pick": null})", 422, std::string(k422) + "pick: invalid type: null, expected a string at line 1 column 13"},
      {R"({"pick": 1})", 422, std::string(k422) + "pick: invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"pick": "winner", "pick": "loser"})", 422, std::string(k422) + "duplicate field `pick` at line 1 column 25"},
      {"[]", 422, std::string(k422) + "invalid length 0, expected struct ResolveRequest with 1 element at line 1 column 2"},
      {R"(["winner", "loser"])", 400, std::string(k400) + "trailing characters at line 1 column 12"},
      {R"("winner")", 422, std::string(k422) + "invalid type: string \"winner\", expected struct ResolveRequest at line 1 column 8"},
      {"", 400, std::string(k400) + "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_resolve_request(c.text);
    // The message is built when the assertion fails, which is exactly when there is a pick to
    // print.
    ASSERT_FALSE(read.has_value()) << read->pick;
    EXPECT_EQ(read.error().status, c.status);
    EXPECT_EQ(body_of(read.error()), c.reply);
  }
}

TEST(ConflictBodyTest, TheRequestNeedsAJsonContentType) {
  struct Case {
    const char* content_type;  // nullptr: none sent
    int status;                // 0: read
  };
  // Parameters after the type and a "+json" suffix are both accepted.
  for (const auto& c : {Case{nullptr, 415}, Case{"text/plain", 415}, Case{"application/json", 0},
                        Case{"application/json; charset=utf-8", 0}, Case{"application/vnd.sync+json", 0}}) {
    SCOPED_TRACE(c.content_type ? c.content_type : "(none)");
    http::Request request = http::testing::make_request("POST", "/sync/resolve/docs/a.txt");
    // The body is valid in each case, so the header alone decides the outcome.
    const std::string text = R"({"pick":"winner"})";
    request.body = std::make_unique<http::testing::PiecesReader>(
        std::vector<core::Bytes>{core::Bytes(text.begin(), text.end())}, text.size());
    if (c.content_type) request.headers.add("content-type", c.content_type);
    auto read = http::testing::run_task(read_resolve_request(request));
    if (c.status == 0) {
      ASSERT_TRUE(read.has_value()) << body_of(read.error());
      EXPECT_EQ(read->pick, "winner");
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().status, c.status);
      // A missing header and a wrong one get the same text.
      EXPECT_EQ(body_of(read.error()), "Expected request with `Content-Type: application/json`");
    }
  }
}

}  // namespace
}  // namespace zarndb::server::routes
