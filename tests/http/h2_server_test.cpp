// HTTP/2 serving: h2c with prior knowledge and h2 over TLS, checked with the
// curl and nghttp binaries, the libcurl client and a frame-level nghttp2
// client for what the tools cannot show (flow control, resets, GOAWAY).

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/h2_client.h"
#include "tests/http/test_server.h"
#include "zarndb-lib/http/client.h"
#include "zarndb-lib/http/router.h"

namespace zarndb::http {
namespace {

using namespace std::chrono_literals;
using testing::FrameClient;
using testing::run_curl;
using testing::TestServer;

// One PatternProducer piece, 262144 bytes. The expected lengths and offsets below are multiples of
// it: n=64 is 16 MiB, n=4 is 1048576 bytes.
constexpr std::size_t kPiece = 256 << 10;

// A byte pattern that shows reordered, lost or repeated pieces.
std::uint8_t pattern_at(std::uint64_t i) { return std::uint8_t((i * 131 + (i >> 11) * 7 + 3) & 0xff); }

// Bytes depend on the absolute offset, so pieces made one at a time join up to the same text as
// one call for the whole range. The (i >> 11) term in pattern_at keeps neighbouring pieces apart:
// offset 0 gives 3, while offset 262144 gives 128 * 7 + 3 = 899, which is 131 in the low byte.
std::string pattern(std::uint64_t offset, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char(pattern_at(offset + i));
  return s;
}

// Passing the previous result as h continues the hash, so hashing piece by piece equals hashing
// the joined data. The upload handler and the large upload test spell out the same start value;
// all three must stay equal or the comparisons fail.
std::uint64_t fnv1a(std::string_view data, std::uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Reads the resident size of this process, which also runs the handlers. The kernel gives the
// VmRSS figure in kB, hence the factor 1024; stoull skips the blanks after the label and stops
// before the unit. Without such a line the result is 0, and the growth computed from it is 0 as
// well.
std::size_t rss_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The shell's command -v exits with 0 only when it finds the name. Tests that need an optional
// tool use this to skip instead of fail.
bool have_binary(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}


// ---- Producers ----

// `pieces` pieces of 256 KiB of the pattern, then the end (or an error).
class PatternProducer : public BodyProducer {
 public:
  // pulled is borrowed and may be null; the counter it points to has to outlive the producer. The
  // /stream route passes one inside Observed, which its handler keeps alive.
  PatternProducer(std::size_t pieces, bool fail_after, std::atomic<int>* pulled = nullptr)
      : pieces_(pieces), fail_(fail_after), pulled_(pulled) {}
  // Counts every call, including the one that reports the end: reading 4 pieces to the end takes 5
  // pulls. An empty optional means a normal end, an unexpected value means failure, and a failing
  // producer still delivers all its pieces first.
  Task<std::expected<std::optional<core::Bytes>, std::string>> next() override {
    if (pulled_) pulled_->fetch_add(1);
    if (sent_ == pieces_) {
      if (fail_) co_return std::unexpected(std::string("chunk failed verification"));
      co_return std::optional<core::Bytes>();
    }
    // Widened to 64 bits before multiplying; the offset is that of the piece within the whole
    // body, so a client can check the result against pattern(0, total).
    std::string s = pattern(std::uint64_t(sent_) * kPiece, kPiece);
    ++sent_;
    co_return std::optional<core::Bytes>(core::Bytes(s.begin(), s.end()));
  }

 private:
  std::size_t pieces_;
  std::size_t sent_ = 0;
  bool fail_;
  std::atomic<int>* pulled_;
};

// Never ends by itself: a piece every 20 ms (an event stream).
class EndlessProducer : public BodyProducer {
 public:
  // The counter rises here and falls in the destructor, so a test that sees it return to 0 knows
  // the server has let go of the producer, not merely stopped calling it.
  explicit EndlessProducer(std::atomic<int>& live) : live_(live) { live_.fetch_add(1); }
  ~EndlessProducer() override { live_.fetch_sub(1); }
  Task<std::expected<std::optional<core::Bytes>, std::string>> next() override {
    co_await testing::async_sleep(20ms);
    // Each piece is 12 bytes; tests that wait for 24 bytes are waiting for two ticks.
    co_return std::optional<core::Bytes>(core::to_bytes("data: tick\n\n"));
  }

 private:
  std::atomic<int>& live_;
};

// A missing parameter gives nullopt, which callers turn into their default with value_or. A value
// that does not start with a number makes stoull throw inside the handler.
std::optional<std::size_t> query_number(const Request& r, std::string_view name) {
  auto v = r.query_param(name);
  if (!v) return std::nullopt;
  return std::stoull(*v);
}

// ---- The served application ----

struct Observed {
  // Guards last_info, body_error and remotes, which handlers write while the test thread may read.
  // The other fields are atomics and are used without the lock.
  std::mutex mu;
  std::string last_info;
  // Handlers now inside /slow, counted from entry until their sleep ends. A client reset does not
  // lower it, which is what the test on piled-up handlers relies on.
  std::atomic<int> concurrent{0};
  std::atomic<int> max_concurrent{0};
  std::atomic<int> slow_done{0};
  // Holds /upload?gate=1 before its first read until a test sets it, so that a test can look at an
  // upload nobody is consuming.
  std::atomic<bool> gate{false};
  std::atomic<int> endless_live{0};
  std::atomic<int> producer_pulls{0};
  std::atomic<std::size_t> rss_peak_growth{0};
  std::optional<BodyError> body_error;
  std::set<std::string> remotes;
};

// Each test gets its own router, Observed and servers, so counters start from zero. Servers are
// built on first use: a test without TLS makes no certificate, and the three servers differ only
// in their options and share the same routes.
class H2ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    obs_ = std::make_shared<Observed>();
    router_ = std::make_unique<Router>();
    // A local copy, because a lambda can capture a variable but not a member by value; each
    // handler then shares ownership of Observed. Captures live in the lambda object and not in the
    // coroutine frame, so that object has to outlive every coroutine it has started.
    auto obs = obs_;

    router_->add("GET", "/hello", [](Request&) -> Task<Response> {
      co_return Response::text(200, "hello over h2\n");
    });
    // Echoes how the server filled in the Request, with "-" for a missing header, so a test can
    // compare all fields in one string.
    router_->add("GET", "/info/{*rest}", [obs](Request& r) -> Task<Response> {
      std::string info = "method=" + r.method + " path=" + r.path + " raw=" + r.raw_path + " query=" + r.query +
                         " target=" + r.target + " version=" + std::to_string(r.version) +
                         " host=" + std::string(r.headers.get("host").value_or("-")) +
                         " x-test=" + std::string(r.headers.get("x-test").value_or("-")) +
                         " cookie=" + std::string(r.headers.get("cookie").value_or("-"));
      {
        std::lock_guard lock(obs->mu);
        obs->last_info = info;
      }
      auto resp = Response::text(200, info);
      resp.headers.add("x-multi", "one");
      resp.headers.add("x-multi", "two");
      resp.headers.set("connection", "keep-alive");  // has no place in HTTP/2: dropped
      co_return resp;
    });
    router_->add("GET", "/slow", [obs](Request& r) -> Task<Response> {
      {
        std::lock_guard lock(obs->mu);
        obs->remotes.insert(r.remote_address);
      }
      int now = obs->concurrent.fetch_add(1) + 1;
      // Raises the maximum without a lock. When another handler wins the race,
      // compare_exchange_weak reloads seen: with now = 7 and seen = 5, a rival that stored 8 makes
      // seen 8 and the loop ends without lowering it.
      int seen = obs->max_concurrent.load();
      while (now > seen && !obs->max_concurrent.compare_exchange_weak(seen, now)) {
      }
      // Awaiting suspends the coroutine instead of blocking its thread, which lets many of these
      // handlers overlap.
      co_await testing::async_sleep(std::chrono::milliseconds(query_number(r, "ms").value_or(100)));
      obs->concurrent.fetch_sub(1);
      obs->slow_done.fetch_add(1);
      co_return Response::text(200, "slow done");
    });
    // Reads the body piece by piece; answers "<bytes> <fnv1a> <pieces> <largest piece>".
    router_->add("PUT", "/upload", [obs](Request& r) -> Task<Response> {
      if (r.query_param("gate")) {
        // Polls for at most 500 x 10 ms, about 5 s, and then reads anyway, so a test that fails
        // before opening the gate does not leave the handler waiting forever.
        for (int i = 0; i < 500 && !obs->gate.load(); ++i) co_await testing::async_sleep(10ms);
      }
      // Taken after the gate, so data already buffered while waiting belongs to the baseline and
      // not to the growth.
      const std::size_t rss_start = rss_bytes();
      std::uint64_t total = 0, h = 1469598103934665603ull;
      std::size_t pieces = 0, largest = 0, peak = 0;
      for (;;) {
        // Three outcomes: an error is recorded for the test and answered with 400, an empty
        // optional is the end of the body, and otherwise there is a piece to hash and count.
        auto piece = co_await r.body->next();
        if (!piece) {
          std::lock_guard lock(obs->mu);
          obs->body_error = piece.error();
          co_return Response::empty(400);
        }
        if (!*piece) break;
        auto& b = **piece;
        h = fnv1a(core::as_chars(b), h);
        total += b.size();
        largest = std::max(largest, b.size());
        ++pieces;
        // Memory is sampled on every 16th piece only. A body of fewer than 16 pieces leaves peak
        // at 0 and reports no growth.
        if (pieces % 16 == 0) {
          peak = std::max(peak, rss_bytes());
          co_await testing::async_sleep(1ms);  // a slow consumer
        }
      }
      // Both values are unsigned, so a peak below the start has to be caught before subtracting or
      // it would wrap to a huge growth.
      obs->rss_peak_growth = peak > rss_start ? peak - rss_start : 0;
      co_return Response::text(200, std::to_string(total) + " " + std::to_string(h) + " " + std::to_string(pieces) +
                                        " " + std::to_string(largest));
    });
    // Answers at once without reading the body.
    router_->add("PUT", "/refuse", [](Request&) -> Task<Response> { co_return Response::text(413, "too large"); });
    router_->add("GET", "/stream", [obs](Request& r) -> Task<Response> {
      std::size_t n = query_number(r, "n").value_or(4);
      // Only the presence of the parameter counts, not its value. With it the response declares n
      // * kPiece bytes; without it the length stays unknown and no content-length is expected.
      bool sized = r.query_param("sized").has_value();
      auto p = std::make_shared<PatternProducer>(n, false, &obs->producer_pulls);
      co_return Response::stream(200, p, "application/octet-stream",
                                 sized ? std::optional<std::uint64_t>(n * kPiece) : std::nullopt);
    });
    // Two good pieces, 512 KiB, and then an error on the third pull, by which time the status and
    // the first data can already be on their way.
    router_->add("GET", "/broken", [](Request&) -> Task<Response> {
      co_return Response::stream(200, std::make_shared<PatternProducer>(2, true), "application/octet-stream");
    });
    router_->add("GET", "/short", [](Request&) -> Task<Response> {
      // Declares four pieces, produces one.
      co_return Response::stream(200, std::make_shared<PatternProducer>(1, false), "application/octet-stream",
                                 4 * kPiece);
    });
    router_->add("GET", "/events", [obs](Request&) -> Task<Response> {
      co_return Response::stream(200, std::make_shared<EndlessProducer>(obs->endless_live), "text/event-stream");
    });
    router_->add("GET", "/nobody", [](Request&) -> Task<Response> { co_return Response::empty(204); });
    // The co_return after the throw is what makes this lambda a coroutine. Without it the lambda
    // would be a plain function that throws at the call, before any Task exists.
    router_->add("GET", "/throws", [](Request&) -> Task<Response> {
      throw std::runtime_error("handler bug");
      co_return Response::empty(200);
    });
  }

