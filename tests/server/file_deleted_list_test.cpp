// GET /files/deleted against a real server: direct children only, newest
// deletion first and each path once, reserved paths never listed, and the
// answers for callers without the right.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/server/file_manage_fixture.h"

namespace zarndb::server::testing {
namespace {

using routes::Op;

// Deletes entries at controlled times and checks which of them the listing shows, in what order
// and to whom. The fixture's clock is stepped before each removal in delete_in_order, so the
// expected order follows from the order of the paths passed in. Most checks go through listed,
// which requires a 200 and a consistent total before handing back the paths; tests that care about
// exact bodies or refusals call list_deleted themselves. A caller who may not see deletions can
// get this empty listing with a 200, so emptiness alone does not tell the two cases apart.
constexpr const char* kEmptyListing = R"({"items":[],"total":0})";

class FileDeletedListTest : public FileManageServer {
 protected:
  // Deletions a millisecond apart, so that their order is their times'.
  void delete_in_order(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
      // Stepping comes before the removal, so the first path is also later than anything deleted
      // earlier in the test.
      clock_.step(std::chrono::milliseconds(1));
      remove_file(p);
    }
  }
  // The listed paths, in reply order; checks the reply's shape on the way.
  std::vector<std::string> listed(const std::string& query, const std::string& sub = "") {
    auto r = list_deleted(query, sub);
    EXPECT_EQ(r.status, 200) << r.body;
    // With exceptions off, a malformed body gives a discarded value that is not an object, and the
    // check below reports it.
    auto doc = nlohmann::json::parse(r.body, nullptr, false);
    std::vector<std::string> paths;
    if (!doc.is_object() || !doc.contains("items")) {
      // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
      // and an empty list returned.
      ADD_FAILURE() << r.body;
      return paths;
    }
    for (const auto& item : doc["items"]) paths.push_back(item.value("path", "<none>"));
    // The default of -1 equals no possible size, so a reply without a total fails here.
    EXPECT_EQ(doc.value("total", -1), static_cast<int>(paths.size()));
    return paths;
  }
};

TEST_F(FileDeletedListTest, DirectChildrenNewestFirstWithTheirRecords) {
  store("docs/a.txt", "a");
  store("docs/b.txt", "b");
  delete_in_order({"/docs/a.txt", "/docs/b.txt"});
  auto r = list_deleted("?path=/docs");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  auto doc = nlohmann::json::parse(r.body);
  ASSERT_EQ(doc["items"].size(), 2u);
  const auto& first = doc["items"][0];
  const auto& second = doc["items"][1];
  // Strictly greater, so the order is proven by the times. The times are then copied from the
  // reply into the expected text, which leaves everything else to be compared byte for byte.
  EXPECT_GT(first["deleted_at"].get<std::int64_t>(), second["deleted_at"].get<std::int64_t>());
  // Keys come out in byte order, the reason as null.
  const std::string expected =
      R"({"items":[{"deleted_at":)" + std::to_string(first["deleted_at"].get<std::int64_t>()) +
      R"(,"name":"b.txt","path":"/docs/b.txt","reason":null},{"deleted_at":)" +
      std::to_string(second["deleted_at"].get<std::int64_t>()) +
      R"(,"name":"a.txt","path":"/docs/a.txt","reason":null}],"total":2})";
  EXPECT_EQ(r.body, expected);
}

TEST_F(FileDeletedListTest, OnlyDirectChildrenOfTheDirectoryInAnyOfItsSpellings) {
  store("top.txt", "t");
  store("docs/a.txt", "a");
  store("docs/sub/c.txt", "c");
  delete_in_order({"/top.txt", "/docs/a.txt", "/docs/sub/c.txt"});
  mkdir("docs/gone");
  // No clock step is needed: deleting /docs/sub/c.txt already moved the clock past the time of
  // /docs/a.txt, so /docs/gone comes first below.
  ASSERT_TRUE(ops().delete_directory(test_context(), "/docs/gone").has_value());

  // No path parameter means the root, and deletions further down do not show there.
  EXPECT_EQ(listed(""), std::vector<std::string>{"/top.txt"});
  EXPECT_EQ(listed("?path=/"), std::vector<std::string>{"/top.txt"});
  const std::vector<std::string> docs = {"/docs/gone", "/docs/a.txt"};
  // The last spelling normalizes step by step: "." is dropped and "x/.." cancels out, leaving
  // /docs, though no x was ever stored.
  for (const char* q : {"?path=/docs", "?path=/docs/", "?path=docs", "?path=%2Fdocs", "?path=/docs/./x/.."}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(listed(q), docs);
  }
  EXPECT_EQ(listed("?path=/docs/sub"), std::vector<std::string>{"/docs/sub/c.txt"});
  // A directory that never existed answers 200 with no items, not 404.
  EXPECT_TRUE(listed("?path=/nothing/here").empty());
}

TEST_F(FileDeletedListTest, EachPathOnceWithItsLatestDeletionEvenWhenItLivesAgain) {
  store("docs/a.txt", "1");
  store("docs/b.txt", "1");
  delete_in_order({"/docs/a.txt", "/docs/b.txt"});
  store("docs/a.txt", "2");
  // The deletions now run a, b, a. If the first deletion of a.txt counted, b.txt would lead; if
  // each one counted, there would be three items.
  delete_in_order({"/docs/a.txt"});
  store("docs/b.txt", "2");  // exists now, still listed

  auto r = list_deleted("?path=/docs");
  auto doc = nlohmann::json::parse(r.body);
  ASSERT_EQ(doc["items"].size(), 2u) << r.body;
  EXPECT_EQ(doc["items"][0]["path"], "/docs/a.txt");
  EXPECT_EQ(doc["items"][1]["path"], "/docs/b.txt");
  EXPECT_EQ(doc["total"], 2);
  EXPECT_TRUE(file_exists("/docs/b.txt"));
}

TEST_F(FileDeletedListTest, ReservedPathsAreNeverListedAndCannotBeAskedFor) {
  store("/.zarndb-system/users/x", "u");
  store("/.zarndb-config/settings", "s");
  store("/.zarndb-other/y", "o");
  store("visible.txt", "v");
  delete_in_order({"/.zarndb-system/users/x", "/.zarndb-config/settings", "/.zarndb-other/y", "/visible.txt"});

  EXPECT_EQ(listed("", kRootSub), std::vector<std::string>{"/visible.txt"});
  // This prefix is hidden by an empty 200, unlike the system and configuration paths below, which
  // answer 404.
  EXPECT_TRUE(listed("?path=/.zarndb-other", kRootSub).empty());
  struct Case {
    const char* query;
    const char* body;
  };
  // The error echoes the path as sent, with its missing leading slash or its trailing one.
  for (const auto& c : {Case{"?path=/.zarndb-system", R"({"error":"Not found: /.zarndb-system"})"},
                        Case{"?path=.zarndb-system/users", R"({"error":"Not found: .zarndb-system/users"})"},
                        Case{"?path=/.zarndb-config/", R"({"error":"Not found: /.zarndb-config/"})"}}) {
    SCOPED_TRACE(c.query);
    auto r = list_deleted(c.query, kRootSub);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(FileDeletedListTest, CallersWithoutTheDeleteRightSeeAnEmptyListing) {
  store("docs/a.txt", "a");
  delete_in_order({"/docs/a.txt"});
  // One user may read and list but not delete, the other may only delete, which shows that the
  // delete right alone opens the listing.
  grant({{kUserSub, "/docs", {Op::Read, Op::List}}, {kOtherSub, "/docs", {Op::Delete}}});

  struct Case {
    const char* sub;
    const char* rules;
    int status;
    const char* body;  // nullptr: the one listed item
  };
  // Key rules narrow what the user holds, and the first matching rule wins:
  // "**=crudl---;/docs=--------" shows the item, while "/docs=-r------;**=crudlify" hides it. No
  // matching rule hides it as well. Subs that are not user IDs get a 403 instead of an empty
  // listing.
  const Case cases[] = {
      {kUserSub, "", 200, kEmptyListing},
      {kOtherSub, "", 200, nullptr},
      {kOtherSub, "/docs=-r------", 200, kEmptyListing},
      {kOtherSub, "/docs=---d----", 200, nullptr},
      {kRootSub, "**=crudl---;/docs=--------", 200, nullptr},
      {kRootSub, "/docs=-r------;**=crudlify", 200, kEmptyListing},
      {kRootSub, "/elsewhere/**=crudlify", 200, kEmptyListing},
      {"share:k1", "", 403, R"({"error":"Invalid user ID"})"},
      {"not-a-uuid", "", 403, R"({"error":"Invalid user ID"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sub) + " " + c.rules);
    auto r = list_deleted("?path=/docs", c.sub, c.rules);
    EXPECT_EQ(r.status, c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body);
    } else {
      // The deletion time is not known here, so only the path is searched for.
      EXPECT_NE(r.body.find(R"("path":"/docs/a.txt")"), std::string::npos) << r.body;
    }
  }
  // The resolver is asked about the normalized directory, for the delete right.
  const auto asked = resolver_log_->all();
  // Calling front on an empty log would be undefined, so this has to stop the test.
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front().path, "/docs");
  EXPECT_EQ(asked.front().op, Op::Delete);
}

TEST_F(FileDeletedListTest, ARepeatedPathParameterTakesTheLastValue) {
  store("a/x.txt", "x");
  store("b/y.txt", "y");
  delete_in_order({"/a/x.txt", "/b/y.txt"});
  // Each directory has its own deleted file, so the reply shows which value was used.
  EXPECT_EQ(listed("?path=/a&path=/b"), std::vector<std::string>{"/b/y.txt"});
  EXPECT_EQ(listed("?other=1&path=/a"), std::vector<std::string>{"/a/x.txt"});
}

}  // namespace
}  // namespace zarndb::server::testing
