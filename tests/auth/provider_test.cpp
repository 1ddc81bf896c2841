/*
 * Checks where providers get their signing seed and their key records. The disabled provider keeps
 * nothing and makes a new seed for each object. The store provider reads its seed from the
 * database it is given, or makes and stores one when none is there, and keeps keys in that
 * database. open_identity_provider() does the same over a file of its own, which it creates with a
 * root key. Several tests close a database and open it again, so each reference to it has to be
 * dropped in between.
 */
#include "zarndb-lib/auth/provider.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>

#include "tests/auth/auth_fixture.h"
#include "zarndb-lib/auth/api_key.h"
#include "zarndb-lib/engine/system/system_store.h"

namespace zarndb::auth {
namespace {

using system::ApiKeyRecord;
using system::Uuid;
using testing::make_key;
using testing::must;
namespace SystemStore = system::SystemStore;

const events::RequestContext kSystem = events::RequestContext::system();

// Uses the real time because the providers' tokens are checked with verify_token(), which reads
// the wall clock. Milliseconds are cut to seconds, and the token lasts 600 of them.
TokenClaims claims_now() {
  TokenClaims c;
  c.sub = std::string(kRootUserId);
  c.iss = "zarndb";
  c.iat = testing::now_ms() / 1000;
  c.exp = c.iat + 600;
  return c;
}

// Empty when no seed is stored. A failed read is something else and fails the test through must().
std::optional<core::Bytes> stored_seed(tree::TreeHandle tree) {
  return must(SystemStore::read_config_value(tree, system::kJwtSigningKeyName));
}

TEST(AuthProviderErrorTest, DisplayTexts) {
  // Only a storage error gets a prefix, put before the engine's own message. The text given to
  // other() comes back unchanged.
  EXPECT_EQ(AuthProviderError::storage(core::EngineError::not_found("x")).message(),
            "system storage error: Not found: x");
  EXPECT_EQ(AuthProviderError::disabled().message(), "auth disabled");
  EXPECT_EQ(AuthProviderError::other("boom").message(), "boom");
  EXPECT_EQ(AuthProviderError::storage(core::EngineError::reserved_user_id()).kind(),
            AuthProviderError::Kind::Storage);
}

TEST(DisabledProvider, AnswersEveryPrefixWithAKeyThatNeverVerifies) {
  DisabledAuthProvider p;
  EXPECT_FALSE(p.is_enabled());
  EXPECT_EQ(p.key_database(), nullptr);
  for (const std::string prefix : {"", "0123456789abcdef", "anything at all"}) {
    auto r = p.find_api_key_by_prefix(prefix);
    // Two layers: the lookup must succeed and must also hold a record. Fatal, because both are
    // dereferenced next.
    ASSERT_TRUE(r.has_value() && r->has_value()) << prefix;
    const ApiKeyRecord& k = **r;
    EXPECT_EQ(k.key_id, Uuid::nil());
    EXPECT_EQ(k.user_id, Uuid::nil());
    EXPECT_EQ(k.key_hash, "");
    EXPECT_FALSE(k.is_revoked);
    // The largest possible time, so the record does not count as expired at any real time.
    EXPECT_EQ(k.expires_at, std::numeric_limits<std::int64_t>::max());
    EXPECT_FALSE(k.label.has_value());
    EXPECT_TRUE(k.rules.empty());
    // The empty hash is no PHC string: a presented key is an error, not a match.
    EXPECT_FALSE(verify_api_key(generate_api_key(Uuid::new_v4()), k.key_hash).has_value());
  }
  EXPECT_TRUE(p.list_api_keys().value().empty());
  EXPECT_EQ(p.revoke_api_key(Uuid::new_v4()).value(), false);
  // Both stores report success and keep nothing, even for the nil user that the store provider
  // refuses in store_user_api_key(). The empty list after them shows it.
  EXPECT_TRUE(p.store_api_key(make_key(Uuid::nil())).has_value());
  EXPECT_TRUE(p.store_user_api_key(make_key(Uuid::new_v4())).has_value());
  EXPECT_TRUE(p.list_api_keys().value().empty());
  EXPECT_EQ(p.get_api_key(Uuid::new_v4()).value(), std::nullopt);
}

TEST(DisabledProvider, SeedIsNewEachTime) {
  DisabledAuthProvider a, b;
  // Nothing is stored, so a token is good only for the provider object that made it.
  EXPECT_NE(a.jwt_manager().seed_bytes(), b.jwt_manager().seed_bytes());
  const std::string token = a.jwt_manager().create_token(claims_now()).value();
  EXPECT_TRUE(a.jwt_manager().verify_token(token).has_value());
  EXPECT_FALSE(b.jwt_manager().verify_token(token).has_value());
}

class StoreProviderTest : public testing::DatabaseTest {};

TEST_F(StoreProviderTest, SeedIsMadeOnceAndSurvivesAReopen) {
  // A fresh database has no seed; open() is what writes it.
  EXPECT_FALSE(stored_seed(tree()).has_value());
  auto first = StoreAuthProvider::open(db_);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE((*first)->is_enabled());
  auto seed = stored_seed(tree());
  ASSERT_TRUE(seed.has_value());
  // Fatal, because std::equal below reads as many bytes from the manager's seed as the stored one
  // has.
  ASSERT_EQ(seed->size(), 32u);
  EXPECT_TRUE(std::equal(seed->begin(), seed->end(), (*first)->jwt_manager().seed_bytes().begin()));
  const std::string token = (*first)->jwt_manager().create_token(claims_now()).value();

  // A second start on the same database file.
  const auto path = dir_ / "db.zarndb";
  // The provider holds the database as well as the fixture does, so both pointers must be dropped
  // before the file is opened a second time.
  first->reset();
  db_.reset();
  auto reopened = database::Database::open(path);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  // Puts the reopened database into the fixture, so that tree() below reads from it.
  db_ = *reopened;
  auto second = StoreAuthProvider::open(db_);
  ASSERT_TRUE(second.has_value()) << second.error();
  // The second start must read the stored seed. A new one would make each token issued earlier
  // fail.
  EXPECT_EQ(stored_seed(tree()), seed);
  EXPECT_TRUE((*second)->jwt_manager().verify_token(token).has_value());
}

TEST_F(StoreProviderTest, ACorruptSeedIsFatalAndLeftAsItIs) {
  // One byte short of a valid seed.
  const core::Bytes short_seed(31, 0xab);
  must(SystemStore::write_config_value(tree(), kSystem, system::kJwtSigningKeyName, short_seed));
  auto p = StoreAuthProvider::open(db_);
  ASSERT_FALSE(p.has_value());
  const std::string& msg = p.error();
  EXPECT_TRUE(msg.starts_with("fatal: unable to load or create JWT signing key during initialization: \""))
      << msg;
  // The inner error is quoted by debug() and the whole text is quoted once more, so its quotes
  // appear with backslashes in the message.
  EXPECT_NE(msg.find("JWT signing key is present at /.zarndb-system/config/jwt_signing_key but failed to parse: "
                     "JwtKeyError(\\\"expected 32-byte Ed25519 seed\\\"). This indicates corruption."),
            std::string::npos)
      << msg;
  EXPECT_NE(msg.find("run emergency-reset (which also wipes /.zarndb-system/refresh-tokens)"), std::string::npos);
  EXPECT_TRUE(msg.ends_with("before restart.\"")) << msg;
  // The refused start must not replace the seed, or the evidence of the corruption would be lost
  // and the next start would succeed with another key.
  EXPECT_EQ(stored_seed(tree()), short_seed);
}

TEST_F(StoreProviderTest, KeyOperations) {
  auto p = StoreAuthProvider::open(db_).value();
  EXPECT_EQ(p->key_database(), db_);
  EXPECT_TRUE(p->list_api_keys().value().empty());

  // The nil id stands for root. store_user_api_key() refuses it before writing anything, and
  // store_api_key() is the way to store such a key.
  const ApiKeyRecord root = make_key(Uuid::nil());
  auto refused = p->store_user_api_key(root);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "system storage error: Cannot use the nil UUID (root user ID) for regular users or API keys");
  EXPECT_TRUE(p->list_api_keys().value().empty());
  ASSERT_TRUE(p->store_api_key(root).has_value());

