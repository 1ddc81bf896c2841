#include "zarndb-lib/engine/tree/glob.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zarndb-lib/core/utf8.h"

namespace zarndb::tree {

namespace {

// Brace expansion is the only step whose output can grow faster than the
// pattern; past these bounds the pattern is refused (it matches nothing).
constexpr std::size_t kMaxBraceAlternatives = 1024;
constexpr std::size_t kMaxExpandedBytes = 1 << 20;
constexpr std::size_t kMaxBraceDepth = 32;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// ---------- code points ----------

// Names are matched by character; a byte that does not start a valid UTF-8
// sequence is a unit of its own, distinct from every character.
constexpr char32_t kRawByteBase = 0x110000;

std::u32string decode_units(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const core::Utf8Step step = core::decode_utf8_at(s, i);
    if (step.ok()) {
      out.push_back(step.value);
      i += step.length;
    } else {
      out.push_back(kRawByteBase + static_cast<std::uint8_t>(s[i]));
      ++i;
    }
  }
  return out;
}

// ---------- character classes ----------

// Finds the ']' closing the class that opens at a '['. Callers scan a
// pattern left to right with one tokenisation (escapes as pairs, classes
// whole), so once a '[' has no closer, no later one has: remembering that
// keeps a pattern of many unclosed '[' linear.
template <class Str>
class ClassFinder {
 public:
  explicit ClassFinder(const Str& p) : p_(p) {}

  // Index just past the closing ']', or kNone when the class is not closed
  // (the '[' is then an ordinary character).
  std::size_t end(std::size_t open) {
    if (open >= unclosed_from_) return kNone;
    std::size_t i = open + 1;
    if (i < p_.size() && (p_[i] == '!' || p_[i] == '^')) ++i;
    if (i < p_.size() && p_[i] == ']') ++i;  // a leading ']' is a member
    while (i < p_.size()) {
      if (p_[i] == '\\' && i + 1 < p_.size()) {
        i += 2;
        continue;
      }
      if (p_[i] == ']') return i + 1;
      ++i;
    }
    unclosed_from_ = open;
    return kNone;
  }

 private:
  const Str& p_;
  std::size_t unclosed_from_ = kNone;
};

struct CharClass {
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  bool matches(char32_t c) const {
    bool in = false;
    for (const auto& [lo, hi] : ranges) {
      if (c >= lo && c <= hi) {
        in = true;
        break;
      }
    }
    return in != negated;
  }
};

// Parses the class p[open, end) (end just past ']').
CharClass parse_class(const std::u32string& p, std::size_t open, std::size_t end) {
  CharClass cls;
  std::size_t i = open + 1;
  std::size_t last = end - 1;  // the closing ']'
  if (i < last && (p[i] == '!' || p[i] == '^')) {
    cls.negated = true;
    ++i;
  }
  bool first = true;
  while (i < last) {
    char32_t lo = p[i];
    if (lo == '\\' && i + 1 < last) lo = p[++i];
    else if (lo == ']' && !first) break;
    ++i;
    first = false;
    char32_t hi = lo;
    // "a-z"; a '-' at either end of the class is a member.
    if (i + 1 < last && p[i] == '-') {
      std::size_t j = i + 1;
      char32_t h = p[j];
      if (h == '\\' && j + 1 < last) h = p[++j];
      hi = h;
      i = j + 1;
    }
    if (lo <= hi) cls.ranges.emplace_back(lo, hi);
  }
  return cls;
}

// ---------- name patterns ----------

struct Token {
  enum class Kind : std::uint8_t { Literal, Any, Star, Class } kind;
  char32_t c = 0;
  std::size_t cls = 0;  // index into the class table
};

struct CompiledName {
  std::vector<Token> tokens;
  std::vector<CharClass> classes;
};

CompiledName compile_name(const std::u32string& p) {
  CompiledName out;
  ClassFinder<std::u32string> classes(p);
  std::size_t i = 0;
  while (i < p.size()) {
    char32_t c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      out.tokens.push_back({Token::Kind::Literal, p[i + 1], 0});
      i += 2;
    } else if (c == '*') {
      // Any run of stars ("**" included) is one star within a name.
      if (out.tokens.empty() || out.tokens.back().kind != Token::Kind::Star)
        out.tokens.push_back({Token::Kind::Star, 0, 0});
      ++i;
    } else if (c == '?') {
      out.tokens.push_back({Token::Kind::Any, 0, 0});
      ++i;
    } else if (c == '[') {
      std::size_t end = classes.end(i);
      if (end == kNone) {
        out.tokens.push_back({Token::Kind::Literal, c, 0});
        ++i;
      } else {
        out.classes.push_back(parse_class(p, i, end));
        out.tokens.push_back({Token::Kind::Class, 0, out.classes.size() - 1});
        i = end;
      }
    } else {
      out.tokens.push_back({Token::Kind::Literal, c, 0});
      ++i;
    }
  }
  return out;
}

