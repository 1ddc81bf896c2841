/*
 * Runs the server on local ports and checks, byte by byte where it matters, what clients receive
 * and what handlers see over HTTP/1.1. The fixture fills a router with small handlers before a
 * test begins; the test then calls start(), sends requests through curl or as raw bytes on a
 * socket, and compares the answers. Many bodies follow a byte pattern computed from the position,
 * so either end can check content without holding a reference copy. Handlers report back through
 * their response text, or through upload counters and a pull counter that the fixture shares with
 * them. The last test works without the fixture and checks the errors returned when a server can't
 * be created.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/http/test_server.h"
#include "tests/support/temp_dir.h"
#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/http/router.h"

namespace zarndb::http {
namespace {

using namespace std::chrono_literals;
using testing::async_sleep;
using testing::RawConnection;
using testing::run_curl;
using testing::SelfSignedCert;
using testing::TestServer;
using zarndb::testing::TempDir;

// Tests count on this value: four pieces make the 1048576 bytes that the HEAD test expects as a
// Content-Length.
constexpr std::size_t kPiece = 256 * 1024;

// Gives the expected byte at an absolute body position: 0 gives 7, 1 gives 38, and 9 gives 286 &
// 0xff = 30. Neighbours differ by 31, so a lost or repeated byte shows up at once. The sequence
// repeats every 256 positions, so a shift by a multiple of 256 looks the same; the tests therefore
// compare lengths too.
std::uint8_t pattern_byte(std::uint64_t i) { return std::uint8_t((i * 31 + 7) & 0xff); }

// Pieces of a known pattern; fails after `fail_after` pieces when set.
class PatternProducer : public BodyProducer {
 public:
  // `pulls` is borrowed, not owned: the counter must outlive the producer. With fail_after unset
  // the producer ends normally after `pieces` pieces.
  PatternProducer(std::size_t pieces, std::size_t piece_size, std::optional<std::size_t> fail_after = std::nullopt,
                  std::atomic<int>* pulls = nullptr)
      : pieces_(pieces), size_(piece_size), fail_after_(fail_after), pulls_(pulls) {}
  // Has three outcomes: a piece, an empty optional for the end of the body, or an error. The
  // failure test comes before the end test, so with 8 pieces and fail_after 2 the first two calls
  // deliver data and the third fails; with fail_after 0 the very first call fails.
  Task<std::expected<std::optional<core::Bytes>, std::string>> next() override {
    // Counted before anything else, so calls that end or fail are counted as well.
    if (pulls_) pulls_->fetch_add(1);
    if (fail_after_ && sent_ == *fail_after_) co_return std::unexpected(std::string("chunk failed verification"));
    if (sent_ == pieces_) co_return std::optional<core::Bytes>();
    core::Bytes b(size_);
    for (std::size_t i = 0; i < size_; ++i) b[i] = pattern_byte(offset_ + i);
    // The position runs on across pieces, so the joined body is one unbroken pattern whatever the
    // piece size is.
    offset_ += size_;
    ++sent_;
    co_return std::optional<core::Bytes>(std::move(b));
  }

 private:
  std::size_t pieces_, size_;
  std::optional<std::size_t> fail_after_;
  std::atomic<int>* pulls_;
  std::size_t sent_ = 0;
  std::uint64_t offset_ = 0;
};

// What the streaming handler saw of an upload.
struct UploadStats {
  // The handler fills in the counters while the server works on the request, and the test reads
  // them from its own thread, so both sides lock.
  std::mutex mu;
  std::uint64_t total = 0;
  std::size_t pieces = 0;
  // Size of the biggest single piece, which shows whether the server hands the body over in
  // bounded parts.
  std::size_t largest = 0;
  bool pattern_ok = true;
  // Stays empty for a chunked upload, which announces no length.
  std::optional<std::uint64_t> declared;
};

// Without any CRLF, find gives npos and the whole string comes back, so a malformed answer shows
// up in full in the failed comparison.
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// Header names are case-insensitive, so tests lower the answer before searching it. The cast
// matters: tolower is undefined for negative values, which a plain char can hold for bytes above
// 127.
std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Fixture that owns the router, the data shared with handlers and the running server. Some
// handlers capture `this` and touch stats_ and pulls_, so server_ is declared last: members are
// destroyed in reverse order, and the server goes before the data its handlers use.
class H1ServerTest : public ::testing::Test {
 protected:
  // Registers the routes only. No server runs until a test calls start(), which lets each test
  // pick its own options.
  void SetUp() override {
    router_.add("GET", "/hello", [](Request&) -> Task<Response> { co_return Response::text(200, "hello"); });
    router_.add("GET", "/big", [](Request&) -> Task<Response> {
      core::Bytes b(100 * 1024);
      for (std::size_t i = 0; i < b.size(); ++i) b[i] = pattern_byte(i);
      co_return Response::bytes(200, std::move(b), "application/octet-stream");
    });
    // Echoes how the request was understood, as method, normalised path, raw path, query and
    // matched route. A target of /whoami?a=1&b gives "GET /whoami /whoami ?a=1&b /whoami"; without
    // a query the "?" still appears.
    router_.add("GET", "/whoami", [](Request& r) -> Task<Response> {
      co_return Response::text(200, r.method + " " + r.path + " " + r.raw_path + " ?" + r.query + " " +
                                        r.route_pattern);
    });
    router_.add("PUT", "/stream", [this](Request& r) -> Task<Response> {
      std::uint64_t offset = 0;
      for (;;) {
        // The result has two layers: the outer one is empty on a read error, the inner one is
        // empty at the end of the body. The error has to be tested first, because *piece is valid
        // only when there is none.
        auto piece = co_await r.body->next();
        if (!piece) co_return Response::text(400, std::string(body_error_text(piece.error())));
        if (!*piece) break;
        const auto& p = **piece;
        // Taken after the await and released at the end of each round, so the mutex is not held
        // while the coroutine is suspended.
        std::lock_guard lock(stats_.mu);
        stats_.pieces++;
        stats_.largest = std::max(stats_.largest, p.size());
        for (std::size_t i = 0; i < p.size(); ++i)
          if (p[i] != pattern_byte(offset + i)) stats_.pattern_ok = false;
        offset += p.size();
        stats_.total = offset;
      }
      stats_.declared = r.body->declared_length();
      co_return Response::text(200, std::to_string(offset));
    });
    router_.add("PUT", "/whole", [](Request& r) -> Task<Response> {
      auto body = co_await r.read_body();
      // Only TooLarge becomes 413; any other failure to read the body becomes 400.
      if (!body) co_return Response::text(body.error() == BodyError::TooLarge ? 413 : 400, "refused");
      co_return Response::text(200, std::to_string(body->size()));
    });
    router_.add("POST", "/echo", [](Request& r) -> Task<Response> {
      auto body = co_await r.read_body();
      if (!body) co_return Response::empty(400);
      co_return Response::bytes(200, std::move(*body), "application/octet-stream");
    });
    // Answers without touching the body, which leaves the unread bytes for the server to deal
    // with.
    router_.add("POST", "/ignore-body", [](Request&) -> Task<Response> { co_return Response::text(200, "ignored"); });
    // Gives no length, so the server has to frame the body as chunks.
    router_.add("GET", "/chunked", [](Request&) -> Task<Response> {
      co_return Response::stream(200, std::make_shared<PatternProducer>(8, kPiece), "application/octet-stream");
    });
    // The stated length must equal what the producer yields, here 4 pieces of kPiece. The producer
    // also counts its calls in pulls_, so a test can tell whether the body was ever asked for.
    router_.add("GET", "/sized", [this](Request&) -> Task<Response> {
      co_return Response::stream(200, std::make_shared<PatternProducer>(4, kPiece, std::nullopt, &pulls_),
                                 "application/octet-stream", 4 * kPiece);
    });
    // Two good pieces and then an error, so the failure comes when the status line and part of the
    // body are already out.
    router_.add("GET", "/broken", [](Request&) -> Task<Response> {
      co_return Response::stream(200, std::make_shared<PatternProducer>(8, kPiece, 2), "application/octet-stream");
    });
    // The same failure with a promised length of 8 pieces, of which only 2 arrive.
    router_.add("GET", "/broken-sized", [](Request&) -> Task<Response> {
      co_return Response::stream(200, std::make_shared<PatternProducer>(8, kPiece, 2), "application/octet-stream",
                                 8 * kPiece);
    });
    // Fails on the first call, while the status can still be changed.
    router_.add("GET", "/broken-first", [](Request&) -> Task<Response> {
      co_return Response::stream(200, std::make_shared<PatternProducer>(8, kPiece, 0), "application/octet-stream");
    });
    router_.add("GET", "/throws", [](Request&) -> Task<Response> {
      throw std::runtime_error("handler bug");
      // Not reached, but the co_return is what makes this lambda a coroutine. Without it the
      // exception would leave the plain call instead of being thrown inside the task.
      co_return Response::empty(200);
    });
    router_.add("GET", "/bad-header", [](Request&) -> Task<Response> {
      Response r = Response::text(200, "ok");
      // The value carries a line break, which would start a second header line if it were written
      // out as it stands.
      r.headers.add("x-injected", "a\r\nset-cookie: evil=1");
      r.headers.add("x-fine", "yes");
      // Contradicts the real body, which is 2 bytes long; the test expects the client to see 2.
      r.headers.add("content-length", "999");
      co_return r;
    });
    router_.add("GET", "/blocking", [](Request&) -> Task<Response> {
      auto caller = std::this_thread::get_id();
      // The sleep keeps the job busy for a while, and the job returns the id of the thread it ran
      // on so that the handler can compare it with its own.
      auto worker = co_await run_blocking([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::this_thread::get_id();
      });
      co_return Response::text(200, std::string(worker != caller ? "elsewhere" : "same thread"));
    });
    // Where the request ran: before and after a job on the blocking pool.
    router_.add("GET", "/thread", [](Request&) -> Task<Response> {
      std::ostringstream before;
      before << std::this_thread::get_id();
      // The await is the point where the coroutine could come back on another thread, which is why
      // the id is taken again afterwards.
      co_await run_blocking([] { return 0; });
      std::ostringstream after;
      after << std::this_thread::get_id();
      co_return Response::text(200, before.str() + " " + after.str());
    });
    // Reads the body into one buffer reserved at its declared length and says
    // whether the buffer ever moved.
    router_.add("PUT", "/into", [](Request& r) -> Task<Response> {
      core::Bytes out;
      // Reserving the full length means that appending up to it never has to reallocate. A chunked
      // body declares nothing, so the buffer then starts unreserved and may grow.
      if (auto declared = r.body->declared_length()) out.reserve(static_cast<std::size_t>(*declared));
      const std::uint8_t* start = out.data();
      bool moved = false;
      for (;;) {
        auto more = co_await r.body->next_into(out);
        if (!more) co_return Response::text(400, std::string(body_error_text(more.error())));
        // A false value marks the end of the body; true means that there may be more to read.
        if (!*more) break;
        // An unreserved buffer can start as a null pointer, so its first allocation is not counted
        // as a move.
        moved |= start != nullptr && out.data() != start;
      }
      for (std::size_t i = 0; i < out.size(); ++i)
        if (out[i] != pattern_byte(i)) co_return Response::text(500, "byte " + std::to_string(i) + " differs");
      co_return Response::text(200, std::to_string(out.size()) + (moved ? " moved" : " in place"));
    });
    // Routes for HEAD itself have no body to measure, so the handler states the size: here as a
    // header, in the next route through the response's content_length field.
    router_.add("HEAD", "/own-head", [](Request&) -> Task<Response> {
      Response r = Response::empty(200);
      r.headers.add("content-length", "12345");
      co_return r;
    });
    router_.add("HEAD", "/own-head-field", [](Request&) -> Task<Response> {
      Response r = Response::empty(200);
      r.content_length = 777;
      co_return r;
    });
    // A 204 answer has no body by definition, so this text must not reach the client.
    router_.add("GET", "/no-content", [](Request&) -> Task<Response> {
      co_return Response::text(204, "dropped");
    });
  }

  // Starts a server on the fixture's router and hands out a reference that stays valid until the
  // next start() or the end of the test. Calling it again replaces the earlier server.
  TestServer& start(ServerOptions options = {}) {
    server_ = std::make_unique<TestServer>(router_.as_handler(), std::move(options));
    return *server_;
  }

  Router router_;
  UploadStats stats_;
  // Atomic because the producer adds to it while serving a request and the test reads it from its
  // own thread.
  std::atomic<int> pulls_{0};
  std::unique_ptr<TestServer> server_;
};

TEST_F(H1ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto& s = start();
  RawConnection c(s.port());
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r.has_value()) << i;
    EXPECT_EQ(status_line(*r), "HTTP/1.1 200 OK");
    EXPECT_NE(lower(*r).find("content-length: 5\r\n"), std::string::npos);
    EXPECT_NE(lower(*r).find("\r\ndate: "), std::string::npos);
    // Connections persist by default in HTTP/1.1, so no close may be announced while more requests
    // are to follow.
    EXPECT_EQ(lower(*r).find("connection: close"), std::string::npos);
    EXPECT_EQ(lower(*r).find("\r\nserver:"), std::string::npos);
    EXPECT_EQ(r->substr(r->size() - 5), "hello");
  }
  // Pipelined: both answers, in order.
  ASSERT_TRUE(c.send("GET /whoami HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto a = c.read_response();
  auto b = c.read_response();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->find("GET /whoami /whoami ? /whoami"), std::string::npos) << *a;
  EXPECT_EQ(b->substr(b->size() - 5), "hello");
  // Both requests are answered and the connection must still be open.
  EXPECT_FALSE(c.closed());
}

// Covers who decides about persistence: HTTP/1.1 keeps the connection unless the client asks to
// close it, while HTTP/1.0 closes it unless the client asks for keep-alive. The answer has to
// announce the outcome in both versions.
TEST_F(H1ServerTest, ConnectionCloseAndHttp10) {
  auto& s = start();
  struct Case {
    const char* request;
    bool closes;
    const char* connection_header;  // expected in the answer, if any
  } cases[] = {
      {"GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true, "connection: close"},
      {"GET /hello HTTP/1.0\r\n\r\n", true, "connection: close"},
      {"GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "connection: keep-alive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawConnection conn(s.port());
    ASSERT_TRUE(conn.send(c.request));
    auto r = conn.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_NE(lower(*r).find(c.connection_header), std::string::npos);
    // A close ends the wait early, so it can have a generous limit. Staying open can only be shown
    // by letting time pass, so that wait is kept short.
    if (c.closes)
      EXPECT_TRUE(conn.wait_closed(2s));
    else
      EXPECT_FALSE(conn.wait_closed(200ms));
  }
}

// Routing uses the path after dot segments and percent escapes are resolved, while raw_path keeps
// the spelling the client sent. From an absolute target the scheme and host are dropped from both.
// A trailing slash is not removed, so /whoami/ matches no route, and a target without a leading
// slash is refused as malformed.
TEST_F(H1ServerTest, TargetFormsReachTheNormalisedPath) {
  auto& s = start();
  struct Case {
    const char* target;
    const char* expect;  // what /whoami echoes, or a status line
  } cases[] = {
      {"/whoami?a=1&b", "GET /whoami /whoami ?a=1&b /whoami"},
      {"/sync/../whoami", "GET /whoami /sync/../whoami ? /whoami"},
      {"/sync/%2e%2e/whoami", "GET /whoami /sync/%2e%2e/whoami ? /whoami"},
      {"http://example.com/whoami?q", "GET /whoami /whoami ?q /whoami"},
      {"/%77hoami", "GET /whoami /%77hoami ? /whoami"},
      {"/whoami/", "HTTP/1.1 404 Not Found"},
      {"whoami", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawConnection conn(s.port());
    ASSERT_TRUE(conn.send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = conn.read_response();
    ASSERT_TRUE(r.has_value());
    // The expectation's own prefix selects the check: a status line for refused targets, otherwise
    // the exact body.
    if (std::string_view(c.expect).starts_with("HTTP/"))
      EXPECT_EQ(status_line(*r), c.expect);
    else
      EXPECT_EQ(r->substr(r->find("\r\n\r\n") + 4), c.expect);
  }
}

// Looks up one memory figure of this process in KiB, for example "VmRSS:". The match must be at
// the start of a line; stol skips the padding before the number and stops at the unit after it.
// Returns -1 when the file can't be read or the key is absent.
long vm_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

// The server shares this process while curl runs in its own, so the growth in memory here shows
// how much of the upload the server holds at once.
TEST_F(H1ServerTest, StreamedPutReachesTheHandlerInBoundedPieces) {
  auto& s = start();
  TempDir dir;
  // 20 MiB is exactly 320 blocks of 64 KiB, so the write loop ends on the intended size.
  const std::uint64_t size = 20ull << 20;
  auto file = dir.path() / "upload.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 16);
    for (std::uint64_t off = 0; off < size; off += block.size()) {
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = char(pattern_byte(off + i));
      out.write(block.data(), std::streamsize(block.size()));
    }
  }
  // Reset the peak RSS to the current RSS, so the growth is the upload's.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // Has to be read after the peak is reset and before the upload starts, since it is the base the
  // later peak is compared with.
  const long rss_before = vm_kib("VmRSS:");
  // curl sends "Expect: 100-continue" for an upload this large.
  auto r = run_curl("-T '" + file.string() + "' " + s.base_url() + "/stream");
  const long hwm_after = vm_kib("VmHWM:");
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(size));
  std::lock_guard lock(stats_.mu);
  EXPECT_EQ(stats_.total, size);
  EXPECT_TRUE(stats_.pattern_ok);
  EXPECT_EQ(stats_.declared, size);
  // Follows from the size bound below: 20 MiB in pieces of at most 256 KiB needs at least 80 of
  // them.
  EXPECT_GT(stats_.pieces, 40u);
  EXPECT_LE(stats_.largest, 256u * 1024);
  // A failed lookup gives -1. If both lookups failed, the difference would be 0 and the memory
  // check would pass without having measured anything.
  ASSERT_GT(rss_before, 0);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's quarantine keeps freed pieces resident
  // 4096 KiB is a fifth of the upload, so a server that gathered the whole body before calling the
  // handler would fail here.
  EXPECT_LT(hwm_after - rss_before, 4 * 1024) << "peak RSS grew by " << (hwm_after - rss_before) << " KiB";
#else
  (void)hwm_after;
#endif
}

TEST_F(H1ServerTest, ChunkedUploadIsUnframedForTheHandler) {
  auto& s = start();
  RawConnection c(s.port());
  ASSERT_TRUE(c.send("PUT /stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::uint64_t off = 0;
  // The sizes mix tiny chunks with one beyond 64 KiB, so chunk borders fall at uneven positions in
  // the pattern. Together they carry 70014 bytes.
  for (std::size_t n : {1u, 10u, 70000u, 3u}) {
    std::string data;
    for (std::size_t i = 0; i < n; ++i) data.push_back(char(pattern_byte(off + i)));
    off += n;
    char head[32];
    // The size line is hexadecimal and carries an extension: 70000 is sent as "11170;ext=1". The
    // handler must see neither, or the pattern check would fail.
    std::snprintf(head, sizeof head, "%zx;ext=1\r\n", n);
    ASSERT_TRUE(c.send(std::string(head) + data + "\r\n"));
  }
  // The zero-size chunk ends the data; the trailer field and the blank line after it still belong
  // to the request and must be consumed without reaching the handler.
  ASSERT_TRUE(c.send("0\r\nX-Trailer: t\r\n\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(status_line(*r), "HTTP/1.1 200 OK");
  EXPECT_EQ(r->substr(r->find("\r\n\r\n") + 4), std::to_string(off));
  std::lock_guard lock(stats_.mu);
  EXPECT_TRUE(stats_.pattern_ok);
  EXPECT_FALSE(stats_.declared.has_value());
}

// The limit is 1048576 bytes inclusive, so the sizes sit exactly on it and one byte above. With a
// Content-Length the excess is known from the header; with chunks it only shows while the body is
// being read. Both have to end in 413.
TEST_F(H1ServerTest, WholeBodyBeyondTheLimitIs413) {
  auto& s = start();
  TempDir dir;
  struct Case {
    std::size_t size;
    bool chunked;
    int status;
  } cases[] = {
      {1048576, false, 200},
      {1048577, false, 413},
      {1048576, true, 200},
      {1048577, true, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : ""));
    auto file = dir.path() / ("body" + std::to_string(c.size));
    {
      std::ofstream out(file, std::ios::binary);
      std::string data(c.size, 'x');
      out << data;
    }
    std::string args = "-X PUT --data-binary @'" + file.string() + "' ";
    // This header makes curl send chunks instead of announcing the file's size.
    if (c.chunked) args += "-H 'Transfer-Encoding: chunked' ";
    auto r = run_curl(args + s.base_url() + "/whole");
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, std::to_string(c.size));
    }
  }
}

// All three requests share one connection. Body bytes left in the stream would be parsed as the
// start of the next request, so each later answer also proves that the body before it was removed
// completely.
TEST_F(H1ServerTest, UnreadBodyIsDrainedAndTheConnectionKept) {
  auto& s = start();
  RawConnection c(s.port());
  std::string body(300000, 'b');
  ASSERT_TRUE(c.send("POST /ignore-body HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body));
  auto r = c.read_response();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->substr(r->find("\r\n\r\n") + 4), "ignored");
  // A refused body (declared too large) is read off as well.
  std::string big(1048577, 'x');
  // One byte above the limit that read_body allows.
  ASSERT_TRUE(c.send("PUT /whole HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n" + big));
  r = c.read_response();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(status_line(*r), "HTTP/1.1 413 Payload Too Large");
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  r = c.read_response();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->substr(r->size() - 5), "hello");
}

TEST_F(H1ServerTest, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  auto& s = start();
  RawConnection c(s.port());
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_TRUE(c.read_until([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }));
  // Compared exactly: only the interim answer may have arrived, because the handler is still
  // waiting for the four bytes of the body.
  EXPECT_EQ(c.buffer(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("ping"));
  ASSERT_TRUE(c.read_until([](const std::string& b) { return b.size() >= 4 && b.ends_with("ping"); }));

  // A handler that never reads: no go-ahead, and the connection closes after
  // the answer, as the client may or may not send the body.
  RawConnection d(s.port());
  ASSERT_TRUE(d.send("POST /ignore-body HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto r = d.read_response();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(status_line(*r), "HTTP/1.1 200 OK");
  EXPECT_NE(lower(*r).find("connection: close"), std::string::npos);
  EXPECT_TRUE(d.wait_closed(3s));
}

// Parses a chunked body; nullopt when the framing is broken or incomplete.
std::optional<std::vector<std::string>> parse_chunks(std::string_view body, bool& terminated) {
  std::vector<std::string> chunks;
  // Set only when the last chunk and the final blank line are seen. A body that stops early
  // returns the complete chunks read so far with this left false; nullopt is returned only when a
  // chunk's data is not followed by CRLF. The test for broken producers needs that distinction.
  terminated = false;
  while (!body.empty()) {
    auto eol = body.find("\r\n");
    if (eol == std::string_view::npos) return chunks;
    // Base 16, and parsing stops at the first character that is not a hex digit, so a chunk
    // extension is ignored.
    std::size_t n = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    body.remove_prefix(eol + 2);
    if (n == 0) {
      // For "3\r\nabc\r\n0\r\n\r\n" the loop stores "abc", reads size 0, and finds exactly "\r\n"
      // left. Trailers or bytes of a following response would leave more than that, and the flag
      // would stay false.
      terminated = body == "\r\n";
      return chunks;
    }
    // The 2 stands for the CRLF after the data; a chunk cut off inside that is not counted as
    // received.
    if (body.size() < n + 2) return chunks;
    chunks.emplace_back(body.substr(0, n));
    if (body.substr(n, 2) != "\r\n") return std::nullopt;
    body.remove_prefix(n + 2);
  }
  return chunks;
}

TEST_F(H1ServerTest, ProducerWithoutLengthIsChunkedInItsPieces) {
  auto& s = start();
  RawConnection c(s.port());
  ASSERT_TRUE(c.send("GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The data can't contain this end mark by chance: neighbouring pattern bytes rise by 31 modulo
  // 256, while CR to LF falls by 3.
  ASSERT_TRUE(c.read_until([](const std::string& b) { return b.ends_with("\r\n0\r\n\r\n"); }, 10s));
  const std::string& raw = c.buffer();
  auto head_end = raw.find("\r\n\r\n");
  std::string head = lower(raw.substr(0, head_end));
  EXPECT_NE(head.find("transfer-encoding: chunked"), std::string::npos);
  EXPECT_EQ(head.find("content-length"), std::string::npos);
  bool terminated = false;
  auto chunks = parse_chunks(std::string_view(raw).substr(head_end + 4), terminated);
  ASSERT_TRUE(chunks.has_value());
  EXPECT_TRUE(terminated);
  // One chunk per produced piece: pieces are neither merged nor split.
  ASSERT_EQ(chunks->size(), 8u);
  std::uint64_t off = 0;
  // Collects the result of about two million byte comparisons, so a mismatch is reported once
  // instead of once per byte.
  bool ok = true;
  for (const auto& ch : *chunks) {
    EXPECT_EQ(ch.size(), kPiece);
    for (std::size_t i = 0; i < ch.size(); ++i) ok &= std::uint8_t(ch[i]) == pattern_byte(off + i);
    off += ch.size();
  }
  EXPECT_TRUE(ok);
  // Still usable afterwards.
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.read_until([](const std::string& b) { return b.ends_with("hello"); }));

  auto r = run_curl(s.base_url() + "/chunked");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.body.size(), 8 * kPiece);
}

TEST_F(H1ServerTest, SizedProducerAndBytesBodies) {
  auto& s = start();
  auto r = run_curl(s.base_url() + "/sized");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.header("content-length"), std::to_string(4 * kPiece));
  // A known length and chunked framing exclude each other in one response.
  EXPECT_FALSE(r.header("transfer-encoding").has_value());
  ASSERT_EQ(r.body.size(), 4 * kPiece);
  // A probe well inside the body; together with the exact size it shows that the data has not
  // shifted by a few bytes.
  EXPECT_EQ(std::uint8_t(r.body[12345]), pattern_byte(12345));

  auto big = run_curl(s.base_url() + "/big");
  EXPECT_EQ(big.header("content-length"), std::to_string(100 * 1024));
  ASSERT_EQ(big.body.size(), 100u * 1024);
  EXPECT_EQ(std::uint8_t(big.body[99999]), pattern_byte(99999));
}

TEST_F(H1ServerTest, ProducerErrorEndsTheResponseAbnormally) {
  auto& s = start();
  for (const char* path : {"/broken", "/broken-sized"}) {
    SCOPED_TRACE(path);
    auto r = run_curl(s.base_url() + path);
    // The head goes out before the error happens, so the status stays 200 and only the broken
    // ending can tell the client.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.exit_code, 18) << r.stderr_text;  // transfer closed with data outstanding
    // The two pieces made before the failure, 524288 bytes, still have to be delivered.
    EXPECT_EQ(r.body.size(), 2 * kPiece);
  }
  RawConnection c(s.port());
  ASSERT_TRUE(c.send("GET /broken HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.wait_closed(5s));
  bool terminated = true;
  auto body = std::string_view(c.buffer()).substr(c.buffer().find("\r\n\r\n") + 4);
  auto chunks = parse_chunks(body, terminated);
  ASSERT_TRUE(chunks.has_value());
  // Closing without the last chunk is the error signal; sending it would make the truncated body
  // look complete.
  EXPECT_FALSE(terminated);
  EXPECT_EQ(chunks->size(), 2u);

  // Failing before the first piece: nothing was sent yet, so a 500.
  auto first = run_curl(s.base_url() + "/broken-first");
  EXPECT_EQ(first.status, 500);
}

TEST_F(H1ServerTest, HeadSendsHeadersOnly) {
  auto& s = start();
  RawConnection c(s.port());
  ASSERT_TRUE(c.send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  // No body follows a HEAD answer even with a Content-Length.
  ASSERT_TRUE(c.read_until([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }));
  EXPECT_NE(lower(c.buffer()).find("content-length: 5\r\n"), std::string::npos);
  EXPECT_TRUE(c.buffer().ends_with("\r\n\r\n"));
  ASSERT_TRUE(c.send("HEAD /sized HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(c.read_until([](const std::string& b) {
    // The buffer still holds the first answer, so the second head is complete once the first and
    // the last blank line are at different places.
    return b.find("\r\n\r\n") != b.rfind("\r\n\r\n");
  }));
  EXPECT_NE(lower(c.buffer()).find("content-length: 1048576\r\n"), std::string::npos);
  EXPECT_EQ(pulls_.load(), 0);  // the producer is never pulled
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Bytes of an unwanted body would sit in front of this answer, so it also shows that the
  // connection stays in step after HEAD.
  EXPECT_TRUE(c.read_until([](const std::string& b) { return b.ends_with("hello"); }));

  // A HEAD route of its own announces the size.
  for (auto [path, length] : {std::pair{"/own-head", "12345"}, std::pair{"/own-head-field", "777"}}) {
    auto own = run_curl("-I " + s.base_url() + path);
    EXPECT_EQ(own.exit_code, 0) << path;
    EXPECT_EQ(own.header("content-length"), length) << path;
  }

  auto r = run_curl("-I " + s.base_url() + "/hello");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(H1ServerTest, FaultyHandlersAndRequests) {
  auto& s = start();
  {
    auto r = run_curl(s.base_url() + "/throws");
    EXPECT_EQ(r.status, 500);
  }
  {
    auto r = run_curl(s.base_url() + "/bad-header");
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.header("x-injected").has_value());
    EXPECT_FALSE(r.header("set-cookie").has_value());
    EXPECT_EQ(r.header("x-fine"), "yes");
    // The server's own count wins over the 999 that the handler set.
    EXPECT_EQ(r.header("content-length"), "2");
    EXPECT_EQ(r.body, "ok");
  }
  {
    RawConnection c(s.port());
    // The second request is sent along so that the end of the 204 can be seen: the next answer
    // must follow its head directly.
    ASSERT_TRUE(c.send("GET /no-content HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c.read_until([](const std::string& b) { return b.ends_with("hello"); }));
    EXPECT_EQ(status_line(c.buffer()), "HTTP/1.1 204 No Content");
    EXPECT_EQ(c.buffer().find("dropped"), std::string::npos);
  }
  // After a request that can't be parsed, or whose length is stated in conflicting ways, the start
  // of the next one is unknown. The server therefore has to answer with an error and then close,
  // instead of continuing on the connection.
  struct Case {
    std::string request;
    const char* status;
  } cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    RawConnection conn(s.port());
    // The result is left unchecked because the server may refuse and close before it has taken in
    // the whole request, such as the one with a 70000-byte header.
    conn.send(c.request);
    auto r = conn.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(status_line(*r), c.status);
    EXPECT_TRUE(conn.wait_closed(5s));
  }
}

TEST_F(H1ServerTest, BlockingWorkRunsOffTheConnectionThreads) {
  auto& s = start();
  std::vector<std::unique_ptr<RawConnection>> conns;
  // All requests go out before any answer is read, so the blocking jobs can overlap.
  for (int i = 0; i < 8; ++i) {
    conns.push_back(std::make_unique<RawConnection>(s.port()));
    ASSERT_TRUE(conns.back()->send("GET /blocking HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (auto& c : conns) {
    auto r = c->read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ends_with("elsewhere")) << *r;
  }
}

// Each connection lives on one loop from accept to close (its blocking jobs
// come back there too), and open connections are spread over the loops.
TEST_F(H1ServerTest, EachConnectionStaysOnOneLoopAndConnectionsSpread) {
  constexpr int kLoops = 3;
  // Made directly because start() has no parameter for the number of loops.
  TestServer s(router_.as_handler(), {}, kLoops);
  // Keeps every connection open until the end. Spreading is only expected among open connections,
  // so closing one early could let the next land on the same loop.
  std::vector<std::unique_ptr<RawConnection>> conns;
  std::set<std::string> loops;
  for (int i = 0; i < kLoops; ++i) {
    conns.push_back(std::make_unique<RawConnection>(s.port()));
    ASSERT_TRUE(conns.back()->connected());
    std::string first;
    for (int k = 0; k < 4; ++k) {
      ASSERT_TRUE(conns.back()->send("GET /thread HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto r = conns.back()->read_response();
      ASSERT_TRUE(r.has_value());
      const std::string body = r->substr(r->find("\r\n\r\n") + 4);
      const std::string before = body.substr(0, body.find(' '));
      // The body is two thread ids. Equal ids mean that the handler came back to its own loop
      // after the blocking job.
      EXPECT_EQ(body, before + " " + before) << "connection " << i << " request " << k;
      if (k == 0) first = before;
      EXPECT_EQ(before, first) << "connection " << i << " moved to another loop";
    }
    loops.insert(first);
  }
  // Three connections on three loops must give three different ids, so no two may share a loop.
  EXPECT_EQ(loops.size(), std::size_t(kLoops));
}

TEST_F(H1ServerTest, BodyIsReadStraightIntoTheCallersBuffer) {
  auto& s = start();
  constexpr std::size_t kSize = 700 * 1024;  // several reads
  std::string data;
  for (std::size_t i = 0; i < kSize; ++i) data.push_back(char(pattern_byte(i)));
  {
    RawConnection c(s.port());
    ASSERT_TRUE(c.send("PUT /into HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n"));
    // In several sends, so that the server reads it in several pieces.
    for (std::size_t at = 0; at < kSize; at += 100 * 1024) ASSERT_TRUE(c.send(data.substr(at, 100 * 1024)));
    auto r = c.read_response();
    ASSERT_TRUE(r.has_value());
    // The length was declared, so the buffer was reserved up front and must not have moved: the
    // expected text is "716800 in place".
    EXPECT_EQ(r->substr(r->find("\r\n\r\n") + 4), std::to_string(kSize) + " in place");
  }
  {  // Chunked: appended piece after piece to what the buffer holds.
    RawConnection c(s.port());
    ASSERT_TRUE(c.send("PUT /into HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::size_t at = 0;
    for (std::size_t n : {1u, 5000u, 300000u, 7u}) {
      char head[32];
      std::snprintf(head, sizeof head, "%zx\r\n", n);
      ASSERT_TRUE(c.send(std::string(head) + data.substr(at, n) + "\r\n"));
      at += n;
    }
    ASSERT_TRUE(c.send("0\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(status_line(*r), "HTTP/1.1 200 OK");
    const std::string body = r->substr(r->find("\r\n\r\n") + 4);
    // Only the count is compared, 305008 bytes here. Without a declared length the buffer may be
    // reallocated, so the word after the count is left open.
    EXPECT_EQ(body.substr(0, body.find(' ')), std::to_string(at)) << body;
  }
}

// Covers two kinds of idleness: a connection that never sent a request, and one that falls silent
// after an answer.
TEST_F(H1ServerTest, IdleConnectionsTimeOut) {
  ServerOptions o;
  o.idle_timeout = std::chrono::seconds(1);
  auto& s = start(o);
  RawConnection silent(s.port());
  RawConnection used(s.port());
  ASSERT_TRUE(used.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(used.read_response().has_value());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.wait_closed(5s));
  EXPECT_TRUE(used.wait_closed(5s));
  // Both timeouts run side by side, so waiting for the two takes about one second in all; the
  // bound leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

TEST_F(H1ServerTest, TlsWithAlpnHttp11) {
  SelfSignedCert pem;
  ASSERT_TRUE(pem.ok);
  ServerOptions o;
  o.tls = TlsFiles{pem.cert, pem.key};
  auto& s = start(o);
  EXPECT_TRUE(s.server().tls());
  // -k accepts the self-signed certificate, and --http1.1 keeps curl from negotiating HTTP/2.
  auto r = run_curl("-k --http1.1 " + s.base_url() + "/hello");
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.headers.rfind("HTTP/1.1 200", 0), 0u) << r.headers;
  auto streamed = run_curl("-k --http1.1 " + s.base_url() + "/chunked");
  EXPECT_EQ(streamed.exit_code, 0);
  EXPECT_EQ(streamed.body.size(), 8 * kPiece);

  // What the server picks from the client's ALPN list.
  auto alpn = [&](const char* offer) {
    // The empty line from echo followed by end of input makes s_client finish after the handshake,
    // and timeout ends it if it hangs. The negotiated protocol is read from what it prints.
    std::string cmd = "echo | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(s.port()) +
                      " -alpn " + offer + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  };
  EXPECT_NE(alpn("http/1.1").find("ALPN protocol: http/1.1"), std::string::npos);
  // With both on offer the server picks h2, although nothing in these options asks for it.
  EXPECT_NE(alpn("h2,http/1.1").find("ALPN protocol: h2"), std::string::npos);
  // Only unknown protocols: the handshake ends with the alert.
  RawConnection unknown(s.port(), true, "\x06spdy/3");
  // The offer is in wire form: a length byte of 6 and then the six characters of the name. With no
  // protocol in common the connection must fail instead of going on without one.
  EXPECT_FALSE(unknown.connected());
  EXPECT_NE(unknown.tls_error().find("no application protocol"), std::string::npos) << unknown.tls_error();
}

TEST_F(H1ServerTest, TlsWithoutH2OffersHttp11Only) {
  SelfSignedCert pem;
  ASSERT_TRUE(pem.ok);
  ServerOptions o;
  o.tls = TlsFiles{pem.cert, pem.key};
  o.allow_h2 = false;
  auto& s = start(o);
  // curl offers h2 along with http/1.1 here, so the HTTP/1.1 answer shows that the server's option
  // decided.
  auto r = run_curl("-k --http2 " + s.base_url() + "/hello");
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.headers.rfind("HTTP/1.1 200", 0), 0u) << r.headers;
}

// Separates two causes of failure: a file that can't be read, or a port that can't be bound, is an
// IoError, while a readable file with unusable contents is InvalidInput. The message must name the
// file or port concerned.
TEST(ServerCreate, TlsAndBindErrorsNameTheirCause) {
  SelfSignedCert pem;
  ASSERT_TRUE(pem.ok);
  // A second valid pair, so that the last case has a key that is fine by itself but doesn't belong
  // to the certificate.
  SelfSignedCert other;
  ASSERT_TRUE(other.ok);
  auto garbage = pem.dir() / "garbage.pem";
  std::ofstream(garbage) << "not a certificate\n";
  // Never run in this test, so the errors have to come from create() itself.
  boost::asio::io_context io;
  Handler h = [](Request&) -> Task<Response> { co_return Response::empty(200); };
  struct Case {
    std::filesystem::path cert, key;
    core::EngineError::Kind kind;
    std::string names;
  } cases[] = {
      {pem.dir() / "missing.pem", pem.key, core::EngineError::Kind::IoError, "missing.pem"},
      {pem.cert, pem.dir() / "nokey.pem", core::EngineError::Kind::IoError, "nokey.pem"},
      {garbage, pem.key, core::EngineError::Kind::InvalidInput, garbage.string()},
      {pem.cert, garbage, core::EngineError::Kind::InvalidInput, garbage.string()},
      {pem.cert, other.key, core::EngineError::Kind::InvalidInput, other.key.string()},
  };
  for (const auto& c : cases) {
    ServerOptions o;
    // Port 0 lets the system choose a free port, so a busy port can't be the cause of these
    // errors.
    o.port = 0;
    o.tls = TlsFiles{c.cert, c.key};
    auto s = Server::create(io, o, h);
    ASSERT_FALSE(s.has_value()) << c.names;
    EXPECT_EQ(s.error().kind(), c.kind) << s.error().message();
    EXPECT_NE(s.error().message().find(c.names), std::string::npos) << s.error().message();
  }

  ServerOptions first;
  first.port = 0;
  auto a = Server::create(io, first, h);
  ASSERT_TRUE(a.has_value());
  ServerOptions clash;
  // Takes the port the first server was given. That server is still alive in `a`, so the port is
  // certain to be in use.
  clash.port = (*a)->port();
  auto b = Server::create(io, clash, h);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind(), core::EngineError::Kind::IoError);
  EXPECT_NE(b.error().message().find(std::to_string(clash.port)), std::string::npos) << b.error().message();
}

}  // namespace
}  // namespace zarndb::http