  const ApiKeyRecord user_key = make_key(Uuid::new_v4());
  // A key without a user is not a root key: an absent user_id differs from the nil one and is
  // accepted.
  const ApiKeyRecord share_key = make_key(std::nullopt);
  ASSERT_TRUE(p->store_user_api_key(user_key).has_value());
  ASSERT_TRUE(p->store_user_api_key(share_key).has_value());
  EXPECT_EQ(p->list_api_keys().value().size(), 3u);

  // Lookup takes the first 16 characters of the id's simple() text. With 15 the answer is empty,
  // not the nearest match.
  const std::string prefix = user_key.key_id.simple().substr(0, 16);
  EXPECT_EQ(p->find_api_key_by_prefix(prefix).value(), user_key);
  EXPECT_EQ(p->find_api_key_by_prefix(prefix.substr(0, 15)).value(), std::nullopt);
  EXPECT_EQ(p->get_api_key(share_key.key_id).value(), share_key);

  // Revoking marks the record and leaves it in place, so it can still be fetched. An unknown id
  // gives false and no error.
  EXPECT_EQ(p->revoke_api_key(user_key.key_id).value(), true);
  EXPECT_TRUE(p->get_api_key(user_key.key_id).value()->is_revoked);
  EXPECT_EQ(p->revoke_api_key(Uuid::new_v4()).value(), false);
}

// Only a directory is supplied. Each test decides what lies at the identity path before the
// provider is opened.
class IdentityProviderTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(IdentityProviderTest, CreatedWhenMissingWithItsRootKeyReturnedOnce) {
  // Neither "a" nor "a/b" exists yet, so opening has to make the parent directories too.
  const auto path = dir_ / "a/b/identity";
  std::string seed_first;
  std::string token;
  {
    // Lives only inside this block, so the provider and its database are gone before the path is
    // opened again below. The token is declared outside to outlast it.
    auto opened = open_identity_provider(path);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_TRUE(std::filesystem::exists(path));
    ASSERT_TRUE(opened->root_key.has_value());
    const tree::TreeHandle identity = opened->provider->key_database()->tree();
    EXPECT_EQ(find_api_key_by_plaintext(identity, *opened->root_key), true);
    ASSERT_TRUE(stored_seed(identity).has_value());
    EXPECT_EQ(stored_seed(identity)->size(), 32u);
    auto parsed = parse_api_key(*opened->root_key).value();
    // The prefix parsed from the returned text leads to the stored record, and its nil user shows
    // that this is the root key.
    auto found = opened->provider->find_api_key_by_prefix(parsed.key_id_prefix).value();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->user_id, Uuid::nil());
    token = opened->provider->jwt_manager().create_token(claims_now()).value();
  }
  auto again = open_identity_provider(path);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  // The key text is handed out only when the file is created. The second opening finds the one
  // stored record and the same seed, so the earlier token still verifies.
  EXPECT_FALSE(again->root_key.has_value());
  EXPECT_EQ(again->provider->list_api_keys().value().size(), 1u);
  EXPECT_TRUE(again->provider->jwt_manager().verify_token(token).has_value());
}

