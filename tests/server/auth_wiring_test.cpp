// The server assembly builds the auth provider of its auth mode, the routes'
// token manager over the provider's seed, and the rate limiter.

#include <fstream>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tests/support/temp_dir.h"
#include "zarndb-lib/auth/api_key.h"
#include "zarndb-lib/auth/jwt.h"
#include "zarndb-lib/auth/provider.h"
#include "zarndb-lib/auth/rate_limiter.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/system/auth_records.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/server/build_app.h"

namespace zarndb::server {
namespace {

namespace SystemStore = system::SystemStore;

// Builds real apps over a data file in dir_ and checks the AppState that build() captures in
// state_ through the authenticate hook. A test that builds twice ends the first app's scope and
// resets state_ first, because the captured copy would otherwise outlive that app while the next
// one opens the same file.
class AuthWiringTest : public ::testing::Test {
 protected:
  // Builds the app in `mode`; the state the access layers were given lands
  // in state_.
  std::expected<BuiltApp, std::string> build(AuthMode mode) {
    AppOptions options;
    options.database_path = dir_ / "data.zarndb";
    options.auth = std::move(mode);
    options.shutdown = std::make_shared<ShutdownSignal>();
    // The hook captures a copy of the shared pointer, so what it writes is the same optional that
    // the tests read through state_. The middleware it returns passes a request on unchanged.
    auto seen = state_;
    options.access.authenticate = [seen](const AppState& state) -> http::Middleware {
      *seen = state;
      return [](http::Request& r, const http::Next& next) { return next(r); };
    };
    return build_app(io_.get_executor(), std::move(options));
  }

  // A read that fails is recorded as a test failure and also comes back as nullopt, so nullopt
  // means "no seed stored" only when the expectation held.
  std::optional<core::Bytes> seed_in(tree::TreeHandle tree) {
    auto v = SystemStore::read_config_value(tree, system::kJwtSigningKeyName);
    EXPECT_TRUE(v.has_value());
    return v ? *v : std::nullopt;
  }

  // The routes' manager signs what the provider's manager verifies.
  static void expect_one_key(const AppState& state) {
    // ASSERT leaves only this helper, not the calling test. It keeps the lines below from
    // dereferencing null pointers.
    ASSERT_TRUE(state.jwt_manager && state.auth_provider && state.rate_limiter);
    EXPECT_EQ(state.jwt_manager->seed_bytes(), state.auth_provider->jwt_manager().seed_bytes());
    auth::TokenClaims c;
    c.sub = std::string(auth::kRootUserId);
    c.iss = "zarndb";
    // Claims are in seconds while the clock gives milliseconds, hence the division. The 60 seconds
    // up to exp keep the token valid for the length of the check.
    c.iat = std::int64_t(core::now_ms() / 1000);
    c.exp = c.iat + 60;
    EXPECT_TRUE(state.auth_provider->jwt_manager().verify_token(state.jwt_manager->create_token(c).value()));
  }

  // Members are destroyed in reverse order, so the captured state goes first and the directory
  // with the data file last.
  zarndb::testing::TempDir dir_;
  boost::asio::io_context io_;
  std::shared_ptr<std::optional<AppState>> state_ = std::make_shared<std::optional<AppState>>();
};

TEST_F(AuthWiringTest, Disabled) {
  auto app = build(AuthDisabled{});
  ASSERT_TRUE(app.has_value()) << app.error();
  ASSERT_TRUE(state_->has_value());
  expect_one_key(**state_);
  EXPECT_FALSE((*state_)->auth_provider->is_enabled());
  EXPECT_FALSE(app->root_key.has_value());
  // Disabled mode still has a matching pair of token managers, but leaves no seed in the database.
  EXPECT_FALSE(seed_in(app->database->tree()).has_value());
}

TEST_F(AuthWiringTest, SelfKeepsItsSeedInTheServedDatabase) {
  // Declared outside the block so that the seed outlives the first app and can be compared after
  // the second start.
  std::optional<core::Bytes> first_seed;
  {
    auto app = build(AuthSelfStore{});
    ASSERT_TRUE(app.has_value()) << app.error();
    expect_one_key(**state_);
    EXPECT_TRUE((*state_)->auth_provider->is_enabled());
    EXPECT_FALSE(app->root_key.has_value());  // the start command makes it
    first_seed = seed_in(app->database->tree());
    ASSERT_TRUE(first_seed.has_value());
    const auto& s = (*state_)->jwt_manager->seed_bytes();
    EXPECT_EQ(*first_seed, core::Bytes(s.begin(), s.end()));
    state_->reset();
  }
  auto again = build(AuthSelfStore{});
  ASSERT_TRUE(again.has_value()) << again.error();
  // first_seed was asserted present, so a seed that is missing after the second start fails here
  // just as a changed one does.
  EXPECT_EQ(seed_in(again->database->tree()), first_seed);
}

TEST_F(AuthWiringTest, IdentityFileHandsBackItsRootKeyOnce) {
  // The test does not create the "id" directory, so the build has to cope with a missing parent.
  const auto identity = dir_ / "id/identity";
  {
    auto app = build(AuthIdentityFile{identity});
    ASSERT_TRUE(app.has_value()) << app.error();
    expect_one_key(**state_);
    ASSERT_TRUE(app->root_key.has_value());
    auto key_database = (*state_)->auth_provider->key_database();
    ASSERT_TRUE(key_database);
    EXPECT_NE(key_database, app->database);
    EXPECT_EQ(auth::find_api_key_by_plaintext(key_database->tree(), *app->root_key), true);
    // The served database holds neither keys nor a seed of its own.
    EXPECT_TRUE(SystemStore::list_api_key_records(app->database->tree()).value().empty());
    EXPECT_FALSE(seed_in(app->database->tree()).has_value());
    state_->reset();
  }
  auto again = build(AuthIdentityFile{identity});
  ASSERT_TRUE(again.has_value()) << again.error();
  // The second start finds the identity file already there and has no new root key to hand back.
  EXPECT_FALSE(again->root_key.has_value());
}

TEST_F(AuthWiringTest, AnIdentityFileThatIsNoDatabaseStopsTheStart) {
  const auto identity = dir_ / "identity";
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and
  // closed before build() opens the file.
  std::ofstream(identity) << "not a database";
  auto app = build(AuthIdentityFile{identity});
  ASSERT_FALSE(app.has_value());
  const std::string prefix =
      "Fatal: failed to create auth provider from identity file '" + identity.string() +
      "': Failed to open identity file: ";
  EXPECT_TRUE(app.error().starts_with(prefix)) << app.error();
}

TEST_F(AuthWiringTest, ACorruptSeedStopsTheStart) {
  {
    // Disabled mode stores no seed of its own, so the 31-byte value written below is the only one
    // the next start can find.
    auto app = build(AuthDisabled{});
    ASSERT_TRUE(app.has_value()) << app.error();
    ASSERT_TRUE(SystemStore::write_config_value(app->database->tree(), events::RequestContext::system(),
                                                system::kJwtSigningKeyName, core::Bytes(31, 1))
                    .has_value());
    state_->reset();
  }
  auto app = build(AuthSelfStore{});
  ASSERT_FALSE(app.has_value());
  EXPECT_TRUE(app.error().starts_with(auth::kSeedFatalPrefix)) << app.error();
}

}  // namespace
}  // namespace zarndb::server
