/*
 * Tests how a group's stored query picks its members, how a group is written and read back, and
 * how the system store keeps groups. The membership tests build groups and users in memory and
 * call matches_user or eval_operator directly, with no store involved. The record tests pin the
 * exact bytes and the error texts. The store tests run on a fixture tree: users are created first,
 * groups are added beside the personal groups that creation makes, and the answers of
 * groups_for_user are compared with the in-memory rules.
 */
#include "zarndb-lib/engine/system/group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/engine/system/records_fixture.h"
#include "zarndb-lib/engine/system/versioned_json.h"

namespace zarndb::system {
namespace {

using testing::error_text;
using testing::must;
using testing::RecordsTest;
using testing::text_of;
using testing::view_of;

// The ids ascend in byte order, which the lt and gt rows on user_id rely on: measured against
// kId2, kId1 is below and kId3 is above.
const std::string kId1 = "11111111-1111-4111-8111-111111111111";
const std::string kId2 = "22222222-2222-4222-8222-222222222222";
const std::string kId3 = "33333333-3333-4333-8333-333333333333";

// The id must be a valid UUID, because the parse result is dereferenced without a check. The
// username comes from its first four characters, so kId1 gives "name-1111".
User user(const std::string& id, std::vector<std::string> tags, std::optional<std::string> email, bool active,
          std::int64_t created, std::int64_t updated) {
  User u;
  u.user_id = *Uuid::parse(id);
  u.username = "name-" + id.substr(0, 4);
  u.email = std::move(email);
  u.is_active = active;
  u.created_at = created;
  u.updated_at = updated;
  u.tags = std::move(tags);
  return u;
}

// Tagged a and b; no tags, no e-mail, inactive, a three-digit creation time;
// tagged a and the empty tag, an empty e-mail.
const User kU1 = user(kId1, {"a", "b"}, "u1@example.com", true, 1700000000000, 1700000000500);
const User kU2 = user(kId2, {}, std::nullopt, false, 999, 1600000000000);
const User kU3 = user(kId3, {"a", ""}, "", true, 1800000000000, 1800000000000);

// Fills the record directly instead of going through Group::make, which refuses fields such as
// "email" and "nosuch" that the table below needs. The closing 1 and 2 are created_at and
// updated_at.
Group query(std::string field, std::string op, std::string value, std::string name = "g") {
  return Group{std::move(name), "crudlify", "--------", std::move(field), std::move(op), std::move(value), 1, 2};
}

TEST(GroupMembership, OperatorTable) {
  struct Case {
    std::string field, op, value;
    bool u1, u2, u3;
  };
  // The rows turn on how the value is split and compared. The joined tags are "a,b", "" and "a,",
  // so gt "a,a" holds for "a,b" but not for "a,", which is a prefix of it. An empty value given to
  // has_all is one empty piece, not zero pieces, so kU2 without tags does not match. For times,
  // 999 is below 1750000000000 as a number, though as text "999" would sort after it. A value such
  // as "abc" that is no number matches none of the users, even under neq.
  const std::vector<Case> cases = {
      // tags: the list operators
      {"tags", "has", "a", true, false, true},
      {"tags", "has", "a,b", false, false, false},
      {"tags", "has", "", false, false, true},
      {"tags", "has_any", " b ,c", true, false, false},
      {"tags", "has_any", "\xE3\x80\x80" "b\xC2\xA0,c", true, false, false},  // Unicode white space trimmed
      {"tags", "has_any", "z,", false, false, true},  // the empty piece meets only an empty tag
      {"tags", "has_all", "a,b", true, false, false},
      {"tags", "has_all", "b , a", true, false, false},
      {"tags", "has_all", "a,b,c", false, false, false},
      {"tags", "has_all", "a,", false, false, true},
      {"tags", "has_all", "", false, false, true},
      // tags: every other operator sees the tags joined with ","
      {"tags", "eq", "a,b", true, false, false},
      {"tags", "eq", "b,a", false, false, false},
      {"tags", "eq", "", false, true, false},
      {"tags", "neq", "x", true, true, true},
      {"tags", "in", "zz,", false, true, false},
      {"tags", "lt", "b", true, true, true},
      {"tags", "gt", "a,a", true, false, false},
      {"tags", "contains", "b", true, false, false},
      {"tags", "starts_with", "a", true, false, true},
      {"tags", "matches", "a", false, false, false},
      {"tags", "Has", "a", false, false, false},
      // user_id: byte-exact, case-sensitive
      {"user_id", "eq", kId1, true, false, false},
      {"user_id", "eq", "11111111-1111-4111-8111-111111111111 ", false, false, false},
      {"user_id", "eq", "AAAAAAAA-1111-4111-8111-111111111111", false, false, false},
      {"user_id", "neq", kId1, false, true, true},
      {"user_id", "in", kId1 + ", " + kId2, true, true, false},
      {"user_id", "starts_with", "1111", true, false, false},
      {"user_id", "contains", "-3333-", false, false, true},
      {"user_id", "lt", kId2, true, false, false},
      {"user_id", "gt", kId2, false, false, true},
      {"user_id", "has", kId1, false, false, false},
      {"user_id", "has_any", kId1, false, false, false},
      {"user_id", "has_all", kId1, false, false, false},
      {"user_id", "unknown-op", kId1, false, false, false},
      // is_active
      {"is_active", "eq", "true", true, false, true},
      {"is_active", "eq", "True", false, false, false},
      {"is_active", "eq", "false", false, true, false},
      // email: no e-mail is the empty text, tested like any other
      {"email", "eq", "", false, true, true},
      {"email", "contains", "example", true, false, false},
      {"email", "contains", "", true, true, true},
      {"email", "starts_with", "", true, true, true},
      // times compare as numbers
      {"created_at", "gt", "1700000000000", false, false, true},
      {"created_at", "lt", "1750000000000", true, true, false},
      {"created_at", "lt", "900", false, false, false},
      {"created_at", "gt", "900", true, true, true},
      {"created_at", "eq", "999", false, true, false},
      {"created_at", "neq", "999", true, false, true},
      {"created_at", "in", "999, 1800000000000", false, true, true},
      {"created_at", "eq", "abc", false, false, false},
      {"created_at", "neq", "abc", false, false, false},
      {"created_at", "starts_with", "17", true, false, false},
      {"created_at", "contains", "99", false, true, false},
      {"updated_at", "lt", "1650000000000", false, true, false},
      {"updated_at", "has", "1", false, false, false},
      // fields that name no user field
      {"Tags", "has", "a", false, false, false},
      {"nosuch", "eq", "", false, false, false},
  };
  for (const Case& c : cases) {
    // Names the failing row in the output. The checks are EXPECT, so one wrong row does not hide
    // those after it.
    SCOPED_TRACE(c.field + " " + c.op + " '" + c.value + "'");
    const Group g = query(c.field, c.op, c.value);
    EXPECT_EQ(g.matches_user(kU1), c.u1);
    EXPECT_EQ(g.matches_user(kU2), c.u2);
    EXPECT_EQ(g.matches_user(kU3), c.u3);
  }
}

TEST(GroupMembership, ByteOrderOfTextComparisons) {
  // Shorter prefix first; bytes above 0x7F sort after ASCII.
  EXPECT_TRUE(query("tags", "lt", "ab").eval_operator("a"));
  EXPECT_FALSE(query("tags", "lt", "a").eval_operator("ab"));
  // The byte 0xC3 must be compared as unsigned: 0xC3 is greater than 0x7A, the letter z. Read as a
  // signed char it would be negative and sort before z, and the result would flip.
  EXPECT_TRUE(query("tags", "gt", "z").eval_operator("\xC3\xA9"));
  // Equal texts are not less than one another, so lt is strict.
  EXPECT_FALSE(query("tags", "lt", "a").eval_operator("a"));
}

TEST(GroupRecord, NewGroupAcceptsOnlyTheQueryableFields) {
  for (const std::string field : {"tags", "user_id", "is_active", "created_at", "updated_at"}) {
    auto g = Group::make("n", "crudlify", "--------", field, "eq", "v");
    ASSERT_TRUE(g.has_value()) << field;
    // A new group starts with equal times, so a later updated_at can be told from an untouched
    // record.
    EXPECT_EQ(g->created_at, g->updated_at);
  }
  // These are near misses as well as real user fields. "Tags" and "user_id " show that the name is
  // neither case-folded nor trimmed, and "email" is refused here although matches_user can
  // evaluate it.
  for (const std::string field : {"email", "username", "Tags", "", "user_id "}) {
    auto g = Group::make("n", "crudlify", "--------", field, "eq", "v");
    // Must be an ASSERT, because the lines below read error(), which a successful result does not
    // have.
    ASSERT_FALSE(g.has_value()) << field;
    EXPECT_TRUE(g.error().is(core::EngineError::Kind::UnsafeQueryField));
    EXPECT_EQ(g.error().text(), field);
    EXPECT_EQ(g.error().message(), "Unsafe query field: '" + field + "' is not allowed in group queries");
  }
  // Nothing else is validated.
  EXPECT_TRUE(Group::make("", "?", "", "tags", "bogus", "").has_value());
}

TEST(GroupRecord, GoldenBytesAndRoundTrip) {
  // The two times differ by one millisecond, so a writer or reader that swapped them would be
  // caught.
  const Group g{"team", "-r--l---", "...d....", "tags", "has_any", "x, y", 1700000000000, 1700000000001};
  const std::string bytes = text_of(must(g.to_json_bytes()));
  // The keys stand in byte order, and "$v" comes first because the dollar sign sorts before the
  // letters.
  EXPECT_EQ(bytes, R"({"$v":0,"created_at":1700000000000,"default_allow":"-r--l---","default_deny":"...d....",)"
                   R"("name":"team","query_field":"tags","query_operator":"has_any","query_value":"x, y",)"
                   R"("updated_at":1700000000001})");
  // Both directions are pinned: the parsed record equals the original, and writing it again gives
  // the same bytes.
  const Group back = must(parse_stored_group(view_of(bytes)));
  EXPECT_EQ(back, g);
  EXPECT_EQ(text_of(must(back.to_json_bytes())), bytes);

  // The single response has another key order than the stored form, with name first and the times
  // last, and it carries no "$v". The list check further down builds its expectation from the
  // stored bytes by cutting the eight characters that open them and putting the brace back.
  EXPECT_EQ(GroupResponse::from(g).to_json(),
            R"({"name":"team","default_allow":"-r--l---","default_deny":"...d....","query_field":"tags",)"
            R"("query_operator":"has_any","query_value":"x, y","created_at":1700000000000,"updated_at":1700000000001})");
  // In a list, each group has its keys in byte order (the stored form without "$v").
  EXPECT_EQ(group_list_json({GroupResponse::from(g)}), "[{" + bytes.substr(std::string(R"({"$v":0,)").size()) + "]");
}

TEST(GroupRecord, ReaderNeedsAllEightKeys) {
  const std::vector<std::string> keys = {"created_at", "default_allow", "default_deny", "name",
                                         "query_field", "query_operator", "query_value", "updated_at"};
  const Group g{"n", "a", "d", "tags", "has", "v", 1, 2};
  const std::string full = text_of(must(g.to_json_bytes()));
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    // Parsed afresh for each key, so exactly one key is missing each time and the error can name
    // no other.
    vjson::Json object = vjson::Json::parse(full);
    object.erase(key);
    EXPECT_EQ(error_text(parse_stored_group(view_of(object.dump()))),
              "JSON parse error: Failed to deserialize Group: missing field `" + key + "`");
  }
}

class GroupStoreTest : public RecordsTest {};

TEST_F(GroupStoreTest, CreateUserStoresItsPersonalGroup) {
  const User u = User::make("pat", std::nullopt);
  must(SystemStore::create_user(tree(), ctx_, u));
  EXPECT_EQ(must(SystemStore::get_user(tree(), u.user_id)), u);
  // The personal group's name is derived from the id, and its query compares user_id with that
  // same id, so it matches its own user and no user with another id.
  const std::string name = "user:" + u.user_id.to_string();
  std::optional<Group> g = must(SystemStore::load_group(tree(), name));
  // Guards the dereferences of g below.
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->name, name);
  EXPECT_EQ(g->default_allow, "crudlify");
  EXPECT_EQ(g->default_deny, "........");
  EXPECT_EQ(g->query_field, "user_id");
  EXPECT_EQ(g->query_operator, "eq");
  EXPECT_EQ(g->query_value, u.user_id.to_string());
  EXPECT_TRUE(is_personal_group_name(name));
  EXPECT_EQ(must(SystemStore::groups_for_user(tree(), u.user_id)), std::vector<std::string>{name});
}

