// Export files: an export of HEAD opens as an ordinary database with the same
// paths, bytes and content types; the backup header fields; full backups with
// snapshots (whose deleted paths stay dead), the system-data flag, and the file
// protocol (existing output, leftovers, failures leave nothing behind).

#include "zarndb-lib/engine/versions/export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/engine/versions/versions_fixture.h"
#include "zarndb-lib/core/file.h"
#include "zarndb-lib/engine/kv/kv_kind.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/compress.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/live_tree.h"
#include "zarndb-lib/engine/tree/paths.h"

namespace zarndb::versions {
namespace {

using storage::StorageEngine;
using testing::VersionsTest;
using tree::ChildEntry;
using tree::DirectoryOps;
using tree::testing::bytes_of;
using tree::testing::must;
using tree::testing::live_view;
using tree::testing::text_of;

std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Keys the log holds more than one entry of: an entry an export wrote twice.
std::size_t keys_written_twice(const StorageEngine& e) {
  storage::EntryScanner scanner = must(e.read_writer()->open_scanner());
  std::map<std::string, int> seen;
  std::size_t twice = 0;
  while (auto item = scanner.next()) {
    const storage::ScannedEntry entry = must(std::move(*item));
    if (entry.header.entry_type == storage::code_of(storage::EntryType::Void)) continue;
    if (++seen[std::string(entry.key.begin(), entry.key.end())] == 2) ++twice;
  }
  EXPECT_GT(seen.size(), 0u);
  return twice;
}

class ExportTest : public VersionsTest {
 protected:
  void SetUp() override {
    VersionsTest::SetUp();
    out_dir_ = dir_.path() / "out";
    std::filesystem::create_directory(out_dir_);
  }

  std::filesystem::path out(const std::string& name) { return out_dir_ / name; }

  // Opens an export the way a server would.
  std::shared_ptr<database::Database> open_export(const std::filesystem::path& p) {
    return must(database::Database::open(p, database::OpenOptions{.prepare_tree = false}));
  }

  void snapshot(const std::string& name) { must(vm().create_snapshot(ctx_, name, {})); }

  // A file whose only chunk is stored compressed.
  void put_compressed(const std::string& path, const std::string& content) {
    core::Bytes data = bytes_of(content);
    core::Bytes key = must(tree::chunk_key(data, engine().hash_algorithm()));
    core::Bytes packed = must(tree::zstd_compress(data, 3));
    must(engine().store_entry(storage::code_of(storage::EntryType::Chunk), key, packed, 0, storage::kCompressionZstd));
    must(ops().finalize_file(ctx_, path, {key}, data.size(), std::string("text/plain"), data));
  }

