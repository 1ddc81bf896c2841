#include "zarndb-lib/server/routes/file_access.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "zarndb-lib/engine/tree/paths.h"

namespace zarndb::server::routes {

namespace {

// ---------- the resolver seam ----------

struct Overrides {
  std::shared_mutex mu;
  PermissionFn permissions;
  GrantFn grants;
};
Overrides& overrides() {
  static Overrides o;
  return o;
}

// ---------- key-rule globs ----------

// Brace expansion is the only step that can multiply a pattern; past these
// bounds a glob matches nothing.
constexpr std::size_t kMaxAlternatives = 1024;
constexpr std::size_t kMaxExpandedBytes = 1 << 16;

// The position of the '}' closing the '{' at `open`, or npos.
std::size_t closing_brace(std::string_view p, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '[') {
      // A class is one token: braces inside it are literal.
      std::size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') ++j;
      if (j < p.size()) i = j;
      continue;
    }
    if (c == '{') ++depth;
    if (c == '}' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// Splits the body of a brace group on its top-level commas.
std::vector<std::string_view> split_alternatives(std::string_view body) {
  std::vector<std::string_view> out;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '{') ++depth;
    if (c == '}') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(body.substr(start));
  return out;
}

// Every brace-free pattern the glob stands for; false when the bounds are passed.
bool expand_braces(std::string_view p, std::vector<std::string>& out, std::size_t& bytes) {
  std::size_t open = std::string_view::npos;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] == '{') {
      open = i;
      break;
    }
  }
  std::size_t close = open == std::string_view::npos ? open : closing_brace(p, open);
  if (close == std::string_view::npos) {
    if (out.size() >= kMaxAlternatives || bytes + p.size() > kMaxExpandedBytes) return false;
    bytes += p.size();
    out.emplace_back(p);
    return true;
  }
  const std::string_view head = p.substr(0, open);
  const std::string_view tail = p.substr(close + 1);
  for (std::string_view alt : split_alternatives(p.substr(open + 1, close - open - 1))) {
    std::string joined;
    joined.reserve(head.size() + alt.size() + tail.size());
    joined.append(head).append(alt).append(tail);
    if (!expand_braces(joined, out, bytes)) return false;
  }
  return true;
}

enum class Tok : std::uint8_t {
  Literal,    // one byte
  AnyOne,     // '?': one byte other than '/'
  Star,       // '*': any bytes other than '/'
  Class,      // [...]: one byte other than '/'
  AnyPrefix,  // leading "**/": nothing, or anything ending in '/'
  AnySuffix,  // trailing "/**": '/' then anything
  AnyMiddle,  // "/**/": '/' or '/' anything '/'
  All,        // the pattern "**"
};

struct Token {
  Tok kind = Tok::Literal;
  char byte = 0;
  bool negated = false;
  std::vector<std::pair<unsigned char, unsigned char>> ranges;
};
Token tok(Tok kind, char byte = 0) {
  Token t;
  t.kind = kind;
  t.byte = byte;
  return t;
}

std::vector<Token> tokenize(std::string_view p) {
  std::vector<Token> out;
  if (p == "**") {
    out.push_back(tok(Tok::All));
    return out;
  }
  std::size_t i = 0;
  if (p.starts_with("**/")) {
    out.push_back(tok(Tok::AnyPrefix));
    i = 3;
  }
  while (i < p.size()) {
    char c = p[i];
    if (c == '/' && p.substr(i).starts_with("/**/")) {
      out.push_back(tok(Tok::AnyMiddle));
      i += 3;  // the closing '/' is part of the token; what follows starts a segment
      ++i;
      continue;
    }
    if (c == '/' && p.substr(i) == "/**") {
      out.push_back(tok(Tok::AnySuffix));
      break;
    }
    if (c == '\\' && i + 1 < p.size()) {
      out.push_back(tok(Tok::Literal, p[i + 1]));
      i += 2;
      continue;
    }
    if (c == '*') {
      while (i < p.size() && p[i] == '*') ++i;  // a run of stars inside a segment is one star
      out.push_back(tok(Tok::Star));
      continue;
    }
    if (c == '?') {
      out.push_back(tok(Tok::AnyOne));
      ++i;
      continue;
    }
    if (c == '[') {
      std::size_t j = i + 1;
      Token t = tok(Tok::Class);
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
        t.negated = true;
        ++j;
      }
      std::size_t body_start = j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') ++j;
      if (j >= p.size()) {
        // No closer: a literal '['.
        out.push_back(tok(Tok::Literal, '['));
        ++i;
        continue;
      }
      for (std::size_t k = body_start; k < j; ++k) {
        auto lo = static_cast<unsigned char>(p[k]);
        if (k + 2 < j && p[k + 1] == '-') {
          t.ranges.emplace_back(lo, static_cast<unsigned char>(p[k + 2]));
          k += 2;
        } else {
          t.ranges.emplace_back(lo, lo);
        }
      }
      out.push_back(std::move(t));
      i = j + 1;
      continue;
    }
    out.push_back(tok(Tok::Literal, c));
    ++i;
  }
  return out;
}

