/*
 * Exercises issuing and rotating refresh tokens against a stored database, and the per-key mutex
 * on its own. The fixture opens a provider on the test database and fixes one instant, which tests
 * pass to issue and rotation so that expiry limits can be hit exactly. A typical test issues a
 * token, alters the stored token, key or user behind it, rotates, and compares status and message.
 * It then reloads the old record by hash, because a refused rotation must leave the token unspent
 * while a successful one revokes it.
 */
#include "zarndb-lib/auth/refresh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/auth/auth_fixture.h"
#include "zarndb-lib/auth/api_key.h"
#include "zarndb-lib/auth/provider.h"
#include "zarndb-lib/engine/system/user.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::auth {
namespace {

using system::ApiKeyRecord;
using system::RefreshTokenRecord;
using system::User;
using system::UtcTime;
using system::Uuid;
using testing::make_key;
using testing::must;
namespace SystemStore = system::SystemStore;
using namespace std::chrono_literals;

const events::RequestContext kSystem = events::RequestContext::system();

// Key expiries below are set in these milliseconds; dividing by 1000 gives the whole seconds that
// a JWT carries in iat.
std::int64_t ms_of(UtcTime t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

class RefreshTest : public testing::DatabaseTest {
 protected:
  // The base set-up goes first because the provider is opened on db_. A provider that fails to
  // open throws from value() here, before a test can use a null pointer.
  void SetUp() override {
    DatabaseTest::SetUp();
    provider_ = StoreAuthProvider::open(db_).value();
    // Whole milliseconds make ms_of(now_) exact, so key expiries one millisecond either side of it
    // are true boundaries.
    now_ = std::chrono::floor<std::chrono::milliseconds>(system::utc_now());
  }
  // The signing manager comes from the same provider, which lets a test verify a returned JWT
  // through provider_->jwt_manager().
  RefreshContext rc() { return RefreshContext{tree(), *provider_, provider_->jwt_manager(), kSystem}; }

  // A stored key of a stored active user, and a refresh token descending
  // from it, issued at now_.
  std::string issue_for_user(ApiKeyRecord* key_out = nullptr, User* user_out = nullptr) {
    User user = User::make("ann", std::nullopt);
    must(SystemStore::store_user(tree(), kSystem, user.user_id.to_string(), user));
    ApiKeyRecord key = make_key(user.user_id);
    // EXPECT and not ASSERT: a fatal assertion can only be used in a function returning void.
    EXPECT_TRUE(provider_->store_api_key(key).has_value());
    if (key_out) *key_out = key;
    if (user_out) *user_out = user;
    return must(issue_refresh_token(tree(), kSystem, user.user_id.to_string(), key.key_id.to_string(), now_)).text;
  }
  // The store is keyed by hash, so the text is hashed first. value() throws when there is no
  // record, hence each call also checks that a revoked token is still stored.
  RefreshTokenRecord record_of(const std::string& text) {
    return must(SystemStore::load_refresh_token(tree(), sha256_hex(text))).value();
  }
  // Writes under the record's own hash and so replaces the token's current state, including its
  // revoked flag.
  void put_record(const RefreshTokenRecord& r) { must(SystemStore::store_refresh_token(tree(), kSystem, r.token_hash, r)); }

  std::shared_ptr<StoreAuthProvider> provider_;
  UtcTime now_;
};

// The fatal check guards r.error(), which must not be read on a success. It leaves only this
// helper; the calling test carries on.
void expect_refused(const std::expected<RefreshedTokens, RefreshFailure>& r, int status, const std::string& message) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, status);
  EXPECT_EQ(r.error().message, message);
}

// Seven characters of prefix and 64 hex digits make 71, which ties kRefreshTokenLength to the
// pattern.
TEST(RefreshTokenText, Form) {
  const std::regex form("^zarn_r_[0-9a-f]{64}$");
  const std::string a = generate_refresh_token();
  EXPECT_EQ(a.size(), kRefreshTokenLength);
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, generate_refresh_token());
}

