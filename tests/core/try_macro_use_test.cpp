// ZARN_TRY returns from inside a statement expression. When that expression
// is part of a larger one (an aggregate initialiser, a function argument, an
// operand), whatever the larger expression has already built is never
// destroyed: g++ skips those destructors. So every use must be a statement
// of its own: `ZARN_TRY(e);`, `T x = ZARN_TRY(e);`, `x = ZARN_TRY(e);` or
// `return ZARN_TRY(e);`. This reads the sources and names every other use.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

// `text` with comments, string and character literals blanked out (lengths
// and line breaks kept), so that brackets inside them do not count.
std::string code_only(std::string_view text) {
  std::string out(text);
  enum class S { Code, Line, Block, Str, Chr, Raw } s = S::Code;
  std::string raw_end;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    switch (s) {
      case S::Code:
        if (c == '/' && next == '/') {
          s = S::Line;
          out[i] = ' ';
        } else if (c == '/' && next == '*') {
          s = S::Block;
          out[i] = ' ';
        } else if (c == 'R' && next == '"' && (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])))) {
          const std::size_t open = text.find('(', i + 2);
          raw_end = ")" + std::string(text.substr(i + 2, open - (i + 2))) + "\"";
          s = S::Raw;
          i = open;
        } else if (c == '"') {
          s = S::Str;
        } else if (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(text[i - 1])))) {
          s = S::Chr;  // a digit separator (1'000) is not a literal
        }
        break;
      case S::Line:
        if (c == '\n') s = S::Code; else out[i] = ' ';
        break;
      case S::Block:
        if (c == '*' && next == '/') {
          out[i] = out[i + 1] = ' ';
          ++i;
          s = S::Code;
        } else if (c != '\n') {
          out[i] = ' ';
        }
        break;
      case S::Str:
      case S::Chr:
        if (c == '\\') {
          out[i] = ' ';
          if (i + 1 < out.size()) out[++i] = ' ';
        } else if (c == (s == S::Str ? '"' : '\'')) {
          s = S::Code;
        } else if (c != '\n') {
          out[i] = ' ';
        }
        break;
      case S::Raw:
        if (text.substr(i, raw_end.size()) == raw_end) {
          i += raw_end.size() - 1;
          s = S::Code;
        } else if (c != '\n') {
          out[i] = ' ';
        }
        break;
    }
  }
  return out;
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The last non-blank character before `at`, or '\0'; `at` moves onto it.
char previous(const std::string& code, std::size_t& at) {
  while (at > 0 && is_space(code[at - 1])) --at;
  if (at == 0) return '\0';
  return code[--at];
}

// True when the statement around the use that starts at `at` (the 'Z') and
// whose argument list closes at `close` is one of the allowed forms.
bool whole_statement(const std::string& code, std::size_t at, std::size_t close) {
  std::size_t after = close + 1;
  while (after < code.size() && is_space(code[after])) ++after;
  if (after >= code.size() || code[after] != ';') return false;

  std::size_t p = at;
  const char before = previous(code, p);
  // A statement boundary: `ZARN_TRY(e);` after `;`, `{`, `}`, a label, or the
  // closing bracket of an if/for/while condition.
  if (before == ';' || before == '{' || before == '}' || before == ')' || before == '\0') return true;
  if (before == ':' && !(p > 0 && code[p - 1] == ':')) return true;
  if (is_word(before)) {
    std::size_t start = p + 1;
    while (start > 0 && is_word(code[start - 1])) --start;
    const std::string_view word(code.data() + start, p + 1 - start);
    return word == "return" || word == "else";
  }
  if (before != '=') return false;
  // `lhs = ZARN_TRY(e);`: a plain assignment or initialisation whose left
  // side reaches back to a statement boundary with balanced brackets.
  if (p > 0 && std::string_view("=!<>+-*/%&|^").find(code[p - 1]) != std::string_view::npos) return false;
  int depth = 0;
  for (std::size_t i = p; i-- > 0;) {
    const char c = code[i];
    if (c == ')' || c == ']' || (c == '>' && !(i > 0 && code[i - 1] == '-'))) ++depth;
    if (c == '(' || c == '[' || c == '<') {
      if (depth == 0) return false;
      --depth;
    }
    if (c == ',' && depth == 0) return false;
    if ((c == ';' || c == '{' || c == '}') && depth == 0) return true;
  }
  return true;
}

