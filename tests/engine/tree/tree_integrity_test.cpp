/*
 * Damages small trees in one way at a time and compares what the integrity check reports and what
 * the repair says it did. The damage goes in past DirectoryOps: a chunk marked deleted, a
 * directory key pointed back at an old listing, or a byte changed in the closed file. check() then
 * examines the reachable tree of the open database, and apply_tree_repairs() returns the same type
 * of report with its actions as text in repairs. An undamaged tree serves as the control.
 */
#include "zarndb-lib/engine/tree/tree_integrity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/tree/keys.h"

namespace zarndb::tree::testing {
namespace {

constexpr std::uint8_t kDirEntryType = storage::code_of(storage::EntryType::DirectoryIndex);

void flip_byte(const std::filesystem::path& path, std::uint64_t offset) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.good());
  f.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  f.read(&c, 1);
  c = static_cast<char>(c ^ 0x01);
  // The read moved the position on by one byte, and a file stream needs a seek between reading and
  // writing, so without this the change would miss its byte.
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(&c, 1);
}

class TreeIntegrityTest : public TreeTest {
 protected:
  std::uint16_t alg() { return engine().hash_algorithm(); }
  core::Bytes dir_key(const std::string& path) { return must(dir_path_key(path, alg())); }
  // Only for files with content, since front() needs at least one chunk.
  core::Bytes first_chunk(const std::string& path) {
    auto record = must(ops().get_file_record(path));
    EXPECT_TRUE(record && !record->chunk_hashes.empty());
    return record ? record->chunk_hashes.front() : core::Bytes{};
  }
  storage::IntegrityReport check() { return check_tree_integrity(tree(), path_.string()); }
};

TEST_F(TreeIntegrityTest, CleanDatabaseReportsNothingAndRepairsNothing) {
  put("/a.txt", "a");
  put("/d/b.txt", "b");
  put("/d/e/c.txt", "c");
  // A replaced version and a deleted file are ordinary history, and the check must not report
  // either.
  put("/d/e/c.txt", "c2");
  must(ops().delete_file(ctx_, "/a.txt"));
  storage::IntegrityReport r = check();
  EXPECT_TRUE(r.missing_children.empty());
  EXPECT_TRUE(r.stale_dir_keys.empty());
  EXPECT_TRUE(r.broken_snapshots.empty());
  EXPECT_TRUE(r.unlisted_files.empty());
  EXPECT_EQ(r.directories_checked, 3u);  // /, /d, /d/e
  EXPECT_EQ(r.missing_entries, 0u);
  EXPECT_EQ(r.stale_entries, 0u);
  EXPECT_GT(r.file_record_entries, 0u);

  const std::uint64_t sequence = engine().current_header().write_sequence;
  storage::IntegrityReport repaired = apply_tree_repairs(tree(), path_.string());
  EXPECT_TRUE(repaired.repairs.empty());
  EXPECT_EQ(engine().current_header().write_sequence, sequence) << "nothing repaired: no shutdown";
}

TEST_F(TreeIntegrityTest, FileWithAMissingChunkIsAMissingChild) {
  put("/ok", "fine");
  put("/d/broken", "this chunk goes away");
  const core::Bytes chunk = first_chunk("/d/broken");
  // The record and the listing stay in place, so the file is still listed while its content is
  // gone.
  must(engine().mark_deleted(chunk));
  storage::IntegrityReport r = check();
  ASSERT_EQ(r.missing_children.size(), 1u);
  EXPECT_TRUE(r.missing_children[0].starts_with("/d/broken (")) << r.missing_children[0];
  EXPECT_NE(r.missing_children[0].find(core::to_hex(chunk)), std::string::npos) << r.missing_children[0];
  EXPECT_TRUE(r.stale_dir_keys.empty());
}

TEST_F(TreeIntegrityTest, DamagedChunkIsFoundAndTheIndexRepaired) {
  put("/f", std::string(1000, 'q'));
  const core::Bytes chunk = first_chunk("/f");
  const std::uint64_t offset = engine().kv_get(chunk)->offset;
  // The damage is made to the file at rest, after a clean shutdown.
  ops_.reset();
  db_.reset();
  // Skips the header and the key to land 10 bytes into the stored value, so the header still reads
  // and the damage counts as a hash failure.
  flip_byte(path_, offset + storage::entry_header_size(1) + chunk.size() + 10);
  reopen();

  storage::IntegrityReport r = check();
  EXPECT_EQ(r.corrupt_hash_entries, 1u);
  // The same damage shows twice: as a corrupt entry and as a file whose chunk cannot be had.
  ASSERT_EQ(r.missing_children.size(), 1u);
  EXPECT_TRUE(r.missing_children[0].starts_with("/f (")) << r.missing_children[0];

  storage::IntegrityReport repaired = apply_tree_repairs(tree(), path_.string());
  EXPECT_EQ(repaired.repairs, (std::vector<std::string>{
                                  "KV index rebuilt (0 missing + 1 stale entries recovered)",
                                  "Found 1 corrupt entries (1 hash failures + 0 header failures)",
                                  "Repairs persisted to disk.",
                              }));
}

TEST_F(TreeIntegrityTest, StaleDirectoryKeyIsListedAndRepaired) {
  put("/s/one", "1");
  const core::Bytes old_link = must(engine().get_entry(dir_key("/s")))->value;
  put("/s/two", "2");
  const core::Bytes canonical = *must(ops().canonical_dir_hash("/s"));
  // Without two different hashes, writing the old link back would make nothing stale.
  ASSERT_NE(old_link, canonical);
  must(engine().store_entry(kDirEntryType, dir_key("/s"), old_link));  // the path key falls behind HEAD

  storage::IntegrityReport r = check();
  EXPECT_EQ(r.stale_dir_keys, std::vector<std::string>{"/s"});
  EXPECT_TRUE(r.missing_children.empty());

  // Written again so that the repair meets a stale key whatever the check before it left behind.
  must(engine().store_entry(kDirEntryType, dir_key("/s"), old_link));  // stale again
  storage::IntegrityReport repaired = apply_tree_repairs(tree(), path_.string());
  ASSERT_EQ(repaired.stale_dir_keys, std::vector<std::string>{"/s"});
  ASSERT_EQ(repaired.repairs.size(), 2u);
  EXPECT_TRUE(repaired.repairs[0].starts_with("Stale dir_keys rewritten: ")) << repaired.repairs[0];
  EXPECT_TRUE(repaired.repairs[0].ends_with(" fixed, 0 unfixable")) << repaired.repairs[0];
  EXPECT_EQ(repaired.repairs[1], "Repairs persisted to disk.");
  EXPECT_EQ(must(engine().get_entry(dir_key("/s")))->value, canonical);
  EXPECT_TRUE(check().stale_dir_keys.empty());
}

TEST_F(TreeIntegrityTest, WalkStopsBelowDepthOneHundred) {
  std::string deep;
  for (int i = 0; i < 104; ++i) deep += "/d";
  put(deep + "/f", "far down");
  // The file's directory is 104 levels down, so an unlimited walk would count 105 directories and
  // report this chunk; stopping at level 100 gives 101 and no finding.
  must(engine().mark_deleted(first_chunk(deep + "/f")));
  storage::IntegrityReport r = check();
  EXPECT_EQ(r.directories_checked, 101u);  // the root and 100 levels below it
  EXPECT_TRUE(r.missing_children.empty());
}

}  // namespace
}  // namespace zarndb::tree::testing
