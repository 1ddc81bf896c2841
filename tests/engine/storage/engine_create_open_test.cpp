// Creating a database and opening it again: the file a create leaves, the
// clean reopen, and the conditions under which an open rebuilds the index.

#include <gtest/gtest.h>

#include "tests/engine/storage/engine_fixture.h"
#include "zarndb-lib/engine/kv/hot_tail.h"
#include "zarndb-lib/engine/storage/append_writer.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::storage {
namespace {

using namespace engine_testing;

// Two header slots of 256 bytes each, then the 65536-byte index block: 512 + 65536 = 66048.
constexpr std::uint64_t kLogStart = 66048;

// A create writes the header twice. Slot 0 gets sequence 1 while no block exists yet, then slot 1
// gets sequence 2 and names the block and the hot tail. The higher sequence is the header in
// force, so the alternation leaves slot 1 active.
TEST(EngineCreate, LeavesBothSlotsTheStage0BlockAndAnEmptyHotTail) {
  TempDir dir;
  auto path = dir.file("db.zarndb");
  {
    auto engine = must(StorageEngine::create(path));
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->hash_algorithm(), 1);
    // The engine reports the end of the log here, not the length on disk, which is 18 bytes more
    // because the empty hot tail lies behind it.
    EXPECT_EQ(engine->stats().file_size, kLogStart);
    EXPECT_EQ(engine->counters()->values(), CounterValues{});
    // Before any shutdown rewrote it.
    EXPECT_EQ(std::filesystem::file_size(path), 66066u);
    auto slot0 = FileHeader::parse(read_bytes(path, 0, 256));
    auto slot1 = FileHeader::parse(read_bytes(path, 256, 256));
    ASSERT_TRUE(slot0 && slot1);
    EXPECT_EQ(slot0->write_sequence, 1u);
    EXPECT_EQ(slot0->kv_block_offset, 0u);
    EXPECT_EQ(slot0->hot_tail_offset, 0u);
    EXPECT_EQ(slot1->write_sequence, 2u);
    EXPECT_EQ(slot1->kv_block_offset, 512u);
    EXPECT_EQ(slot1->kv_block_length, 65536u);
    EXPECT_EQ(slot1->kv_block_stage, 0);
    EXPECT_EQ(slot1->hot_tail_offset, kLogStart);
    EXPECT_EQ(header_on_disk(path).second, 1);
    auto file = core::open_file(path, core::OpenMode::ReadOnly);
    auto tail = kv::HotTail::read_at(**file, kLogStart, 32);
    ASSERT_TRUE(tail.has_value());
    EXPECT_TRUE(tail->writes.empty());
    EXPECT_TRUE(tail->voids.empty());
  }
}

TEST(EngineCreate, RefusesAnExistingFileAndLeavesItAlone) {
  TempDir dir;
  auto path = dir.file("db.zarndb");
  write_bytes(path, 0, bytes_of("not a database"));
  auto before = read_file(path);
  auto r = StorageEngine::create(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(core::EngineError::Kind::IoError)) << r.error().message();
  EXPECT_EQ(read_file(path), before);
  // The lock file stays behind, unlocked.
  EXPECT_TRUE(std::filesystem::exists(dir.file("db.zarndb.lock")));
  // Taking the lock succeeds only if the failed create let go of it.
  EXPECT_TRUE(lock_database_file(dir.file("db.zarndb.lock")).has_value());
}

