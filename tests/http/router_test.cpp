/*
 * Exercises routing and middleware in process, without a socket. make_request builds a Request
 * with a normalized path, the router picks a route for it, and run_task drives the handler's
 * coroutine to its end. Handlers made by named() answer with their own name, so the response body
 * tells which route won. The RouterTest cases share one route table that is rebuilt for each test,
 * while the others build small routers or wrap handlers in layers to check order, limits and early
 * answers.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "tests/http/test_server.h"
#include "zarndb-lib/http/router.h"

namespace zarndb::http {
namespace {

using testing::make_request;
using testing::run_task;

// A handler that answers with its own name, so a test sees who answered.
Handler named(std::string name) {
  // The name lives in the closure, not in the coroutine frame, so the Handler must outlive the
  // Task it returns. Here the router holds it until run_task is done.
  return [name](Request&) -> Task<Response> { co_return Response::text(200, name); };
}

std::string body_of(const Response& r) {
  // A body of another kind, such as the monostate of a 404, reads as an empty string; the route
  // tests compare against that.
  if (const auto* b = std::get_if<core::Bytes>(&r.body)) return std::string(core::as_chars(*b));
  return {};
}

// The patterns overlap: DELETE /files/share-links/k1 fits both /files/share-links/{key_id} and
// /files/{*path}, and the more specific one has to win whatever the order of registration.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.add("GET", "/files", named("files-root"));
    router.add("GET", "/files/", named("files-root-slash"));
    router.add("POST", "/files/search", named("search"));
    router.add("GET", "/files/shares", named("list-shares"));
    router.add("DELETE", "/files/shares", named("revoke-share"));
    router.add("DELETE", "/files/share-links/{key_id}", named("revoke-link"));
    // Order matters among the methods of one pattern: the Allow header lists them as they were
    // added, so moving PUT below GET would break the 405 test.
    router.add("PUT", "/files/{*path}", named("put-file"));
    router.add("GET", "/files/{*path}", named("get-file"));
    router.add("DELETE", "/files/{*path}", named("delete-file"));
    router.add("HEAD", "/files/{*path}", named("head-file"));
    router.add("PATCH", "/files/{*path}", named("patch-file"));
    router.add("GET", "/system/health", named("health"));
    router.add("GET", "/auth/keys/users", named("key-users"));
    router.add("DELETE", "/auth/keys/{key_id}", named("revoke-key"));
    router.add("POST", "/versions/forks/{name}/promote", named("promote-fork"));
    router.add("DELETE", "/versions/forks/{name}", named("abandon-fork"));
    router.add("POST", "/versions/restore", named("restore-snapshot"));
    router.add("POST", "/versions/restore/{*path}", named("restore-file"));
    router.add("GET", "/", named("portal"));
  }
  Router router;
};

TEST_F(RouterTest, MethodAndPathReachTheirHandler) {
  // Matching works on the normalized path, where %2F is still an escape, and parameters are
  // decoded afterwards. So /auth/keys/a%2Fb stays a single segment for {key_id} and yields "a/b".
  // DELETE /files/share-links has no segment left for {key_id} and falls back to /files/{*path}.
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* handler;  // body of the answer when 200
    const char* pattern;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"GET", "/files", 200, "files-root", "/files", {}},
      {"GET", "/files/", 200, "files-root-slash", "/files/", {}},
      {"GET", "/files/a.txt", 200, "get-file", "/files/{*path}", {{"path", "a.txt"}}},
      {"GET", "/files/docs/a.txt", 200, "get-file", "/files/{*path}", {{"path", "docs/a.txt"}}},
      {"GET", "/files/docs/", 200, "get-file", "/files/{*path}", {{"path", "docs/"}}},
      {"GET", "/files//x", 200, "get-file", "/files/{*path}", {{"path", "/x"}}},
      {"GET", "/files/a%20b%2Fc", 200, "get-file", "/files/{*path}", {{"path", "a b/c"}}},
      {"PUT", "/files/a", 200, "put-file", "/files/{*path}", {{"path", "a"}}},
      {"PATCH", "/files/a", 200, "patch-file", "/files/{*path}", {{"path", "a"}}},
      {"HEAD", "/files/a", 200, "head-file", "/files/{*path}", {{"path", "a"}}},
      {"POST", "/files/search", 200, "search", "/files/search", {}},
      {"GET", "/files/shares", 200, "list-shares", "/files/shares", {}},
      {"DELETE", "/files/shares", 200, "revoke-share", "/files/shares", {}},
      {"DELETE", "/files/share-links/k1", 200, "revoke-link", "/files/share-links/{key_id}", {{"key_id", "k1"}}},
      {"DELETE", "/files/share-links", 200, "delete-file", "/files/{*path}", {{"path", "share-links"}}},
      {"GET", "/auth/keys/users", 200, "key-users", "/auth/keys/users", {}},
      {"DELETE", "/auth/keys/abc", 200, "revoke-key", "/auth/keys/{key_id}", {{"key_id", "abc"}}},
      {"DELETE", "/auth/keys/a%2Fb", 200, "revoke-key", "/auth/keys/{key_id}", {{"key_id", "a/b"}}},
      {"POST", "/versions/forks/f1/promote", 200, "promote-fork", "/versions/forks/{name}/promote", {{"name", "f1"}}},
      {"DELETE", "/versions/forks/f1", 200, "abandon-fork", "/versions/forks/{name}", {{"name", "f1"}}},
      {"POST", "/versions/restore", 200, "restore-snapshot", "/versions/restore", {}},
      {"POST", "/versions/restore/a/b", 200, "restore-file", "/versions/restore/{*path}", {{"path", "a/b"}}},
      {"GET", "/", 200, "portal", "/", {}},
      {"GET", "/system/health", 200, "health", "/system/health", {}},
      // Unknown paths.
      {"GET", "/nope", 404, "", "", {}},
      {"GET", "/system/health/", 404, "", "", {}},
      {"GET", "/system", 404, "", "", {}},
      {"GET", "/System/health", 404, "", "", {}},
      {"POST", "/versions/restore/", 404, "", "", {}},   // {*path} needs one character
      {"DELETE", "/versions/forks/", 404, "", "", {}},   // {name} needs one character
      {"POST", "/versions/forks//promote", 404, "", "", {}},
      {"GET", "*", 404, "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Request req = make_request(c.method, c.path);
    // handle also writes the matched pattern and the parameters into the request; after a 404 the
    // pattern stays empty.
    Response resp = run_task(router.handle(req));
    EXPECT_EQ(resp.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(body_of(resp), c.handler);
      EXPECT_EQ(req.route_pattern, c.pattern);
      // The request keeps its parameters as a list of pairs; a map makes the comparison
      // independent of their order.
      std::map<std::string, std::string> params(req.params.begin(), req.params.end());
      EXPECT_EQ(params, c.params);
    } else {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(resp.body));
      EXPECT_TRUE(req.route_pattern.empty());
    }
  }
}

TEST_F(RouterTest, WrongMethodAnswers405WithThePathsMethods) {
  // The most specific pattern for a path decides alone: PUT /files/shares is refused although PUT
  // /files/{*path} would fit. HEAD is added right after GET when the pattern has no HEAD of its
  // own, so GET and DELETE on /files/shares give "GET, HEAD, DELETE". For /files/a the registered
  // HEAD keeps its own place after DELETE.
  struct Case {
    const char* method;
    const char* path;
    const char* allow;
  } cases[] = {
      {"POST", "/system/health", "GET, HEAD"},
      {"PUT", "/files", "GET, HEAD"},
      {"POST", "/files/a", "PUT, GET, DELETE, HEAD, PATCH"},
      {"GET", "/files/search", "POST"},  // the literal route owns its path
      {"PUT", "/files/shares", "GET, HEAD, DELETE"},
      {"GET", "/auth/keys/k", "DELETE"},
      {"DELETE", "/auth/keys/users", "GET, HEAD"},
      {"OPTIONS", "/", "GET, HEAD"},
      {"get", "/system/health", "GET, HEAD"},  // methods are case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Request req = make_request(c.method, c.path);
    Response resp = run_task(router.handle(req));
    EXPECT_EQ(resp.status, 405);
    EXPECT_EQ(resp.headers.get("allow"), c.allow);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(resp.body));
  }
}

TEST_F(RouterTest, HeadUsesTheGetHandlerUnlessThePathHasItsOwn) {
  auto m = router.match("HEAD", "/system/health");
  EXPECT_EQ(m.status, 200);
  // Tells the caller that a GET handler will answer a HEAD request, so its response may carry a
  // body.
  EXPECT_TRUE(m.head_via_get);
  EXPECT_EQ(m.pattern, "/system/health");

  auto own = router.match("HEAD", "/files/x");
  EXPECT_EQ(own.status, 200);
  EXPECT_FALSE(own.head_via_get);

  auto get = router.match("GET", "/files/x");
  // /files/{*path} has separate GET and HEAD bindings, so the same path must lead to two different
  // routes.
  EXPECT_NE(get.route, own.route);

  Request req = make_request("HEAD", "/files/");
  // The router does not strip the body: the GET handler's text is still in the response to HEAD.
  EXPECT_EQ(body_of(run_task(router.handle(req))), "files-root-slash");

  // The literal /files/search has POST alone and owns its path, so the HEAD binding of
  // /files/{*path} does not step in.
  EXPECT_EQ(router.match("HEAD", "/files/search").status, 405);
  EXPECT_EQ(router.match("HEAD", "/nope").status, 404);
}

// Counts pairs of method and pattern, not distinct patterns: /files/{*path} makes up five of the
// 19. A route added to SetUp changes this number.
TEST_F(RouterTest, CountsBindings) { EXPECT_EQ(router.size(), 19u); }

TEST(RouterMatching, DotSegmentsCannotReachAnotherRoute) {
  // A request classified by its normalised path is served by the route of
  // that same path.
  Router router;
  router.add("POST", "/sync/diff", named("sync-diff"));
  router.add("GET", "/files/{*path}", named("get-file"));
  // The last two spell the dots with escapes, the third mixing %2E with a plain dot; normalization
  // turns them into ".." before the router sees the path.
  for (const char* raw : {"/sync/../files/x", "/sync/%2e%2e/files/x", "/sync/%2E./files/x"}) {
    SCOPED_TRACE(raw);
    Request req = make_request("GET", raw);
    EXPECT_EQ(req.path, "/files/x");
    Response resp = run_task(router.handle(req));
    EXPECT_EQ(body_of(resp), "get-file");
    EXPECT_EQ(req.param("path"), "x");
  }
  // The escaped slash keeps "..%2Fsync" one ordinary segment, so the path stays under /files/.
  // That pattern has only GET here, hence 405 instead of the sync-diff handler.
  Request encoded_slash = make_request("POST", "/files/..%2Fsync/diff");
  EXPECT_EQ(router.match("POST", encoded_slash.path).status, 405);
}

TEST(RouterMatching, ParamOnlyFirstSegmentAndMostSpecificPattern) {
  Router router;
  router.add("GET", "/{name}", named("one"));
  router.add("GET", "/{name}/x", named("name-x"));
  router.add("GET", "/{*rest}", named("rest"));
  router.add("GET", "/a/{*rest}", named("a-rest"));
  router.add("GET", "/a/{id}/b", named("a-id-b"));
  // Several patterns can fit one path: /a/q/b fits /a/{id}/b, /a/{*rest} and /{*rest}, and the
  // first wins. /a/q/c starts like /a/{id}/b but fails at its last segment, so the match must fall
  // back to /a/{*rest}.
  struct Case {
    const char* path;
    const char* handler;
  } cases[] = {
      {"/q", "one"},       {"/q/x", "name-x"},   {"/q/y", "rest"},  {"/a/q/b", "a-id-b"},
      {"/a/q/c", "a-rest"}, {"/a/q", "a-rest"},  {"/", ""} /* no segment for {name}, nothing for {*rest} */,
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request req = make_request("GET", c.path);
    Response resp = run_task(router.handle(req));
    // An empty handler name marks a row that expects 404, whose body also reads as empty.
    EXPECT_EQ(resp.status, c.handler[0] ? 200 : 404);
    EXPECT_EQ(body_of(resp), c.handler);
  }
}

