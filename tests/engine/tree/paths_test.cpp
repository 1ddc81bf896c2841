// Path texts: canonical form, parent, last segment and the reserved-path tests.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zarndb-lib/engine/tree/paths.h"

namespace zarndb::tree {
namespace {

// Keeps the zero bytes inside a literal, which building a std::string from a plain char pointer
// would cut at the first one. N is deduced from the array and counts the terminator the language
// appends, hence N - 1: "/a\0b" has N = 5 and yields 4 bytes.
template <std::size_t N>
std::string raw(const char (&s)[N]) {
  return std::string(s, N - 1);
}

struct PathCase {
  std::string input;
  // nullopt means the path has no parent or no name. The normalize_path table must fill it in
  // every row, because its loop dereferences it unchecked.
  std::optional<std::string> expected;
};

TEST(TreePaths, NormalizePath) {
  const std::vector<PathCase> cases = {
      {"", "/"},
      {"   ", "/"},
      {"a/b", "/a/b"},
      {"//a///b//", "/a/b"},
      {"/a/b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../../x", "/x"},
      {"/a/..", "/"},
      {" /docs/My File.txt ", "/docs/My File.txt"},
      {"\t/a\n", "/a"},
      {"\xC2\xA0/a\xE3\x80\x80", "/a"},  // no-break space and ideographic space
      {raw("/a\0b"), "/ab"},
      {raw("\0/x\0"), "/x"},
      {"/a\\b", "/a\\b"},
      {"/a/.../b", "/a/.../b"},
      {"/a/b /", "/a/b"},  // white space at the end of the last segment goes too
      {"/a/ /", "/a"},
      {"/a/ b", "/a/ b"},
      {"/.hidden/File.TXT", "/.hidden/File.TXT"},
      {"/", "/"},
      {"/.", "/"},
      {"..", "/"},
  };
  for (const auto& c : cases) {
    // The brackets make blanks at either end of the input visible in a failure message.
    SCOPED_TRACE("input [" + c.input + "]");
    EXPECT_EQ(normalize_path(c.input), *c.expected);
  }
}

// Removing a trailing slash can expose white space and the reverse, so a single trim of each would
// not be stable: "/a/b /" would become "/a/b " and change again on a second call.
TEST(TreePaths, NormalizeIsIdempotent) {
  for (const char* p : {"a/b", "//a///b//", "/a/./b/../c", " /x y/ ", "/a /b", "/../..", "/a/b /", "/a/ /b /  /"}) {
    const std::string once = normalize_path(p);
    EXPECT_EQ(normalize_path(once), once) << p;
  }
}

// Dots are resolved before the last segment is cut: "a/b/../c" is "/a/c", so its parent is "/a",
// and "/.." is the root, which has none.
TEST(TreePaths, ParentPath) {
  const std::vector<PathCase> cases = {
      {"/", std::nullopt},  {"", std::nullopt},   {"/..", std::nullopt}, {"/a", "/"},
      {"/a/b/", "/a"},      {"a/b/../c", "/a"},   {"/a/b/c", "/a/b"},    {"//a//b", "/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input [" + c.input + "]");
    EXPECT_EQ(parent_path(c.input), c.expected);
  }
}

// Unlike parent_path, dots stay as written: "/a/.." gives "..", though normalize_path would turn
// an input like it into "/".
TEST(TreePaths, FileName) {
  const std::vector<PathCase> cases = {
      {"/", std::nullopt},   {"", std::nullopt},     {"///", std::nullopt}, {"  ", std::nullopt},
      {"/a/b", "b"},         {"/a/b///", "b"},       {"name.txt", "name.txt"}, {"  /a/b  ", "b"},
      {"/a/.", "."},         {"/a/..", ".."},        {"/a/b c", "b c"},     {"/a//b", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input [" + c.input + "]");
    auto got = file_name(c.input);
    // Converted so that both sides are the same optional type; a missing name stays distinct from
    // an empty one.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.expected);
  }
}

// The root already ends in a slash, so joining must not produce "//a".
TEST(TreePaths, ChildPath) {
  EXPECT_EQ(child_path("/", "a"), "/a");
  EXPECT_EQ(child_path("/a", "b"), "/a/b");
  EXPECT_EQ(child_path("/a/b", "c d"), "/a/b/c d");
}

struct FlagCase {
  std::string input;
  bool expected;
};

// Only the first segment of the normalized path counts, matched whole and by case:
// "/.zarndb-system/../docs" is "/docs" and so false.
TEST(TreePaths, IsSystemPath) {
  const std::vector<FlagCase> cases = {
      {"/.zarndb-system", true},
      {"/.zarndb-config", true},
      {"/.zarndb-system/users/x", true},
      {"/.zarndb-config/", true},
      {"//.zarndb-config//cors.json", true},
      {".zarndb-system/x", true},
      {"/.zarndb-docs/../.zarndb-config/x", true},
      {"/.zarndb-systemx", false},
      {"/.zarndb-configs/x", false},
      {"/docs/.zarndb-system/x", false},
      {"/.zarndb-indexes/x", false},
      {"/.zarndb-logs", false},
      {"/.ZARNDB-system", false},
      {"/.zarndb-system/../docs", false},
      {"/.zarndb-sys", false},
      {"/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input [" + c.input + "]");
    EXPECT_EQ(is_system_path(c.input), c.expected);
  }
}

// Here a reserved segment counts at any depth, again only as a whole name; .zarndb-system is not
// one of them.
TEST(TreePaths, IsInternalPath) {
  const std::vector<FlagCase> cases = {
      {"/photos/.zarndb-indexes/name.string.idx", true},
      {"/.zarndb-logs", true},
      {"/a/.zarndb-config", true},
      {"/.zarndb-indexes", true},
      {"/a/.zarndb-logs/b/c", true},
      {"/x/../.zarndb-logs", true},
      {"/.zarndb-system/users", false},
      {"/a/.zarndb-index", false},
      {"/a/.zarndb-indexesx", false},
      {"/a/zarndb-logs", false},
      {"/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input [" + c.input + "]");
    EXPECT_EQ(is_internal_path(c.input), c.expected);
  }
}

}  // namespace
}  // namespace zarndb::tree