  TestServer& server() {
    if (!server_) server_ = std::make_unique<TestServer>(router_->as_handler(), ServerOptions{}, 2);
    return *server_;
  }
  // Also creates cert_, so a test must call this before it reads the certificate. Throws when no
  // certificate could be made, which fails the test rather than dereferencing a half-built one
  // later.
  TestServer& tls_server() {
    if (!tls_server_) {
      cert_ = std::make_unique<testing::SelfSignedCert>();
      if (!cert_->ok) throw std::runtime_error("openssl could not make a certificate");
      ServerOptions o;
      o.tls = cert_->files();
      tls_server_ = std::make_unique<TestServer>(router_->as_handler(), o, 2);
    }
    return *tls_server_;
  }
  TestServer& idle_server() {
    if (!idle_server_) {
      ServerOptions o;
      // Short enough for tests to wait out. Tests on this server compare against it: a 1800 ms
      // handler outlasts it and a 2500 ms pause exceeds it twice.
      o.idle_timeout = std::chrono::seconds(1);
      idle_server_ = std::make_unique<TestServer>(router_->as_handler(), o, 2);
    }
    return *idle_server_;
  }
  // The single quotes make the URL one shell word, so & and ? in a query stay literal. The path
  // itself must not contain a single quote.
  std::string h2c(const std::string& path) { return "'" + server().base_url() + path + "'"; }
  std::string h2(const std::string& path) { return "'" + tls_server().base_url() + path + "'"; }

