/*
 * Checks three layers of index configuration: turning JSON text into an IndexConfig, matching a
 * path against a glob, and finding the configuration that governs a file. The parser and glob
 * tests are plain tables over functions that need no database. The lookup tests run on the
 * fixture's database, where configure() stores a configuration and governing() reports the
 * directory whose configuration was chosen. The lookup combines the other two layers, so a mistake
 * in parsing or matching can show up there as a wrong directory.
 */
#include <gtest/gtest.h>

#include "tests/engine/indexing/indexing_fixture.h"
#include "zarndb-lib/engine/indexing/index_config.h"

namespace zarndb::indexing::testing {
namespace {

// Hands back the Result unopened, so refusal cases can read its error while the others unwrap it
// with must().
core::Result<IndexConfig> parse(const std::string& text) { return parse_index_config(core::as_bytes(text)); }

TEST(ParseIndexConfig, Refusals) {
  struct Case {
    const char* json;
    const char* error;
  };
  // A value of the wrong type under 'name' counts as missing, and a valid 'field' beside it does
  // not rescue the entry. The version is narrowed to one byte by saturation before it is reported:
  // 300 becomes 255, where wrapping would have given 44.
  const Case cases[] = {
      {R"({"indexes": [{"name": "n", "type": ["u64", 7]}]})", "JSON parse error: 'type' array must contain strings"},
      {R"({"indexes": [{"name": "n", "type": 7}]})", "JSON parse error: 'type' must be a string or array of strings"},
      {R"({"indexes": [{"name": "n"}]})", "JSON parse error: Missing 'type' in index config"},
      {R"({"indexes": [{"name": 5, "field": "title", "type": "string"}]})",
       "JSON parse error: Missing 'name' in index config"},
      {R"({"indexes": [7]})", "JSON parse error: Missing 'name' in index config"},
      {R"({"indexes": {}})", "JSON parse error: Missing 'indexes' array"},
      {R"([])", "JSON parse error: Missing 'indexes' array"},
      {R"({})", "JSON parse error: Missing 'indexes' array"},
      {R"({"$v": 1, "indexes": []})", "Invalid entry version: 1"},
      {R"({"$v": 300, "indexes": []})", "Invalid entry version: 255"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(parse(c.json)), c.error) << c.json;
  // Compares just the start of the message, so the parser detail after it can change without
  // breaking the test.
  EXPECT_TRUE(error_text(parse("{ nope")).starts_with("JSON parse error: schema_version: payload is not valid JSON"));
}

TEST(ParseIndexConfig, FieldsAliasesAndIgnoredKeys) {
  // Optional keys of the wrong type are dropped and keep their defaults, unlike 'indexes' and
  // 'type', which are refused. Version 0 is accepted when written out.
  const IndexConfig empty = must(parse(R"({"indexes": [], "logging": "yes", "glob": 3, "$v": 0})"));
  EXPECT_TRUE(empty.indexes.empty());
  EXPECT_FALSE(empty.logging);
  EXPECT_FALSE(empty.glob);
  EXPECT_FALSE(empty.parser);

  // 'field' and 'converter' stand in for 'name' and 'type'. Comparing whole configurations shows
  // that the spelling leaves no trace in the result.
  EXPECT_EQ(must(parse(R"({"indexes": [{"field": "title", "converter": "string"}]})")),
            must(parse(R"({"indexes": [{"name": "title", "type": "string"}]})")));

  const IndexConfig example = must(parse(R"({"glob": "**/*", "logging": true, "parser": "p",
      "parser_memory_limit": "64mb", "indexes": [
      {"name": "@filename", "type": ["string", "trigram", "phonetic"]},
      {"name": "@size", "type": "u64"},
      {"name": "title", "type": "string"},
      {"name": "format", "type": "string", "source": ["metadata", "format"]},
      {"name": "duration", "type": "f64", "source": ["metadata", "duration"], "min": 0, "max": 86400.5},
      {"name": "none", "type": []}]})"));
  // Three converters of one field are three entries; an empty type list none.
  ASSERT_EQ(example.indexes.size(), 7u);
  // Entries keep the order of the document, with each type list expanded in place: @filename takes
  // 0 to 2, @size 3, title 4, format 5 and duration 6.
  EXPECT_EQ(example.indexes[0].converter_type, "string");
  EXPECT_EQ(example.indexes[2].converter_type, "phonetic");
  EXPECT_EQ(example.indexes[2].name, "@filename");
  // The source is held as compact JSON text, so the space after the comma in the input is gone.
  EXPECT_EQ(example.indexes[5].source_json, std::optional<std::string>(R"(["metadata","format"])"));
  // A bound given as the integer 0 is stored as 0.0 and is distinct from an absent bound, which
  // entry 3 shows to be empty.
  EXPECT_EQ(example.indexes[6].min, 0.0);
  EXPECT_EQ(example.indexes[6].max, 86400.5);
  EXPECT_FALSE(example.indexes[6].source_json == std::nullopt);
  EXPECT_FALSE(example.indexes[4].source_json);
  EXPECT_FALSE(example.indexes[3].min);
  EXPECT_TRUE(example.logging);
  EXPECT_EQ(example.glob, "**/*");
  EXPECT_EQ(example.parser, "p");
  EXPECT_EQ(example.parser_memory_limit, "64mb");
}

TEST(GlobMatchPath, Examples) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"**/*", "a.txt", true},         {"**/*", "x/y/a.txt", true},     {"**/*", "", false},
      {"*.md", "notes.md", true},      {"*.md", "x/notes.md", false},   {"docs/**", "docs", true},
      {"docs/**", "docs/a", true},     {"docs/**", "docs/a/b", true},   {"report-??.pdf", "report-07.pdf", true},
      {"report-??.pdf", "report-7.pdf", false}, {"**", "", true},       {"", "/", true},
      {"*", "", false},                {"/a//b/", "a/b", true},         {"a**b", "axxb", true},
      {"?", "ab", false},              {"?", "a", true},                {"A*", "abc", false},
      {"**/*.md", "x.md", true},       {"**/*.md", "a/b/x.md", true},   {"a*c*e", "abcde", true},
  };
  for (const Case& c : cases) EXPECT_EQ(glob_match_path(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
}

class ResolveIndexConfig : public IndexingTest {
 protected:
  // Separates "nothing governs this path" (nullopt) from a failed lookup, which goes to must(). A
  // test that expects a failure therefore has to call resolve_index_config directly.
  std::optional<std::string> governing(const std::string& path) {
    auto found = must(resolve_index_config(sys(), path));
    if (!found) return std::nullopt;
    return found->directory;
  }
};

TEST_F(ResolveIndexConfig, NearestApplyingConfigurationWins) {
  EXPECT_EQ(governing("/a/b/c.txt"), std::nullopt);
  configure("/", R"({"glob": "**/*", "indexes": []})");
  configure("/a/b", R"({"glob": "*.md", "indexes": []})");
  // The nearer configuration in /a/b does not match c.txt, so the search goes on upwards to the
  // root. Being nearest is not enough without a matching glob.
  EXPECT_EQ(governing("/a/b/c.txt"), "/");
  EXPECT_EQ(governing("/a/b/c.md"), "/a/b");
  // Replaces the earlier configuration of /a/b. With no glob it now covers c.txt as a direct
  // child, so the root no longer wins.
  configure("/a/b", R"({"indexes": []})");
  EXPECT_EQ(governing("/a/b/c.txt"), "/a/b");
  EXPECT_EQ(governing("/top.txt"), "/");
}

TEST_F(ResolveIndexConfig, GlobReachBelowTheDirectory) {
  configure("/a", R"({"indexes": []})");
  EXPECT_EQ(governing("/a/b/c.txt"), std::nullopt) << "no glob: direct children only";
  EXPECT_EQ(governing("/a/c.txt"), "/a");
  configure("/docs", R"({"glob": "*.md", "indexes": []})");
  EXPECT_EQ(governing("/docs/x.md"), "/docs");
  // The glob is applied to the path below the configured directory, here "sub/x.md", and "*"
  // cannot cross that slash.
  EXPECT_EQ(governing("/docs/sub/x.md"), std::nullopt);
  configure("/docs", R"({"glob": "**/*.md", "indexes": []})");
  EXPECT_EQ(governing("/docs/x.md"), "/docs");
  EXPECT_EQ(governing("/docs/sub/x.md"), "/docs");
}

TEST_F(ResolveIndexConfig, AnUnparsableConfigurationOnTheWayFails) {
  configure("/", R"({"glob": "**/*", "indexes": []})");
  configure("/a", "{ nope");
  // The broken configuration in /a ends the search with an error, although the root's glob would
  // match both paths. The second path shows that this also holds when it is met further up.
  for (const char* path : {"/a/x", "/a/b/x"}) {
    auto found = resolve_index_config(sys(), path);
    ASSERT_FALSE(found) << path;
    EXPECT_TRUE(found.error().message().starts_with("JSON parse error:")) << found.error().message();
  }
  // /a is not an ancestor of this path, so its broken configuration does no harm here.
  EXPECT_EQ(governing("/b/x"), "/");
}

}  // namespace
}  // namespace zarndb::indexing::testing