// Leaving the inner scope destroys the engine, and that shutdown is what makes the next open a
// clean one. Without it the checks for a quiet log and an unchanged index would not hold.
TEST(EngineOpen, CleanReopenNeedsNoRebuildAndKeepsEverything) {
  TempDir dir;
  auto path = dir.file("db.zarndb");
  std::uint64_t second_offset = 0;
  {
    auto engine = must(StorageEngine::create(path));
    ASSERT_TRUE(engine->store_entry(1, key_of("a"), bytes_of("alpha")).has_value());
    second_offset = *engine->store_entry(2, key_of("b"), bytes_of("beta"));
    ASSERT_TRUE(engine->mark_deleted(key_of("a")).has_value());
    ASSERT_TRUE(engine->set_head_hash(key_of("head")).has_value());
  }
  // Made after the first engine is gone, so that it records the second open alone.
  logging::Capture capture;
  auto engine = must(StorageEngine::open(path));
  ASSERT_TRUE(engine);
  for (const auto& r : capture.records()) {
    EXPECT_NE(r.level, logging::Level::Warn) << r.message;
    EXPECT_NE(r.level, logging::Level::Error) << r.message;
  }
  // Without this the loop below would pass when the record is missing altogether.
  ASSERT_TRUE(capture.contains("open_internal: file header loaded"));
  for (const auto& r : capture.records()) {
    if (r.message != "open_internal: file header loaded") continue;
    EXPECT_EQ(r.get("kv_block_offset"), "512");
    EXPECT_EQ(r.get("kv_block_length"), "65536");
    EXPECT_EQ(r.get("kv_block_valid"), "true");
    // The writer continues where the hot tail begins, so the next entry overwrites the tail
    // instead of leaving a gap in the log.
    EXPECT_EQ(r.get("writer_offset"), r.get("hot_tail_offset"));
  }
  auto b = engine->get_entry(key_of("b"));
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(text_of((*b)->value), "beta");
  EXPECT_EQ(engine->kv_get(key_of("b"))->offset, second_offset);
  // A deleted key stays in the index as a marked entry: lookups treat it as absent, yet the
  // deletion itself survives the reopen.
  EXPECT_FALSE(engine->has_entry(key_of("a")));
  EXPECT_TRUE(engine->is_marked_deleted(key_of("a")));
  EXPECT_EQ(engine->head_hash(), key_of("head"));
  // Appends continue at the end of the log, over the old hot tail.
  EXPECT_EQ(engine->stats().file_size, engine->current_header().hot_tail_offset);
}

TEST(EngineOpen, DestroyedHotTailMeansADirtyStartThatFindsEveryKey) {
  TempDir dir;
  auto path = dir.file("db.zarndb");
  std::uint64_t hot_tail_offset = 0;
  {
    auto engine = must(StorageEngine::create(path));
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(engine->store_entry(1, key_of("k" + std::to_string(i)), bytes_of("v" + std::to_string(i))));
    }
  }
  // Read only after the engine has closed, since the shutdown puts the tail behind the twenty
  // entries. The offset in the header from the create would point into the log.
  hot_tail_offset = header_on_disk(path).first.hot_tail_offset;
  // Wipes the tail's header only. The entries in front of it stay whole, which is what the rebuild
  // scans.
  write_bytes(path, hot_tail_offset, core::Bytes(kv::kHotTailHeaderSize, 0));

  logging::Capture capture;
  auto engine = must(StorageEngine::open(path));
  ASSERT_TRUE(engine);
  EXPECT_TRUE(capture.contains("Corrupt or missing hot tail — will rebuild KV from WAL (dirty startup)"));
  EXPECT_TRUE(capture.contains("Dirty startup: rebuilding KV index from full WAL scan..."));
  for (int i = 0; i < 20; ++i) {
    auto e = engine->get_entry_verified(key_of("k" + std::to_string(i)));
    ASSERT_TRUE(e && *e) << i;
    EXPECT_EQ(text_of((*e)->value), "v" + std::to_string(i));
  }
}

// Backup type 2 marks a patch, which the plain open turns away and open_allowing_patch accepts.
// The file is compared byte for byte around the refusal, because an open that got as far as its
// shutdown would rewrite the header and the hot tail.
TEST(EngineOpen, PatchExportIsRefusedWithoutTouchingTheFile) {
  TempDir dir;
  auto path = dir.file("patch.zarndb");
  const core::Bytes base(32, 0xAB);
  const core::Bytes target(32, 0x01);
  {
    auto engine = must(StorageEngine::create(path));
    ASSERT_TRUE(engine->store_entry(1, key_of("x"), bytes_of("y")));
    ASSERT_TRUE(engine->set_backup_info(2, base, target));
  }
  const auto before = read_file(path);

  auto refused = StorageEngine::open(path);
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().is(core::EngineError::Kind::PatchDatabase));
  const std::string expected =
      "This is a patch export and cannot be used as a standalone database.\n\n"
      "Base version:   " + core::to_hex(base) + "\nTarget version: " + core::to_hex(target) +
      "\n\nTo apply this patch, import it into a database at the base version:\n"
      "zarndb import --database <your.zarndb> --file " + path.string();
  EXPECT_EQ(refused.error().text(), expected);
  // The text is the bare explanation; the message puts the name of the error kind in front.
  EXPECT_EQ(refused.error().message(), "Patch database: " + expected);
  EXPECT_EQ(read_file(path), before);

  auto allowed = must(StorageEngine::open_allowing_patch(path));
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->backup_info(), (BackupInfo{2, base, target}));
}

