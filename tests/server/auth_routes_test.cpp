// The sign-in routes driven through the built application (self-contained
// auth): POST /auth/token, POST /auth/refresh, POST /auth/magic-link and
// GET /auth/magic-link/verify, with their replies, counters, log lines and
// single use under concurrency.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <cctype>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/server/app_fixture.h"
#include "zarndb-lib/auth/api_key.h"
#include "zarndb-lib/auth/jwt.h"
#include "zarndb-lib/auth/provider.h"
#include "zarndb-lib/auth/rate_limiter.h"
#include "zarndb-lib/engine/system/auth_records.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/system/user.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/metrics/metrics.h"
#include "zarndb-lib/server/routes/auth_routes.h"

namespace zarndb::server::testing {
namespace {

namespace SystemStore = system::SystemStore;
using Json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// These texts are compared in full, so a change of wording in a route has to be made here too. The
// first one answers malformed, unknown and wrong keys alike, so the reply does not tell a caller
// which part of the key failed.
constexpr std::string_view kKeyDidNotWork = "That API key didn't work. Please double-check it and try again.";
constexpr std::string_view kDeactivated = "Account deactivated. Contact your administrator.";
// The whole body, not just the message. Known and unknown addresses must both get exactly this
// text, or the reply would reveal which addresses have accounts.
constexpr std::string_view kAccepted = R"({"message":"If an account exists, a login link has been sent."})";
constexpr std::string_view kLinkUsed =
    "Magic link already used. Each link can only be used once — request a new one via POST /auth/magic-link";
constexpr std::string_view kLinkInvalid = "Invalid or expired magic link. Request a new one via POST /auth/magic-link";
// A C string rather than a string_view, because setenv and unsetenv need a null-terminated name.
constexpr const char* kLogLinksVar = "ZARNDB_LOG_MAGIC_LINKS";

// The result labels that exchange_counts reads. The refusal test checks that the labels other than
// the expected one stay still, so a label left out of this list would go unchecked.
const std::vector<std::string> kResults = {"invalid_key", "rate_limited", "error",    "not_found",
                                           "revoked",     "expired",      "inactive", "success"};

// The counter is read without reference to an application, so its starting value is not assumed to
// be zero. Tests read it before and after a request and compare the difference.
double exchanges(const std::string& result) {
  return metrics::counter_value("zarndb_auth_token_exchanges_total", {{"result", result}});
}

// Every label's value, to show which one an exchange moved.
std::map<std::string, double> exchange_counts() {
  std::map<std::string, double> out;
  for (const auto& r : kResults) out[r] = exchanges(r);
  return out;
}

std::string error_of(const http::Response& r) {
  // With exceptions switched off, broken JSON gives a discarded value that is not an object, so it
  // ends in the marker text instead of a throw. The size check also rejects an error body that
  // carries extra fields.
  auto j = Json::parse(body_text(r), nullptr, false);
  return j.is_object() && j.contains("error") && j.size() == 1 ? j["error"].get<std::string>() : "<not an error body>";
}

std::int64_t unix_ms(system::UtcTime t) {
  // Rounds down to whole milliseconds, the unit of an API key's expires_at, so a time of 250.9 ms
  // counts as 250.
  return std::chrono::floor<milliseconds>(t).time_since_epoch().count();
}

// A well-formed key text whose id part is `prefix` (16 hex digits).
std::string key_text_with_prefix(const std::string& prefix, char secret = 'a') {
  // The secret is one character repeated 64 times, so the text has the shape of a key without
  // belonging to one that was generated. That is enough to get past the format check and reach the
  // limiter and the record lookup.
  return "zarn_k_" + prefix + "_" + std::string(64, secret);
}

// An API key with a real hash; `record` is what the store holds.
struct Key {
  // What a client sends. The record beside it carries only the hash of this text, so a test that
  // wants to sign in has to keep both.
  std::string text;
  system::ApiKeyRecord record;
};

// Builds one application per test over its own temporary database, with key records kept in that
// same database. Tests send requests through the root handler and then read the store, limiter and
// token manager of the same application to check what a reply left behind. The clock override and
// the environment variable live outside the application, so they are reset around each test.
class AuthRoutesTest : public ::testing::Test {
 protected:
  // The variable is cleared first so that a value inherited from the shell running the tests
  // cannot change which log lines appear.
  void SetUp() override {
    ::unsetenv(kLogLinksVar);
    AppOptions options;
    options.database_path = dir_.file("data.zarndb");
    options.auth = AuthSelfStore{};
    options.shutdown = std::make_shared<ShutdownSignal>();
    auto app = build_app(io_.get_executor(), std::move(options));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the bodies can dereference
    // app_ without checking it. TearDown still runs, and resetting an empty optional does nothing.
    ASSERT_TRUE(app.has_value()) << app.error();
    app_ = std::move(*app);
  }
  void TearDown() override {
    // The clock is set through a free function, not through app_, so a pinned time would otherwise
    // carry over into the next test.
    routes::set_sign_in_clock({});
    ::unsetenv(kLogLinksVar);
    app_.reset();
  }

  // The application's own state, not a copy, so tests see the limiter entries and key records that
  // requests produce.
  const AppState& state() const { return app_->router.state; }
  storage::StorageEngine& engine() { return app_->database->engine(); }
  tree::TreeHandle tree() { return app_->database->tree(); }

  // Pins the routes' wall clock to `t`.
  static void pin_clock(system::UtcTime t) {
    // The time is captured by value, so each reading gives the same instant until the clock is
    // pinned again. Tests move time forward by pinning a later instant, never by sleeping.
    routes::set_sign_in_clock([t] { return t; });
  }

  // The remote address is a parameter because magic-link requests are limited per client: a test
  // that sends many of them must choose whether they share one. Passing nullopt as the content
  // type leaves the header out.
  static http::Request json_request(std::string method, std::string target, std::string body,
                                    std::string remote = "127.0.0.1",
                                    std::optional<std::string> content_type = std::string("application/json")) {
    http::Request r = make_request_target(std::move(method), target);
    if (content_type) r.headers.set("content-type", *content_type);
    const std::uint64_t size = body.size();
    std::vector<core::Bytes> pieces;
    // An empty body becomes no pieces at all rather than one empty piece, while the declared
    // length is still given, as 0.
    if (!body.empty()) pieces.emplace_back(body.begin(), body.end());
    r.body = std::make_unique<PiecesReader>(std::move(pieces), size);
    r.remote_address = std::move(remote);
    return r;
  }

