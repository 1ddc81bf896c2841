/*
 * Checks and parses lists of rules that pair a path glob with a string of permission flags, and
 * decides whether a path and a letter are permitted. The first rule in list order whose glob
 * matches decides, except that read and list are also granted on the ancestors of a rule's base
 * path. To match, a glob has its braces expanded, each alternative is compiled into segments of
 * tokens, and these are compared with the path split at "/". Text is compared by decoded
 * character, not by byte. No state is kept between calls, so globs are compiled again for each
 * match.
 */
#include "zarndb-lib/engine/system/api_key_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "zarndb-lib/core/utf8.h"

namespace zarndb::system {

namespace {

// A letter's index here is its position in a flags string: 'c' is 0, 'r' is 1, 'u' is 2.
// Validation and rule_permits both rely on this order, so changing it changes the meaning of
// existing flags.
constexpr std::string_view kLetters = "crudlify";

// --- UTF-8 ---

// Length of the character starting at s[i]: its sequence when well formed,
// else 1 (a stray byte counts as one character of its own).
std::size_t char_length(std::string_view s, std::size_t i) {
  // The fallback to 1 also guarantees that loops stepping by this length move forward on malformed
  // text.
  const core::Utf8Step step = core::decode_utf8_at(s, i);
  return step.ok() ? step.length : 1;
}

// Stray bytes map into a private range, so they match only themselves.
constexpr char32_t kStrayByteBase = 0x110000;

// The character of `len` bytes (from char_length) at s[i].
char32_t decode_char(std::string_view s, std::size_t i, std::size_t len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // A one-byte character of 0x80 or more can only be a stray byte, as a well-formed sequence
  // starting there is longer. Its value lies above U+10FFFF, so no real character equals it.
  if (len == 1) return b0 < 0x80 ? char32_t(b0) : kStrayByteBase + b0;
  return core::decode_utf8_at(s, i).value;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = char_length(s, i);
    out.push_back(decode_char(s, i, len));
    i += len;
  }
  return out;
}

// The character at character position `pos`, as its bytes; empty when the
// text is shorter.
std::string_view char_at(std::string_view s, std::size_t pos) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < s.size(); ++n) {
    const std::size_t len = char_length(s, i);
    if (n == pos) return s.substr(i, len);
    i += len;
  }
  return {};
}

// A character for a message: invalid bytes shown as U+FFFD, so that the
// message stays valid UTF-8.
std::string printable(std::string_view ch) {
  if (ch.size() == 1 && static_cast<unsigned char>(ch[0]) >= 0x80) return "\xEF\xBF\xBD";
  return std::string(ch);
}

// --- glob compilation ---

struct Token {
  // Only Literal uses ch, and only Set uses ranges and negated. Star has no single-character
  // meaning: segment_matches handles it before calling matches, which returns false for it.
  enum class Kind : std::uint8_t { Literal, AnyChar, Star, Set };
  Kind kind = Kind::Literal;
  char32_t ch = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  bool matches(char32_t c) const {
    switch (kind) {
      case Kind::Literal:
        return c == ch;
      case Kind::AnyChar:
        return true;
      case Kind::Set: {
        bool in = false;
        for (const auto& [lo, hi] : ranges)
          if (c >= lo && c <= hi) in = true;
        return in != negated;
      }
      case Kind::Star:
        break;
    }
    return false;
  }
};

// A globstar segment has no tokens and consumes zero or more whole path segments. A segment with
// neither globstar nor tokens matches only an empty path segment, such as the one before a leading
// "/".
struct Segment {
  bool globstar = false;
  std::vector<Token> tokens;
};

// Index of the ']' closing the bracket expression opened at s[open], or npos.
std::size_t bracket_end(std::string_view s, std::size_t open) {
  // In "[!]a]" the first ']' is a member and the result is index 4. Since at least one member must
  // come before the closing bracket, "[]" and "[!]" count as unclosed, and callers then treat the
  // '[' as an ordinary character.
  std::size_t i = open + 1;
  if (i < s.size() && (s[i] == '!' || s[i] == '^')) ++i;
  if (i < s.size() && s[i] == ']') ++i;  // a ']' first is a member
  while (i < s.size()) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      i += 2;
      continue;
    }
    if (s[i] == ']') return i;
    ++i;
  }
  return std::string_view::npos;
}