TEST(RouterMatching, RestNeedsOneCharacterAtTheRoot) {
  Router router;
  router.add("GET", "/{*rest}", named("rest"));
  EXPECT_EQ(router.match("GET", "/").status, 404);
  // After the leading slash one character remains, the second slash, and that becomes the value of
  // {*rest}.
  auto m = router.match("GET", "//");
  EXPECT_EQ(m.status, 200);
  ASSERT_EQ(m.params.size(), 1u);
  EXPECT_EQ(m.params[0].second, "/");
}

TEST(RouterMatching, BadPatternsAndDuplicatesAreRefused) {
  Router router;
  router.add("GET", "/a/{id}", named("x"));
  // A duplicate is the same method with the same pattern; another method on that pattern is
  // accepted.
  EXPECT_THROW(router.add("GET", "/a/{id}", named("y")), std::invalid_argument);
  EXPECT_NO_THROW(router.add("PUT", "/a/{id}", named("y")));
  // A pattern must start with a slash, a rest parameter must come last, and a parameter must fill
  // its whole segment and have a name without a slash or star.
  for (const char* bad : {"", "a", "/{*rest}/more", "/{}", "/{*}", "/x{y}", "/{a/b}", "/{a*}"})
    EXPECT_THROW(router.add("GET", bad, named("z")), std::invalid_argument) << bad;
}