  // Stops the servers while the router, the certificate and Observed still exist, since running
  // handlers use them.
  void TearDown() override {
    server_.reset();
    tls_server_.reset();
    idle_server_.reset();
  }

  std::shared_ptr<Observed> obs_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<testing::SelfSignedCert> cert_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<TestServer> tls_server_;
  std::unique_ptr<TestServer> idle_server_;
};

// ---- Plain requests ----

TEST_F(H2ServerTest, ExactBodyOverH2cAndH2WithCurl) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "h2 over TLS" : "h2c prior knowledge");
    // The -k option makes curl accept the self-signed certificate. Over TLS the protocol is
    // negotiated, so the HTTP/2 status line checked below also shows that the server agreed to h2.
    auto r = tls ? run_curl("--http2 -k " + h2("/hello")) : run_curl("--http2-prior-knowledge " + h2c("/hello"));
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello over h2\n");
    EXPECT_EQ(r.headers.rfind("HTTP/2 200", 0), 0u) << r.headers;
    EXPECT_EQ(r.header("content-length"), std::optional<std::string>("14"));
    EXPECT_EQ(r.header("content-type"), std::optional<std::string>("text/plain; charset=utf-8"));
  }
}

TEST_F(H2ServerTest, ExactBodyWithTheLibcurlClient) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "h2 over TLS" : "h2c prior knowledge");
    ClientRequest req;
    req.url = (tls ? tls_server().base_url() : server().base_url()) + "/hello";
    req.http2 = tls;
    req.http2_prior_knowledge = !tls;
    // Here the certificate is verified against its own file. cert_ is set because tls_server() ran
    // when the URL was built above.
    if (tls) req.ca_file = cert_->cert.string();
    auto r = send(req);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->http_version, "2");
    EXPECT_EQ(r->body, "hello over h2\n");
  }
}

