/*
 * Checks user records from their stored JSON up to the store calls that write and find them in a
 * tree. The record tests work on a fixed sample user and compare exact text, both for the stored
 * bytes and for the reader's errors. The store tests take their tree and request context from the
 * fixture; they write through the store, or raw with put where the store would not produce such an
 * entry.
 */
#include "zarndb-lib/engine/system/user.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/system/records_fixture.h"
#include "zarndb-lib/engine/system/group.h"

namespace zarndb::system {
namespace {

using testing::error_text;
using testing::must;
using testing::RecordsTest;
using testing::text_of;
using testing::view_of;

constexpr std::string_view kAnnId = "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

// Every value is fixed, so a test can compare against a fresh copy. The timestamps differ and the
// tags are unsorted, so a swapped field or a sorted tag list would show in the bytes.
User ann() {
  User u;
  u.user_id = *Uuid::parse(kAnnId);
  u.username = "ann";
  u.email = "ann@example.com";
  u.is_active = true;
  u.created_at = 1700000000000;
  u.updated_at = 1700000000123;
  u.tags = {"b", "a"};
  return u;
}

std::string stored(const User& u) { return text_of(must(u.to_json_bytes())); }

// The stored form has no spaces and its keys are in byte order, which puts $v first because the
// dollar sign sorts before letters. Tags keep their given order.
TEST(UserRecord, GoldenBytes) {
  EXPECT_EQ(stored(ann()),
            R"({"$v":0,"created_at":1700000000000,"email":"ann@example.com","is_active":true,"tags":["b","a"],)"
            R"("updated_at":1700000000123,"user_id":"6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","username":"ann"})");
}

TEST(UserRecord, RewritingGivesIdenticalBytes) {
  const std::string first = stored(ann());
  // Comparing the users alone would miss a changed key order, so the record is also written again
  // and its bytes compared.
  User back = must(parse_stored_user(view_of(first)));
  EXPECT_EQ(back, ann());
  EXPECT_EQ(stored(back), first);
}

TEST(UserRecord, OptionalFieldsAndExtraKeys) {
  // Leaves out $v, email and tags, and has no braces so that keys can be put in front. Such a
  // record is still read, and gets $v 0 when written back.
  const std::string base =
      R"("created_at":5,"is_active":false,"updated_at":6,"user_id":"6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","username":"x")";
  for (const std::string& payload : {"{" + base + "}", R"({"email":null,)" + base + "}"}) {
    User u = must(parse_stored_user(view_of(payload)));
    EXPECT_FALSE(u.email.has_value());
    EXPECT_TRUE(u.tags.empty());
    // Written back with email null and an empty tag list.
    EXPECT_EQ(stored(u), R"({"$v":0,"created_at":5,"email":null,"is_active":false,"tags":[],"updated_at":6,)"
                         R"("user_id":"6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","username":"x"})");
  }
  // Unknown keys do not fail the read, even with an object as the value, but writing the user back
  // drops them.
  User extra = must(parse_stored_user(view_of(R"({"zzz":{"q":1},"role":"admin",)" + base + "}")));
  EXPECT_EQ(stored(extra).find("role"), std::string::npos);
  EXPECT_EQ(stored(extra).find("zzz"), std::string::npos);
}

TEST(UserRecord, ReaderErrors) {
  const std::string prefix = "JSON parse error: Failed to deserialize User: ";
  struct Case {
    std::string payload;
    std::string detail;
  };
  // Each payload has a single defect, so a message can be tied to one rule. The five required
  // fields come first. Null is accepted for email but refused for tags, which may be left out
  // instead.
  const std::vector<Case> cases = {
      {R"({"created_at":5,"is_active":true,"updated_at":6,"username":"x"})", "missing field `user_id`"},
      {R"({"created_at":5,"is_active":true,"updated_at":6,"user_id":"6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b"})",
       "missing field `username`"},
      {R"({"created_at":5,"updated_at":6,"user_id":"6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","username":"x"})",
       "missing field `is_active`"},
      {R"({"is_active":true,"updated_at":6,"user_id":"6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","username":"x"})",
       "missing field `created_at`"},
      {R"({"created_at":5,"is_active":true,"user_id":"6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","username":"x"})",
       "missing field `updated_at`"},
      {R"({"created_at":5,"is_active":true,"updated_at":6,"user_id":"not-a-uuid","username":"x"})",
       "invalid value: `not-a-uuid` is not a UUID for `user_id`"},
      {R"({"created_at":"5","is_active":true,"updated_at":6,"user_id":"6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","username":"x"})",
       "invalid type: string, expected i64 for `created_at`"},
      {R"({"created_at":5,"is_active":true,"updated_at":6,"user_id":"6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","username":"x","username":"y"})",
       "duplicate field `username`"},
      {R"({"created_at":5,"is_active":true,"updated_at":6,"user_id":"6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","username":"x","tags":null})",
       "invalid type: null, expected a sequence for `tags`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(error_text(parse_stored_user(view_of(c.payload))), prefix + c.detail);
  }
}

TEST(UserRecord, NewUser) {
  const User u = User::make("bob", std::nullopt);
  EXPECT_TRUE(u.is_active);
  EXPECT_TRUE(u.tags.empty());
  // Equality needs one clock reading for both fields; two readings could fall in different
  // milliseconds.
  EXPECT_EQ(u.created_at, u.updated_at);
  EXPECT_GT(u.created_at, 0);
  EXPECT_FALSE(u.user_id.is_nil());
  EXPECT_NE(User::make("bob", std::nullopt).user_id, u.user_id);
  // In the 8-4-4-4-12 text form the third group starts at index 14 (8 + 1 + 4 + 1), and its first
  // digit is the version.
  EXPECT_EQ(u.user_id.to_string()[14], '4');  // version 4
}

TEST(UserRecord, ResponseForms) {
  const UserResponse r = UserResponse::from(ann());
  EXPECT_EQ(r.to_json(), R"({"user_id":"6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","username":"ann",)"
                         R"("email":"ann@example.com","is_active":true,"created_at":1700000000000,)"
                         R"("updated_at":1700000000123,"tags":["b","a"]})");
  User none = ann();
  none.email.reset();
  EXPECT_NE(UserResponse::from(none).to_json().find(R"("email":null)"), std::string::npos);
  // The list form takes the same response object but sorts its keys, while the single form above
  // starts with user_id. Neither carries $v.
  EXPECT_EQ(user_list_json({r}),
            R"([{"created_at":1700000000000,"email":"ann@example.com","is_active":true,"tags":["b","a"],)"
            R"("updated_at":1700000000123,"user_id":"6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","username":"ann"}])");
}

TEST(UserRecord, FieldValues) {
  User u = ann();
  u.created_at = -5;
  EXPECT_EQ(u.field_value("user_id"), kAnnId);
  EXPECT_EQ(u.field_value("username"), "ann");
  EXPECT_EQ(u.field_value("email"), "ann@example.com");
  EXPECT_EQ(u.field_value("is_active"), "true");
  EXPECT_EQ(u.field_value("created_at"), "-5");
  EXPECT_EQ(u.field_value("updated_at"), "1700000000123");
  // Tags are set on this user and still give an empty string, the same answer as an unknown name
  // or, further down, an absent email. A caller cannot tell the three apart.
  EXPECT_EQ(u.field_value("tags"), "");
  EXPECT_EQ(u.field_value("User_id"), "");
  u.email.reset();
  u.is_active = false;
  EXPECT_EQ(u.field_value("email"), "");
  EXPECT_EQ(u.field_value("is_active"), "false");
}

class UserStoreTest : public RecordsTest {};

TEST_F(UserStoreTest, StoreLoadAndUpdate) {
  // An id without a record is a success holding an empty optional, not an error.
  EXPECT_FALSE(must(SystemStore::get_user(tree(), ann().user_id)).has_value());
  must(SystemStore::update_user(tree(), ctx_, ann()));
  EXPECT_EQ(content_type_of(std::string(kUsersDir) + "/" + std::string(kAnnId)), "application/json");
  EXPECT_EQ(must(SystemStore::get_user(tree(), ann().user_id)), ann());
  User changed = ann();
  changed.is_active = false;
  must(SystemStore::update_user(tree(), ctx_, changed));
  EXPECT_EQ(must(SystemStore::get_user(tree(), ann().user_id)), changed);
  // The second update replaced the entry under the same id, so one user is listed, not two.
  EXPECT_EQ(must(SystemStore::list_users(tree())).size(), 1u);
}

TEST_F(UserStoreTest, NilIdIsReservedForRoot) {
  User root = ann();
  root.user_id = Uuid::nil();
  const std::string text = "Cannot use the nil UUID (root user ID) for regular users or API keys";
  // The three write paths refuse the id with the same text, including store_user, which takes the
  // entry name as a separate argument.
  EXPECT_EQ(error_text(SystemStore::update_user(tree(), ctx_, root)), text);
  EXPECT_EQ(error_text(SystemStore::store_user(tree(), ctx_, root.user_id.to_string(), root)), text);
  EXPECT_EQ(error_text(SystemStore::create_user(tree(), ctx_, root)), text);
  EXPECT_TRUE(ls("/").empty());  // nothing written, not even the users directory
  // Even a record placed at the nil id by hand is not the root's.
  put(std::string(kUsersDir) + "/00000000-0000-0000-0000-000000000000", text_of(must(ann().to_json_bytes())));
  // Reading the nil id gives no user and no error, although a readable record now sits at that
  // path.
  EXPECT_FALSE(must(SystemStore::get_user(tree(), Uuid::nil())).has_value());
  EXPECT_TRUE(must(SystemStore::groups_for_user(tree(), Uuid::nil())).empty());
}

TEST_F(UserStoreTest, FindByEmail) {
  User a = ann();
  User b = User::make("other-name", std::string("shared@example.com"));
  User c = User::make("third", std::string("shared@example.com"));
  User d = User::make("ann@example.com", std::nullopt);  // the name is never compared
  for (const User& u : {a, b, c, d}) must(SystemStore::update_user(tree(), ctx_, u));

  EXPECT_EQ(must(SystemStore::find_user_by_email(tree(), "ann@example.com")), a);
  EXPECT_FALSE(must(SystemStore::find_user_by_email(tree(), "ANN@example.com")).has_value());
  EXPECT_FALSE(must(SystemStore::find_user_by_email(tree(), "")).has_value());
  // Two users of one address: the first in listing order.
  const std::vector<User> listed = must(SystemStore::list_users(tree()));
  // b and c get fresh ids, so which one is listed first is not known beforehand. The expected user
  // is taken from the listing itself.
  std::optional<User> first;
  for (const User& u : listed) {
    if (u.email == "shared@example.com") {
      first = u;
      break;
    }
  }
  // Without this stop, an empty expectation could equal an empty search result and the test would
  // pass without finding anything.
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(must(SystemStore::find_user_by_email(tree(), "shared@example.com")), first);
}

// A listing keeps only the records that read; loading each bad one gives its
// own error.
TEST_F(UserStoreTest, ListingSkipsBadRecordsThatFailWhenLoaded) {
  must(SystemStore::update_user(tree(), ctx_, ann()));
  const std::string dir(kUsersDir);
  put(dir + "/no-username",
      R"({"$v":0,"created_at":5,"is_active":true,"updated_at":6,"user_id":"11111111-2222-4333-8444-555555555555"})");
  // Complete apart from its version, so the error checked below comes from $v alone.
  put(dir + "/version-one",
      R"({"$v":1,"created_at":5,"is_active":true,"updated_at":6,"user_id":"11111111-2222-4333-8444-555555555555","username":"v"})");
  put(dir + "/not-json", "this is not json");
  must(ops().create_directory(ctx_, dir + "/a-directory"));

  const std::vector<User> users = must(SystemStore::list_users(tree()));
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0], ann());