// Layers record their order in a per-request trace.
struct Trace {
  std::vector<std::string> steps;
};

Middleware tracing(std::string name) {
  return [name](Request& r, const Next& next) -> Task<Response> {
    // The first layer to run creates the Trace. Later ones must reuse it, since insert replaces a
    // value of the same type and would lose the earlier steps.
    if (!r.ext.get<Trace>()) r.ext.insert(Trace{});
    // Recorded before next is called, so the list shows the order of entry, outermost first.
    r.ext.get_mut<Trace>()->steps.push_back(name);
    co_return co_await next(r);
  };
}

TEST(Layers, WrapRunsOutermostFirstAndLimitClosestToTheHandlerWins) {
  std::uint64_t seen_limit = 0;
  std::vector<std::string> seen_steps;
  // Captures locals by reference, which is fine because run_task finishes before they go out of
  // scope.
  Handler inner = [&](Request& r) -> Task<Response> {
    seen_limit = r.body_limit;
    seen_steps = r.ext.get<Trace>()->steps;
    co_return Response::empty(204);
  };
  Router router;
  router.add("PUT", "/files/{*path}", inner,
             {tracing("auth"), tracing("perm"), body_limit_layer(10ull << 30)});
  // Layers run in list order and then enter the router, which runs the route's own. The limit is
  // first set to 1 << 20 and then overwritten with 10 << 30 by the inner layer, so the handler
  // sees the latter.
  Handler root = wrap(router.as_handler(), {tracing("cors"), body_limit_layer(1 << 20), tracing("metrics")});

  Request req = make_request("PUT", "/files/a");
  Response resp = run_task(root(req));
  EXPECT_EQ(resp.status, 204);
  EXPECT_EQ(seen_steps, (std::vector<std::string>{"cors", "metrics", "auth", "perm"}));
  EXPECT_EQ(seen_limit, 10ull << 30);

  // The not-found answer passes the global layers only.
  Request miss = make_request("GET", "/nope");
  // The router produces the 404 inside the global layers, so they run, but the PUT route's layers
  // do not touch the trace or the limit.
  EXPECT_EQ(run_task(root(miss)).status, 404);
  EXPECT_EQ(miss.ext.get<Trace>()->steps, (std::vector<std::string>{"cors", "metrics"}));
  EXPECT_EQ(miss.body_limit, 1u << 20);
}

