// HTTP/2 against a hostile or careless peer, h2c and h2 over TLS: sessions
// that end (by a GOAWAY of either side) close their TCP connection, streams
// whose window stays shut hold no response bodies, the conformance rows, and
// the two-step GOAWAY of a graceful shutdown.

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/h2_client.h"
#include "tests/http/test_server.h"
#include "zarndb-lib/http/router.h"

namespace zarndb::http {
namespace {

using namespace std::chrono_literals;
using testing::be32;
using testing::FrameClient;
using testing::GeneratedProducer;
using testing::h2_frame;
using testing::hpack_literal;
using testing::hpack_request;
using testing::TestServer;

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kEndStream = NGHTTP2_FLAG_END_STREAM;
constexpr std::uint8_t kEndHeaders = NGHTTP2_FLAG_END_HEADERS;

std::uint16_t port_of(const sockaddr_in& a) { return ntohs(a.sin_port); }

// This process's descriptors, with the server's ends of TCP connections
// counted apart: those whose peer is one of `ours`, and the others. Another
// process on the machine (a test retrying a port it once had) may reach the
// server's port too; its connections are no leak of ours.
struct Descriptors {
  std::size_t total = 0;
  std::size_t our_server_ends = 0;
  std::size_t foreign_server_ends = 0;
  std::size_t without_foreign() const { return total - foreign_server_ends; }
};

// The server runs inside the test process, so both ends of a connection show up here. The count
// includes the descriptor that reads the directory, which cancels out when two counts are
// compared. If the directory cannot be opened, all counts are 0.
Descriptors descriptors(std::uint16_t server_port, const std::set<std::uint16_t>& ours) {
  Descriptors out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ++out.total;
    const int fd = std::atoi(e->d_name);
    sockaddr_in local{}, peer{};
    socklen_t n = sizeof local, m = sizeof peer;
    // Keeps just the server's ends of connections. A client's socket has the server's port as its
    // peer, not as its local port, and the listening socket has no peer, so both count in total
    // alone.
    if (fd == own || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 || local.sin_family != AF_INET ||
        port_of(local) != server_port || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) != 0) {
      continue;
    }
    ++(ours.contains(port_of(peer)) ? out.our_server_ends : out.foreign_server_ends);
  }
  ::closedir(d);
  return out;
}

// The server sees this port as its peer's, which is how descriptors() knows a connection as ours.
// 0 stands for a failed lookup.
std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 ? port_of(a) : 0;
}

// googletest makes a new fixture for each test, so the counters start at 0 and no server is
// carried over. Within one test, the cases of a loop share the server and the counters.
class H2HardeningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.add("GET", "/hello", [](Request&) -> Task<Response> { co_return Response::text(200, "hello"); });
    router_.add("GET", "/slow", [this](Request& r) -> Task<Response> {
      // Counted before the sleep, so a test that sees the number rise knows that the handler is
      // running and its stream is in flight.
      started_.fetch_add(1);
      co_await testing::async_sleep(std::chrono::milliseconds(std::stoi(r.query_param("ms").value_or("300"))));
      co_return Response::text(200, "slow done");
    });
    // 64 MiB in 256 KiB pieces.
    router_.add("GET", "/file", [this](Request&) -> Task<Response> {
      // 64 MiB in such pieces makes 256 of them. The producer is given pulls_, which the
      // stalled-reader test expects to stay at 0.
      co_return Response::stream(200, std::make_shared<GeneratedProducer>(64u << 20, 256u << 10, &pulls_),
                                 "application/octet-stream", 64u << 20);
    });
  }
  // The handlers use this fixture through this, so the servers go while the router and counters
  // still exist.
  void TearDown() override {
    plain_.reset();
    tls_.reset();
  }

  // Builds the server on first use and hands back the same one afterwards, so a test that needs no
  // TLS makes no certificate.
  TestServer& server(bool tls) {
    auto& slot = tls ? tls_ : plain_;
    if (!slot) {
      ServerOptions o;
      o.idle_timeout = 60s;  // far beyond every wait below: no test passes by it
      if (tls) {
        // Kept in a member declared before tls_, so that it is destroyed after the server that was
        // given its files.
        cert_ = std::make_unique<testing::SelfSignedCert>();
        if (!cert_->ok) throw std::runtime_error("openssl could not make a certificate");
        o.tls = cert_->files();
      }
      slot = std::make_unique<TestServer>(router_.as_handler(), o, 2);
    }
    return *slot;
  }

  Router router_;
  // Atomic because handlers write it on the server's side while the test thread polls it.
  std::atomic<int> started_{0};
  std::atomic<int> pulls_{0};
  std::unique_ptr<testing::SelfSignedCert> cert_;
  std::unique_ptr<TestServer> plain_;
  std::unique_ptr<TestServer> tls_;
};

