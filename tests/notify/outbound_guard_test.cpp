// The outbound URL guard: the table of URLs, the address classes, and the
// connect-time check and redirect refusal on real requests to 127.0.0.1.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/http/test_server.h"
#include "zarndb-lib/notify/outbound_guard.h"

namespace zarndb::notify {
namespace {

// Checks the text of a URL alone, with no name lookup. Plain http passes only for localhost and
// loopback literals, and https to a literal address is judged by the class of that address.
TEST(OutboundGuard, TheUrlTable) {
  struct Case {
    const char* url;
    const char* refusal;  // nullptr: allowed
  };
  const OutboundPolicy strict;
  const std::vector<Case> cases = {
      {"https://hooks.example.com/in", nullptr},
      {"https://hooks.example.com:8443/v10.2/x?a=192.168.0.1", nullptr},  // addresses in paths are text
      {"HTTPS://hooks.example.com/", nullptr},
      {"http://localhost:9000/token", nullptr},
      {"http://LOCALHOST/x", nullptr},
      {"http://127.0.0.1:8080/hook", nullptr},
      {"http://127.8.9.10/hook", nullptr},
      {"http://[::1]:8080/hook", nullptr},
      {"https://127.0.0.1/x", nullptr},
      {"http://hooks.example.com/in", "URL must use HTTPS: "},
      {"http://localhost.evil.example/x", "URL must use HTTPS: "},
      {"http://localhostx/x", "URL must use HTTPS: "},
      {"ftp://files.example.com/x", "URL must use HTTPS: "},
      {"https://10.0.0.1/token", "URL targets a blocked address: "},
      {"https://172.16.5.4/", "URL targets a blocked address: "},
      {"https://172.31.255.255/", "URL targets a blocked address: "},
      {"https://192.168.1.1/", "URL targets a blocked address: "},
      {"https://169.254.169.254/latest/meta-data", "URL targets a blocked address: "},
      {"https://100.64.0.1/", "URL targets a blocked address: "},
      {"https://0.0.0.0/", "URL targets a blocked address: "},
      {"https://224.0.0.1/", "URL targets a blocked address: "},
      {"https://[fe80::1]/", "URL targets a blocked address: "},
      {"https://[fd00::1]/", "URL targets a blocked address: "},
      {"https://[::ffff:10.0.0.1]/", "URL targets a blocked address: "},
      {"https://[::]/", "URL targets a blocked address: "},
      {"https://evil.example@10.0.0.1/", "URL targets a blocked address: "},
      {"not a url", "Invalid URL: "},
      {"https://", "Invalid URL: "},
      {"/relative/path", "Invalid URL: "},
  };
  for (const Case& c : cases) {
    auto r = check_outbound_url(c.url, strict);
    if (c.refusal == nullptr) {
      // The streamed r.error() is evaluated only when the expectation fails, so it is not touched
      // on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << c.url << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.url;
      // The message is the reason followed by the URL exactly as given, for example "Invalid URL:
      // not a url".
      EXPECT_EQ(r.error(), std::string(c.refusal) + c.url);
    }
  }
  // The flag lifts the block on private and link-local addresses only. The unspecified address
  // stays refused, and so does plain http to a host that is not loopback.
  const OutboundPolicy relaxed{true};
  EXPECT_TRUE(check_outbound_url("https://10.0.0.1/token", relaxed).has_value());
  EXPECT_TRUE(check_outbound_url("https://[fe80::1]/", relaxed).has_value());
  EXPECT_FALSE(check_outbound_url("https://0.0.0.0/", relaxed).has_value());
  EXPECT_FALSE(check_outbound_url("http://10.0.0.1/", relaxed).has_value());  // still HTTPS only
}

// refused_address returns an empty optional for an address that may be reached, and otherwise the
// full message, which names the class.
TEST(OutboundGuard, AddressClasses) {
  const OutboundPolicy strict;
  for (const char* allowed : {"93.184.216.34", "127.0.0.1", "::1", "2606:4700::1111", "172.32.0.1", "100.128.0.1"}) {
    EXPECT_FALSE(refused_address(allowed, strict).has_value()) << allowed;
  }
  EXPECT_EQ(refused_address("10.1.2.3", strict), "refused to connect to private address 10.1.2.3");
  EXPECT_EQ(refused_address("169.254.0.7", strict), "refused to connect to link-local address 169.254.0.7");
  // An IPv6 address that embeds an IPv4 one is judged by the embedded one, while the message keeps
  // the spelling it was given.
  EXPECT_EQ(refused_address("::ffff:192.168.0.9", strict), "refused to connect to private address ::ffff:192.168.0.9");
  // The last 32 bits hold the IPv4 address: a01 is 10.1 and 203 is 2.3, giving 10.1.2.3.
  EXPECT_EQ(refused_address("64:ff9b::a01:203", strict), "refused to connect to private address 64:ff9b::a01:203");
  EXPECT_EQ(refused_address("ff02::1", strict), "refused to connect to multicast address ff02::1");
  EXPECT_EQ(refused_address("255.255.255.255", strict), "refused to connect to reserved address 255.255.255.255");
  EXPECT_FALSE(refused_address("10.1.2.3", OutboundPolicy{true}).has_value());
  EXPECT_TRUE(refused_address("0.0.0.0", OutboundPolicy{true}).has_value());
}

// The check that runs after name resolution, and the answers that are not followed.
TEST(OutboundGuard, TheConnectTimeCheckJudgesTheResolvedAddressAndRedirectsAreNotFollowed) {
  http::testing::TestServer server([](http::Request& r) -> http::Task<http::Response> {
    http::Response reply = http::Response::text(r.path == "/moved" ? 302 : 200, "here");
    if (r.path == "/moved") reply.headers.add("location", "http://10.1.2.3/elsewhere");
    co_return reply;
  });
  const std::string port = std::to_string(server.port());
  // Sends a request for a made-up name pinned to a chosen address. The URL check would refuse this
  // plain http URL, but it is not called here, so the result depends on the connect-time check
  // alone.
  auto request = [&](std::string pinned_to, std::string path) {
    http::ClientRequest r;
    r.url = "http://internal.test:" + port + path;
    // The form is host:port:address. Host and port must equal those in the URL for the pin to
    // apply.
    r.resolve = {"internal.test:" + port + ":" + pinned_to};
    r.timeout = std::chrono::milliseconds(5'000);
    // The guard has to be put on the request before it is sent, because the check runs while
    // connecting.
    guard_request(r, OutboundPolicy{});
    return http::send(r);
  };
  auto loopback = request("127.0.0.1", "/hook");
  ASSERT_TRUE(loopback.has_value()) << loopback.error();
  EXPECT_EQ(loopback->status, 200);
  auto refused = request("10.1.2.3", "/hook");
  ASSERT_FALSE(refused.has_value());
  // The client puts the method and URL before the guard's reason, so the caller sees both the name
  // and the address it led to.
  EXPECT_EQ(refused.error(), "GET http://internal.test:" + port + "/hook: refused to connect to private address 10.1.2.3");
  auto moved = request("127.0.0.1", "/moved");
  ASSERT_TRUE(moved.has_value()) << moved.error();
  // The 302 itself is the result. Following its location would have led to 10.1.2.3.
  EXPECT_EQ(moved->status, 302);
}

}  // namespace
}  // namespace zarndb::notify