// One member of a set at s[i], escapes resolved; advances i.
char32_t set_member(std::string_view s, std::size_t& i) {
  if (s[i] == '\\' && i + 1 < s.size()) ++i;
  const std::size_t len = char_length(s, i);
  const char32_t c = decode_char(s, i, len);
  i += len;
  return c;
}

Token compile_set(std::string_view s, std::size_t open, std::size_t close) {
  Token t;
  t.kind = Token::Kind::Set;
  std::size_t i = open + 1;
  // Reading s[i] is in bounds because bracket_end never returns a close directly after the opening
  // bracket.
  if (s[i] == '!' || s[i] == '^') {
    t.negated = true;
    ++i;
  }
  bool first = true;
  while (i < close) {
    const char32_t lo = (first && s[i] == ']') ? (++i, U']') : set_member(s, i);
    first = false;
    // A '-' directly before the closing bracket is a member, not a range: "[a-]" matches 'a' or
    // '-'.
    if (i + 1 < close && s[i] == '-') {
      ++i;
      const char32_t hi = set_member(s, i);
      // A reversed range adds nothing, so "[b-a]" matches no character and "[!b-a]" matches any.
      if (lo <= hi) t.ranges.emplace_back(lo, hi);
      continue;
    }
    t.ranges.emplace_back(lo, lo);
  }
  return t;
}

// One segment's text (braces already expanded) into tokens.
Segment compile_segment(std::string_view s) {
  Segment seg;
  if (s == "**") {
    seg.globstar = true;
    return seg;
  }
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    Token t;
    // The whole character after the backslash becomes a literal, even if it takes several bytes. A
    // backslash at the very end has nothing to escape and stands for itself.
    if (c == '\\' && i + 1 < s.size()) {
      const std::size_t len = char_length(s, i + 1);
      t.ch = decode_char(s, i + 1, len);
      i += 1 + len;
    } else if (c == '*') {
      while (i < s.size() && s[i] == '*') ++i;  // "a**b" within a segment is one star
      t.kind = Token::Kind::Star;
    } else if (c == '?') {
      t.kind = Token::Kind::AnyChar;
      ++i;
    } else if (c == '[' && bracket_end(s, i) != std::string_view::npos) {
      const std::size_t close = bracket_end(s, i);
      t = compile_set(s, i, close);
      i = close + 1;
    } else {
      const std::size_t len = char_length(s, i);
      t.ch = decode_char(s, i, len);
      i += len;
    }
    seg.tokens.push_back(std::move(t));
  }
  return seg;
}

// Splits at every "/" (an escaped one too) into segments.
std::vector<Segment> compile_alternative(std::string_view s) {
  std::vector<Segment> out;
  std::string piece;
  // The loop runs one step past the last byte so that the final piece is compiled too. "/a" gives
  // an empty segment and "a", the same shape path_segments gives the path.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/') {
      out.push_back(compile_segment(piece));
      piece.clear();
      continue;
    }
    if (s[i] == '\\' && i + 1 < s.size()) {
      if (s[i + 1] == '/') continue;  // the slash itself separates
      // The backslash is kept with its character because compile_segment resolves escapes later;
      // without it, an escaped '*' would turn into a wildcard.
      piece += s[i];
      piece += s[++i];
      continue;
    }
    if (s[i] == '[') {
      if (const std::size_t close = bracket_end(s, i); close != std::string_view::npos) {
        // A set never holds a separator: a "/" inside ends the segment.
        const std::string_view body = s.substr(i, close - i + 1);
        // For "[a/b]" the bracket is copied as plain text and the slash splits, giving "[a" and
        // "b]", whose brackets are then literals.
        if (body.find('/') == std::string_view::npos) {
          piece += body;
          i = close;
          continue;
        }
      }
    }
    piece += s[i];
  }
  return out;
}

// --- brace expansion ---

struct BraceGroup {
  std::size_t open = 0;
  std::size_t close = 0;
  // These views point into the text given to first_brace_group, which must outlive the group.
  std::vector<std::string_view> alternatives;
};

