#pragma once
// The stand-in authentication layer of the file route tests: the caller's
// identity from test headers, no permission layer, so that the routes' own
// checks are what a test sees.
//   x-test-sub        the claims' subject (none: the caller acts as root)
//   x-test-key-rules  "glob=permitted;glob=permitted", the key's rules in order
//   x-test-filtered   "a,b", the names of a filtered listing

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarndb-lib/auth/claims.h"
#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/server/router.h"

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
