// The access check of the database host functions on a real database: the
// caller's identity, its API key (revoked, expired, rules) and the user's
// own permissions, each refusal with its exact message; the actor of writes;
// and the filtering of query results.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/system/records_fixture.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/engine/system/auth_records.h"
#include "zarndb-lib/engine/system/group.h"
#include "zarndb-lib/engine/system/permissions.h"
#include "zarndb-lib/engine/system/single_flight_cache.h"
#include "zarndb-lib/engine/system/user.h"
#include "zarndb-lib/engine/system/utc_time.h"
#include "zarndb-lib/plugins/plugin_host.h"

namespace zarndb::plugins {
namespace {

using system::testing::must;
using Op = PluginAccessOp;

constexpr const char* kRoot = "00000000-0000-0000-0000-000000000000";

// The fixture stores one user, one group, permission links on two paths and five API keys. A test
// builds a plugin context with context(), passes it to check() and compares the refusal text. The
// keys are kept as id strings, the form in which a request context names its key.
class PluginAccessTest : public system::testing::RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    // The tag has to be set before the user is stored: the group created next takes its members by
    // "tags has staff", and this is what lets alice read under /team.
    alice_.tags = {"staff"};
    must(system::SystemStore::create_user(tree(), ctx_, alice_));
    must(system::SystemStore::store_group(
        tree(), ctx_, "staff", must(system::Group::make("staff", "crudlify", "........", "tags", "has", "staff"))));
    // Staff may read and list under /team and nothing else, so an update or create on /team/doc
    // must be refused even with a key that has no rules.
    must(system::SystemStore::store_path_permissions(
        sys(), ctx_, "/team",
        system::PathPermissions{{system::PermissionLink{"staff", "-r--l---", "--------", {}, {}, {}}}}));
    // This link goes to alice's personal group, whose name is derived from her user id. It carries
    // all eight flags on /home and applies to deeper paths, so she may delete /home/alice/x.
    must(system::SystemStore::store_path_permissions(
        sys(), ctx_, "/home",
        system::PathPermissions{
            {system::PermissionLink{system::personal_group_name(alice_.user_id), "crudlify", "--------", {}, {}, {}}}}));
    // Expiry times are in milliseconds, so 3'600'000 keeps a key valid for an hour after this
    // reading, well past the end of a test.
    const auto now = static_cast<std::int64_t>(core::now_ms());
    plain_ = key(alice_.user_id, now + 3'600'000, {});
    revoked_ = key(alice_.user_id, now + 3'600'000, {}, true);
    // This key expires at the very millisecond read above. A check may run within that same
    // millisecond, so the case relies on a key counting as expired as soon as the clock reaches
    // its expiry.
    expired_ = key(alice_.user_id, now, {});
    ruled_ = key(alice_.user_id, now + 3'600'000, {{"/team/docs/**", "-r------"}});
    // A share key belongs to no user, so there are no user permissions to fall back on and its
    // rule alone opens /team for reading and listing.
    share_ = key(std::nullopt, now + 3'600'000, {{"/team/**", "-r--l---"}});
  }

  // Stores a key record and returns its id for use in context(). The contexts name a key by id and
  // present no secret, so one fixed hash serves all the records.
  std::string key(std::optional<system::Uuid> user, std::int64_t expires_at, std::vector<system::KeyRule> rules,
                  bool revoked = false) {
    system::ApiKeyRecord record;
    record.key_id = system::Uuid::new_v4();
    record.key_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA";
    record.user_id = user;
    record.created_at = system::utc_now();
    record.is_revoked = revoked;
    record.expires_at = expires_at;
    record.rules = std::move(rules);
    must(system::SystemStore::put_api_key(tree(), ctx_, record));
    return record.key_id.to_string();
  }

  // Without a user the caller stays unset and key_id is dropped, which is how the tests model a
  // call outside any request. The event bus is left null on purpose; the test of write actors
  // depends on that.
  PluginHostContext context(std::optional<std::string> user, std::optional<std::string> key_id = std::nullopt) {
    PluginHostContext c;
    c.database = db_;
    if (user) c.caller = events::RequestContext{*user, nullptr, key_id};
    c.group_cache = groups_;
    c.api_key_cache = api_keys_;
    return c;
  }

  // "" when allowed.
  std::string check(PluginHostContext c, const std::string& path, Op op) {
    return check_plugin_access(c, path, op).value_or("");
  }