  // load_user takes the entry name as text, so entries whose names are not UUIDs can be reached.
  EXPECT_EQ(error_text(SystemStore::load_user(tree(), "no-username")),
            "JSON parse error: Failed to deserialize User: missing field `username`");
  auto v1 = SystemStore::load_user(tree(), "version-one");
  ASSERT_FALSE(v1.has_value());
  EXPECT_TRUE(v1.error().is(core::EngineError::Kind::InvalidEntryVersion));
  EXPECT_EQ(v1.error().message(), "Invalid entry version: 1");
  EXPECT_TRUE(error_text(SystemStore::load_user(tree(), "not-json"))
                  .starts_with("JSON parse error: schema_version: payload is not valid JSON: "));
  // A directory gives the same empty result as a name that was never written; a broken record
  // gives an error.
  EXPECT_FALSE(must(SystemStore::load_user(tree(), "a-directory")).has_value());
  EXPECT_FALSE(must(SystemStore::load_user(tree(), "never-written")).has_value());
}

TEST_F(UserStoreTest, WritesCarryTheCallersContext) {
  auto bus = std::make_shared<events::EventBus>();
  auto sub = bus->subscribe();
  // This id is the caller's, not that of the user being written, and the event must name the
  // caller.
  const events::RequestContext admin{"admin-7", bus};
  must(SystemStore::update_user(tree(), admin, ann()));
  bool seen = false;
  // Other event types are passed over, so the flag is needed to prove that the check inside ran at
  // least once.
  while (auto event = sub->try_recv()) {
    if (event->event_type == "entries_created") {
      seen = true;
      EXPECT_EQ(event->user_id, "admin-7");
    }
  }
  EXPECT_TRUE(seen);
}

// Every change of a user or group through the store tells the listeners
// (the groups-of-user cache clears itself there).
TEST_F(UserStoreTest, AccountChangesNotifyListeners) {
  int calls = 0;
  const storage::StorageEngine* target = &engine();
  // The listener holds references to the locals calls and target, so it has to be removed before
  // the test returns. It is handed the engine that changed, and counts changes of this fixture's
  // engine alone.
  const std::uint64_t id = add_account_change_listener([&](const storage::StorageEngine& e) {
    if (&e == target) ++calls;
  });
  must(SystemStore::update_user(tree(), ctx_, ann()));
  EXPECT_EQ(calls, 1);
  must(SystemStore::create_user(tree(), ctx_, User::make("n", std::nullopt)));
  EXPECT_EQ(calls, 3);  // the user and its personal group
  Group g = must(Group::make("g", "crudlify", "--------", "tags", "has", "x"));
  must(SystemStore::store_group(tree(), ctx_, "g", g));
  EXPECT_EQ(calls, 4);
  EXPECT_TRUE(must(SystemStore::delete_group(tree(), ctx_, "g")));
  EXPECT_EQ(calls, 5);
  EXPECT_FALSE(must(SystemStore::delete_group(tree(), ctx_, "g")));
  EXPECT_EQ(calls, 5);  // nothing was deleted
  User root = ann();
  root.user_id = Uuid::nil();
  EXPECT_FALSE(SystemStore::update_user(tree(), ctx_, root).has_value());
  EXPECT_EQ(calls, 5);  // nothing was written
  remove_account_change_listener(id);
  must(SystemStore::update_user(tree(), ctx_, ann()));
  EXPECT_EQ(calls, 5);
}

}  // namespace
}  // namespace zarndb::system
