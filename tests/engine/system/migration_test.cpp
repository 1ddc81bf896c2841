/*
 * Checks the move of system entries from their old directories to the new ones, and the sweep that
 * deletes spent refresh tokens and magic links. Entries are planted in a fixture tree, the store
 * call is run, and the tree is then read back together with the captured log lines. Log records of
 * other targets are filtered out, so the expected lists hold the system store's lines alone. The
 * metric counters live outside the fixture, so they are read before a sweep and compared by their
 * growth.
 */
#include "zarndb-lib/engine/system/migration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/engine/system/records_fixture.h"
#include "zarndb-lib/engine/system/auth_records.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/metrics/metrics.h"

namespace zarndb::system {
namespace {

using testing::error_text;
using testing::must;
using testing::RecordsTest;

// One log line of the system store: the message and its fields.
std::vector<std::string> store_lines(const logging::Capture& capture) {
  std::vector<std::string> out;
  for (const logging::Record& r : capture.records()) {
    if (r.target != kSystemStoreLogTarget) continue;
    std::string line = r.message;
    // Fields follow the message in the order they were logged, as in "Migrated system entry
    // old=... new=...", so the comparisons pin the field order too.
    for (const logging::Field& f : r.fields) line += " " + f.name + "=" + f.value;
    out.push_back(line);
  }
  return out;
}

// Keeps the two directory names as strings, so the tests can append entry names to them.
class MigrationTest : public RecordsTest {
 protected:
  const std::string old_dir_ = std::string(kLegacyApiKeysDir);
  const std::string new_dir_ = std::string(kApiKeysDir);
};

TEST_F(MigrationTest, NothingToMoveLogsNothing) {
  logging::Capture capture;
  must(SystemStore::migrate_system_paths(tree()));
  EXPECT_TRUE(store_lines(capture).empty());
  // An old directory that exists but is empty is just as quiet.
  must(ops().create_directory(ctx_, old_dir_));
  must(SystemStore::migrate_system_paths(tree()));
  EXPECT_TRUE(store_lines(capture).empty());
  // The target directory is not created when there is nothing to move.
  EXPECT_FALSE(exists(new_dir_));
}

// The old apikeys directory with one entry whose name is already taken in the
// new home: the free one moves, the clash stays, and every later open
// reports the clash again and changes nothing.
TEST_F(MigrationTest, OldApiKeysDirectoryWithOneClash) {
  put(old_dir_ + "/k1", R"({"$v":0,"key":"one"})", "application/json");
  put(old_dir_ + "/k2", R"({"$v":0,"key":"two-old"})", "application/json");
  // The two k2 values differ, so the checks can tell which one survived at each path.
  put(new_dir_ + "/k2", R"({"$v":0,"key":"two-new"})", "application/json");
  ASSERT_EQ(ls(old_dir_), (std::vector<std::string>{"k1", "k2"}));

  {
    logging::Capture capture;
    must(SystemStore::migrate_system_paths(tree()));
    // The count of 2 is the number of entries found in the old directory, so it includes k2, which
    // is then skipped.
    EXPECT_EQ(store_lines(capture),
              (std::vector<std::string>{
                  "Migrating system path entries old_path=/.zarndb-system/apikeys "
                  "new_path=/.zarndb-system/api-keys entry_count=2",
                  "Migrated system entry old=/.zarndb-system/apikeys/k1 new=/.zarndb-system/api-keys/k1",
                  "Entry already exists at new path, skipping old=/.zarndb-system/apikeys/k2 "
                  "new=/.zarndb-system/api-keys/k2",
              }));
    for (const logging::Record& r : capture.records()) {
      if (r.target == kSystemStoreLogTarget) {
        // A clash is reported at Info like an ordinary move, not as a warning, since it comes back
        // on every open while the old entry remains.
        EXPECT_EQ(r.level, logging::Level::Info);
      }
    }
  }
  // Shared by the first run and both reopenings, which shows that a repeated migration leaves the
  // same state.
  auto check_state = [&] {
    EXPECT_EQ(get(new_dir_ + "/k1"), R"({"$v":0,"key":"one"})");
    EXPECT_EQ(get(new_dir_ + "/k2"), R"({"$v":0,"key":"two-new"})");
    EXPECT_EQ(ls(old_dir_), std::vector<std::string>{"k2"});
    EXPECT_EQ(get(old_dir_ + "/k2"), R"({"$v":0,"key":"two-old"})");
    // Written afresh without the old type (the tree decides what an
    // octet-stream write of text becomes).
    EXPECT_NE(content_type_of(new_dir_ + "/k1"), "application/json");
  };
  check_state();

  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open);
    reopen();
    // Started after reopen(), so the list holds the lines of the explicit call alone. The count is
    // now 1, because k1 has already left the old directory.
    logging::Capture capture;
    must(SystemStore::migrate_system_paths(tree()));
    EXPECT_EQ(store_lines(capture),
              (std::vector<std::string>{
                  "Migrating system path entries old_path=/.zarndb-system/apikeys "
                  "new_path=/.zarndb-system/api-keys entry_count=1",
                  "Entry already exists at new path, skipping old=/.zarndb-system/apikeys/k2 "
                  "new=/.zarndb-system/api-keys/k2",
              }));
    check_state();
  }
}

