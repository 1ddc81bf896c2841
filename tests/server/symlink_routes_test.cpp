// PUT, GET and DELETE /links/{*path} against a real server: creation and
// replacement, the refusals in their order, reading without following, and
// deleting what is or is not a symlink.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/server/transfer_fixture.h"

namespace zarndb::server::read_testing {
namespace {

class SymlinkRoutesTest : public TransferServerTest {
 protected:
  CurlResult put_link(const std::string& path, const std::string& body) { return send("PUT", "/links/" + path, body); }
  CurlResult del(const std::string& path) { return send("DELETE", "/links/" + path, "", "", ""); }
};

// Yields the top-level names in the order the server wrote them, which plain nlohmann::json would
// lose because it sorts its keys. The parse does not throw: a body that is no JSON becomes a
// discarded value, so the list comes back empty and the caller's comparison fails.
std::vector<std::string> keys_of(const std::string& body) {
  std::vector<std::string> keys;
  // Key order as sent: scan the object's top-level keys.
  auto doc = nlohmann::ordered_json::parse(body, nullptr, false);
  if (doc.is_object()) {
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  }
  return keys;
}

TEST_F(SymlinkRoutesTest, PutTable) {
  put("/docs/a.txt", "alpha");
  const std::string missing_target =
      R"({"error":"Missing required field 'target' in request body. Symlink creation requires {\"target\": \"/path/to/target\"}"})";
  struct Case {
    std::string name, path, body;
    int status;
    std::string reply;  // empty: a symlink view
  };
  // All rows run against one server, so a link stored by one row is there for the later ones. The
  // "self" row shows that the target is normalised before the comparison: "/docs/./self" becomes
  // "/docs/self", which is the link's own path. The last row gives its target without a leading
  // slash and is accepted too.
  const std::vector<Case> cases = {
      {"no target", "l1", "{}", 400, missing_target},
      {"null target", "l1", R"({"target":null})", 400, missing_target},
      {"empty target", "l1", R"({"target":""})", 400, missing_target},
      {"system target names the link", "l1", R"({"target":"/.zarndb-system/x"})", 404,
       R"({"error":"Not found: l1"})"},
      {"system link path", ".zarndb-config/l", R"({"target":"/docs/a.txt"})", 404,
       R"({"error":"Not found: .zarndb-config/l"})"},
      {"self", "docs/self", R"({"target":"/docs/./self"})", 400,
       R"({"error":"Symlink cannot point to itself: /docs/self"})"},
      {"control characters in the target", "l2", R"({"target":"/a\u0001b"})", 400,
       R"({"error":"Symlink target contains control characters"})"},
      {"dangling is allowed", "docs/dangling", R"({"target":"/nowhere"})", 201, ""},
      {"to a file", "docs/to-a", R"({"target":"docs/a.txt"})", 201, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = put_link(c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    // A refusal is compared byte for byte and ends the row here, because the checks below read
    // fields that only a symlink view has.
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
      continue;
    }
    EXPECT_EQ(keys_of(r.body), (std::vector<std::string>{"created_at", "entry_type", "path", "target", "updated_at"}));
    auto doc = nlohmann::json::parse(r.body);
    // The view gives the type as the number 8, whereas the DELETE reply spells it "symlink".
    EXPECT_EQ(doc["entry_type"], 8);
    EXPECT_EQ(doc["path"], "/" + c.path);
  }
  EXPECT_EQ(get("/links/docs/to-a").status, 200);
}

TEST_F(SymlinkRoutesTest, ReplacingKeepsCreatedAtAndGetDoesNotFollow) {
  put("/docs/a.txt", "alpha");
  put("/docs/b.txt", "beta");
  auto first = put_link("docs/l", R"({"target":"/docs/a.txt"})");
  ASSERT_EQ(first.status, 201);
  auto second = put_link("docs/l", R"({"target":"/docs/b.txt"})");
  // Replacing a link answers 201 just as creating one does, so the status does not tell the two
  // apart.
  ASSERT_EQ(second.status, 201);
  auto a = nlohmann::json::parse(first.body), b = nlohmann::json::parse(second.body);
  EXPECT_EQ(b["created_at"], a["created_at"]);
  EXPECT_EQ(b["target"], "/docs/b.txt");

  auto read = get("/links/docs/l");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, second.body);
  // The path holds a real file, stored above, so this 404 shows that an entry of another type
  // counts as no symlink.
  auto file = get("/links/docs/a.txt");
  EXPECT_EQ(file.status, 404);
  EXPECT_EQ(file.body,
            R"({"error":"Symlink not found at 'docs/a.txt'. Verify the path or use GET /files/ to browse"})");
  EXPECT_EQ(get("/links/.zarndb-system/x").body, R"({"error":"Not found: .zarndb-system/x"})");
}

TEST_F(SymlinkRoutesTest, DeleteAndRename) {
  put("/docs/a.txt", "alpha");
  ASSERT_EQ(put_link("docs/l", R"({"target":"/docs/a.txt"})").status, 201);
  // A rename through the file API moves the symlink itself.
  auto moved = send("PATCH", "/files/docs/l", R"({"to":"/docs/m"})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(get("/links/docs/m").status, 200);
  EXPECT_EQ(get("/links/docs/l").status, 404);

  auto gone = del("docs/m");
  EXPECT_EQ(gone.status, 200);
  // The reply repeats the path as it stood in the URL, without the leading slash that the view of
  // PUT and GET carries.
  EXPECT_EQ(gone.body, R"({"deleted":true,"entry_type":"symlink","path":"docs/m"})");
  EXPECT_EQ(get("/links/docs/m").status, 404);
  EXPECT_EQ(get("/files/docs/a.txt").body, "alpha");

  auto nothing = del("docs/m");
  // Deleting a link that is gone is a 500 wrapping the store's own error, not a 404; the system
  // path at the end does get a 404.
  EXPECT_EQ(nothing.status, 500);
  EXPECT_EQ(nothing.body, R"({"error":"Failed to delete symlink: Not found: /docs/m"})");
  EXPECT_EQ(del("docs/a.txt").status, 500);  // a file is no symlink
  EXPECT_EQ(get("/files/docs/a.txt").body, "alpha");
  EXPECT_EQ(del(".zarndb-system/x").status, 404);
}

}  // namespace
}  // namespace zarndb::server::read_testing
