// HTTP/1.1 against a hostile or careless peer, plain and over TLS: request
// smuggling through Transfer-Encoding, the conformance rows, slow senders
// (slowloris heads, trickled bodies) and readers that never read.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "tests/http/test_server.h"
#include "zarndb-lib/http/router.h"

namespace zarndb::http {
namespace {

using namespace std::chrono_literals;
using testing::GeneratedProducer;
using testing::RawConnection;
using testing::TestServer;

using Clock = std::chrono::steady_clock;

// Without a CR LF, find returns npos and the whole text comes back, so a broken response shows up
// in the failed comparison.
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa". An empty search text is not expected.
std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Registers the routes once per test and counts the calls that reach them, so a test can show that
// a refused request never got to a handler, not just that the client saw an error.
class H1HardeningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.add("GET", "/hello", [this](Request&) -> Task<Response> {
      hello_calls_.fetch_add(1);
      co_return Response::text(200, "hello");
    });
    router_.add("PUT", "/put", [this](Request& r) -> Task<Response> {
      // Counted before the body is read, so a request whose body fails later still counts. A count
      // of zero therefore means that the handler was never entered.
      put_calls_.fetch_add(1);
      auto body = co_await r.read_body();
      if (!body) co_return Response::text(400, std::string(body_error_text(body.error())));
      co_return Response::text(201, std::to_string(body->size()));
    });
    // 64 MiB in 256 KiB pieces.
    router_.add("GET", "/file", [this](Request&) -> Task<Response> {
      // 64 MiB in 256 KiB pieces is 256 pulls for one full download. The producer is given pulls_,
      // which the last test watches to see when sending has stalled.
      co_return Response::stream(200, std::make_shared<GeneratedProducer>(64u << 20, 256u << 10, &pulls_),
                                 "application/octet-stream", 64u << 20);
    });
  }
  void TearDown() override {
    // The servers go first, while the router, the counters and the certificate that their handlers
    // and options refer to still exist.
    servers_.clear();
  }

  // Each call adds another server, and earlier ones run on until TearDown. The returned reference
  // stays valid when the vector grows, because the vector holds pointers.
  TestServer& start(bool tls, ServerOptions o = {}) {
    if (tls) {
      // One certificate is made per test and reused by later TLS servers.
      if (!cert_) cert_ = std::make_unique<testing::SelfSignedCert>();
      if (!cert_->ok) throw std::runtime_error("openssl could not make a certificate");
      o.tls = cert_->files();
    }
    servers_.push_back(std::make_unique<TestServer>(router_.as_handler(), o, 2));
    return *servers_.back();
  }

  Router router_;
  std::atomic<int> hello_calls_{0};
  std::atomic<int> put_calls_{0};
  std::atomic<int> pulls_{0};
  std::unique_ptr<testing::SelfSignedCert> cert_;
  std::vector<std::unique_ptr<TestServer>> servers_;
};

// ---- Request smuggling ----

TEST_F(H1HardeningTest, TransferEncodingThatIsNotChunkedLastIsRefusedAndTheConnectionClosed) {
  struct Case {
    const char* coding;
    int status;  // without Content-Length; with one it is always 400
  } cases[] = {
      {"gzip", 400},          {"chunked, gzip", 400}, {"chunked, chunked", 400},
      {"identity", 501},      {"xchunked", 501},      {"gzip, chunked", 501},
  };
  // The body is a second request: it must never be read as one.
  const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  // The length covers the second request exactly (32 bytes), so the Content-Length itself is well
  // formed and only its pairing with Transfer-Encoding is at fault.
  const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  enum class Length { None, Before, After };
  for (bool tls : {false, true}) {
    auto& s = start(tls);
    for (const auto& c : cases) {
      // The length is tried before and after the coding, as the order of the header lines must not
      // change the answer.
      for (Length l : {Length::None, Length::Before, Length::After}) {
        SCOPED_TRACE(std::string(tls ? "TLS " : "plain ") + c.coding +
                     (l == Length::None ? "" : l == Length::Before ? " after a Content-Length" : " and a Content-Length"));
        RawConnection conn(s.port(), tls);
        ASSERT_TRUE(conn.connected());
        std::string head = "PUT /put HTTP/1.1\r\nHost: x\r\n";
        if (l == Length::Before) head += length;
        head += std::string("Transfer-Encoding: ") + c.coding + "\r\n";
        if (l == Length::After) head += length;
        ASSERT_TRUE(conn.send(head + "\r\n" + smuggled));
        ASSERT_TRUE(conn.wait_closed(3s));
        const std::string& got = conn.buffer();
        // With both headers the conflict decides: "gzip, chunked" gives 501 alone but 400 beside a
        // Content-Length.
        const int expect = l == Length::None ? c.status : 400;
        EXPECT_EQ(status_line(got), expect == 400 ? "HTTP/1.1 400 Bad Request" : "HTTP/1.1 501 Not Implemented");
        EXPECT_NE(lower(got).find("\r\nconnection: close\r\n"), std::string::npos);
        // A single status line on the closed connection shows that the bytes after the head were
        // not answered as a request of their own.
        EXPECT_EQ(count_of(got, "HTTP/1.1 "), 1u) << got;
      }
    }
  }
  // Checked once for all 36 connections: two transports, six codings, three placements of the
  // length.
  EXPECT_EQ(put_calls_.load(), 0);
  EXPECT_EQ(hello_calls_.load(), 0);
}