  std::filesystem::path out_dir_;
};

TEST_F(ExportTest, ExportOfHeadOpensWithTheSamePathsBytesAndContentTypes) {
  put("/readme.md", "# hello", "text/markdown");
  put("/data/a.json", "{\"a\":1}", "application/json");
  put("/data/raw.bin", std::string(600000, 'r'));  // three chunks
  put("/data/deep/er/leaf.txt", "leaf");
  for (int i = 0; i < 300; ++i) put("/many/f" + std::to_string(i), "content " + std::to_string(i));
  must(ops().create_symlink(ctx_, "/data/to-readme", "/readme.md"));
  must(ops().create_directory(ctx_, "/empty1"));
  must(ops().create_directory(ctx_, "/data/empty2"));
  put_compressed("/packed.txt", std::string(5000, 'z'));
  must(ops().copy_path(ctx_, "/data/deep", "/copied"));
  const auto expected = live_view(ops());
  const core::Bytes head = engine().head_hash();

  ExportResult result = must(export_snapshot(engine(), std::nullopt, out("head.zarndb"), false));
  EXPECT_EQ(result.version_hash, head);
  EXPECT_EQ(result.snapshots, 0u);
  EXPECT_EQ(result.files, 306u);
  EXPECT_EQ(files_in(out_dir_), std::vector<std::string>{"head.zarndb"});

  auto exported = open_export(out("head.zarndb"));
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->engine().backup_info(), (storage::BackupInfo{1, head, head}));
  EXPECT_EQ(exported->engine().head_hash(), head);
  DirectoryOps xops(exported->tree());
  EXPECT_EQ(live_view(xops), expected);
  EXPECT_EQ(expected.at("/packed.txt"), "file:" + std::string(5000, 'z') + ":text/plain");
  EXPECT_EQ(expected.at("/copied/er/leaf.txt"), "file:leaf:text/plain");
  // The start-up root check accepts it as it is.
  must(xops.check_root_directory(ctx_));
  EXPECT_EQ(exported->engine().head_hash(), head);
  // The counters of the opened export describe its tree.
  EXPECT_EQ(exported->engine().counters()->get(storage::Counter::Files), result.files);
  // No deletion history and no forks travel.
  EXPECT_EQ(must(exported->engine().entries_by_type(static_cast<std::uint8_t>(kv::KvKind::DeletionRecord))).size(), 0u);
  EXPECT_EQ(must(exported->engine().entries_by_type(static_cast<std::uint8_t>(kv::KvKind::Fork))).size(), 0u);
}

// More entries than the first index block holds: the block is grown before
// the first entry, and every path of the export still reads back.
TEST_F(ExportTest, ExportLargerThanTheFirstIndexBlockReadsBack) {
  for (int i = 0; i < 800; ++i) put("/d" + std::to_string(i % 3) + "/f" + std::to_string(i), "v" + std::to_string(i));
  const auto expected = live_view(ops());
  ExportResult result = must(export_snapshot(engine(), std::nullopt, out("big.zarndb"), false));
  EXPECT_EQ(result.files, 800u);
  auto exported = open_export(out("big.zarndb"));
  ASSERT_TRUE(exported);
  DirectoryOps xops(exported->tree());
  EXPECT_EQ(live_view(xops), expected);
  EXPECT_EQ(exported->engine().head_hash(), engine().head_hash());
}

// The copy goes into the new file in batches, the first ones full before the
// directories come: what a batch holds counts as present for what follows
// (listings shared by empty directories, chunks of equal files), so each entry
// is written once, and every path reads back.
TEST_F(ExportTest, BatchedCopyWritesEachEntryOnce) {
  for (int i = 0; i < 10; ++i) {
    std::string content(1 << 20, '\0');
    for (std::size_t j = 0; j < content.size(); ++j) content[j] = char((j * 131 + std::size_t(i) * 7) % 251);
    put("/big/f" + std::to_string(i), content);
  }
  put("/same/a", std::string(3000, 's'));
  put("/same/b", std::string(3000, 's'));
  for (int i = 0; i < 40; ++i) must(ops().create_directory(ctx_, "/empty/e" + std::to_string(i)));
  for (int i = 0; i < 300; ++i) put("/many/f" + std::to_string(i), "small " + std::to_string(i));
  put_compressed("/packed.txt", std::string(9000, 'p'));
  const auto expected = live_view(ops());

  ExportResult result = must(export_snapshot(engine(), std::nullopt, out("batched.zarndb"), false));
  EXPECT_EQ(result.files, 313u);
  EXPECT_EQ(result.directories, 45u);
  auto exported = open_export(out("batched.zarndb"));
  ASSERT_TRUE(exported);
  EXPECT_EQ(keys_written_twice(exported->engine()), 0u);
  DirectoryOps xops(exported->tree());
  EXPECT_EQ(live_view(xops), expected);
}

TEST_F(ExportTest, ExportKeepsCompressedChunksAsStored) {
  put_compressed("/p.txt", std::string(4096, 'q'));
  auto record = must(ops().get_file_record("/p.txt"));
  ASSERT_TRUE(record);
  must(export_snapshot(engine(), std::nullopt, out("x.zarndb"), false));
  auto exported = open_export(out("x.zarndb"));
  ASSERT_TRUE(exported);
  auto chunk = must(exported->engine().get_entry_including_deleted(record->chunk_hashes.at(0)));
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->header.compression, storage::kCompressionZstd);
  // The stored bytes themselves, not a new frame of the same content.
  auto source_chunk = must(engine().get_entry_including_deleted(record->chunk_hashes.at(0)));
  ASSERT_TRUE(source_chunk);
  EXPECT_EQ(chunk->value, source_chunk->value);
}

TEST_F(ExportTest, ExportOfASnapshotHoldsThatVersion) {
  put("/v.txt", "one");
  snapshot("first");
  const core::Bytes first = engine().head_hash();
  put("/v.txt", "two");
  put("/later.txt", "later");

  ExportResult result = must(export_snapshot(engine(), std::string("first"), out("first.zarndb"), false));
  EXPECT_EQ(result.version_hash, first);
  auto exported = open_export(out("first.zarndb"));
  ASSERT_TRUE(exported);
  DirectoryOps xops(exported->tree());
  EXPECT_EQ(live_view(xops), (std::map<std::string, std::string>{{"/v.txt", "file:one:text/plain"}}));
  EXPECT_EQ(exported->engine().backup_info(), (storage::BackupInfo{1, first, first}));
}