// ---- Sessions that end ----

struct GoawayCase {
  const char* name;
  // Does what ends the session; the client has served one stream before.
  std::function<void(FrameClient&)> provoke;
  std::optional<std::uint32_t> code;  // the server's GOAWAY; nullopt: the client's own
  int in_flight_ms = 0;                // a handler running this long when it happens
};

// The table is run once over h2c and once over TLS. An entry with a code expects the server to
// send GOAWAY with it; one without expects the server to close after the client's own GOAWAY.
std::vector<GoawayCase> goaway_cases() {
  auto ten_continuations = [](FrameClient& c) {
    // One id for the whole block, since CONTINUATION must follow on the stream of its HEADERS. No
    // frame here sets END_HEADERS, so the block never completes and the server has to act on the
    // frames alone.
    const auto id = std::uint32_t(c.next_stream_id());
    c.send_raw(h2_frame(NGHTTP2_HEADERS, kEndStream, id, hpack_request("GET", "/hello")));
    for (int i = 0; i < 10; ++i) c.send_raw(h2_frame(NGHTTP2_CONTINUATION, 0, id, hpack_literal("x-pad", "1")));
  };
  auto ping_flood = [](FrameClient& c) {
    std::string pings;
    // None of these has the ACK flag, so each asks for a reply. At 17 bytes a frame the flood is
    // 85,000 bytes, sent as one string.
    for (int i = 0; i < 5000; ++i) pings += h2_frame(NGHTTP2_PING, 0, 0, std::string(8, 'p'));
    c.send_raw(pings);
  };
  // Stream 99 is idle because the client has only used its first few odd ids. 0x7fffffff is itself
  // the largest window, so adding it to a window above zero overflows. A PING must carry eight
  // bytes, and the one here carries seven. The 8000 ms handler outlasts the test's 4 s wait, so a
  // close seen in time did not wait for it.
  return {
      {"RST_STREAM on an idle stream",
       [](FrameClient& c) { c.send_raw(h2_frame(NGHTTP2_RST_STREAM, 0, 99, be32(NGHTTP2_CANCEL))); },
       NGHTTP2_PROTOCOL_ERROR},
      {"WINDOW_UPDATE beyond the largest window",
       [](FrameClient& c) { c.send_raw(h2_frame(NGHTTP2_WINDOW_UPDATE, 0, 0, be32(0x7fffffff))); },
       NGHTTP2_FLOW_CONTROL_ERROR},
      {"PING of the wrong size", [](FrameClient& c) { c.send_raw(h2_frame(NGHTTP2_PING, 0, 0, "1234567")); },
       NGHTTP2_FRAME_SIZE_ERROR},
      {"HEADERS that do not decode",
       [](FrameClient& c) {
         // A fresh id and both end flags leave the payload as the one thing wrong with this frame.
         c.send_raw(h2_frame(NGHTTP2_HEADERS, kEndStream | kEndHeaders, std::uint32_t(c.next_stream_id()),
                             "\xff\xff\xff\xff\x0f"));
       },
       NGHTTP2_COMPRESSION_ERROR},
      {"ten CONTINUATION frames", ten_continuations, NGHTTP2_ENHANCE_YOUR_CALM},
      {"PING flood", ping_flood, NGHTTP2_ENHANCE_YOUR_CALM},
      // The connection is over for the client; the handler ends later on its own.
      {"RST_STREAM on an idle stream, a long handler running",
       [](FrameClient& c) { c.send_raw(h2_frame(NGHTTP2_RST_STREAM, 0, 99, be32(NGHTTP2_CANCEL))); },
       NGHTTP2_PROTOCOL_ERROR, 8000},
      {"client GOAWAY", [](FrameClient& c) { c.send_goaway(); }, std::nullopt},
      {"client GOAWAY, a stream in flight", [](FrameClient& c) { c.send_goaway(); }, std::nullopt, 600},
  };
}