bool token_matches(const CompiledName& pat, const Token& t, char32_t c) {
  switch (t.kind) {
    case Token::Kind::Literal:
      return t.c == c;
    case Token::Kind::Any:
      return true;
    case Token::Kind::Class:
      return pat.classes[t.cls].matches(c);
    case Token::Kind::Star:
      return false;
  }
  return false;
}

// Greedy match with one backtrack point: every non-star token takes exactly
// one unit, so retrying only from the last star is complete. O(|p| * |s|).
bool match_tokens(const CompiledName& pat, const std::u32string& s) {
  const auto& t = pat.tokens;
  std::size_t pi = 0, si = 0;
  std::size_t star_p = kNone, star_s = 0;
  while (si < s.size()) {
    if (pi < t.size() && t[pi].kind == Token::Kind::Star) {
      star_p = pi++;
      star_s = si;
    } else if (pi < t.size() && token_matches(pat, t[pi], s[si])) {
      ++pi;
      ++si;
    } else if (star_p != kNone) {
      pi = star_p + 1;
      si = ++star_s;
    } else {
      return false;
    }
  }
  while (pi < t.size() && t[pi].kind == Token::Kind::Star) ++pi;
  return pi == t.size();
}

// ---------- brace expansion ----------

class BraceExpander {
 public:
  explicit BraceExpander(std::string_view p) : p_(p), classes_(p_), match_(p.size(), kNone) {}

  // False when the pattern exceeds the bounds.
  bool expand(std::vector<std::string>& out) {
    if (!pair_braces()) return false;
    out = {std::string()};
    return expand_seq(0, p_.size(), out);
  }

