// The libcurl client against a local server: JSON round trips, methods,
// time-outs, refused connections, TLS verification and its input checks.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/test_server.h"
#include "zarndb-lib/http/client.h"
#include "zarndb-lib/http/router.h"

namespace zarndb::http {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;


// A port nothing listens on (bound, then released).
std::uint16_t unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // Value-initialization leaves sin_port at 0, which asks the kernel to pick a free port.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname reads back the port the kernel chose. It has to run before close, while the socket
  // is still bound.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The routes the tests share. Each handler's status, size or delay is matched by numbers in the
// tests, so change them together.
Router make_router() {
  Router r;
  // Echoes what arrived as a small JSON document.
  auto echo = [](Request& req) -> Task<Response> {
    auto body = co_await req.read_body();
    if (!body) co_return Response::empty(400);
    // The body is spliced in unquoted, so the reply is valid JSON only if the request body is. An
    // empty body shows as null and a missing header as an empty string, which lets a test tell
    // that a header was not sent.
    std::string json = "{\"method\":\"" + req.method + "\",\"content_type\":\"" +
                       std::string(req.headers.get("content-type").value_or("")) + "\",\"accept\":\"" +
                       std::string(req.headers.get("accept").value_or("")) + "\",\"expect\":\"" +
                       std::string(req.headers.get("expect").value_or("")) + "\",\"version\":" +
                       std::to_string(req.version) + ",\"body\":" + (body->empty() ? "null" : std::string(core::as_chars(*body))) +
                       ",\"length\":" + std::to_string(body->size()) + "}";
    co_return Response::json(200, json);
  };
  // The 8 MiB limit leaves room for the body of just over 2 MiB that MethodsAndBodies sends.
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) r.add(m, "/echo", echo, {body_limit_layer(8 << 20)});
  r.add("GET", "/sleep", [](Request&) -> Task<Response> {
    // Much longer than the 300 ms the time-out test allows, so the reply cannot arrive before the
    // client gives up.
    co_await testing::async_sleep(2000ms);
    co_return Response::text(200, "late");
  });
  r.add("GET", "/big", [](Request&) -> Task<Response> {
    // Exactly 1,048,576 bytes, the number the HEAD test and the body limit test rely on.
    co_return Response::text(200, std::string(1 << 20, 'x'), "application/octet-stream");
  });
  r.add("GET", "/headers", [](Request&) -> Task<Response> {
    auto resp = Response::text(201, "made");
    // One name in two spellings, to show that the client lowers the case and keeps both values in
    // order.
    resp.headers.add("X-Multi", "one");
    resp.headers.add("x-multi", "two");
    resp.headers.add("ETag", "\"abc\"");
    co_return resp;
  });
  return r;
}

// Starts its servers on first use, so a test pays only for the plain or TLS server it asks for,
// and the certificate is made only for TLS.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : router_(make_router()) {}
  TestServer& server() {
    if (!server_) server_ = std::make_unique<TestServer>(router_.as_handler(), ServerOptions{}, 2);
    return *server_;
  }
  TestServer& tls_server() {
    // The certificate must exist before the server options take its files. A throw here fails the
    // test that asked for the server.
    if (!tls_server_) {
      cert_ = std::make_unique<testing::SelfSignedCert>();
      if (!cert_->ok) throw std::runtime_error("openssl could not make a certificate");
      ServerOptions o;
      o.tls = cert_->files();
      tls_server_ = std::make_unique<TestServer>(router_.as_handler(), o, 2);
    }
    return *tls_server_;
  }

  // Members are destroyed in reverse order, so both servers go before the certificate and the
  // router whose handler they were given. Keep the servers last.
  Router router_;
  std::unique_ptr<testing::SelfSignedCert> cert_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<TestServer> tls_server_;
};

