// The join limiter's windows on a stepped clock, and the audit file names.

#include <gtest/gtest.h>

#include "tests/support/stepped_clock.h"
#include "zarndb-lib/engine/replication/join_admission.h"
#include "zarndb-lib/engine/replication/peer_list.h"

namespace zarndb::replication {
namespace {

using std::chrono::seconds;

TEST(JoinRateLimiter, FivePerMinuteThirtyPerHourOnlyAdmissionsCounted) {
  zarndb::testing::SteppedClock clock;
  JoinRateLimiter limiter(clock);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter.check("10.0.0.1").has_value());
  auto refused = limiter.check("10.0.0.1");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->retry_after_secs, 60u);
  EXPECT_EQ(refused->reason, "per-minute limit exceeded");
  EXPECT_FALSE(limiter.check("10.0.0.2").has_value());  // each address on its own

  // Hammering after a refusal does not lengthen the wait.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(limiter.check("10.0.0.1").has_value());
  clock.step(seconds(61));
  EXPECT_FALSE(limiter.check("10.0.0.1").has_value());

  // Spread so that no minute holds five: the 31st within the hour is refused for an hour.
  for (int admitted = 6; admitted < 30; ++admitted) {
    if (admitted % 4 == 0) clock.step(seconds(61));
    ASSERT_FALSE(limiter.check("10.0.0.1").has_value()) << admitted;
  }
  clock.step(seconds(61));
  refused = limiter.check("10.0.0.1");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->retry_after_secs, 3600u);
  EXPECT_EQ(refused->reason, "per-hour limit exceeded");

  // An hour after the earliest admissions the address may join again, and an
  // address quiet for an hour is forgotten.
  clock.step(seconds(3600));
  EXPECT_FALSE(limiter.check("10.0.0.1").has_value());
  EXPECT_EQ(limiter.key_count(), 1u);
}

TEST(JoinAudit, NamesKeepLettersDigitsDotsAndDashesOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"::1", "__1"},
      {"unknown", "unknown"},
      {"203.0.113.7", "203.0.113.7"},
      {"fe80::1%eth0", "fe80__1_eth0"},
      {"caf\xc3\xa9/\xf0\x9f\x98\x80", "caf___"},  // one '_' per character, not per byte
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_audit_name(in), out) << in;
}

TEST(PeerAddresses, PlainHttpOnlyToLoopbackUnlessAllowed) {
  const std::pair<std::string_view, bool> cases[] = {
      {"http://127.0.0.1:6830", true},  {"http://127.9.8.7", true},      {"http://localhost:1/x", true},
      {"http://[::1]:6830", true},      {"HTTP://LOCALHOST", true},      {"https://192.0.2.1", true},
      {"", true},                       {"http://192.0.2.1", false},     {"http://127.evil.example", false},
      {"http://127.0.0.1.example", false}, {"http://user@192.0.2.1:80", false},
      {"http://127.0.0.1@192.0.2.1", false},
  };
  for (const auto& [address, allowed] : cases) {
    SCOPED_TRACE(address);
    EXPECT_EQ(!plain_http_refusal(address, false).has_value(), allowed);
    EXPECT_FALSE(plain_http_refusal(address, true).has_value());
  }
}

}  // namespace
}  // namespace zarndb::replication