TEST_F(H2HardeningTest, AnEndedSessionClosesItsConnection) {
  for (bool tls : {false, true}) {
    for (const auto& k : goaway_cases()) {
      SCOPED_TRACE(std::string(tls ? "h2: " : "h2c: ") + k.name);
      FrameClient c(server(tls).port(), 1 << 20, tls);
      ASSERT_TRUE(c.connected());
      // A session that has served streams before.
      for (int i = 0; i < 2; ++i) {
        // These take streams 1 and 3, one after the other; a slow request below gets 5.
        auto id = c.submit("GET", "/hello");
        ASSERT_TRUE(c.run_until([&] { return c.closed(id); }));
      }
      std::int32_t slow = 0;
      if (k.in_flight_ms > 0) {
        // The counter is shared by the cases of this loop, so the test waits for a rise and not
        // for a fixed value. Without the wait, the provocation could reach the server before the
        // handler had started.
        const int before = started_.load();
        slow = c.submit("GET", "/slow?ms=" + std::to_string(k.in_flight_ms));
        ASSERT_TRUE(c.run_until([&] { return started_.load() > before; }));
      }
      k.provoke(c);
      const auto provoked = Clock::now();
      // This also sends a client GOAWAY, which provoke has only queued. Four seconds is far below
      // the 60 s idle timeout, so that timeout cannot be what closes the connection.
      ASSERT_TRUE(c.wait_closed(4s)) << "the server kept the connection open";
      if (k.code) {
        // The time runs from the end of the provocation to the moment the client has seen the
        // close, so it covers sending the GOAWAY as well.
        EXPECT_LT(Clock::now() - provoked, 2s);
        ASSERT_NE(c.last_goaway(), nullptr);
        EXPECT_EQ(c.last_goaway()->error_code, *k.code);
      }
      if (k.in_flight_ms > 0 && !k.code) {
        // The client's GOAWAY lets its stream finish; the close follows it.
        EXPECT_EQ(c.result(slow).status, 200);
        EXPECT_EQ(c.result(slow).body, "slow done");
      }
    }
  }
}

TEST_F(H2HardeningTest, TheCloseFollowsTheLastStreamWithinTwoSeconds) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "h2" : "h2c");
    FrameClient c(server(tls).port(), 1 << 20, tls);
    const int before = started_.load();
    auto a = c.submit("GET", "/slow?ms=300");
    // The two handlers end about 600 ms apart, so a server that closed after the first stream
    // would fail the wait for b.
    auto b = c.submit("GET", "/slow?ms=900");
    // Both must be running before the GOAWAY goes out, or it would not find two streams in flight.
    ASSERT_TRUE(c.run_until([&] { return started_.load() == before + 2; }));
    c.send_goaway();
    ASSERT_TRUE(c.run_until([&] { return c.closed(a) && c.closed(b); }, 5s));
    const auto last_ended = Clock::now();
    // The streams have to end while the connection is up; the close is a separate step after them.
    EXPECT_FALSE(c.peer_closed());
    ASSERT_TRUE(c.wait_closed(3s));
    EXPECT_LT(Clock::now() - last_ended, 2s);
    EXPECT_EQ(c.result(a).status, 200);
    EXPECT_EQ(c.result(b).status, 200);
  }
}

