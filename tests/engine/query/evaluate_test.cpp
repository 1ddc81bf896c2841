// Leaves on indexed fields by converter type, virtual fields by scanning, and
// the set algebra of and, or and not.
#include "tests/engine/query/query_fixture.h"

namespace zarndb::query::testing {
namespace {

using Names = std::set<std::string>;

// Three documents go through one configured index of each converter type. The expected sets hold
// file names, or a single "error: ..." text where the query is refused, so one table covers both
// outcomes.
class OperatorTest : public QueryTest {
 protected:
  // This override replaces the base one, so the base set-up has to be called explicitly, ahead of
  // the calls that use it.
  void SetUp() override {
    QueryTest::SetUp();
    configure("/o", R"({"indexes": [{"name": "n", "type": "u64"}, {"name": "i", "type": "i64"},
        {"name": "f", "type": "f64"}, {"name": "t", "type": "timestamp"}, {"name": "s", "type": "string"},
        {"name": "w", "type": "trigram"}]})");
    // The three documents give their time in three forms: RFC 3339 text, milliseconds and a bare
    // date. The numbers include a negative, a zero and fractions, so that a converter which lost
    // the sign or compared raw bits would put the files in the wrong order. Only this document has
    // a value for w.
    index("/o/a.json", R"({"n": 5, "i": -5, "f": 2.5, "t": "2024-01-01T00:00:00Z", "s": "apple", "w": "x"})");
    index("/o/b.json", R"({"n": 20, "i": 0, "f": 3.75, "t": 1704153600000, "s": "banana"})");
    index("/o/c.json", R"({"n": 300, "i": 7, "f": -1.0, "t": "2023-06-01", "s": "cherry"})");
  }
};

TEST_F(OperatorTest, EachConverterComparesItsOwnWay) {
  // Gt and lt leave their bound out, while between takes in both: on n, gt 5 drops a.json, but
  // between 5 and 20 keeps a.json and b.json. Values of an in list that no file has, such as 7 or
  // "kiwi", are passed over. A bare array is read as an and of its elements, and both an empty
  // array and an empty or match nothing.
  const std::pair<const char*, Names> cases[] = {
      {R"({"field": "n", "op": "eq", "value": 20})", {"b.json"}},
      {R"({"field": "n", "op": "gt", "value": 5})", {"b.json", "c.json"}},
      {R"({"field": "n", "op": "lt", "value": 20})", {"a.json"}},
      {R"({"field": "n", "op": "between", "value": 5, "value2": 20})", {"a.json", "b.json"}},
      {R"({"field": "n", "op": "in", "value": [5, 300, 7]})", {"a.json", "c.json"}},
      {R"({"field": "n", "op": "in", "value": []})", {}},
      {R"({"field": "i", "op": "between", "value": -5, "value2": 5})", {"a.json", "b.json"}},
      {R"({"field": "i", "op": "lt", "value": 0})", {"a.json"}},
      {R"({"field": "i", "op": "gt", "value": -1})", {"b.json", "c.json"}},
      {R"({"field": "f", "op": "eq", "value": 2.5})", {"a.json"}},
      {R"({"field": "f", "op": "gt", "value": 2.6})", {"b.json"}},
      {R"({"field": "f", "op": "lt", "value": 0})", {"c.json"}},
      {R"({"field": "f", "op": "between", "value": 2, "value2": 3})", {"a.json"}},
      // RFC 3339 text and milliseconds meet on one time line.
      {R"({"field": "t", "op": "eq", "value": 1704067200000})", {"a.json"}},
      {R"({"field": "t", "op": "eq", "value": "2024-01-02T00:00:00Z"})", {"b.json"}},
      {R"({"field": "t", "op": "gt", "value": "2023-12-31T00:00:00Z"})", {"a.json", "b.json"}},
      {R"({"field": "t", "op": "lt", "value": 1704067200000})", {"c.json"}},
      {R"({"field": "t", "op": "between", "value": "2024-01-01T00:00:00Z", "value2": 1704153600000})",
       {"a.json", "b.json"}},
      {R"({"field": "s", "op": "eq", "value": "banana"})", {"b.json"}},
      {R"({"field": "s", "op": "in", "value": ["apple", "cherry", "kiwi"]})", {"a.json", "c.json"}},
      {R"({"field": "s", "op": "gt", "value": "b"})",
       {"error: Range query not supported: converter 'string' is not order-preserving"}},
      {R"({"field": "zzz", "op": "eq", "value": 1})", {"error: Not found: Index not found for field 'zzz' at path '/o'"}},
      {R"({"and": [{"field": "n", "op": "gt", "value": 5}, {"field": "s", "op": "eq", "value": "cherry"}]})", {"c.json"}},
      {R"({"or": [{"field": "n", "op": "eq", "value": 5}, {"field": "n", "op": "eq", "value": 300}]})",
       {"a.json", "c.json"}},
      // Not takes its universe from every index of the directory.
      {R"({"not": {"field": "n", "op": "eq", "value": 5}})", {"b.json", "c.json"}},
      // And evaluates every child, even after an empty one.
      {R"([{"field": "n", "op": "eq", "value": 99}, {"field": "zzz", "op": "eq", "value": 1}])",
       {"error: Not found: Index not found for field 'zzz' at path '/o'"}},
      {R"({"or": []})", {}},
      {"[]", {}},
  };
  for (const auto& [where, expected] : cases) EXPECT_EQ(names("/o", where), expected) << where;
  // A directory that does not exist gives not an empty universe, so the answer is no files and not
  // an error.
  EXPECT_EQ(names("/nothing", R"({"not": {"field": "@size", "op": "gt", "value": 0}})"), Names{});
}

