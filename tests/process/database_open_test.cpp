// What every served database gets from its opening: the automatic snapshot
// before a delete, the move of system records from the paths of older
// releases, and a lock that holds the file however it is named.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/process/server_process.h"
#include "zarndb-lib/auth/api_key.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/system/auth_records.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/system/utc_time.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/versions/version_access.h"
#include "zarndb-lib/engine/versions/version_manager.h"
#include "zarndb-lib/http/client.h"

namespace zarndb::process_testing {
namespace {

class DatabaseOpenTest : public ::testing::Test {
 protected:
  std::vector<std::string> args(const std::string& auth = "disabled", const std::string& db = "db.zarndb") {
    return {"start", "--auth", auth, "--host", "127.0.0.1", "--port", "0", "--database", db};
  }
  // The database as the stopped server left it.
  std::shared_ptr<database::Database> open_stopped() {
    auto db = database::Database::open(dir_ / "db.zarndb");
    EXPECT_TRUE(db.has_value()) << db.error().message();
    return db ? *db : nullptr;
  }
  std::optional<std::string> file_at(const std::shared_ptr<database::Database>& db, const std::string& path) {
    auto bytes = system::SystemStore::read_raw(db->tree(), path);
    EXPECT_TRUE(bytes.has_value()) << bytes.error().message();
    if (!bytes || !*bytes) return std::nullopt;
    return std::string((*bytes)->begin(), (*bytes)->end());
  }