TEST_F(H1HardeningTest, ChunkedLastIsStillServed) {
  // The counterpart of the test above: both requests go out in one write, so the second is
  // answered only if the server finds the exact end of the chunked body.
  auto& s = start(false);
  RawConnection conn(s.port());
  ASSERT_TRUE(conn.send("PUT /put HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
                        "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto put = conn.read_response();
  auto get = conn.read_response();
  ASSERT_TRUE(put && get);
  EXPECT_EQ(status_line(*put), "HTTP/1.1 201 Created");
  // The handler answers with the body's size, so 5 stands for "hello" without its chunk framing.
  EXPECT_TRUE(put->ends_with("\r\n\r\n5"));
  EXPECT_TRUE(get->ends_with("hello"));
}

// ---- Conformance ----

TEST_F(H1HardeningTest, ConformanceTable) {
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    // Whether the server must close after answering; if not, the connection must serve a second
    // request.
    bool closes;
  } cases[] = {
      {"no Host", "GET /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"two Host lines", "GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"two Host lines, the same value", "GET /hello HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request", true},
      {"HTTP/1.0 without Host", "GET /hello HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"one Host", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", false},
      {"an empty line before the request line", "\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
       false},
      {"two empty lines, bare LF", "\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", false},
  };
  for (bool tls : {false, true}) {
    auto& s = start(tls);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tls ? "TLS " : "plain ") + c.name);
      RawConnection conn(s.port(), tls);
      ASSERT_TRUE(conn.send(c.request));
      auto r = conn.read_response();
      ASSERT_TRUE(r.has_value()) << conn.buffer();
      EXPECT_EQ(status_line(*r), c.status);
      if (c.closes) {
        EXPECT_TRUE(conn.wait_closed(2s));
      } else {
        // Still usable: the next request on the connection is answered.
        ASSERT_TRUE(conn.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto next = conn.read_response();
        ASSERT_TRUE(next.has_value());
        EXPECT_TRUE(next->ends_with("hello"));
      }
    }
  }
}

// ---- TLS ----

