/*
 * Follows API keys from their text form through hashing and expiry to the records stored in a
 * database. The first tests work on plain values: generating and parsing keys, hashing and
 * verifying them, both directly and from coroutines. The later ones open a database and check that
 * a root key is minted only when no key is present, and that a failed look at the stored keys is
 * not taken for their absence. The last test looks keys up by their plaintext, which joins the
 * parts: the text gives a key_id prefix, the prefix finds a record, and the record's hash decides.
 */
#include "zarndb-lib/auth/api_key.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/auth/auth_fixture.h"
#include "zarndb-lib/core/file.h"

namespace zarndb::auth {
namespace {

using system::ApiKeyRecord;
using system::Uuid;
using testing::DatabaseTest;
using testing::make_key;
using testing::must;
namespace SystemStore = system::SystemStore;

// 7 + 16 + 1 + 64 = 88 characters. Tests below rely on these positions: the key_id part starts at
// 7 and is 16 long.
const std::regex kKeyText("^zarn_k_[0-9a-f]{16}_[0-9a-f]{64}$");
// Pins the cost parameters as well as the shape. Unpadded base64 of 22 characters holds a 16-byte
// salt, and 43 characters hold a 32-byte hash.
const std::regex kPhc(R"(^\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}$)");

TEST(ApiKeyText, GeneratedKeysCarryTheKeyIdPart) {
  for (int i = 0; i < 20; ++i) {
    const Uuid id = Uuid::new_v4();
    const std::string key = generate_api_key(id);
    EXPECT_EQ(key.size(), kApiKeyLength);
    EXPECT_TRUE(std::regex_match(key, kKeyText)) << key;
    // The key carries the first half of the id's 32 hex digits, which is what a lookup can use to
    // find the record.
    EXPECT_EQ(key.substr(7, 16), id.simple().substr(0, 16));
    auto parsed = parse_api_key(key);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->key_id_prefix, id.simple().substr(0, 16));
    EXPECT_EQ(parsed->full_key, key);
  }
  const Uuid id = Uuid::new_v4();
  // The same id gives different keys, so the last 64 digits can't be derived from the id alone.
  EXPECT_NE(generate_api_key(id), generate_api_key(id));
}

// The prefix is matched exactly, case included. The first underscore after it ends the key_id
// part, so a second one there gives a length of 0, and later ones belong to the rest. Only the
// length of the part is checked: non-hex letters and an empty rest both parse.
TEST(ApiKeyText, ParseTable) {
  const std::string sixteen = "0123456789abcdef";
  struct Case {
    std::string text;
    std::string error;  // empty: parses
    std::string prefix = {};
  };
  const std::vector<Case> cases = {
      {"", "API key missing zarn_k_ prefix"},
      {"zarn_k", "API key missing zarn_k_ prefix"},
      {"Zarn_k_" + sixteen + "_x", "API key missing zarn_k_ prefix"},
      {"zarn_K_" + sixteen + "_x", "API key missing zarn_k_ prefix"},
      {"xzarn_k_" + sixteen + "_x", "API key missing zarn_k_ prefix"},
      {"zarn_k_" + sixteen, "API key missing key_id separator"},
      {"zarn_k_", "API key missing key_id separator"},
      {"zarn_k_abc_def", "key_id prefix must be 16 hex chars, got 3"},
      {"zarn_k__" + sixteen, "key_id prefix must be 16 hex chars, got 0"},
      {"zarn_k_" + sixteen + "0_x", "key_id prefix must be 16 hex chars, got 17"},
      {"zarn_k_" + sixteen + "_", "", sixteen},
      {"zarn_k_" + sixteen + "_x_y", "", sixteen},
      {"zarn_k_ZZZZZZZZZZZZZZZZ_secret", "", "ZZZZZZZZZZZZZZZZ"},
      // 16 bytes of two-byte characters pass the length test.
      {"zarn_k_\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9_s", "",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_api_key(c.text);
    if (c.error.empty()) {
      // The streamed error text is evaluated only when the assertion fails, so it is not read from
      // a successful parse.
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
      EXPECT_EQ(parsed->key_id_prefix, c.prefix);
      EXPECT_EQ(parsed->full_key, c.text);
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

TEST(ApiKeyHash, PhcStringWithTheFixedParameters) {
  const std::string key = generate_api_key(Uuid::new_v4());
  const std::string a = hash_api_key(key).value();
  const std::string b = hash_api_key(key).value();
  EXPECT_TRUE(std::regex_match(a, kPhc)) << a;
  EXPECT_TRUE(std::regex_match(b, kPhc)) << b;
  EXPECT_NE(a, b);  // fresh salt each time
  // Comparing the result with a bool holds only if it has a value, so an error fails this check
  // and the false ones below alike.
  EXPECT_EQ(verify_api_key(key, a), true);
  EXPECT_EQ(verify_api_key(key, b), true);
  std::string other = key;
  // Swaps the last digit for one that is sure to differ and is still hex, so the text stays well
  // formed and only the hash can reject it.
  other.back() = other.back() == '0' ? '1' : '0';
  EXPECT_EQ(verify_api_key(other, a), false);
  // Drops the last of the 88 characters; a shortened key is a mismatch, not an error.
  EXPECT_EQ(verify_api_key(key.substr(0, 87), a), false);
}

// Strings made elsewhere with other variants and parameters verify from what
// they say about themselves.
TEST(ApiKeyHash, ReferenceArgon2iArgon2dAndArgon2idStringsVerify) {
  // Covers all three variants, and the second string has no version field. Each uses m=65536, not
  // the 19456 of newly made hashes, so verifying with fixed parameters would fail here.
  const std::vector<std::string> references = {
      "$argon2i$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$wWKIMhR9lyDFvRz9YTZweHKfbftvj+qf+YFY4NeBbtA",
      "$argon2i$m=65536,t=2,p=1$c29tZXNhbHQ$9sTbSlTio3Biev89thdrlKKiCaYsjjYVJxGAL3swxpQ",
      "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc",
      "$argon2d$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$lV5dWxY6G2C7o1/DbQSWR0+6T2tZrVNihmbwf7L5Pq8",
  };
  for (const std::string& phc : references) {
    EXPECT_EQ(verify_api_key("password", phc), true) << phc;
    EXPECT_EQ(verify_api_key("passwore", phc), false) << phc;
  }
}

// A plain false would say that the key is wrong, while here the stored value can't be read. The
// last string is the argon2id reference from the test above with only its m made non-numeric.
TEST(ApiKeyHash, StoredValuesThatAreNotPhcStringsAreErrorsNotMismatches) {
  for (const std::string phc : {"", "password", "$argon2id$", "$argon2id$v=19$m=19456,t=2,p=1$AAAA",
                                "$scrypt$ln=16,r=8,p=1$c29tZXNhbHQ$aGFzaA", "$argon2x$v=19$m=65536,t=2,p=1$c29tZQ$aGFzaA",
                                "$argon2id$v=19$m=x,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc"}) {
    auto r = verify_api_key("password", phc);
    EXPECT_FALSE(r.has_value()) << phc;
  }
}

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The bound is inclusive: a key is good up to expires_at - 1 and expired at expires_at itself. The
// largest int64 works as a date that never comes.
TEST(ApiKeyExpiry, ExpiredFromTheMillisecondOfExpiresAt) {
  ApiKeyRecord r;
  r.expires_at = 1'700'000'000'123;
  EXPECT_FALSE(api_key_expired(r, r.expires_at - 1));
  EXPECT_TRUE(api_key_expired(r, r.expires_at));
  EXPECT_TRUE(api_key_expired(r, r.expires_at + 1));
  r.expires_at = std::numeric_limits<std::int64_t>::max();
  EXPECT_FALSE(api_key_expired(r, testing::now_ms()));
}

// Hashing runs on threads of its own, a bounded number at once, and a call
// waiting for its turn holds no I/O thread.
TEST(ApiKeyHash, AsyncHashesAreBoundedAndLeaveTheCallerFree) {
  const std::string key = generate_api_key(Uuid::new_v4());
  const std::string phc = hash_api_key(key).value();
  // Three times the limit, so that some calls have to wait for a turn.
  const std::size_t n = 3 * max_concurrent_hashes();
  reset_peak_concurrent_hashes();

  boost::asio::io_context io;
  std::atomic<std::size_t> done{0}, matched{0};
  // Starts at the largest value, so a timer that never fired can't pass for the expected 0.
  std::atomic<std::size_t> done_when_timer_fired{~std::size_t(0)};
  for (std::size_t i = 0; i < n; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> http::Task<void> {
          auto r = co_await verify_api_key_async(key, phc);
          if (r && *r) matched.fetch_add(1);
          done.fetch_add(1);
        },
        boost::asio::detached);
  }
  boost::asio::co_spawn(
      io,
      [&]() -> http::Task<void> {
        // This coroutine is spawned after all the hashes. A 1 ms wait can end before the first of
        // them only if the one thread in io.run() is free; the check also relies on a hash taking
        // longer than that.
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await t.async_wait(boost::asio::use_awaitable);
        done_when_timer_fired = done.load();
      },
      boost::asio::detached);
  io.run();

  EXPECT_EQ(matched.load(), n);
  // Had a hash run on the one I/O thread, the timer would have waited for it.
  EXPECT_EQ(done_when_timer_fired.load(), 0u);
  // The lower bound shows that the peak is really recorded, without which the upper bound would
  // prove nothing.
  EXPECT_GE(peak_concurrent_hashes(), 1u);
  EXPECT_LE(peak_concurrent_hashes(), max_concurrent_hashes());

  // The first context has run out of work and is stopped, so running it again would need a
  // restart; a new one is simpler.
  boost::asio::io_context io2;
  // The outer optional stays empty if the coroutine never finishes, and the inner expected carries
  // a hashing error.
  std::optional<std::expected<std::string, std::string>> hashed;
  boost::asio::co_spawn(
      io2, [&]() -> http::Task<void> { hashed = co_await hash_api_key_async(key); }, boost::asio::detached);
  io2.run();
  ASSERT_TRUE(hashed && hashed->has_value());
  EXPECT_EQ(verify_api_key(key, **hashed), true);
}

class RootKeyTest : public DatabaseTest {};

TEST_F(RootKeyTest, BootstrapMakesOneRootKeyOnce) {
  // Read before minting so that expires_at can be bracketed: it must lie between this time and the
  // time after the call, each plus the lifetime.
  const std::int64_t before = testing::now_ms();
  auto made = must(bootstrap_root_key(tree()));
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(std::regex_match(*made, kKeyText));

  const std::vector<ApiKeyRecord> keys = must(SystemStore::list_api_key_records(tree()));
  ASSERT_EQ(keys.size(), 1u);
  const ApiKeyRecord& root = keys[0];
  EXPECT_EQ(root.user_id, Uuid::nil());
  EXPECT_EQ(root.label, std::string("root-bootstrap"));
  EXPECT_FALSE(root.is_revoked);
  EXPECT_TRUE(root.rules.empty());
  EXPECT_GE(root.expires_at, before + kRootKeyLifetimeMs);
  EXPECT_LE(root.expires_at, testing::now_ms() + kRootKeyLifetimeMs);
  EXPECT_EQ(made->substr(7, 16), root.key_id.simple().substr(0, 16));
  EXPECT_TRUE(std::regex_match(root.key_hash, kPhc));
  EXPECT_EQ(verify_api_key(*made, root.key_hash), true);
  EXPECT_EQ(find_api_key_by_plaintext(tree(), *made), true);

  // A second call succeeds with no key, which is different from an error, and leaves the stored
  // record alone.
  EXPECT_EQ(must(bootstrap_root_key(tree())), std::nullopt);
  EXPECT_EQ(must(SystemStore::list_api_key_records(tree())).size(), 1u);
}

TEST_F(RootKeyTest, AnyStoredKeyPreventsBootstrap) {
  // The key belongs to an ordinary user: the presence of any key counts, not that of a root key.
  must(SystemStore::store_api_key(tree(), events::RequestContext::system(), make_key(Uuid::new_v4())));
  EXPECT_EQ(must(bootstrap_root_key(tree())), std::nullopt);
  EXPECT_EQ(must(SystemStore::list_api_key_records(tree())).size(), 1u);
}

TEST_F(RootKeyTest, AnUnreadableKeyRecordStillCountsAsAKey) {
  must(SystemStore::write_raw(tree(), events::RequestContext::system(),
                              std::string(system::kApiKeysDir) + "/" + Uuid::new_v4().to_string(),
                              core::as_bytes("not a record"), system::kJsonContentType));
  // The listing leaves out the unreadable record and comes back empty, yet nothing is minted.
  // Bootstrap must therefore not decide by whether the parsed list is empty.
  EXPECT_EQ(must(bootstrap_root_key(tree())), std::nullopt);
  EXPECT_TRUE(must(SystemStore::list_api_key_records(tree())).empty());
}

TEST_F(RootKeyTest, AFailedListingMintsNothing) {
  // Stands in for the presence check. Its error has to reach the caller; read as "no keys", it
  // would mint a root key.
  const ApiKeyPresence failing = [](tree::TreeHandle) -> core::Result<bool> {
    return core::fail(core::EngineError::io("disk on fire"));
  };
  auto r = bootstrap_root_key(tree(), failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "IO error: disk on fire");
  EXPECT_TRUE(must(SystemStore::list_api_key_records(tree())).empty());
}

// The same through the real listing of a database whose reads fail.
TEST(RootKeyFaults, ReadErrorsDuringTheListingNeverMintASecondRootKey) {
  testing::TempDir dir;
  // The test and the opened files share this plan, so setting a flag changes a database that is
  // already open.
  auto plan = std::make_shared<core::FaultPlan>();
  auto db = testing::make_database(dir / "db.zarndb", core::fault_file_opener(plan));
  ASSERT_TRUE(must(bootstrap_root_key(db->tree())).has_value());
  plan->fail_reads = true;
  auto again = bootstrap_root_key(db->tree());
  // Reads must work again before the final listing, which would otherwise fail too.
  plan->fail_reads = false;
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), core::EngineError::Kind::IoError) << again.error().message();
  EXPECT_EQ(must(SystemStore::list_api_key_records(db->tree())).size(), 1u);
}

class PlaintextLookupTest : public DatabaseTest {};

// The lookup has three outcomes: true for a matching root key, false for a key of another user, of
// no user or with a wrong secret, and an error when it can't decide. Revoked and expired root keys
// still give true, so the answer says whose key it is, not whether it may be used.
TEST_F(PlaintextLookupTest, AnswersOnlyForTheRootUser) {
  std::string root_text, user_text, revoked_text, expired_text;
  ApiKeyRecord root = make_key(Uuid::nil(), &root_text);
  ApiKeyRecord user = make_key(Uuid::new_v4(), &user_text);
  ApiKeyRecord revoked = make_key(Uuid::nil(), &revoked_text);
  revoked.is_revoked = true;
  ApiKeyRecord expired = make_key(Uuid::nil(), &expired_text, 1);
  std::string share_text;
  ApiKeyRecord share = make_key(std::nullopt, &share_text);
  for (const ApiKeyRecord* r : {&root, &user, &revoked, &expired, &share})
    must(SystemStore::store_api_key(tree(), events::RequestContext::system(), *r));

  EXPECT_EQ(find_api_key_by_plaintext(tree(), root_text), true);
  EXPECT_EQ(find_api_key_by_plaintext(tree(), revoked_text), true);
  EXPECT_EQ(find_api_key_by_plaintext(tree(), expired_text), true);
  EXPECT_EQ(find_api_key_by_plaintext(tree(), user_text), false);
  EXPECT_EQ(find_api_key_by_plaintext(tree(), share_text), false);
  // Only the last character changes, so the prefix still finds the root record and the hash check
  // turns it down.
  std::string wrong = root_text;
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
  EXPECT_EQ(find_api_key_by_plaintext(tree(), wrong), false);

  // Here no record has the prefix, which is an error rather than false.
  EXPECT_EQ(find_api_key_by_plaintext(tree(), generate_api_key(Uuid::new_v4())).error(),
            "no api key found matching the provided key");
  EXPECT_EQ(find_api_key_by_plaintext(tree(), "zarn_k_abc_x").error(),
            "key_id prefix must be 16 hex chars, got 3");

  ApiKeyRecord broken = make_key(Uuid::nil());
  broken.key_hash = "not a hash";
  must(SystemStore::store_api_key(tree(), events::RequestContext::system(), broken));
  // The new key shares the broken record's prefix and so reaches its hash. Its secret doesn't
  // matter, since that hash can't be parsed.
  auto r = find_api_key_by_plaintext(tree(), generate_api_key(broken.key_id));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("hash verification failed: ")) << r.error();
}

}  // namespace
}  // namespace zarndb::auth