  http::Response call(http::Request& request) { return run_task(app_->router.handler(request)); }
  http::Response post(const std::string& target, const std::string& body, const std::string& remote = "127.0.0.1") {
    // The request needs a name because call takes it by non-const reference; it stays alive here
    // until run_task has returned the reply.
    http::Request r = json_request("POST", target, body, remote);
    return call(r);
  }
  http::Response get(const std::string& target) {
    http::Request r = make_request_target("GET", target);
    return call(r);
  }

  // Runs the requests at once: one I/O thread, their blocking work on the pool.
  std::vector<http::Response> call_concurrently(std::vector<http::Request>& requests) {
    // A separate context, so that run() can be driven to its end here: it returns once the spawned
    // handlers have finished, and only then are the futures read. The requests vector must not
    // grow or go away meanwhile, since the handlers work on its elements.
    boost::asio::io_context io;
    std::vector<std::future<http::Response>> pending;
    for (auto& r : requests) pending.push_back(boost::asio::co_spawn(io, app_->router.handler(r), boost::asio::use_future));
    io.run();
    std::vector<http::Response> out;
    // Replies come out in the order of the requests, not of completion. An exception thrown in a
    // handler is rethrown here and fails the test.
    for (auto& f : pending) out.push_back(f.get());
    return out;
  }

  http::Response exchange(const std::string& key_text, bool include_refresh = false) {
    Json body = {{"api_key", key_text}};
    // The field is left out rather than sent as false, so ordinary exchanges also cover the
    // default.
    if (include_refresh) body["include_refresh"] = true;
    return post("/auth/token", body.dump());
  }

  void store_key(const system::ApiKeyRecord& record) {
    auto stored = state().auth_provider->store_api_key(record);
    // A failed ASSERT returns from this helper only, so the calling test carries on with the
    // failure recorded. ASSERT also requires the void return type.
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
  }

  // One Argon2 hash per key: tests reuse a key by rewriting its record.
  Key make_key(std::optional<system::Uuid> user_id, std::int64_t expires_at) {
    // The order matters: the key text is generated from the id, and the hash is taken over the
    // finished text. The nil user id makes a root key and no user id makes a share key, as the
    // subjects in the first test show.
    Key k;
    k.record.key_id = system::Uuid::new_v4();
    k.text = auth::generate_api_key(k.record.key_id);
    k.record.key_hash = auth::hash_api_key(k.text).value();
    k.record.user_id = user_id;
    k.record.created_at = system::utc_now();
    k.record.expires_at = expires_at;
    store_key(k.record);
    return k;
  }

  // A record whose hash is not a PHC string: fine wherever the hash is
  // never reached, and refused where it is.
  system::ApiKeyRecord unhashed_record(bool revoked) {
    system::ApiKeyRecord r;
    r.key_id = system::Uuid::new_v4();
    // The hash cannot be parsed, so a reply that depends on the secret can never be a success for
    // this record. The far expiry and nil user rule out the other reasons for a refusal.
    r.key_hash = "not a phc string";
    r.user_id = system::Uuid::nil();
    r.created_at = system::utc_now();
    r.is_revoked = revoked;
    r.expires_at = std::numeric_limits<std::int64_t>::max();
    store_key(r);
    return r;
  }

  system::User make_user(const std::string& name, std::optional<std::string> email, bool active = true) {
    system::User u = system::User::make(name, std::move(email));
    u.is_active = active;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The active flag has to be set before this point, since the store receives the user as it
    // stands now.
    EXPECT_TRUE(SystemStore::store_user(tree(), events::RequestContext::system(), u.user_id.to_string(), u));
    return u;
  }

  auth::TokenClaims claims_of(const std::string& token) {
    // Verifies as of time 0 instead of the present, so a token issued under a pinned clock, or one
    // whose lifetime is 0 seconds, can still be read. The tests check the expiry themselves from
    // exp and iat.
    auto claims = state().jwt_manager->verify_token_at(token, 0);
    EXPECT_TRUE(claims.has_value()) << claims.error();
    // On a failed verification the test goes on with default claims, so later comparisons report
    // mismatches instead of an exception.
    return claims.value_or(auth::TokenClaims{});
  }

  // Requests a link with the link line switched on; the code from that line.
  std::string request_code(const std::string& email, const std::string& remote = "127.0.0.1") {
    ::setenv(kLogLinksVar, "1", 1);
    // The capture has to exist before the request is sent, or the line carrying the link would be
    // missed. The variable stays set after this helper returns, until TearDown clears it.
    logging::Capture capture;
    http::Response r = post("/auth/magic-link", Json{{"email", email}}.dump(), remote);
    EXPECT_EQ(r.status, 200);
    std::string url;
    for (const auto& rec : capture.records()) {
      if (rec.message.starts_with("Magic link generated (ZARNDB_LOG_MAGIC_LINKS enabled")) url = rec.get("magic_link_url");
    }
    const std::string prefix = "/auth/magic-link/verify?code=";
    EXPECT_TRUE(url.starts_with(prefix)) << url;
    // The min keeps substr from throwing when no link was logged and url is empty; the result is
    // then an empty code. Normally the 29 characters of the prefix are cut off and the 64 hex
    // digits remain.
    return url.substr(std::min(url.size(), prefix.size()));
  }

  // Counts used links as well as open ones, because verifying a link marks its record and does not
  // remove it. Tests therefore compare with an earlier count.
  std::size_t stored_links() { return SystemStore::list_names(tree(), system::kMagicLinksDir).value().size(); }

