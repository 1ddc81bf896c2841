/*
 * Checks the HTTP message types without a network: header fields, path normalization, percent
 * decoding, parameters, body reading and response helpers. Table rows pair an input with its
 * expected result, and a failure prints the row. The body tests hand a Request a PiecesReader and
 * drive read_body() through run_task, so the whole exchange runs on the test's own thread.
 */
#include <gtest/gtest.h>

#include "tests/http/test_server.h"
#include "zarndb-lib/http/message.h"

namespace zarndb::http {
namespace {

using testing::PiecesReader;
using testing::run_task;

TEST(Headers, NamesAreLowerCaseAndLookupIgnoresCase) {
  Headers h;
  h.add("Content-Type", "text/plain");
  h.add("X-Multi", "a");
  h.add("x-multi", "b");
  // add never merges: the two spellings of x-multi stay two fields, so get takes the first and
  // get_all lists both in order.
  ASSERT_EQ(h.fields().size(), 3u);
  EXPECT_EQ(h.fields()[0].name, "content-type");
  EXPECT_EQ(h.get("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(h.get("x-MULTI"), "a");
  EXPECT_EQ(h.get_all("X-Multi"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_FALSE(h.get("missing").has_value());
  EXPECT_TRUE(h.has("Content-type"));
}

TEST(Headers, SetReplacesEveryFieldOfTheNameInPlace) {
  Headers h;
  h.add("a", "1");
  h.add("X-Multi", "a");
  h.add("b", "2");
  h.add("x-multi", "b");
  // Overwrites the first match at index 1 and drops the later one, so four fields become three and
  // b keeps its place. An absent name is appended instead.
  h.set("X-MULTI", "c");
  ASSERT_EQ(h.fields().size(), 3u);
  EXPECT_EQ(h.fields()[1].name, "x-multi");
  EXPECT_EQ(h.fields()[1].value, "c");
  EXPECT_EQ(h.get_all("x-multi").size(), 1u);
  h.set("New", "n");
  EXPECT_EQ(h.fields().back().name, "new");
  h.remove("A");
  h.remove("x-multi");
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[0].name, "b");
}

TEST(Headers, ValueValidity) {
  struct Case {
    // A std::string, because the nul row needs its explicit length of 5; read as a C string it
    // would end early as the valid "nul".
    std::string value;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain text", true},
      {"tab\there", true},
      {"obs-text \xc3\xa9", true},
      {"visible !\"#~", true},
      {"cr\rlf", false},
      {"lf\n", false},
      {std::string("nul\0x", 5), false},
      {"del\x7f", false},
      {"bell\x07", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_header_value(c.value), c.valid) << c.value;
}

TEST(Paths, Normalization) {
  // Escapes of unreserved characters are decoded before dot segments are resolved:
  // /sync/%2e%2e/files/x becomes /sync/../files/x and then /files/x. Empty segments count as
  // segments, so in /a//../b the ".." removes the empty one and leaves /a/b. Malformed escapes
  // pass through unchanged.
  struct Case {
    const char* raw;
    const char* normalized;
  } cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/files", "/files"},
      {"/files/", "/files/"},
      {"/a/./b/../c", "/a/c"},
      {"/sync/../files/x", "/files/x"},
      {"/sync/%2e%2e/files/x", "/files/x"},
      {"/sync/%2E%2E/files/x", "/files/x"},
      {"/sync/.%2e/files/x", "/files/x"},
      {"/sync/%2e/files/x", "/sync/files/x"},
      {"/a/b/..", "/a/"},
      {"/a/b/.", "/a/b/"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"//x", "//x"},
      {"/files//a", "/files//a"},
      {"/a//../b", "/a/b"},
      {"/%61%62%7E%2D%5F", "/ab~-_"},
      {"/a%2fb", "/a%2Fb"},       // an escaped slash stays an escape
      {"/a%2F..%2Fb", "/a%2F..%2Fb"},  // and so never forms a dot segment
      {"/sp%20ace", "/sp%20ace"},
      {"/bad%zz%4", "/bad%zz%4"},
      {"/...", "/..."},
      {"/a/..b", "/a/..b"},
      {"relative", "/relative"},
      {"*", "*"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_request_path(c.raw), c.normalized) << c.raw;
}

TEST(Paths, PercentDecode) {
  // Unlike normalization, this decodes %2F too, and leaves a plus sign alone. An escape without
  // two hex digits is copied as it stands.
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"abc", "abc"},
      {"a%20b", "a b"},
      {"%2F%2f", "//"},
      {"%e2%82%ac", "\xe2\x82\xac"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"a+b", "a+b"},
      {"%00", std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(RequestTest, QueryParameters) {
  Request r;
  // A plus must turn into a space before escapes are decoded, or abc%2Bdef would end as "abc def".
  // Names are decoded as well: na%6De is found as "name".
  r.query = "token=abc%2Bdef&empty=&flag&sp=a+b%20c&dup=1&dup=2&na%6De=v&&";
  EXPECT_EQ(r.query_param("token"), "abc+def");
  EXPECT_EQ(r.query_param("empty"), "");
  EXPECT_EQ(r.query_param("flag"), "");
  EXPECT_EQ(r.query_param("sp"), "a b c");
  EXPECT_EQ(r.query_param("dup"), "1");
  EXPECT_EQ(r.query_param("name"), "v");
  EXPECT_FALSE(r.query_param("missing").has_value());
  // Names match whole; a prefix of "token" is not enough.
  EXPECT_FALSE(r.query_param("tok").has_value());
}

TEST(RequestTest, PathParameters) {
  Request r;
  r.params = {{"name", "x"}, {"path", "a/b"}};
  EXPECT_EQ(r.param("path"), "a/b");
  EXPECT_EQ(r.param("name"), "x");
  EXPECT_FALSE(r.param("id").has_value());
}

core::Bytes filled(std::size_t n, std::uint8_t v) { return core::Bytes(n, v); }

TEST(ReadBody, JoinsPiecesInOrder) {
  Request r;
  // The empty middle piece is data of length zero, not the end, which a reader signals with an
  // empty optional; reading must go on past it.
  r.body = std::make_unique<PiecesReader>(std::vector<core::Bytes>{core::to_bytes("ab"), {}, core::to_bytes("cde")});
  auto body = run_task(r.read_body());
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(core::as_chars(*body), "abcde");
}

TEST(ReadBody, LimitByDeclaredLengthAndByBytesRead) {
  struct Case {
    const char* name;
    // The first two rows total 1048576 and 1048577 bytes, so they hold only while
    // kDefaultBodyLimit is 1 << 20. In the lying row the declared 100 passes, but 600 + 600
    // exceeds 1000 at the second piece.
    std::vector<std::size_t> pieces;
    std::optional<std::uint64_t> declared;
    std::uint64_t limit;
    bool ok;
    std::size_t pulled_at_most;  // pieces the reader may give before the refusal
  } cases[] = {
      {"exactly the limit", {1 << 19, 1 << 19}, std::nullopt, kDefaultBodyLimit, true, 2},
      {"one byte over, undeclared", {1 << 19, (1 << 19) + 1}, std::nullopt, kDefaultBodyLimit, false, 2},
      {"declared over the limit is refused before reading", {10}, kDefaultBodyLimit + 1, kDefaultBodyLimit, false, 0},
      {"declared at the limit", {1 << 20}, kDefaultBodyLimit, kDefaultBodyLimit, true, 1},
      {"lying declared length still bounded", {600, 600}, 100, 1000, false, 2},
      {"raised limit", {3 << 20}, std::nullopt, 10ull << 20, true, 1},
      {"empty body", {}, 0, 0, true, 0},
      {"zero limit, one byte", {1}, std::nullopt, 0, false, 1},
  };
  for (const auto& c : cases) {
    std::vector<core::Bytes> pieces;
    std::size_t total = 0;
    for (auto n : c.pieces) {
      pieces.push_back(filled(n, 7));
      total += n;
    }
    auto reader = std::make_unique<PiecesReader>(std::move(pieces), c.declared);
    // Ownership moves into the request, so this pointer is kept to read the pull count afterwards;
    // it is valid only while the reader lives.
    auto* raw = reader.get();
    Request r;
    r.body = std::move(reader);
    r.body_limit = c.limit;
    auto body = run_task(r.read_body());
    if (c.ok) {
      ASSERT_TRUE(body.has_value()) << c.name;
      EXPECT_EQ(body->size(), total) << c.name;
    } else {
      ASSERT_FALSE(body.has_value()) << c.name;
      EXPECT_EQ(body.error(), BodyError::TooLarge) << c.name;
    }
    EXPECT_LE(raw->pulled(), c.pulled_at_most) << c.name;
  }
}

TEST(ReadBody, ReaderErrorIsPassedOn) {
  Request r;
  // The reader yields "abc" before it fails, so the error must win over bytes already collected.
  r.body = std::make_unique<PiecesReader>(std::vector<core::Bytes>{core::to_bytes("abc")}, std::nullopt,
                                          BodyError::Aborted);
  auto body = run_task(r.read_body());
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error(), BodyError::Aborted);
  EXPECT_FALSE(body_error_text(BodyError::Aborted).empty());
}

// Reports the end on its first next(); the test below looks at sizes and never pulls from it.
class NeverProducer : public BodyProducer {
 public:
  Task<std::expected<std::optional<core::Bytes>, std::string>> next() override { co_return std::nullopt; }
};

TEST(ResponseTest, HelpersSetTypeAndSize) {
  auto e = Response::empty(204);
  EXPECT_EQ(e.status, 204);
  EXPECT_EQ(e.known_body_size(), 0u);
  EXPECT_TRUE(e.headers.empty());

  auto t = Response::text(200, "hello");
  EXPECT_EQ(t.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(t.known_body_size(), 5u);

  auto j = Response::json(201, "{}");
  EXPECT_EQ(j.status, 201);
  EXPECT_EQ(j.headers.get("content-type"), "application/json");
  EXPECT_EQ(core::as_chars(std::get<core::Bytes>(j.body)), "{}");

  auto s = Response::stream(200, std::make_shared<NeverProducer>(), "text/event-stream");
  EXPECT_FALSE(s.known_body_size().has_value());
  // The size is taken as given, not measured: this producer would yield nothing, yet 42 is
  // reported.
  auto sized = Response::stream(200, std::make_shared<NeverProducer>(), "application/octet-stream", 42);
  EXPECT_EQ(sized.known_body_size(), 42u);
}

}  // namespace
}  // namespace zarndb::http
