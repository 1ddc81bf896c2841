/*
 * Covers access rules for keys, from JSON text to the final yes or no. A rule pairs a path glob
 * with an eight-character flags string that has one fixed position per letter of "crudlify" and
 * "-" for a letter not granted. Parsing and validation give back an error text that is compared
 * word for word. In rules_permit the first rule whose glob matches decides by its flags; with no
 * match, r and l still pass on directories that lead to a rule.
 */
#include "zarndb-lib/engine/system/api_key_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace zarndb::system {
namespace {

// Builds rules without any validation, so a test can also hold rules that would be refused, such
// as the empty glob in FirstFailureWins.
std::vector<KeyRule> rules_of(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<KeyRule> out;
  for (const auto& [glob, permitted] : list) out.push_back(KeyRule{glob, permitted});
  return out;
}

// --- input form ---

TEST(ParseKeyRules, SubtreeRuleParses) {
  auto rules = parse_key_rules(R"([{"/docs/**":"-r--l---"}])");
  ASSERT_TRUE(rules.has_value()) << rules.error();
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0], (KeyRule{"/docs/**", "-r--l---"}));
}

TEST(ParseKeyRules, KeepsArrayOrder) {
  // The globs stand out of alphabetical order, so sorting them would fail here. The order has to
  // survive because rules_permit lets the first match decide.
  auto rules = parse_key_rules(R"([{"/b/**":"-r------"},{"/a/**":"crudlify"}])");
  ASSERT_TRUE(rules.has_value()) << rules.error();
  EXPECT_EQ(*rules, rules_of({{"/b/**", "-r------"}, {"/a/**", "crudlify"}}));
}

TEST(ParseKeyRules, EmptyArrayIsEmptyList) {
  auto rules = parse_key_rules("[]");
  ASSERT_TRUE(rules.has_value());
  EXPECT_TRUE(rules->empty());
}

TEST(ParseKeyRules, RefusalMessages) {
  struct Case {
    const char* input;
    const char* message;
  };
  // Broken JSON and a value that is not an array share one message. Indexes count from 0, and one
  // bad element refuses the whole input: the 7 after a good rule gives index 1. Flag errors carry
  // the validator's own text behind the index prefix.
  const Case cases[] = {
      {R"({"/docs/**":"-r--l---"})", "Rules must be a JSON array"},
      {R"("/docs/**")", "Rules must be a JSON array"},
      {"not json", "Rules must be a JSON array"},
      {R"([{"/a/**":"-r------"}, 7])", "Rule at index 1 must be a JSON object"},
      {R"([["/a/**","-r------"]])", "Rule at index 0 must be a JSON object"},
      {R"([{"/docs/**":"-r--l---","/x/**":"-r--l---"}])",
       "Rule at index 0 must have exactly one key (the glob pattern), found 2"},
      {R"([{}])", "Rule at index 0 must have exactly one key (the glob pattern), found 0"},
      // A repeated name is still two members as written.
      {R"([{"/a/**":"-r------","/a/**":"crudlify"}])",
       "Rule at index 0 must have exactly one key (the glob pattern), found 2"},
      {R"([{"":"-r------"}])", "Rule at index 0 has an empty glob pattern"},
      {R"([{"/a/**":1}])", "Rule at index 0: flags value must be a string"},
      {R"([{"/a/**":null}])", "Rule at index 0: flags value must be a string"},
      {R"([{"/a/**":"-r------"},{"/b/**":"CRUDLIFY"}])",
       "Rule at index 1: Invalid character 'C' at position 0: expected 'c' or '-'"},
      {R"([{"/a/**":"crudlif"}])", "Rule at index 0: Flags string must be exactly 8 characters, got 7"},
  };
  for (const Case& c : cases) {
    auto rules = parse_key_rules(c.input);
    ASSERT_FALSE(rules.has_value()) << c.input;
    EXPECT_EQ(rules.error(), c.message) << c.input;
  }
}

TEST(ParseKeyRules, NestedObjectsDoNotCountAsMembers) {
  // The outer object has one member, so the count check passes and the refusal comes from the type
  // of its value.
  auto rules = parse_key_rules(R"([{"/a/**":{"x":1,"y":2}}])");
  ASSERT_FALSE(rules.has_value());
  EXPECT_EQ(rules.error(), "Rule at index 0: flags value must be a string");
}

// --- validation ---

TEST(ValidateRuleFlags, Table) {
  struct Case {
    std::string flags;
    const char* message;  // nullptr: valid
  };
  // Length is counted in bytes, positions in characters. The scan stops at the first mismatch:
  // "rcudlify" is wrong at 0 and 1, and 0 is reported. The literal after \xFF is split because a
  // hex escape takes in the hex digits that follow, so the d of "dlify" would become part of it.
  const Case cases[] = {
      {"crudlify", nullptr},
      {"--------", nullptr},
      {"-r--l---", nullptr},
      {"CRUDLIFY", "Invalid character 'C' at position 0: expected 'c' or '-'"},
      {"crudlif", "Flags string must be exactly 8 characters, got 7"},
      {"crudlifyx", "Flags string must be exactly 8 characters, got 9"},
      {"", "Flags string must be exactly 8 characters, got 0"},
      {"rcudlify", "Invalid character 'r' at position 0: expected 'c' or '-'"},
      {"cru.lify", "Invalid character '.' at position 3: expected 'd' or '-'"},
      // Eight bytes, seven characters: the two-byte character is position 2.
      {"cr\xC3\xA9" "lify", "Invalid character '\xC3\xA9' at position 2: expected 'u' or '-'"},
      // A stray byte is reported as the replacement character.
      {"cr\xFF" "dlify", "Invalid character '\xEF\xBF\xBD' at position 2: expected 'u' or '-'"},
  };
  for (const Case& c : cases) {
    auto ok = validate_rule_flags(c.flags);
    if (c.message == nullptr) {
      EXPECT_TRUE(ok.has_value()) << c.flags << ": " << ok.error();
    } else {
      ASSERT_FALSE(ok.has_value()) << c.flags;
      EXPECT_EQ(ok.error(), c.message);
    }
  }
}

TEST(MakeKeyRule, GlobLengthAndOrderOfChecks) {
  EXPECT_TRUE(make_key_rule(std::string(1024, 'a'), "-r------").has_value());
  auto too_long = make_key_rule(std::string(1025, 'a'), "-r------");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), "Glob pattern too long: 1025 chars (max 1024)");

  // Both arguments are bad; the glob is checked first, so its error is the one returned.
  auto empty = make_key_rule("", "bad");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "Rule glob pattern cannot be empty");

  auto flags = make_key_rule("/a/**", "bad");
  ASSERT_FALSE(flags.has_value());
  EXPECT_EQ(flags.error(), "Flags string must be exactly 8 characters, got 3");
}

TEST(ValidateKeyRules, FirstFailureWins) {
  EXPECT_TRUE(validate_key_rules({}).has_value());
  // The second and third rules are both bad. The second one's glob error comes back, without the
  // "Rule at index" prefix that parse_key_rules adds.
  auto bad = validate_key_rules(rules_of({{"/a/**", "-r------"}, {"", "x"}, {"/b", "nope"}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Rule glob pattern cannot be empty");
}

TEST(RulePermits, Table) {
  // A letter is granted when it stands at its own place, so r needs position 1. Characters outside
  // "crudlify", R included, have no place and are refused.
  EXPECT_TRUE(rule_permits("-r------", 'r'));
  EXPECT_FALSE(rule_permits("-r------", 'c'));
  EXPECT_FALSE(rule_permits("-r------", 'x'));
  EXPECT_FALSE(rule_permits("-r------", 'R'));
  EXPECT_TRUE(rule_permits("crudlify", 'y'));
  EXPECT_TRUE(rule_permits("crudlify", 'f'));
  EXPECT_FALSE(rule_permits("crud", 'y'));  // shorter text: no character there
  EXPECT_FALSE(rule_permits("", 'c'));
}

TEST(RuleBase, Table) {
  EXPECT_EQ(rule_base("/docs/**"), "/docs");
  EXPECT_EQ(rule_base("/docs/"), "/docs");
  EXPECT_EQ(rule_base("/docs"), "/docs");
  // A trailing "**" is cut off with its slash, but a segment that mixes a star with text stays as
  // literal text. That makes "/docs" an ancestor of this base for navigation.
  EXPECT_EQ(rule_base("/docs/*.txt"), "/docs/*.txt");
  EXPECT_EQ(rule_base("/docs/**/"), "/docs");
  EXPECT_EQ(rule_base("/docs/****"), "/docs");
  EXPECT_EQ(rule_base("/**"), "");
  EXPECT_EQ(rule_base("**"), "");
}

// --- the glob matcher ---

TEST(KeyGlob, Table) {
  struct Case {
    const char* glob;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      // ** spans whole segments, none included; a trailing "/" is not significant.
      {"/docs/**", "/docs/a/b", true},
      {"/docs/**", "/docs/a", true},
      {"/docs/**", "/docs", true},
      {"/docs/**", "/docs/", true},
      {"/docs/**", "/doc", false},
      {"/docs/**", "/docsx/a", false},
      {"/docs/**", "/other/docs/a", false},
      {"/a/**/z", "/a/z", true},
      {"/a/**/z", "/a/b/c/z", true},
      {"/a/**/z", "/a/b/c/y", false},
      {"**", "/", true},
      {"**", "/any/thing", true},
      {"**/x.txt", "/a/b/x.txt", true},
      {"/", "/", true},
      {"/", "/a", false},
      {"/docs/", "/docs", true},
      // * stays within one segment.
      {"/docs/*", "/docs/a", true},
      {"/docs/*", "/docs/a/b", false},
      {"/docs/*.txt", "/docs/a.txt", true},
      {"/docs/*.txt", "/docs/sub/a.txt", false},
      {"/docs/*.txt", "/docs/a.txt.bak", false},
      {"/a*b*c", "/aXbYc", true},
      {"/a*b*c", "/aXbY", false},
      {"/a**b", "/aXYb", true},  // ** inside a segment is a star
      {"/a**b", "/aX/Yb", false},
      // ? is one character, never "/", counted in code points.
      {"/a?c", "/abc", true},
      {"/a?c", "/a/c", false},
      {"/a?c", "/ac", false},
      {"/a?c", "/a\xC3\xA9" "c", true},
      // Sets and ranges.
      {"/[abc].txt", "/b.txt", true},
      {"/[abc].txt", "/d.txt", false},
      {"/[a-c]x", "/bx", true},
      {"/[!a-c]x", "/bx", false},
      {"/[^a-c]x", "/dx", true},
      {"/[]]x", "/]x", true},
      {"/[a-]x", "/-x", true},
      {"/[\xC3\xA0-\xC3\xBF]", "/\xC3\xA9", true},
      {"/[ab", "/[ab", true},  // unclosed: literal
      {"/[a/b]", "/[a/b]", true},  // a set never spans a separator
      // Braces, nested, with slashes inside.
      {"/{a,b}/x", "/b/x", true},
      {"/{a,b}/x", "/c/x", false},
      {"/{a,b{c,d}}", "/bd", true},
      {"/{a,b{c,d}}", "/b", false},
      {"/{docs/public,pub}/**", "/docs/public/x", true},
      {"/{docs/public,pub}/**", "/docs/private/x", false},
      {"/{a,b", "/{a,b", true},  // unclosed: literal
      {"/{a\\,b,c}", "/a,b", true},
      // Escapes; "\" is never a separator.
      {"/a\\*b", "/a*b", true},
      {"/a\\*b", "/aXb", false},
      {"/a\\?", "/a?", true},
      {"/a\\b", "/ab", true},
      {"/a\\/b", "/a/b", true},
      {"/a\\b", "/a/b", false},
      {"/a/b", "/a\\b", false},
      {"/a*", "/a\\b", true},
      // A leading ! negates.
      {"!/secret/**", "/secret/x", false},
      {"!/secret/**", "/public/x", true},
      {"!/secret/**", "/secret", false},
  };
  for (const Case& c : cases) EXPECT_EQ(key_glob_matches(c.glob, c.path), c.match) << c.glob << " vs " << c.path;
}

TEST(KeyGlob, BoundedOnHostilePatterns) {
  // Backtracking blow-up shapes finish quickly.
  std::string stars = "/";
  // A hundred stars face a thousand letters a, and the final b is missing from the path. The
  // mismatch shows up last, so trying each way to share out the letters would take far too long.
  for (int i = 0; i < 100; ++i) stars += "*a";
  stars += "*b";
  std::string path = "/" + std::string(1000, 'a');
  std::string deep = "";
  // The same shape with whole segments: 200 "**" can split 500 segments in countless ways, and
  // none ends in z.
  for (int i = 0; i < 200; ++i) deep += "/**";
  deep += "/z";
  std::string deep_path;
  for (int i = 0; i < 500; ++i) deep_path += "/a";

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(key_glob_matches(stars, path));
  EXPECT_FALSE(key_glob_matches(deep, deep_path));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Too many alternatives matches nothing, even negated.
  std::string braces = "/";
  // Ten pairs expand to 2^10 = 1024 alternatives. "/aaaaaaaaaa" is one of them, so the refusal
  // comes from the bound and not from the text.
  for (int i = 0; i < 10; ++i) braces += "{a,b}";
  EXPECT_FALSE(key_glob_matches(braces, "/aaaaaaaaaa"));
  // Plain negation would turn this failed match into true, and a glob that was never fully
  // evaluated would then grant access.
  EXPECT_FALSE(key_glob_matches("!" + braces, "/zzz"));
  // 2^8 = 256 alternatives is still within bounds.
  std::string eight = "/";
  for (int i = 0; i < 8; ++i) eight += "{a,b}";
  EXPECT_TRUE(key_glob_matches(eight, "/abababab"));
  EXPECT_FALSE(key_glob_matches(std::string(kMaxGlobBytes + 1, '*'), "/a"));
}

// --- navigation and evaluation ---

TEST(PathLeadsToRule, StrictAncestorsOfTheBaseOnly) {
  // The base is "/docs", so "/" leads there, and an empty path counts as "/". "/docs" itself is no
  // strict ancestor, and "/doc" shares letters with the base but not a whole segment.
  const auto rules = rules_of({{"/docs/**", "-r--l---"}});
  struct Case {
    const char* path;
    bool leads;
  };
  const Case cases[] = {
      {"/", true},     {"", true},         {"/docs", false}, {"/docs/", false},
      {"/doc", false}, {"/other", false}, {"/docs/a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(path_leads_to_rule(rules, c.path), c.leads) << c.path;

  const auto deep = rules_of({{"/a/b/c/**", "-r------"}});
  EXPECT_TRUE(path_leads_to_rule(deep, "/a"));
  EXPECT_TRUE(path_leads_to_rule(deep, "/a/b/"));
  EXPECT_FALSE(path_leads_to_rule(deep, "/a/b/c"));
  EXPECT_FALSE(path_leads_to_rule(deep, "/a/bc"));
}

TEST(PathLeadsToRule, NeverThroughARuleThatPermitsNothing) {
  // Offering "/docs" on account of a rule that refuses everything would hint at the secret
  // directory. A direct match on such a rule does not count either.
  const auto rules = rules_of({{"/docs/secret/**", "--------"}});
  EXPECT_FALSE(path_leads_to_rule(rules, "/"));
  EXPECT_FALSE(path_leads_to_rule(rules, "/docs"));
  EXPECT_FALSE(rules_match_or_lead_to(rules, "/docs"));
  EXPECT_FALSE(rules_match_or_lead_to(rules, "/docs/secret/x"));
}

TEST(PathLeadsToRule, MatchAllGlobIsIgnored) {
  // A "**" glob matches these paths, yet neither function counts it, because its base is empty and
  // points to no directory.
  const auto rules = rules_of({{"**", "crudlify"}});
  for (const char* p : {"/", "/a", "/a/b/"}) {
    EXPECT_FALSE(path_leads_to_rule(rules, p)) << p;
    EXPECT_FALSE(rules_match_or_lead_to(rules, p)) << p;
  }
  EXPECT_FALSE(path_leads_to_rule({}, "/"));
}

TEST(RulesMatchOrLeadTo, MatchOrWayThere) {
  const auto rules = rules_of({{"/docs/*.txt", "-r------"}});
  EXPECT_TRUE(rules_match_or_lead_to(rules, "/docs/a.txt"));
  EXPECT_TRUE(rules_match_or_lead_to(rules, "/docs"));  // on the way to the literal base
  EXPECT_TRUE(rules_match_or_lead_to(rules, "/"));
  EXPECT_FALSE(rules_match_or_lead_to(rules, "/docs/a.md"));
  EXPECT_FALSE(rules_match_or_lead_to(rules, "/other"));
}

TEST(RulesPermit, SubtreeKey) {
  const auto rules = rules_of({{"/docs/**", "-r--l---"}});
  struct Case {
    const char* path;
    char letter;
    bool allowed;
  };
  // Under the matched rule r passes on "/docs/a.txt" while u and d fail. "/" matches no rule; r
  // and l pass there because it leads to "/docs", and c does not.
  const Case cases[] = {
      {"/", 'r', true},           {"/", 'l', true},           {"/docs/", 'l', true},
      {"/docs", 'r', true},       {"/docs/a.txt", 'r', true}, {"/docs/a.txt", 'u', false},
      {"/docs/a/b/", 'l', true},  {"/other.txt", 'r', false}, {"/", 'c', false},
      {"/docs/a.txt", 'd', false},
  };
  for (const Case& c : cases) EXPECT_EQ(rules_permit(rules, c.path, c.letter), c.allowed) << c.path << " " << c.letter;
}

TEST(RulesPermit, FirstMatchDecides) {
  // The narrow refusal stands ahead of the broad grant: "/docs/secret/x" stops at the first rule,
  // "/docs/x" goes on to the second.
  const auto deny_first = rules_of({{"/docs/secret/**", "--------"}, {"/docs/**", "-r--l---"}});
  EXPECT_FALSE(rules_permit(deny_first, "/docs/secret/x", 'r'));
  EXPECT_TRUE(rules_permit(deny_first, "/docs/x", 'r'));
  // The refused subtree cannot be listed or read through the navigation pass.
  EXPECT_FALSE(rules_permit(deny_first, "/docs/secret/", 'l'));
  EXPECT_FALSE(rules_permit(deny_first, "/docs/secret", 'r'));
  EXPECT_TRUE(rules_permit(deny_first, "/docs/", 'l'));

  // With the order reversed the broad rule matches first, and the refusal behind it is not
  // reached.
  const auto allow_first = rules_of({{"/docs/**", "-r--l---"}, {"/docs/secret/**", "--------"}});
  EXPECT_TRUE(rules_permit(allow_first, "/docs/secret/x", 'r'));
  EXPECT_TRUE(rules_permit(allow_first, "/docs/x", 'r'));
}

TEST(RulesPermit, NavigationPassOnlyForReadAndList) {
  // The rule grants all eight letters, but "/a" lies above its base and is not matched, so d fails
  // there.
  const auto rules = rules_of({{"/a/b/**", "crudlify"}});
  EXPECT_TRUE(rules_permit(rules, "/a", 'r'));
  EXPECT_TRUE(rules_permit(rules, "/a/", 'l'));
  EXPECT_FALSE(rules_permit(rules, "/a", 'd'));
  EXPECT_FALSE(rules_permit(rules, "/a/x", 'c'));
  EXPECT_TRUE(rules_permit(rules, "/a/b/x", 'c'));
}

TEST(RulesPermit, NoMatchRefuses) {
  EXPECT_FALSE(rules_permit(rules_of({{"/a/*.txt", "crudlify"}}), "/b/c.txt", 'u'));
  EXPECT_FALSE(rules_permit(rules_of({{"/a/*.txt", "crudlify"}}), "/a/c.md", 'r'));
}

}  // namespace
}  // namespace zarndb::system