TEST_F(H2ServerTest, ExactBodyWithNghttp) {
  if (!have_binary("nghttp")) GTEST_SKIP() << "nghttp not installed";
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "h2 over TLS" : "h2c prior knowledge");
    auto dir = std::filesystem::temp_directory_path() / ("zarndb-nghttp-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string url = (tls ? tls_server().base_url() : server().base_url()) + "/hello";
    // The verbose output lists the frames, so the test can look for END_STREAM as well as the
    // body. The timeout command turns a hang into a nonzero exit code.
    std::string cmd = "timeout 20 nghttp -v '" + url + "' > '" + (dir / "out").string() + "' 2>&1";
    int rc = std::system(cmd.c_str());
    std::string out = testing::read_file_text(dir / "out");
    std::filesystem::remove_all(dir);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find(":status: 200"), std::string::npos) << out;
    EXPECT_NE(out.find("hello over h2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("END_STREAM"), std::string::npos) << out;
  }
}

TEST_F(H2ServerTest, RequestFieldsReachTheHandlerLikeHttp11) {
  // Without --path-as-is curl would resolve the dot segments itself. The server gets
  // /info/a/./b/../c%7e and is expected to drop ".", cancel "b/.." and decode %7e, giving path
  // /info/a/c~, while raw, query and target stay as sent.
  auto r = run_curl("--http2-prior-knowledge -H 'X-Test: abc' -H 'Cookie: a=1' --path-as-is " +
                    h2c("/info/a/./b/../c%7e?x=1&y=%20"));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  std::string host = "127.0.0.1:" + std::to_string(server().port());
  EXPECT_EQ(r.body, "method=GET path=/info/a/c~ raw=/info/a/./b/../c%7e query=x=1&y=%20 "
                    "target=/info/a/./b/../c%7e?x=1&y=%20 version=20 host=" + host + " x-test=abc cookie=a=1");
  // Repeated fields keep their order; connection-specific fields never appear.
  EXPECT_NE(r.headers.find("x-multi: one\r\nx-multi: two"), std::string::npos) << r.headers;
  EXPECT_EQ(r.header("connection"), std::nullopt);
}

TEST_F(H2ServerTest, SplitCookieFieldsAreJoined) {
  FrameClient c(server().port());
  ASSERT_TRUE(c.connected());
  // HTTP/2 lets a client split its cookies over several fields. A handler that asks for one cookie
  // header must see them joined with "; ", as HTTP/1.1 would send them.
  auto id = c.submit("GET", "/info/x", std::nullopt, {{"cookie", "a=1"}, {"cookie", "b=2"}});
  ASSERT_TRUE(c.run_until([&] { return c.closed(id); }));
  EXPECT_NE(c.result(id).body.find("cookie=a=1; b=2"), std::string::npos) << c.result(id).body;
}

TEST_F(H2ServerTest, HeadSendsHeadersOnly) {
  // Through the router's GET route: the length the GET would have, no DATA.
  auto r = run_curl("--http2-prior-knowledge -I " + h2c("/hello"));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), std::optional<std::string>("14"));
  EXPECT_EQ(r.body, r.headers);  // with -I curl writes the head where the body would go: nothing else came

  // A sized producer is not pulled at all for HEAD.
  FrameClient c(server().port());
  auto id = c.submit("HEAD", "/stream?n=4&sized=1");
  ASSERT_TRUE(c.run_until([&] { return c.closed(id); }));
  EXPECT_EQ(c.result(id).status, 200);
  EXPECT_EQ(c.result(id).header("content-length"), std::optional<std::string>(std::to_string(4 * kPiece)));
  EXPECT_TRUE(c.result(id).body.empty());
  EXPECT_EQ(c.result(id).error_code, NGHTTP2_NO_ERROR);
  EXPECT_EQ(obs_->producer_pulls.load(), 0);
}

// All three requests share one connection, so this also shows that a throwing handler costs only
// its own stream: it becomes a 500 and the neighbours still get their answers.
TEST_F(H2ServerTest, StatusWithoutBodyAndHandlerFailure) {
  FrameClient c(server().port());
  auto no_content = c.submit("GET", "/nobody");
  auto failing = c.submit("GET", "/throws");
  auto missing = c.submit("GET", "/no/such/route");
  ASSERT_TRUE(c.run_until([&] { return c.closed(no_content) && c.closed(failing) && c.closed(missing); }));
  EXPECT_EQ(c.result(no_content).status, 204);
  EXPECT_EQ(c.result(no_content).header("content-length"), std::nullopt);
  EXPECT_EQ(c.result(failing).status, 500);
  EXPECT_EQ(c.result(missing).status, 404);
  EXPECT_EQ(c.result(missing).body, "");
  EXPECT_EQ(c.result(missing).header("content-length"), std::optional<std::string>("0"));
}

