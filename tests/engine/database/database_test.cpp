// The opening sequence of a database: what each step leaves, what a served
// database gets besides, and the message of each step that fails.

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/database/default_index_config.h"
#include "zarndb-lib/engine/database/node_identity.h"
#include "zarndb-lib/engine/storage/engine_counters.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/versions/version_manager.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::database {
namespace {

using tree::testing::bytes_of;
using tree::testing::must;
using tree::testing::TempDir;
using tree::testing::text_of;

// The context for the tree writes in these tests. Its event_bus is null, so the writes announce
// nothing and a test needs no bus.
const events::RequestContext kSystem = events::RequestContext::system();

TEST(DatabaseTest, EveryOpenMakesTheRootCountsTheTreeAndArmsTheAutomaticSnapshot) {
  TempDir dir;
  const auto path = dir.file("db.zarndb");
  {
    // The inner block closes this database before the same file is opened again below, so the
    // later checks see only what reached the file.
    auto db = must(Database::create(path));
    ASSERT_TRUE(db);
    tree::DirectoryOps ops(db->tree());
    EXPECT_TRUE(must(ops.list_directory("/")).empty());
    // No step creates /a by hand: storing a file makes its parent directory.
    must(ops.store_file(kSystem, "/a/one.txt", bytes_of("1"), std::nullopt));
    must(ops.store_file(kSystem, "/a/two.txt", bytes_of("2"), std::nullopt));
  }
  auto db = must(Database::open(path));
  ASSERT_TRUE(db);
  // The tree's count, not the engine's zeros.
  EXPECT_EQ(db->engine().counters()->get(storage::Counter::Files), 2u);
  // Both files share the directory /a, so the count is 1. The root itself is not counted, or this
  // would be 2.
  EXPECT_EQ(db->engine().counters()->get(storage::Counter::Directories), 1u);
  must(tree::DirectoryOps(db->tree()).delete_file(kSystem, "/a/one.txt"));
  const auto snapshots = must(versions::read_snapshot_records(db->engine()));
  // An assert and not an expect, because snapshots[0] is read next and must exist.
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_TRUE(snapshots[0].name.starts_with("auto-pre-delete ")) << snapshots[0].name;
  // A database of its own: the next open has fresh state (the rate limit too).
  db.reset();
  // The reset has to come first. In a plain assignment the right side runs before the old handle
  // is released, so the file would be opened while the first database was still alive.
  db = must(Database::open(path));
  must(tree::DirectoryOps(db->tree()).delete_file(kSystem, "/a/two.txt"));
  // The first snapshot was kept in the file and the second delete added its own, 1 + 1 = 2. With
  // the old rate limit still in force, the second delete, moments after the first, could have left
  // the count at 1.
  EXPECT_EQ(must(versions::read_snapshot_records(db->engine())).size(), 2u);
}

TEST(DatabaseTest, OnlyAServedDatabaseGetsANodeIdAndTheDefaultIndexConfiguration) {
  TempDir dir;
  const auto plain_path = dir.file("plain.zarndb");
  const auto served_path = dir.file("served.zarndb");
  auto plain = must(Database::create(plain_path));
  ASSERT_TRUE(plain);
  // The read itself must succeed; an empty optional inside it means that no id is stored, which is
  // different from a failed read.
  EXPECT_EQ(must(read_node_id(plain->tree())), std::nullopt);
  EXPECT_FALSE(tree::DirectoryOps(plain->tree()).read_file(kGlobalIndexConfigPath).has_value());

  // The capture starts before the first served open and lives to the end of the test, so its
  // counts add up over both opens.
  logging::Capture logs;
  std::optional<std::uint64_t> id;
  {
    auto served = must(Database::create(served_path, OpenOptions{.serve = true}));
    ASSERT_TRUE(served);
    // The id is kept outside the block so that it can be compared after this database is closed
    // and opened again.
    id = must(read_node_id(served->tree()));
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(text_of(must(tree::DirectoryOps(served->tree()).read_file(kGlobalIndexConfigPath))),
              default_index_config_json());
  }
  EXPECT_EQ(logs.count("Generated and persisted new node_id"), 1u);
  EXPECT_EQ(logs.count("Created default global index config"), 1u);
  auto again = must(Database::open(served_path, OpenOptions{.serve = true}));
  ASSERT_TRUE(again);
  EXPECT_EQ(must(read_node_id(again->tree())), id);
  // Still 1 and not 2: the second served open finds the stored id and configuration and writes
  // neither again.
  EXPECT_EQ(logs.count("Generated and persisted new node_id"), 1u);
  EXPECT_EQ(logs.count("Created default global index config"), 1u);
}

TEST(DatabaseTest, MigrationRunsBeforeAnythingElseReadsTheStore) {
  TempDir dir;
  const auto path = dir.file("db.zarndb");
  {
    auto db = must(Database::create(path));
    ASSERT_TRUE(db);
    // The key is planted under the old directory name after create has finished its own steps, so
    // only the next open can move it.
    must(system::SystemStore::write_raw(db->tree(), kSystem, "/.zarndb-system/apikeys/k1", bytes_of("key one"),
                                        "application/json"));
  }
  auto db = must(Database::open(path));
  ASSERT_TRUE(db);
  // The record is moved, not copied: the old directory lists no names, and k1 is found under
  // api-keys with its bytes unchanged.
  EXPECT_EQ(must(system::SystemStore::list_names(db->tree(), "/.zarndb-system/apikeys")), std::vector<std::string>{});
  auto moved = must(system::SystemStore::read_raw(db->tree(), "/.zarndb-system/api-keys/k1"));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(text_of(*moved), "key one");
}

// Each step's failure stops the open with its own message, and the file is
// left for the next open.
TEST(DatabaseTest, EachFailingStepSaysWhichItWas) {
  TempDir dir;
  {
    // The stream is a temporary that ends with this statement, so all 4096 bytes are written and
    // the file is closed before open reads it.
    std::ofstream(dir.file("not-a-db")) << std::string(4096, 'z');
    auto r = Database::open(dir.file("not-a-db"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, OpenError::Step::Open);
    EXPECT_TRUE(r.error().message().starts_with("failed to open storage engine: ")) << r.error().message();
  }
  {
    // The parent directory does not exist, so there is no file to open and the call goes on to
    // create one, which fails. That is why the step is Create and not Open.
    auto r = Database::open_or_create(dir.file("missing") / "db.zarndb");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, OpenError::Step::Create);
    EXPECT_TRUE(r.error().message().starts_with("failed to create storage engine: ")) << r.error().message();
  }
  {
    // A HEAD that names nothing: the root check refuses with advice to repair.
    const auto path = dir.file("headless.zarndb");
    {
      auto db = must(Database::create(path));
      ASSERT_TRUE(db);
      // The false head is stored through a sound database that closes at the brace, so the storage
      // engine still opens and the failure comes one step later, at the root directory.
      must(db->engine().set_head_hash(core::Bytes(32, 0x5a)));
    }
    auto r = Database::open(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, OpenError::Step::RootDirectory);
    EXPECT_TRUE(r.error().message().starts_with("failed to create engine root directory: ")) << r.error().message();
  }
  {
    // An old system directory holding a directory: nothing sound to move.
    const auto path = dir.file("odd.zarndb");
    {
      auto db = must(Database::create(path));
      ASSERT_TRUE(db);
      must(tree::DirectoryOps(db->tree()).create_directory(kSystem, "/.zarndb-system/apikeys/sub"));
    }
    auto r = Database::open(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, OpenError::Step::Migration);
    // The whole text is compared, not just its start: the step's own words come first, then the
    // cause with the path that stopped the move.
    EXPECT_EQ(r.error().message(),
              "failed to run system path migration: Not found: /.zarndb-system/apikeys/sub");
    // Without the steps the file opens as it is.
    EXPECT_TRUE(Database::open(path, OpenOptions{.prepare_tree = false}).has_value());
  }
}

}  // namespace
}  // namespace zarndb::database
