// The integrity check counts what the log holds and compares it with the
// index; the repair rebuilds the index from the intact entries and leaves a
// database that opens cleanly and takes new writes.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/engine/storage/recovery_fixture.h"
#include "zarndb-lib/engine/storage/integrity.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::storage {
namespace {

using namespace recovery_testing;
using engine_testing::bytes_of;
using engine_testing::key_of;
using engine_testing::must;

// Must match the engine's log message word for word, since it is used to check that the message is
// absent.
constexpr const char* kDirty = "Dirty startup: rebuilding KV index from full WAL scan...";

// Stores one entry of several types, then adds an overwritten chunk and a deleted file, so that
// every count can be worked out by hand. With nothing wrong, the repair must do nothing, not even
// write a header.
TEST(Integrity, SoundDatabaseIsCountedAndNeedsNoRepair) {
  TempDir dir;
  const auto path = dir.file("sound.zarndb");
  auto engine = must(StorageEngine::create(path));
  ASSERT_TRUE(engine);
  auto store = [&](EntryType type, const std::string& name, const core::Bytes& value) {
    // A failed ASSERT leaves only this lambda, so the test would go on and the counts below would
    // fail as well.
    ASSERT_TRUE(engine->store_entry(code_of(type), key_of(name), value).has_value());
  };
  store(EntryType::Chunk, "c1", value_of(1, 1000));
  store(EntryType::Chunk, "c2", value_of(2, 24));
  store(EntryType::FileRecord, "f1", value_of(3, 70));
  store(EntryType::DirectoryIndex, "d1", value_of(4, 30));
  store(EntryType::DeletionRecord, "x1", value_of(5, 12));
  store(EntryType::Symlink, "s1", value_of(6, 20));
  ASSERT_TRUE(engine->store_entry_with_kind(code_of(EntryType::Snapshot), key_of("snap"), value_of(7, 40), 4).has_value());
  ASSERT_TRUE(engine->store_entry_with_kind(code_of(EntryType::Fork), key_of("fork"), value_of(8, 40), 7).has_value());
  // An old version of c2, freed as garbage collection would: one void entry.
  const std::uint64_t old = engine->kv_get(key_of("c2"))->offset;
  // From here the index points to the new entry for c2, which is why the old offset had to be read
  // first.
  store(EntryType::Chunk, "c2", value_of(9, 24));
  // An entry is a 63-byte header, a 32-byte key and the value, so the freed range is 63 + 32 + 24
  // = 119 bytes, the figure expected in void_bytes.
  ASSERT_TRUE(engine->release_range(old, 63 + 32 + 24).has_value());
  // A deleted file: its entry is still in the log and known to the index.
  ASSERT_TRUE(engine->mark_deleted(key_of("f1")).has_value());
  const std::uint64_t sequence = engine->current_header().write_sequence;

  IntegrityReport r = check_integrity(*engine, path.string());
  EXPECT_EQ(r.path, path.string());
  EXPECT_EQ(r.hash_algorithm, "Blake3_256");
  EXPECT_EQ(r.file_size, std::filesystem::file_size(path));
  // Nine stores were made, and the freed one still counts as a valid entry: eight typed entries
  // plus one void. The two chunks left hold 1000 + 24 = 1024 bytes. Eight distinct keys less the
  // deleted f1 give the seven live index entries.
  EXPECT_EQ(r.total_entries, 9u);
  EXPECT_EQ(r.valid_entries, 9u);
  EXPECT_EQ(r.corrupt_hash_entries + r.corrupt_header_entries, 0u);
  EXPECT_EQ(r.chunk_entries, 2u);
  EXPECT_EQ(r.chunk_bytes, 1024u);
  EXPECT_EQ(r.file_record_entries, 1u);
  EXPECT_EQ(r.logical_bytes, 70u);
  EXPECT_EQ(r.dedup_savings, 0u);
  EXPECT_EQ(r.directory_index_entries, 1u);
  EXPECT_EQ(r.deletion_record_entries, 1u);
  EXPECT_EQ(r.symlink_entries, 1u);
  EXPECT_EQ(r.snapshot_entries, 1u);
  EXPECT_EQ(r.fork_entries, 1u);
  EXPECT_EQ(r.void_entries, 1u);
  EXPECT_EQ(r.void_bytes, 119u);
  EXPECT_EQ(r.kv_entries, 7u);  // the deleted file is not live
  EXPECT_EQ(r.stale_entries, 0u);
  EXPECT_EQ(r.missing_entries, 0u);
  EXPECT_TRUE(r.skipped_regions.empty());
  EXPECT_TRUE(r.repairs.empty());

  IntegrityReport repaired = apply_integrity_repairs(*engine, path.string());
  EXPECT_TRUE(repaired.repairs.empty());
  EXPECT_EQ(engine->current_header().write_sequence, sequence);  // not shut down
}

// More entries than one batch of the scan holds: damage in each batch is
// counted once, and every intact entry reaches the hook once.
TEST(Integrity, ALogOfManyBatchesIsCountedWhole) {
  TempDir dir;
  const auto path = dir.file("long.zarndb");
  constexpr int kEntries = 40000;
  std::vector<std::uint64_t> victims;
  {
    auto engine = must(StorageEngine::create(path));
    ASSERT_TRUE(engine);
    for (int i = 0; i < kEntries; ++i)
      ASSERT_TRUE(engine->store_entry(code_of(EntryType::Chunk), key_of("k" + std::to_string(i)),
                                      value_of(i, 20)).has_value());
    for (int i : {100, 20000, 39000})
      victims.push_back(engine->kv_get(key_of("k" + std::to_string(i)))->offset);
    // The clean shutdown stores the index before the files are damaged. The reopened index thus
    // still names the three victims, which lets the check find them stale.
    ASSERT_TRUE(engine->shutdown().has_value());
  }
  for (std::uint64_t at : victims) {
    // Skips the header and key and takes the sixth of the 20 value bytes. With the header intact
    // the scan still knows where the next entry starts, so the total stays at 40,000 and only the
    // hash check fails.
    core::Bytes b = engine_testing::read_bytes(path, at + 63 + 32 + 5, 1);
    b[0] ^= 0x01;
    engine_testing::write_bytes(path, at + 63 + 32 + 5, b);
  }
  auto engine = open_db(path);
  ASSERT_TRUE(engine);
  // Atomic, so the count holds even if the hook is called from several threads.
  std::atomic<std::uint64_t> visited{0};
  IntegrityHooks hooks;
  hooks.intact_entry = [&](std::uint64_t, const EntryHeader&, core::ByteView, core::ByteView) { ++visited; };
  IntegrityReport r = check_integrity(*engine, path.string(), hooks);
  EXPECT_EQ(r.total_entries, std::uint64_t{kEntries});
  EXPECT_EQ(r.valid_entries, std::uint64_t{kEntries} - 3);
  EXPECT_EQ(r.corrupt_hash_entries, 3u);
  EXPECT_EQ(r.chunk_entries, std::uint64_t{kEntries} - 3);
  EXPECT_EQ(visited.load(), std::uint64_t{kEntries} - 3);
  EXPECT_EQ(r.kv_entries, std::uint64_t{kEntries});
  // Stale means that the index has the key but the log has no intact entry for it. The three
  // victims were written once each, so no older version can stand in for them.
  EXPECT_EQ(r.stale_entries, 3u);
  EXPECT_EQ(r.missing_entries, 0u);
}

// Every key written twice over many batches, and an index that lost all of
// them: each key is missing once, however often the log holds it.
TEST(Integrity, KeysTheIndexLostAreCountedOncePerKey) {
  TempDir dir;
  const auto path = dir.file("lost.zarndb");
  constexpr int kKeys = 20000;
  {
    auto engine = must(StorageEngine::create(path));
    ASSERT_TRUE(engine);
    for (int round = 0; round < 2; ++round)
      for (int i = 0; i < kKeys; ++i)
        ASSERT_TRUE(engine->store_entry(code_of(EntryType::Chunk), key_of("k" + std::to_string(i)),
                                        value_of(round * kKeys + i, 20)).has_value());
    ASSERT_TRUE(engine->shutdown().has_value());
  }
  auto [header, slot] = engine_testing::header_on_disk(path);
  (void)slot;
  // With a length of zero the overwrite below would change nothing and the index would lose no
  // keys.
  ASSERT_GT(header.kv_block_length, 0u);
  // Only the KV block is zeroed. The header and the log stay as they were, so every entry is still
  // valid and the loss shows in the index alone.
  engine_testing::write_bytes(path, header.kv_block_offset,
                              core::Bytes(static_cast<std::size_t>(header.kv_block_length), 0));
  auto engine = open_db(path);
  ASSERT_TRUE(engine);
  IntegrityReport r = check_integrity(*engine, path.string());
  // Both rounds count, 2 * 20,000 = 40,000, because an overwritten version is still an intact log
  // entry.
  EXPECT_EQ(r.valid_entries, std::uint64_t{2 * kKeys});
  // Some keys may still reach the index by another way, so the split is not fixed. What must hold
  // is that each of the 20,000 keys is either live or missing, never both, and that more than half
  // are missing.
  EXPECT_EQ(r.kv_entries + r.missing_entries, std::uint64_t{kKeys});
  EXPECT_GT(r.missing_entries, std::uint64_t{kKeys / 2});
  EXPECT_EQ(r.stale_entries, 0u);
}

struct Damage {
  const char* name;
  std::size_t at;  // byte of the damaged entry that is changed
  // True if the header still parses and only the hash fails, false if the header itself is no
  // longer recognised. It selects which counter must rise and whether a skipped region is
  // expected.
  bool hash_failure;
};

// Adds nothing of its own and exists to give the parameterised test its Damage argument.
class IntegrityRepair : public ::testing::TestWithParam<Damage> {};

// Damages one byte of k10 on disk, then follows the database through check, repair, reopening and
// new writes. The other 49 keys must read back correctly at each stage.
TEST_P(IntegrityRepair, FindsTheDamageAndRestoresAUsableDatabase) {
  const Damage& damage = GetParam();
  TempDir dir;
  const auto path = dir.file("damaged.zarndb");
  Expected expected;
  std::uint64_t victim = 0;
  std::uint32_t victim_length = 0;
  {
    auto engine = must(StorageEngine::create(path));
    ASSERT_TRUE(engine);
    for (int i = 0; i < 50; ++i) expected.put(*engine, "k" + std::to_string(i), value_of(i, 100));
    // Offset and length are taken while the index is open. The length is needed later as the size
    // of the region the scanner has to skip when the header is unreadable.
    victim = engine->kv_get(key_of("k10"))->offset;
    victim_length = engine->kv_get(key_of("k10"))->total_length;
    ASSERT_TRUE(engine->shutdown().has_value());
  }
  core::Bytes b = engine_testing::read_bytes(path, victim + damage.at, 1);
  b[0] ^= 0x01;
  engine_testing::write_bytes(path, victim + damage.at, b);
  // k10 was written only once, so no intact version remains and the repair cannot bring it back.
  expected.forget("k10");

  auto engine = open_db(path);
  ASSERT_TRUE(engine);
  IntegrityReport r = check_integrity(*engine, path.string());
  // A damaged header still counts as one entry, so the total is 50 for both kinds of damage.
  EXPECT_EQ(r.total_entries, 50u);
  EXPECT_EQ(r.valid_entries, 49u);
  EXPECT_EQ(r.corrupt_hash_entries, damage.hash_failure ? 1u : 0u);
  EXPECT_EQ(r.corrupt_header_entries, damage.hash_failure ? 0u : 1u);
  if (damage.hash_failure) {
    EXPECT_TRUE(r.skipped_regions.empty());
  } else {
    // The scanner searched past the bad header up to the next entry.
    EXPECT_EQ(r.skipped_regions,
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{victim, victim_length}}));
  }
  EXPECT_EQ(r.kv_entries, 50u);
  EXPECT_EQ(r.stale_entries, 1u);
  EXPECT_EQ(r.missing_entries, 0u);

  IntegrityReport repaired = apply_integrity_repairs(*engine, path.string());
  const std::string failures = damage.hash_failure ? "(1 hash failures + 0 header failures)"
                                                   : "(0 hash failures + 1 header failures)";
  EXPECT_EQ(repaired.repairs, (std::vector<std::string>{
                                  "KV index rebuilt (0 missing + 1 stale entries recovered)",
                                  "Found 1 corrupt entries " + failures,
                                  "Repairs persisted to disk.",
                              }));
  EXPECT_EQ(repaired.stale_entries, 1u);  // the counts are those of the check
  // A failed read and an absent key both become an empty optional here, so either one passes as
  // not found.
  EXPECT_FALSE(engine->get_entry(key_of("k10")).value_or(std::nullopt).has_value());
  EXPECT_EQ(expected.check(*engine, "after the repair"), 0u);
  // The engine must be gone before the path is opened again, since only one holder may have the
  // database at a time.
  engine.reset();

  // The repaired database opens without a rebuild and takes new writes.
  logging::Capture log;
  engine = open_db(path);
  ASSERT_TRUE(engine);
  EXPECT_FALSE(log.contains(kDirty));
  for (int i = 0; i < 20; ++i) expected.put(*engine, "new" + std::to_string(i), value_of(100 + i, 100));
  EXPECT_EQ(expected.check(*engine, "after new writes"), 0u);
  IntegrityReport again = check_integrity(*engine, path.string());
  EXPECT_EQ(again.stale_entries, 0u);
  EXPECT_EQ(again.missing_entries, 0u);
  // The 49 surviving keys plus the 20 new ones.
  EXPECT_EQ(again.kv_entries, 69u);
}

// The first case flips a bit in the 41st of the 100 value bytes, the second in the first byte of
// the entry. The names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Damages, IntegrityRepair,
                         ::testing::Values(Damage{"value_byte", 63 + 32 + 40, true},
                                           Damage{"header_magic", 0, false}),
                         [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarndb::storage