TEST_F(H2ServerTest, AdvertisesStreamLimitAndWindow) {
  FrameClient c(server().port());
  auto id = c.submit("GET", "/hello");
  // A finished exchange guarantees that the server's SETTINGS frame has arrived, because it must
  // be the first frame the server sends. Other tests build on these values: 100 open streams fit
  // under 128, and uploads are bounded by the 1 MiB window.
  ASSERT_TRUE(c.run_until([&] { return c.closed(id); }));
  EXPECT_EQ(c.remote_setting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 128u);
  EXPECT_EQ(c.remote_setting(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE), 1u << 20);
}

// ---- Concurrency ----

TEST_F(H2ServerTest, ManyConcurrentStreamsOnOneConnection) {
  FrameClient c(server().port());
  constexpr int kStreams = 100;
  std::vector<std::int32_t> ids;
  for (int i = 0; i < kStreams; ++i) ids.push_back(c.submit("GET", "/slow?ms=200"));
  auto all_closed = [&] { return std::all_of(ids.begin(), ids.end(), [&](auto id) { return c.closed(id); }); };
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.run_until(all_closed, 10s));
  auto took = std::chrono::steady_clock::now() - start;
  for (auto id : ids) {
    EXPECT_EQ(c.result(id).status, 200);
    EXPECT_EQ(c.result(id).body, "slow done");
  }
  // Served side by side, not one after the other (100 x 200 ms).
  EXPECT_GE(obs_->max_concurrent.load(), 50);
  EXPECT_LT(took, 5s);
  std::lock_guard lock(obs_->mu);
  EXPECT_EQ(obs_->remotes, std::set<std::string>{"127.0.0.1"});
}

TEST_F(H2ServerTest, ManyConcurrentStreamsWithNghttp) {
  if (!have_binary("nghttp")) GTEST_SKIP() << "nghttp not installed";
  auto dir = std::filesystem::temp_directory_path() / ("zarndb-nghttp-m-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // -m 64 requests the same URL 64 times, -n drops the bodies and -s prints statistics. The
  // handler's own counter then shows that each request ran to its end.
  std::string cmd = "timeout 20 nghttp -n -s -m 64 '" + server().base_url() + "/slow?ms=100' > '" +
                    (dir / "out").string() + "' 2>&1";
  int rc = std::system(cmd.c_str());
  std::string out = testing::read_file_text(dir / "out");
  std::filesystem::remove_all(dir);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(obs_->slow_done.load(), 64);
  EXPECT_GE(obs_->max_concurrent.load(), 32);
}

TEST_F(H2ServerTest, ResetStreamsDoNotPileUpHandlers) {
  // Each reset stream leaves its handler running; past a cap the connection
  // refuses new streams instead of starting more handlers.
  FrameClient c(server().port());
  // Resetting a batch frees its places under the 128-stream limit while its 1500 ms handlers run
  // on. Batches follow about 150 ms apart, so the first 200 handlers are still active when the
  // third batch of 100 arrives, and only part of that batch may start.
  for (int batch = 0; batch < 3; ++batch) {
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 100; ++i) ids.push_back(c.submit("GET", "/slow?ms=1500"));
    // Gives the requests time to reach their handlers; a reset sent at once could cancel them
    // before anything had started.
    c.pump_for(100ms);
    for (auto id : ids) c.reset(id);
    c.pump_for(50ms);
  }
  EXPECT_GE(obs_->max_concurrent.load(), 200);
  EXPECT_LE(obs_->max_concurrent.load(), 256);
  // Once they are done, the connection serves again.
  ASSERT_TRUE(c.run_until([&] { return obs_->concurrent.load() == 0; }, 5s));
  auto id = c.submit("GET", "/hello");
  ASSERT_TRUE(c.run_until([&] { return c.closed(id); }));
  EXPECT_EQ(c.result(id).status, 200);
}

// ---- Request bodies ----

TEST_F(H2ServerTest, LargeUploadArrivesInPiecesWithBoundedMemory) {
  auto dir = std::filesystem::temp_directory_path() / ("zarndb-h2-up-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::size_t size = 64ull << 20;
  std::uint64_t h = 1469598103934665603ull;
  {
    std::ofstream out(dir / "up.bin", std::ios::binary);
    // Written and hashed one piece at a time, so the test process, which also hosts the server,
    // does not hold 64 MiB itself and blur the memory measurement.
    for (std::size_t off = 0; off < size; off += kPiece) {
      std::string p = pattern(off, kPiece);
      h = fnv1a(p, h);
      out << p;
    }
  }
  auto r = run_curl("--http2-prior-knowledge -T '" + (dir / "up.bin").string() + "' " + h2c("/upload"), 60);
  std::filesystem::remove_all(dir);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.status, 200);
  // Splits the handler's answer into its four numbers. With pieces of at most 1 MiB a 64 MiB body
  // takes at least 64 of them.
  std::istringstream in(r.body);
  std::uint64_t total = 0, got_hash = 0;
  std::size_t pieces = 0, largest = 0;
  in >> total >> got_hash >> pieces >> largest;
  EXPECT_EQ(total, size);
  EXPECT_EQ(got_hash, h);
  EXPECT_GT(pieces, 64u);         // many pieces, never the whole body
  EXPECT_LE(largest, 1u << 20);   // no piece beyond the stream window
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's quarantine keeps freed pieces resident
  EXPECT_LT(obs_->rss_peak_growth.load(), 16u << 20) << "resident memory grew while a 64 MiB body streamed";
#endif
}

