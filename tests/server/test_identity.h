#pragma once
// The stand-in authentication layer of the file route tests: the caller's
// identity from test headers, no permission layer, so that the routes' own
// checks are what a test sees.
//   x-test-sub        the claims' subject (none: the caller acts as root)
//   x-test-key-rules  "glob=permitted;glob=permitted", the key's rules in order
//   x-test-filtered   "a,b", the names of a filtered listing

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarndb-lib/auth/claims.h"
#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/server/router.h"
#include "zarndb-lib/server/routes/file_access.h"

namespace zarndb::server::testing {

inline std::vector<std::string> split_on(std::string_view text, char sep) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto at = text.find(sep);
    out.emplace_back(text.substr(0, at));
    text = at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
  }
  return out;
}

// "glob=permitted;glob=permitted" → rules in that order (pieces without "=" skipped).
inline std::vector<auth::KeyRule> parse_test_rules(std::string_view text) {
  std::vector<auth::KeyRule> rules;
  for (const std::string& one : split_on(text, ';')) {
    const auto eq = one.rfind('=');
    if (eq != std::string::npos) rules.push_back(auth::KeyRule{one.substr(0, eq), one.substr(eq + 1)});
  }
  return rules;
}

// One stub grant: the operations for `user` at `prefix` and everything below it.
struct StubGrant {
  std::string user;
  std::string prefix;
  std::vector<routes::Op> ops;
};

inline bool stub_covers(std::string_view prefix, std::string_view path) {
  if (prefix == "/") return true;
  return path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
}

// A resolver answering from `grants` in place of the path permissions, for
// as long as the returned object lives; `asked` hears every question.
using StubQuestionFn = std::function<void(const system::Uuid& user, std::string_view path, routes::Op op)>;
inline std::unique_ptr<routes::ScopedPermissionOverride> install_stub_resolver(std::vector<StubGrant> grants,
                                                                               StubQuestionFn asked) {
  return std::make_unique<routes::ScopedPermissionOverride>(
      [grants = std::move(grants), asked = std::move(asked)](const system::Uuid& user, std::string_view path,
                                                             routes::Op op) -> core::Result<bool> {
        asked(user, path, op);
        for (const StubGrant& g : grants) {
          if (g.user == user.to_string() && stub_covers(g.prefix, path) &&
              std::find(g.ops.begin(), g.ops.end(), op) != g.ops.end()) {
            return true;
          }
        }
        return false;
      });
}

inline AccessLayers test_identity_layers() {
  AccessLayers layers;
  layers.authorize = [](const AppState&) { return pass_through_layer(); };
  layers.authenticate = [](const AppState&) -> http::Middleware {
    return [](http::Request& request, const http::Next& next) {
      // The file routes pass the layer twice; the first pass decides.
      if (request.ext.get<auth::TokenClaims>() == nullptr) {
        if (auto sub = request.headers.get("x-test-sub")) {
          auth::TokenClaims claims;
          claims.sub = std::string(*sub);
          request.ext.insert(std::move(claims));
        }
        if (auto rules = request.headers.get("x-test-key-rules")) {
          request.ext.insert(auth::ActiveKeyRules{parse_test_rules(*rules)});
        }
        if (auto names = request.headers.get("x-test-filtered")) {
          auth::FilteredListing filtered;
          for (const std::string& n : split_on(*names, ',')) filtered.names.insert(n);
          request.ext.insert(std::move(filtered));
        }
      }
      return next(request);
    };
  };
  return layers;
}

}  // namespace zarndb::server::testing
