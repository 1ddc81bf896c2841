// The conflict routes against a real server on 127.0.0.1: listing, reading,
// dismissing and resolving records, their refusals, path normalization, and
// a resolve whose version garbage collection took away, and record
// deletions that fail.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/server/sync_node.h"
#include "tests/support/temp_dir.h"
#include "zarndb-lib/engine/replication/conflict_store.h"
#include "zarndb-lib/core/file.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/system/uuid.h"
#include "zarndb-lib/engine/tree/keys.h"

namespace zarndb::server::testing {
namespace {

using nlohmann::json;

class ConflictRoutesTest : public ::testing::Test {
 protected:
  // Each test gets its own database file and an empty peer list, so records left by one test
  // cannot show up in another's listing.
  void SetUp() override { node_ = std::make_unique<Node>(dir_.file("a.zarndb"), fresh_seed(), std::vector<replication::PeerConfigRecord>{}); }

  // The key a conflict record names the current version of `path` by.
  std::string version_of(const std::string& path) {
    // The key is derived from the current content type and chunk hashes, so call this after the
    // write whose version is wanted and before the next write to that path. The file must exist.
    auto record = node_->ops().get_file_record(path);
    EXPECT_TRUE(record && *record);
    return core::to_hex(tree::file_identity_key(path, (*record)->content_type, (*record)->chunk_hashes,
                                                node_->db().engine().hash_algorithm())
                            .value());
  }
  // Stores the text as an ordinary file at the record's path, without going through the conflict
  // store's own writer. That lets a test plant records that are malformed or lack a side.
  void put_record(const std::string& path, const std::string& text) {
    ASSERT_TRUE(node_->ops().store_file(events::RequestContext::system(), replication::conflict_record_path(path),
                                        bytes_of(text), std::string("application/json")));
  }
  // Sends the request as root; a test that needs another caller uses node_->request directly.
  http::ClientResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    return node_->request(method, target, body, node_->root());
  }
  static json error(const std::string& text) { return json({{"error", text}}); }

  // Declared before node_ so that it is destroyed after it: the node is gone before its directory
  // goes.
  zarndb::testing::TempDir dir_;
  std::unique_ptr<Node> node_;
};

// With exceptions turned off, a body that is not JSON becomes a discarded value, which compares
// unequal to the expected reply.
json body_of(const http::ClientResponse& r) { return json::parse(r.body, nullptr, false); }

TEST_F(ConflictRoutesTest, ListAndGetShowRecordsWithTheirPaths) {
  EXPECT_EQ(call("GET", "/sync/conflicts").body, R"({"items":[]})");
  put_record("/docs/a.txt", R"({"winner":{"hash":"aa"},"loser":{"hash":"bb"},"z":1})");
  put_record("/docs/bad.txt", "{not json");
  auto listed = call("GET", "/sync/conflicts");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Keys sorted, the record's own path added, the unparsable one left out.
  EXPECT_EQ(listed.body,
            R"({"items":[{"loser":{"hash":"bb"},"path":"/docs/a.txt","winner":{"hash":"aa"},"z":1}]})");
  // Reading one record returns it without the "path" key that the listing adds.
  auto got = call("GET", "/sync/conflicts/docs/a.txt");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"loser":{"hash":"bb"},"winner":{"hash":"aa"},"z":1})");
}