  system::User alice_ = system::User::make("alice", std::nullopt);
  // GoogleTest builds a new fixture object for each test, so both caches start empty and no lookup
  // is carried over from another test. Within one test the contexts share them.
  std::shared_ptr<system::GroupsOfUserCache> groups_ = std::make_shared<system::GroupsOfUserCache>();
  std::shared_ptr<system::ApiKeyCache> api_keys_ = std::make_shared<system::ApiKeyCache>();
  std::string plain_, revoked_, expired_, ruled_, share_;
};

TEST_F(PluginAccessTest, CallersKeysAndPermissions) {
  const std::string alice = alice_.user_id.to_string();
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> key;
    std::string path;
    Op op;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // The system actor reaches everything, system paths included; no one else does.
      {"system", std::nullopt, "/.zarndb-system/api-keys/x", Op::Read, ""},
      {kRoot, std::nullopt, "/.zarndb-system/x", Op::Read, "Permission denied: /.zarndb-system/x"},
      {kRoot, std::nullopt, ".zarndb-config/x", Op::Read, "Permission denied: /.zarndb-config/x"},
      {kRoot, std::nullopt, "/anything", Op::Delete, ""},
      // The user's own permissions.
      {alice, std::nullopt, "/team/doc", Op::Read, ""},
      {alice, std::nullopt, "/team/doc", Op::Update, "Permission denied: /team/doc"},
      {alice, std::nullopt, "team/doc", Op::Update, "Permission denied: /team/doc"},
      {alice, std::nullopt, "/home/alice/x", Op::Delete, ""},
      {alice, std::nullopt, "/private/x", Op::Read, "Permission denied: /private/x"},
      // Dot segments are resolved before anything judges the path.
      {alice, std::nullopt, "/team/../home/alice/x", Op::Delete, ""},
      {alice, std::nullopt, "/home/../team/doc", Op::Update, "Permission denied: /team/doc"},
      // A key without rules restricts nothing; the user's permissions still apply.
      {alice, plain_, "/team/doc", Op::Read, ""},
      {alice, plain_, "/team/doc", Op::Create, "Permission denied: /team/doc"},
      {alice, revoked_, "/team/doc", Op::Read, "API key has been revoked"},
      {alice, expired_, "/team/doc", Op::Read, "API key expired"},
      {alice, system::Uuid::new_v4().to_string(), "/team/doc", Op::Read, "API key not found"},
      {alice, "not-a-uuid", "/team/doc", Op::Read, "API key not found"},
      // A key whose rule covers a subtree for reading only.
      {alice, ruled_, "/team/docs/a", Op::Read, ""},
      {alice, ruled_, "/team/docs/a", Op::Create, "Permission denied: /team/docs/a"},
      {alice, ruled_, "/team", Op::List, ""},
      {alice, ruled_, "/team/", Op::Read, ""},
      {alice, ruled_, "/team/other", Op::Read, "Permission denied: /team/other"},
      // Share subjects pass on their key's rules alone.
      {"share:abc", share_, "/team/x", Op::Read, ""},
      {"share:abc", share_, "/home/alice/x", Op::Read, "Permission denied: /home/alice/x"},
      {"share:abc", std::nullopt, "/team/x", Op::Read, "Invalid user identity"},
      {"bob", std::nullopt, "/team/x", Op::Read, "Invalid user identity"},
      // Reading and listing index and log areas is for root and "system".
      {alice, std::nullopt, "/team/.zarndb-indexes/x", Op::Read, "Permission denied: /team/.zarndb-indexes/x"},
      {alice, std::nullopt, "/team/.zarndb-logs", Op::List, "Permission denied: /team/.zarndb-logs"},
      {"share:abc", share_, "/team/.zarndb-indexes/x", Op::Read, "Permission denied: /team/.zarndb-indexes/x"},
      {kRoot, std::nullopt, "/team/.zarndb-indexes/x", Op::Read, ""},
      {"system", std::nullopt, "/team/.zarndb-logs/x", Op::List, ""},
  };
  // The whole message is compared, so a refusal for the wrong reason fails just like a call
  // wrongly allowed. The failure output names user, key and path but not the operation.
  for (const Case& c : cases)
    EXPECT_EQ(check(context(c.user, c.key), c.path, c.op), c.expected)
        << c.user.value_or("-") << " " << c.key.value_or("-") << " " << c.path;
}

// Each context lacks one piece and must get the message for that piece. Alice has no rights on /x,
// so a plain "Permission denied" here would mean that the missing piece had been passed over.
TEST_F(PluginAccessTest, MissingPiecesOfTheContext) {
  const std::string alice = alice_.user_id.to_string();
  PluginHostContext no_engine = context(alice);
  no_engine.database.reset();
  EXPECT_EQ(check(no_engine, "/x", Op::Read), "Database access not available in this plugin context");
  EXPECT_EQ(check(context(std::nullopt), "/x", Op::Read), "Request context not available in this plugin context");
  PluginHostContext no_keys = context(alice, plain_);
  no_keys.api_key_cache.reset();
  EXPECT_EQ(check(no_keys, "/x", Op::Read), "API key cache not available in this plugin context");
  PluginHostContext no_groups = context(alice);
  no_groups.group_cache.reset();
  EXPECT_EQ(check(no_groups, "/x", Op::Read), "Group cache not available in this plugin context");
}

