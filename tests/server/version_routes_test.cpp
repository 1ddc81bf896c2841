// Snapshot and fork routes against a real server: who may create, the
// per-caller limit, the reply shapes, restores that move HEAD and empty the
// caches while the system records stay current, the fork lifecycle.

#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/server/version_fixture.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/server/routes/snapshot_rate_limit.h"
#include "zarndb-lib/server/routes/version_support.h"

namespace zarndb::server::testing {
namespace {

using nlohmann::json;

// Checks the snapshot and fork routes over HTTP, and two helpers behind them directly: the
// creation limit and the naming of safety snapshots. Those two depend on time, so they are given
// this clock, which stands still until a test moves it, also backwards. The route tests store
// files straight in the served database, call a route as root or as another caller, and then
// compare the reply with HEAD, the stored content and the snapshot list. HEAD is a hash of the
// state, so equal values mean the same state.
class FixedClock : public core::Clock {
 public:
  explicit FixedClock(std::uint64_t ms) : ms_(ms) {}
  std::uint64_t now_ms() const override { return ms_; }
  void set(std::uint64_t ms) { ms_ = ms; }

 private:
  std::uint64_t ms_;
};

TEST(SnapshotRateLimitTest, OneCreationPerCallerAndMinuteAndFailuresGiveTheSlotBack) {
  constexpr std::uint64_t t0 = 1'700'000'000'000;
  FixedClock clock(t0);
  routes::SnapshotRateLimit limit(clock);
  // Kept to the end of the test: releasing this old slot after a newer one was taken must have no
  // effect.
  auto first = limit.acquire("a");
  ASSERT_TRUE(first.has_value());

  struct Case {
    std::int64_t after_ms;
    std::optional<std::int64_t> wait_s;  // nullopt: passes
  };
  // The wait is what is left of 60 s, cut to whole seconds: after 1 ms, 59999 ms give 59. At 59.5
  // s the wait is 0 but the caller is still refused, and only the full 60000 ms pass. A clock set
  // back 5 s lengthens the wait to 65.
  for (const Case& c : {Case{1, 59}, Case{59'500, 0}, Case{-5'000, 65}, Case{60'000, std::nullopt}}) {
    SCOPED_TRACE(c.after_ms);
    // Added as signed numbers, because one of the offsets is negative.
    clock.set(static_cast<std::uint64_t>(static_cast<std::int64_t>(t0) + c.after_ms));
    auto again = limit.acquire("a");
    if (c.wait_s) {
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error(), *c.wait_s);
    } else {
      ASSERT_TRUE(again.has_value());
      limit.release(*again);  // back to the slot taken at t0
    }
  }

  // Another caller has a slot of its own.
  clock.set(t0 + 1);
  auto other = limit.acquire("b");
  ASSERT_TRUE(other.has_value());
  // A failed creation gives the slot back: the next one passes at once.
  limit.release(*other);
  // This call takes the slot again, so the next one can pass only if clear really empties it.
  EXPECT_TRUE(limit.acquire("b").has_value());
  // A duplicate clears it.
  limit.clear("b");
  EXPECT_TRUE(limit.acquire("b").has_value());
  // A release after a newer creation took the slot leaves the newer one.
  clock.set(t0 + 120'000);
  // Two minutes after t0 the first slot has run out, so "a" gets a new one without any release.
  auto newer = limit.acquire("a");
  ASSERT_TRUE(newer.has_value());
  limit.release(*first);
  EXPECT_FALSE(limit.acquire("a").has_value());
}

// Permission files as the permission routes store them.
std::string others_may(std::string_view letters) {
  // One link that gives its own group nothing, so a caller outside that group has just the rights
  // in others_allow. The letters have fixed places with '-' for a right not given, as in
  // "-r------" for read alone.
  return json{{"$v", 0},
              {"links", json::array({json{{"group", "nobody"},
                                          {"allow", "--------"},
                                          {"deny", "--------"},
                                          {"others_allow", std::string(letters)},
                                          {"others_deny", nullptr},
                                          {"path_pattern", nullptr}}})}}
      .dump();
}

// Runs with the creation limit switched on, which the base fixture turns off through an
// environment variable.
class SnapshotLimitTest : public VersionRoutesTest {
 protected:
  void SetUp() override {
    // Has to come before the base SetUp, which reads the flag to set the variable and then starts
    // the server.
    limit_snapshots_ = true;
    VersionRoutesTest::SetUp();
  }
};

TEST_F(SnapshotLimitTest, TheLimitIsPerCallerAndARefusedCreationTakesNoSlot) {
  // A user with the configure right on "/" may create too.
  db().store("/.zarndb-permissions", others_may("------fy"));
  EXPECT_EQ(db().call("POST", "/versions/snapshots", "", R"({"name":"s1"})").status, 201);
  // The first creation was only just made, so slightly less than 60 s remain and the message, cut
  // to whole seconds, says 59.
  auto limited = db().call("POST", "/versions/snapshots", "", R"({"name":"s2"})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(error_of(limited), "Snapshot rate limited. Try again in 59 seconds.");

  // The name is taken, so this fails with 409. It must not use up the user's slot: the next
  // creation by the same user passes, and only the one after it is limited.
  auto taken = db().call("POST", "/versions/snapshots", kUser, R"({"name":"s1"})");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(error_of(taken), "Snapshot already exists: s1");
  db().store("/x.txt", "changed");  // so that the next one is no duplicate
  EXPECT_EQ(db().call("POST", "/versions/snapshots", kUser, R"({"name":"u1"})").status, 201);
  EXPECT_EQ(db().call("POST", "/versions/snapshots", kUser, R"({"name":"u2"})").status, 429);
}

// Two separate refusals: 403 for the caller and 400 for the name. Root passes the first but not
// the second, so reserved names are closed to root as well.
TEST_F(VersionRoutesTest, CreationNeedsRootOrAConfigureRightAndSystemNamesAreReserved) {
  struct Case {
    const char* sub;
    const char* body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {kUser, R"({"name":"u"})", 403, "Only root user or a user with the configure right on '/' can create snapshots"},
      {kShare, R"({"name":"u"})", 403, "Invalid user ID"},
      {"", R"({"name":"_zarndb_pre_gc_1"})", 400,
       "Snapshot names beginning with '_zarndb_' or 'auto-' are reserved for the system"},
      {"", R"({"name":"auto-pre-restore x"})", 400,
       "Snapshot names beginning with '_zarndb_' or 'auto-' are reserved for the system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = db().call("POST", "/versions/snapshots", c.sub, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error);
  }
  auto fork = db().call("POST", "/versions/forks", kUser, R"({"name":"f"})");
  EXPECT_EQ(fork.status, 403);
  EXPECT_EQ(error_of(fork), "Only root user or a user with the configure right on '/' can create forks");
  auto reserved = db().call("POST", "/versions/forks", "", R"({"name":"auto-f"})");
  EXPECT_EQ(reserved.status, 400);
  // The list is still empty, so none of the refused requests made a snapshot. The extra
  // parentheses keep the macro from splitting the braces at their comma.
  EXPECT_EQ(json_of(db().call("GET", "/versions/snapshots")), (json{{"items", json::array()}}));
}

// Key order is lost once a reply is parsed, so the order is checked on the raw text.
TEST_F(VersionRoutesTest, SnapshotRepliesKeepTheirKeyOrderAndADuplicateSaysSo) {
  db().store("/a.txt", "one");
  auto made = db().call("POST", "/versions/snapshots", "", R"({"name":"s1","metadata":{"z":"1","b":"2"}})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string hex = db().head();
  // 13 is the length of "created_at": with its quotes and colon. Cutting there proves that it is
  // the first key and leaves out the time, which differs on each run.
  EXPECT_EQ(made.body.substr(0, made.body.find("\"created_at\":") + 13), R"({"created_at":)");
  // The id and the root hash are both HEAD. The metadata comes back sorted by key, with
  // "type":"manual" added by the server.
  EXPECT_NE(made.body.find(R"(,"id":")" + hex + R"(","metadata":{"b":"2","type":"manual","z":"1"},"name":"s1",)"
                           R"("root_hash":")" + hex + "\"}"),
            std::string::npos)
      << made.body;

  // HEAD has not moved since s1, so no second snapshot is made: the reply is 200 and names s1, not
  // the s2 asked for.
  auto again = db().call("POST", "/versions/snapshots", "", R"({"name":"s2"})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(json_of(again).value("duplicate", false), true);
  EXPECT_EQ(json_of(again).value("name", ""), "s1");
  EXPECT_NE(again.body.find(R"("created_at":)"), std::string::npos);
  EXPECT_LT(again.body.find("\"duplicate\""), again.body.find("\"id\""));

  // Metadata values have to be strings; the number 1 is refused.
  auto bad_metadata = db().call("POST", "/versions/snapshots", "", R"({"name":"s3","metadata":{"n":1}})");
  EXPECT_EQ(bad_metadata.status, 422);
}

// Runs a restore with everything changed in between: file content, a permission and a system
// record. The first two go back to the snapshot, the third stays.
TEST_F(VersionRoutesTest, RestoreByUpperCaseIdMovesHeadClearsCachesAndKeepsSystemRecords) {
  db().store("/docs/a.txt", "old");
  db().store("/.zarndb-system/probe", "before");
  const std::string root = snapshot("base");
  const std::string base_head = db().head();

  // Granted after the snapshot, through the file route so that it is seen at once.
  auto put = db().call("PUT", "/files/docs/.zarndb-permissions", "", std::nullopt,
                       "-H 'content-type: application/json' --data-binary '" + others_may("-r------") + "'");
  ASSERT_TRUE(put.status == 200 || put.status == 201) << put.body;
  db().store("/docs/a.txt", "new");
  db().store("/.zarndb-system/probe", "after");
  // The user reads with the new permission before the restore. The 404 after it then shows that
  // the server no longer answers from the permission it has just used.
  EXPECT_EQ(db().call("GET", "/versions/history/docs/a.txt", kUser).status, 200);

  std::string upper = root;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto refused = db().call("POST", "/versions/restore", kUser, R"({})");
  EXPECT_EQ(error_of(refused), "Only root user can restore snapshots");
  // The id is found in upper case too and wins over the name, which matches nothing here. The
  // reply gives the lower case id and the snapshot's real name.
  auto restored = db().call("POST", "/versions/restore", "", json{{"id", upper}, {"name", "nope"}}.dump());
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(json_of(restored)["id"], root);
  EXPECT_EQ(json_of(restored)["name"], "base");
  EXPECT_EQ(json_of(restored)["restored"], true);
  // HEAD is exactly the old hash although the system probe keeps its newer value, so system
  // records do not count towards it.
  EXPECT_EQ(db().head(), base_head);
  EXPECT_EQ(db().content_of("/docs/a.txt"), "old");

  // The permission granted only after the snapshot is gone on the next request.
  auto denied = db().call("GET", "/versions/history/docs/a.txt", kUser);
  EXPECT_EQ(denied.status, 404);
  EXPECT_EQ(error_of(denied), "Not found: /docs/a.txt");
  // System records are not taken back.
  EXPECT_EQ(db().content_of("/.zarndb-system/probe"), "after");

  // The state left behind is pinned under an automatic snapshot.
  const std::regex name("^auto-pre-restore \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}$");
  const std::string safety = json_of(restored).value("auto_snapshot", "");
  EXPECT_TRUE(std::regex_match(safety, name)) << safety;
  bool listed = false;
  // Kept in a variable because the loop walks a reference into it. Before C++23, looping over
  // json_of(...)["items"] directly would use a temporary already destroyed.
  const json listing = json_of(db().call("GET", "/versions/snapshots"));
  for (const auto& item : listing["items"]) {
    if (item["name"] == safety) listed = item["metadata"]["type"] == "auto";
  }
  EXPECT_TRUE(listed);

  // One digit short, so it cannot be decoded as a hash. It is still answered as a snapshot not
  // found, with the text as given.
  auto missing = db().call("POST", "/versions/restore", "", json{{"id", root.substr(1)}}.dump());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "Snapshot not found: '" + root.substr(1) +
                                   "'. Use GET /versions/snapshots to list available snapshots");
}

// The same path segment takes a name or a root hash: the renames use the name, the delete uses the
// hash.
TEST_F(VersionRoutesTest, RenameAndDeleteFindSnapshotsByIdOrName) {
  db().store("/a.txt", "1");
  const std::string root = snapshot("one");
  // Renaming to its own name counts as a conflict; the snapshot being renamed is not left out of
  // the check.
  auto self = db().call("PATCH", "/versions/snapshots/one", "", R"({"name":"one"})");
  EXPECT_EQ(self.status, 409);
  EXPECT_EQ(error_of(self), "Snapshot already exists: one");
  EXPECT_EQ(db().call("PATCH", "/versions/snapshots/one", "", R"({"name":""})").status, 400);
  EXPECT_EQ(error_of(db().call("PATCH", "/versions/snapshots/one", kUser, R"({"name":"x"})")),
            "Only root user can rename snapshots");
  // Only the empty name is refused. Three spaces are kept as they are, and the delete below
  // reports them.
  auto renamed = db().call("PATCH", "/versions/snapshots/one", "", R"({"name":"   "})");
  EXPECT_EQ(json_of(renamed), (json{{"from", "one"}, {"renamed", true}, {"to", "   "}}));

  auto deleted = db().call("DELETE", "/versions/snapshots/" + root);
  EXPECT_EQ(json_of(deleted), (json{{"deleted", true}, {"id", root}, {"name", "   "}}));
  // The old name no longer finds anything after the rename and the delete.
  auto gone = db().call("DELETE", "/versions/snapshots/one");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(error_of(gone), "Snapshot not found: 'one'");
}

// Create, promote and abandon in turn. Promoting uses the fork up: a second promote and a delete
// both get 404, and the list is empty.
TEST_F(VersionRoutesTest, ForkLifecycle) {
  db().store("/a.txt", "fork state");
  const std::string fork_root = db().head();
  auto made = db().call("POST", "/versions/forks", "", R"({"name":"nightly"})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_TRUE(made.body.starts_with(R"({"name":"nightly","root_hash":")" + fork_root + R"(","created_at":)"))
      << made.body;
  auto twice = db().call("POST", "/versions/forks", "", R"({"name":"nightly"})");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(error_of(twice), "Fork already exists: nightly");
  // "head" has no special meaning as a base. It is looked up as a snapshot name, and the failed
  // lookup comes back as a 500.
  auto no_base = db().call("POST", "/versions/forks", "", R"({"name":"other","base":"head"})");
  EXPECT_EQ(no_base.status, 500);
  EXPECT_EQ(error_of(no_base), "Failed to create fork: Not found: Snapshot not found: head");

  auto listed = json_of(db().call("GET", "/versions/forks"));
  ASSERT_EQ(listed["items"].size(), 1u);
  EXPECT_EQ(listed["items"][0]["root_hash"], fork_root);

  // Moves HEAD away from the fork, so that promoting it makes a visible change.
  db().store("/a.txt", "moved on");
  for (const auto& [sub, text] : {std::pair{kUser, "Only root user can promote forks"},
                                  std::pair{"not-a-uuid", "Invalid user ID"}}) {
    auto refused = db().call("POST", "/versions/forks/nightly/promote", sub);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(error_of(refused), text);
  }
  EXPECT_EQ(error_of(db().call("DELETE", "/versions/forks/nightly", kUser)), "Only root user can abandon forks");

  // The state about to be replaced, needed below to find the snapshot that pins it.
  const std::string before = db().head();
  auto promoted = db().call("POST", "/versions/forks/nightly/promote");
  ASSERT_EQ(promoted.status, 200) << promoted.body;
  EXPECT_EQ(json_of(promoted)["promoted"], true);
  EXPECT_EQ(db().head(), fork_root);
  EXPECT_EQ(db().content_of("/a.txt"), "fork state");
  // The HEAD it replaced is pinned.
  const std::string safety = json_of(promoted).value("auto_snapshot", "");
  EXPECT_TRUE(safety.starts_with("auto-pre-promote ")) << safety;
  bool pinned = false;
  const json listing = json_of(db().call("GET", "/versions/snapshots"));
  // Name and root hash must match on the same item: a snapshot with the right name but of another
  // state would not keep the replaced HEAD.
  for (const auto& item : listing["items"]) {
    pinned = pinned || (item["name"] == safety && item["root_hash"] == before);
  }
  EXPECT_TRUE(pinned);

  const std::string missing = "Fork not found: 'nightly'. Use GET /versions/forks to list active forks";
  EXPECT_EQ(error_of(db().call("POST", "/versions/forks/nightly/promote")), missing);
  EXPECT_EQ(db().call("DELETE", "/versions/forks/nightly").status, 404);
  EXPECT_EQ(json_of(db().call("GET", "/versions/forks")), (json{{"items", json::array()}}));
  // The name is free again, and an abandoned fork leaves HEAD alone.
  EXPECT_EQ(db().call("POST", "/versions/forks", "", R"({"name":"nightly"})").status, 201);
  const std::string head = db().head();
  EXPECT_EQ(json_of(db().call("DELETE", "/versions/forks/nightly")), (json{{"abandoned", true}, {"name", "nightly"}}));
  EXPECT_EQ(db().head(), head);
}

// Calls the helper directly with a clock that stands still, so that two snapshots want the same
// name.
TEST_F(VersionRoutesTest, SafetySnapshotNamesTakeASuffixWhenTheirTimeIsTaken) {
  FixedClock clock(1'772'373'909'042);  // 2026-03-01 14:05:09.042
  const events::RequestContext ctx{"test", nullptr};
  db().store("/a.txt", "1");
  auto first = routes::take_safety_snapshot(db().state(), ctx, "restore", {}, clock);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, "auto-pre-restore 2026-03-01 14:05:09.042");
  // Changes HEAD, so that the first snapshot no longer pins it and a second one is needed. The
  // time is the same, so its name gets "-2".
  db().store("/a.txt", "2");
  auto second = routes::take_safety_snapshot(db().state(), ctx, "restore", {}, clock);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "auto-pre-restore 2026-03-01 14:05:09.042-2");
  // HEAD pinned already: no new snapshot, the pinning one is named.
  auto third = routes::take_safety_snapshot(db().state(), ctx, "restore", {}, clock);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, *second);
}

}  // namespace
}  // namespace zarndb::server::testing
