#pragma once
// Method + path routing. Patterns: literal segments, {name} (one segment),
// {*name} (the rest, at least one character). Paths match byte for byte on
// Request::path. No match → 404 with an empty body; a path with other methods
// only → 405 with Allow; a GET route answers HEAD (body dropped) unless the
// path has a HEAD route of its own. When several patterns match a path, the
// most specific one (literal before {name} before {*name}, segment by segment
// from the left) owns the path, and only its methods apply.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/http/handler.h"

namespace zarndb::http {

class Router {
 public:
  // `layers` wrap this route's handler only (layers[0] outermost). A malformed
  // pattern or a second binding of the same method and pattern is a
  // programming error: throws std::invalid_argument.
  void add(std::string_view method, std::string_view pattern, Handler handler,
           std::vector<Middleware> layers = {});

  struct Match {
    int status = 404;                 // 200 matched, 404 no path, 405 wrong method
    const void* route = nullptr;      // opaque
    std::string pattern;
    std::vector<std::pair<std::string, std::string>> params;
    std::string allow;                // for 405: "GET, HEAD, PUT"
    bool head_via_get = false;
  };
  Match match(std::string_view method, std::string_view path) const;

  // Dispatches (sets route_pattern and params on the request).
  Task<Response> handle(Request& request) const;
  // A handler bound to this router (the router must outlive it).
  Handler as_handler() const;

  // Number of (method, pattern) bindings added.
  std::size_t size() const { return bindings_; }

 private:
  struct Segment {
    enum Kind { Literal, Param, Rest } kind;
    std::string text;  // literal text or parameter name
  };
  struct Binding {
    std::string method;
    Handler handler;  // already wrapped with its layers
  };
  // One pattern and the methods bound to it.
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;  // "/files/" ends with an empty literal
    std::string rank;               // per segment '0' literal, '1' param, '2' rest: smaller is more specific
    std::vector<Binding> bindings;
    std::string allow;
  };
  static bool match_route(const Route& r, std::string_view path,
                          std::vector<std::pair<std::string, std::string>>& params);
  std::vector<Route> routes_;
  // Routes by their first literal segment, and those starting with a parameter.
  std::map<std::string, std::vector<std::size_t>, std::less<>> by_first_;
  std::vector<std::size_t> wild_first_;
  std::size_t bindings_ = 0;
};

}  // namespace zarndb::http