TEST_F(ConflictRoutesTest, EdgeCasesOfTheFourRoutes) {
  // Three kinds of damage: text that does not parse, a winner hash of three hex digits, which
  // cannot form whole bytes, and a record with no loser at all.
  put_record("/docs/bad.txt", "{not json");
  put_record("/docs/odd.txt", R"({"winner":{"hash":"abc"},"loser":{}})");
  put_record("/docs/x.txt", R"({"winner":{"hash":"aa"}})");
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    json reply;  // null: the error text starts with `prefix`
    const char* prefix;
  };
  // The rows share one node and run in order. The resolves of x.txt must come before its
  // dismissal, which deletes the record and makes the last row a 404. A record that does not parse
  // cannot be read or resolved, yet it can be dismissed. Picks are case-sensitive, and a doubled
  // slash in the path is folded before lookup and in the reply.
  const Case cases[] = {
      {"GET", "/sync/conflicts/docs/none.txt", "", 404, error("No conflict found for path: /docs/none.txt"), ""},
      {"POST", "/sync/dismiss/docs/none.txt", "", 404, error("No conflict found for path: /docs/none.txt"), ""},
      {"POST", "/sync/resolve/docs/none.txt", R"({"pick":"winner"})", 404,
       error("/.zarndb-conflicts/docs/none.txt/.meta"), ""},
      {"GET", "/sync/conflicts/docs/bad.txt", "", 500, nullptr, "Failed to get conflict: "},
      {"POST", "/sync/resolve/docs/bad.txt", R"({"pick":"winner"})", 500, nullptr, "Failed to resolve conflict: "},
      {"POST", "/sync/resolve/docs/x.txt", R"({"pick":"Winner"})", 400,
       error("Invalid pick 'Winner': must be 'winner' or 'loser'"), ""},
      {"POST", "/sync/resolve/docs/x.txt", R"(["both"])", 400, error("Invalid pick 'both': must be 'winner' or 'loser'"),
       ""},
      {"POST", "/sync/resolve/docs/x.txt", R"({"pick":"loser"})", 400, error("Invalid pick 'loser': no hash found"), ""},
      {"POST", "/sync/resolve/docs/odd.txt", R"({"pick":"winner"})", 400, error("Invalid hash hex"), ""},
      {"POST", "/sync/dismiss/docs/bad.txt", "", 200, json({{"dismissed", true}, {"path", "/docs/bad.txt"}}), ""},
      {"POST", "/sync/dismiss/docs//x.txt", "", 200, json({{"dismissed", true}, {"path", "/docs/x.txt"}}), ""},
      {"POST", "/sync/dismiss/docs/x.txt", "", 404, error("No conflict found for path: /docs/x.txt"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Rows with a null reply compare just the start of the error, leaving the detail after the
    // prefix open.
    if (!c.reply.is_null()) {
      EXPECT_EQ(body_of(r), c.reply);
    } else {
      EXPECT_TRUE(body_of(r)["error"].get<std::string>().starts_with(c.prefix)) << r.body;
    }
  }
  // The records refused stay.
  EXPECT_EQ(call("GET", "/sync/conflicts/docs/odd.txt").status, 200);
}

TEST_F(ConflictRoutesTest, ResolveWritesThePickedVersionBackAndNonRootCallersAreRefused) {
  node_->write("/docs/a.txt", "mine");
  // Taken between the two writes, while "mine" is still the current version; afterwards the path
  // yields the key of "theirs".
  const std::string loser = version_of("/docs/a.txt");
  node_->write("/docs/a.txt", "theirs");
  const std::string winner = version_of("/docs/a.txt");
  ASSERT_TRUE(replication::write_conflict_record(node_->db().tree(), "/docs/a.txt", {winner, 1}, {loser, 2}, 5));

  // A valid token for a random user id, so the refusal is 403 for not being root.
  const std::string user = "Bearer " + node_->token(system::Uuid::new_v4().to_string());
  // These refusals must also leave the record alone: had the dismiss or the resolve taken effect,
  // the root resolve below would find nothing to resolve.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/sync/conflicts"}, {"GET", "/sync/conflicts/docs/a.txt"},
           {"POST", "/sync/dismiss/docs/a.txt"}, {"POST", "/sync/resolve/docs/a.txt"}}) {
    SCOPED_TRACE(target);
    auto r = node_->request(method, target, method == "POST" ? R"({"pick":"loser"})" : "", user);
    EXPECT_EQ(r.status, 403) << r.body;
  }

  // Through a path with a dot segment, which names the same record.
  auto resolved = call("POST", "/sync/resolve/docs/sub/../a.txt", R"({"pick":"loser"})");
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  EXPECT_EQ(resolved.body, R"({"path":"/docs/a.txt","pick":"loser","resolved":true})");
  // The loser is the older version, so the file goes back from "theirs" to "mine", and the record
  // is removed once that has succeeded.
  EXPECT_EQ(node_->read("/docs/a.txt"), std::optional<std::string>("mine"));
  EXPECT_EQ(call("GET", "/sync/conflicts/docs/a.txt").status, 404);
}

