// The peer registry, the sync status with its back-off, the health summary
// and the stored peer records.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "tests/support/temp_dir.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/replication/peer_records.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/replication/peer_registry.h"

namespace zarndb::replication {
namespace {

// Exercises the peer registry, a peer's sync counters and back-off, the health summary, and the
// peer configurations and sync cursors stored as JSON. Failures recorded through PeerManager land
// in that peer's PeerSyncStatus; its run of consecutive failures drives the back-off delay and,
// past ten, the health warning. Stored records are first checked as parse and print round trips
// without a database. The last test then uses a temporary database, where a cursor and its system
// records are written separately and a digest decides whether the records are written again.
TEST(PeerManager, ReAddingResetsAndUnknownIdsChangeNothing) {
  PeerManager peers;
  peers.add_peer({7, "http://127.0.0.1:1", "a"});
  peers.activate_peer(7);
  peers.record_sync_failure(7, "boom");
  peers.update_sync_state(7, "abcd", 5);
  // Proves the peer has left its starting state, so that the reset checked below is a real change.
  ASSERT_TRUE(is_active(peers.get_peer(7)->state));

  peers.add_peer({7, "http://127.0.0.1:2", std::nullopt});
  auto again = peers.get_peer(7);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->address, "http://127.0.0.1:2");
  EXPECT_TRUE(std::holds_alternative<Disconnected>(again->state));
  // Compares the whole status with a fresh one, so the failure recorded before must leave no trace
  // in any compared counter or text.
  EXPECT_EQ(again->sync_status, PeerSyncStatus{});
  EXPECT_FALSE(again->last_synced_root_hash.has_value());
  EXPECT_EQ(peers.all_peers().size(), 1u);

  // Updates for an unknown id must not create a peer as a side effect; the lookups below would
  // find it.
  peers.activate_peer(99);
  peers.update_sync_state(99, "ff", 1);
  peers.record_sync_success(99);
  EXPECT_FALSE(peers.get_peer(99).has_value());
  EXPECT_FALSE(peers.get_sync_status(99).has_value());
  EXPECT_TRUE(peers.remove_peer(7));
  EXPECT_FALSE(peers.remove_peer(7));
  EXPECT_TRUE(peers.all_peers().empty());
}

TEST(PeerSyncStatus, CountsEveryAttemptAndASuccessClearsTheRun) {
  PeerSyncStatus s;
  s.record_failure("one", 10);
  s.record_failure("two", 20);
  s.record_failure("three", 30);
  s.record_success(40);
  EXPECT_EQ(s.consecutive_failures, 0u);
  // Counts attempts and not successes: three failures and one success make 4.
  EXPECT_EQ(s.total_syncs, 4u);
  // The success resets the consecutive run and the last error but leaves this lifetime total
  // alone.
  EXPECT_EQ(s.total_failures, 3u);
  EXPECT_FALSE(s.last_error.has_value());
  EXPECT_EQ(s.last_success_at, std::optional<std::uint64_t>(40));
  EXPECT_EQ(s.last_attempt_at, s.last_success_at);
  s.record_failure("later", 50);
  // A later failure moves only the attempt time; the time of the last success stays at 40.
  EXPECT_EQ(s.last_success_at, std::optional<std::uint64_t>(40));
  EXPECT_EQ(s.last_attempt_at, std::optional<std::uint64_t>(50));
  EXPECT_EQ(s.last_error, std::optional<std::string>("later"));
}

TEST(PeerSyncStatus, BackoffDoublesToTheCeilingWithTenPercentJitter) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // As a double the maximum rounds up to 2^64, which would not fit back into 64 bits, but a tenth
  // of it does.
  const std::uint64_t kTenth = static_cast<std::uint64_t>(static_cast<double>(kMax) * 0.1);
  struct Case {
    std::uint32_t failures;
    std::uint64_t base, ceiling, low, high;  // the range of answers; low for r = 0
  };
  // The delay is base * 2^(failures - 1), capped at the ceiling, with a tenth of the capped value
  // as jitter. Four failures give 30 * 8 = 240 and a jitter of 24, so 216 to 263; the upper end,
  // 264, is excluded. Five give 480, capped to 300, and since jitter comes after the cap, answers
  // up to 329, above the ceiling, are allowed.
  const Case cases[] = {
      {0, 30, 300, 30, 30},       // no failure: the base, no jitter
      {1, 30, 300, 27, 32},       // 30 +- 3
      {2, 30, 300, 54, 65},       // 60 +- 6
      {4, 30, 300, 216, 263},     // 240 +- 24
      {5, 30, 300, 270, 329},     // capped at 300 +- 30
      {20, 30, 300, 270, 329},    // the factor stops at 256
      {1, 5, 300, 5, 5},          // jitter truncates to 0
      {3, 0, 300, 0, 0},          // base 0 stays 0
      {9, kMax / 2, kMax, kMax - kTenth, kMax},  // saturates, never wraps
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.failures << " failures, base " << c.base);
    PeerSyncStatus s;
    s.consecutive_failures = c.failures;
    // Started the wrong way round so that the first answer replaces both.
    std::uint64_t seen_low = kMax, seen_high = 0;
    // Takes both ends of the random range, their neighbours and a value in between; the largest
    // ones would expose a wrap-around in the jitter arithmetic.
    for (std::uint64_t r : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{12345}, kMax - 1, kMax}) {
      const std::uint64_t d = s.backoff_secs_with(c.base, c.ceiling, r);
      seen_low = std::min(seen_low, d);
      seen_high = std::max(seen_high, d);
    }
    EXPECT_GE(seen_low, c.low);
    EXPECT_LE(seen_high, c.high);
    // r = 0 gives the lowest answer, delay - jitter.
    EXPECT_EQ(s.backoff_secs_with(c.base, c.ceiling, 0), c.low);
    // This variant takes no random value from the caller, so only the range can be checked and not
    // an exact answer.
    const std::uint64_t drawn = s.backoff_secs(c.base, c.ceiling);
    EXPECT_GE(drawn, c.low);
    EXPECT_LE(drawn, c.high);
  }
}