TEST_F(H2ServerTest, UnreadBodyIsHeldBackByTheStreamWindow) {
  FrameClient c(server().port());
  const std::size_t size = 6u << 20;
  std::string body = pattern(0, size);
  auto id = c.submit("PUT", "/upload?gate=1", body, {{"content-length", std::to_string(size)}});
  // The handler does not read yet: the client can send one window and no more.
  c.pump_for(400ms);
  // The upper bound is the 1 MiB stream window plus 65535 bytes of slack, far below the 6 MiB
  // body. The lower bound shows that data did flow and the upload was held back rather than never
  // begun.
  EXPECT_LE(c.uploaded(id), std::size_t(1u << 20) + 65535);
  EXPECT_GE(c.uploaded(id), std::size_t(64u << 10));
  obs_->gate = true;
  ASSERT_TRUE(c.run_until([&] { return c.closed(id); }, 20s));
  EXPECT_EQ(c.result(id).status, 200);
  // The text before the first space is the byte total, here 6291456. The hash below is searched
  // for with a space on both sides so that it matches as a whole field.
  EXPECT_EQ(c.result(id).body.substr(0, c.result(id).body.find(' ')), std::to_string(size));
  EXPECT_NE(c.result(id).body.find(" " + std::to_string(fnv1a(body)) + " "), std::string::npos);
}

TEST_F(H2ServerTest, UploadWithTheLibcurlClientAndExpectContinue) {
  // 3 MiB is more than one stream window, so the upload finishes only if the server keeps granting
  // more window as the handler reads.
  std::string body = pattern(0, 3u << 20);
  ClientRequest req;
  req.method = "PUT";
  req.url = server().base_url() + "/upload";
  req.http2_prior_knowledge = true;
  req.body = body;
  req.headers = {{"expect", "100-continue"}};
  auto start = std::chrono::steady_clock::now();
  auto r = send(req);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->http_version, "2");
  EXPECT_EQ(r->body.substr(0, r->body.find(' ')), std::to_string(body.size()));
  EXPECT_NE(r->body.find(" " + std::to_string(fnv1a(body)) + " "), std::string::npos);
  // The 100 came from the server, not from curl's one-second give-up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

TEST_F(H2ServerTest, EarlyAnswerStopsTheUploadWithoutError) {
  FrameClient c(server().port());
  std::string body = pattern(0, 4u << 20);
  auto id = c.submit("PUT", "/refuse", body);
  auto next = -1;
  ASSERT_TRUE(c.run_until([&] { return c.closed(id); }));
  EXPECT_EQ(c.result(id).status, 413);
  EXPECT_EQ(c.result(id).body, "too large");
  EXPECT_EQ(c.result(id).error_code, NGHTTP2_NO_ERROR);
  // The handler read nothing, so the client cannot have sent all 4 MiB. Closing with NO_ERROR
  // tells it that the answer is complete and the rest of the body is not wanted.
  EXPECT_LT(c.uploaded(id), body.size());
  // The connection stays usable, its window intact.
  next = c.submit("PUT", "/upload", pattern(0, 2u << 20));
  ASSERT_TRUE(c.run_until([&] { return c.closed(next); }, 10s));
  EXPECT_EQ(c.result(next).status, 200);
}

TEST_F(H2ServerTest, PeerResetAbortsTheBodyReader) {
  FrameClient c(server().port(), 1 << 20);
  auto id = c.submit("PUT", "/upload?gate=1", pattern(0, 4u << 20));
  c.pump_for(100ms);
  // The reset has to come before the gate opens: the handler then makes its first read on a stream
  // that is already gone, and must get an error instead of an ordinary end.
  c.reset(id);
  c.pump_for(50ms);
  obs_->gate = true;
  // The handler notices on its own thread, so this polls for up to 2 s. The lock is released
  // before each sleep; holding it would keep the handler from storing the error.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(obs_->mu);
      if (obs_->body_error) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(obs_->mu);
  ASSERT_TRUE(obs_->body_error.has_value());
  EXPECT_EQ(*obs_->body_error, BodyError::Aborted);
}

// ---- Response bodies ----