TEST_F(ExportTest, RefusesUnknownSnapshotsAndExistingOutputs) {
  auto missing = export_snapshot(engine(), std::string("HEAD"), out("h.zarndb"), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), core::EngineError::not_found("Snapshot 'HEAD' not found").message());
  EXPECT_TRUE(files_in(out_dir_).empty());

  {
    std::ofstream f(out("taken.zarndb"));
    f << "mine";
  }
  for (auto run :
       {+[](StorageEngine&e, const std::filesystem::path&p) { return export_full(e, p, false); },
        +[](StorageEngine&e, const std::filesystem::path&p) { return export_snapshot(e, std::nullopt, p, false); }}) {
    auto taken = run(engine(), out("taken.zarndb"));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind(), core::EngineError::Kind::AlreadyExists);
    EXPECT_EQ(taken.error().text(), "export destination '" + out("taken.zarndb").string() + "' already exists");
  }
  EXPECT_EQ(files_in(out_dir_), std::vector<std::string>{"taken.zarndb"});
  std::ifstream f(out("taken.zarndb"));
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "mine");
}

TEST_F(ExportTest, LeftoverTemporaryFileIsReplaced) {
  put("/a", "a");
  {
    std::ofstream f(out("x.zarndb.part"));
    f << "half an export from a run that died";
  }
  must(export_snapshot(engine(), std::nullopt, out("x.zarndb"), false));
  EXPECT_EQ(files_in(out_dir_), std::vector<std::string>{"x.zarndb"});
  auto exported = open_export(out("x.zarndb"));
  ASSERT_TRUE(exported);
  DirectoryOps xops(exported->tree());
  EXPECT_EQ(live_view(xops).at("/a"), "file:a:text/plain");
}

TEST_F(ExportTest, AbsentRootGivesAnEmptyExportNamingIt) {
  const core::Bytes nowhere(32, 0x5A);
  ExportResult result = must(export_version(engine(), nowhere, out("none.zarndb"), false));
  EXPECT_EQ(result.files + result.chunks + result.directories, 0u);
  auto exported = open_export(out("none.zarndb"));
  EXPECT_EQ(exported->engine().head_hash(), nowhere);
  EXPECT_EQ(exported->engine().kv_view()->entry_count(), 0u);
}

TEST_F(ExportTest, FullExportCarriesSnapshotsWithoutRevivingDeletedPaths) {
  put("/gone.txt", "gone soon", "text/plain");
  put("/dir/inner.txt", "inner");
  put("/stays.txt", "v1");
  snapshot("s1");
  {
    // A second record of the same root (create_snapshot would answer with the first).
    SnapshotInfo again{"s1-again", engine().head_hash(), {}, 1};
    must(engine().store_entry(storage::code_of(storage::EntryType::Snapshot),
                              must(tree::snapshot_key("s1-again", engine().hash_algorithm())),
                              must(again.serialize(32))));
  }
  const core::Bytes s1 = engine().head_hash();
  must(ops().delete_file(ctx_, "/gone.txt"));
  must(ops().delete_file(ctx_, "/dir/inner.txt"));
  must(ops().delete_directory(ctx_, "/dir"));
  put("/stays.txt", "v2");
  put("/new.txt", "new");
  snapshot("s2");
  const auto expected = live_view(ops());
  const core::Bytes head = engine().head_hash();
  const auto old_tree = must(collect_tree(engine(), s1));

  for (bool with_system : {false, true}) {
    SCOPED_TRACE(with_system);
    const auto path = out(with_system ? "full-sys.zarndb" : "full.zarndb");
    ExportResult result = must(export_full(engine(), path, with_system));
    const std::size_t listed = must(vm().list_snapshots()).size();
    ASSERT_EQ(listed, 3u);
    EXPECT_EQ(result.snapshots, with_system ? listed : 0u);
    EXPECT_EQ(result.version_hash, head);
    // HEAD's two files and s1's three: the second record of s1's root and s2
    // (which is HEAD) are not walked again.
    EXPECT_EQ(result.files, 5u);

    auto exported = open_export(path);
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->engine().backup_info(), (storage::BackupInfo{1, head, head}));
    // What HEAD's copy wrote is not written again for the snapshots (the
    // system data is written over on purpose).
    if (!with_system) {
      EXPECT_EQ(keys_written_twice(exported->engine()), 0u);
    }
    DirectoryOps xops(exported->tree());
    // Only HEAD's paths are live in the export.
    EXPECT_EQ(live_view(xops), expected);
    EXPECT_FALSE(must(xops.get_file_record("/gone.txt")).has_value());
    auto gone_key = must(tree::file_path_key("/gone.txt", exported->engine().hash_algorithm()));
    EXPECT_FALSE(exported->engine().has_entry(gone_key));
    auto dir_key = must(tree::dir_path_key("/dir", exported->engine().hash_algorithm()));
    EXPECT_FALSE(exported->engine().has_entry(dir_key));
    // The old version is all there as content: its tree walks the same.
    auto old_in_export = must(collect_tree(exported->engine(), s1));
    EXPECT_EQ(old_in_export.files, old_tree.files);
    EXPECT_EQ(old_in_export.directories, old_tree.directories);
    for (const auto& chunk : old_tree.chunks) EXPECT_TRUE(exported->engine().has_entry(chunk));
    // Snapshot records only with system data.
    const auto records = must(exported->engine().entries_by_type(static_cast<std::uint8_t>(kv::KvKind::Snapshot)));
    EXPECT_EQ(records.size(), with_system ? listed : 0u);
  }
}