TEST(PeerHealth, WarnsFromTheEleventhConsecutiveFailure) {
  PeerManager peers;
  EXPECT_EQ(summarize_peer_health(peers).active_peers, 0u);
  EXPECT_FALSE(summarize_peer_health(peers).has_warning);
  peers.add_peer({1, "http://127.0.0.1:1", std::nullopt});
  peers.add_peer({2, "http://127.0.0.1:2", std::nullopt});
  peers.activate_peer(1);
  // Ten failures sit exactly on the limit and must not warn yet; the warning needs more than ten.
  for (int i = 0; i < 10; ++i) peers.record_sync_failure(2, "x");
  PeerHealthSummary s = summarize_peer_health(peers);
  EXPECT_EQ(s.active_peers, 1u);
  EXPECT_EQ(s.failing_peers, 0u);
  EXPECT_FALSE(s.warning.has_value());
  // Peer 2 was never activated, yet its eleventh failure counts: failing and active peers are
  // counted independently.
  peers.record_sync_failure(2, "x");
  // The summary is a snapshot, so it has to be computed again to see the new failure.
  s = summarize_peer_health(peers);
  EXPECT_EQ(s.failing_peers, 1u);
  EXPECT_TRUE(s.has_warning);
  EXPECT_EQ(s.warning, std::optional<std::string>("1 peer(s) with >10 consecutive sync failures"));
}

TEST(PeerState, DebugAndViewForms) {
  EXPECT_EQ(peer_state_debug(Disconnected{}), "Disconnected");
  EXPECT_EQ(peer_state_debug(Active{}), "Active");
  EXPECT_EQ(peer_state_debug(Honeymoon{12, 3}), "Honeymoon { started_at: 12, heartbeats_received: 3 }");
  // The view name is lower case and leaves out the fields that the debug form prints.
  EXPECT_EQ(peer_state_view_name(Honeymoon{12, 3}), "honeymoon");
}

TEST(PeerRecords, WritesEveryMemberAndRefusesBadRecords) {
  // This id is 2^64 - 1. It survives only if it is read as an unsigned 64-bit integer, since a
  // double would round it.
  auto minimal = parse_peer_config(system::PeerConfig{R"({"node_id":18446744073709551615,"address":"http://a"})"});
  ASSERT_TRUE(minimal.has_value()) << minimal.error().message();
  EXPECT_EQ(minimal->node_id, std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(minimal->label.has_value());
  // Compared as text, so the order of the members is fixed too, and absent optional values are
  // written as null rather than left out.
  EXPECT_EQ(to_stored_peer_config(*minimal).json,
            R"({"node_id":18446744073709551615,"address":"http://a","label":null,"sync_paths":null,)"
            R"("last_clock_offset_ms":null,"last_wire_time_ms":null,"last_jitter_ms":null,"clock_state_at":null})");

  PeerConfigRecord full = *minimal;
  // An empty list is not the same as no list, and the round trip has to keep the two apart.
  full.sync_paths = std::vector<std::string>{};
  // JSON has no way to write NaN, so this value cannot come back; the finite jitter beside it
  // must.
  full.last_clock_offset_ms = std::nan("");
  full.last_jitter_ms = 1.5;
  auto back = parse_peer_config(to_stored_peer_config(full));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->sync_paths, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_FALSE(back->last_clock_offset_ms.has_value());  // not finite: written as null
  EXPECT_EQ(back->last_jitter_ms, std::optional<double>(1.5));

  // In order: no address, no node id, a negative id, a repeated key, a label that is not text, a
  // path that is not text, and an array instead of an object. The repeated key is notable because
  // a plain nlohmann parse would accept it and keep one of the values.
  for (const char* bad : {R"({"node_id":1})", R"({"address":"x"})", R"({"node_id":-1,"address":"x"})",
                          R"({"node_id":1,"address":"x","address":"y"})", R"({"node_id":1,"address":"x","label":3})",
                          R"({"node_id":1,"address":"x","sync_paths":[1]})", "[1]"}) {
    auto r = parse_peer_config(system::PeerConfig{bad});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().message().find("struct PeerConfigList"), std::string::npos) << r.error().message();
  }
}

TEST(PeerRecords, CursorKeepsRootTimeAndDigestAndReadsTheRecordsOfAnOlderCursor) {
  PeerSyncCursor c;
  c.last_synced_root_hash = "00ff";
  c.last_sync_at = 1234;
  c.system_records_digest = "ab";
  auto back = parse_sync_cursor(to_stored_sync_cursor(c));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);
  // An empty object is a valid cursor with nothing known yet, not an error.
  auto empty = parse_sync_cursor(system::PeerSyncState{"{}"});
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->last_synced_root_hash.has_value());
  EXPECT_FALSE(empty->last_sync_at.has_value());
  EXPECT_FALSE(empty->system_records_digest.has_value());
  // Written before the records had a record of their own.
  auto older = parse_sync_cursor(system::PeerSyncState{R"({"last_sync_at":1,"system_records":{"/a":"aa,bb"}})"});
  ASSERT_TRUE(older.has_value());
  EXPECT_EQ(older->system_records, (std::map<std::string, std::string>{{"/a", "aa,bb"}}));

  // Where one record ends and the next begins is part of the digest.
  EXPECT_NE(system_records_digest({{"/a", "b"}}), system_records_digest({{"/ab", ""}}));
  // A comma inside a value must not read like the start of another record, so one record and two
  // records with similar characters need different digests.
  EXPECT_NE(system_records_digest({{"/a", "b,c"}}), system_records_digest({{"/a", "b"}, {"/a,c", ""}}));
  // The digest depends on the set of records and not on the order in which they are listed.
  EXPECT_EQ(system_records_digest({{"/a", "b"}, {"/c", "d"}}), system_records_digest({{"/c", "d"}, {"/a", "b"}}));
}

