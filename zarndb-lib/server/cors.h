#pragma once
// Cross-origin access: a server-wide origin list (the --cors-origins text) and
// per-path rules from /.zarndb-config/cors.json, read once at assembly. A rule
// whose path matches the request path wins over the server-wide list; with
// neither, the layer does nothing for that request.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/engine/tree/tree_state.h"
#include "zarndb-lib/http/handler.h"

namespace zarndb::server {

inline constexpr std::string_view kCorsConfigPath = "/.zarndb-config/cors.json";
inline constexpr std::string_view kCorsLogTarget = "zarndb::server::cors";
inline constexpr std::uint64_t kDefaultCorsMaxAge = 3600;

std::vector<std::string> default_methods();        // GET, POST, PUT, DELETE, HEAD, OPTIONS
std::vector<std::string> default_allow_headers();  // Content-Type, Authorization

struct CorsRule {
  std::string path;  // exact, or a prefix when it ends with "*"
  std::vector<std::string> origins;  // "*" allows every origin
  std::vector<std::string> methods = default_methods();
  std::vector<std::string> allow_headers = default_allow_headers();
  std::uint64_t max_age = kDefaultCorsMaxAge;
  bool allow_credentials = false;

  bool matches(std::string_view request_path) const;
};

// Immutable after assembly; read by every request without a lock.
struct CorsState {
  std::optional<std::vector<std::string>> origins;  // absent: no server-wide CORS
  std::vector<CorsRule> rules;                      // file order

  // Whether the layer has anything to do at all.
  bool active() const { return origins.has_value() || !rules.empty(); }
};

// The --cors-origins text: split at ",", pieces trimmed of (Unicode) white
// space, empty pieces dropped. nullopt text gives nullopt; "," gives an empty list.
std::optional<std::vector<std::string>> parse_origin_list(const std::optional<std::string>& text);

// A cors.json document. Refuses unknown JSON types, a repeated key, a null in
// place of an optional value, a negative or fractional max_age, and a rule that
// pairs the origin "*" with allow_credentials true (browsers refuse that pair).
// The error names the field or the position.
std::expected<std::vector<CorsRule>, std::string> parse_cors_config(std::string_view json);

// The rules of /.zarndb-config/cors.json. Never fails: an absent or unreadable
// file gives no rules silently; an invalid one gives no rules and the warning
// "Failed to parse /.zarndb-config/cors.json: <reason>".
std::vector<CorsRule> load_cors_config(tree::TreeHandle tree);

// Answers preflights (OPTIONS) itself; adds the allow-origin (and credentials)
// headers to every other response of an allowed origin.
http::Task<http::Response> cors_middleware(std::shared_ptr<const CorsState> state, http::Request& request,
                                           const http::Next& next);
http::Middleware cors_layer(std::shared_ptr<const CorsState> state);

}  // namespace zarndb::server