TEST_F(H2ServerTest, StreamedResponseIn256KiBPieces) {
  for (bool sized : {true, false}) {
    SCOPED_TRACE(sized ? "declared length" : "no length");
    const std::size_t n = 64;  // 16 MiB
    auto r = run_curl("--http2-prior-knowledge " + h2c(std::string("/stream?n=64") + (sized ? "&sized=1" : "")), 60);
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), n * kPiece);
    // Comparing hashes instead of the strings keeps a failure message from printing 16 MiB twice.
    EXPECT_EQ(fnv1a(r.body), fnv1a(pattern(0, n * kPiece)));
    if (sized) {
      EXPECT_EQ(r.header("content-length"), std::optional<std::string>(std::to_string(n * kPiece)));
    } else {
      EXPECT_EQ(r.header("content-length"), std::nullopt);
    }
  }
}

TEST_F(H2ServerTest, StreamedResponseOverTls) {
  auto r = run_curl("--http2 -k " + h2("/stream?n=16&sized=1"), 60);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.headers.rfind("HTTP/2 200", 0), 0u);
  ASSERT_EQ(r.body.size(), 16 * kPiece);
  EXPECT_EQ(fnv1a(r.body), fnv1a(pattern(0, 16 * kPiece)));
}

TEST_F(H2ServerTest, SlowReaderPacesTheProducer) {
  // A client that stops reading: its 64 KiB windows are soon spent and the
  // producer is pulled a few pieces ahead, never the whole body.
  FrameClient c(server().port(), 65535);
  auto id = c.submit("GET", "/stream?n=64&sized=1");
  c.run_until([&] { return c.result(id).status != 0; });
  ASSERT_EQ(c.result(id).status, 200);
  // The client handles frames only inside its run and pump calls, so a plain sleep means it reads
  // nothing. One 256 KiB piece already exceeds its 65535-byte window, and a paced server therefore
  // has no reason to pull more than a few.
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(obs_->producer_pulls.load(), 4);
  ASSERT_TRUE(c.run_until([&] { return c.closed(id); }, 30s));
  EXPECT_EQ(c.result(id).body.size(), 64 * kPiece);
  EXPECT_EQ(fnv1a(c.result(id).body), fnv1a(pattern(0, 64 * kPiece)));
}

TEST_F(H2ServerTest, AbnormalEndResetsTheStream) {
  struct Case {
    const char* path;
    const char* why;
  };
  // /broken fails after 512 KiB; /short declares 1048576 bytes and ends after 262144. Both must
  // look like a failure to the client and not like a complete, shorter body.
  for (Case k : {Case{"/broken", "producer error"}, Case{"/short", "fewer bytes than declared"}}) {
    SCOPED_TRACE(k.why);
    auto r = run_curl("--http2-prior-knowledge " + h2c(k.path));
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.stderr_text.find("INTERNAL_ERROR"), std::string::npos) << r.stderr_text;

    FrameClient c(server().port());
    auto bad = c.submit("GET", k.path);
    ASSERT_TRUE(c.run_until([&] { return c.closed(bad); }));
    // The status went out before the trouble showed, so it stays 200 and the error code of the
    // reset is the only sign of failure.
    EXPECT_EQ(c.result(bad).status, 200);
    EXPECT_EQ(c.result(bad).error_code, NGHTTP2_INTERNAL_ERROR);
    // Only this stream ends; the connection serves the next one.
    auto good = c.submit("GET", "/hello");
    ASSERT_TRUE(c.run_until([&] { return c.closed(good); }));
    EXPECT_EQ(c.result(good).body, "hello over h2\n");
    EXPECT_FALSE(c.goaway());
  }
  ClientRequest req;
  req.url = server().base_url() + "/broken";
  req.http2_prior_knowledge = true;
  // The client library has to report an error here rather than hand back the part of the body it
  // received.
  auto r = send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("INTERNAL_ERROR"), std::string::npos) << r.error();
}