  // The declaration order matters: members are destroyed in reverse, so app_ goes before the
  // io_context whose executor it was given and before the directory that holds its database file.
  zarndb::testing::TempDir dir_;
  boost::asio::io_context io_;
  std::optional<BuiltApp> app_;
};

// ---------------------------------------------------------------------------
// POST /auth/token
// ---------------------------------------------------------------------------

TEST_F(AuthRoutesTest, ExchangeIssuesABoundedTokenForTheKeysSubject) {
  const system::User user = make_user("alice", std::nullopt);
  // Whole seconds, so that iat, which is in seconds, equals the pinned time exactly and the
  // lifetimes below come out without a rounding remainder.
  const auto now = std::chrono::floor<seconds>(system::utc_now());
  pin_clock(now);
  Key key = make_key(user.user_id, std::numeric_limits<std::int64_t>::max());

  struct Case {
    std::string name;
    std::optional<system::Uuid> user_id;
    std::int64_t expires_at;
    std::string sub;
    std::int64_t expires_in;
  };
  const std::int64_t now_ms = unix_ms(now);
  const system::Uuid missing_user = system::Uuid::new_v4();
  // The lifetime is the key's remaining time in whole seconds, capped at seven days, which is
  // 604800. Ten days would be 864000 and is cut to the cap, three days give 259200, and 999 ms
  // round down to 0 yet still yield a token. The last row shows that a key whose user record is
  // absent still signs in under that user's id.
  const std::vector<Case> cases = {
      {"largest expiry", user.user_id, std::numeric_limits<std::int64_t>::max(), user.user_id.to_string(), 604800},
      {"ten days left", user.user_id, now_ms + 10 * 86'400'000LL, user.user_id.to_string(), 604800},
      {"three days left", user.user_id, now_ms + 3 * 86'400'000LL, user.user_id.to_string(), 259200},
      {"under a second left", user.user_id, now_ms + 999, user.user_id.to_string(), 0},
      {"root key", system::Uuid::nil(), now_ms + 3'600'000, std::string(auth::kRootUserId), 3600},
      {"share key", std::nullopt, now_ms + 3'600'000, "share:" + key.record.key_id.to_string(), 3600},
      {"user record deleted", missing_user, now_ms + 3'600'000, missing_user.to_string(), 3600},
  };
  // Every row sends the same key, so each one spends an attempt on its prefix. The limiter refuses
  // the thirty-first, which bounds how far this table can grow.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    key.record.user_id = c.user_id;
    key.record.expires_at = c.expires_at;
    // Storing under the same key id replaces the record, so the same key text now meets the new
    // user and expiry without another costly hash.
    store_key(key.record);
    const double before = exchanges("success");

    http::Response r = exchange(key.text);
    ASSERT_EQ(r.status, 200) << body_text(r);
    EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
    EXPECT_EQ(exchanges("success"), before + 1);
    Json body = Json::parse(body_text(r));
    // Exactly token and expires_in: a refresh token must not appear unless the request asked for
    // one.
    EXPECT_EQ(body.size(), 2u) << body.dump();
    EXPECT_EQ(body["expires_in"], c.expires_in);

    auth::TokenClaims claims = claims_of(body["token"].get<std::string>());
    EXPECT_EQ(claims.sub, c.sub);
    EXPECT_EQ(claims.iss, "zarndb");
    EXPECT_EQ(claims.iat, unix_ms(now) / 1000);
    // The lifetime signed into the token must agree with the one reported in the body, or clients
    // would renew at the wrong time.
    EXPECT_EQ(claims.exp - claims.iat, c.expires_in);
    EXPECT_EQ(claims.key_id, key.record.key_id.to_string());
    EXPECT_FALSE(claims.scope.has_value());
    EXPECT_FALSE(claims.permissions.has_value());
  }
}

// Walks one exchange through each refusal and checks that it moves its own counter and no other.
// The rows also fix the precedence of the checks, since several keys have more than one thing
// wrong with them.
TEST_F(AuthRoutesTest, ExchangeRefusalsAnswerAndCountOneResultEach) {
  // The extra 250 ms puts the time inside a second. A key expiring 1 ms later falls in the same
  // second, so a comparison in whole seconds could not tell the expired row from the last one, but
  // a comparison in milliseconds can.
  const auto now = std::chrono::floor<seconds>(system::utc_now()) + milliseconds(250);
  pin_clock(now);
  const system::User active = make_user("bob", std::nullopt);
  const system::User inactive = make_user("carol", std::nullopt, false);
  Key key = make_key(active.user_id, std::numeric_limits<std::int64_t>::max());
  // The revoked record also has an unusable hash. Its row expects the revoked message, which shows
  // that revocation is decided before the secret is looked at.
  const system::ApiKeyRecord revoked = unhashed_record(true);
  const system::ApiKeyRecord unhashed = unhashed_record(false);
  const std::string revoked_prefix = revoked.key_id.simple().substr(0, 16);
  const std::string unhashed_prefix = unhashed.key_id.simple().substr(0, 16);
  std::string wrong_secret = key.text;
  // Changes only the last character of the secret, and always to a different one. The prefix stays
  // intact, so the record is found and the hash comparison is what fails.
  wrong_secret.back() = wrong_secret.back() == '0' ? '1' : '0';

  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string text;
    int status;
    std::string message;
    std::string result;
  };
  // The rows must run in this order, because the setups rewrite one shared key record. The two
  // expiry rows mark the boundary: a key is refused when expires_at equals the current millisecond
  // and accepted when it is one higher. The deactivated row uses the accepted expiry, so the user
  // is the only reason left for its refusal.
  const std::vector<Case> cases = {
      {"not a key at all", [] {}, "abc", 401, std::string(kKeyDidNotWork), "invalid_key"},
      {"no record for the prefix", [] {}, key_text_with_prefix("0123456789abcdef"), 401, std::string(kKeyDidNotWork),
       "not_found"},
      {"revoked, whatever the secret", [] {}, key_text_with_prefix(revoked_prefix, 'f'), 401,
       "This API key has been revoked. Please contact an administrator for a new one.", "revoked"},
      {"stored hash is no PHC string", [] {}, key_text_with_prefix(unhashed_prefix), 401, std::string(kKeyDidNotWork),
       "invalid_key"},
      {"wrong secret part", [] {}, wrong_secret, 401, std::string(kKeyDidNotWork), "invalid_key"},
      {"expired at the very millisecond",
       [&] {
         key.record.expires_at = unix_ms(now);
         store_key(key.record);
       },
       key.text, 401, "This API key has expired. Please create a new one.", "expired"},
      {"user deactivated",
       [&] {
         key.record.expires_at = unix_ms(now) + 1;
         key.record.user_id = inactive.user_id;
         store_key(key.record);
       },
       key.text, 401, std::string(kDeactivated), "inactive"},
      {"one millisecond before expiry",
       [&] {
         key.record.expires_at = unix_ms(now) + 1;
         key.record.user_id = active.user_id;
         store_key(key.record);
       },
       key.text, 200, "", "success"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs before the counters are read, so that nothing done while preparing the record can count
    // towards the exchange.
    c.setup();
    const auto before = exchange_counts();
    http::Response r = exchange(c.text);
    EXPECT_EQ(r.status, c.status) << body_text(r);
    if (c.status != 200) {
      EXPECT_EQ(error_of(r), c.message);
    }
    EXPECT_FALSE(r.headers.has("retry-after"));
    const auto after = exchange_counts();
    for (const auto& result : kResults) {
      // Checks every label in the list, so a request counted under two results fails as surely as
      // one counted under the wrong result.
      EXPECT_EQ(after.at(result) - before.at(result), result == c.result ? 1 : 0) << result;
    }
  }
}

// A body that cannot be read is answered before any exchange result is counted. The status tells
// the cases apart: 415 for the wrong content type, 400 for text that is not JSON, and 422 for JSON
// that does not fit the expected fields, including a field given twice.
TEST_F(AuthRoutesTest, UnreadableBodiesNeverReachTheExchange) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> content_type;
    int status;
  };
  const std::vector<Case> cases = {
      {"no JSON content type", R"({"api_key":"abc"})", std::string("text/plain"), 415},
      {"api_key missing", R"({"include_refresh":true})", std::string("application/json"), 422},
      {"include_refresh null", R"({"api_key":"abc","include_refresh":null})", std::string("application/json"), 422},
      {"api_key given twice", R"({"api_key":"abc","api_key":"abd"})", std::string("application/json"), 422},
      {"not JSON", "{", std::string("application/json"), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = exchange_counts();
    http::Request req = json_request("POST", "/auth/token", c.body, "127.0.0.1", c.content_type);
    http::Response r = call(req);
    EXPECT_EQ(r.status, c.status) << body_text(r);
    // Compares the whole map, so a movement of any listed label fails the test.
    EXPECT_EQ(exchange_counts(), before);
  }
}