TEST_F(H2HardeningTest, FiftyEndedSessionsLeaveNoDescriptorBehind) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "h2" : "h2c");
    const std::uint16_t port = server(tls).port();
    // Taken after server() has built the server, so its own descriptors are in the baseline. With
    // an empty set, any connection already at the port counts as foreign and is left out.
    const std::size_t before = descriptors(port, {}).without_foreign();
    std::vector<std::unique_ptr<FrameClient>> clients;
    std::set<std::uint16_t> ours;
    for (int i = 0; i < 50; ++i) {
      clients.push_back(std::make_unique<FrameClient>(port, 1 << 20, tls));
      auto& c = *clients.back();
      // Recorded while the connection is in use, so that its server end can be told from a
      // stranger's later.
      ours.insert(local_port(c.connection().fd()));
      auto id = c.submit("GET", "/hello");
      ASSERT_TRUE(c.run_until([&] { return c.closed(id); }));
      // Half the sessions end by a protocol error with a handler still running, the other half by
      // the client's GOAWAY with nothing in flight.
      if (i % 2 == 0) {
        // A handler that outlives the session does not hold its connection.
        const int before = started_.load();
        // Ten seconds is longer than the 4 s wait below, so a connection held until its handler
        // returned would show up there.
        c.submit("GET", "/slow?ms=10000");
        ASSERT_TRUE(c.run_until([&] { return started_.load() > before; }));
        c.send_raw(h2_frame(NGHTTP2_RST_STREAM, 0, 99, be32(NGHTTP2_CANCEL)));
      } else {
        // Only queued; it leaves when wait_closed pumps this client below. The stream reset in the
        // other branch goes out at once.
        c.send_goaway();
      }
    }
    for (auto& c : clients) ASSERT_TRUE(c->wait_closed(4s));
    // The clients' own 50 sockets are still open; the server's are gone.
    const Descriptors ended = descriptors(port, ours);
    EXPECT_EQ(ended.our_server_ends, 0u);
    // If the baseline was 20, this must be 70: the 50 client sockets stay open until their
    // FrameClient objects are destroyed, even though the peer has closed.
    EXPECT_EQ(ended.without_foreign(), before + 50);
    clients.clear();
    // With the clients gone too, neither end of the 50 connections may remain.
    EXPECT_EQ(descriptors(port, ours).without_foreign(), before);
  }
}

TEST_F(H2HardeningTest, AHeaderBlockTrickledByteByByteEndsAtTheHeadDeadline) {
  // This test has its own server for the short head deadline. The idle timeout is far above it, so
  // a close after about a second points to the deadline.
  ServerOptions o;
  o.head_timeout = 1s;
  o.idle_timeout = 30s;
  TestServer s(router_.as_handler(), o, 2);
  FrameClient slow(s.port());
  // A served request first, so the deadline is tested on a connection that has already worked.
  auto first = slow.submit("GET", "/hello");
  ASSERT_TRUE(slow.run_until([&] { return slow.closed(first); }));
  // The frame is valid and would be answered if sent whole; only its pace is wrong. It has 9
  // header bytes and 63 of fields, 72 in all, so at 250 ms a byte it would take 18 s. The deadline
  // falls after four or five bytes, before even the frame header is complete.
  const std::string frame = h2_frame(NGHTTP2_HEADERS, kEndStream | kEndHeaders, std::uint32_t(slow.next_stream_id()),
                                     hpack_request("GET", "/hello"));
  const auto began = Clock::now();
  for (char b : frame) {
    if (!slow.send_raw(std::string(1, b))) break;
    // Pumping also reads, so the GOAWAY is recorded and the close noticed between two bytes.
    slow.pump_for(250ms);  // the trickle's pace
    if (slow.peer_closed()) break;
  }
  ASSERT_TRUE(slow.wait_closed(3s));
  const auto took = Clock::now() - began;
  // The lower bound shows that the server waited for the deadline, with 100 ms of slack for
  // timing. The upper one is well short of the 18 s trickle.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  ASSERT_NE(slow.last_goaway(), nullptr);
  EXPECT_EQ(slow.last_goaway()->error_code, NGHTTP2_ENHANCE_YOUR_CALM);

  // A client that sends its heads whole is not affected.
  FrameClient normal(s.port());
  // The handler runs longer than the 1 s head deadline, so the deadline must stop counting once
  // the head is complete.
  auto id = normal.submit("GET", "/slow?ms=1500");
  ASSERT_TRUE(normal.run_until([&] { return normal.closed(id); }, 5s));
  EXPECT_EQ(normal.result(id).status, 200);
  EXPECT_FALSE(normal.goaway());
}

// ---- Conformance ----

