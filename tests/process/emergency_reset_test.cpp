// `emergency-reset` run by the real executable: the confirmation, the keys it
// revokes and the one it makes, checked by signing in on a started server.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/engine/tree/tree_fixture.h"
#include "tests/process/server_process.h"
#include "zarndb-lib/auth/api_key.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/system/auth_records.h"
#include "zarndb-lib/engine/system/group.h"
#include "zarndb-lib/engine/system/user.h"

namespace zarndb::process_testing {
namespace {

// A stored key of `user` (nil: root), revoked or not; its text.
std::string add_key(tree::TreeHandle tree, const system::Uuid& user, bool revoked) {
  system::ApiKeyRecord record;
  record.key_id = system::Uuid::new_v4();
  // The text is made from the id, so the id must be set first. The record keeps only the hash of
  // the text, and the returned string is the caller's one way to sign in with this key.
  const std::string text = auth::generate_api_key(record.key_id);
  auto hash = auth::hash_api_key(text);
  EXPECT_TRUE(hash);
  record.key_hash = hash.value_or("");
  record.user_id = user;
  record.created_at = system::utc_now();
  record.is_revoked = revoked;
  // Milliseconds since the epoch, like now_ms(), so the key is still unexpired when a test signs
  // in with it.
  record.expires_at = static_cast<std::int64_t>(core::now_ms()) + auth::kRootKeyLifetimeMs;
  EXPECT_TRUE(system::SystemStore::put_api_key(tree, events::RequestContext::system(), record));
  return text;
}

// Each test starts from a closed database with two live root keys, one revoked root key and one
// live key of an ordinary user. The command runs as a child process, so SetUp must let go of its
// database handle before reset() is called.
class EmergencyResetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = tree::testing::must(database::Database::create(db_));
    ASSERT_TRUE(db);
    root_keys_ = {add_key(db->tree(), system::Uuid::nil(), false), add_key(db->tree(), system::Uuid::nil(), false)};
    // Left out of root_keys_ on purpose: the command counts the keys it revokes, and this one is
    // revoked already, so the tests expect 2 and not 3.
    add_key(db->tree(), system::Uuid::nil(), true);
    const system::User user = system::User::make("alice", std::nullopt);
    ASSERT_TRUE(system::SystemStore::create_user(db->tree(), events::RequestContext::system(), user));
    user_key_ = add_key(db->tree(), user.user_id, false);
  }

  // The command with `input` on standard input (nullopt: end of input at once).
  int reset(const std::optional<std::string>& input, const std::vector<std::string>& extra = {}) {
    // No input and an empty answer both give an empty file, so the command meets the end of input
    // at its first read.
    write_text(dir_ / "answer", input.value_or(""));
    std::string command = "cd '" + dir_.path().string() + "' && '" + kExecutable + "' emergency-reset -D db.zarndb";
    // The extra arguments are not quoted: the shell splits them at spaces, so they have to be
    // plain words such as --force.
    for (const auto& e : extra) command += " " + e;
    return shell(command + " < answer > reset.out 2> reset.err");
  }
  std::string out() const { return read_text(dir_ / "reset.out"); }
  std::string err() const { return read_text(dir_ / "reset.err"); }

  zarndb::testing::TempDir dir_;
  // Initialised from dir_, which therefore has to be declared before it.
  std::filesystem::path db_ = dir_ / "db.zarndb";
  std::vector<std::string> root_keys_;
  std::string user_key_;
};

// The prompt ends without a newline, so whatever the command prints next follows on the same line.
// The tests append the expected text directly to it.
constexpr const char* kPrompt =
    "WARNING: This will invalidate the current root API key.\nA new root API key will be generated.\nProceed? [y/N]: ";

