// DELETE /files/{*path} against a real server: what each kind of entry
// answers, the refusals, and the extra right that permission, configuration
// and function files need.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/server/file_manage_fixture.h"

namespace zarndb::server::testing {
namespace {

using routes::Op;

// Checks both halves of a delete: the reply the caller gets and what the store holds afterwards.
// Tests put entries in through the fixture's helpers, send the request with del or del_as, compare
// status and body text exactly, and then look at the store directly with calls such as file_exists
// and children_of, so a right answer over a wrong store still fails. Requests use the path without
// its leading slash, while the store is asked for the normalized form with it. The permission
// tests are tables that store the file again for every row.
class FileDeleteTest : public FileManageServer {};

TEST_F(FileDeleteTest, EachKindAnswersWithItsEntryTypeAndThePathAsSent) {
  store("docs/a.txt", "alpha");
  mkdir("docs/empty");
  store("docs/target.txt", "kept");
  ASSERT_TRUE(ops().create_symlink(test_context(), "docs/link", "/docs/target.txt").has_value());

  struct Case {
    const char* path;  // as sent in the URL
    const char* body;
  };
  for (const auto& c : {Case{"docs/a.txt", R"({"deleted":true,"path":"docs/a.txt"})"},
                        Case{"docs/empty", R"({"deleted":true,"entry_type":"directory","path":"docs/empty"})"},
                        Case{"docs/link", R"({"deleted":true,"entry_type":"symlink","path":"docs/link"})"}}) {
    SCOPED_TRACE(c.path);
    auto r = del(c.path);
    // A failed transfer is reported here with its error text, instead of as a puzzling status
    // mismatch below.
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  }
  EXPECT_FALSE(file_exists("/docs/a.txt"));
  // The symlink went, its target stayed.
  auto link = ops().get_symlink("/docs/link");
  // There are two levels: the outer value says the lookup worked, the inner one whether a symlink
  // was found. The outer must hold before link is dereferenced on the next line.
  ASSERT_TRUE(link.has_value());
  EXPECT_FALSE(link->has_value());
  EXPECT_EQ(content_of("/docs/target.txt").value_or("<gone>"), "kept");
  // The exact list also covers docs/empty, whose removal no other check here looks at.
  EXPECT_EQ(children_of("/docs"), std::vector<std::string>{"target.txt"});
}

TEST_F(FileDeleteTest, ADirectoryWithChildrenIsRefusedUntilItIsEmpty) {
  store("docs/sub/a.txt", "alpha");
  // The raw string needs its own delimiter j because the message contains a closing parenthesis
  // followed by a quote, which would end a plain raw literal early. Note that the error names the
  // normalized path, while the success reply below echoes the path as sent.
  const std::string not_empty =
      R"j({"error":"Failed to delete: Directory '/docs/sub' is not empty (1 children)","code":"INVALID_INPUT"})j";
  auto refused = del("docs/sub");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, not_empty);
  // The refusal must not have removed the children on the way.
  EXPECT_EQ(children_of("/docs/sub"), std::vector<std::string>{"a.txt"});

  EXPECT_EQ(del("docs/sub/a.txt").status, 200);
  auto deleted = del("docs/sub");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"deleted":true,"entry_type":"directory","path":"docs/sub"})");
  EXPECT_TRUE(children_of("/docs").empty());
}

TEST_F(FileDeleteTest, NothingStoredAndSystemPathsAre404WithoutTouchingTheStore) {
  store("docs/a.txt", "alpha");
  // Taken after the store call, so the comparison at the end covers just the eight delete
  // requests: four paths, each for two callers.
  const core::Bytes head = engine().head_hash();
  struct Case {
    const char* path;
    const char* body;
  };
  for (const auto& c : {Case{"docs/missing.txt", R"({"error":"Not found: docs/missing.txt"})"},
                        Case{"nowhere/at/all", R"({"error":"Not found: nowhere/at/all"})"},
                        Case{".zarndb-system/users/x", R"({"error":"Not found: .zarndb-system/users/x"})"},
                        Case{".zarndb-config", R"({"error":"Not found: .zarndb-config"})"}}) {
    SCOPED_TRACE(c.path);
    // Root gets the same answer as the caller with an empty sub, and a reserved path is worded
    // like a plain missing file.
    for (const char* who : {"", kRootSub}) {
      auto r = del(c.path, who);
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, c.body);
    }
  }
  EXPECT_EQ(engine().head_hash(), head);
  EXPECT_TRUE(file_exists("/docs/a.txt"));
}