TEST_F(ClientTest, JsonRoundTripOverHttp11AndH2c) {
  struct Case {
    bool prior_knowledge;
    const char* version;
  };
  // The version is checked from both ends: the client reports "1.1" or "2", while the server's
  // echo shows 11 or 20.
  for (Case k : {Case{false, "1.1"}, Case{true, "2"}}) {
    SCOPED_TRACE(k.version);
    ClientRequest req;
    req.method = "POST";
    req.url = server().base_url() + "/echo";
    req.body = R"({"name":"zarn","n":[1,2,3]})";
    req.headers = {{"content-type", "application/json"}, {"accept", "application/json"}};
    req.http2_prior_knowledge = k.prior_knowledge;
    auto r = send(req);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->http_version, k.version);
    EXPECT_EQ(r->header("content-type"), std::optional<std::string_view>("application/json"));
    // The whole echo is compared, so an extra Expect header or a changed body fails too. The JSON
    // body sent above is 27 bytes long.
    std::string expected = std::string("{\"method\":\"POST\",\"content_type\":\"application/json\",\"accept\":"
                                       "\"application/json\",\"expect\":\"\",\"version\":") +
                           (k.prior_knowledge ? "20" : "11") + R"(,"body":{"name":"zarn","n":[1,2,3]},"length":27})";
    EXPECT_EQ(r->body, expected);
  }
}

TEST_F(ClientTest, SendJsonSetsTheJsonHeaders) {
  auto r = send_json("PUT", server().base_url() + "/echo", R"({"a":true})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"method":"PUT","content_type":"application/json","accept":"application/json",)"
                     R"("expect":"","version":11,"body":{"a":true},"length":10})");
}

TEST_F(ClientTest, MethodsAndBodies) {
  struct Case {
    const char* method;
    std::string body;
    int length;  // as the server saw it
  };
  // A large body goes without a 100-continue round trip and without curl's form content type.
  std::string large(2 << 20, 'z');
  // The large body is wrapped in quotes to stay valid JSON in the echo, which makes it 2,097,152 +
  // 2 bytes.
  for (const Case& k : {Case{"GET", "", 0}, Case{"DELETE", "", 0}, Case{"POST", "", 0}, Case{"PATCH", "[1]", 3},
                        Case{"PUT", "\"" + large + "\"", int(large.size() + 2)}}) {
    SCOPED_TRACE(k.method);
    ClientRequest req;
    req.method = k.method;
    req.url = server().base_url() + "/echo";
    req.body = k.body;
    auto r = send(req);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 200);
    // Only the first 200 characters go into a failure message, since the echo of the large body
    // runs to megabytes.
    EXPECT_NE(r->body.find(std::string("\"method\":\"") + k.method + "\""), std::string::npos) << r->body.substr(0, 200);
    EXPECT_NE(r->body.find("\"content_type\":\"\","), std::string::npos) << r->body.substr(0, 200);
    EXPECT_NE(r->body.find("\"expect\":\"\","), std::string::npos) << r->body.substr(0, 200);
    // The closing brace anchors the number, so a length of 3 cannot match 30.
    EXPECT_NE(r->body.find("\"length\":" + std::to_string(k.length) + "}"), std::string::npos);
  }
}

TEST_F(ClientTest, HeadGetsTheLengthWithoutABody) {
  ClientRequest req;
  req.method = "HEAD";
  // The route is registered for GET only; HEAD must be answered from it with the same
  // content-length.
  req.url = server().base_url() + "/big";
  auto r = send(req);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-length"), std::optional<std::string_view>("1048576"));
  EXPECT_TRUE(r->body.empty());
}

TEST_F(ClientTest, ResponseHeadersAreLowerCaseInOrder) {
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2c" : "HTTP/1.1");
    ClientRequest req;
    req.url = server().base_url() + "/headers";
    req.http2_prior_knowledge = h2;
    auto r = send(req);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 201);
    std::vector<std::string> multi;
    for (auto& [n, v] : r->headers) {
      // The cast matters because isupper is undefined for negative char values.
      for (char c : n) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << n;
      if (n == "x-multi") multi.push_back(v);
    }
    EXPECT_EQ(multi, (std::vector<std::string>{"one", "two"}));
    // Names are stored in lower case, yet a lookup in any case must find them; an absent name
    // gives nullopt rather than an empty value.
    EXPECT_EQ(r->header("ETag"), std::optional<std::string_view>("\"abc\""));
    EXPECT_EQ(r->header("x-absent"), std::nullopt);
  }
}

TEST_F(ClientTest, TimeoutAgainstASlowHandler) {
  ClientRequest req;
  req.url = server().base_url() + "/sleep";
  req.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = send(req);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("timed out after 300 ms"), std::string::npos) << r.error();
  // The method was never set, so this also pins GET as the default.
  EXPECT_NE(r.error().find("GET " + req.url), std::string::npos) << r.error();
  // The lower bound leaves 50 ms of slack for timers. The upper one is half the handler's 2000 ms,
  // so the time-out, not the late reply, must have ended the call.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1000ms);
}

