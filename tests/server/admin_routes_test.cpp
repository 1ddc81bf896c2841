// User and group administration through the real access layers: the exact
// replies and refusals, and that every change of an account or a group
// counts from the very next request.

#include <latch>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/server/admin_fixture.h"
#include "zarndb-lib/engine/system/permissions.h"
#include "zarndb-lib/engine/system/user.h"

namespace zarndb::server::testing {
namespace {

using nlohmann::json;

// Drives the user and group routes of an in-process server and checks status codes and exact reply
// bodies. The tests act as root through the fixture's root() and as other callers through call()
// with a token of their own. Each test gets its own server on a fresh database, so listings start
// empty and their sizes can be stated exactly. The last suite reads a file as an ordinary user
// while root changes the tags, the group and the account behind that access.
constexpr const char* kNotRoot =
    R"({"error":"root access required. This endpoint is restricted to the root user"})";

class UserRoutesTest : public AdminFixture {};

TEST_F(UserRoutesTest, CreateReadListEditAndDeactivate) {
  EXPECT_EQ(root("GET", "/system/users").body, R"({"items":[]})");

  // The subscription has to exist before the POST, since the loop below looks for events of a
  // creation that is already over by then.
  auto events = app_->event_bus->subscribe();
  Reply created = root("POST", "/system/users", R"({"username":"ann","email":"ann@example.com","is_active":false})");
  ASSERT_EQ(created.status, 201) << created.body;
  const nlohmann::ordered_json user = created.ordered();
  EXPECT_EQ(keys_of(user), (std::vector<std::string>{"user_id", "username", "email", "is_active", "created_at", "updated_at",
                                            "tags"}));
  const std::string id = user["user_id"];
  // 32 hex digits and 4 hyphens make 36. The check is fatal because id[14] is read further down:
  // positions 0 to 13 hold 8 digits, a hyphen, 4 digits and a hyphen, so 14 is the first digit of
  // the third group.
  ASSERT_EQ(id.size(), 36u);
  // The user record and its personal group are stored in the caller's name.
  for (const char* record : {"users/", "groups/user:"}) {
    // Events are taken in a fixed order, the user first and the group second. For an id X the
    // payloads must name /.zarndb-system/users/X and then /.zarndb-system/groups/user:X.
    auto event = events->try_recv();
    ASSERT_TRUE(event.has_value()) << record;
    EXPECT_EQ(event->event_type, "entries_created");
    EXPECT_EQ(event->user_id, kRootSub);
    EXPECT_NE(event->payload_json.find(std::string("/.zarndb-system/") + record + id), std::string::npos) << event->payload_json;
  }
  EXPECT_EQ(id[14], '4');  // a version-4 id
  EXPECT_TRUE(user["is_active"].get<bool>());  // a new account is active whatever the body says
  EXPECT_EQ(user["tags"], json::array());
  EXPECT_EQ(user["created_at"], user["updated_at"]);
  EXPECT_NE(json::parse(root("POST", "/system/users", R"({"username":"ann","email":"ann@example.com"})").body)["user_id"],
            id);  // the same body again: a second account

  EXPECT_EQ(root("GET", "/system/users/" + id).body, created.body);
  Reply listed = root("GET", "/system/users");
  ASSERT_EQ(listed.json()["items"].size(), 2u);

  // Absent and null keep a field; an empty list empties the tags.
  Reply tagged = root("PATCH", "/system/users/" + id, R"({"tags":["a","a"],"username":"anna"})");
  ASSERT_EQ(tagged.status, 200) << tagged.body;
  EXPECT_EQ(tagged.json()["tags"], json::parse(R"(["a","a"])"));
  // The username is still "anna" from the edit before, so a PATCH starts from the record as last
  // stored.
  Reply kept = root("PATCH", "/system/users/" + id, R"({"email":null})");
  EXPECT_EQ(kept.json()["email"], "ann@example.com");
  EXPECT_EQ(kept.json()["username"], "anna");
  EXPECT_EQ(kept.json()["created_at"], user["created_at"]);
  EXPECT_EQ(root("PATCH", "/system/users/" + id, R"({"tags":[]})").json()["tags"], json::array());

  // DELETE keeps the record and only clears is_active, which is why the account can still be read
  // and a later PATCH can bring it back.
  Reply gone = root("DELETE", "/system/users/" + id);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, R"({"deactivated":true,"user_id":")" + id + R"("})");
  EXPECT_FALSE(root("GET", "/system/users/" + id).json()["is_active"].get<bool>());
  EXPECT_EQ(root("DELETE", "/system/users/" + id).status, 200);  // again: the same reply
  EXPECT_TRUE(root("PATCH", "/system/users/" + id, R"({"is_active":true})").json()["is_active"].get<bool>());
}

TEST_F(UserRoutesTest, IdFormsAndRefusals) {
  const std::string id = make_user("bob");
  std::string upper = id;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string simple;
  for (char c : id)
    if (c != '-') simple += c;
  // Upper case, braces, the urn:uuid: prefix and the form without hyphens all name the same
  // account. The reply gives the id in its stored lower-case, hyphenated form whichever spelling
  // was asked for. The first DELETE already deactivates bob, so the later rounds also rely on
  // inactive accounts staying readable.
  for (const std::string& form : {upper, "{" + id + "}", "urn:uuid:" + id, simple}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(root("GET", "/system/users/" + form).status, 200);
    EXPECT_EQ(root("DELETE", "/system/users/" + form).body, R"({"deactivated":true,"user_id":")" + id + R"("})");
  }

  const std::string missing = "0f0e0d0c-0b0a-4908-8706-050403020100";
  struct Case {
    const char* method;
    std::string target;
    int status;
    std::string body;
  };
  // Text that is no UUID gets 400, while a well-formed id without a record gets 404. Root's own id
  // belongs to the second kind, as root has no stored user record.
  const Case cases[] = {
      {"GET", "/system/users/not-a-uuid", 400, R"({"error":"Invalid user_id 'not-a-uuid': must be a valid UUID"})"},
      {"DELETE", "/system/users/" + missing, 404, R"({"error":"User not found: )" + missing + R"("})"},
      {"GET", "/system/users/" + std::string(kRootSub), 404, R"({"error":"User not found: )" + std::string(kRootSub) +
                                                                 R"("})"},
      {"PATCH", "/system/users/" + missing, 404, R"({"error":"User not found: )" + missing + R"("})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // PATCH needs a JSON body to get as far as the id lookup, so it sends an empty object; the
    // other methods send none.
    Reply r = root(c.method, c.target, std::string(c.method) == "PATCH" ? std::optional<std::string>("{}") : std::nullopt);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }

  // Another user is refused before the id is looked at; a malformed body is
  // refused before the caller.
  const std::string bob = token(id);
  // The loop over id forms left bob deactivated. He must be active again here, or his calls would
  // end in 401 at authentication instead of the 403 expected below.
  EXPECT_EQ(root("PATCH", "/system/users/" + id, R"({"is_active":true})").status, 200);
  for (const char* target : {"/system/users", "/system/users/not-a-uuid"}) {
    Reply r = call("GET", target, bob);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, kNotRoot);
  }
  struct BodyCase {
    const char* body;
    int status;
  };
  // JSON that parses but does not fit gets 422: null tags, a missing email, a repeated username.
  // Text that does not parse gets 400. The caller is bob, who would get 403 with a valid body, so
  // these statuses also show that the body is checked first.
  for (const BodyCase& c : {BodyCase{R"({"username":"x","email":"y","tags":null})", 422},
                            BodyCase{R"({"username":"x"})", 422}, BodyCase{R"({"username":"x","username":"y","email":"z"})", 422},
                            BodyCase{"{", 400}}) {
    SCOPED_TRACE(c.body);
    Reply as_bob = call("POST", "/system/users", bob, std::string(c.body));
    EXPECT_EQ(as_bob.status, c.status);
    EXPECT_EQ(as_bob.body.find("{\"error\""), std::string::npos) << "plain text, not the error JSON";
  }
  EXPECT_EQ(call("POST", "/system/users", bob, std::string(R"({"username":"x","email":"y"})"), "text/plain").status, 415);
  // The one account is bob. The count must come before the next request, which stores a second
  // account with empty name and email.
  EXPECT_EQ(root("GET", "/system/users").json()["items"].size(), 1u);  // nothing stored by the refusals
  EXPECT_EQ(root("POST", "/system/users", R"({"username":"","email":""})").status, 201);
}