TEST(EngineOpen, FullExportOpens) {
  TempDir dir;
  auto path = dir.file("export.zarndb");
  {
    auto engine = must(StorageEngine::create(path));
    // Type 1, unlike type 2, goes through the plain open.
    ASSERT_TRUE(engine->set_backup_info(1, key_of("v"), key_of("v")));
  }
  auto engine = must(StorageEngine::open(path));
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->backup_info().backup_type, 1);
}

// The engine made here is a temporary that ends with its statement, so the file is closed and its
// lock released before the slots are overwritten. Otherwise its shutdown could write a good header
// over the damage.
TEST(EngineOpen, FailsWhenBothHeaderSlotsAreDamaged) {
  TempDir dir;
  auto path = dir.file("db.zarndb");
  { must(StorageEngine::create(path)); }
  write_bytes(path, 0, bytes_of("XXXX"));
  write_bytes(path, 256, bytes_of("YYYY"));
  auto r = StorageEngine::open(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(core::EngineError::Kind::InvalidMagic)) << r.error().message();
  // Nothing stays open: the lock is free again.
  EXPECT_TRUE(lock_database_file(dir.file("db.zarndb.lock")).has_value());
}

TEST(EngineOpen, RefusesAnIndexBlockOfAnotherVersion) {
  TempDir dir;
  auto path = dir.file("db.zarndb");
  { must(StorageEngine::create(path)); }
  edit_header_on_disk(path, [](FileHeader& h) { h.kv_version = 2; });
  auto r = StorageEngine::open(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(core::EngineError::Kind::InvalidEntryVersion));
  // The error code carries the version that was found in the header.
  EXPECT_EQ(r.error().code(), 2u);
}

TEST(EngineOpen, InterruptedOnlineExpansionRebuildsAndClearsTheFlag) {
  TempDir dir;
  auto path = dir.file("db.zarndb");
  {
    auto engine = must(StorageEngine::create(path));
    ASSERT_TRUE(engine->store_entry(1, key_of("kept"), bytes_of("value")));
  }
  // The header names the new layout (stage == target) with the resize flag
  // still set: the pages cannot be trusted.
  edit_header_on_disk(path, [](FileHeader& h) {
    h.resize_in_progress = true;
    // With the target equal to the stage no growth is pending, so the flag alone has to bring
    // about the rebuild.
    h.resize_target = h.kv_block_stage;
  });
  logging::Capture capture;
  {
    auto engine = must(StorageEngine::open(path));
    ASSERT_TRUE(engine);
    EXPECT_TRUE(capture.contains("Interrupted online KV expansion: rebuilding KV index from full WAL scan..."));
    auto e = engine->get_entry(key_of("kept"));
    ASSERT_TRUE(e && *e);
    EXPECT_EQ(text_of((*e)->value), "value");
    EXPECT_FALSE(engine->current_header().resize_in_progress);
  }
  // Looks at the file once the engine has closed: clearing the flag in memory only would repeat
  // the rebuild at each open.
  EXPECT_FALSE(header_on_disk(path).first.resize_in_progress);
  // The capture is still recording, and the message from the first open would fail the check
  // below.
  capture.clear();
  auto again = must(StorageEngine::open(path));
  EXPECT_FALSE(capture.contains("Interrupted online KV expansion: rebuilding KV index from full WAL scan..."));
}

TEST(EngineOpen, ResizeTargetAtOrBelowTheStageTriggersNoGrowth) {
  TempDir dir;
  auto path = dir.file("db.zarndb");
  { must(StorageEngine::create(path)); }
  // Growth needs a target above the current stage. Here 0 is not above 0, so the header asks for
  // nothing.
  edit_header_on_disk(path, [](FileHeader& h) {
    h.kv_block_stage = 0;
    h.resize_target = 0;
  });
  logging::Capture capture;
  auto engine = must(StorageEngine::open(path));
  ASSERT_TRUE(engine);
  EXPECT_FALSE(capture.contains("Pending KV block expansion detected — expanding before opening"));
}