TEST(Layers, AMiddlewareCanAnswerWithoutCallingNext) {
  bool reached = false;
  Handler inner = [&](Request&) -> Task<Response> {
    reached = true;
    co_return Response::empty(200);
  };
  // Never calls next, so the chain stops here: the outer layer has already recorded its step, and
  // the 401 returns through it.
  Middleware deny = [](Request&, const Next&) -> Task<Response> { co_return Response::empty(401); };
  Handler h = wrap(inner, {tracing("outer"), deny});
  Request req = make_request("GET", "/");
  EXPECT_EQ(run_task(h(req)).status, 401);
  EXPECT_FALSE(reached);
  EXPECT_EQ(req.ext.get<Trace>()->steps, (std::vector<std::string>{"outer"}));
}

TEST(Layers, ExtensionsAreTyped) {
  Extensions ext;
  EXPECT_EQ(ext.get<int>(), nullptr);
  ext.insert(42);
  // The type is the key, so the string is built explicitly; a bare literal has another type and
  // get<std::string>() would not find it.
  ext.insert(std::string("claims"));
  ASSERT_NE(ext.get<int>(), nullptr);
  EXPECT_EQ(*ext.get<int>(), 42);
  *ext.get_mut<std::string>() += "!";
  EXPECT_EQ(*ext.get<std::string>(), "claims!");
  // One value is kept per type: 7 replaces 42 and leaves the string alone.
  ext.insert(7);
  EXPECT_EQ(*ext.get<int>(), 7);
}

}  // namespace
}  // namespace zarndb::http