TEST_F(RefreshTest, IssueStoresOnlyTheHash) {
  auto issued = must(issue_refresh_token(tree(), kSystem, "share:abc", std::nullopt, now_));
  const RefreshTokenRecord stored = record_of(issued.text);
  EXPECT_EQ(stored, issued.record);
  EXPECT_EQ(stored.token_hash, sha256_hex(issued.text));
  EXPECT_EQ(stored.user_subject, "share:abc");
  EXPECT_EQ(stored.created_at, now_);
  // 2'592'000 seconds are 30 days of 86,400 seconds.
  EXPECT_EQ(stored.expires_at, now_ + 2'592'000s);
  EXPECT_FALSE(stored.is_revoked);
  EXPECT_FALSE(stored.key_id.has_value());
  const auto raw = must(SystemStore::read_raw(tree(), std::string(system::kRefreshTokensDir) + "/" + stored.token_hash));
  ASSERT_TRUE(raw.has_value());
  const std::string bytes(raw->begin(), raw->end());
  // substr(7) drops the "zarn_r_" prefix, so the search would also find the secret digits if they
  // were stored without it.
  EXPECT_EQ(bytes.find(issued.text.substr(7)), std::string::npos);
}

TEST_F(RefreshTest, RotationRevokesTheOldTokenAndCarriesSubjectAndKeyOver) {
  ApiKeyRecord key;
  User user;
  const std::string first = issue_for_user(&key, &user);
  // A separate later instant shows that the new record is dated from the rotation and not from the
  // first issue.
  const UtcTime later = now_ + 10s;

  auto r = rotate_refresh_token_at(rc(), first, later);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // 604800 seconds are 7 days, the life of the access token; the refresh token next to it lives
  // 30.
  EXPECT_EQ(r->expires_in, 604800);
  EXPECT_NE(r->refresh_token, first);

  EXPECT_TRUE(record_of(first).is_revoked);
  const RefreshTokenRecord next = record_of(r->refresh_token);
  EXPECT_FALSE(next.is_revoked);
  EXPECT_EQ(next.user_subject, user.user_id.to_string());
  EXPECT_EQ(next.key_id, key.key_id.to_string());
  EXPECT_EQ(next.created_at, later);
  // The successor gets a full 30 days from the rotation, not the remainder of the first token's
  // life.
  EXPECT_EQ(next.expires_at, later + 2'592'000s);

  auto claims = provider_->jwt_manager().verify_token(r->token);
  ASSERT_TRUE(claims.has_value()) << claims.error();
  EXPECT_EQ(claims->sub, user.user_id.to_string());
  EXPECT_EQ(claims->key_id, key.key_id.to_string());
  EXPECT_EQ(claims->iss, "zarndb");
  EXPECT_EQ(claims->exp - claims->iat, 604800);
  // The claim counts whole seconds, so the milliseconds of the rotation time are cut off before
  // comparing.
  EXPECT_EQ(claims->iat, ms_of(later) / 1000);
  EXPECT_FALSE(claims->scope.has_value());

  // Replay of the first, then a second rotation with the new one.
  expect_refused(rotate_refresh_token_at(rc(), first, later), 401,
                 "Refresh token has been revoked. Re-authenticate via POST /auth/token");
  // The replay just refused must not have revoked the successor as well.
  EXPECT_TRUE(rotate_refresh_token_at(rc(), r->refresh_token, later).has_value());
}

// Spaces are not trimmed, and the stored hash is no substitute for the text: presented as a token
// it is hashed again and matches nothing. The last text has the right form but was not issued.
TEST_F(RefreshTest, UnknownTextsAreNotFound) {
  const std::string real = issue_for_user();
  for (const std::string& text : {std::string(), std::string("abc"), real + " ", std::string(" ") + real,
                                 sha256_hex(real), std::string("zarn_r_") + std::string(64, '0')}) {
    expect_refused(rotate_refresh_token_at(rc(), text, now_), 401,
                   "Invalid refresh token: no matching token found. Re-authenticate via POST /auth/token");
  }
  EXPECT_FALSE(record_of(real).is_revoked);
}

TEST_F(RefreshTest, ExpiryOfTheTokenAcceptsTheExactInstant) {
  const std::string text = must(issue_refresh_token(tree(), kSystem, "share:k", std::nullopt, now_)).text;
  const UtcTime expires = record_of(text).expires_at;
  // The refusal has to come first. Rotating at the exact expiry succeeds and spends the token,
  // after which this call would report a revocation instead.
  expect_refused(rotate_refresh_token_at(rc(), text, expires + 1ms), 401,
                 "Refresh token expired. Re-authenticate via POST /auth/token");
  EXPECT_TRUE(rotate_refresh_token_at(rc(), text, expires).has_value());
}