 private:
  // Pairs each '{' with its '}' (escapes and classes skipped); unpaired
  // braces stay ordinary characters.
  bool pair_braces() {
    std::vector<std::size_t> open;
    std::size_t i = 0;
    while (i < p_.size()) {
      char c = p_[i];
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '[') {
        std::size_t end = classes_.end(i);
        if (end != kNone) {
          i = end;
          continue;
        }
      } else if (c == '{') {
        open.push_back(i);
      } else if (c == '}' && !open.empty()) {
        match_[open.back()] = i;
        open.pop_back();
        // Depth of the pair just closed = open pairs around it + 1.
        if (open.size() + 1 > kMaxBraceDepth) return false;
      }
      ++i;
    }
    return true;
  }

  // Appends the expansion of p_[b, e) to every string of `acc`.
  bool expand_seq(std::size_t b, std::size_t e, std::vector<std::string>& acc) {
    std::size_t i = b;
    std::size_t lit = b;
    while (i < e) {
      char c = p_[i];
      if (c == '\\') {
        i = std::min(i + 2, e);
        continue;
      }
      if (c == '[') {
        std::size_t end = classes_.end(i);
        if (end != kNone && end <= e) {
          i = end;
          continue;
        }
      }
      if (c == '{' && match_[i] != kNone && match_[i] < e) {
        if (!append_all(acc, p_.substr(lit, i - lit))) return false;
        std::size_t close = match_[i];
        if (!expand_group(i + 1, close, acc)) return false;
        i = close + 1;
        lit = i;
        continue;
      }
      ++i;
    }
    return append_all(acc, p_.substr(lit, e - lit));
  }

  // The alternatives of a group body p_[b, e), crossed with `acc`.
  bool expand_group(std::size_t b, std::size_t e, std::vector<std::string>& acc) {
    std::vector<std::string> result;
    std::size_t start = b;
    std::size_t i = b;
    auto flush = [&](std::size_t stop) {
      std::vector<std::string> alt = acc;
      if (!expand_seq(start, stop, alt)) return false;
      if (result.size() + alt.size() > kMaxBraceAlternatives) return false;
      for (auto& a : alt) {
        total_ += a.size();
        result.push_back(std::move(a));
      }
      return total_ <= kMaxExpandedBytes;
    };
    while (i < e) {
      char c = p_[i];
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '[') {
        std::size_t end = classes_.end(i);
        if (end != kNone && end <= e) {
          i = end;
          continue;
        }
      }
      if (c == '{' && match_[i] != kNone) {
        i = match_[i] + 1;  // nested group: its commas are its own
        continue;
      }
      if (c == ',') {
        if (!flush(i)) return false;
        start = i + 1;
      }
      ++i;
    }
    if (!flush(e)) return false;
    acc = std::move(result);
    return true;
  }

  bool append_all(std::vector<std::string>& acc, std::string_view s) {
    if (s.empty()) return true;
    total_ += s.size() * acc.size();
    if (total_ > kMaxExpandedBytes) return false;
    for (auto& a : acc) a.append(s);
    return true;
  }

  std::string_view p_;
  ClassFinder<std::string_view> classes_;
  std::vector<std::size_t> match_;
  std::size_t total_ = 0;
};

// ---------- path patterns ----------

std::vector<std::string_view> split_segments(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// One pattern segment against one path segment, by byte: '*' any run, '?'
// one byte, everything else itself. Greedy with one backtrack point.
bool match_segment(std::string_view p, std::string_view s) {
  std::size_t pi = 0, si = 0;
  std::size_t star_p = kNone, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star_p = pi++;
      star_s = si;
    } else if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (star_p != kNone) {
      pi = star_p + 1;
      si = ++star_s;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

bool glob_match_name(std::string_view pattern, std::string_view name) {
  bool negate = false;
  if (!pattern.empty() && pattern.front() == '!') {
    negate = true;
    pattern.remove_prefix(1);
  }
  std::vector<std::string> alternatives;
  BraceExpander expander(pattern);
  // A refused pattern matches nothing, negated or not.
  if (!expander.expand(alternatives)) return false;

  const std::u32string units = decode_units(name);
  bool matched = false;
  for (const auto& alt : alternatives) {
    if (match_tokens(compile_name(decode_units(alt)), units)) {
      matched = true;
      break;
    }
  }
  return matched != negate;
}

bool glob_match_path(std::string_view pattern, std::string_view path) {
  const auto pat = split_segments(pattern);
  const auto segs = split_segments(path);
  // The greedy star walk again, one level up: "**" is the star over whole
  // segments and every other pattern segment takes exactly one path segment.
  std::size_t pi = 0, si = 0;
  std::size_t star_p = kNone, star_s = 0;
  while (si < segs.size()) {
    if (pi < pat.size() && pat[pi] == "**") {
      star_p = pi++;
      star_s = si;
    } else if (pi < pat.size() && match_segment(pat[pi], segs[si])) {
      ++pi;
      ++si;
    } else if (star_p != kNone) {
      pi = star_p + 1;
      si = ++star_s;
    } else {
      return false;
    }
  }
  while (pi < pat.size() && pat[pi] == "**") ++pi;
  return pi == pat.size();
}

}  // namespace zarndb::tree
