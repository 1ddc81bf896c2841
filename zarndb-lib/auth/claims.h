#pragma once
// What the authentication and permission middleware attach to a request for
// the handlers behind them. Without authentication (disabled mode, or before
// the middleware runs) handlers act for the root user.

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <vector>

#include "zarndb-lib/engine/system/key_rule.h"

namespace zarndb::auth {

inline constexpr std::string_view kRootUserId = "00000000-0000-0000-0000-000000000000";

struct TokenClaims {
  std::string sub;  // user UUID text (nil = root), or "share:" + key id
  std::string iss;
  std::int64_t iat = 0;  // seconds
  std::int64_t exp = 0;  // seconds
  std::optional<std::string> scope;  // "sync": a peer token, confined to /sync/
  std::optional<std::vector<std::string>> permissions;  // carried, never interpreted
  std::optional<std::string> key_id;  // the API key behind the token

  friend bool operator==(const TokenClaims&, const TokenClaims&) = default;

  bool is_root() const { return sub == kRootUserId; }
  bool is_share() const { return sub.starts_with("share:"); }
};

// An API key's path rule: a glob over database paths and an eight-letter
// "crudlify" string ('-' where a letter is not granted). One type with the
// stored key record's rules.
using KeyRule = system::KeyRule;

// The caller's API key's rules, in stored order (request extension).
struct ActiveKeyRules {
  std::vector<KeyRule> rules;
};

// Children of a refused directory that lead towards the caller's grants
// (request extension).
struct FilteredListing {
  std::set<std::string> names;
};

// The claims of a request: the attached ones, or the root user's when none
// are attached (authentication disabled).
inline TokenClaims root_claims() {
  TokenClaims c;
  c.sub = std::string(kRootUserId);
  return c;
}

}  // namespace zarndb::auth