// The records are written beside the cursor only when their set changed.
TEST(PeerRecords, SavedCursorsKeepTheirRecordsAndRewriteThemOnlyWhenTheyChange) {
  // Declared before the database so that it is destroyed after it; the directory then outlives the
  // open file.
  zarndb::testing::TempDir dir;
  auto created = database::Database::create(dir.file("a.zarndb"));
  ASSERT_TRUE(created.has_value()) << created.error().message();
  tree::TreeHandle tree = (*created)->tree();
  PeerSyncCursor c;
  c.last_synced_root_hash = "00ff";
  c.last_sync_at = 7;
  c.system_records = {{"/.zarndb-system/users/a", "aa"}, {"/.zarndb-system/users/b", "bb,cc"}};
  // No earlier digest is passed, so the records are written along with the cursor.
  ASSERT_TRUE(save_sync_cursor(tree, 9, c, std::nullopt));
  auto loaded = load_sync_cursor(tree, 9);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->system_records, c.system_records);
  // The digest was never set on c; it is filled in on the way through storage, and later saves
  // pass it back to say which set is already stored.
  EXPECT_EQ((*loaded)->system_records_digest, std::optional<std::string>(system_records_digest(c.system_records)));
  // With false the records are left out, but the rest of the cursor is still read.
  auto bare = load_sync_cursor(tree, 9, false);
  ASSERT_TRUE(bare && *bare);
  EXPECT_TRUE((*bare)->system_records.empty());
  EXPECT_EQ((*bare)->last_synced_root_hash, c.last_synced_root_hash);

  // A marker in place of the stored set shows whether it is written again.
  const std::string marker = R"({"/marker":"m"})";
  // Overwrites the stored set of peer 9 behind the cursor's back, leaving the cursor and its
  // digest as they were.
  ASSERT_TRUE(system::SystemStore::write_raw(tree, events::RequestContext::system(), system_records_path(9),
                                             core::as_bytes(marker), "application/json"));
  // The same set again: only the cursor is written.
  c.last_sync_at = 8;
  // The digest passed in matches the records in c, so their write is skipped and the marker must
  // still be there, while the cursor itself moves on to time 8.
  ASSERT_TRUE(save_sync_cursor(tree, 9, c, (*loaded)->system_records_digest));
  EXPECT_EQ(load_system_records(tree, 9).value(), (std::map<std::string, std::string>{{"/marker", "m"}}));
  EXPECT_EQ(load_sync_cursor(tree, 9, false).value()->last_sync_at, std::optional<std::uint64_t>(8));
  // Another set: both.
  c.system_records.erase("/.zarndb-system/users/a");
  // The old digest no longer matches once a record has been erased, so the remaining set must
  // replace the marker.
  ASSERT_TRUE(save_sync_cursor(tree, 9, c, (*loaded)->system_records_digest));
  EXPECT_EQ(load_sync_cursor(tree, 9).value()->system_records, c.system_records);
  // A peer with nothing saved reads as an empty set, not as an error.
  EXPECT_EQ(load_system_records(tree, 1).value(), (std::map<std::string, std::string>{}));
}

}  // namespace
}  // namespace zarndb::replication