TEST_F(H2ServerTest, PeerResetEndsAnEndlessProducer) {
  FrameClient c(server().port());
  auto id = c.submit("GET", "/events");
  ASSERT_TRUE(c.run_until([&] { return c.result(id).body.size() >= 24; }));
  EXPECT_EQ(c.result(id).header("content-type"), std::optional<std::string>("text/event-stream"));
  EXPECT_EQ(obs_->endless_live.load(), 1);
  c.reset(id);
  c.pump_for(50ms);
  // The producer goes away on the server's side, some time after the reset was sent, so its
  // release is polled for up to 2 s before the final check.
  for (int i = 0; i < 200 && obs_->endless_live.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(obs_->endless_live.load(), 0);
  EXPECT_EQ(server().server().in_flight(), 0u);
}

// ---- Shutdown ----

TEST_F(H2ServerTest, GracefulShutdownSendsGoawayAndFinishesStreams) {
  FrameClient c(server().port());
  auto id = c.submit("GET", "/slow?ms=500");
  // Waits until the handler is running, since a shutdown that came first would find no stream in
  // flight to finish.
  c.run_until([&] { return obs_->concurrent.load() == 1; }, 2s);
  ASSERT_EQ(obs_->concurrent.load(), 1);
  auto start = std::chrono::steady_clock::now();
  // Returns a future, which leaves this thread free to drive the client while the server drains.
  // The handler needs 500 ms, so ending within 2500 ms shows that the 3 s deadline was not simply
  // waited out.
  auto done = server().shutdown_async(3000ms);
  ASSERT_TRUE(c.run_until([&] { return c.goaway(); }, 2s));
  EXPECT_FALSE(c.closed(id));  // the in-flight stream goes on
  ASSERT_TRUE(c.run_until([&] { return c.closed(id); }, 3s));
  EXPECT_EQ(c.result(id).status, 200);
  EXPECT_EQ(c.result(id).body, "slow done");
  EXPECT_EQ(c.result(id).error_code, NGHTTP2_NO_ERROR);
  // Then the connection closes and the shutdown ends well before its deadline.
  EXPECT_TRUE(c.run_until([&] { return c.peer_closed(); }, 2s));
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(H2ServerTest, IdleConnectionClosesAtOnceOnShutdown) {
  FrameClient c(server().port());
  auto id = c.submit("GET", "/hello");
  ASSERT_TRUE(c.run_until([&] { return c.closed(id); }));
  auto start = std::chrono::steady_clock::now();
  auto done = server().shutdown_async(3000ms);
  EXPECT_TRUE(c.run_until([&] { return c.peer_closed(); }, 2s));
  EXPECT_TRUE(c.goaway());
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  // Well inside the 3 s deadline (with room for a loaded, sanitized run).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(H2ServerTest, DeadlineClosesStreamsThatDoNotEnd) {
  FrameClient c(server().port());
  auto id = c.submit("GET", "/events");
  ASSERT_TRUE(c.run_until([&] { return !c.result(id).body.empty(); }));
  auto start = std::chrono::steady_clock::now();
  // The event stream does not end by itself, so only the 300 ms deadline can close this
  // connection. The loop below then checks that the abandoned producer is released too.
  auto done = server().shutdown_async(300ms);
  EXPECT_TRUE(c.run_until([&] { return c.peer_closed(); }, 3s));
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
  for (int i = 0; i < 200 && obs_->endless_live.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(obs_->endless_live.load(), 0);
}

// ---- Idle peers (idle timeout 1 s) ----

TEST_F(H2ServerTest, IdleConnectionIsClosedWithGoaway) {
  FrameClient c(idle_server().port());
  auto id = c.submit("GET", "/hello");
  ASSERT_TRUE(c.run_until([&] { return c.closed(id); }));
  // The clock starts when the client has seen the answer, slightly after the server's last
  // activity, so the lower bound is 800 ms and not the full second.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.run_until([&] { return c.peer_closed(); }, 4s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(c.goaway());
  EXPECT_GE(took, 800ms);
  EXPECT_LT(took, 3s);
}

TEST_F(H2ServerTest, BusyHandlerIsNotIdle) {
  FrameClient c(idle_server().port());
  // No data moves for 1800 ms, longer than the idle timeout, yet a request in progress must keep
  // the connection open.
  auto id = c.submit("GET", "/slow?ms=1800");
  ASSERT_TRUE(c.run_until([&] { return c.closed(id); }, 5s));
  EXPECT_EQ(c.result(id).status, 200);
  EXPECT_EQ(c.result(id).error_code, NGHTTP2_NO_ERROR);
  EXPECT_FALSE(c.goaway());
}

TEST_F(H2ServerTest, StalledUploadIsResetAfterTheIdleTime) {
  FrameClient c(idle_server().port());
  // The handler waits for body data that does not come. After the idle time the stream is reset
  // with CANCEL, and the waiting read must end with Aborted so the handler is not stuck.
  auto id = c.submit_stalled("PUT", "/upload");
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.run_until([&] { return c.closed(id); }, 4s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
  EXPECT_EQ(c.result(id).error_code, NGHTTP2_CANCEL);
  std::lock_guard lock(obs_->mu);
  ASSERT_TRUE(obs_->body_error.has_value());
  EXPECT_EQ(*obs_->body_error, BodyError::Aborted);
}

TEST_F(H2ServerTest, PeerThatStopsReadingIsReset) {
  // A 16 KiB window takes only a fraction of the first piece. The server then has data it cannot
  // send, and for longer than the idle time, which has to end the stream instead of keeping the
  // producer and its buffers indefinitely.
  FrameClient c(idle_server().port(), 16 << 10);
  auto id = c.submit("GET", "/stream?n=64&sized=1");
  ASSERT_TRUE(c.run_until([&] { return c.result(id).status != 0; }));
  std::this_thread::sleep_for(2500ms);  // not reading: the stream window stays spent
  ASSERT_TRUE(c.run_until([&] { return c.closed(id); }, 3s));
  EXPECT_EQ(c.result(id).error_code, NGHTTP2_CANCEL);
  EXPECT_LT(c.result(id).body.size(), 64 * kPiece);
  EXPECT_LE(obs_->producer_pulls.load(), 4);
}

}  // namespace
}  // namespace zarndb::http