// Overlapping edits of one account, let go at once: neither loses the other's change.
TEST_F(UserRoutesTest, OverlappingEditsKeepBothChanges) {
  constexpr int kUsers = 20;
  std::vector<std::string> ids;
  for (int i = 0; i < kUsers; ++i) {
    // The accounts are written straight to the store, so each pair of edits starts from a plain
    // record that no route has touched.
    system::User u = system::User::make("u" + std::to_string(i), std::nullopt);
    ASSERT_TRUE(system::SystemStore::update_user(app_->database->tree(), events::RequestContext::system(), u));
    ids.push_back(u.user_id.to_string());
  }
  const std::string me = token(kRootSub);
  for (const std::string& id : ids) {
    // A latch of two lets both threads go only when both have arrived. It lives for one round, so
    // the join below must come before the end of the loop body, while the thread still refers to
    // it.
    std::latch go(2);
    std::thread tagger([&] {
      go.arrive_and_wait();
      EXPECT_EQ(call("PATCH", "/system/users/" + id, me, R"({"tags":["t"]})").status, 200);
    });
    go.arrive_and_wait();
    EXPECT_EQ(call("PATCH", "/system/users/" + id, me, R"({"username":"renamed"})").status, 200);
    tagger.join();
  }
  // If both edits read the record before either wrote it, the later write would drop the other
  // change: account 3 might still be called "u3", or lack the tag "t".
  for (const std::string& id : ids) {
    const json u = root("GET", "/system/users/" + id).json();
    EXPECT_EQ(u["username"], "renamed") << id;
    EXPECT_EQ(u["tags"], json::parse(R"(["t"])")) << id;
  }
}

class GroupRoutesTest : public AdminFixture {};

// Members are the users whose tags contain "editor". The unknown field "extra" must be accepted
// and left out of the reply. The tests below copy this string and swap single values in it.
const std::string kEditors =
    R"({"name":"editors","default_allow":"cr------","default_deny":"--------","query_field":"tags",)"
    R"("query_operator":"has","query_value":"editor","extra":1})";

TEST_F(GroupRoutesTest, CreateListReadEditDelete) {
  EXPECT_EQ(root("GET", "/system/groups").body, R"({"items":[]})");
  make_user("carol");  // brings its personal group, which the listing hides
  Reply created = root("POST", "/system/groups", kEditors);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.keys(), (std::vector<std::string>{"name", "default_allow", "default_deny", "query_field", "query_operator",
                                            "query_value", "created_at", "updated_at"}));
  Reply listed = root("GET", "/system/groups");
  ASSERT_EQ(listed.json()["items"].size(), 1u) << listed.body;
  // A listed group has its keys in alphabetical order, whereas the reply to a creation or a single
  // read begins with "name".
  const std::vector<std::string> list_keys = keys_of(listed.ordered()["items"][0]);
  EXPECT_TRUE(std::is_sorted(list_keys.begin(), list_keys.end()));
  EXPECT_EQ(root("GET", "/system/groups/editors").body, created.body);

  Reply edited = root("PATCH", "/system/groups/editors", R"({"query_value":"writer","default_deny":null})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(edited.json()["query_value"], "writer");
  EXPECT_EQ(edited.json()["default_deny"], "--------");
  EXPECT_EQ(edited.json()["created_at"], created.json()["created_at"]);
  EXPECT_EQ(root("GET", "/system/groups/editors").body, edited.body);

  EXPECT_EQ(root("DELETE", "/system/groups/editors").body, R"({"deleted":true,"name":"editors"})");
  EXPECT_EQ(root("GET", "/system/groups/editors").status, 404);
}