TEST_F(EmergencyResetTest, OnlyAOneLetterYesGoesOn) {
  // The whole file as bytes: a refused run has to leave it identical, not merely keep its keys
  // valid.
  const std::string pristine = read_text(db_);
  for (const std::optional<std::string>& no : {std::optional<std::string>("yes\n"), std::optional<std::string>("n\n"),
                                              std::optional<std::string>("\n"), std::optional<std::string>()}) {
    SCOPED_TRACE(no.value_or("<end of input>"));
    EXPECT_EQ(reset(no), 0) << err();
    EXPECT_EQ(out(), std::string(kPrompt) + "Aborted.\n");
    EXPECT_EQ(read_text(db_), pristine);
  }
  // Case and surrounding blanks do not matter, but the answer must be the single letter: "yes" is
  // among the refusals above.
  for (const char* yes : {"y\n", "Y\n", " y \n"}) {
    SCOPED_TRACE(yes);
    // Every accepted run changes the keys. Without the restore, the second run would find only the
    // one live root key made by the first and report 1 instead of 2.
    write_text(db_, pristine);
    EXPECT_EQ(reset(yes), 0) << err();
    EXPECT_TRUE(out().starts_with(std::string(kPrompt) + "Revoked 2 existing root API key(s).\n")) << out();
    EXPECT_EQ(framed_keys(out()).size(), 0u) << "the new key has its own frame";
    EXPECT_NE(out().find("  NEW ROOT API KEY (shown once, save it now!):\n"), std::string::npos) << out();
  }
}

TEST_F(EmergencyResetTest, TheNewKeySignsInAndTheOldRootKeysNoLonger) {
  // The input ends at once, which aborts a run without --force. Here no prompt is printed either,
  // so the output begins with the revocation count.
  ASSERT_EQ(reset(std::nullopt, {"--force"}), 0) << err();
  const auto lines = split_lines(out());
  const std::string frame(58, '=');
  ASSERT_EQ(lines.size(), 6u) << out();
  EXPECT_EQ(lines[0], "Revoked 2 existing root API key(s).");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], frame);
  EXPECT_EQ(lines[3], "  NEW ROOT API KEY (shown once, save it now!):");
  ASSERT_TRUE(lines[4].starts_with("  zarn_k_")) << lines[4];
  EXPECT_EQ(lines[5], frame);
  // Drops the two spaces of indentation, leaving the text from zarn_k_ on.
  const std::string new_key = lines[4].substr(2);
  {
    auto db = tree::testing::must(database::Database::open(db_));
    ASSERT_TRUE(db);
    auto keys = system::SystemStore::list_api_keys(db->tree());
    ASSERT_TRUE(keys);
    std::size_t live_root = 0;
    for (const auto& k : *keys) {
      // Skips revoked keys, keys without a user and keys of ordinary users such as alice, so only
      // usable root keys are counted.
      if (k.is_revoked || !k.user_id || !k.user_id->is_nil()) continue;
      ++live_root;
      EXPECT_EQ(k.label, std::optional<std::string>("emergency-reset"));
      // The key was made moments ago, so slightly less than the full lifetime is left. The lower
      // bound allows ten minutes (600'000 ms) for a slow machine.
      const auto lifetime = k.expires_at - static_cast<std::int64_t>(core::now_ms());
      EXPECT_GT(lifetime, auth::kRootKeyLifetimeMs - 600'000);
      EXPECT_LE(lifetime, auth::kRootKeyLifetimeMs);
    }
    EXPECT_EQ(live_root, 1u);
  }

  ServerProcess server(dir_.path());
  server.spawn({"start", "--auth", "self", "--host", "127.0.0.1", "--port", "0", "--database", "db.zarndb"});
  ASSERT_TRUE(server.wait_until_serving());
  auto sign_in = [&](const std::string& key) {
    http::ClientRequest r;
    r.method = "POST";
    r.url = server.url("/auth/token");
    r.use_proxy = false;
    r.headers.emplace_back("content-type", "application/json");
    r.body = nlohmann::json{{"api_key", key}}.dump();
    auto reply = http::send(r);
    // A request that got no reply counts as 0, which matches neither 200 nor 401, so a dead server
    // cannot pass for a refused key.
    return reply ? reply->status : 0;
  };
  EXPECT_EQ(sign_in(new_key), 200);
  for (const auto& old : root_keys_) EXPECT_EQ(sign_in(old), 401);
  // Only root keys are revoked; the key of an ordinary user goes on working.
  EXPECT_EQ(sign_in(user_key_), 200);
  server.signal(SIGINT);
  EXPECT_EQ(server.wait_exit(), 0);
}

TEST_F(EmergencyResetTest, AMissingDatabaseIsNotMade) {
  const std::string command = "cd '" + dir_.path().string() + "' && '" + kExecutable +
                              "' emergency-reset -D none.zarndb --force > reset.out 2> reset.err";
  EXPECT_EQ(shell(command), 1);
  EXPECT_EQ(err(), "Error: database 'none.zarndb' not found.\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "none.zarndb"));
}

}  // namespace
}  // namespace zarndb::process_testing