TEST_F(H2HardeningTest, ConformanceTable) {
  // Checks the shape alone: weekday and month need not be real names, and a day of 99 would pass.
  // regex_match needs the whole value to fit.
  const std::regex imf_date(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)");
  struct Case {
    const char* name;
    std::function<void(FrameClient&)> check;
  };
  // An ASSERT that fails inside a check returns from that lambda only, so the loop below goes on
  // with the next case.
  const Case cases[] = {
      {"a reply carries date",
       [&](FrameClient& c) {
         auto ok = c.submit("GET", "/hello");
         // No handler runs for this path, so its date has to come from the server itself.
         auto missing = c.submit("GET", "/no/such/route");
         ASSERT_TRUE(c.run_until([&] { return c.closed(ok) && c.closed(missing); }));
         for (auto id : {ok, missing}) {
           auto date = c.result(id).header("date");
           ASSERT_TRUE(date.has_value()) << id;
           EXPECT_TRUE(std::regex_match(*date, imf_date)) << *date;
         }
       }},
      {"HEADERS on a lower stream id is a PROTOCOL_ERROR",
       [&](FrameClient& c) {
         // Stream 5 served, 1 and 3 never used.
         c.set_next_stream_id(5);
         // Opening stream 5 closes the unused lower ids for good, which is what makes the later
         // frame on 3 an error although 3 is a valid client id.
         auto id = c.submit("GET", "/hello");
         ASSERT_TRUE(c.run_until([&] { return c.closed(id); }));
         ASSERT_EQ(id, 5);
         c.send_raw(h2_frame(NGHTTP2_HEADERS, kEndStream | kEndHeaders, 3, hpack_request("GET", "/hello")));
         ASSERT_TRUE(c.wait_closed(3s));
         ASSERT_NE(c.last_goaway(), nullptr);
         EXPECT_EQ(c.last_goaway()->error_code, NGHTTP2_PROTOCOL_ERROR);
         // Still 5: the refused request must not be reported as one the server may have acted on.
         EXPECT_EQ(c.last_goaway()->last_stream_id, 5);
       }},
      {"an over-large header list gets 431 and the connection goes on",
       [&](FrameClient& c) {
         std::vector<std::pair<std::string, std::string>> big;
         // 80,000 bytes of values, more than nghttp2 sends by default; FrameClient raises that
         // limit to 1 MiB, so the refusal has to come from the server.
         for (int i = 0; i < 10; ++i) big.emplace_back("x-big-" + std::to_string(i), std::string(8000, 'a'));
         auto id = c.submit("GET", "/hello", std::nullopt, big);
         ASSERT_TRUE(c.run_until([&] { return c.closed(id); }));
         EXPECT_EQ(c.result(id).status, 431);
         // The stream must end normally after the 431, not by a reset with an error.
         EXPECT_EQ(c.result(id).error_code, NGHTTP2_NO_ERROR);
         // HPACK state is shared by the whole connection, so a server that dropped the refused
         // block undecoded could misread this request.
         auto next = c.submit("GET", "/hello");
         ASSERT_TRUE(c.run_until([&] { return c.closed(next); }));
         EXPECT_EQ(c.result(next).status, 200);
       }},
  };
  for (bool tls : {false, true}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(tls ? "h2: " : "h2c: ") + k.name);
      // A new connection for each case, since one of them ends with the server closing it.
      FrameClient c(server(tls).port(), 1 << 20, tls);
      ASSERT_TRUE(c.connected());
      k.check(c);
    }
  }
}

// ---- Memory per stalled reader ----