TEST_F(FileDeleteTest, TheRootDirectoryIsNeverDeleted) {
  store("a.txt", "alpha");
  // The slash is sent percent-encoded as the path itself; the refusal shows that it is decoded and
  // taken as the root.
  auto r = del("%2F");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"Failed to delete: Cannot delete root directory","code":"INVALID_INPUT"})");
  EXPECT_EQ(children_of("/"), std::vector<std::string>{"a.txt"});
}

TEST_F(FileDeleteTest, TheDeleteIsPublishedInTheCallersName) {
  store("docs/a.txt", "alpha");
  // The subscription has to exist before the delete is sent, or its event could be missed.
  auto events = app_->event_bus->subscribe();
  ASSERT_EQ(del("docs/a.txt", kUserSub).status, 200);
  bool seen = false;
  // Drains what is already queued without waiting, so the event must have been published by the
  // time the reply arrived.
  while (auto event = events->try_recv()) {
    if (event->event_type != "entries_deleted") continue;
    seen = true;
    EXPECT_EQ(event->user_id, kUserSub);
    EXPECT_NE(event->payload_json.find("/docs/a.txt"), std::string::npos) << event->payload_json;
  }
  // Without this flag an empty queue would pass, since the checks sit inside the loop.
  EXPECT_TRUE(seen);
}

struct EscalationCase {
  const char* path;
  std::vector<Op> user_ops;  // what the user holds on /docs
  int status;
};

// The permission layer has granted the delete itself (d); what a
// permission, configuration or function file needs beyond it is the route's.
TEST_F(FileDeleteTest, PermissionConfigAndFunctionFilesNeedTheirOwnRight) {
  // The base set already holds Delete, so a 403 in the table can come only from the missing extra
  // right. The plain.txt row is the control: the same set is enough there.
  const std::vector<Op> cud = {Op::Create, Op::Update, Op::Delete, Op::Read, Op::List};
  auto with = [&](Op extra) {
    std::vector<Op> v = cud;
    v.push_back(extra);
    return v;
  };
  const EscalationCase cases[] = {
      {"docs/.zarndb-permissions", cud, 403},
      {"docs/.zarndb-permissions", with(Op::Deploy), 403},
      {"docs/.zarndb-permissions", with(Op::Configure), 200},
      {"docs/.zarndb-config/indexes.json", cud, 403},
      {"docs/.zarndb-config/indexes.json", with(Op::Configure), 200},
      {"docs/.zarndb-functions", cud, 403},
      {"docs/.zarndb-functions", with(Op::Configure), 403},
      {"docs/.zarndb-functions", with(Op::Deploy), 200},
      {"docs/plain.txt", cud, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " ops " + std::to_string(c.user_ops.size()));
    const std::string normalized = "/" + std::string(c.path);
    // Several rows share a path and a row answering 200 removes the file, so each row starts by
    // storing it again.
    store(c.path, "content");
    grant({{kUserSub, "/docs", c.user_ops}});
    auto r = del(c.path, kUserSub);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"error":"Permission denied"})");
      EXPECT_TRUE(file_exists(normalized));
    } else {
      EXPECT_FALSE(file_exists(normalized));
    }
  }
}

TEST_F(FileDeleteTest, KeyRulesMustPermitTheExtraRightForRootAndShareKeysToo) {
  struct Case {
    const char* sub;
    const char* rules;
    int status;
  };
  // Key-rule strings are positional: Configure is the 'y' in the eighth place
  // ('f' in the seventh grants Deploy, which does not help here).
  for (const auto& c : {Case{kRootSub, "**=crudl---", 403}, Case{kRootSub, "**=crudlif-", 403},
                        Case{kRootSub, "**=crudli-y", 200},
                        Case{kRootSub, "/docs/**=crudl---;**=crudlify", 403},
                        Case{"share:k1", "**=crudl---", 403}, Case{"share:k1", "/docs/**=crudlify", 200},
                        Case{"share:k1", "/other/**=crudlify", 403}}) {
    SCOPED_TRACE(std::string(c.sub) + " " + c.rules);
    store("docs/.zarndb-permissions", "rules");
    auto r = del_as("docs/.zarndb-permissions", c.sub, c.rules);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(file_exists("/docs/.zarndb-permissions"), c.status != 200);
  }
}

TEST_F(FileDeleteTest, WorksOverHttp2AsWell) {
  store("docs/a.txt", "alpha");
  // Prior knowledge makes curl speak HTTP/2 from the first byte, with no upgrade from HTTP/1.1.
  auto r = http::testing::run_curl("--http2-prior-knowledge -X DELETE '" + url("/files/docs/a.txt") + "'");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"deleted":true,"path":"docs/a.txt"})");
}

}  // namespace
}  // namespace zarndb::server::testing