TEST_F(GroupRoutesTest, Refusals) {
  ASSERT_EQ(root("POST", "/system/groups", kEditors).status, 201);
  std::string unsafe = kEditors;
  // The 6 characters replaced are the word tags with its two quotes, so only the value of
  // query_field changes.
  unsafe.replace(unsafe.find("\"tags\""), 6, "\"email\"");
  // Both routes refuse the field with this text, but creation puts "Invalid group: " in front of
  // it and editing does not.
  const std::string unsafe_text = "Unsafe query field: 'email' is not allowed in group queries";
  struct Case {
    const char* method;
    std::string target;
    std::optional<std::string> body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"POST", "/system/groups", unsafe, 400, "Invalid group: " + unsafe_text},
      {"PATCH", "/system/groups/editors", R"({"query_field":"email"})", 400, unsafe_text},
      {"PATCH", "/system/groups/nobody", "{}", 404, "Group not found: 'nobody'"},
      {"DELETE", "/system/groups/nobody", std::nullopt, 404, "Group not found: 'nobody'"},
      {"GET", "/system/groups/a%2Fb", std::nullopt, 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = root(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // An empty expected error means that only the status is checked, as for the name with an
    // encoded slash.
    if (!c.error.empty()) {
      EXPECT_EQ(r.json()["error"], c.error);
    }
  }
  for (const char* name : {"a/b", "..", ".", ""}) {
    SCOPED_TRACE(name);
    std::string named = kEditors;
    // The first "editors" in the body is the group's name, 7 characters long. With "a/b" the body
    // starts {"name":"a/b", and the rest stays valid, so the name alone causes the 400.
    named.replace(named.find("editors"), 7, name);
    EXPECT_EQ(root("POST", "/system/groups", named).status, 400);
  }
  EXPECT_EQ(root("GET", "/system/groups/editors").json()["query_field"], "tags");  // nothing changed
  const std::string dave = make_user("dave");
  EXPECT_EQ(call("DELETE", "/system/groups/editors", token(dave)).body, kNotRoot);
  // Personal groups are left out of the listing only; asked for by name, they are returned.
  EXPECT_EQ(root("GET", "/system/groups/user:" + dave).status, 200);  // personal groups work like any other
}

// A user reading /docs through the "editors" group: every change of the user,
// the group or the account shows on the next request.
class MembershipTest : public AdminFixture {
 protected:
  void SetUp() override {
    AdminFixture::SetUp();
    ASSERT_EQ(root("PUT", "/files/docs/a.txt", "hello").status, 201);
    // The path refers to the group by name, and this link is stored before the group exists. It
    // allows "-r--l---" on /docs and denies nothing.
    system::PathPermissions p;
    p.links.push_back(system::PermissionLink{"editors", "-r--l---", "--------", std::nullopt, std::nullopt,
                                             std::nullopt});
    ASSERT_TRUE(system::SystemStore::store_path_permissions(app_->database->system(),
                                                            events::RequestContext::system(), "/docs", p));
    ASSERT_EQ(root("POST", "/system/groups", kEditors).status, 201);
    erin_ = make_user("erin", {"editor"});
    // One token serves the whole test. It carries her id but no tags or groups, so a changed
    // answer must come from the stored records.
    erin_token_ = token(erin_);
  }
  int read_as_erin() { return call("GET", "/files/docs/a.txt", erin_token_).status; }

  std::string erin_, erin_token_;
};

TEST_F(MembershipTest, ChangesOfTheUserTheGroupAndTheAccountCountAtOnce) {
  ASSERT_EQ(read_as_erin(), 200);
  ASSERT_EQ(root("PATCH", "/system/users/" + erin_, R"({"tags":[]})").status, 200);
  EXPECT_EQ(read_as_erin(), 403) << "the tag that made her a member is gone";
  // The group now selects by user id instead of by tag. Erin's tags are still empty at this point,
  // so only the new query can let her in.
  ASSERT_EQ(root("PATCH", "/system/groups/editors",
                 R"({"query_field":"user_id","query_operator":"eq","query_value":")" + erin_ + R"("})")
                .status,
            200);
  EXPECT_EQ(read_as_erin(), 200) << "the group's new query takes her in";
  ASSERT_EQ(root("DELETE", "/system/groups/editors").status, 200);
  EXPECT_EQ(read_as_erin(), 403) << "no group of that name: no member";
  // The link on /docs outlived the group and works again with a new group of the same name. The
  // new group asks for the tag once more, so the tag has to be restored as well.
  ASSERT_EQ(root("POST", "/system/groups", kEditors).status, 201);
  ASSERT_EQ(root("PATCH", "/system/users/" + erin_, R"({"tags":["editor"]})").status, 200);
  EXPECT_EQ(read_as_erin(), 200);

  ASSERT_EQ(root("DELETE", "/system/users/" + erin_).status, 200);
  // A deactivated account fails at authentication with 401, before permissions count. Losing
  // membership gave 403 above.
  Reply refused = call("GET", "/auth/keys", erin_token_);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.json()["error"], "Account deactivated. Contact your administrator.");
  EXPECT_EQ(read_as_erin(), 401);
  // The old token works again after reactivation, so deactivation does not spoil tokens already
  // handed out.
  ASSERT_EQ(root("PATCH", "/system/users/" + erin_, R"({"is_active":true})").status, 200);
  EXPECT_EQ(read_as_erin(), 200);
}

}  // namespace
}  // namespace zarndb::server::testing