// The first brace group of `s` with its matching '}', split at its top-level
// commas; nullopt when there is none. Escapes and bracket sets are skipped.
std::optional<BraceGroup> first_brace_group(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == '[') {
      if (const std::size_t close = bracket_end(s, i); close != std::string_view::npos) i = close;
      continue;
    }
    if (s[i] != '{') continue;
    BraceGroup g;
    g.open = i;
    int depth = 0;
    std::size_t piece = i + 1;
    for (std::size_t j = i + 1; j < s.size(); ++j) {
      const char c = s[j];
      if (c == '\\') {
        ++j;
      } else if (c == '[') {
        if (const std::size_t close = bracket_end(s, j); close != std::string_view::npos) j = close;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}') {
        // Only a '}' at depth 0 closes the group. "{a,{b,c}}" yields the alternatives "a" and
        // "{b,c}", and the inner group is left to a later expansion.
        if (depth == 0) {
          g.alternatives.push_back(s.substr(piece, j - piece));
          g.close = j;
          return g;
        }
        --depth;
      } else if (c == ',' && depth == 0) {
        g.alternatives.push_back(s.substr(piece, j - piece));
        piece = j + 1;
      }
    }
    return std::nullopt;  // unclosed: the rest has no group either
  }
  return std::nullopt;
}

// Brace groups expanded one inside the other along one expansion.
constexpr std::size_t kMaxBraceGroups = 64;

// Appends every expansion of `s` to `out`; false once more than
// kMaxGlobAlternatives would result.
bool expand_braces(std::string_view s, std::vector<std::string>& out, std::size_t depth = 0) {
  // Replaces the first group by each alternative in turn and recurses on the result until no group
  // is left: "{a,b}{c,d}" gives ac, ad, bc, bd. On false, out may already hold some expansions, so
  // the caller must discard it.
  const std::optional<BraceGroup> g = first_brace_group(s);
  if (!g) {
    if (out.size() >= kMaxGlobAlternatives) return false;
    out.emplace_back(s);
    return true;
  }
  // The limit on results is tested only when an expansion is finished, so it does not bound a
  // chain of one-alternative groups such as "{a}{a}". This one bounds the recursion.
  if (depth >= kMaxBraceGroups) return false;
  const std::string_view prefix = s.substr(0, g->open);
  const std::string_view suffix = s.substr(g->close + 1);
  for (std::string_view alt : g->alternatives) {
    std::string next;
    next.reserve(prefix.size() + alt.size() + suffix.size());
    next.append(prefix).append(alt).append(suffix);
    if (!expand_braces(next, out, depth + 1)) return false;
  }
  return true;
}

// --- matching ---

bool segment_matches(const std::vector<Token>& tokens, const std::u32string& text) {
  // On a mismatch only the latest star is retried, taking one more character each time, which
  // avoids recursion. For "*ab" against "aab", the star first takes nothing, 'b' fails on the
  // second 'a', and the retry with one character taken succeeds.
  std::size_t p = 0, s = 0;
  std::size_t star_p = std::string::npos, star_s = 0;
  while (s < text.size()) {
    if (p < tokens.size() && tokens[p].kind == Token::Kind::Star) {
      star_p = p++;
      star_s = s;
      continue;
    }
    if (p < tokens.size() && tokens[p].matches(text[s])) {
      ++p;
      ++s;
      continue;
    }
    if (star_p == std::string::npos) return false;
    p = star_p + 1;
    s = ++star_s;
  }
  while (p < tokens.size() && tokens[p].kind == Token::Kind::Star) ++p;
  // Tokens left over after trailing stars are skipped still need text, so the match fails.
  return p == tokens.size();
}

// Whole-path match of compiled segments: reach[i][j] = the first i pattern
// segments can consume the first j path segments.
bool segments_match(const std::vector<Segment>& pattern, const std::vector<std::u32string>& path) {
  const std::size_t cols = path.size() + 1;
  // Each row depends only on the one before, so two rows that are swapped replace the full table.
  std::vector<char> reach(cols, 0), next(cols, 0);
  reach[0] = 1;
  for (const Segment& seg : pattern) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    if (seg.globstar) {
      bool on = false;
      for (std::size_t j = 0; j < cols; ++j) {
        on = on || reach[j];
        next[j] = on;
        any = any || on;
      }
    } else {
      for (std::size_t j = 0; j + 1 < cols; ++j) {
        if (reach[j] && segment_matches(seg.tokens, path[j])) {
          next[j + 1] = 1;
          any = true;
        }
      }
    }
    if (!any) return false;
    reach.swap(next);
  }
  return reach[cols - 1] != 0;
}

// Trailing "/" dropped, the root kept as "/".
std::string_view without_trailing_slash(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::vector<std::u32string> path_segments(std::string_view path) {
  std::vector<std::u32string> out;
  // Two empty segments are also what compile_alternative makes of "/", so the glob "/" matches the
  // root.
  if (path == "/") return {std::u32string(), std::u32string()};
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      out.push_back(decode(path.substr(start, i - start)));
      start = i + 1;
    }
  }
  return out;
}