TEST_F(ExportTest, SystemDataOnlyWithTheFlagAndNeverCredentials) {
  put("/user.txt", "user data");
  put("/.zarndb-system/users/alice.json", "{\"name\":\"alice\"}", "application/json");
  put("/.zarndb-system/groups/admins.json", "{}");
  put("/.zarndb-config/cors.json", "[]");
  put("/.zarndb-system/email-config.json", "{\"smtp\":\"x\"}");
  const std::pair<const char*, const char*> secrets[] = {{"/.zarndb-system/api-keys/k1", "secret key"},
                                                         {"/.zarndb-system/refresh-tokens/t1", "secret token"},
                                                         {"/.zarndb-system/magic-links/m1", "secret link"}};
  for (const auto& [path, content] : secrets) put(path, content);

  must(export_full(engine(), out("plain.zarndb"), false));
  must(export_full(engine(), out("sys.zarndb"), true));

  {
    auto plain = open_export(out("plain.zarndb"));
    ASSERT_TRUE(plain);
    DirectoryOps xops(plain->tree());
    EXPECT_EQ(live_view(xops), (std::map<std::string, std::string>{{"/user.txt", "file:user data:text/plain"}}));
    EXPECT_FALSE(must(xops.get_file_record("/.zarndb-system/users/alice.json")).has_value());
    EXPECT_FALSE(xops.list_directory("/.zarndb-config").has_value());
    EXPECT_FALSE(must(xops.get_file_record("/.zarndb-system/email-config.json")).has_value());
  }
  auto sys = open_export(out("sys.zarndb"));
  ASSERT_TRUE(sys);
  DirectoryOps xops(sys->tree());
  EXPECT_EQ(live_view(xops, "/.zarndb-system/users"),
            (std::map<std::string, std::string>{
                {"/.zarndb-system/users/alice.json", "file:{\"name\":\"alice\"}:application/json"}}));
  EXPECT_EQ(live_view(xops, "/.zarndb-config").at("/.zarndb-config/cors.json"), "file:[]:text/plain");
  EXPECT_TRUE(xops.list_directory("/.zarndb-system/groups").has_value());
  EXPECT_EQ(text_of(must(xops.read_file("/.zarndb-system/email-config.json"))), "{\"smtp\":\"x\"}");
  // System records carry the system flag.
  auto alice = must(sys->engine().get_entry(must(tree::file_path_key("/.zarndb-system/users/alice.json", 1))));
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->header.flags & storage::kFlagSystem, storage::kFlagSystem);
  auto user = must(sys->engine().get_entry(must(tree::file_path_key("/user.txt", 1))));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->header.flags & storage::kFlagSystem, 0);
  // Credentials never leave.
  for (const auto& [path, content] : secrets) {
    EXPECT_FALSE(must(xops.get_file_record(path)).has_value()) << path;
    EXPECT_FALSE(sys->engine().has_entry(must(tree::chunk_key(bytes_of(content), 1)))) << path;
  }
}