TEST_F(MigrationTest, MovesSyncStatesAfterApiKeys) {
  put(old_dir_ + "/a", "key-a");
  put(std::string(kLegacySyncDir) + "/42", R"({"$v":0,"seq":1})");
  logging::Capture capture;
  must(SystemStore::migrate_system_paths(tree()));
  EXPECT_EQ(get("/.zarndb-system/api-keys/a"), "key-a");
  EXPECT_EQ(get("/.zarndb-system/sync-peers/42"), R"({"$v":0,"seq":1})");
  EXPECT_TRUE(ls(std::string(kLegacySyncDir)).empty());
  const std::vector<std::string> lines = store_lines(capture);
  // Two directories with one entry each give a summary line and an entry line apiece. The ASSERT
  // keeps the indexing below in range, and the sync summary at index 2 shows that the API keys
  // went first.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Migrating system path entries old_path=/.zarndb-system/apikeys "
                      "new_path=/.zarndb-system/api-keys entry_count=1");
  EXPECT_EQ(lines[2], "Migrating system path entries old_path=/.zarndb-system/cluster/sync "
                      "new_path=/.zarndb-system/sync-peers entry_count=1");
  EXPECT_EQ(lines[3], "Migrated system entry old=/.zarndb-system/cluster/sync/42 new=/.zarndb-system/sync-peers/42");
  // The moved record reads through the store at its new home.
  EXPECT_TRUE(must(SystemStore::load_sync_state(tree(), 42)).has_value());
}

TEST_F(MigrationTest, AFailingFirstStepStopsBeforeTheSecond) {
  // A child of the old directory that is not a file cannot be read.
  must(ops().create_directory(ctx_, old_dir_ + "/nested"));
  put(std::string(kLegacySyncDir) + "/7", "state");
  // Kept as a result instead of passed to must(), because the failure is what is being tested.
  auto result = SystemStore::migrate_system_paths(tree());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Not found: /.zarndb-system/apikeys/nested");
  // The sync entry is still in its old place and its new directory was never made, so the error
  // ended the run before the second move began.
  EXPECT_EQ(ls(std::string(kLegacySyncDir)), std::vector<std::string>{"7"});
  EXPECT_FALSE(exists(std::string(kSyncPeersDir)));
}

// --- cleanup of refresh tokens and magic links ---

class CleanupTest : public RecordsTest {
 protected:
  // The half second matters. If stored times were cut to whole seconds, an expiry at exactly this
  // instant would read back as 12:00:00, earlier than the start, and "at-start" would be swept by
  // mistake.
  const UtcTime start_ = *parse_rfc3339("2025-06-01T12:00:00.500Z");

  // The offset sets the expiry relative to start_, so a negative one makes a token that has
  // already expired. The creation time is start_ whatever the offset.
  void token(const std::string& hash, bool revoked, std::chrono::nanoseconds from_start) {
    must(SystemStore::store_refresh_token(
        tree(), ctx_, hash, RefreshTokenRecord{hash, "u", start_, start_ + from_start, revoked, std::nullopt}));
  }
  // The counterpart for magic links, where the used flag plays the part that revoked plays for
  // tokens.
  void link(const std::string& hash, bool used, std::chrono::nanoseconds from_start) {
    must(SystemStore::store_magic_link(tree(), ctx_, hash,
                                       MagicLinkRecord{hash, "a@b.c", start_, start_ + from_start, used}));
  }
};