TEST_F(GroupStoreTest, GroupsForUser) {
  // An unknown user gives an empty list, not an error.
  EXPECT_TRUE(must(SystemStore::groups_for_user(tree(), *Uuid::parse(kId1))).empty());  // no user record
  // Each created user also brings a personal group, so these three calls leave three groups in the
  // store.
  for (const User& u : {kU1, kU2, kU3}) must(SystemStore::create_user(tree(), ctx_, u));
  must(SystemStore::store_group(tree(), ctx_, "tagged-a", query("tags", "has", "a", "tagged-a")));
  must(SystemStore::store_group(tree(), ctx_, "inactive", query("is_active", "eq", "false", "inactive")));
  // Unreadable groups take part in no test.
  put(std::string(kGroupsDir) + "/broken", R"({"$v":0,"name":"broken","query_field":"tags"})");
  // If this record were read, its query would match the three users, since none of their joined
  // tags equals "zz". Its absence from the results below therefore shows that it was skipped.
  put(std::string(kGroupsDir) + "/future", R"({"$v":1,"created_at":1,"default_allow":"","default_deny":"",)"
                                           R"("name":"future","query_field":"tags","query_operator":"neq",)"
                                           R"("query_value":"zz","updated_at":1})");

  // Takes a copy and sorts it, so the first two comparisons do not depend on the order in which
  // groups are listed.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(must(SystemStore::groups_for_user(tree(), kU1.user_id))),
            sorted({"tagged-a", "user:" + kId1}));
  EXPECT_EQ(sorted(must(SystemStore::groups_for_user(tree(), kU2.user_id))),
            sorted({"inactive", "user:" + kId2}));
  // Listing order is kept.
  std::vector<std::string> expected;
  // Rebuilds the expected answer from the listing itself, so the order is checked without assuming
  // what it is.
  for (const Group& g : must(SystemStore::list_groups(tree()))) {
    if (g.matches_user(kU3)) expected.push_back(g.name);
  }
  EXPECT_EQ(must(SystemStore::groups_for_user(tree(), kU3.user_id)), expected);
  // Three personal groups and two stored ones make five; the two unreadable entries are not
  // counted.
  EXPECT_EQ(must(SystemStore::list_groups(tree())).size(), 5u);
  // Listing passes over an unreadable group, but loading it by name reports the error. The record
  // lacks several keys, so the text is checked only up to the field's name.
  EXPECT_TRUE(error_text(SystemStore::load_group(tree(), "broken")).starts_with(
      "JSON parse error: Failed to deserialize Group: missing field `"));
  EXPECT_EQ(error_text(SystemStore::load_group(tree(), "future")), "Invalid entry version: 1");
}

TEST_F(GroupStoreTest, DeleteGroup) {
  must(SystemStore::store_group(tree(), ctx_, "g", query("tags", "has", "a")));
  EXPECT_TRUE(must(SystemStore::delete_group(tree(), ctx_, "g")));
  EXPECT_FALSE(must(SystemStore::load_group(tree(), "g")).has_value());
  // Deleting a group that is already gone succeeds and answers false.
  EXPECT_FALSE(must(SystemStore::delete_group(tree(), ctx_, "g")));
}

}  // namespace
}  // namespace zarndb::system