// A key is already expired when its expires_at equals the current millisecond, whereas a refresh
// token is still accepted at its exact expiry. With now_ at millisecond N, key expiries N-1 and N
// are refused and N+1 passes.
TEST_F(RefreshTest, TheIssuingKeyIsCheckedWithTheOneExpiryRule) {
  ApiKeyRecord key;
  const std::string text = issue_for_user(&key);
  const RefreshTokenRecord original = record_of(text);

  struct Case {
    std::string name;
    std::function<void(ApiKeyRecord&)> change;  // null: delete the key record
    int status;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"revoked", [](ApiKeyRecord& k) { k.is_revoked = true; }, 401,
       "API key has been revoked. Re-authenticate via POST /auth/token"},
      {"expires at this millisecond", [this](ApiKeyRecord& k) { k.expires_at = ms_of(now_); }, 401,
       "API key has expired. Re-authenticate via POST /auth/token"},
      {"expired a millisecond ago", [this](ApiKeyRecord& k) { k.expires_at = ms_of(now_) - 1; }, 401,
       "API key has expired. Re-authenticate via POST /auth/token"},
      {"deleted", nullptr, 401, "Issuing API key no longer exists. Re-authenticate via POST /auth/token"},
      {"expires a millisecond later", [this](ApiKeyRecord& k) { k.expires_at = ms_of(now_) + 1; }, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back the unrevoked token whatever the previous case did, so the cases can be reordered
    // or extended.
    put_record(original);
    // Each case starts from the untouched key, so changes do not add up; storing it also brings
    // back a key that the "deleted" case removed.
    ApiKeyRecord changed = key;
    if (c.change) {
      c.change(changed);
      must(SystemStore::store_api_key(tree(), kSystem, changed));
    } else {
      must(SystemStore::delete_record(tree(), kSystem, system::kApiKeysDir, key.key_id.to_string()));
    }
    auto r = rotate_refresh_token_at(rc(), text, now_);
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      expect_refused(r, c.status, c.message);
      EXPECT_FALSE(record_of(text).is_revoked);  // a refusal spends nothing
    }
  }
}

TEST_F(RefreshTest, MalformedKeyIdAndMissingKeyId) {
  // Issuing takes the key id as plain text without checking it; a bad one only shows up at
  // rotation.
  auto bad = must(issue_refresh_token(tree(), kSystem, "share:x", std::string("not-a-uuid"), now_));
  // The capture has to exist before the rotation whose log line it checks.
  logging::Capture logs;
  expect_refused(rotate_refresh_token_at(rc(), bad.text, now_), 401,
                 "Refresh token is malformed. Re-authenticate via POST /auth/token");
  EXPECT_TRUE(logs.contains("Refresh token has malformed key_id 'not-a-uuid'"));

  // No key id: no key is consulted, and a share subject reads no account.
  auto share = must(issue_refresh_token(tree(), kSystem, "share:x", std::nullopt, now_));
  auto r = rotate_refresh_token_at(rc(), share.text, now_);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(record_of(r->refresh_token).user_subject, "share:x");
  EXPECT_FALSE(record_of(r->refresh_token).key_id.has_value());

  // The root user has no record and is not read.
  auto root = must(issue_refresh_token(tree(), kSystem, std::string(kRootUserId), std::nullopt, now_));
  EXPECT_TRUE(rotate_refresh_token_at(rc(), root.text, now_).has_value());
}

// One token goes through three states of its user's record. That works because the first two
// rotations are refused and leave it unspent for the last.
TEST_F(RefreshTest, AccountChecks) {
  User user;
  const std::string text = issue_for_user(nullptr, &user);

  user.is_active = false;
  must(SystemStore::store_user(tree(), kSystem, user.user_id.to_string(), user));
  expect_refused(rotate_refresh_token_at(rc(), text, now_), 401, "Account deactivated. Contact your administrator.");
  EXPECT_FALSE(record_of(text).is_revoked);

  // A user record that cannot be read is a failure, never an active account.
  must(SystemStore::write_raw(tree(), kSystem, std::string(system::kUsersDir) + "/" + user.user_id.to_string(),
                              core::as_bytes("{broken"), system::kJsonContentType));
  logging::Capture logs;
  auto r = rotate_refresh_token_at(rc(), text, now_);
  ASSERT_FALSE(r.has_value());
  // A broken user record answers 500, not 401, since the fault lies in the store and not in what
  // the caller presented.
  EXPECT_EQ(r.error().status, 500);
  EXPECT_FALSE(record_of(text).is_revoked);
  bool logged = false;
  for (const auto& rec : logs.records())
    logged = logged || (rec.level == logging::Level::Error && rec.message.starts_with("Failed to look up user"));
  EXPECT_TRUE(logged);

  // A user without a record passes.
  must(SystemStore::delete_record(tree(), kSystem, system::kUsersDir, user.user_id.to_string()));
  EXPECT_TRUE(rotate_refresh_token_at(rc(), text, now_).has_value());
}