bool permits_nothing(const KeyRule& rule) {
  return std::all_of(rule.permitted.begin(), rule.permitted.end(), [](char c) { return c == '-'; });
}

// The strict-ancestor test of one rule, with p the path less trailing "/".
bool leads_to(const KeyRule& rule, std::string_view p) {
  // A rule whose flags are all '-' must not open the way to its own path, so it has no ancestors
  // here.
  if (rule.glob == kMatchAllGlob || permits_nothing(rule)) return false;
  const std::string_view base = rule_base(rule.glob);
  // The '/' test keeps the match on a segment boundary. With base "/docs/reports", "/docs" leads
  // to the rule but "/doc" does not, and neither does "/docs/reports" itself. The root arrives as
  // an empty p and passes through the leading slash.
  return base.size() > p.size() && base.starts_with(p) && base[p.size()] == '/';
}

// Unlike without_trailing_slash, this turns the root into an empty string, which the prefix test
// in leads_to needs.
std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

// --- validation ---

std::expected<void, RuleMessage> validate_rule_flags(std::string_view permitted) {
  // The length is counted in bytes, while pos below counts characters, so the position reported
  // stays right after a multi-byte character.
  if (permitted.size() != kRuleFlagsBytes)
    return std::unexpected(
        fmt::format("Flags string must be exactly {} characters, got {}", kRuleFlagsBytes, permitted.size()));
  std::size_t pos = 0;
  for (std::size_t i = 0; i < permitted.size(); ++pos) {
    const std::size_t len = char_length(permitted, i);
    const std::string_view ch = permitted.substr(i, len);
    i += len;
    // A letter is accepted only in its own place: 'r' at position 0 is refused. Past the last
    // letter only '-' passes.
    if (ch == "-" || (pos < kLetters.size() && ch.size() == 1 && ch[0] == kLetters[pos])) continue;
    return std::unexpected(fmt::format("Invalid character '{}' at position {}: expected '{}' or '-'", printable(ch),
                                       pos, pos < kLetters.size() ? kLetters[pos] : '-'));
  }
  return {};
}

std::expected<KeyRule, RuleMessage> make_key_rule(std::string glob, std::string permitted) {
  if (glob.empty()) return std::unexpected(RuleMessage("Rule glob pattern cannot be empty"));
  if (glob.size() > kMaxRuleGlobBytes)
    return std::unexpected(
        fmt::format("Glob pattern too long: {} chars (max {})", glob.size(), kMaxRuleGlobBytes));
  if (auto ok = validate_rule_flags(permitted); !ok) return std::unexpected(std::move(ok.error()));
  return KeyRule{std::move(glob), std::move(permitted)};
}

std::expected<void, RuleMessage> validate_key_rules(const std::vector<KeyRule>& rules) {
  for (const KeyRule& rule : rules) {
    // Passes copies through make_key_rule for its checks and drops the result. The first bad rule
    // ends the check, and an empty list passes.
    if (auto ok = make_key_rule(rule.glob, rule.permitted); !ok) return std::unexpected(std::move(ok.error()));
  }
  return {};
}

std::expected<std::vector<KeyRule>, RuleMessage> parse_key_rules(std::string_view json_text) {
  using Json = nlohmann::json;
  // Members as written, so that a repeated name still counts as a second
  // member (the parsed object keeps only one).
  std::vector<std::size_t> members;
  // Depth 1 events start an element of the top-level array, so members[i] lines up with value[i];
  // depth 2 keys are the names inside it. An element naming "/a" twice counts 2 here while the
  // parsed object has size 1, and is refused. Returning true keeps the parsed value in the
  // document.
  auto count_members = [&members](int depth, Json::parse_event_t event, Json&) {
    if (depth == 1 && (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start ||
                       event == Json::parse_event_t::value))
      members.push_back(0);
    else if (depth == 2 && event == Json::parse_event_t::key && !members.empty())
      ++members.back();
    return true;
  };
  Json value;
  try {
    value = Json::parse(json_text, count_members);
  } catch (const std::exception&) {
    return std::unexpected(RuleMessage("Rules must be a JSON array"));
  }
  if (!value.is_array()) return std::unexpected(RuleMessage("Rules must be a JSON array"));

  std::vector<KeyRule> rules;
  rules.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Json& element = value[i];
    if (!element.is_object()) return std::unexpected(fmt::format("Rule at index {} must be a JSON object", i));
    const std::size_t written = i < members.size() ? members[i] : element.size();
    if (written != 1)
      return std::unexpected(fmt::format(
          "Rule at index {} must have exactly one key (the glob pattern), found {}", i, written));
    // Exactly one name was written, so the object is not empty and begin() is its only member.
    const auto member = element.begin();
    if (member.key().empty()) return std::unexpected(fmt::format("Rule at index {} has an empty glob pattern", i));
    if (!member.value().is_string())
      return std::unexpected(fmt::format("Rule at index {}: flags value must be a string", i));
    std::string permitted = member.value().get<std::string>();
    if (auto ok = validate_rule_flags(permitted); !ok)
      return std::unexpected(fmt::format("Rule at index {}: {}", i, ok.error()));
    rules.push_back(KeyRule{member.key(), std::move(permitted)});
  }
  return rules;
}