TEST_F(AuthRoutesTest, ThirtyFirstAttemptOnAPrefixIsRateLimitedWhileOthersPass) {
  const std::string prefix = "00112233445566ff";
  // Taken as a baseline because the point is that a malformed key adds no entry. Otherwise
  // arbitrary junk texts could make the limiter's table grow.
  const std::size_t keys_before = state().rate_limiter->key_count();
  // Malformed texts leave nothing in the limiter.
  EXPECT_EQ(exchange("abc").status, 401);
  EXPECT_EQ(state().rate_limiter->key_count(), keys_before);

  for (int i = 0; i < 30; ++i) {
    // The secret changes from one attempt to the next while the prefix stays the same, which shows
    // that attempts are counted by prefix. If the whole text were counted, guessing secrets would
    // never reach the limit.
    http::Response r = exchange(key_text_with_prefix(prefix, "0123456789abcdef"[i % 16]));
    ASSERT_EQ(r.status, 401) << i;
  }
  const double limited = exchanges("rate_limited");
  http::Response refused = exchange(key_text_with_prefix(prefix, 'e'));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(error_of(refused), "Too many authentication attempts for this key. Wait a moment and retry.");
  EXPECT_FALSE(refused.headers.has("retry-after"));
  EXPECT_EQ(exchanges("rate_limited"), limited + 1);

  // A different prefix still gets the ordinary 401 for an unknown key, so exhausting one key's
  // attempts does not lock out the others.
  http::Response other = exchange(key_text_with_prefix("ffeeddccbbaa9988"));
  EXPECT_EQ(other.status, 401);
  EXPECT_EQ(error_of(other), kKeyDidNotWork);
}

// The limiter is shared with the magic-link route: an "address" that looks
// like a token key must not spend that key's attempts.
TEST_F(AuthRoutesTest, MagicLinkAddressesCannotSpendAKeysAttempts) {
  const std::string prefix = "aabbccddeeff0011";
  // Each request comes from a different client, so the per-client limit stays out of play and only
  // the address uses up its thirty requests.
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(post("/auth/magic-link", Json{{"email", "token:" + prefix}}.dump(), "127.0.1." + std::to_string(i))
                  .status,
              200);
  }
  // Confirms that the address really is exhausted. Without this, the 401 below would prove nothing
  // about the two budgets being separate.
  EXPECT_EQ(post("/auth/magic-link", Json{{"email", "token:" + prefix}}.dump(), "127.0.2.1").status, 429);
  http::Response r = exchange(key_text_with_prefix(prefix));
  EXPECT_EQ(r.status, 401) << body_text(r);
}

// Stands in for a key store that is down: its store operations return the same error, whose text
// the test then looks for in the log. The token manager does work, so the failed lookup is the
// only fault being exercised.
class FailingProvider final : public auth::AuthProvider {
 public:
  auth::ProviderResult<std::optional<system::ApiKeyRecord>> find_api_key_by_prefix(std::string_view) const override {
    return std::unexpected(auth::AuthProviderError::other("key store unavailable"));
  }
  const auth::JwtManager& jwt_manager() const override { return manager_; }
  auth::ProviderResult<void> store_user_api_key(const system::ApiKeyRecord&) const override { return fail(); }
  auth::ProviderResult<void> store_api_key(const system::ApiKeyRecord&) const override { return fail(); }
  auth::ProviderResult<std::vector<system::ApiKeyRecord>> list_api_keys() const override {
    return std::unexpected(auth::AuthProviderError::other("key store unavailable"));
  }
  auth::ProviderResult<bool> revoke_api_key(const system::Uuid&) const override {
    return std::unexpected(auth::AuthProviderError::other("key store unavailable"));
  }
  bool is_enabled() const override { return true; }
  auth::ProviderResult<std::optional<system::ApiKeyRecord>> get_api_key(const system::Uuid&) const override {
    return std::unexpected(auth::AuthProviderError::other("key store unavailable"));
  }
  std::shared_ptr<database::Database> key_database() const override { return nullptr; }

