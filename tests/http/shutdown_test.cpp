/*
 * Checks graceful shutdown over real TCP connections to a TestServer on 127.0.0.1. The fixture's
 * /slow handler counts requests as they enter and as they finish, so a test can wait until they
 * are inside the handler before it starts the shutdown. RawConnection then shows what clients see:
 * a late answer, a closed connection or a refused connect.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "tests/http/test_server.h"
#include "zarndb-lib/http/router.h"

namespace zarndb::http {
namespace {

using namespace std::chrono_literals;
using testing::async_sleep;
using testing::RawConnection;
using testing::TestServer;

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.add("GET", "/hello", [](Request&) -> Task<Response> { co_return Response::text(200, "hello"); });
    router_.add("GET", "/slow", [this](Request& r) -> Task<Response> {
      auto ms = std::stoi(r.query_param("ms").value_or("500"));
      started_.fetch_add(1);
      // Suspends rather than blocks: the server runs two threads, so four blocking handlers could
      // never all be in flight at once.
      co_await async_sleep(std::chrono::milliseconds(ms));
      finished_.fetch_add(1);
      co_return Response::text(200, "done");
    });
    server_ = std::make_unique<TestServer>(router_.as_handler());
  }

  // Waits (bounded) until `n` slow requests are inside the handler and no
  // other request is in flight.
  bool wait_in_flight(std::size_t n) {
    for (int i = 0; i < 400; ++i) {
      // started_ never goes down, so n counts every slow request of the test so far, not just the
      // open ones.
      if (std::size_t(started_.load()) == n && server_->server().in_flight() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  Router router_;
  std::atomic<int> started_{0};
  std::atomic<int> finished_{0};
  // Declared last and so destroyed first: its destructor stops the threads while the counters the
  // handlers use still exist.
  std::unique_ptr<TestServer> server_;
};

TEST_F(ShutdownTest, InFlightRequestFinishesIdleConnectionsCloseNewOnesAreRefused) {
  const auto port = server_->port();
  RawConnection idle(port);
  ASSERT_TRUE(idle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.read_response().has_value());
  RawConnection silent(port);  // connected, never sent a byte

  RawConnection busy(port);
  ASSERT_TRUE(busy.send("GET /slow?ms=700 HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(wait_in_flight(1));

  const auto t0 = std::chrono::steady_clock::now();
  // Runs in the background, so the test can look at the connections while /slow is still sleeping.
  auto done = server_->shutdown_async(5000ms);

  // Idle connections close at once, long before the slow request ends.
  EXPECT_TRUE(idle.wait_closed(400ms));
  EXPECT_TRUE(silent.wait_closed(400ms));
  EXPECT_EQ(finished_.load(), 0);

  // The listener is gone.
  bool refused = false;
  // The listener closes on a server thread, so an early attempt may still connect; retry before
  // judging.
  for (int i = 0; i < 100 && !refused; ++i) {
    RawConnection late(port);
    refused = !late.connected();
    if (!refused) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(done.wait_for(0ms), std::future_status::timeout);

  // The request in flight completes, told that the connection closes.
  auto r = busy.read_response(3s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(r->ends_with("done"));
  EXPECT_NE(lower(*r).find("connection: close"), std::string::npos);
  EXPECT_TRUE(busy.wait_closed(1s));

  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  done.get();
  // Well under the 5 s deadline: shutdown ends when the last request does.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(finished_.load(), 1);
  EXPECT_EQ(server_->server().in_flight(), 0u);
}

TEST_F(ShutdownTest, TheDeadlineBoundsTheWait) {
  RawConnection busy(server_->port());
  ASSERT_TRUE(busy.send("GET /slow?ms=10000 HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(wait_in_flight(1));
  auto took = server_->shutdown(300ms);
  // The handler would sleep for 10 s, so the 300 ms deadline ends the wait; 10 ms of slack is
  // allowed below it.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1500ms);
  // Closed without an answer.
  EXPECT_TRUE(busy.wait_closed(1s));
  EXPECT_TRUE(busy.buffer().empty()) << busy.buffer();
  EXPECT_EQ(finished_.load(), 0);
}

TEST_F(ShutdownTest, ShutdownWithoutConnectionsIsImmediate) {
  auto took = server_->shutdown(5000ms);
  EXPECT_LT(took, 200ms);
  RawConnection late(server_->port());
  EXPECT_FALSE(late.connected());
}

TEST_F(ShutdownTest, SeveralInFlightRequestsAllFinish) {
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(conns.back()->send("GET /slow?ms=300 HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(wait_in_flight(4));
  auto took = server_->shutdown(5000ms);
  EXPECT_LT(took, 2000ms);
  for (auto& c : conns) {
    // The server is already down; the answers were sent before that and wait in the sockets to be
    // read.
    auto r = c->read_response(1s);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ends_with("done"));
  }
  EXPECT_EQ(finished_.load(), 4);
}

}  // namespace
}  // namespace zarndb::http