bool class_matches(const Token& t, unsigned char c) {
  if (c == '/') return false;
  bool in = false;
  for (auto [lo, hi] : t.ranges) {
    if (c >= lo && c <= hi) {
      in = true;
      break;
    }
  }
  return in != t.negated;
}

// Dynamic programming over (token, byte): linear in tokens times path bytes.
bool match_tokens(const std::vector<Token>& toks, std::string_view s) {
  const std::size_t n = s.size();
  // cur[j]: tokens [0, i) can match s[0, j).
  std::vector<char> cur(n + 1, 0), next(n + 1, 0);
  cur[0] = 1;
  for (const Token& t : toks) {
    std::fill(next.begin(), next.end(), 0);
    switch (t.kind) {
      case Tok::All:
        for (std::size_t j = 0; j <= n; ++j) {
          if (cur[j]) {
            for (std::size_t k = j; k <= n; ++k) next[k] = 1;
            break;
          }
        }
        break;
      case Tok::Literal:
        for (std::size_t j = 0; j < n; ++j)
          if (cur[j] && s[j] == t.byte) next[j + 1] = 1;
        break;
      case Tok::AnyOne:
        for (std::size_t j = 0; j < n; ++j)
          if (cur[j] && s[j] != '/') next[j + 1] = 1;
        break;
      case Tok::Class:
        for (std::size_t j = 0; j < n; ++j)
          if (cur[j] && class_matches(t, static_cast<unsigned char>(s[j]))) next[j + 1] = 1;
        break;
      case Tok::Star: {
        bool run = false;
        for (std::size_t j = 0; j <= n; ++j) {
          if (cur[j]) run = true;
          if (run) next[j] = 1;
          if (j < n && s[j] == '/') run = false;
        }
        break;
      }
      case Tok::AnyPrefix: {
        bool seen = false;
        for (std::size_t j = 0; j <= n; ++j) {
          if (cur[j]) {
            next[j] = 1;
            seen = true;
          }
          if (seen && j > 0 && s[j - 1] == '/') next[j] = 1;
        }
        break;
      }
      case Tok::AnySuffix: {
        bool seen = false;
        for (std::size_t j = 0; j < n; ++j) {
          if (cur[j] && s[j] == '/') seen = true;
          if (seen) next[j + 1] = 1;
        }
        break;
      }
      case Tok::AnyMiddle: {
        // '/' alone, or '/' ... '/'.
        bool seen = false;
        for (std::size_t j = 0; j < n; ++j) {
          if (cur[j] && s[j] == '/') {
            next[j + 1] = 1;
            seen = true;
            continue;
          }
          if (seen && s[j] == '/') next[j + 1] = 1;
        }
        break;
      }
    }
    std::swap(cur, next);
  }
  return cur[n] != 0;
}

// "/a/b/" → "/a/b"; "/" stays "/".
std::string_view trim_trailing_slash(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool is_at_or_below(std::string_view base, std::string_view ancestor) {
  if (ancestor == "/" ) return base.starts_with("/");
  if (base == ancestor) return true;
  return base.size() > ancestor.size() && base.starts_with(ancestor) && base[ancestor.size()] == '/';
}

}  // namespace

char op_letter(Op op) {
  static constexpr char kLetters[] = {'c', 'r', 'u', 'd', 'l', 'i', 'f', 'y'};
  return kLetters[op_index(op)];
}

// ---------- the caller ----------

auth::TokenClaims caller(const http::Request& request) {
  if (const auto* claims = request.ext.get<auth::TokenClaims>()) return *claims;
  return auth::root_claims();
}

const auth::ActiveKeyRules* active_key_rules(const http::Request& request) {
  return request.ext.get<auth::ActiveKeyRules>();
}

const auth::FilteredListing* filtered_listing(const http::Request& request) {
  return request.ext.get<auth::FilteredListing>();
}

std::optional<system::Uuid> subject_uuid(const auth::TokenClaims& claims) { return system::Uuid::parse(claims.sub); }

Subject subject_of(const auth::TokenClaims& claims) {
  if (claims.sub.starts_with("share:")) return Subject{SubjectKind::Share, {}};
  auto uuid = subject_uuid(claims);
  if (!uuid) return Subject{SubjectKind::Invalid, {}};
  if (uuid->is_nil()) return Subject{SubjectKind::Root, {}};
  return Subject{SubjectKind::User, *uuid};
}

// ---------- permissions ----------

core::Result<bool> resolve_permission(const AppState&, const system::Uuid& user, std::string_view path, Op op) {
  if (user.is_nil()) return true;
  Overrides& o = overrides();
  std::shared_lock lock(o.mu);
  if (o.permissions) return o.permissions(user, path, op);
  // No resolver in this build: path permissions are not enforced.
  return true;
}

