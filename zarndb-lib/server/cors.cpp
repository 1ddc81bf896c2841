/*
 * Decides which cross-origin requests get CORS headers and answers preflights itself. Rules come
 * from a stored JSON document, which is parsed strictly and dropped whole on an error, and a
 * separate comma-separated list serves as the fallback for paths without a rule. For each request
 * the middleware picks the first matching rule or else that list, checks the Origin header against
 * it, and then refuses, answers, or passes the request on and adds headers to the response. The
 * parsed state is shared read-only between requests.
 */
#include "zarndb-lib/server/cors.h"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/server/system_records.h"

namespace zarndb::server {

namespace {

using json = nlohmann::json;

// Lengths of the UTF-8 white-space sequence at the front / back of s (0 if none).
std::size_t leading_space(std::string_view s) {
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  char c = s.front();
  // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto w : kMultiByte) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  char c = s.back();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // The table's entries are two or three bytes long, so only those suffix lengths are tried.
  // Requiring the match to equal n makes the whole suffix one space: a one-byte blank at its front
  // returns 1 and is not mistaken for it.
  for (std::size_t n : {2u, 3u}) {
    if (s.size() >= n && leading_space(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// Returns a view into the caller's text, which must outlive it. Text made only of white space
// comes back empty.
std::string_view trim(std::string_view s) {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// --- cors.json reading ---

struct ConfigError {
  // Already names the place of the error, such as `rules[2].origins[0]: expected a string, got
  // null`, so callers pass it up without adding to it.
  std::string text;
};

// The phrases carry their article because they are placed directly after "got " in the messages.
std::string_view type_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    case json::value_t::number_unsigned:
    case json::value_t::number_integer:
      return "an integer";
    case json::value_t::number_float:
      return "a number";
    default:
      return "a value";
  }
}

// Stops at the first item that is not a string and names its index. An empty array is accepted and
// gives an empty list.
std::expected<std::vector<std::string>, ConfigError> string_list(const json& v, const std::string& where) {
  if (!v.is_array()) return std::unexpected(ConfigError{where + ": expected an array of strings, got " + std::string(type_of(v))});
  std::vector<std::string> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_string()) {
      return std::unexpected(ConfigError{where + "[" + std::to_string(i) + "]: expected a string, got " +
                                         std::string(type_of(v[i]))});
    }
    out.push_back(v[i].get<std::string>());
  }
  return out;
}

// `path` and `origins` are required. The other fields keep the defaults of CorsRule when absent,
// but a field that is present with null is an error, not an absence. Unknown fields are ignored.
std::expected<CorsRule, ConfigError> parse_rule(const json& v, const std::string& where) {
  if (!v.is_object()) return std::unexpected(ConfigError{where + ": expected an object, got " + std::string(type_of(v))});
  CorsRule rule;
  auto path = v.find("path");
  if (path == v.end()) return std::unexpected(ConfigError{where + ": missing field `path`"});
  if (!path->is_string()) {
    return std::unexpected(ConfigError{where + ".path: expected a string, got " + std::string(type_of(*path))});
  }
  rule.path = path->get<std::string>();

  auto origins = v.find("origins");
  if (origins == v.end()) return std::unexpected(ConfigError{where + ": missing field `origins`"});
  auto origin_list = string_list(*origins, where + ".origins");
  if (!origin_list) return std::unexpected(origin_list.error());
  rule.origins = std::move(*origin_list);

  if (auto m = v.find("methods"); m != v.end()) {
    auto list = string_list(*m, where + ".methods");
    if (!list) return std::unexpected(list.error());
    rule.methods = std::move(*list);
  }
  if (auto h = v.find("allow_headers"); h != v.end()) {
    auto list = string_list(*h, where + ".allow_headers");
    if (!list) return std::unexpected(list.error());
    rule.allow_headers = std::move(*list);
  }
  if (auto a = v.find("max_age"); a != v.end()) {
    // The parser stores non-negative integer literals as unsigned, so -5 and 1.5 both fail here.
    // Numbers are quoted by value in the message ("got -5"), other types by name.
    if (!a->is_number_unsigned()) {
      return std::unexpected(ConfigError{where + ".max_age: expected a non-negative integer, got " +
                                         (a->is_number() ? a->dump() : std::string(type_of(*a)))});
    }
    rule.max_age = a->get<std::uint64_t>();
  }
  if (auto c = v.find("allow_credentials"); c != v.end()) {
    if (!c->is_boolean()) {
      return std::unexpected(
          ConfigError{where + ".allow_credentials: expected a boolean, got " + std::string(type_of(*c))});
    }
    rule.allow_credentials = c->get<bool>();
  }
  // Checked once both fields are read, and a "*" anywhere in the list is enough to refuse the
  // rule. The middleware relies on this: it makes no check of its own against sending a wildcard
  // together with credentials.
  if (rule.allow_credentials) {
    for (const auto& o : rule.origins) {
      if (o == "*") {
        return std::unexpected(ConfigError{
            where + ": the origin \"*\" cannot be combined with allow_credentials true (browsers refuse "
                    "credentials for a wildcard origin; list the allowed origins instead)"});
      }
    }
  }
  return rule;
}

// A missing header and one with characters outside visible ASCII give the same result, so the
// middleware treats both as a request without an origin.
std::optional<std::string_view> request_origin(const http::Request& request) {
  auto value = request.headers.get("origin");
  if (!value || !http::is_visible_ascii(*value)) return std::nullopt;
  return value;
}

// The settings that apply to one request. `origins` is borrowed from the CorsState, which must
// stay alive while this is used; the strings are its own.
struct Effective {
  const std::vector<std::string>* origins;
  std::string methods;
  std::string headers;
  std::uint64_t max_age;
  bool credentials;
};

// Rule values come from a stored document and may hold characters that a header cannot carry. Such
// a header is left out while the others are still sent.
void set_if_valid(http::Response& response, std::string_view name, std::string value) {
  if (http::is_valid_header_value(value)) response.headers.set(name, std::move(value));
}

}  // namespace

std::vector<std::string> default_methods() { return {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS"}; }
std::vector<std::string> default_allow_headers() { return {"Content-Type", "Authorization"}; }

bool CorsRule::matches(std::string_view request_path) const {
  if (!path.empty() && path.back() == '*') {
    return request_path.starts_with(std::string_view(path).substr(0, path.size() - 1));
  }
  return request_path == path;
}

// Keeps "not given" apart from "given but empty": nullopt means there is no server-wide list,
// while an empty list switches the checks on and allows no origin. Blank pieces are skipped, so
// "x, ,y" gives x and y.
std::optional<std::vector<std::string>> parse_origin_list(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::vector<std::string> out;
  std::string_view rest = *text;
  for (;;) {
    std::size_t comma = rest.find(',');
    std::string_view piece = trim(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::expected<std::vector<CorsRule>, std::string> parse_cors_config(std::string_view text) {
  // nlohmann keeps the last of repeated keys; a repeated key is refused instead.
  std::vector<std::set<std::string>> keys;
  // Only the first repeated key is kept, and it is reported after parsing has finished, so a
  // syntax error takes precedence.
  std::optional<std::string> duplicate;
  // `keys` is a stack with one set per open object. Two rules may therefore each have a `path`,
  // while a second `path` within the same rule is caught. Returning true keeps every parsed value
  // in the document.
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && !duplicate) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(text, watch);
  } catch (const json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    return std::unexpected(what);
  }
  if (duplicate) return std::unexpected("duplicate key `" + *duplicate + "`");
  if (!doc.is_object()) return std::unexpected("expected an object, got " + std::string(type_of(doc)));
  auto rules = doc.find("rules");
  if (rules == doc.end()) return std::unexpected(std::string("missing field `rules`"));
  if (!rules->is_array()) return std::unexpected("rules: expected an array, got " + std::string(type_of(*rules)));
  std::vector<CorsRule> out;
  // One bad rule fails the whole document; the rules already collected are discarded.
  for (std::size_t i = 0; i < rules->size(); ++i) {
    auto rule = parse_rule((*rules)[i], "rules[" + std::to_string(i) + "]");
    if (!rule) return std::unexpected(std::move(rule.error().text));
    out.push_back(std::move(*rule));
  }
  return out;
}

std::vector<CorsRule> load_cors_config(tree::TreeHandle tree) {
  auto bytes = read_system_file(tree, kCorsConfigPath);
  if (!bytes || !*bytes) return {};
  auto rules = parse_cors_config(core::as_chars(**bytes));
  // A document that cannot be parsed does not stop the start. It counts as having no rules, which
  // leaves the server-wide list, if given, in charge of every path.
  if (!rules) {
    logging::warn(kCorsLogTarget, "Failed to parse /.zarndb-config/cors.json: " + rules.error());
    return {};
  }
  return std::move(*rules);
}

// Takes the state by value so that the coroutine's frame owns a share of it; `rule` and
// `eff.origins` point into it across the awaits. The request and `next` are references and must
// outlive the task.
http::Task<http::Response> cors_middleware(std::shared_ptr<const CorsState> state, http::Request& request,
                                           const http::Next& next) {
  const std::string origin(request_origin(request).value_or(""));
  // The method alone decides: an OPTIONS request counts as a preflight even without the headers a
  // browser adds to one.
  const bool preflight = request.method == "OPTIONS";

  // The path the router matches on, so that a rule and the route always see
  // the same request.
  const CorsRule* rule = nullptr;
  // The first match wins, so a narrow rule has to stand before a broader one in the document.
  for (const auto& r : state->rules) {
    if (r.matches(request.path)) {
      rule = &r;
      break;
    }
  }
  static const std::string kDefaultMethods = join(default_methods());
  static const std::string kDefaultHeaders = join(default_allow_headers());
  Effective eff;
  // A matching rule replaces the server-wide list completely; the two are not merged, even if the
  // rule lists no origins.
  if (rule != nullptr) {
    eff = {&rule->origins, join(rule->methods), join(rule->allow_headers), rule->max_age, rule->allow_credentials};
  } else if (state->origins) {
    eff = {&*state->origins, kDefaultMethods, kDefaultHeaders, kDefaultCorsMaxAge, false};
  } else {
    co_return co_await next(request);
  }

  bool wildcard = false;
  bool listed = false;
  for (const auto& o : *eff.origins) {
    if (o == "*") wildcard = true;
    // Exact comparison: scheme, host, port and case must all agree with the listed text.
    if (o == origin) listed = true;
  }
  // Only a request that names an unlisted origin ends here. Its preflight is refused, but any
  // other method still runs, and its response simply lacks the headers without which a browser
  // withholds it from the page. Requests without an origin continue below.
  if (!wildcard && !listed && !origin.empty()) {
    if (preflight) co_return http::Response::empty(403);
    co_return co_await next(request);
  }
  const std::string allow_origin = wildcard ? "*" : origin;

  // Answered without calling `next`, so neither the inner layers nor a route see the preflight.
  if (preflight) {
    http::Response response = http::Response::empty(204);
    set_if_valid(response, "access-control-allow-origin", allow_origin);
    set_if_valid(response, "access-control-allow-methods", std::move(eff.methods));
    set_if_valid(response, "access-control-allow-headers", std::move(eff.headers));
    set_if_valid(response, "access-control-max-age", std::to_string(eff.max_age));
    if (eff.credentials) set_if_valid(response, "access-control-allow-credentials", "true");
    co_return response;
  }
  // The handler runs first because the headers belong on its response, whatever status that has.
  http::Response response = co_await next(request);
  set_if_valid(response, "access-control-allow-origin", allow_origin);
  if (eff.credentials) set_if_valid(response, "access-control-allow-credentials", "true");
  co_return response;
}

http::Middleware cors_layer(std::shared_ptr<const CorsState> state) {
  return [state = std::move(state)](http::Request& request, const http::Next& next) {
    // Passing `state` by value gives each request's coroutine its own reference, so the task does
    // not depend on this lambda staying alive.
    return cors_middleware(state, request, next);
  };
}

}  // namespace zarndb::server