TEST_F(H2HardeningTest, StreamsWithAShutWindowHoldNoBodies) {
  // 4 connections x 100 streams of a 64 MiB body, every stream window 0:
  // the server sends the heads and pulls nothing it cannot send.
  auto& s = server(false);
  {
    // Takes what the server sets up for its first connection out of the measurement. The client is
    // gone again before the baseline is read.
    FrameClient warm(s.port());
    auto id = warm.submit("GET", "/hello");
    ASSERT_TRUE(warm.run_until([&] { return warm.closed(id); }));
  }
  const std::size_t memory_before = testing::memory_in_use();
  std::vector<std::unique_ptr<FrameClient>> clients;
  std::vector<std::vector<std::int32_t>> ids(4);
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<FrameClient>(s.port(), 0));
    // Just queued here. The server has to admit 100 streams at once: none of these can finish, so
    // a request held back by a lower limit would never get its 200.
    for (int k = 0; k < 100; ++k) ids[i].push_back(clients.back()->submit("GET", "/file"));
  }
  for (int i = 0; i < 4; ++i) {
    auto& c = *clients[i];
    // A client's requests leave in its own turn of this loop, while the streams of the earlier
    // ones stay open. Status 200 needs only the response head, which flow control does not hold
    // back.
    ASSERT_TRUE(c.run_until(
        [&] { return std::all_of(ids[i].begin(), ids[i].end(), [&](auto id) { return c.result(id).status == 200; }); },
        20s));
  }
  const std::size_t now = testing::memory_in_use();
  // The sizes are unsigned, so memory that shrank counts as no growth instead of wrapping to a
  // huge number.
  const std::size_t grown = now > memory_before ? now - memory_before : 0;
  // 400 streams once buffered a piece each: 100 MiB of 256 KiB pieces.
  RecordProperty("memory_growth_kib", int(grown >> 10));
  // The bound lies below the 100 MiB that one piece per stream would take, and leaves about 163
  // KiB for each of the 400 streams.
  EXPECT_LT(grown, 64u << 20) << "server memory grew by " << (grown >> 20) << " MiB";
  // Stricter than the memory bound: a piece pulled and freed again would still be counted.
  EXPECT_EQ(pulls_.load(), 0);
}

// ---- Graceful shutdown ----

TEST_F(H2HardeningTest, ShutdownAnnouncesThenWaitsARoundTripThenNamesTheLastStream) {
  auto& s = server(false);
  FrameClient c(s.port());
  const int before = started_.load();
  auto early = c.submit("GET", "/slow?ms=500");
  // Makes sure that a stream is in flight when the shutdown starts, which keeps the connection
  // open for the steps below.
  ASSERT_TRUE(c.run_until([&] { return started_.load() > before; }));
  auto done = s.shutdown_async(5000ms);
  // The first GOAWAY is on its way: a stream the client opens before reading
  // it is still admitted.
  pollfd p{c.connection().fd(), POLLIN, 0};
  // poll waits for the server's bytes without reading them, so the session does not know of the
  // GOAWAY yet. Once it did, nghttp2 would refuse to open another stream.
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  auto late = c.submit("GET", "/slow?ms=200");
  // run_until flushes before it reads, so the late request is sent before the client takes in the
  // GOAWAY.
  ASSERT_TRUE(c.run_until([&] { return c.closed(early) && c.closed(late); }, 5s));
  EXPECT_EQ(c.result(early).status, 200);
  EXPECT_EQ(c.result(late).status, 200);
  EXPECT_EQ(c.result(late).body, "slow done");
  ASSERT_TRUE(c.wait_closed(3s));
  // The shutdown has to finish as well, not just close this connection.
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);

  // The announcement (with its PING, which the library puts first), then
  // the GOAWAY naming the last stream admitted.
  std::vector<std::int32_t> goaways;
  bool pinged_before_final = false;
  for (const auto& f : c.frames()) {
    if (f.type == NGHTTP2_GOAWAY) {
      EXPECT_EQ(f.error_code, NGHTTP2_NO_ERROR);
      goaways.push_back(f.last_stream_id);
    }
    // Only the server's own PING counts, not an ACK, and only while the final GOAWAY has not been
    // seen. With PING, GOAWAY, GOAWAY the list is still empty when the PING is met, so the flag is
    // set.
    if (f.type == NGHTTP2_PING && !(f.flags & NGHTTP2_FLAG_ACK) && goaways.size() < 2) pinged_before_final = true;
  }
  // The exact list also proves that there were two GOAWAYs and no more. The first names the
  // largest possible id, which turns no stream away. The second names late, stream 3 here, as
  // early took stream 1.
  EXPECT_EQ(goaways, (std::vector<std::int32_t>{0x7fffffff, late}));
  EXPECT_TRUE(pinged_before_final);
}

}  // namespace
}  // namespace zarndb::http