 private:
  static auth::ProviderResult<void> fail() {
    return std::unexpected(auth::AuthProviderError::other("key store unavailable"));
  }
  auth::JwtManager manager_ = auth::JwtManager::generate();
};

TEST_F(AuthRoutesTest, FailedLookupsAreServerErrorsNeverPasses) {
  // The key lookup, through a provider that fails.
  {
    // A copy of the state, so that swapping the provider leaves the fixture's application
    // untouched for the second half of this test.
    AppState failing = state();
    failing.auth_provider = std::make_shared<FailingProvider>();
    // Wraps the route handler directly around the altered state. The application's router is
    // already built on the working provider and could not be used here.
    http::Handler handler = route_handler(built(&routes::auth_token_handler), failing);
    logging::Capture capture;
    const double errors = exchanges("error");
    http::Request req = json_request("POST", "/auth/token", Json{{"api_key", key_text_with_prefix("1234567890abcdef")}}.dump());
    http::Response r = run_task(handler(req));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(error_of(r), "Something went wrong on our end. Please try again in a moment.");
    EXPECT_EQ(exchanges("error"), errors + 1);
    // The cause goes to the log only; the client gets the general text checked above.
    EXPECT_TRUE(capture.contains("Failed to look up API key: key store unavailable"));
  }
  // The key's user, whose record cannot be read: unknown is not active.
  {
    // The user is stored as inactive and the record is then overwritten with a lone brace, which
    // is not valid JSON. If a read failure were treated like an absent user, this exchange would
    // succeed, because a key whose user record is missing does get a token.
    const system::User user = make_user("dave", std::nullopt, false);
    Key key = make_key(user.user_id, std::numeric_limits<std::int64_t>::max());
    const std::string path = std::string(system::kUsersDir) + "/" + user.user_id.to_string();
    ASSERT_TRUE(SystemStore::write_raw(tree(), events::RequestContext::system(), path, core::as_bytes(std::string_view("{")),
                                       "application/json"));
    const double errors = exchanges("error");
    const double successes = exchanges("success");
    http::Response r = exchange(key.text);
    EXPECT_EQ(r.status, 500) << body_text(r);
    EXPECT_EQ(error_of(r), "Something went wrong on our end. Please try again in a moment.");
    EXPECT_EQ(exchanges("error"), errors + 1);
    EXPECT_EQ(exchanges("success"), successes);
  }
}

// With authentication switched off, even a well-formed key is refused. It counts as invalid_key,
// not as not_found, which is what an unknown prefix gives when authentication is on.
TEST_F(AuthRoutesTest, DisabledAuthRefusesEveryKey) {
  // A second application with its own directory, next to the fixture's. The directory and the
  // io_context are declared before app so that they outlive it.
  zarndb::testing::TempDir dir;
  AppOptions options;
  options.database_path = dir.file("data.zarndb");
  options.auth = AuthDisabled{};
  options.shutdown = std::make_shared<ShutdownSignal>();
  boost::asio::io_context io;
  auto app = build_app(io.get_executor(), std::move(options));
  ASSERT_TRUE(app.has_value()) << app.error();
  const double invalid = exchanges("invalid_key");
  http::Request req = json_request("POST", "/auth/token", Json{{"api_key", key_text_with_prefix("0000000000000000")}}.dump());
  http::Response r = run_task(app->router.handler(req));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(error_of(r), kKeyDidNotWork);
  EXPECT_EQ(exchanges("invalid_key"), invalid + 1);
}

// Key records live in the identity database there, not in the served one:
// the exchange finds them through the provider.
TEST_F(AuthRoutesTest, IdentityFileRootKeyGivesARootToken) {
  zarndb::testing::TempDir dir;
  AppOptions options;
  options.database_path = dir.file("data.zarndb");
  options.auth = AuthIdentityFile{dir.file("identity.zarndb")};
  options.shutdown = std::make_shared<ShutdownSignal>();
  boost::asio::io_context io;
  auto app = build_app(io.get_executor(), std::move(options));
  ASSERT_TRUE(app.has_value()) << app.error();
  ASSERT_TRUE(app->root_key.has_value());
  // Makes sure that the served database has no key records, so the success below can only come
  // from the identity database.
  EXPECT_TRUE(SystemStore::list_names(app->database->tree(), system::kApiKeysDir).value().empty());

  http::Request req = json_request("POST", "/auth/token", Json{{"api_key", *app->root_key}}.dump());
  http::Response r = run_task(app->router.handler(req));
  ASSERT_EQ(r.status, 200) << body_text(r);
  // Uses this application's own token manager, not the fixture's, and the ordinary check against
  // the present time, since no clock is pinned in this test.
  auto claims = app->router.state.jwt_manager->verify_token(Json::parse(body_text(r))["token"].get<std::string>());
  ASSERT_TRUE(claims.has_value()) << claims.error();
  EXPECT_EQ(claims->sub, auth::kRootUserId);
}

// ---------------------------------------------------------------------------
// Refresh tokens
// ---------------------------------------------------------------------------

