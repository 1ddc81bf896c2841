// POST /files/restore against a real server: a deleted file comes back
// readable; paths that never held a file and files whose chunks are gone are
// 404; the order of the refusals; the rights a restore needs.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/server/file_manage_fixture.h"

namespace zarndb::server::testing {
namespace {

using routes::Op;

// Enough to restore an ordinary file: the route asks for the delete right on its path, not for
// create.
const std::vector<Op> kDeleteOnly = {Op::Delete};

class FileRestoreTest : public FileManageServer {};

// Content and listing are checked separately, since a file could be readable by its path and still
// be absent from its parent's children.
TEST_F(FileRestoreTest, ADeletedFileComesBackWithItsContent) {
  const std::string content(300000, 'q');  // two chunks
  store("docs/a.txt", content);
  store("docs/b.txt", "stays");
  remove_file("/docs/a.txt");
  // Restoring a live file answers 200 as well, so without this check the test could pass although
  // nothing had been deleted.
  ASSERT_FALSE(file_exists("/docs/a.txt"));

  auto r = restore(R"({"path":"/docs/a.txt"})");
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"path":"/docs/a.txt","restored":true})");
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  EXPECT_EQ(content_of("/docs/a.txt").value_or("<unreadable>"), content);
  auto names = children_of("/docs");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));
}

// The reply echoes "docs//a.txt" while the content is found under "/docs/a.txt". The additional
// "other" member is ignored, not refused.
TEST_F(FileRestoreTest, ThePathIsRepeatedAsSentAndRestoredNormalized) {
  store("docs/a.txt", "alpha");
  remove_file("/docs/a.txt");
  auto r = restore(R"({"path":"docs//a.txt","other":[1,2]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"path":"docs//a.txt","restored":true})");
  EXPECT_EQ(content_of("/docs/a.txt").value_or("<unreadable>"), "alpha");
}

TEST_F(FileRestoreTest, NothingToBringBackIs404) {
  // Never stored anywhere.
  auto never = restore(R"({"path":"/never.txt"})");
  EXPECT_EQ(never.status, 404);
  EXPECT_EQ(never.body, R"({"error":"Restore failed: Not found: No record found for deleted file: /never.txt"})");

  // Stored and deleted, but the collector has taken its chunks since.
  store("docs/a.txt", std::string(300000, 'c'));
  // The chunk hashes must be taken while the file still exists; the record is needed after the
  // deletion to pick a chunk.
  auto record = ops().get_file_record("/docs/a.txt");
  ASSERT_TRUE(record.has_value() && record->has_value());
  remove_file("/docs/a.txt");
  // Marking one chunk stands in for the collector. Only the last of the file's chunks goes, which
  // shows that a restore needs every chunk and not just the first.
  ASSERT_TRUE(engine().mark_deleted((*record)->chunk_hashes.back()).has_value());
  auto collected = restore(R"({"path":"/docs/a.txt"})");
  EXPECT_EQ(collected.status, 404);
  EXPECT_EQ(collected.body,
            R"({"error":"Restore failed: Not found: Chunks of deleted file were collected: /docs/a.txt"})");
  // Nothing unreadable was linked back.
  EXPECT_FALSE(file_exists("/docs/a.txt"));
  EXPECT_TRUE(children_of("/docs").empty());
}

TEST_F(FileRestoreTest, ALiveFileIsRestoredUnchangedAndNotCountedAgain) {
  store("docs/a.txt", "alive");
  // Taken after the store, so that the comparison covers the restore alone.
  const auto counts_before = engine().counters()->values();
  auto r = restore(R"({"path":"/docs/a.txt"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"path":"/docs/a.txt","restored":true})");
  // Compared before the content is read back, so that the reading cannot affect the counters.
  EXPECT_EQ(engine().counters()->values(), counts_before);
  EXPECT_EQ(content_of("/docs/a.txt").value_or("<unreadable>"), "alive");
}

// Every body here is valid JSON, so it gets past the body reader and fails on the field itself:
// absent, not a string, inside something that is not an object, or spelled "Path", since names are
// case-sensitive.
TEST_F(FileRestoreTest, BodiesWithoutAStringPathAre400) {
  for (const char* body : {"{}", R"({"path":7})", R"({"path":null})", R"(["/docs/a.txt"])", R"("/docs/a.txt")",
                           "null", R"({"Path":"/docs/a.txt"})"}) {
    SCOPED_TRACE(body);
    auto r = restore(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"Missing 'path' field"})");
  }
}

