// Request ids, the request log's redaction, and the HTTP metrics per route.

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/server/app_fixture.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/metrics/metrics.h"
#include "zarndb-lib/server/http_metrics.h"
#include "zarndb-lib/server/request_id.h"
#include "zarndb-lib/server/request_log.h"

namespace zarndb::server::testing {
namespace {

// Calls new_request_id, redact_target and method_label directly, then checks the same behaviour
// through a built app, where call() sends a request past the layers and the tests read what these
// left in the response headers, the captured log records and the metric counters. Counters are
// mostly compared as a difference from a value read beforehand, because they are not part of the
// fixture and other requests may already have raised them. A counter must therefore be read before
// the first request it should count.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST(RequestId, FreshIdsAreDistinctVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_request_id();
    // The 4 that opens the third group is the UUID version, and 8, 9, a or b at the start of the
    // fourth is the variant. Hex digits must be lowercase.
    EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
    seen.insert(id);
  }
  // The set drops repeats, so a size of 200 means that no id came twice.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RequestLogRedaction, CredentialValuesNeverReachTheLog) {
  struct Case {
    const char* target;
    const char* logged;
  };
  // Names match as a whole, in any letter case and after percent-decoding, but the name is logged
  // just as it was sent and only the value is replaced. Separators stay too: the empty pair in
  // "a=1&&token=z&" and its closing ampersand come out unchanged.
  const Case cases[] = {
      {"/files/a", "/files/a"},
      {"/files/a?x=1", "/files/a?x=1"},
      {"/auth/magic-link/verify?token=abc.def", "/auth/magic-link/verify?token=[REDACTED]"},
      {"/cb?code=123&state=s", "/cb?code=[REDACTED]&state=s"},
      {"/x?a=1&key=k&api_key=K&access_token=t&refresh_token=r&password=p&secret=s&signature=g",
       "/x?a=1&key=[REDACTED]&api_key=[REDACTED]&access_token=[REDACTED]&refresh_token=[REDACTED]&password=[REDACTED]"
       "&secret=[REDACTED]&signature=[REDACTED]"},
      {"/x?TOKEN=a&Token=b", "/x?TOKEN=[REDACTED]&Token=[REDACTED]"},
      {"/x?%74oken=abc", "/x?%74oken=[REDACTED]"},  // an escaped name is still the name
      {"/x?token=", "/x?token=[REDACTED]"},
      {"/x?token", "/x?token"},                      // no value to hide
      {"/x?tokens=a&mytoken=b", "/x?tokens=a&mytoken=b"},
      {"/x?a=1&&token=z&", "/x?a=1&&token=[REDACTED]&"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_target(c.target), c.logged) << c.target;
}

class RequestLayersTest : public AppFixture {
 protected:
  void SetUp() override { build(); }
};

TEST_F(RequestLayersTest, AClientRequestIdIsEchoedElseOneIsMade) {
  struct Case {
    std::optional<std::string> sent;
    std::optional<std::string> echoed;  // nullopt: a fresh UUID
  };
  // Spaces and tabs are accepted in a client's id, and an empty id is echoed as empty. A control
  // byte or a byte outside ASCII makes the server replace the id with a fresh one.
  const Case cases[] = {
      {std::string("abc-123 with spaces\tand tab"), std::string("abc-123 with spaces\tand tab")},
      {std::string(""), std::string("")},
      {std::string("bad\x01id"), std::nullopt},
      {std::string("caf\xC3\xA9"), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.value_or("<none>"));
    http::Request request = make_request("GET", "/system/health");
    // An empty string still adds the header, which keeps that case apart from the nullopt one,
    // where no header is sent.
    if (c.sent) request.headers.add("x-request-id", *c.sent);
    http::Response response = call(request);
    auto id = response.headers.get("x-request-id");
    ASSERT_TRUE(id.has_value());
    // get returns one value, so only the count shows that the id was not added twice.
    EXPECT_EQ(response.headers.get_all("x-request-id").size(), 1u);
    if (c.echoed) {
      EXPECT_EQ(*id, *c.echoed);
    } else {
      EXPECT_TRUE(std::regex_match(std::string(*id), kUuidV4)) << *id;
    }
  }
}

TEST_F(RequestLayersTest, TheRequestLogRedactsAndTheRequestIdIsLogged) {
  logging::Capture logs;
  http::Request request = make_request_target("GET", "/auth/magic-link/verify?token=s3cr3t&x=1");
  request.headers.add("x-request-id", "rid-1");
  call(request);
  bool started = false, finished = false, received = false;
  for (const auto& r : logs.records()) {
    // All captured records are searched, not only the three messages matched below, so the token
    // must not turn up in another log line either.
    for (const auto& f : r.fields) EXPECT_EQ(f.value.find("s3cr3t"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("s3cr3t"), std::string::npos);
    if (r.message == "started processing request") {
      started = true;
      EXPECT_EQ(r.get("uri"), "/auth/magic-link/verify?token=[REDACTED]&x=1");
      EXPECT_EQ(r.get("method"), "GET");
      EXPECT_EQ(r.get("version"), "HTTP/1.1");
    }
    if (r.message == "finished processing request") {
      finished = true;
      EXPECT_EQ(r.get("status"), "400");  // no code parameter
      EXPECT_FALSE(r.get("latency_ms").empty());
    }
    // The target is compared as well, so the same text logged from elsewhere does not count.
    if (r.message == "Request received" && r.target == kRequestIdLogTarget) {
      received = true;
      EXPECT_EQ(r.get("request_id"), "rid-1");
      EXPECT_EQ(r.get("path"), "/auth/magic-link/verify");
    }
  }
  EXPECT_TRUE(started);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(received);
}

TEST_F(RequestLayersTest, ServerErrorsAreLoggedAsFailedResponses) {
  logging::Capture logs;
  // A join on a node without a signing key (authentication off) is a 500.
  const std::string body = R"({"node_url":"http://127.0.0.1:9"})";
  http::Request join = make_request("POST", "/sync/join");
  join.headers.add("content-type", "application/json");
  join.body = std::make_unique<PiecesReader>(std::vector<core::Bytes>{core::Bytes(body.begin(), body.end())},
                                             body.size());
  EXPECT_EQ(call(join).status, 500);
  get("/system/health");
  // Two requests were made and one failed, so a count of 1 also shows that the healthy answer was
  // not logged as a failure.
  EXPECT_EQ(logs.count("response failed"), 1u);
}

// The three labels together pick one series, so a request counted under another status or path
// does not show in the result.
double requests_total(const std::string& method, const std::string& path, const std::string& status) {
  return metrics::counter_value("zarndb_http_requests_total",
                                {{"method", method}, {"path", path}, {"status", status}});
}

TEST_F(RequestLayersTest, MetricsAreLabelledByRoutePatternNeverByConcretePath) {
  const double files_before = requests_total("GET", "/files/{*path}", "404");
  const double unmatched_before = requests_total("GET", kUnmatchedRoute.data(), "404");
  get("/files/a.txt");
  get("/files/secret/b.txt");
  get("/no/such/route/1");
  get("/no/such/route/2");
  // Two different files raise the one pattern series by 2, and two unknown paths do the same to
  // the unmatched series, so new paths do not add new series.
  EXPECT_EQ(requests_total("GET", "/files/{*path}", "404") - files_before, 2);
  EXPECT_EQ(requests_total("GET", kUnmatchedRoute.data(), "404") - unmatched_before, 2);
  EXPECT_EQ(requests_total("GET", "/files/a.txt", "404"), 0);

  http::Response text = get("/system/metrics");
  ASSERT_EQ(text.status, 200);
  EXPECT_EQ(text.headers.get("content-type").value_or(""), "text/plain; version=0.0.4; charset=utf-8");
  const std::string body = body_text(text);
  // The searched text ends with the space after the closing brace, so the label set must match in
  // full and in this order, while the value may be anything.
  EXPECT_NE(body.find("zarndb_http_requests_total{method=\"GET\",path=\"/files/{*path}\",status=\"404\"} "),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("zarndb_http_request_duration_seconds{method=\"GET\",path=\"/files/{*path}\",status=\"404\","
                      "quantile=\"0\"} "),
            std::string::npos);
  EXPECT_NE(body.find("zarndb_http_request_bytes_total{method=\"GET\",path=\"/files/{*path}\"} "),
            std::string::npos);
  EXPECT_EQ(body.find("secret/b.txt"), std::string::npos);
  EXPECT_EQ(body.find("/no/such/route"), std::string::npos);
}

TEST_F(RequestLayersTest, BodySizesCountOnlyWhenKnownBeforehand) {
  // The byte counters are looked up by method and path alone, without the status label that the
  // request counter has.
  const metrics::Labels labels = {{"method", "POST"}, {"path", "/system/users"}};
  const double in_before = metrics::counter_value("zarndb_http_request_bytes_total", labels);
  const double out_before = metrics::counter_value("zarndb_http_response_bytes_total", labels);
  http::Request declared = make_request_with_body("POST", "/system/users", 1000, true);
  http::Response response = call(declared);
  EXPECT_EQ(metrics::counter_value("zarndb_http_request_bytes_total", labels) - in_before, 1000);
  EXPECT_EQ(metrics::counter_value("zarndb_http_response_bytes_total", labels) - out_before,
            double(body_text(response).size()));
  http::Request streamed = make_request_with_body("POST", "/system/users", 1000, false);
  call(streamed);
  // The second body is also 1000 bytes long but declares no length, so the difference stays at
  // 1000 and does not reach 2000.
  EXPECT_EQ(metrics::counter_value("zarndb_http_request_bytes_total", labels) - in_before, 1000);
}

TEST_F(RequestLayersTest, HeadCountsNoResponseBytes) {
  auto sent = [](const char* method) {
    return metrics::counter_value("zarndb_http_response_bytes_total",
                                  {{"method", method}, {"path", "/system/health"}});
  };
  const double head_before = sent("HEAD"), get_before = sent("GET");
  http::Request head = make_request("HEAD", "/system/health");
  http::Response answer = call(head);
  EXPECT_EQ(answer.status, 200);
  // HEAD has a series of its own through the method label, and the size of the body a GET would
  // send must not be added to it.
  EXPECT_EQ(sent("HEAD") - head_before, 0);
  const http::Response got = get("/system/health");
  EXPECT_GT(body_text(got).size(), 0u);
  EXPECT_EQ(sent("GET") - get_before, double(body_text(got).size()));
}

TEST_F(RequestLayersTest, OddMethodsShareOneSeries) {
  EXPECT_EQ(method_label("GET"), "GET");
  EXPECT_EQ(method_label("PATCH"), "PATCH");
  EXPECT_EQ(method_label("BREW"), "other");
  EXPECT_EQ(method_label("get"), "other");
  // The 405 may be counted under the route or as unmatched. The sum accepts either, and the
  // difference of 1 below rules out both at once.
  auto both = [] { return requests_total("other", "/system/health", "405") + requests_total("other", "unmatched", "405"); };
  const double before = both();
  http::Request brew = make_request("BREW", "/system/health");
  EXPECT_EQ(call(brew).status, 405);
  EXPECT_EQ(both() - before, 1);
  // This is an absolute value, not a difference: the raw method name must not have reached a label
  // at all.
  EXPECT_EQ(requests_total("BREW", "/system/health", "405") + requests_total("BREW", "unmatched", "405"), 0);
}

}  // namespace
}  // namespace zarndb::server::testing