TEST_F(ConflictRoutesTest, AVersionGarbageCollectionTookIsAConflictAndTheRecordStays) {
  node_->write("/docs/a.txt", "old content that only the record remembers");
  const std::string gone = version_of("/docs/a.txt");
  node_->write("/docs/a.txt", "new");
  const std::string current = version_of("/docs/a.txt");
  // A record written without pins, so collection does not keep its versions.
  put_record("/docs/a.txt", json({{"loser", {{"hash", gone}}}, {"winner", {{"hash", current}}}}).dump());
  auto gc = call("POST", "/system/gc");
  ASSERT_EQ(gc.status, 200) << gc.body;
  // Makes sure the old version really was collected; otherwise the 409 below would not be put to
  // the test.
  ASSERT_FALSE(node_->db().engine().has_entry(core::from_hex(gone).value()));

  auto r = call("POST", "/sync/resolve/docs/a.txt", R"({"pick":"loser"})");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(body_of(r), error("The loser version of /docs/a.txt is no longer stored; the conflict record is kept"));
  // The refusal changes neither the file nor the record, so the caller can still pick the other
  // side.
  EXPECT_EQ(node_->read("/docs/a.txt"), std::optional<std::string>("new"));
  EXPECT_EQ(call("GET", "/sync/conflicts/docs/a.txt").status, 200);
  // The other side is still there.
  EXPECT_EQ(call("POST", "/sync/resolve/docs/a.txt", R"({"pick":"winner"})").status, 200);
}

// The record's deletion fails on the disk (the database refuses writes from
// then on): both routes answer 500, the record stays, and a resolve keeps the
// version it wrote back.
TEST(ConflictRecordDeletionFailure, DismissAndResolveAnswer500AndTheRecordStays) {
  // Each route gets a fresh node, because the injected fault leaves the database refusing writes.
  for (const bool resolve : {false, true}) {
    SCOPED_TRACE(resolve ? "resolve" : "dismiss");
    zarndb::testing::TempDir dir;
    // Shared with the node's file opener, so the test can arm a fault after the setup writes have
    // gone through.
    auto plan = std::make_shared<core::FaultPlan>();
    Node node(dir.file("a.zarndb"), fresh_seed(), {}, AuthSelfStore{}, {}, 0, false, core::fault_file_opener(plan));
    node.write("/docs/a.txt", "mine");
    auto record = node.ops().get_file_record("/docs/a.txt");
    ASSERT_TRUE(record && *record);
    // The key of "mine", computed before the next write replaces it as the current version.
    const std::string loser = core::to_hex(tree::file_identity_key("/docs/a.txt", (*record)->content_type,
                                                                   (*record)->chunk_hashes,
                                                                   node.db().engine().hash_algorithm())
                                               .value());
    node.write("/docs/a.txt", "theirs");
    // The winner side carries no hash, which is enough here because the test picks the loser.
    ASSERT_TRUE(replication::write_conflict_record(node.db().tree(), "/docs/a.txt", {std::nullopt, 1}, {loser, 2}, 5));

    http::ClientResponse r;
    if (resolve) {
      // One write of the same shape counts the syncs a write takes; the
      // deletion's first sync, after the resolve's write, is refused.
      const std::uint64_t before = plan->syncs.load();
      // Goes to another path so that the conflicting file and its record stay as they were set up.
      node.write("/docs/probe.txt", "probe");
      const std::uint64_t per_write = plan->syncs.load() - before;
      // A count of zero would aim the fault at the resolve's own write instead of the deletion.
      ASSERT_GT(per_write, 0u);
      // For example, if a write takes 2 syncs and the counter stands at 10, the fault is set for
      // sync 13: the write-back uses 11 and 12, and the deletion meets the fault. Nothing else may
      // write between this line and the request.
      plan->crash_at_sync = plan->syncs.load() + per_write + 1;
      r = node.request("POST", "/sync/resolve/docs/a.txt", R"({"pick":"loser"})", node.root());
      EXPECT_TRUE(body_of(r)["error"].get<std::string>().starts_with("Failed to resolve conflict: ")) << r.body;
      // The write-back finished before the deletion failed, so the picked content stays even
      // though the reply is 500.
      EXPECT_EQ(node.read("/docs/a.txt"), std::optional<std::string>("mine"));
    } else {
      // A dismiss has no write-back to let through first, so failing writes outright is enough and
      // no syncs need counting.
      plan->fail_writes = true;
      r = node.request("POST", "/sync/dismiss/docs/a.txt", "", node.root());
      EXPECT_TRUE(body_of(r)["error"].get<std::string>().starts_with("Failed to dismiss conflict: ")) << r.body;
    }
    EXPECT_EQ(r.status, 500) << r.body;
    // Reads still work after the fault, which is how the test sees that the record survived and
    // can be retried later.
    EXPECT_EQ(node.request("GET", "/sync/conflicts/docs/a.txt", "", node.root()).status, 200);
  }
}

}  // namespace
}  // namespace zarndb::server::testing