TEST_F(ClientTest, ConnectionRefusedNamesWhatFailed) {
  ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(unused_port()) + "/x";
  auto r = send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("GET " + req.url + ": "), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("Couldn't connect to server"), std::string::npos) << r.error();
}

TEST_F(ClientTest, HttpsVerification) {
  // This call also creates cert_, which the loop dereferences, so it has to come first.
  std::string url = tls_server().base_url() + "/echo";
  struct Case {
    const char* name;
    bool verify;
    bool with_ca;
    bool http2;
    bool ok;
    // Holds the expected HTTP version when ok is true, and otherwise a part of the error text.
    const char* version_or_error;
  };
  for (Case k : {Case{"verification off", false, false, false, true, "1.1"},
                 Case{"verification off, h2 by ALPN", false, false, true, true, "2"},
                 Case{"verification on, unknown issuer", true, false, false, false, "SSL certificate problem"},
                 Case{"verification on, trusted certificate", true, true, true, true, "2"}}) {
    SCOPED_TRACE(k.name);
    ClientRequest req;
    req.url = url;
    req.verify_tls = k.verify;
    // The certificate is self-signed, so naming it as the CA file is enough for verification to
    // succeed.
    if (k.with_ca) req.ca_file = cert_->cert.string();
    req.http2 = k.http2;
    auto r = send(req);
    if (k.ok) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->http_version, k.version_or_error);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().find(k.version_or_error), std::string::npos) << r.error();
    }
  }
}

// Leaves verify_tls untouched, so a change of its default to off would fail here.
TEST_F(ClientTest, VerificationIsOnByDefault) {
  ClientRequest req;
  req.url = tls_server().base_url() + "/echo";
  auto r = send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("SSL certificate problem"), std::string::npos) << r.error();
}

TEST_F(ClientTest, ResponseBodyLimit) {
  ClientRequest req;
  req.url = server().base_url() + "/big";
  req.max_response_bytes = 1000;
  auto r = send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("response body larger than 1000 bytes"), std::string::npos) << r.error();
  // A body of exactly the limit is accepted; only a larger one is refused.
  req.max_response_bytes = 1 << 20;
  auto ok = send(req);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->body.size(), 1u << 20);
}

// Needs no server: the expected texts are about the input itself, so a connection attempt to port
// 1 would give a different error and fail the test.
TEST(ClientInputTest, RefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    ClientRequest req;
    const char* error;
  };
  auto base = [](std::string method, std::string url) {
    ClientRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    return r;
  };
  ClientRequest injected = base("GET", "http://127.0.0.1:1/");
  // Sent as it stands, the CR LF would end this header line and start a second header.
  injected.headers = {{"x-a", "1\r\nx-injected: 2"}};
  ClientRequest bad_name = base("GET", "http://127.0.0.1:1/");
  bad_name.headers = {{"x a", "1"}};
  for (const Case& k : {Case{"header value with CR LF", injected, "invalid value for header \"x-a\""},
                        Case{"header name with a space", bad_name, "invalid header name \"x a\""},
                        Case{"method with a space", base("GE T", "http://127.0.0.1:1/"), "invalid method"},
                        Case{"file URL", base("GET", "file:///etc/passwd"), "Unsupported protocol"},
                        Case{"gopher URL", base("GET", "gopher://127.0.0.1:1/"), "Unsupported protocol"}}) {
    SCOPED_TRACE(k.name);
    auto r = send(k.req);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(k.error), std::string::npos) << r.error();
  }
}

TEST_F(ClientTest, ConcurrentUseFromThreads) {
  // Called before the threads start, because the lazy creation in server() has no lock.
  std::string url = server().base_url() + "/echo";
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        ClientRequest req;
        req.method = "POST";
        req.url = url;
        // Odd threads use HTTP/2 and even ones HTTP/1.1, so both kinds run side by side.
        req.http2_prior_knowledge = (t % 2) == 1;
        // Each body is unique: thread 3, round 4 sends 304. With the comma in the search below, a
        // reply that belongs to another request is not counted.
        req.body = std::to_string(t * 100 + i);
        auto r = send(req);
        if (r && r->status == 200 && r->body.find("\"body\":" + req.body + ",") != std::string::npos) ok.fetch_add(1);
      }
    });
  }
  // The threads hold references to ok and url, so they must end before the count is read and the
  // locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 80);
}

}  // namespace
}  // namespace zarndb::http