TEST_F(PluginAccessTest, LookupFailuresAreReported) {
  const std::string alice = alice_.user_id.to_string();
  const core::EngineError failure = core::EngineError::io("store unavailable");
  PluginHostContext keys = context(alice, plain_);
  // The replacement cache gets a loader that fails each time. The loader refers to the local
  // failure object, which therefore has to outlive the cache.
  keys.api_key_cache = std::make_shared<system::ApiKeyCache>(
      [&](tree::TreeHandle, const std::string&) -> core::Result<std::optional<system::ApiKeyRecord>> {
        return core::fail(failure);
      },
      16);
  EXPECT_EQ(check(keys, "/x", Op::Read), "Failed to verify API key: " + failure.message());
  // With no key in this context the group lookup is the first to fail. Alice may normally read
  // /team/x, so the test shows that a failed lookup neither grants access nor passes for an
  // ordinary denial.
  PluginHostContext groups = context(alice);
  groups.group_cache = std::make_shared<system::GroupsOfUserCache>(
      [&](tree::TreeHandle, const system::Uuid&) -> core::Result<system::GroupNames> { return core::fail(failure); },
      16);
  EXPECT_EQ(check(groups, "/team/x", Op::Read), "Permission check failed: " + failure.message());
}

TEST_F(PluginAccessTest, WritesActAsTheCallerWithoutItsKey) {
  PluginHostContext none = context(std::nullopt);
  none.database.reset();
  auto refused = require_db_access(none);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Database access not available in this plugin context");

  // A missing caller is no error for require_db_access, unlike for check_plugin_access: the write
  // is then made as "system", without an event bus.
  PluginHostContext anonymous = context(std::nullopt);
  auto system_actor = require_db_access(anonymous);
  ASSERT_TRUE(system_actor.has_value());
  EXPECT_EQ(system_actor->second.user_id, "system");
  EXPECT_EQ(system_actor->second.event_bus, nullptr);

  PluginHostContext keyed = context(alice_.user_id.to_string(), plain_);
  auto own_bus = require_db_access(keyed);
  ASSERT_TRUE(own_bus.has_value());
  EXPECT_EQ(own_bus->first, db_);
  EXPECT_EQ(own_bus->second.user_id, alice_.user_id.to_string());
  // The key id is dropped from the write context while the user id stays, so the write is recorded
  // under the user.
  EXPECT_FALSE(own_bus->second.key_id.has_value());
  EXPECT_NE(own_bus->second.event_bus, nullptr);  // a bus nobody listens to

  auto bus = std::make_shared<events::EventBus>();
  // When the caller brings a bus, that same object must be passed on, or its subscribers would
  // miss the events of the plugin's writes.
  keyed.caller->event_bus = bus;
  EXPECT_EQ(require_db_access(keyed)->second.event_bus, bus);
}

TEST_F(PluginAccessTest, QueryResultsTheCallerCannotReadAreLeftOut) {
  PluginHostContext c = context(alice_.user_id.to_string());
  // The three integers are created_at, updated_at and total_size, as the expected text shows. No
  // link covers /private, so the second row must go while the others keep their order. The scores
  // 0.5 and 0.25 are exact in binary, which keeps the dumped text stable.
  const std::vector<PluginQueryResult> results = {
      {"/team/a.txt", "text/plain", 1, 2, 3, 0.5, {"name"}},
      {"/private/b.txt", std::nullopt, 1, 2, 3, 0.4, {"name"}},
      {"/home/alice/c", std::nullopt, 4, 5, 6, 0.25, {"content"}},
  };
  const auto kept = filter_readable_query_results(c, results);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].dump(),
            R"({"content_type":"text/plain","created_at":1,"matched_by":["name"],"path":"/team/a.txt","score":0.5,"total_size":3,"updated_at":2})");
  // A missing content type is written as null rather than left out, so a plugin finds the same
  // keys in every row.
  EXPECT_EQ(kept[1].dump(),
            R"({"content_type":null,"created_at":4,"matched_by":["content"],"path":"/home/alice/c","score":0.25,"total_size":6,"updated_at":5})");
}

}  // namespace
}  // namespace zarndb::plugins