TEST_F(OperatorTest, AChangedIndexFileIsReadAfresh) {
  const char* where = R"({"field": "n", "op": "eq", "value": 20})";
  // This query has to run before the new document is added; otherwise there would be no earlier
  // parsed copy that could be wrongly reused.
  EXPECT_EQ(names("/o", where), Names{"b.json"});
  // The parsed copy of the first read is keyed by that content; the new file is another key.
  index("/o/d.json", R"({"n": 20})");
  EXPECT_EQ(names("/o", where), (Names{"b.json", "d.json"}));
}

TEST_F(OperatorTest, StaleEntriesOfDeletedFilesAreSkipped) {
  must(ops().delete_file(ctx_, "/o/b.json"));
  // The 20 of b.json satisfies this condition too, so only the deletion can account for its
  // absence.
  EXPECT_EQ(names("/o", R"({"field": "n", "op": "gt", "value": 0})"), (Names{"a.json", "c.json"}));
}

// No index is configured here: the answers come from the file records themselves. The names cover
// the edge cases of an extension: two dots, a leading dot, a trailing dot and no dot.
class VirtualFieldTest : public QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    // The only file stored with an explicit content type, which makes it the single answer to the
    // @content_type case.
    put("/v/a.txt", std::string(10, 'a'), "text/x-special");
    put("/v/b.txt", std::string(1000, 'b'));
    put("/v/sub/c.tar.gz", std::string(5000, 'c'));
    put("/v/.profile", "");
    put("/v/noext", "");
    put("/v/dot.", "x");
    // Internal paths must stay out of every answer. This one holds 11 bytes, so a scan that let it
    // through would show up in the case that expects every file larger than zero.
    put("/v/.zarndb-indexes/n.u64.idx", "index bytes");
    put("/v/.zarndb-config/indexes.json", "{}");
  }
};

TEST_F(VirtualFieldTest, ScansTheFilesBelowTheDirectory) {
  // Text given for a numeric field counts as 0. So gt "1000" finds every file that is not empty,
  // lt "x" finds none, between "x" and 1000 means 0 to 1000 with both ends, and in [10, "a"] finds
  // the ten-byte file and the two empty ones. For @path, "/v/a.tx" is one edit from a.txt and two
  // from b.txt: fuzziness 1 keeps only the first, and the default here accepts both.
  const std::pair<const char*, Names> cases[] = {
      {R"({"field": "@size", "op": "gt", "value": 1000})", {"c.tar.gz"}},
      {R"({"field": "@size", "op": "gt", "value": "1000"})", {"a.txt", "b.txt", "c.tar.gz", "dot."}},
      {R"({"field": "@size", "op": "lt", "value": "x"})", {}},
      {R"({"field": "@size", "op": "between", "value": "x", "value2": 1000})",
       {"a.txt", "b.txt", ".profile", "noext", "dot."}},
      {R"({"field": "@size", "op": "in", "value": [10, "a"]})", {"a.txt", ".profile", "noext"}},
      {R"({"field": "@size", "op": "contains", "value": "1"})",
       {"error: Invalid input: Operation 'Discriminant(5)' is not supported for numeric virtual fields"}},
      {R"({"field": "@created_at", "op": "lt", "value": "x"})", {}},
      {R"({"field": "@updated_at", "op": "match", "value": "x"})",
       {"error: Invalid input: Operation 'Discriminant(9)' is not supported for numeric virtual fields"}},
      {R"({"field": "@path", "op": "between", "value": "a", "value2": "m"})",
       {"error: Invalid input: Operation 'Discriminant(3)' is not supported for string virtual fields"}},
      {R"({"field": "@extension", "op": "eq", "value": ""})", {"noext", "dot."}},
      {R"({"field": "@extension", "op": "eq", "value": "gz"})", {"c.tar.gz"}},
      {R"({"field": "@extension", "op": "eq", "value": "profile"})", {".profile"}},
      {R"({"field": "@filename", "op": "in", "value": ["a.txt", "noext"]})", {"a.txt", "noext"}},
      {R"({"field": "@path", "op": "contains", "value": "/sub/"})", {"c.tar.gz"}},
      {R"({"field": "@content_type", "op": "eq", "value": "text/x-special"})", {"a.txt"}},
      {R"({"field": "@path", "op": "fuzzy", "value": "/v/a.tx", "fuzziness": 1})", {"a.txt"}},
      {R"({"field": "@path", "op": "fuzzy", "value": "/v/a.tx"})", {"a.txt", "b.txt"}},
      {R"({"field": "@nope", "op": "eq", "value": 1})",
       {"error: Invalid input: Unknown virtual field '@nope'. Supported: @path, @filename, @extension, "
        "@content_type, @size, @created_at, @updated_at, @hash"}},
      {R"({"field": "@score", "op": "eq", "value": 1})",
       {"error: Invalid input: Unknown virtual field '@score'. Supported: @path, @filename, @extension, "
        "@content_type, @size, @created_at, @updated_at, @hash"}},
  };
  for (const auto& [where, expected] : cases) EXPECT_EQ(names("/v", where), expected) << where;
  EXPECT_EQ(names("/missing", R"({"field": "@size", "op": "gt", "value": 0})"), Names{});
  // The @hash field is compared as the hex text of the file's first chunk hash, so the expected
  // value is read from the stored record and not written out.
  const std::string hash = core::to_hex(must(ops().get_file_record("/v/a.txt"))->chunk_hashes.front());
  // The raw literal ends just after the opening quote of the JSON value; the last piece supplies
  // the closing quote and brace.
  EXPECT_EQ(names("/v", R"({"field": "@hash", "op": "eq", "value": ")" + hash + "\"}"), Names{"a.txt"});
}

