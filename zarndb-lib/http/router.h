#pragma once
// Method + path routing. Patterns: literal segments, {name} (one segment),
// {*name} (the rest, at least one character). Paths match byte for byte on
// Request::path. No match → 404 with an empty body; a path with other methods
// only → 405 with Allow; a GET route answers HEAD (body dropped) unless the
// path has a HEAD route of its own.

#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/http/handler.h"

namespace zarndb::http {

class Router {
 public:
  // `layers` wrap this route's handler only (layers[0] outermost).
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

  std::size_t size() const { return routes_.size(); }

 private:
  struct Segment {
    enum Kind { Literal, Param, Rest } kind;
    std::string text;  // literal text or parameter name
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Segment> segments;
    bool trailing_slash = false;
    Handler handler;  // already wrapped with its layers
  };
  static bool match_route(const Route& r, std::string_view path,
                          std::vector<std::pair<std::string, std::string>>& params);
  std::vector<Route> routes_;
};

}  // namespace zarndb::http