TEST_F(FileRestoreTest, BodiesThatAreNotJsonAreRefusedBeforeTheHandler) {
  // The body is a valid one, which leaves the content type as the only reason to refuse it.
  auto plain = restore(R"({"path":"/docs/a.txt"})", "", "", "text/plain");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
  // The texts of the body reader every other JSON route uses.
  auto empty = restore("");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0");
  auto broken = restore(R"({"path":)");
  EXPECT_EQ(broken.status, 400);
  // The column is the number of characters read when the input ran out: {"path": is eight long.
  EXPECT_EQ(broken.body, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 8");
  auto trailing = restore(R"({"path":"/a"} x)");
  EXPECT_EQ(trailing.status, 400);
  EXPECT_TRUE(trailing.body.starts_with("Failed to parse the request body as JSON: ")) << trailing.body;
  // Here the column points at the stray x: the object takes 13 characters, the space is the 14th
  // and the x the 15th.
  EXPECT_TRUE(trailing.body.ends_with(" at line 1 column 15")) << trailing.body;
  // Nesting is bounded before anything recursive sees the value.
  auto deep = restore(std::string(200, '[') + std::string(200, ']'));
  EXPECT_EQ(deep.status, 400);
  EXPECT_TRUE(deep.body.starts_with("Failed to parse the request body as JSON: ")) << deep.body;
}

TEST_F(FileRestoreTest, RefusalsComeInTheirOrder) {
  store("docs/a.txt", "alpha");
  remove_file("/docs/a.txt");
  // The user does hold a delete right, but on another directory, so the last row fails on the path
  // and not for want of any grant.
  grant({{kUserSub, "/other", kDeleteOnly}});
  struct Case {
    const char* body;
    const char* sub;
    int status;
    const char* reply;
  };
  // The rows show the order by combining causes. A share key asking for a system path gets the 404
  // of the path, not the 403 for share keys, so the path is judged first. The share key's 403
  // appears only once the path is an ordinary one.
  const Case cases[] = {
      // The system path comes first, for every caller.
      {R"({"path":"/.zarndb-system/users/x"})", kRootSub, 404, R"({"error":"Not found: /.zarndb-system/users/x"})"},
      {R"({"path":".zarndb-config/x"})", "share:k1", 404, R"({"error":"Not found: .zarndb-config/x"})"},
      {R"({"path":"/docs/a.txt"})", "share:k1", 403, R"({"error":"Share keys cannot restore deleted files"})"},
      {R"({"path":"/docs/a.txt"})", "root", 403, R"({"error":"Invalid user identity"})"},
      // No d on /docs: the same answer as for a system path.
      {R"({"path":"/docs/a.txt"})", kUserSub, 404, R"({"error":"Not found: /docs/a.txt"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.body) + " as " + c.sub);
    auto r = restore(c.body, c.sub);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // One check after the loop suffices, because a restore by any row would leave the file in place.
  EXPECT_FALSE(file_exists("/docs/a.txt"));
}

TEST_F(FileRestoreTest, TheUsersRightIsCheckedOnThePathThatIsRestored) {
  store("docs/a.txt", "alpha");
  remove_file("/docs/a.txt");
  grant({{kUserSub, "/docs", kDeleteOnly}});
  // The path normalizes to "/docs/a.txt": "other/.." cancels out, the double slash collapses and a
  // leading slash is added. The grant covers only /docs, so checking the text as sent would ask
  // about the wrong place.
  auto r = restore(R"({"path":"other/../docs//a.txt"})", kUserSub);
  EXPECT_EQ(r.status, 200) << r.body;
  const auto asked = resolver_log_->all();
  ASSERT_FALSE(asked.empty());
  // The first question put to the resolver must already carry the normalized path.
  EXPECT_EQ(asked.front().path, "/docs/a.txt");
  EXPECT_EQ(asked.front().op, Op::Delete);
  EXPECT_TRUE(file_exists("/docs/a.txt"));
}

TEST_F(FileRestoreTest, PermissionConfigAndFunctionFilesNeedTheirOwnRight) {
  struct Case {
    const char* path;
    std::vector<Op> user_ops;
    int status;
  };
  const std::vector<Op> cud = {Op::Create, Op::Update, Op::Delete};
  // Delete is needed in every row that succeeds, plus a second right set by the kind of file:
  // Configure for the permission and config files, Deploy for the functions file. Configure does
  // not stand in for Deploy, and create and update add nothing.
  const Case cases[] = {
      {"/docs/.zarndb-permissions", cud, 404},
      {"/docs/.zarndb-permissions", {Op::Create, Op::Update, Op::Delete, Op::Configure}, 200},
      {"/docs/.zarndb-permissions", {Op::Configure}, 404},  // the delete right is needed as well
      {"/docs/.zarndb-config/indexes.json", cud, 404},
      {"/docs/.zarndb-config/indexes.json", {Op::Delete, Op::Configure}, 200},
      {"/docs/.zarndb-functions", {Op::Delete, Op::Configure}, 404},
      {"/docs/.zarndb-functions", {Op::Delete, Op::Deploy}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " ops " + std::to_string(c.user_ops.size()));
    store(c.path, "content");
    remove_file(c.path);
    // The rows rely on each grant replacing the one before: the fourth expects a 404 and would get
    // a 200 if Configure from the third still counted.
    grant({{kUserSub, "/docs", c.user_ops}});
    auto r = restore(std::string(R"({"path":")") + c.path + "\"}", kUserSub);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(file_exists(c.path), c.status == 200);
    if (c.status == 404) {
      EXPECT_EQ(r.body, std::string(R"({"error":"Not found: )") + c.path + "\"}");
    }
    // Leave the path deleted for the next row.
    if (file_exists(c.path)) remove_file(c.path);
  }
}

// The caller is root in every row, so the refusals come from the key rules alone. The first rule
// matches the path but permits only r. The second has d in its place, the fourth, and that is
// enough. The third permits everything, but only below /other, and a path no rule matches is
// refused.
TEST_F(FileRestoreTest, KeyRulesMustPermitTheRestore) {
  struct Case {
    const char* rules;
    int status;
  };
  for (const auto& c : {Case{"**=-r------", 404}, Case{"/docs/**=---d----", 200},
                        Case{"/other/**=crudlify", 404}}) {
    SCOPED_TRACE(c.rules);
    store("docs/a.txt", "alpha");
    remove_file("/docs/a.txt");
    auto r = restore(R"({"path":"/docs/a.txt"})", kRootSub, c.rules);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(file_exists("/docs/a.txt"), c.status == 200);
    if (file_exists("/docs/a.txt")) remove_file("/docs/a.txt");
  }
}

TEST_F(FileRestoreTest, TheRestoreIsPublishedInTheCallersName) {
  store("docs/a.txt", "alpha");
  remove_file("/docs/a.txt");
  grant({{kUserSub, "/", kDeleteOnly}});
  // Subscribed before the request, so that its event is already waiting when the loop below reads.
  auto events = app_->event_bus->subscribe();
  ASSERT_EQ(restore(R"({"path":"/docs/a.txt"})", kUserSub).status, 200);
  bool seen = false;
  // The loop ends at the first empty read and does not wait, so the event has to be published by
  // the time the reply arrives. Without the seen flag, a run with no event at all would pass.
  while (auto event = events->try_recv()) {
    if (event->event_type != "entries_created") continue;
    seen = true;
    EXPECT_EQ(event->user_id, kUserSub);
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace zarndb::server::testing