TEST(EngineOpen, PendingOfflineGrowthRunsBeforeTheOpen) {
  TempDir dir;
  auto path = dir.file("db.zarndb");
  {
    auto engine = must(StorageEngine::create(path));
    // These entries begin right behind the stage 0 block, in the way of a block that grows where
    // it stands. Reading all fifty back verified shows that neither growth nor rebuild lost or
    // damaged one.
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(engine->store_entry(1, key_of("g" + std::to_string(i)), core::Bytes(300, std::uint8_t(i))));
    }
  }
  // The resize flag stays clear, which sets this apart from an interrupted online growth: the
  // larger block has yet to be made.
  edit_header_on_disk(path, [](FileHeader& h) { h.resize_target = 2; });
  logging::Capture capture;
  auto engine = must(StorageEngine::open(path));
  ASSERT_TRUE(engine);
  EXPECT_TRUE(capture.contains("Pending KV block expansion detected — expanding before opening"));
  EXPECT_TRUE(capture.contains("KV block expanded successfully — will rebuild KV index"));
  EXPECT_TRUE(capture.contains("Rebuilding KV index after block expansion..."));
  auto h = engine->current_header();
  EXPECT_EQ(h.kv_block_stage, 2);
  // The request is used up; a target left at 2 would stay in the header after the work is done.
  EXPECT_EQ(h.resize_target, 0);
  for (int i = 0; i < 50; ++i) {
    auto e = engine->get_entry_verified(key_of("g" + std::to_string(i)));
    ASSERT_TRUE(e && *e) << i;
    EXPECT_EQ((*e)->value, core::Bytes(300, std::uint8_t(i)));
  }
}

TEST(EngineOpen, HeaderWithoutABlockGetsOneAt512) {
  TempDir dir;
  auto path = dir.file("db.zarndb");
  { must(StorageEngine::create(path)); }
  // As a create that stopped before its header named the block.
  edit_header_on_disk(path, [](FileHeader& h) {
    // An offset of zero stands for no block, as in the first header a create writes.
    h.kv_block_offset = 0;
    h.kv_block_length = 0;
    h.hot_tail_offset = 0;
  });
  // Makes sure the edit reached the slot that the open will choose.
  ASSERT_EQ(header_on_disk(path).first.kv_block_offset, 0u);
  {
    auto engine = must(StorageEngine::open(path));
    ASSERT_TRUE(engine);
    auto h = engine->current_header();
    EXPECT_EQ(h.kv_block_offset, 512u);
    EXPECT_EQ(h.kv_block_length, 65536u);
    // The log must start behind the new block, at 512 + 65536 or later, or the next entry would be
    // written over the index pages.
    EXPECT_GE(engine->stats().file_size, kLogStart);
    ASSERT_TRUE(engine->store_entry(1, key_of("after"), bytes_of("works")));
  }
  auto engine = must(StorageEngine::open(path));
  auto e = engine->get_entry_verified(key_of("after"));
  ASSERT_TRUE(e && *e);
  EXPECT_EQ(text_of((*e)->value), "works");
}

// In this layout the entries themselves start at byte 512, where a block would otherwise go.
// Putting it there would destroy them, so the open has to place it at or behind the end of the log
// and index the ten entries from a scan.
TEST(EngineOpen, LogWithoutABlockGetsOneBehindItsEntries) {
  TempDir dir;
  auto path = dir.file("legacy.zarndb");
  std::uint64_t log_end = 0;
  {
    // Entries from byte 512 on and a header that names no block.
    auto writer = AppendWriter::create(path);
    ASSERT_TRUE(writer);
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE((*writer)->append_entry(1, key_of("old" + std::to_string(i)), bytes_of("v" + std::to_string(i))));
    }
    ASSERT_TRUE((*writer)->sync());
    // The end of the last entry, and so the lowest offset the block may take.
    log_end = (*writer)->append_offset();
  }
  {
    auto engine = must(StorageEngine::open(path));
    ASSERT_TRUE(engine);
    const FileHeader h = engine->current_header();
    EXPECT_GE(h.kv_block_offset, log_end);
    EXPECT_NE(h.kv_block_offset, 0u);
    for (int i = 0; i < 10; ++i) {
      auto e = engine->get_entry_verified(key_of("old" + std::to_string(i)));
      ASSERT_TRUE(e && *e) << i;
      EXPECT_EQ(text_of((*e)->value), "v" + std::to_string(i));
    }
    ASSERT_TRUE(engine->store_entry(1, key_of("new"), bytes_of("entry")));
  }
  logging::Capture capture;
  auto engine = must(StorageEngine::open(path));
  ASSERT_TRUE(engine);
  // The first open left a header that names the block and a readable hot tail, so this one uses
  // the index as it stands. The old entries are found through it without another scan.
  EXPECT_FALSE(capture.contains("Dirty startup: rebuilding KV index from full WAL scan..."));
  EXPECT_TRUE(engine->has_entry(key_of("old3")));
  auto e = engine->get_entry_verified(key_of("new"));
  ASSERT_TRUE(e && *e);
}

}  // namespace
}  // namespace zarndb::storage