// "{}" parses as JSON but lacks the record's fields. Unlike an unreadable user, this is answered
// with 401, and the detail goes only to the log.
TEST_F(RefreshTest, AnUnreadableRecordIsALookupFailure) {
  // Well-formed text whose hash names the broken record, so the lookup reaches it and does not end
  // in "no matching token".
  const std::string text = "zarn_r_" + std::string(64, 'a');
  must(SystemStore::write_raw(tree(), kSystem, std::string(system::kRefreshTokensDir) + "/" + sha256_hex(text),
                              core::as_bytes("{}"), system::kJsonContentType));
  logging::Capture logs;
  expect_refused(rotate_refresh_token_at(rc(), text, now_), 401,
                 "Failed to look up refresh token. Re-authenticate via POST /auth/token");
  bool logged = false;
  for (const auto& rec : logs.records())
    logged = logged || (rec.level == logging::Level::Error && rec.target == "zarndb::server::routes" &&
                        rec.message.starts_with("Failed to look up refresh token: "));
  EXPECT_TRUE(logged);
}

// In identity-file mode the key lives only in the provider's database; the
// refresh still finds it there.
TEST_F(RefreshTest, KeysAreLookedUpThroughTheProvidersDatabase) {
  // A second database holds the key, while the token record goes into the main tree.
  auto identity_engine = testing::make_database(dir_ / "identity.zarndb");
  auto identity = StoreAuthProvider::open(identity_engine).value();
  ApiKeyRecord key = make_key(std::nullopt);
  ASSERT_TRUE(identity->store_api_key(key).has_value());
  auto issued = must(issue_refresh_token(tree(), kSystem, "share:" + key.key_id.to_string(),
                                         key.key_id.to_string(), now_));

  RefreshContext through_main{tree(), *provider_, provider_->jwt_manager(), kSystem};
  // The refusal leaves the token unspent, so the same text can be tried through the other
  // provider.
  expect_refused(rotate_refresh_token_at(through_main, issued.text, now_), 401,
                 "Issuing API key no longer exists. Re-authenticate via POST /auth/token");
  RefreshContext through_identity{tree(), *identity, identity->jwt_manager(), kSystem};
  EXPECT_TRUE(rotate_refresh_token_at(through_identity, issued.text, now_).has_value());
}

// Sixteen threads present one token: one must win and 15 must see it revoked. Any other error
// counts as a failure too, so a loser may not end in a store conflict.
TEST_F(RefreshTest, SimultaneousPresentationsOfOneTokenSucceedOnce) {
  constexpr int kThreads = 16;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string text = issue_for_user();
    std::latch start(kThreads);
    std::atomic<int> ok{0}, revoked{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        // Holds every thread until all have arrived, so that the rotations really overlap.
        start.arrive_and_wait();
        auto r = rotate_refresh_token(rc(), text);
        if (r)
          ok.fetch_add(1);
        else if (r.error().message == "Refresh token has been revoked. Re-authenticate via POST /auth/token")
          revoked.fetch_add(1);
        else
          other.fetch_add(1);
      });
    }
    // Joining comes before the counters are read and before the locals captured by reference go
    // away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(revoked.load(), kThreads - 1);
    EXPECT_EQ(other.load(), 0);
  }
}

TEST(KeyedMutexTest, SameKeyExcludesOtherKeysPassAndEntriesGoAway) {
  KeyedMutex km;
  std::atomic<int> inside{0}, max_inside{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        // The guard lives to the end of the iteration, so both counter updates happen under the
        // lock.
        auto g = km.lock("k");
        const int now = inside.fetch_add(1) + 1;
        int seen = max_inside.load();
        // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends
        // once the stored maximum is at least now.
        while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
        }
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(max_inside.load(), 1);
  // An entry lasts only while its key is in use; otherwise the map would grow with each key ever
  // locked.
  EXPECT_EQ(km.entries(), 0u);

  auto held = km.lock("a");
  std::atomic<bool> other_done{false};
  std::thread other([&] {
    auto g = km.lock("b");
    other_done = true;
  });
  other.join();  // would hang if "b" waited for "a"
  EXPECT_TRUE(other_done.load());
  // Only "a" is left, since the guard on "b" ended with its thread.
  EXPECT_EQ(km.entries(), 1u);
}

}  // namespace
}  // namespace zarndb::auth