TEST_F(H1HardeningTest, TlsOffersForwardSecretAeadSuitesAndRefusesUnknownProtocols) {
  // Made here rather than in start(), because the context built below loads the same files.
  cert_ = std::make_unique<testing::SelfSignedCert>();
  ASSERT_TRUE(cert_->ok);
  // The server's own configuration from the files, and one the caller built.
  auto built = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  // Only the certificate and key are set on this context, yet every row of the table must come out
  // the same as with the server's own configuration.
  built->use_certificate_chain_file(cert_->cert.string());
  built->use_private_key_file(cert_->key.string(), boost::asio::ssl::context::pem);
  struct Case {
    const char* tls12_ciphers;  // empty: TLS 1.3 with the library's suites
    // Protocol names in ALPN wire form, each after a byte with its length: 06 before "spdy/3", 02
    // before "h2", 08 before "http/1.1". Empty means that no row value is expected back in chosen.
    const char* alpn;
    bool connects;
    const char* error;  // part of the handshake failure
    const char* chosen;
  } cases[] = {
      {"", "", true, "", ""},
      {"ECDHE-RSA-AES128-GCM-SHA256", "", true, "", ""},
      {"ECDHE-RSA-AES256-GCM-SHA384", "", true, "", ""},
      {"ECDHE-RSA-CHACHA20-POLY1305", "", true, "", ""},
      {"AES128-GCM-SHA256", "", false, "handshake failure", ""},        // no forward secrecy
      {"DHE-RSA-AES128-GCM-SHA256", "", false, "handshake failure", ""},
      {"ECDHE-RSA-AES128-SHA", "", false, "handshake failure", ""},     // CBC with SHA-1
      {"AES256-SHA256", "", false, "handshake failure", ""},
      {"", "\x06spdy/3", false, "no application protocol", ""},
      {"", "\x06spdy/3\x08http/1.1", true, "", "http/1.1"},
      {"", "\x02h2\x08http/1.1", true, "", "h2"},
  };
  for (bool own : {true, false}) {
    ServerOptions o;
    if (own)
      o.tls = cert_->files();
    else
      o.tls_context = built;
    servers_.push_back(std::make_unique<TestServer>(router_.as_handler(), o, 2));
    auto& s = *servers_.back();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(own ? "own configuration, " : "caller's configuration, ") +
                   (*c.tls12_ciphers ? c.tls12_ciphers : "TLS 1.3") + " " + c.alpn);
      RawConnection conn(s.port(), testing::TlsClient{c.alpn, c.tls12_ciphers});
      // A refused handshake is a pass for some rows, so the result is compared with the table
      // instead of being required.
      ASSERT_EQ(conn.connected(), c.connects) << conn.tls_error();
      if (!c.connects) {
        EXPECT_NE(conn.tls_error().find(c.error), std::string::npos) << conn.tls_error();
        continue;
      }
      EXPECT_EQ(conn.alpn_selected(), c.chosen);
      // HTTP/1.1 text would be wrong on a connection that agreed on h2, so those rows end after
      // the handshake.
      if (std::string_view(c.chosen) == "h2") continue;
      ASSERT_TRUE(conn.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto r = conn.read_response();
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->ends_with("hello"));
    }
  }
}

// ---- Slow senders ----

TEST_F(H1HardeningTest, SlowlorisHeadsAreClosedAtTheHeadDeadlineWhileOthersAreServed) {
  ServerOptions o;
  o.head_timeout = 2s;
  o.idle_timeout = 30s;  // the deadline, not the silence, must end them
  auto& s = start(false, o);
  constexpr int kSlow = 200;
  // Contains no blank line, and at one byte a second only a few of its bytes go out before the
  // loop ends, so the head is never complete.
  const std::string head = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawConnection>(s.port()));
    ASSERT_TRUE(slow.back()->connected());
  }
  const auto first_byte = Clock::now();
  // Empty while a connection is open; set once, at the moment its closing is first noticed.
  std::vector<std::optional<Clock::time_point>> closed_at(kSlow);
  std::size_t sent = 0;
  int served = 0;
  auto next_byte = first_byte;
  // One byte a second on each, until every one is closed (bounded).
  while (Clock::now() < first_byte + 6s) {
    if (Clock::now() >= next_byte) {
      for (int i = 0; i < kSlow; ++i) {
        if (closed_at[i]) continue;
        char b = head[sent % head.size()];
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would kill the test. EAGAIN only means a full buffer, not a close.
        if (::send(slow[i]->fd(), &b, 1, MSG_NOSIGNAL) != 1 && errno != EAGAIN) closed_at[i] = Clock::now();
      }
      ++sent;
      // Added to the planned time, not to the current one, so slow rounds do not stretch the pace.
      next_byte += 1s;
    }
    for (int i = 0; i < kSlow; ++i) {
      if (closed_at[i]) continue;
      pollfd p{slow[i]->fd(), POLLIN, 0};
      // A zero time-out makes this a mere look, so 200 connections can be checked without waiting
      // on any of them.
      if (::poll(&p, 1, 0) == 1) {
        char buf[64];
        // Zero is an orderly close and a negative value a reset. Any bytes the server sends first
        // are dropped, and the close is noticed on a later round.
        if (::recv(slow[i]->fd(), buf, sizeof buf, MSG_DONTWAIT) <= 0) closed_at[i] = Clock::now();
      }
    }
    // A normal client meanwhile.
    RawConnection normal(s.port());
    const auto asked = Clock::now();
    ASSERT_TRUE(normal.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = normal.read_response(2s);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ends_with("hello"));
    // A full second is generous for one small request; exceeding it would mean that the slow
    // connections hold up the others.
    EXPECT_LT(Clock::now() - asked, 1s);
    ++served;
    if (std::all_of(closed_at.begin(), closed_at.end(), [](auto& t) { return t.has_value(); })) break;
    std::this_thread::sleep_for(20ms);  // pacing of the normal client, not ordering
  }
  for (int i = 0; i < kSlow; ++i) {
    ASSERT_TRUE(closed_at[i].has_value()) << "slow connection " << i << " still open";
    // The deadline is 2 s. The lower bound allows 100 ms of slack, and the upper one lies far
    // below the 30 s idle limit, so that limit cannot have closed them.
    EXPECT_GE(*closed_at[i] - first_byte, 1900ms) << i;
    EXPECT_LT(*closed_at[i] - first_byte, 4s) << i;
  }
  EXPECT_GT(served, 10);
  // Each round adds one normal request, so equal counts show that no slow head reached the
  // handler.
  EXPECT_EQ(hello_calls_.load(), served);
}

