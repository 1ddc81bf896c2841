/*
 * Runs two glob matchers over tables of pattern, input and expected result, then over patterns
 * chosen to be costly. glob_match_name reads the whole input as one run of characters and knows
 * classes, braces, escapes and a leading negation. glob_match_path compares slash-separated
 * segments byte by byte, and there a segment that is just two stars can span several segments or
 * none. The tables reach either matcher through run_cases, so a row means nothing without the
 * matcher named at the end of its table. The last group checks time, the number of brace
 * alternatives and nesting depth.
 */
#include "zarndb-lib/engine/tree/glob.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace zarndb::tree {
namespace {

struct GlobCase {
  std::string pattern;
  std::string input;
  bool expected;
};

// Both matchers share one signature, so the table runner takes either as a plain function pointer.
// EXPECT lets the remaining rows run after a mismatch, and the pattern and input are printed
// because every row fails at the same source line.
void run_cases(const std::vector<GlobCase>& cases, bool (*match)(std::string_view, std::string_view)) {
  for (const auto& c : cases) {
    EXPECT_EQ(match(c.pattern, c.input), c.expected) << "pattern \"" << c.pattern << "\" input \"" << c.input << "\"";
  }
}

// A star has to give up its first choice when the rest does not fit. For a*b*c on "abcbc", the
// first b and c leave "bc" over, so the second star must take "cb" for the final c to land at the
// end. Likewise *a on "banana" only matches once the star has taken "banan".
TEST(GlobName, Wildcards) {
  run_cases(
      {
          {"*.meta", ".meta", true},
          {"*.meta", "a.meta", true},
          {"*.meta", "a.metax", false},
          {"*.meta", "meta", false},
          {".zarndb-permissions", ".zarndb-permissions", true},
          {".zarndb-permissions", ".zarndb-permissionsx", false},
          {".zarndb-permissions", "x.zarndb-permissions", false},
          {"a?c", "abc", true},
          {"a?c", "ac", false},
          {"a?c", "abbc", false},
          {"?", "", false},
          {"?", "\xC3\xA9", true},  // one character, two bytes
          {"??", "\xC3\xA9", false},
          {"?", "\xFF", true},  // a stray byte is one unit
          {"\xFF", "\xFF", true},
          {"*", "", true},
          {"**", "", true},
          {"**", "anything at all", true},
          {"a**b", "axxb", true},
          {"a**b", "ab", true},
          {"a*b*c", "aXbYc", true},
          {"a*b*c", "aXbY", false},
          {"a*b*c", "abcbc", true},
          {"*a", "banana", true},
          {"*x", "banana", false},
          {"ab*", "a", false},
          {"", "", true},
          {"", "a", false},
          {"*.MD", "a.md", false},  // case-sensitive
      },
      glob_match_name);
}

// A closing bracket directly after the opener or the negation sign is a member, so []] is a class
// holding just that bracket. A dash is a range only between two members; at either end, or
// escaped, it stands for itself.
TEST(GlobName, Classes) {
  run_cases(
      {
          {"[abc]", "b", true},
          {"[abc]", "d", false},
          {"[abc]", "", false},
          {"[a-c]x", "bx", true},
          {"[a-c]x", "dx", false},
          {"[!a-c]", "d", true},
          {"[!a-c]", "b", false},
          {"[^a-c]", "b", false},
          {"[^a-c]", "z", true},
          {"[]]", "]", true},
          {"[!]]", "a", true},
          {"[!]]", "]", false},
          {"[a-]", "-", true},
          {"[-a]", "-", true},
          {"[\\]]", "]", true},
          {"[a\\-z]", "b", false},  // escaped '-' is no range
          {"[a\\-z]", "-", true},
          {"[\xC3\xA9-\xC3\xAA]", "\xC3\xAA", true},  // ranges of characters
          {"[", "[", true},                          // unclosed: an ordinary character
          {"[ab", "[ab", true},
          {"[ab", "a", false},
          {"file[0-9][0-9].txt", "file07.txt", true},
          {"file[0-9][0-9].txt", "file7.txt", false},
          {"[*]", "*", true},
          {"[*]", "a", false},
      },
      glob_match_name);
}

// Nested braces multiply out: {a,b{c,d}} gives a, bc and bd, which is why a bare "b" fails.
// Negation applies to the whole set of alternatives, not to each one, so !{a,b} rejects "b"
// although "b" differs from a. A lone ! negates the empty pattern and so accepts everything but
// the empty name.
TEST(GlobName, BracesEscapesAndNegation) {
  run_cases(
      {
          {"*.{md,txt}", "a.md", true},
          {"*.{md,txt}", "a.txt", true},
          {"*.{md,txt}", "a.rs", false},
          {"{a,b{c,d}}", "a", true},
          {"{a,b{c,d}}", "bd", true},
          {"{a,b{c,d}}", "b", false},
          {"{a,}b", "b", true},
          {"{a,}b", "ab", true},
          {"x{}y", "xy", true},
          {"{a}", "a", true},
          {"{[,]}", ",", true},  // a comma in a class does not split
          {"{a", "{a", true},     // unmatched braces are ordinary characters
          {"a}", "a}", true},
          {"\\{a,b\\}", "{a,b}", true},
          {"\\{a,b\\}", "a", false},
          {"{a\\,b,c}", "a,b", true},
          {"\\*", "*", true},
          {"\\*", "a", false},
          {"\\?", "?", true},
          {"\\?", "a", false},
          {"\\[a]", "[a]", true},
          {"a\\", "a\\", true},  // a trailing backslash is itself
          {"\\!a", "!a", true},
          {"!*.tmp", "a.txt", true},
          {"!*.tmp", "a.tmp", false},
          {"!{a,b}", "c", true},
          {"!{a,b}", "b", false},
          {"!", "", false},
          {"!", "a", true},
          {"a!", "a!", true},  // only a leading '!' negates
      },
      glob_match_name);
}

TEST(GlobPath, Segments) {
  run_cases(
      {
          {"**/*", "a.txt", true},
          {"**/*", "x/y/a.txt", true},
          {"**/*", "", false},
          {"*.md", "notes.md", true},
          {"*.md", "x/notes.md", false},
          {"docs/**", "docs", true},
          {"docs/**", "docs/a", true},
          {"docs/**", "docs/a/b", true},
          {"docs/**", "doc", false},
          {"docs/**", "other/docs", false},
          {"report-??.pdf", "report-07.pdf", true},
          {"report-??.pdf", "report-7.pdf", false},
          {"**", "", true},
          {"", "/", true},
          {"", "", true},
          {"", "a", false},
          {"*", "", false},
          {"*", "a/b", false},  // '*' never crosses a slash
          {"a?b", "a/b", false},
          {"?", "\xC3\xA9", false},  // one byte
          {"/a//b/", "a/b", true},  // empty pieces are dropped
          {"a/b", "/a/b/", true},
          {"a/**/b", "a/b", true},
          {"a/**/b", "a/x/y/b", true},
          {"a/**/b", "a/x/y/c", false},
          {"**/b/**", "b", true},
          {"**/b/**", "x/b/y/z", true},
          {"**/b/**", "x/c/y", false},
          {"**/**", "a/b", true},
          {"a**b", "axyb", true},
          {"a**b", "ax/yb", false},
          {"***", "abc", true},
          {"*/*", "a", false},
          {"*/*", "a/b", true},
          {"[ab]", "a", false},  // no classes in path globs
          {"[ab]", "[ab]", true},
          {".zarndb-permissions", "x/.zarndb-permissions", false},
          {"**/.zarndb-permissions", "x/.zarndb-permissions", true},
      },
      glob_match_path);
}

// A backtracking matcher takes exponential time on these.
TEST(GlobBounds, PathologicalPatternsFinishFast) {
  // A steady clock, so that a change of the system time during the run cannot distort the measured
  // duration.
  const auto start = std::chrono::steady_clock::now();

  const std::string many_a(100000, 'a');
  // Eight stars over 100000 equal letters, and the b that would end the match is absent, so trying
  // every split of the input would never finish in practice.
  EXPECT_FALSE(glob_match_name("a*a*a*a*a*a*a*a*b", many_a));
  EXPECT_TRUE(glob_match_name("a*a*a*a*a*a*a*a*a", many_a));
  std::string stars;
  for (int i = 0; i < 40; ++i) stars += "*a";
  EXPECT_FALSE(glob_match_name(stars + "b", std::string(5000, 'a')));
  EXPECT_FALSE(glob_match_path("a*a*a*a*a*a*a*a*b", many_a));

  // The same trap at segment level: 2000 segments named a against 40 pairs of a spanning wildcard
  // and a. The trailing slash adds no segment, so the pattern ending in a can match and the one
  // ending in b cannot.
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "a/";
  std::string globs;
  for (int i = 0; i < 40; ++i) globs += "**/a/";
  EXPECT_FALSE(glob_match_path(globs + "b", deep));
  EXPECT_TRUE(glob_match_path(globs + "a", deep));

  // One limit covers all the calls above together. It is checked after they return, so it reports
  // a slow matcher but does not interrupt one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(GlobBounds, BraceAlternativesAreCapped) {
  // 2^10 = 1024 alternatives are expanded; 2^11 are refused and match nothing,
  // negated or not.
  std::string ten, eleven;
  for (int i = 0; i < 10; ++i) ten += "{a,b}";
  eleven = ten + "{a,b}";
  EXPECT_TRUE(glob_match_name(ten, "abababbbba"));
  EXPECT_FALSE(glob_match_name(ten, "abababbbbc"));
  // Eleven letters, each a or b, would match if the pattern were expanded; false here shows the
  // refusal.
  EXPECT_FALSE(glob_match_name(eleven, "abababbbbaa"));
  // "x" is none of the alternatives, so simply inverting a failed match would give true. The
  // refusal has to win over the negation.
  EXPECT_FALSE(glob_match_name("!" + eleven, "x"));

  // A single group with 2001 alternatives, the numbers 0 to 1999 and x. The cap therefore holds
  // for a wide list as well as for a product of small groups, even though x is listed.
  std::string wide = "{";
  for (int i = 0; i < 2000; ++i) wide += std::to_string(i) + ",";
  wide += "x}";
  EXPECT_FALSE(glob_match_name(wide, "x"));
}

TEST(GlobBounds, DeepOrUnclosedBracketsDoNotRecurse) {
  // Nesting deeper than the expander allows is refused.
  const std::string nested = std::string(100, '{') + "a" + std::string(100, '}');
  EXPECT_FALSE(glob_match_name(nested, "a"));
  const std::string shallow = std::string(8, '{') + "a" + std::string(8, '}');
  EXPECT_TRUE(glob_match_name(shallow, "a"));
  // Unmatched openers are plain characters, however many.
  const std::string opens(200000, '{');
  // With 200000 openers, recursing once per opener could exhaust the stack, and searching the rest
  // of the pattern for each one's closer would take quadratic time.
  EXPECT_TRUE(glob_match_name(opens, opens));
  const std::string brackets(200000, '[');
  EXPECT_TRUE(glob_match_name(brackets, brackets));
}

}  // namespace
}  // namespace zarndb::tree
