// Import of export and patch files: the restore and patch-base refusals, force
// and promote, merge as a union that keeps the target's own children, the
// system-data gate by path, deletions, counters and the completion event.

#include "zarndb-lib/engine/versions/import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/kv/kv_kind.h"
#include "zarndb-lib/engine/storage/deletion_record.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/file_record.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/live_tree.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/engine/versions/export.h"
#include "zarndb-lib/engine/versions/patch.h"
#include "zarndb-lib/engine/versions/version_manager.h"

namespace zarndb::versions {
namespace {

using storage::StorageEngine;
using tree::ChildEntry;
using tree::DirectoryOps;
using tree::testing::bytes_of;
using tree::testing::must;
using tree::testing::live_view;
using tree::testing::text_of;

// These codes end up in the backup mark: 1 reads back as "export" and 2 as "patch" in an import
// result. make_backup treats 0 as a request for no mark.
constexpr std::uint8_t kExport = 1;
constexpr std::uint8_t kPatch = 2;
// The tests compare this with the whole error message, line break included, so any change to the
// refusal wording has to be made here too.
constexpr const char* kRestoreRefusal =
    "Invalid input: target database is not empty; refusing restore.\nUse mode=merge to union, or pass force=true to "
    "overwrite anyway.";

using Fill = std::function<void(DirectoryOps&, StorageEngine&)>;

// Every path of the tree HEAD names, walked through content keys only.
std::map<std::string, std::uint8_t> head_paths(tree::TreeHandle tree) {
  DirectoryOps ops(tree);
  StorageEngine& engine = tree.engine();
  std::map<std::string, std::uint8_t> out;
  // Each stack item pairs a directory path with the content key of its listing. The walk starts
  // from HEAD's hash, so path keys play no part and stale ones cannot hide a listing that HEAD
  // lacks.
  std::vector<std::pair<std::string, core::Bytes>> stack{{"/", engine.head_hash()}};
  // The guard ends the walk after 100000 directories, so listings that refer back to each other
  // cannot hang the test run.
  for (std::size_t guard = 0; !stack.empty() && guard < 100000; ++guard) {
    auto [dir, key] = stack.back();
    stack.pop_back();
    // The result has two layers: the outer one fails on a read error, the inner one is empty when
    // no entry has that key. Both fail the test, but the walk carries on to report other missing
    // listings.
    auto entry = engine.get_entry(key);
    if (!entry || !*entry) {
      ADD_FAILURE() << "listing of " << dir << " missing";
      continue;
    }
    auto children = must(ops.decode_listing((*entry)->value, (*entry)->header.entry_version, false));
    for (const ChildEntry& c : children) {
      std::string path = tree::child_path(dir, c.name);
      // The root itself is not put in the map, so an empty tree gives an empty map and expected
      // lists do not name "/".
      out[path] = c.entry_type;
      // A child directory's hash is used as the content key of its own listing. A parent that was
      // not relinked after a change below it therefore shows up as old or missing paths.
      if (c.entry_type == tree::kChildDirectory) stack.emplace_back(path, c.hash);
    }
  }
  return out;
}

// For the ordered maps used here the names come out sorted, which lets the tests compare them
// directly with literal lists in path order.
template <class M>
std::vector<std::string> keys_of(const M& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// The import target is the database TreeTest opens; each backup is a separate file in the same
// temporary directory. Helpers such as put, get, ls and reopen act on the target, while a Fill
// writes into the backup.
class ImportTest : public tree::testing::TreeTest {
 protected:
  // A database file filled by `fill`, marked as a backup of `type` whose
  // target version is its HEAD and whose base is `base` (HEAD when absent).
  std::filesystem::path make_backup(const std::string& name, const Fill& fill, std::uint8_t type = kExport,
                                    std::optional<core::Bytes> base = std::nullopt) {
    auto path = dir_.file(name);
    // The database is local, so it is closed on return. That matters because a backup still held
    // open by another engine fails to import.
    auto db = must(database::Database::create(path));
    DirectoryOps ops(db->tree());
    fill(ops, db->engine());
    // HEAD is read after the fill has run, because the writes move it. Reading it earlier would
    // mark the empty tree as the target version.
    core::Bytes head = db->engine().head_hash();
    // With type 0 the mark is skipped and the file remains an ordinary database, which an import
    // reports as "unknown".
    if (type != 0) must(db->engine().set_backup_info(type, base ? *base : head, head));
    return path;
  }

  // Four adjacent flags are easy to swap: force, promote, include_system, merge. For example,
  // true, false, false, false is a forced restore that leaves HEAD alone and keeps system data
  // out.
  core::Result<ImportResult> import(const std::filesystem::path& backup, bool force, bool promote,
                                    bool include_system, bool merge) {
    return import_backup(ctx_, tree(), backup, force, promote, include_system, merge);
  }

  // Writes through the given DirectoryOps, so a Fill can use it on the backup database, whereas
  // put goes to the target. Without a content type the store picks one itself.
  void store(DirectoryOps& ops, const std::string& path, const std::string& content,
             std::optional<std::string> ct = std::nullopt) {
    must(ops.store_file(ctx_, path, bytes_of(content), ct));
  }

  // Compared before and after a refused import to show that nothing was written, not even entries
  // that no path leads to.
  std::uint64_t entry_count() { return engine().kv_view()->entry_count(); }
  // Counts the stored entries of one kind, giving the counter tests a figure that does not come
  // from the counters themselves.
  std::size_t live(kv::KvKind kind) {
    return must(engine().entries_by_type(static_cast<std::uint8_t>(kind))).size();
  }
};

// Gives two files, one symlink and the implied directory /docs, so an import into an empty target
// should count 2 files and 1 directory. Being a free function it has no fixture context and makes
// its own.
Fill two_files() {
  return [](DirectoryOps& ops, StorageEngine&) {
    auto ctx = events::RequestContext::system();
    must(ops.store_file(ctx, "/docs/a.txt", bytes_of("alpha"), std::string("text/plain")));
    must(ops.store_file(ctx, "/docs/b.txt", bytes_of("beta"), std::string("text/markdown")));
    must(ops.create_symlink(ctx, "/link", "/docs/a.txt"));
  };
}

// ------------------------------------------------------------ result texts

TEST(ImportResultText, KindsAndPromotion) {
  struct Case {
    std::uint8_t type;
    bool promoted;
    const char* kind_text;
    const char* kind_name;
  };
  // 0 and 7 both fall outside the known codes and must read as "unknown". The case with 7 is
  // promoted, which shows that the HEAD text depends on the flag and not on the kind.
  const Case cases[] = {{1, true, "Full export", "export"},
                        {2, false, "Patch", "patch"},
                        {0, false, "Unknown", "unknown"},
                        {7, true, "Unknown", "unknown"}};
  for (const Case& c : cases) {
    ImportResult r;
    r.backup_type = c.type;
    r.version_hash = core::Bytes(32, 0xab);
    r.entries_imported = 9;
    r.chunks_imported = 2;
    r.files_imported = 3;
    r.directories_imported = 4;
    r.deletions_applied = 1;
    r.head_promoted = c.promoted;
    const std::string hex(64, 'a');
    std::string hash = "";
    // The version is 32 bytes of 0xab, so its printed form is "ab" 32 times, 64 characters in all.
    for (int i = 0; i < 32; ++i) hash += "ab";
    // Only the text for an unpromoted import carries the promote command, with the full hash so
    // that it can be run as printed.
    std::string head = c.promoted ? "has been promoted."
                                  : "has NOT been changed.\n  To promote: zarndb promote --hash " + hash;
    EXPECT_EQ(r.to_string(), std::string(c.kind_text) +
                                 " imported.\n  Entries: 9\n  Chunks: 2\n  Files: 3\n  Directories: 4\n  "
                                 "Deletions: 1\n  Version: " +
                                 hash + "\n\n  HEAD " + head)
        << int(c.type);
    EXPECT_EQ(r.backup_type_name(), c.kind_name);
    // The payload is compared as a string, so key order and spacing count as well. It holds kind,
    // entry count, promotion and version; the chunk, file, directory and deletion counts are not
    // part of it.
    EXPECT_EQ(imports_completed_payload(r),
              std::string("{\"imports\":[{\"backup_type\":\"") + c.kind_name +
                  "\",\"entries_imported\":9,\"head_promoted\":" + (c.promoted ? "true" : "false") +
                  ",\"version_hash\":\"" + hash + "\"}]}");
  }
}

// ------------------------------------------------------------ restore refusal and force

TEST_F(ImportTest, RestoreIntoFreshDatabaseSucceedsEvenWithSystemRecords) {
  auto backup = make_backup("b.zarndb", two_files());
  // These two files put system data into the target before the restore. They must not count as
  // user data, or a fresh database that already has users or settings could not be restored
  // without force.
  put("/.zarndb-system/users/admin.json", "{}");
  put("/.zarndb-config/cors.json", "[]");
  auto r = import(backup, false, false, false, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GT(r->files_imported, 0u);
  EXPECT_GT(r->chunks_imported, 0u);
  // The file reads back by path although no promotion was asked for: an import writes path keys
  // even when HEAD stays where it is.
  EXPECT_EQ(get("/docs/a.txt"), "alpha");
}

TEST_F(ImportTest, RestoreIntoDatabaseWithUserDataIsRefusedAndWritesNothing) {
  auto backup = make_backup("b.zarndb", two_files());
  // One user file is enough to make the target count as not empty.
  put("/mine.txt", "mine");
  const core::Bytes head = engine().head_hash();
  const std::uint64_t entries = entry_count();

  // Promotion is requested on purpose: if the refusal came too late, HEAD would move and the check
  // below would catch it.
  auto r = import(backup, false, true, false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kRestoreRefusal);
  EXPECT_EQ(engine().head_hash(), head);
  EXPECT_EQ(entry_count(), entries);

  // Force lifts the refusal only. The imported files become readable by path, but moving HEAD
  // still needs its own flag.
  auto forced = import(backup, true, false, false, false);
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(get("/docs/b.txt"), "beta");
  EXPECT_EQ(engine().head_hash(), head) << "no promotion asked for";
}

TEST_F(ImportTest, MergeIntoNonEmptyDatabaseNeedsNoForce) {
  auto backup = make_backup("b.zarndb", two_files());
  put("/mine.txt", "mine");
  // The target is in the same state that makes an unforced restore fail; here the merge flag alone
  // is what lets the import through.
  auto r = import(backup, false, false, false, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(get("/mine.txt"), "mine");
  EXPECT_EQ(get("/docs/a.txt"), "alpha");
}

// ------------------------------------------------------------ promotion

TEST_F(ImportTest, WithoutPromotionHeadStaysAndTheTextSaysHowToPromote) {
  auto backup = make_backup("b.zarndb", two_files());
  const core::Bytes head = engine().head_hash();
  auto r = import(backup, false, false, false, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->head_promoted);
  EXPECT_EQ(engine().head_hash(), head);
  const std::string text = r->to_string();
  const std::string tail = "has NOT been changed.\n  To promote: zarndb promote --hash " + core::to_hex(r->version_hash);
  // Checked first because the subtraction below is unsigned and would wrap around if the text were
  // shorter than the expected tail.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(ImportTest, PromotionMovesHeadAndThePathKeysFollow) {
  auto backup = make_backup("b.zarndb", two_files());
  put("/old/only.txt", "old");
  // The second round runs on what the first left behind. Force is needed for the restore round,
  // since /old/only.txt is user data; the merge round shows that promotion drops the target's own
  // paths in that mode too.
  for (bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "merge" : "restore");
    auto r = import(backup, true, true, false, merge);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->head_promoted);
    EXPECT_EQ(r->backup_type, kExport);
    // make_backup set the target version to the backup's HEAD, so after promotion the target's
    // root is that same tree.
    EXPECT_EQ(engine().head_hash(), r->version_hash);
    EXPECT_TRUE(r->to_string().ends_with("HEAD has been promoted."));
    // The live tree is the promoted one: the target's own paths are gone.
    std::map<std::string, std::string> expected = {{"/docs", "dir"},
                                                   {"/docs/a.txt", "file:alpha:text/plain"},
                                                   {"/docs/b.txt", "file:beta:text/markdown"},
                                                   {"/link", "link:/docs/a.txt"}};
    EXPECT_EQ(live_view(ops()), expected);
    // live_view and head_paths reach the tree in different ways, one through the live tree
    // operations and one through content keys from HEAD. Both must list the same paths, or
    // promotion has left them out of step.
    EXPECT_EQ(keys_of(head_paths(tree())), keys_of(expected));
  }
  // Reopening shows that the new HEAD and the removal of the old paths are on disk and not just in
  // memory.
  reopen();
  EXPECT_EQ(get("/docs/a.txt"), "alpha");
  EXPECT_FALSE(ops().get_file_record("/old/only.txt").value().has_value());
}

TEST_F(ImportTest, AnOrdinaryDatabaseImportsAsUnknownAndCannotBePromoted) {
  auto backup = make_backup("plain.zarndb", two_files(), 0);
  auto r = import(backup, false, false, false, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->backup_type, 0);
  // An unmarked file names no target version, so the result reports 32 zero bytes instead of a
  // tree hash.
  EXPECT_EQ(r->version_hash, core::Bytes(32, 0));
  EXPECT_TRUE(r->to_string().starts_with("Unknown imported."));
  EXPECT_EQ(get("/docs/a.txt"), "alpha");

  // An all-zero version would leave the target without a root.
  const core::Bytes head = engine().head_hash();
  // Sampled after the first import, which did write entries, so the comparison below covers only
  // the refused promotion.
  const std::uint64_t entries = entry_count();
  // Same file and same merge mode as the import that just succeeded; only the promote flag
  // differs, so the refusal must come from it.
  auto promoted = import(backup, false, true, false, true);
  ASSERT_FALSE(promoted);
  EXPECT_TRUE(promoted.error().is(core::EngineError::Kind::InvalidInput)) << promoted.error().message();
  EXPECT_EQ(engine().head_hash(), head);
  EXPECT_EQ(entry_count(), entries);
}

TEST_F(ImportTest, SecondImportWritesNoChunkButEveryRecordAgain) {
  auto backup = make_backup("b.zarndb", two_files());
  auto first = must(import(backup, false, false, false, false));
  // This restore is expected to pass without force even though the first one left its files
  // readable by path; the first did not promote HEAD.
  auto second = must(import(backup, false, false, false, false));
  EXPECT_GT(first.chunks_imported, 0u);
  EXPECT_EQ(second.chunks_imported, 0u);
  EXPECT_EQ(second.files_imported, first.files_imported);
  EXPECT_EQ(second.directories_imported, first.directories_imported);
  // Chunks are keyed by their content, so the second run finds them present and skips them, while
  // records are written again. If the first run wrote 10 entries, 2 of them chunks, the second
  // would write 8.
  EXPECT_EQ(second.entries_imported, first.entries_imported - first.chunks_imported);
}

// ------------------------------------------------------------ patches

TEST_F(ImportTest, PatchBaseMustMatchTheTargetHeadUnlessForced) {
  const core::Bytes wrong_base(32, 0x11);
  auto patch = make_backup("p.zarndb", two_files(), kPatch, wrong_base);
  const core::Bytes head = engine().head_hash();
  const std::uint64_t entries = entry_count();
  // Both modes are tried because merging, which is exempt from the restore refusal, does not
  // excuse a patch from the base check.
  for (bool merge : {true, false}) {
    auto r = import(patch, false, false, false, merge);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(core::EngineError::Kind::NotFound));
    EXPECT_EQ(r.error().message(), "Not found: Target database HEAD (" + core::to_hex(head) +
                                       ") does not match patch base version (" + core::to_hex(wrong_base) +
                                       ").\nUse --force to apply anyway.");
  }
  // Neither refused attempt may leave an entry behind, so one count after the loop covers both.
  EXPECT_EQ(entry_count(), entries);
  auto forced = import(patch, true, false, false, true);
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(forced->backup_type, kPatch);
  EXPECT_EQ(get("/docs/a.txt"), "alpha");
}

TEST_F(ImportTest, PatchWithMatchingBaseApplies) {
  // engine() is the target's engine here, so the patch names the target's current HEAD as its base
  // and needs no force. Any write to the target before the import would break the match.
  auto patch = make_backup("p.zarndb", two_files(), kPatch, engine().head_hash());
  auto r = import(patch, false, true, false, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(engine().head_hash(), r->version_hash);
  EXPECT_EQ(get("/docs/b.txt"), "beta");
}

// Deletion records under path keys: applied when the target has the key,
// not counted when it does not, and never applied under a key that is not a
// path key of the record's own path.
TEST_F(ImportTest, PatchDeletionsApplyOnlyToPathKeysOfTheirOwnPath) {
  put("/keep.txt", "keep");
  put("/gone.txt", "gone");
  put("/dir/inner.txt", "inner");
  // Taken after the three writes, since the patch must name the HEAD the target has when the
  // import starts.
  const core::Bytes base = engine().head_hash();
  const std::uint16_t alg = engine().hash_algorithm();
  // Path and key are passed separately so that a record can claim one path while lying under the
  // key of another.
  auto deletion = [&](StorageEngine& e, const std::string& path, const core::Bytes& key) {
    auto record = storage::DeletionRecord::make_new(path, std::string("patch-deletion"), e.clock().now_ms());
    must(e.store_entry(storage::code_of(storage::EntryType::DeletionRecord), key, must(record.serialize())));
  };
  auto patch = make_backup(
      "p.zarndb",
      [&](DirectoryOps& ops, StorageEngine& e) {
        store(ops, "/keep.txt", "keep");
        deletion(e, "/gone.txt", must(tree::file_path_key("/gone.txt", alg)));
        deletion(e, "/never-there.txt", must(tree::file_path_key("/never-there.txt", alg)));
        // Claims one path, sits under the key of another.
        deletion(e, "/never-there.txt", must(tree::file_path_key("/keep.txt", alg)));
        deletion(e, "/dir", must(tree::dir_path_key("/dir", alg)));
      },
      kPatch, base);

  auto r = import(patch, false, false, false, true);
  ASSERT_TRUE(r) << r.error().message();
  // Of the four deletions, /gone.txt and /dir count. The record for /never-there.txt finds nothing
  // to delete, and the one under /keep.txt's key is ignored because its path does not match that
  // key.
  EXPECT_EQ(r->deletions_applied, 2u);
  EXPECT_EQ(get("/keep.txt"), "keep");
  EXPECT_FALSE(must(ops().get_file_record("/gone.txt")).has_value());
  // Merge without promotion takes the deleted paths out of HEAD's tree as well.
  auto view = live_view(ops());
  // /dir/inner.txt had no deletion record of its own; it leaves the tree together with its
  // directory.
  EXPECT_EQ(keys_of(view), (std::vector<std::string>{"/keep.txt"}));
  EXPECT_EQ(keys_of(head_paths(tree())), (std::vector<std::string>{"/keep.txt"}));
}

// ------------------------------------------------------------ merge keeps the target's own

TEST_F(ImportTest, MergeUnitesListingsChildByChildAndKeepsTheTargetsVersions) {
  auto backup = make_backup("b.zarndb", [&](DirectoryOps& ops, StorageEngine&) {
    store(ops, "/d/b1.txt", "from backup");
    store(ops, "/d/shared.txt", "backup version");
    store(ops, "/d/sub/deep.txt", "deep");
    store(ops, "/e/f.txt", "eff");
    must(ops.create_symlink(ctx_, "/d/ln", "/e/f.txt"));
    must(ops.create_directory(ctx_, "/empty"));
  });
  put("/d/t1.txt", "target only");
  // Both sides hold /d/shared.txt with different content, so the result shows which version a
  // merge keeps.
  put("/d/shared.txt", "target version");
  put("/top.txt", "top");
  const core::Bytes head = engine().head_hash();

  auto r = import(backup, false, false, false, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->head_promoted);
  EXPECT_NE(engine().head_hash(), head) << "the union is linked up to HEAD";

  const std::map<std::string, std::string> expected = {
      {"/d", "dir"},
      {"/d/b1.txt", "file:from backup:application/octet-stream"},
      {"/d/ln", "link:/e/f.txt"},
      {"/d/shared.txt", "file:target version:application/octet-stream"},
      {"/d/sub", "dir"},
      {"/d/sub/deep.txt", "file:deep:application/octet-stream"},
      {"/d/t1.txt", "file:target only:application/octet-stream"},
      {"/e", "dir"},
      {"/e/f.txt", "file:eff:application/octet-stream"},
      {"/empty", "empty dir"},
      {"/top.txt", "file:top:application/octet-stream"},
  };
  auto view = live_view(ops());
  // Sniffed content types are whatever the store decided; compare kinds and bytes.
  for (auto& [path, what] : view) {
    // Cutting at the last colon removes just the content type, even if the content holds a colon.
    // "file:deep:text/plain" becomes "file:deep:application/octet-stream".
    if (what.starts_with("file:")) what = what.substr(0, what.rfind(':')) + ":application/octet-stream";
  }
  EXPECT_EQ(view, expected);
  EXPECT_EQ(keys_of(head_paths(tree())), keys_of(expected));

  // Later writes build on the united listings.
  put("/d/later.txt", "later");
  auto after = ls("/d");
  std::ranges::sort(after);
  EXPECT_EQ(after, (std::vector<std::string>{"b1.txt", "later.txt", "ln", "shared.txt", "sub", "t1.txt"}));
  reopen();
  EXPECT_EQ(get("/d/sub/deep.txt"), "deep");
  EXPECT_EQ(get("/d/shared.txt"), "target version");
  // The seven files are b1, shared, deep, f, t1, top and later. shared.txt exists on both sides
  // but counts once, and the symlink is not a file.
  EXPECT_EQ(engine().counters()->get(storage::Counter::Files), 7u);
}

TEST_F(ImportTest, MergeIntoALargeDirectoryGrowsItsBTree) {
  auto backup = make_backup("b.zarndb", [&](DirectoryOps& ops, StorageEngine&) {
    // The names differ from the target's (b0 to b149 against t0 to t149), so no name collides and
    // the union must hold exactly 300 children.
    for (int i = 0; i < 150; ++i) store(ops, "/big/b" + std::to_string(i), "b" + std::to_string(i));
  });
  for (int i = 0; i < 150; ++i) put("/big/t" + std::to_string(i), "t" + std::to_string(i));
  auto r = import(backup, false, false, false, true);
  ASSERT_TRUE(r) << r.error().message();
  auto names = ls("/big");
  EXPECT_EQ(names.size(), 300u);
  EXPECT_EQ(get("/big/b149"), "b149");
  EXPECT_EQ(get("/big/t0"), "t0");
  // The 300 files plus the directory /big itself make 301 paths.
  EXPECT_EQ(head_paths(tree()).size(), 301u);
}

TEST_F(ImportTest, RestoreModeReplacesThePathLevelViewOfWhatTheBackupHolds) {
  auto backup = make_backup("b.zarndb", [&](DirectoryOps& ops, StorageEngine&) { store(ops, "/d/x.txt", "backup"); });
  put("/d/x.txt", "target");
  // Where a merge would keep the target's file, a restore lets the backup's version take over the
  // path. Force is needed because /d/x.txt is user data.
  auto r = import(backup, true, false, false, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(get("/d/x.txt"), "backup");
}

// ------------------------------------------------------------ system data gate

// A backup whose system-path entries carry no system flag: the path alone
// must keep them out.
class SystemGateTest : public ImportTest {
 protected:
  // The base set-up must run first, since it opens the target that put and engine() use. The
  // target gets its own cors.json as well, so an imported one that replaced it would be noticed.
  void SetUp() override {
    ImportTest::SetUp();
    put("/.zarndb-system/users/admin.json", "{\"admin\":true}");
    put("/.zarndb-config/cors.json", "[\"target\"]");
    alg_ = engine().hash_algorithm();
    backup_ = make_backup("crafted.zarndb", [&](DirectoryOps& ops, StorageEngine& e) {
      store(ops, "/user.txt", "user");
      craft_unflagged_system_file(ops, e, "/.zarndb-system/users/evil.json", "evil bytes");
      craft_unflagged_system_file(ops, e, "/.zarndb-config/cors.json", "[\"evil\"]");
    });
  }

  // The file stored as the tree would store it, then its records and every
  // listing on its way rewritten without the system flag.
  void craft_unflagged_system_file(DirectoryOps& ops, StorageEngine& e, const std::string& path,
                                   const std::string& content) {
    // Storing it the normal way first gives valid records, chunks and listings; the loop below
    // then changes nothing but their flags.
    store(ops, path, content);
    auto view = e.kv_view();
    for (auto kind : {kv::KvKind::FileRecord, kv::KvKind::DirectoryIndex, kv::KvKind::Chunk}) {
      for (const auto& entry : view->entries_of_kind(static_cast<std::uint8_t>(kind))) {
        auto stored = must(e.get_entry(entry.key));
        // Entries without the flag, such as those of /user.txt, are left as they are. Entries
        // already rewritten for an earlier file are skipped in the same way.
        if (!stored || (stored->header.flags & storage::kFlagSystem) == 0) continue;
        // Type, key, value and compression are carried over and the flags become 0, so the path is
        // the one remaining sign that this is system data.
        must(e.store_entry(stored->header.entry_type, entry.key, stored->value, 0, stored->header.compression));
      }
    }
  }

  // Looks the chunk up by a key computed from its content, so it is found even if no file record
  // refers to it.
  bool chunk_present(const std::string& content) {
    return engine().has_entry(must(tree::chunk_key(bytes_of(content), alg_)));
  }
  // Any file record of the target, under any key, that names `path`.
  std::size_t records_naming(const std::string& path, const std::string& content) {
    std::size_t n = 0;
    const auto chunk = must(tree::chunk_key(bytes_of(content), alg_));
    // Scans by kind instead of looking up one key, so a copy that slipped in under a content key
    // is found as well as one under a path key. The content must match too, because the target has
    // a cors.json of its own.
    for (const auto& [key, value] : must(engine().entries_by_type(static_cast<std::uint8_t>(kv::KvKind::FileRecord)))) {
      auto record = tree::FileRecord::deserialize(value, 32, 0);
      if (record && record->path == path && record->chunk_hashes == std::vector<core::Bytes>{chunk}) ++n;
    }
    return n;
  }
  void expect_kept_out() {
    EXPECT_FALSE(chunk_present("evil bytes"));
    EXPECT_FALSE(chunk_present("[\"evil\"]"));
    EXPECT_EQ(records_naming("/.zarndb-system/users/evil.json", "evil bytes"), 0u);
    EXPECT_EQ(records_naming("/.zarndb-config/cors.json", "[\"evil\"]"), 0u);
    // Only evil.json can be checked by path key; the key for cors.json exists rightly, as the
    // target holds that file.
    EXPECT_FALSE(engine().has_entry(must(tree::file_path_key("/.zarndb-system/users/evil.json", alg_))));
  }

  std::uint16_t alg_ = 1;
  std::filesystem::path backup_;
};

TEST_F(SystemGateTest, EntriesOfSystemPathsStayOutWithoutTheFlagBitEitherMode) {
  {
    // The inner block closes the probe before the imports open the same file.
    auto probe = must(StorageEngine::open_allowing_patch(backup_));
    EXPECT_TRUE(backup_has_system_data(*probe)) << "judged by path, not only by the flag";
  }
  // Both modes run against the same target, merge first. Force is set for the restore round, which
  // then meets a target that already holds /user.txt.
  for (bool merge : {true, false}) {
    SCOPED_TRACE(merge ? "merge" : "restore");
    auto r = import(backup_, true, false, false, merge);
    ASSERT_TRUE(r) << r.error().message();
    // Shows that the gate is selective: ordinary files from the same backup still arrive.
    EXPECT_EQ(get("/user.txt"), "user");
    expect_kept_out();
    EXPECT_EQ(ls("/.zarndb-system/users"), (std::vector<std::string>{"admin.json"}));
    EXPECT_EQ(get("/.zarndb-system/users/admin.json"), "{\"admin\":true}");
    EXPECT_EQ(get("/.zarndb-config/cors.json"), "[\"target\"]");
  }
}

TEST_F(SystemGateTest, AdmittedSystemDataIsMergedBesideTheTargetsOwn) {
  auto r = import(backup_, false, false, true, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ls("/.zarndb-system/users"), (std::vector<std::string>{"admin.json", "evil.json"}));
  EXPECT_EQ(get("/.zarndb-system/users/evil.json"), "evil bytes");
  // A name both have keeps the target's file.
  EXPECT_EQ(get("/.zarndb-config/cors.json"), "[\"target\"]");
  // System data never joins HEAD's tree.
  EXPECT_EQ(keys_of(head_paths(tree())), (std::vector<std::string>{"/user.txt"}));
}

TEST_F(ImportTest, SnapshotRecordsTravelOnlyWithSystemData) {
  auto backup = make_backup("b.zarndb", [&](DirectoryOps& ops, StorageEngine&) {
    store(ops, "/a.txt", "a");
    // The manager works on the backup's tree, so the snapshot lies in the backup and the target
    // starts with none.
    VersionManager vm(ops.tree());
    must(vm.create_snapshot(ctx_, "nightly", {}));
  });
  must(import(backup, false, false, false, true));
  EXPECT_EQ(live(kv::KvKind::Snapshot), 0u);
  // The second import of the same file differs only in admitting system data, so the snapshot's
  // arrival is due to that flag.
  auto r = must(import(backup, false, false, true, true));
  auto snapshots = must(VersionManager(tree()).list_snapshots());
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].name, "nightly");
  EXPECT_EQ(engine().counters()->get(storage::Counter::Snapshots), 1u);
  // The snapshot record counts as an entry but belongs to none of the three kinds added here, so
  // the total must be strictly larger.
  EXPECT_GT(r.entries_imported, r.chunks_imported + r.files_imported + r.directories_imported);
}

// A full backup with system data, as the offline export writes it.
TEST_F(ImportTest, FullBackupWithSystemDataImportsItOnlyWhenAdmitted) {
  // Type 0 leaves the source an ordinary database; the export functions below produce the marked
  // files from it.
  auto source_path = make_backup("source.zarndb", [&](DirectoryOps& ops, StorageEngine&) {
    store(ops, "/.zarndb-system/users/u1.json", "{\"user\":1}");
    store(ops, "/.zarndb-system/email-config.json", "{\"smtp\":true}");
    store(ops, "/.zarndb-config/cors.json", "[\"source\"]");
    store(ops, "/data/x.txt", "x");
    // The snapshot falls between the two data files, so the patch from s1 to HEAD covers the
    // change that added /data/y.txt.
    must(VersionManager(ops.tree()).create_snapshot(ctx_, "s1", {}));
    store(ops, "/data/y.txt", "y");
  }, 0);
  const auto full = dir_.file("full.zbackup");
  const auto patch = dir_.file("p.zpatch");
  {
    auto source = must(database::Database::open(source_path));
    ASSERT_TRUE(export_full(source->engine(), full, true));
    auto s1 = must(VersionManager(source->tree()).snapshot_root_hash("s1"));
    ASSERT_TRUE(write_patch(source->engine(), s1, source->engine().head_hash(), patch));
  }
  {
    auto probe = must(StorageEngine::open_allowing_patch(full));
    EXPECT_TRUE(backup_has_system_data(*probe));
    auto probe_patch = must(StorageEngine::open_allowing_patch(patch));
    // The source holds system data, yet a patch between two of its versions must carry none of it.
    EXPECT_FALSE(backup_has_system_data(*probe_patch));
  }
  put("/.zarndb-system/users/admin.json", "{\"admin\":true}");

  auto without = import(full, false, false, false, true);
  ASSERT_TRUE(without) << without.error().message();
  EXPECT_EQ(get("/data/y.txt"), "y");
  EXPECT_EQ(ls("/.zarndb-system/users"), (std::vector<std::string>{"admin.json"}));
  EXPECT_FALSE(must(ops().get_file_record("/.zarndb-system/email-config.json")).has_value());
  EXPECT_FALSE(must(ops().get_file_record("/.zarndb-config/cors.json")).has_value());
  EXPECT_EQ(live(kv::KvKind::Snapshot), 0u);

  // Runs on top of the first import, so the user data is already there and the system data is what
  // is new.
  auto with = import(full, false, false, true, true);
  ASSERT_TRUE(with) << with.error().message();
  auto users = ls("/.zarndb-system/users");
  std::ranges::sort(users);
  EXPECT_EQ(users, (std::vector<std::string>{"admin.json", "u1.json"}));
  EXPECT_EQ(get("/.zarndb-system/users/u1.json"), "{\"user\":1}");
  EXPECT_EQ(get("/.zarndb-system/email-config.json"), "{\"smtp\":true}");
  // Here the target has no cors.json of its own, so the source's file is taken.
  EXPECT_EQ(get("/.zarndb-config/cors.json"), "[\"source\"]");
  EXPECT_EQ(must(VersionManager(tree()).list_snapshots()).size(), 1u);
  // Even when admitted, the system files and the snapshot stay out of HEAD's tree; only /data and
  // its files are listed.
  EXPECT_EQ(keys_of(head_paths(tree())), (std::vector<std::string>{"/data", "/data/x.txt", "/data/y.txt"}));
  reopen();
  EXPECT_EQ(get("/.zarndb-system/users/u1.json"), "{\"user\":1}");
}

// ------------------------------------------------------------ counters and event

TEST_F(ImportTest, CountersAreRecountedAndTheEventCarriesTheResult) {
  auto backup = make_backup("b.zarndb", two_files());
  auto bus = std::make_shared<events::EventBus>();
  // Subscribed before the import runs, so that the completion event is already covered when it is
  // sent.
  auto sub = bus->subscribe();
  events::RequestContext ctx{"alice", bus};
  const std::uint64_t writes = engine().counters()->get(storage::Counter::Writes);

  // This entry point has no merge argument and behaves as a merge. The flags are force, promote
  // and include_system, so this call promotes HEAD.
  auto r = import_backup_cli(ctx, tree(), backup, false, true, false);
  ASSERT_TRUE(r) << r.error().message();
  auto counters = engine().counters();
  EXPECT_EQ(counters->get(storage::Counter::Files), 2u);
  EXPECT_EQ(counters->get(storage::Counter::Directories), 1u);
  EXPECT_EQ(counters->get(storage::Counter::Symlinks), live(kv::KvKind::Symlink));
  EXPECT_EQ(counters->get(storage::Counter::Chunks), live(kv::KvKind::Chunk));
  // A lower bound, because the import may write more than the entries it reports; at least one
  // further write is expected.
  EXPECT_GE(counters->get(storage::Counter::Writes), writes + r->entries_imported + 1);

  std::optional<events::EngineEvent> event;
  // Takes up to 100 waiting events and stops at the first empty read, so it does not block. Other
  // event types may come in between, and the last completion event found is kept.
  for (int i = 0; i < 100; ++i) {
    auto e = sub->try_recv();
    if (!e) break;
    if (e->event_type == "imports_completed") event = e;
  }
  ASSERT_TRUE(event);
  EXPECT_EQ(event->user_id, "alice");
  EXPECT_EQ(event->payload_json, "{\"imports\":[{\"backup_type\":\"export\",\"entries_imported\":" +
                                     std::to_string(r->entries_imported) +
                                     ",\"head_promoted\":true,\"version_hash\":\"" + core::to_hex(r->version_hash) +
                                     "\"}]}");
}

// The offline import indexes its entries once at the end: into a database
// whose pages already hold entries, it gives the tree the served import gives,
// and the database reopens with it.
TEST_F(ImportTest, OfflineImportOfManyEntriesEqualsTheServedImportAndReopens) {
  auto many = [](DirectoryOps& ops, StorageEngine&) {
    auto ctx = events::RequestContext::system();
    for (int i = 0; i < 700; ++i) {
      // The files are spread over four directories by remainder. For example, 699 % 4 is 3, so
      // file 699 becomes /in/d3/f699, which is checked below.
      must(ops.store_file(ctx, "/in/d" + std::to_string(i % 4) + "/f" + std::to_string(i),
                          bytes_of("imported " + std::to_string(i)), std::string("text/plain")));
    }
  };
  const auto backup = make_backup("many.zarndb", many);
  DirectoryOps own(tree());
  for (int i = 0; i < 600; ++i) store(own, "/own/f" + std::to_string(i), "own " + std::to_string(i));

  // The same import into a copy of the target, as the route makes it.
  const auto twin_path = dir_.file("twin.zarndb");
  // Copied after the target's own files are written and before either import, so both imports
  // start from the same state.
  std::filesystem::copy_file(path_, twin_path);
  std::map<std::string, std::string> served;
  ImportResult served_result;
  {
    auto twin = must(database::Database::open(twin_path));
    served_result = must(import_backup(ctx_, twin->tree(), backup, false, false, false, true));
    DirectoryOps twin_ops(twin->tree());
    served = live_view(twin_ops);
  }

  ImportResult r = must(import_backup_cli(ctx_, tree(), backup, false, false, false));
  // Compares the two results as a whole, so the offline path must report the same counts and
  // version as the served one.
  EXPECT_EQ(r, served_result);
  EXPECT_EQ(live_view(own), served);
  // Two fixed samples, one imported and one the target's own, so that two equally incomplete trees
  // could not pass as equal.
  EXPECT_EQ(served.at("/in/d3/f699"), "file:imported 699:text/plain");
  EXPECT_EQ(served.at("/own/f599"), "file:own 599:text/plain");
  reopen();
  // Built anew from the reopened database, because the earlier DirectoryOps was made from the tree
  // as it was before reopening.
  DirectoryOps after(tree());
  EXPECT_EQ(live_view(after), served);
}

TEST_F(ImportTest, AMissingOrLockedBackupIsAnOpenError) {
  auto missing = import(dir_.file("nothing.zarndb"), false, false, false, true);
  EXPECT_FALSE(missing);
  auto backup = make_backup("b.zarndb", two_files());
  // The engine is kept in a variable so that it stays open, and the file locked, while the import
  // is tried.
  auto held = must(StorageEngine::open(backup));
  auto locked = import(backup, false, false, false, true);
  EXPECT_FALSE(locked);
}

}  // namespace
}  // namespace zarndb::versions
