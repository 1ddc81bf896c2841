/*
 * Keeps a table of route patterns and dispatches requests to the handlers bound to them. add()
 * splits a pattern into segments, gives it a rank string and files it under its first literal
 * segment or in the wildcard list. match() tries the candidates from those two indexes and keeps
 * the one with the smallest rank, and handle() turns that result into a handler call, a 404 or a
 * 405. Both indexes and Match::route refer into routes_, so routes should be added before requests
 * are served.
 */
#include "zarndb-lib/http/router.h"

#include <stdexcept>

namespace zarndb::http {

namespace {

// "/files/a" finds the slash at 6 and gives "files"; "/" gives an empty segment, which is also how
// add() files the pattern "/".
std::string_view first_segment(std::string_view path) {
  // path starts with '/'
  auto end = path.find('/', 1);
  return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

}  // namespace

void Router::add(std::string_view method, std::string_view pattern, Handler handler,
                 std::vector<Middleware> layers) {
  if (pattern.empty() || pattern.front() != '/')
    throw std::invalid_argument("route pattern must start with '/': " + std::string(pattern));
  if (method.empty()) throw std::invalid_argument("route method is empty");

  // Patterns are the same route only when their text is equal, so a second method on "/a/{x}"
  // joins it while "/a/{y}" becomes a route of its own. An index equal to routes_.size() means the
  // pattern is new.
  std::size_t index = routes_.size();
  for (std::size_t i = 0; i < routes_.size(); ++i)
    if (routes_[i].pattern == pattern) index = i;

  if (index == routes_.size()) {
    // Built as a local and stored after the whole pattern has parsed, so a throw for a malformed
    // pattern leaves the router unchanged.
    Route r;
    r.pattern = std::string(pattern);
    std::string_view rest = pattern.substr(1);
    for (;;) {
      auto slash = rest.find('/');
      std::string_view seg = rest.substr(0, slash);
      const bool last = slash == std::string_view::npos;
      if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
        std::string_view name = seg.substr(1, seg.size() - 2);
        bool is_rest = !name.empty() && name.front() == '*';
        if (is_rest) name.remove_prefix(1);
        // Checked after the '*' is stripped, so both "{}" and "{*}" are refused as nameless.
        if (name.empty() || name.find_first_of("{}*/") != std::string_view::npos)
          throw std::invalid_argument("bad parameter in route pattern: " + std::string(pattern));
        if (is_rest && !last)
          throw std::invalid_argument("{*name} must end the route pattern: " + std::string(pattern));
        r.segments.push_back({is_rest ? Segment::Rest : Segment::Param, std::string(name)});
        r.rank.push_back(is_rest ? '2' : '1');
      } else {
        if (seg.find_first_of("{}") != std::string_view::npos)
          throw std::invalid_argument("bad literal in route pattern: " + std::string(pattern));
        r.segments.push_back({Segment::Literal, std::string(seg)});
        r.rank.push_back('0');
      }
      if (last) break;
      rest = rest.substr(slash + 1);
    }
    if (r.segments.front().kind == Segment::Literal)
      by_first_[r.segments.front().text].push_back(index);
    else
      wild_first_.push_back(index);
    routes_.push_back(std::move(r));
  }

  // Taken after the push_back above, which may reallocate routes_ and would leave an earlier
  // reference dangling.
  Route& route = routes_[index];
  for (const auto& b : route.bindings)
    if (b.method == method)
      throw std::invalid_argument("duplicate route: " + std::string(method) + " " + std::string(pattern));
  route.bindings.push_back(Binding{std::string(method), wrap(std::move(handler), layers)});
  ++bindings_;