TEST_F(H1HardeningTest, ABodyBelowTheMinimumRateClosesTheConnection) {
  ServerOptions o;
  o.min_body_rate = 4096;
  o.body_rate_period = 1s;
  o.idle_timeout = 30s;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto& s = start(tls, o);
    // 50 bytes a second: far below the minimum.
    RawConnection slow(s.port(), tls);
    ASSERT_TRUE(slow.send("PUT /put HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
    const auto began = Clock::now();
    while (!slow.closed() && Clock::now() < began + 5s) {
      // A failed send means the server has already closed, which is the hoped-for end.
      if (!slow.send(std::string(10, 'b'))) break;
      // Serves as the pace too: it waits up to 200 ms between sends.
      slow.wait_closed(200ms);
    }
    EXPECT_TRUE(slow.wait_closed(1s));
    // At this pace the whole body would take 2000 s, so an end this early comes from the rate rule
    // and not from a finished upload.
    EXPECT_LT(Clock::now() - began, 3500ms);

    // 200 KiB at about 100 KiB a second passes.
    RawConnection steady(s.port(), tls);
    ASSERT_TRUE(steady.send("PUT /put HTTP/1.1\r\nHost: x\r\nContent-Length: 204800\r\n\r\n"));
    // 20 pieces of 10,240 bytes make exactly the announced 204,800, sent at about 25 times the
    // minimum rate.
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(steady.send(std::string(10240, 's')));
      std::this_thread::sleep_for(100ms);  // the sender's pace
    }
    auto r = steady.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(status_line(*r), "HTTP/1.1 201 Created");
    EXPECT_TRUE(r->ends_with("204800"));
  }
}

// ---- Readers that never read ----

TEST_F(H1HardeningTest, ReadersThatNeverReadHoldNoPiecesBeyondWhatTheSocketTook) {
  auto& s = start(false);
  {
    // One request is served first, so that memory allocated on first use falls before the baseline
    // and does not count as growth.
    RawConnection warm(s.port());
    ASSERT_TRUE(warm.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(warm.read_response().has_value());
  }
  const std::size_t memory_before = testing::memory_in_use();
  std::vector<std::unique_ptr<RawConnection>> readers;
  // These connections only send. Once the socket buffers are full, the server's writes stall.
  for (int i = 0; i < 100; ++i) {
    readers.push_back(std::make_unique<RawConnection>(s.port()));
    ASSERT_TRUE(readers.back()->send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Until the server has stopped pulling: every connection is stalled.
  int seen = -1;
  for (auto end = Clock::now() + 20s; Clock::now() < end;) {
    std::this_thread::sleep_for(300ms);
    const int now = pulls_.load();
    // Stalled means the same count in two samples 300 ms apart, with at least 100 pulls, one per
    // connection on average. Starting from -1 forces a second sample; after 20 s the loop ends
    // regardless.
    if (now == seen && now >= 100) break;
    seen = now;
  }
  const std::size_t now = testing::memory_in_use();
  // The sizes are unsigned, so a drop in memory would wrap to a huge number without this test.
  const std::size_t grown = now > memory_before ? now - memory_before : 0;
  // At most a piece each in a stalled write (25 MiB in all), none pulled ahead.
  RecordProperty("memory_growth_kib", int(grown >> 10));
  // One piece per connection is 100 x 256 KiB = 25 MiB, and the limit leaves room above that.
  // Holding whole files would take 6400 MiB.
  EXPECT_LT(grown, 64u << 20) << "server memory grew by " << (grown >> 20) << " MiB";
}

}  // namespace
}  // namespace zarndb::http