TEST_F(CleanupTest, NoDirectories) {
  // Taken before the sweep, because other tests in the same process may already have raised the
  // counter.
  const double tokens = metrics::counter_value(kCleanupTokensMetric);
  const double links = metrics::counter_value(kCleanupLinksMetric);
  logging::Capture capture;
  EXPECT_EQ(must(SystemStore::cleanup_expired_tokens(tree(), ctx_)), (CleanupCounts{0, 0}));
  EXPECT_TRUE(store_lines(capture).empty());
  EXPECT_EQ(metrics::counter_value(kCleanupTokensMetric), tokens);
  EXPECT_EQ(metrics::counter_value(kCleanupLinksMetric), links);
}

TEST_F(CleanupTest, RemovesSpentRecordsOnly) {
  using std::chrono::seconds;
  using std::chrono::nanoseconds;
  token("fresh", false, seconds(1));
  token("at-start", false, nanoseconds(0));  // expiry exactly at the start stays
  // An hour of validity is left, so this token can go only because it was revoked.
  token("revoked", true, seconds(3600));
  token("expired", false, -seconds(1));
  // Expires at 12:00:00.499999999. Together with "at-start" it fixes the boundary to the
  // nanosecond: earlier than the start is removed, equal to it is kept.
  token("just-expired", false, -nanoseconds(1));
  // A record that cannot be parsed is neither deleted nor counted, and it does not make the sweep
  // fail.
  put(std::string(kRefreshTokensDir) + "/garbage", "not json");
  link("used", true, seconds(600));
  link("unused", false, seconds(600));
  link("link-at-start", false, nanoseconds(0));

  auto bus = std::make_shared<events::EventBus>();
  // Subscribed before the sweep, so that its events are waiting in the queue when they are drained
  // below.
  auto sub = bus->subscribe();
  const events::RequestContext route_ctx{"operator-1", bus};
  const double tokens_before = metrics::counter_value(kCleanupTokensMetric);
  const double links_before = metrics::counter_value(kCleanupLinksMetric);
  logging::Capture capture;
  // Passing start_ as the current time makes the offsets above exact, whatever the real clock
  // says. The three tokens are "revoked", "expired" and "just-expired"; the one link is "used".
  EXPECT_EQ(must(SystemStore::cleanup_expired_tokens(tree(), route_ctx, start_)), (CleanupCounts{3, 1}));
  EXPECT_EQ(store_lines(capture), (std::vector<std::string>{
                                      "Cleaned up expired tokens and used/expired magic links tokens_cleaned=3 "
                                      "links_cleaned=1"}));
  EXPECT_EQ(metrics::counter_value(kCleanupTokensMetric), tokens_before + 3);
  EXPECT_EQ(metrics::counter_value(kCleanupLinksMetric), links_before + 1);

  std::vector<std::string> left = ls(std::string(kRefreshTokensDir));
  // Sorted because the listing order is not what is being tested.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"at-start", "fresh", "garbage"}));
  left = ls(std::string(kMagicLinksDir));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"link-at-start", "unused"}));

  int deletions = 0;
  // Drains the queue until it is empty and passes over events of other types. The user id shows
  // that deletions carry the caller's context.
  while (auto event = sub->try_recv()) {
    if (event->event_type == "entries_deleted") {
      ++deletions;
      EXPECT_EQ(event->user_id, "operator-1");
    }
  }
  // Three tokens and one link, with one event for each removed record.
  EXPECT_EQ(deletions, 4);

  // Nothing left to remove: no log line, counters grow by 0.
  capture.clear();
  // A second sweep with the same start time finds nothing, so the records kept by the first are
  // stable.
  EXPECT_EQ(must(SystemStore::cleanup_expired_tokens(tree(), route_ctx, start_)), (CleanupCounts{0, 0}));
  EXPECT_TRUE(store_lines(capture).empty());
  EXPECT_EQ(metrics::counter_value(kCleanupTokensMetric), tokens_before + 3);
}

}  // namespace
}  // namespace zarndb::system