// Needs no fixture: recheck_value is called on the class itself, with a text and an operation and
// no stored files.
TEST(RecheckValue, TextTests) {
  // Only the operation of the parsed leaf is passed on, so the field name "f" in these leaves has
  // no effect. The result is returned whole, which lets the cases check errors as well as answers.
  auto check = [](const std::string& text, const std::string& leaf) {
    return QueryEngine::recheck_value(text, parse_where_leaf(json::parse(leaf)).value().op);
  };
  EXPECT_EQ(check("x", R"({"field": "f", "op": "between", "value": "a", "value2": "b"})").error().message(),
            "Invalid input: Operation 'Discriminant(3)' is not supported for string virtual fields");
  // Contains is case-sensitive, while match ignores case. When one text is a prefix of the other,
  // the longer one is greater. Under the default fuzziness "hallo" is accepted at one edit from
  // "hello" and "hxllx" refused at two; an explicit fuzziness of 2 lets the latter in.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"123", R"({"field": "f", "op": "phonetic", "value": ""})", true},
      {"Smith", R"({"field": "f", "op": "phonetic", "value": "Smyth"})", true},
      {"abc", R"({"field": "f", "op": "gt", "value": "ab"})", true},
      {"ab", R"({"field": "f", "op": "lt", "value": "abc"})", true},
      {"abc", R"({"field": "f", "op": "contains", "value": ""})", true},
      {"Abc", R"({"field": "f", "op": "contains", "value": "ab"})", false},
      {"Report.PDF", R"({"field": "f", "op": "match", "value": "report.pdf"})", true},
      {"hello", R"({"field": "f", "op": "fuzzy", "value": "hallo"})", true},
      {"hello", R"({"field": "f", "op": "fuzzy", "value": "hxllx"})", false},
      {"hello", R"({"field": "f", "op": "fuzzy", "value": "hxllx", "fuzziness": 2})", true},
      // Jaro-Winkler bound 1 - 0.1 x fuzziness here.
      {"hello", R"({"field": "f", "op": "fuzzy", "value": "hallo", "algorithm": "jaro_winkler", "fuzziness": 2})", true},
      {"hello", R"({"field": "f", "op": "fuzzy", "value": "hallo", "algorithm": "jaro_winkler", "fuzziness": 0})", false},
  };
  // For the Jaro-Winkler rows, "hello" and "hallo" share four of five letters, which gives (0.8 +
  // 0.8 + 1) / 3, about 0.867, and the common first letter lifts it to 0.88. That passes the bound
  // of 0.8 at fuzziness 2 and fails the bound of 1.0 at fuzziness 0.
  for (const auto& [text, leaf, expected] : cases) EXPECT_EQ(check(text, leaf).value(), expected) << text << " " << leaf;
}

}  // namespace
}  // namespace zarndb::query::testing