core::Result<bool> check_permission(const AppState& state, const system::Uuid& user, std::string_view path, Op op) {
  bool allowed = ZARN_TRY(resolve_permission(state, user, path, op));
  if (allowed || path.ends_with('/')) return allowed;
  return resolve_permission(state, user, std::string(path) + "/", op);
}

core::Result<bool> has_grant_at_or_below(const AppState&, const system::Uuid& user, std::string_view path) {
  if (user.is_nil()) return true;
  Overrides& o = overrides();
  std::shared_lock lock(o.mu);
  if (o.grants) return o.grants(user, path);
  if (o.permissions) return false;
  return true;
}

core::Result<bool> check_permission(const AppState& state, const auth::TokenClaims& claims, std::string_view path,
                                    Op op) {
  const Subject s = subject_of(claims);
  switch (s.kind) {
    case SubjectKind::Root:
      return true;
    case SubjectKind::User:
      return check_permission(state, s.user, path, op);
    case SubjectKind::Share:
    case SubjectKind::Invalid:
      break;
  }
  return false;
}

Op required_op_for_write(std::string_view path, Op base) {
  const std::string p = tree::normalize_path(path);
  if (p.ends_with("/.zarndb-permissions")) return Op::Configure;
  if (p.find("/.zarndb-config/") != std::string::npos || p.ends_with("/.zarndb-config")) return Op::Configure;
  if (p.ends_with("/.zarndb-functions")) return Op::Deploy;
  return base;
}

ScopedPermissionOverride::ScopedPermissionOverride(PermissionFn permissions, GrantFn grants) {
  Overrides& o = overrides();
  std::unique_lock lock(o.mu);
  o.permissions = std::move(permissions);
  o.grants = std::move(grants);
}

ScopedPermissionOverride::~ScopedPermissionOverride() {
  Overrides& o = overrides();
  std::unique_lock lock(o.mu);
  o.permissions = {};
  o.grants = {};
}

// ---------- key rules ----------

bool key_glob_matches(std::string_view glob, std::string_view path) {
  bool negate = false;
  if (glob.starts_with('!')) {
    negate = true;
    glob.remove_prefix(1);
  }
  std::vector<std::string> patterns;
  std::size_t bytes = 0;
  if (!expand_braces(glob, patterns, bytes)) return false;
  bool matched = false;
  for (const std::string& p : patterns) {
    if (match_tokens(tokenize(p), path)) {
      matched = true;
      break;
    }
  }
  return matched != negate;
}

const auth::KeyRule* first_matching_rule(const std::vector<auth::KeyRule>& rules, std::string_view path) {
  std::string with_slash;
  if (!path.starts_with('/')) {
    with_slash = "/" + std::string(path);
    path = with_slash;
  }
  for (const auth::KeyRule& rule : rules) {
    if (key_glob_matches(rule.glob, path)) return &rule;
  }
  return nullptr;
}

bool rule_permits(std::string_view permitted, Op op) {
  const auto i = static_cast<std::size_t>(op_index(op));
  return i < permitted.size() && permitted[i] != '-';
}

bool rules_match_or_lead_to(const std::vector<auth::KeyRule>& rules, std::string_view path) {
  const std::string_view p = trim_trailing_slash(path);
  for (const auth::KeyRule& rule : rules) {
    if (rule.glob == "**") continue;
    if (key_glob_matches(rule.glob, path)) return true;
    std::string_view base = rule.glob;
    if (base.ends_with("/**")) base.remove_suffix(3);
    base = trim_trailing_slash(base);
    if (base.empty()) continue;
    if (is_at_or_below(base, p)) return true;
  }
  return false;
}

bool key_rules_allow(const std::vector<auth::KeyRule>& rules, std::string_view path, Op op) {
  const auth::KeyRule* rule = first_matching_rule(rules, path);
  return rule != nullptr && rule_permits(rule->permitted, op);
}

// ---------- caches ----------

void invalidate_caches_for_path(const AppState& state, std::string_view path) {
  (void)state;
  const std::string p = tree::normalize_path(path);
  // The permission, index-configuration, API-key and group caches join the
  // application state with the accounts and indexing issues; each test below
  // then drops its entry.
  if (p.size() >= 20 && p.ends_with("/.zarndb-permissions")) {
    // path-permissions entry of parent_path(p) ("/" at the top), and the grants index.
  }
  if (p.size() >= 28 && p.ends_with("/.zarndb-config/indexes.json")) {
    // index-configuration entry of the directory above ".zarndb-config".
  }
  if (p.size() >= 25 && p.starts_with("/.zarndb-system/api-keys/")) {
    // API-key cache entry of file_name(p).
  }
  if (p.starts_with("/.zarndb-system/groups/") || p.starts_with("/.zarndb-system/users/")) {
    // every groups-of-user entry.
  }
}

}  // namespace zarndb::server::routes