TEST_F(IdentityProviderTest, ItsRecordsStayOutOfTheServedDatabase) {
  auto served = testing::make_database(dir_ / "served.zarndb");
  auto identity = open_identity_provider(dir_ / "identity");
  ASSERT_TRUE(identity.has_value()) << identity.error().message;
  ASSERT_TRUE(identity->provider->store_user_api_key(make_key(Uuid::new_v4())).has_value());
  EXPECT_NE(identity->provider->key_database(), served);
  EXPECT_TRUE(must(SystemStore::list_api_key_records(served->tree())).empty());
  EXPECT_FALSE(stored_seed(served->tree()).has_value());
  // The root key made at creation and the one stored here. Had they shared the served database,
  // its list above would not be empty.
  EXPECT_EQ(identity->provider->list_api_keys().value().size(), 2u);
}

TEST_F(IdentityProviderTest, AFileThatIsNotADatabaseIsRefused) {
  const auto path = dir_ / "identity";
  std::ofstream(path) << "hello, this is not a database";
  auto opened = open_identity_provider(path);
  ASSERT_FALSE(opened.has_value());
  // Opening fails before a seed is looked for, so this must not be reported as a seed failure.
  EXPECT_FALSE(opened.error().seed_failure);
  EXPECT_TRUE(opened.error().message.starts_with("Failed to open identity file: ")) << opened.error().message;
}

TEST_F(IdentityProviderTest, ADirectoryThatCannotBeMadeIsRefused) {
  // A regular file stands where a directory is needed, so "file/sub" cannot be created.
  std::ofstream(dir_ / "file") << "x";
  auto opened = open_identity_provider(dir_ / "file/sub/identity");
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().message.starts_with("Failed to create identity directory: ")) << opened.error().message;
}

TEST_F(IdentityProviderTest, ACorruptSeedInTheIdentityDatabaseIsASeedFailure) {
  const auto path = dir_ / "identity";
  {
    // The block drops the database before the provider opens the same file.
    auto db = testing::make_database(path);
    must(SystemStore::write_config_value(db->tree(), kSystem, system::kJwtSigningKeyName, core::Bytes(5, 1)));
  }
  auto opened = open_identity_provider(path);
  ASSERT_FALSE(opened.has_value());
  // The flag lets a caller tell a bad seed in a readable database from a file that could not be
  // opened.
  EXPECT_TRUE(opened.error().seed_failure);
  EXPECT_TRUE(opened.error().message.starts_with(kSeedFatalPrefix)) << opened.error().message;
}

}  // namespace
}  // namespace zarndb::auth