// A failure while writing leaves neither the output nor the temporary file.
TEST_F(ExportTest, FailedWriteLeavesNothingBehind) {
  for (int i = 0; i < 20; ++i) put("/f" + std::to_string(i), std::string(1000, char('a' + i)));
  struct Fault {
    const char* name;
    void (*arm)(core::FaultPlan&);
  };
  const Fault faults[] = {
      {"sync fails", [](core::FaultPlan& p) { p.fail_sync = true; }},
      {"writes fail", [](core::FaultPlan& p) { p.fail_writes = true; }},
      {"disk fills up", [](core::FaultPlan& p) { p.write_budget = 70000; }},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    auto plan = std::make_shared<core::FaultPlan>();
    fault.arm(*plan);
    auto result = export_full(engine(), out("f.zarndb"), false, core::fault_file_opener(plan));
    EXPECT_FALSE(result.has_value());
    EXPECT_TRUE(files_in(out_dir_).empty()) << ::testing::PrintToString(files_in(out_dir_));
  }
  // The same export succeeds without the fault.
  must(export_full(engine(), out("f.zarndb"), false));
  EXPECT_EQ(files_in(out_dir_), std::vector<std::string>{"f.zarndb"});
}

// The new file is made durable before the header naming HEAD is written and
// before it takes the output's name: a power loss right after the export
// keeps all of it, and one that stops the machine during the export (at its
// first write, halfway, or at its first sync) leaves nothing at either name.
TEST_F(ExportTest, PowerLossKeepsTheWholeExportOrLeavesNothing) {
  for (int i = 0; i < 300; ++i) put("/d" + std::to_string(i % 4) + "/f" + std::to_string(i), "v" + std::to_string(i));
  put("/big.bin", std::string(600000, 'b'));
  must(ops().create_symlink(ctx_, "/d0/link", "/big.bin"));
  const auto expected = live_view(ops());
  const core::Bytes head = engine().head_hash();
  auto run = [&](std::uint64_t seed, std::uint64_t at_step, std::uint64_t at_sync) {
    auto plan = std::make_shared<core::FaultPlan>();
    plan->enable_power_loss(seed);
    plan->crash_at_step = at_step;
    plan->crash_at_sync = at_sync;
    auto result = export_snapshot(engine(), std::nullopt, out("p.zarndb"), false, core::fault_file_opener(plan));
    return std::pair{plan, result.has_value()};
  };

  std::uint64_t steps = 0;
  for (std::uint64_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE(::testing::Message() << "power loss after the export, seed " << seed);
    auto [plan, exported_ok] = run(seed, 0, 0);
    ASSERT_TRUE(exported_ok);
    steps = plan->steps.load();
    // The plan knows the file by the name it was written under.
    std::filesystem::rename(out("p.zarndb"), out("p.zarndb.part"));
    plan->crash();
    std::filesystem::rename(out("p.zarndb.part"), out("p.zarndb"));
    {
      auto exported = open_export(out("p.zarndb"));
      ASSERT_TRUE(exported) << plan->crash_report();
      EXPECT_EQ(exported->engine().head_hash(), head);
      DirectoryOps xops(exported->tree());
      EXPECT_EQ(live_view(xops), expected);
    }
    std::filesystem::remove_all(out_dir_);
    std::filesystem::create_directory(out_dir_);
  }
  ASSERT_GT(steps, 4u);

  struct Stop {
    const char* name;
    std::uint64_t at_step;
    std::uint64_t at_sync;
  };
  const Stop stops[] = {{"at the first write", 1, 0}, {"halfway", steps / 2, 0}, {"at the first sync", 0, 1}};
  for (const Stop& stop : stops) {
    for (std::uint64_t seed : {11u, 12u}) {
      SCOPED_TRACE(::testing::Message() << stop.name << ", seed " << seed);
      auto [plan, exported_ok] = run(seed, stop.at_step, stop.at_sync);
      EXPECT_TRUE(plan->crashed());
      EXPECT_FALSE(exported_ok) << plan->crash_report();
      EXPECT_TRUE(files_in(out_dir_).empty()) << ::testing::PrintToString(files_in(out_dir_));
      std::filesystem::remove_all(out_dir_);
      std::filesystem::create_directory(out_dir_);
    }
  }
}

TEST(ExportResultText, BothForms) {
  ExportResult r{core::Bytes{0xab, 0x01}, 3, 5, 2, 0};
  EXPECT_EQ(r.to_string(), "Export complete.\n  Files: 5\n  Chunks: 3\n  Directories: 2\n  Version: ab01");
  r.snapshots = 4;
  EXPECT_EQ(r.to_string(), "Export complete.\n  Files: 5\n  Chunks: 3\n  Directories: 2\n  Snapshots: 4\n  HEAD: ab01");
}

}  // namespace
}  // namespace zarndb::versions