TEST_F(AuthRoutesTest, RefreshRotatesOnceAndRefusesReplays) {
  const system::User user = make_user("erin", std::nullopt);
  Key key = make_key(user.user_id, std::numeric_limits<std::int64_t>::max());

  // The second argument asks for a refresh token; the rest of the test follows that token through
  // one rotation, a replay and the revocation of its key.
  http::Response first = exchange(key.text, true);
  ASSERT_EQ(first.status, 200) << body_text(first);
  const std::string first_body = body_text(first);
  // Matches the complete body, which fixes the order of the fields and the absence of others,
  // besides the form of the refresh token.
  EXPECT_TRUE(std::regex_match(first_body, std::regex(R"(\{"expires_in":604800,"refresh_token":"zarn_r_[0-9a-f]{64}","token":"[^"]+"\})")))
      << first_body;
  Json issued = Json::parse(first_body);
  const auth::TokenClaims signed_in = claims_of(issued["token"].get<std::string>());
  const std::string refresh = issued["refresh_token"].get<std::string>();

  // The record is found under the SHA-256 of the token text, so a lookup needs the exact token.
  auto record = SystemStore::load_refresh_token(tree(), auth::sha256_hex(refresh)).value();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->user_subject, signed_in.sub);
  EXPECT_EQ(record->key_id, signed_in.key_id);
  EXPECT_FALSE(record->is_revoked);
  // 2,592,000 seconds are 30 days, against 7 days for the access token issued with it.
  EXPECT_EQ(record->expires_at - record->created_at, seconds(2'592'000));

  http::Response rotated = post("/auth/refresh", Json{{"refresh_token", refresh}}.dump());
  ASSERT_EQ(rotated.status, 200) << body_text(rotated);
  EXPECT_TRUE(std::regex_match(body_text(rotated),
                               std::regex(R"(\{"expires_in":604800,"refresh_token":"zarn_r_[0-9a-f]{64}","token":"[^"]+"\})")));
  Json next = Json::parse(body_text(rotated));
  EXPECT_NE(next["refresh_token"], refresh);
  const auth::TokenClaims refreshed = claims_of(next["token"].get<std::string>());
  EXPECT_EQ(refreshed.sub, signed_in.sub);
  EXPECT_EQ(refreshed.key_id, signed_in.key_id);
  EXPECT_EQ(refreshed.exp - refreshed.iat, 604800);
  // The old record is kept and marked rather than deleted. That is how the replay below can be
  // answered as revoked instead of unknown.
  EXPECT_TRUE(SystemStore::load_refresh_token(tree(), auth::sha256_hex(refresh)).value()->is_revoked);

  http::Response replay = post("/auth/refresh", Json{{"refresh_token", refresh}}.dump());
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(error_of(replay), "Refresh token has been revoked. Re-authenticate via POST /auth/token");

  // An empty text, a trailing space and an unknown token all count as not found. The text is
  // neither trimmed nor matched loosely before the lookup.
  for (const std::string& text : {std::string(), refresh + " ", std::string("zarn_r_nothing")}) {
    http::Response r = post("/auth/refresh", Json{{"refresh_token", text}}.dump());
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(error_of(r), "Invalid refresh token: no matching token found. Re-authenticate via POST /auth/token");
  }
  EXPECT_EQ(post("/auth/refresh", R"({"token":"x"})").status, 422);

  // Revoking the issuing key ends its refresh tokens.
  key.record.is_revoked = true;
  // The refresh token sent next was issued by the rotation and has never been used, so the refusal
  // can only come from the state of its key. This is why a refresh has to look at the key record
  // again.
  store_key(key.record);
  http::Response after_revoke = post("/auth/refresh", Json{{"refresh_token", next["refresh_token"]}}.dump());
  EXPECT_EQ(after_revoke.status, 401);
  EXPECT_EQ(error_of(after_revoke), "API key has been revoked. Re-authenticate via POST /auth/token");
}

TEST_F(AuthRoutesTest, SimultaneousRefreshesOfOneTokenYieldOneSuccess) {
  // The nil user makes this a root key, so no user record has to be created for the test.
  Key key = make_key(system::Uuid::nil(), std::numeric_limits<std::int64_t>::max());
  http::Response first = exchange(key.text, true);
  ASSERT_EQ(first.status, 200);
  const std::string refresh = Json::parse(body_text(first))["refresh_token"].get<std::string>();

  // Filled completely before the requests start, because growing the vector would move elements
  // that running handlers still refer to.
  std::vector<http::Request> requests;
  for (int i = 0; i < 16; ++i) {
    requests.push_back(json_request("POST", "/auth/refresh", Json{{"refresh_token", refresh}}.dump()));
  }
  int ok = 0;
  for (const http::Response& r : call_concurrently(requests)) {
    if (r.status == 200) {
      ++ok;
    } else {
      // The fifteen losers must be told that the token is revoked. Another message or a server
      // error would mean that they met a half-finished rotation.
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(error_of(r), "Refresh token has been revoked. Re-authenticate via POST /auth/token");
    }
  }
  EXPECT_EQ(ok, 1);
}

// ---------------------------------------------------------------------------
// Magic links
// ---------------------------------------------------------------------------

TEST_F(AuthRoutesTest, MagicLinkSignsAKnownUserInOnce) {
  const system::User user = make_user("frank", std::string("frank@example.com"));
  const std::string code = request_code("frank@example.com");
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{64}"))) << code;

  // The code itself appears only in the link; the store is addressed by its hash.
  const std::string hash = auth::sha256_hex(code);
  auto record = SystemStore::load_magic_link(tree(), hash).value();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->code_hash, hash);
  EXPECT_EQ(record->email, "frank@example.com");
  EXPECT_FALSE(record->is_used);
  EXPECT_EQ(record->expires_at - record->created_at, seconds(600));
  const core::Bytes raw =
      SystemStore::read_raw(tree(), std::string(system::kMagicLinksDir) + "/" + hash).value().value();
  // Searches the raw stored bytes, so the code would be found in whatever field it was written.
  // Someone who can read the database cannot take a usable link from it.
  EXPECT_EQ(std::string(raw.begin(), raw.end()).find(code), std::string::npos);

  http::Response r = get("/auth/magic-link/verify?code=" + code);
  ASSERT_EQ(r.status, 200) << body_text(r);
  EXPECT_TRUE(std::regex_match(body_text(r), std::regex(R"(\{"expires_in":604800,"token":"[^"]+"\})"))) << body_text(r);
  const auth::TokenClaims claims = claims_of(Json::parse(body_text(r))["token"].get<std::string>());
  EXPECT_EQ(claims.sub, user.user_id.to_string());
  EXPECT_EQ(claims.iss, "zarndb");
  EXPECT_EQ(claims.exp - claims.iat, 604800);
  // No API key took part in this sign-in, so the token names none, unlike a token from the
  // exchange route.
  EXPECT_FALSE(claims.key_id.has_value());
  EXPECT_FALSE(claims.scope.has_value());
  EXPECT_FALSE(claims.permissions.has_value());

  http::Response again = get("/auth/magic-link/verify?code=" + code);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(error_of(again), kLinkUsed);
  // A used link stays in the store with its flag set, which lets a second visit be answered as
  // used rather than invalid.
  EXPECT_TRUE(SystemStore::load_magic_link(tree(), hash).value()->is_used);
}

TEST_F(AuthRoutesTest, MagicLinkForAnUnknownAddressLooksTheSameUntilVerified) {
  make_user("grace", std::string("grace@example.com"));
  const std::size_t before = stored_links();
  http::Response known = post("/auth/magic-link", Json{{"email", "grace@example.com"}}.dump());
  http::Response unknown = post("/auth/magic-link", Json{{"email", "nobody@example.com"}}.dump());
  EXPECT_EQ(known.status, 200);
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(body_text(known), kAccepted);
  EXPECT_EQ(body_text(unknown), kAccepted);
  // A link is stored for the unknown address too, so both requests do the same work and the
  // absence of a user shows only at verification.
  EXPECT_EQ(stored_links(), before + 2);

  const std::string code = request_code("nobody@example.com");
  logging::Capture capture;
  http::Response r = get("/auth/magic-link/verify?code=" + code);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(error_of(r),
            "No user account exists for this email address. Contact your administrator to create an account");
  EXPECT_TRUE(capture.contains("Magic link verified for 'nobody@example.com' but no user record found"));
  // The refused verification has already consumed the link, so creating the account afterwards
  // does not bring this code back to life.
  EXPECT_EQ(error_of(get("/auth/magic-link/verify?code=" + code)), kLinkUsed);
}

// The link is marked as used even though the sign-in is refused, so reactivating the user later
// requires a new link.
TEST_F(AuthRoutesTest, MagicLinkForADeactivatedUserIsUsedUp) {
  make_user("heidi", std::string("heidi@example.com"), false);
  const std::string code = request_code("heidi@example.com");
  http::Response r = get("/auth/magic-link/verify?code=" + code);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(error_of(r), kDeactivated);
  EXPECT_EQ(error_of(get("/auth/magic-link/verify?code=" + code)), kLinkUsed);
}

TEST_F(AuthRoutesTest, MagicLinkExpiresJustAfterSixHundredSeconds) {
  make_user("ivan", std::string("ivan@example.com"));
  const system::UtcTime made = system::utc_now();
  // Both links are created at the same pinned instant, so they differ only in the moment at which
  // they are verified.
  pin_clock(made);
  const std::string on_time = request_code("ivan@example.com");
  const std::string late = request_code("ivan@example.com");

  pin_clock(made + seconds(600));
  EXPECT_EQ(get("/auth/magic-link/verify?code=" + on_time).status, 200);

  // The limit is inclusive: a link works at exactly 600 seconds and fails one nanosecond later.
  // The comparison must therefore keep the full precision of the time, as rounding to milliseconds
  // would let this one through.
  pin_clock(made + seconds(600) + nanoseconds(1));
  http::Response r = get("/auth/magic-link/verify?code=" + late);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(error_of(r), "Magic link expired. Request a new one via POST /auth/magic-link");
  // Expiry is reported without marking the link, so a repeated visit still gets the expired
  // message and not the one about a used link.
  EXPECT_FALSE(SystemStore::load_magic_link(tree(), auth::sha256_hex(late)).value()->is_used);
}

TEST_F(AuthRoutesTest, OnlyTheExactCodeFindsItsLink) {
  make_user("judy", std::string("judy@example.com"));
  const std::string code = request_code("judy@example.com");
  std::string upper = code;
  // The cast to unsigned char is required by toupper, whose behaviour is undefined for negative
  // values other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Near misses that must not match: upper case, a trailing space once %20 is decoded, the hash
  // under which the link is stored, and an empty code. The hash fails because it is hashed again
  // before the lookup, so knowing a record's name is not enough to sign in.
  for (const std::string& query : {"code=" + upper, "code=" + code + "%20", "code=" + auth::sha256_hex(code), std::string("code=")}) {
    SCOPED_TRACE(query);
    http::Response r = get("/auth/magic-link/verify?" + query);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(error_of(r), kLinkInvalid);
  }

  // An absent code is a malformed request and gives 400, whereas the empty code above is a value
  // that finds nothing and gives 401.
  http::Response missing = get("/auth/magic-link/verify?other=1");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(body_text(missing), "Failed to deserialize query string: missing field `code`");
  http::Response twice = get("/auth/magic-link/verify?code=" + code + "&code=" + code);
  EXPECT_EQ(twice.status, 400);
  EXPECT_TRUE(body_text(twice).starts_with("Failed to deserialize query string: ")) << body_text(twice);
  // None of the refusals consumed the link.
  EXPECT_EQ(get("/auth/magic-link/verify?code=" + code).status, 200);
}

TEST_F(AuthRoutesTest, SimultaneousVerificationsOfOneCodeYieldOneToken) {
  make_user("mallory", std::string("mallory@example.com"));
  // A few rounds, each with a fresh code: a race shows in most rounds.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // A new code each round, because the previous one has been used up by its winner.
    const std::string code = request_code("mallory@example.com");
    std::vector<http::Request> requests;
    for (int i = 0; i < 16; ++i) requests.push_back(make_request_target("GET", "/auth/magic-link/verify?code=" + code));
    int ok = 0;
    for (const http::Response& r : call_concurrently(requests)) {
      if (r.status == 200) {
        ++ok;
      } else {
        EXPECT_EQ(r.status, 401);
        // Losing requests must see the link as already used, which shows that they read the
        // winner's finished update.
        EXPECT_EQ(error_of(r), kLinkUsed);
      }
    }
    EXPECT_EQ(ok, 1);
  }
}

TEST_F(AuthRoutesTest, TheLinkIsLoggedOnlyWhenTheOperatorAsks) {
  struct Case {
    std::string name;
    std::optional<std::string> value;
    bool url_logged;
  };
  // What counts is that the variable is set to valid UTF-8, not what it says: an empty value and
  // "0" both switch the link on. The byte 0xff cannot occur in UTF-8, so that value is treated as
  // if the variable were unset.
  const std::vector<Case> cases = {
      {"unset", std::nullopt, false},
      {"empty", std::string(), true},
      {"zero", std::string("0"), true},
      {"not UTF-8", std::string("\xff"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) {
      ::setenv(kLogLinksVar, c.value->c_str(), 1);
    } else {
      ::unsetenv(kLogLinksVar);
    }
    EXPECT_EQ(routes::magic_link_logging_enabled(), c.url_logged);
    logging::Capture capture;
    // The case name completes the remote address only to give each row its own client for the
    // limiter; it does not have to be a valid IP address.
    ASSERT_EQ(post("/auth/magic-link", Json{{"email", "oscar@example.com"}}.dump(), "127.0.3." + c.name).status, 200);
    int lines = 0;
    for (const auto& rec : capture.records()) {
      if (!rec.message.starts_with("Magic link generated")) continue;
      ++lines;
      EXPECT_EQ(rec.level, logging::Level::Debug);
      EXPECT_EQ(rec.target, "zarndb::server::routes");
      EXPECT_EQ(rec.get("email"), "oscar@example.com");
      if (c.url_logged) {
        EXPECT_EQ(rec.message, "Magic link generated (ZARNDB_LOG_MAGIC_LINKS enabled — dev only)");
        EXPECT_TRUE(std::regex_match(rec.get("magic_link_url"), std::regex(R"(/auth/magic-link/verify\?code=[0-9a-f]{64})")));
      } else {
        EXPECT_EQ(rec.message, "Magic link generated (URL not logged; set ZARNDB_LOG_MAGIC_LINKS=1 to log)");
        // The address is the only field, so the link cannot slip out under some other field name.
        EXPECT_EQ(rec.fields.size(), 1u);
      }
    }
    EXPECT_EQ(lines, 1);
  }
}

TEST_F(AuthRoutesTest, MagicLinkRequestsAreLimitedPerAddressAndPerClient) {
  const std::regex refusal(R"(Rate limit exceeded\. Retry after (\d+) seconds\.)");
  // The retry time depends on the moment of the request, so only its range of 1 to 60 seconds is
  // checked. The message is held in a named string because the match results point into it.
  auto expect_refused = [&](const http::Response& r) {
    EXPECT_EQ(r.status, 429);
    std::smatch m;
    const std::string message = error_of(r);
    ASSERT_TRUE(std::regex_match(message, m, refusal)) << message;
    const int retry = std::stoi(m[1]);
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, 60);
  };

  // Per address, whichever client asks.
  for (int i = 0; i < 30; ++i) {
    // Thirty different clients ask for one address, so no client comes near its own limit and the
    // refusal below is due to the address.
    ASSERT_EQ(post("/auth/magic-link", Json{{"email", "peggy@example.com"}}.dump(), "127.0.4." + std::to_string(i)).status,
              200);
  }
  std::size_t links = stored_links();
  double hits = metrics::counter_value("zarndb_auth_rate_limit_hits_total");
  expect_refused(post("/auth/magic-link", Json{{"email", "peggy@example.com"}}.dump(), "127.0.5.1"));
  EXPECT_EQ(metrics::counter_value("zarndb_auth_rate_limit_hits_total"), hits + 1);
  // A refused request must stop before a link is created, or the limit would not keep the store
  // from filling.
  EXPECT_EQ(stored_links(), links);
  // The address is counted as written: a different capital letter makes a new entry. The same
  // client succeeds here, so it was the address that was refused above.
  EXPECT_EQ(post("/auth/magic-link", Json{{"email", "Peggy@example.com"}}.dump(), "127.0.5.1").status, 200);

  // Per client, whatever the addresses.
  for (int i = 0; i < 30; ++i) {
    // The reverse arrangement: one client asks for thirty different addresses, so only the
    // per-client limit can fill.
    ASSERT_EQ(post("/auth/magic-link", Json{{"email", "filler" + std::to_string(i) + "@example.com"}}.dump(), "127.0.6.1")
                  .status,
              200);
  }
  links = stored_links();
  hits = metrics::counter_value("zarndb_auth_rate_limit_hits_total");
  expect_refused(post("/auth/magic-link", Json{{"email", "fresh@example.com"}}.dump(), "127.0.6.1"));
  EXPECT_EQ(metrics::counter_value("zarndb_auth_rate_limit_hits_total"), hits + 1);
  EXPECT_EQ(stored_links(), links);
  // The address refused a moment ago works from another client, which shows that the refusal was
  // tied to the client.
  EXPECT_EQ(post("/auth/magic-link", Json{{"email", "fresh@example.com"}}.dump(), "127.0.6.2").status, 200);
}

TEST_F(AuthRoutesTest, UnreadableMagicLinkRequestsStoreNothing) {
  const std::size_t before = stored_links();
  const double hits = metrics::counter_value("zarndb_auth_rate_limit_hits_total");
  http::Request not_json = json_request("POST", "/auth/magic-link", R"({"email":"a@b.c"})", "127.0.0.1", std::string("text/plain"));
  EXPECT_EQ(call(not_json).status, 415);
  EXPECT_EQ(post("/auth/magic-link", R"({"email":7})").status, 422);
  EXPECT_EQ(post("/auth/magic-link", R"({})").status, 422);
  // The one-element array form is a body like any other.
  EXPECT_EQ(post("/auth/magic-link", R"(["array@example.com"])").status, 200);
  // Of the four requests only the array form was accepted, so exactly one link was added.
  EXPECT_EQ(stored_links(), before + 1);
  EXPECT_EQ(metrics::counter_value("zarndb_auth_rate_limit_hits_total"), hits);
}

}  // namespace
}  // namespace zarndb::server::testing