  // The list is rebuilt on each add because a HEAD route may arrive after GET: GET and PUT give
  // "GET, HEAD, PUT", and a HEAD binding of its own then replaces the implied one.
  bool has_head = false;
  for (const auto& b : route.bindings) has_head |= b.method == "HEAD";
  route.allow.clear();
  for (const auto& b : route.bindings) {
    if (!route.allow.empty()) route.allow += ", ";
    route.allow += b.method;
    if (b.method == "GET" && !has_head) route.allow += ", HEAD";
  }
}

// Walks pattern and path together, with pos at the start of the current path segment. On failure
// params may hold values from earlier segments, so the caller has to discard them.
bool Router::match_route(const Route& r, std::string_view path,
                         std::vector<std::pair<std::string, std::string>>& params) {
  std::size_t pos = 1;  // after the leading '/'
  const std::size_t n = r.segments.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Segment& s = r.segments[i];
    if (s.kind == Segment::Rest) {
      // For "/files/{*path}", "/files/a/b" arrives here with pos 7 and yields "a/b"; "/files/" has
      // size 7 and fails.
      if (pos >= path.size()) return false;
      params.emplace_back(s.text, percent_decode(path.substr(pos)));
      return true;
    }
    if (pos > path.size()) return false;
    auto end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    if (s.kind == Segment::Literal) {
      if (seg != s.text) return false;
    } else {
      if (seg.empty()) return false;
      // Decoding comes after the split at '/', so "a%2Fb" stays one segment and reaches the
      // handler as "a/b".
      params.emplace_back(s.text, percent_decode(seg));
    }
    const bool last = i + 1 == n;
    // Pattern and path must end together: "/a/{b}" on "/a/x/y" stops at 4 of 6 characters and
    // fails.
    if (last) return end == path.size();
    if (end == path.size()) return false;
    pos = end + 1;
  }
  return false;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  if (path.empty() || path.front() != '/') return m;

  const Route* best = nullptr;
  std::vector<std::pair<std::string, std::string>> params;
  auto consider = [&](std::size_t idx) {
    const Route& r = routes_[idx];
    // Ranks compare as text from the left: for "/files/a", the literal pattern has "00",
    // "/files/{n}" has "01" and "/files/{*p}" has "02". On equal ranks the route considered first
    // stays.
    if (best && best->rank <= r.rank) return;
    params.clear();
    if (match_route(r, path, params)) {
      best = &r;
      m.params = std::move(params);
      params = {};
    }
  };
  if (auto it = by_first_.find(first_segment(path)); it != by_first_.end())
    for (std::size_t idx : it->second) consider(idx);
  // Ranks here start with '1' or '2', so once a literal-first route has matched, these are skipped
  // without being tried.
  for (std::size_t idx : wild_first_) consider(idx);

  if (!best) {
    m.params.clear();
    return m;
  }
  const Binding* get = nullptr;
  for (const auto& b : best->bindings) {
    if (b.method == method) {
      m.status = 200;
      // Points into routes_, so it is valid until the next add().
      m.route = &b;
      m.pattern = best->pattern;
      return m;
    }
    if (b.method == "GET") get = &b;
  }
  // Reached only when no HEAD binding was found above. The GET handler runs with request.method
  // still "HEAD".
  if (method == "HEAD" && get) {
    m.status = 200;
    m.route = get;
    m.pattern = best->pattern;
    m.head_via_get = true;
    return m;
  }
  m.status = 405;
  m.allow = best->allow;
  m.params.clear();
  return m;
}

Task<Response> Router::handle(Request& request) const {
  Match m = match(request.method, request.path);
  if (m.status == 404) co_return Response::empty(404);
  if (m.status == 405) {
    Response r = Response::empty(405);
    r.headers.add("allow", std::move(m.allow));
    co_return r;
  }
  request.route_pattern = std::move(m.pattern);
  request.params = std::move(m.params);
  co_return co_await static_cast<const Binding*>(m.route)->handler(request);
}

Handler Router::as_handler() const {
  // The lambda is no coroutine itself; it returns handle()'s awaitable, whose frame refers to the
  // router and not to the lambda, so the Handler object need not outlive the call.
  return [this](Request& request) -> Task<Response> { return handle(request); };
}

}  // namespace zarndb::http