// --- evaluation ---

bool rule_permits(std::string_view permitted, char letter) {
  const std::size_t pos = kLetters.find(letter);
  if (pos == std::string_view::npos) return false;
  // Anything but '-' at the letter's position grants it, and validate_rule_flags ties each
  // character to its position. Flags too short to reach the position grant nothing, and neither
  // does an unknown letter.
  const std::string_view ch = char_at(permitted, pos);
  return !ch.empty() && ch != "-";
}

std::string_view rule_base(std::string_view glob) {
  std::string_view b = trim_trailing_slashes(glob);
  while (b.ends_with("**")) b.remove_suffix(2);
  return trim_trailing_slashes(b);
}

bool path_leads_to_rule(const std::vector<KeyRule>& rules, std::string_view path) {
  const std::string_view p = trim_trailing_slashes(path);
  return std::any_of(rules.begin(), rules.end(), [p](const KeyRule& r) { return leads_to(r, p); });
}

bool rules_match_or_lead_to(const std::vector<KeyRule>& rules, std::string_view path) {
  const std::string_view p = trim_trailing_slashes(path);
  for (const KeyRule& rule : rules) {
    // Unlike rules_permit, this looks for any rule that names the path or something below it, so
    // an earlier matching rule that permits nothing does not end the search.
    if (rule.glob == kMatchAllGlob || permits_nothing(rule)) continue;
    if (key_glob_matches(rule.glob, path) || leads_to(rule, p)) return true;
  }
  return false;
}

// List order is significant: a broad rule placed before a narrow one hides it. The pointer refers
// into rules and is valid only while that vector is unchanged.
const KeyRule* first_matching_rule(const std::vector<KeyRule>& rules, std::string_view path) {
  for (const KeyRule& rule : rules)
    if (key_glob_matches(rule.glob, path)) return &rule;
  return nullptr;
}

bool rules_permit(const std::vector<KeyRule>& rules, std::string_view path, char letter) {
  if ((letter == 'r' || letter == 'l') && path_leads_to_rule(rules, path)) return true;
  const KeyRule* rule = first_matching_rule(rules, path);
  // A path that no rule matches is denied.
  return rule != nullptr && rule_permits(rule->permitted, letter);
}

bool key_glob_matches(std::string_view glob, std::string_view path) {
  // An oversized glob, or one whose braces expand too far, matches nothing even with a leading
  // '!', because these returns bypass the negation at the end.
  if (glob.size() > kMaxGlobBytes) return false;
  bool negated = false;
  if (glob.starts_with('!')) {
    negated = true;
    glob.remove_prefix(1);
  }
  std::vector<std::string> alternatives;
  if (!expand_braces(glob, alternatives)) return false;
  const std::vector<std::u32string> segments = path_segments(without_trailing_slash(path));
  bool matched = false;
  for (const std::string& alt : alternatives) {
    // Trailing slashes are dropped after expansion, since an alternative may bring its own:
    // "/a{/,/b}" matches "/a" and "/a/b".
    const std::vector<Segment> compiled = compile_alternative(without_trailing_slash(alt));
    if (segments_match(compiled, segments)) {
      matched = true;
      break;
    }
  }
  // Negation applies to the alternatives as a whole: "!{/a,/b}" matches "/c" but neither "/a" nor
  // "/b".
  return matched != negated;
}

}  // namespace zarndb::system