struct BadUse {
  std::string where;  // file:line
  std::string line;
};

std::vector<BadUse> bad_uses(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const std::string code = code_only(text);
  std::vector<BadUse> out;
  constexpr std::string_view kMacro = "ZARN_TRY";
  for (std::size_t at = code.find(kMacro); at != std::string::npos; at = code.find(kMacro, at + 1)) {
    if (at > 0 && is_word(code[at - 1])) continue;
    std::size_t open = at + kMacro.size();
    while (open < code.size() && is_space(code[open])) ++open;
    if (open >= code.size() || code[open] != '(') continue;
    // The definition itself.
    const std::size_t line_start = code.rfind('\n', at) + 1;
    if (std::string_view(code).substr(line_start, at - line_start).find("#define") != std::string_view::npos) continue;
    int depth = 0;
    std::size_t close = open;
    for (; close < code.size(); ++close) {
      if (code[close] == '(') ++depth;
      if (code[close] == ')' && --depth == 0) break;
    }
    if (close >= code.size() || whole_statement(code, at, close)) continue;
    const auto line_no = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
    const std::size_t end = text.find('\n', at);
    out.push_back({file.string() + ":" + std::to_string(line_no),
                   text.substr(line_start, end == std::string::npos ? std::string::npos : end - line_start)});
  }
  return out;
}

TEST(TryMacroUse, TheCheckTellsTheAllowedFormsFromTheOthers) {
  struct Case {
    const char* code;
    bool allowed;
  };
  const Case cases[] = {
      {"void f() { ZARN_TRY(g()); }", true},
      {"void f() { auto x = ZARN_TRY(g(a, b)); }", true},
      {"void f() { std::vector<core::Bytes> v = ZARN_TRY(g()); }", true},
      {"void f() { auto [a, b] = ZARN_TRY(g()); }", true},
      {"void f() { x.y = ZARN_TRY(g()); }", true},
      {"void f() { p->y = ZARN_TRY(g()); }", true},
      {"void f() { if (ok) ZARN_TRY(g()); else ZARN_TRY(h()); }", true},
      {"void f() { return ZARN_TRY(g()); }", true},
      {"void f() { case 1: ZARN_TRY(g()); }", true},
      {"void f() { // ZARN_TRY(a) + b\n }", true},
      {"void f() { Level l{start, ZARN_TRY(g()), 0}; }", false},
      {"void f() { v.push_back(ZARN_TRY(g())); }", false},
      {"void f() { if (e.has(ZARN_TRY(k(a))) || e.has(ZARN_TRY(k(b)))) {} }", false},
      {"void f() { auto x = ZARN_TRY(g()).value; }", false},
      {"void f() { auto x = h(ZARN_TRY(g())); }", false},
      {"void f() { auto x = a + ZARN_TRY(g()); }", false},
      {"void f() { ok = ok && ZARN_TRY(g()); }", false},
      {"void f() { return std::pair{ZARN_TRY(g()), 1}; }", false},
  };
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "zarn-try-use-test";
  std::filesystem::create_directories(dir);
  for (const Case& c : cases) {
    const std::filesystem::path file = dir / "case.cpp";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.code;
    EXPECT_EQ(bad_uses(file).empty(), c.allowed) << c.code;
  }
  std::filesystem::remove_all(dir);
}

TEST(TryMacroUse, EveryUseInTheSourcesIsAStatementOfItsOwn) {
  const std::filesystem::path root = ZARNDB_SOURCE_DIR;
  std::vector<BadUse> found;
  std::size_t files = 0;
  for (const char* top : {"zarndb-lib", "zarndb-cli", "tests", "bench"}) {
    if (!std::filesystem::exists(root / top)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / top)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      ++files;
      for (BadUse& b : bad_uses(entry.path())) found.push_back(std::move(b));
    }
  }
  ASSERT_GT(files, 0u) << "no sources under " << root;
  std::string report;
  for (const BadUse& b : found) report += b.where + ": " + b.line + "\n";
  EXPECT_TRUE(found.empty()) << report;
}

}  // namespace
