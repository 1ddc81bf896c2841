/*
 * Checks how resolve_source walks a JSON array of path segments through a document and collects
 * the matches in a vector. One table pairs paths with expected results, both as JSON text, so a
 * new rule needs only a row. Separate checks cover the empty path, a root that is no container,
 * and the running time of a pattern.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "zarndb-lib/engine/indexing/source_resolver.h"

namespace zarndb::indexing {
namespace {

using nlohmann::json;

// nlohmann::json keeps object keys sorted, so "durable" comes before "duration" here; patterns and
// "" over metadata therefore give true before 12.5, whatever the order in this text.
const json kDocument = json::parse(R"({"title": "Report", "tags": ["Apple", "pear", 3, null],
  "items": [{"name": "x"}, {"name": "y"}, {}],
  "metadata": {"duration": 12.5, "durable": true, "format": "pdf"},
  "list": {"1": "one"}, "a.b": 7})");

TEST(ResolveSource, SegmentKinds) {
  struct Case {
    const char* source;
    const char* result;
  };
  // Patterns test keys in objects but elements in arrays, and elements that are not strings match
  // by their text, which is how /3|null/ finds 3 and null.
  const Case cases[] = {
      {R"(["title"])", R"(["Report"])"},
      {R"(["tags", 0])", R"(["Apple"])"},
      {R"(["tags", 9])", R"([])"},
      {R"(["tags", -1])", R"([])"},
      {R"(["tags", 1.0])", R"([])"},
      {R"(["tags", ""])", R"(["Apple", "pear", 3, null])"},
      {R"(["tags", "/^a/i"])", R"(["Apple"])"},
      {R"(["tags", "/^a/"])", R"([])"},
      {R"(["tags", "/3|null/"])", R"([3, null])"},
      {R"(["items", "", "name"])", R"(["x", "y"])"},
      {R"(["metadata", "/^dur/"])", R"([true, 12.5])"},
      {R"(["metadata", ""])", R"([true, 12.5, "pdf"])"},
      {R"(["list", 1])", R"(["one"])"},
      {R"(["a.b"])", R"([7])"},
      {R"(["metadata.format"])", R"([])"},
      {R"(["missing", ""])", R"([])"},
      {R"(["title", ""])", R"([])"},
      {R"([true])", R"([])"},
      {R"(["/[/"])", R"([])"},
      {R"(["items", "//", "name"])", R"(["x", "y"])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json(resolve_source(kDocument, json::parse(c.source))), json::parse(c.result)) << c.source;
  }
  EXPECT_EQ(resolve_source(kDocument, json::array()), std::vector<json>{kDocument});
  const json text = "plain";
  EXPECT_EQ(resolve_source(text, json::array()), std::vector<json>{text});
  EXPECT_TRUE(resolve_source(text, json::parse(R"([""])")).empty());
  // A rejected expression is a key like any other.
  EXPECT_EQ(json(resolve_source(json::parse(R"({"/[/": 1})"), json::parse(R"(["/[/"])"))), json::parse("[1]"));
}

TEST(ResolveSource, PatternsRunInLinearTime) {
  // Forty letters and a final b make (a+)+$ fail only after about 2^40 splits in a backtracking
  // matcher, far beyond the one-second limit.
  std::string text(40, 'a');
  text += 'b';
  const json document = json::array({text});
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(resolve_source(document, json::parse(R"(["/(a+)+$/"])")).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
}

}  // namespace
}  // namespace zarndb::indexing