  zarndb::testing::TempDir dir_;
};

TEST_F(DatabaseOpenTest, ADeleteOfAServedFileTakesTheAutomaticSnapshotFirst) {
  {
    ServerProcess zarndb(dir_.path());
    zarndb.spawn(args());
    ASSERT_TRUE(zarndb.wait_until_serving());
    ASSERT_EQ(request("PUT", zarndb.url("/files/docs/a.txt"), "kept by the snapshot").status, 201);
    ASSERT_EQ(request("PUT", zarndb.url("/files/docs/b.txt"), "second").status, 201);
    const auto deleted = request("DELETE", zarndb.url("/files/docs/a.txt"));
    ASSERT_GE(deleted.status, 200) << deleted.body;
    ASSERT_LT(deleted.status, 300) << deleted.body;
    // Within the minute: the first snapshot stands for the second delete too.
    ASSERT_LT(request("DELETE", zarndb.url("/files/docs/b.txt")).status, 300);
    EXPECT_EQ(request("GET", zarndb.url("/files/docs/a.txt")).status, 404);
    zarndb.signal(SIGINT);
    ASSERT_EQ(zarndb.wait_exit(), 0);
    EXPECT_NE(zarndb.stdout_text().find("Auto-snapshot (auto-pre-delete)"), std::string::npos);
  }
  auto db = open_stopped();
  ASSERT_TRUE(db);
  const auto snapshots = versions::read_snapshot_records(db->engine());
  ASSERT_TRUE(snapshots.has_value()) << snapshots.error().message();
  ASSERT_EQ(snapshots->size(), 1u);
  const versions::SnapshotInfo& s = snapshots->front();
  EXPECT_TRUE(s.name.starts_with("auto-pre-delete ")) << s.name;
  EXPECT_EQ(s.metadata, (std::map<std::string, std::string>{{"type", "auto"}}));
  // Taken before anything was deleted: both files are in it.
  for (const auto& [path, content] : {std::pair{"/docs/a.txt", "kept by the snapshot"}, {"/docs/b.txt", "second"}}) {
    auto old = versions::read_file_at_version(db->versions(), s.root_hash, path);
    ASSERT_TRUE(old.has_value()) << path << ": " << old.error().message();
    EXPECT_EQ(std::string(old->begin(), old->end()), content);
  }
}

TEST_F(DatabaseOpenTest, RecordsAtTheOldSystemPathsOpenAtTheNewOnes) {
  // A database as an older release left it: an API key and a peer's sync
  // state in the former directories.
  const system::Uuid key_id = system::Uuid::new_v4();
  const std::string key_text = auth::generate_api_key(key_id);
  system::ApiKeyRecord key;
  key.key_id = key_id;
  key.key_hash = auth::hash_api_key(key_text).value();
  key.user_id = system::Uuid::nil();
  key.created_at = system::utc_now();
  key.expires_at = std::int64_t(core::now_ms()) + 3'600'000;
  const core::Bytes key_bytes = key.to_json_bytes().value();
  const std::string sync_state = R"({"last_pulled_hlc":"17","cursor":3})";
  const std::string old_key = "/.zarndb-system/apikeys/" + key_id.to_string();
  const std::string new_key = "/.zarndb-system/api-keys/" + key_id.to_string();
  const std::string old_sync = "/.zarndb-system/cluster/sync/42";
  const std::string new_sync = "/.zarndb-system/sync-peers/42";
  {
    // Written without the opening's own migration, as the old release did.
    auto db = database::Database::create(dir_ / "db.zarndb", database::OpenOptions{.prepare_tree = false});
    ASSERT_TRUE(db.has_value()) << db.error().message();
    tree::TreeHandle tree = (*db)->tree();
    const auto ctx = events::RequestContext::system();
    ASSERT_TRUE(tree::DirectoryOps(tree).check_root_directory(ctx));
    ASSERT_TRUE(system::SystemStore::write_raw(tree, ctx, old_key, key_bytes, "application/json"));
    ASSERT_TRUE(system::SystemStore::write_raw(tree, ctx, old_sync, core::to_bytes(sync_state), "application/json"));
  }

  ServerProcess zarndb(dir_.path());
  zarndb.spawn(args("self"));
  ASSERT_TRUE(zarndb.wait_until_serving());
  // The served store finds the key at its current home: it signs in, and no
  // root key is made for a database that has one.
  const auto token = http::send_json("POST", zarndb.url("/auth/token"), R"({"api_key":")" + key_text + R"("})");
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_EQ(token->status, 200) << token->body;
  zarndb.signal(SIGINT);
  ASSERT_EQ(zarndb.wait_exit(), 0);
  const std::string out = zarndb.stdout_text();
  EXPECT_EQ(out.find("ROOT API KEY"), std::string::npos);
  EXPECT_NE(out.find("Migrated system entry"), std::string::npos);

  auto db = open_stopped();
  ASSERT_TRUE(db);
  EXPECT_EQ(file_at(db, old_key), std::nullopt);
  EXPECT_EQ(file_at(db, old_sync), std::nullopt);
  EXPECT_EQ(file_at(db, new_key), std::string(key_bytes.begin(), key_bytes.end()));
  EXPECT_EQ(file_at(db, new_sync), sync_state);
  // Written afresh as octet-stream (which the tree resolves by the bytes), not
  // with the type it had.
  auto moved = tree::DirectoryOps(db->tree()).get_file_record(new_sync);
  ASSERT_TRUE(moved.has_value() && moved->has_value());
  EXPECT_NE((*moved)->content_type, "application/json");
}

// A second server on the same file is refused whatever name it is given, and
// the first one serves on with its data whole.
TEST_F(DatabaseOpenTest, ASecondServerOfTheSameFileIsRefusedUnderEveryName) {
  ServerProcess first(dir_.path());
  first.spawn(args(), {}, "first");
  ASSERT_TRUE(first.wait_until_serving());
  ASSERT_EQ(request("PUT", first.url("/files/x.txt"), "written by the first").status, 201);

  std::filesystem::create_symlink("db.zarndb", dir_ / "symlink.zarndb");
  ASSERT_EQ(::link((dir_ / "db.zarndb").c_str(), (dir_ / "hardlink.zarndb").c_str()), 0);
  struct Case {
    std::string name;
    bool remove_lock_file;
  };
  for (const Case& c : {Case{"symlink.zarndb", false}, Case{"hardlink.zarndb", false}, Case{"db.zarndb", true}}) {
    SCOPED_TRACE(c.name);
    if (c.remove_lock_file) std::filesystem::remove(dir_ / "db.zarndb.lock");
    ServerProcess second(dir_.path());
    EXPECT_EQ(second.run(args("disabled", c.name), {}, "second"), 1);
    EXPECT_EQ(second.stderr_text(), "Error: failed to open storage engine: IO error: Database '" + c.name +
                                        "' is locked by another process. Only one process can open a database at "
                                        "a time.\n");
  }

  const auto read = request("GET", first.url("/files/x.txt"));
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, "written by the first");
  first.signal(SIGINT);
  ASSERT_EQ(first.wait_exit(), 0);
  auto db = open_stopped();
  ASSERT_TRUE(db);
  auto kept = tree::DirectoryOps(db->tree()).read_file("/x.txt");
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(std::string(kept->begin(), kept->end()), "written by the first");
}

}  // namespace
}  // namespace zarndb::process_testing
