// `verify` run by the real executable on real files: the report and status of
// a sound file, of a file whose index lost entries, of damaged content, of
// damage around the header and the tail, and of a file a server holds.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/engine/tree/tree_fixture.h"
#include "tests/process/load_client.h"
#include "tests/process/server_process.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/kv/kv_stages.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/file_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/versions/version_manager.h"

namespace zarndb::process_testing {
namespace {

using tree::testing::bytes_of;

bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : split_lines(text))
    if (l == line) return true;
  return false;
}

// The content every test file of a given name holds.
std::string content_for(int i) {
  std::string s;
  for (int r = 0; r < 40 + i * 7; ++r) s += "file " + std::to_string(i) + " line " + std::to_string(r) + "\n";
  return s;
}

std::string path_for(int i) { return "/dir" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt"; }

std::string bytes_at(const std::filesystem::path& path, std::uint64_t offset, std::size_t n) {
  std::string all = read_text(path);
  return all.substr(static_cast<std::size_t>(offset), n);
}

void overwrite(const std::filesystem::path& path, std::uint64_t offset, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

class VerifyCommandTest : public ::testing::Test {
 protected:
  // db.zarndb: kFiles files, one write each, a snapshot after the first ten.
  static constexpr int kFiles = 30;
  void SetUp() override {
    auto db = tree::testing::must(database::Database::create(db_));
    ASSERT_TRUE(db);
    tree::DirectoryOps ops(db->tree());
    const auto ctx = events::RequestContext::system();
    for (int i = 0; i < kFiles; ++i) {
      ASSERT_TRUE(ops.store_file(ctx, path_for(i), bytes_of(content_for(i)), "text/plain"));
      if (i == 9) {
        ASSERT_TRUE(versions::VersionManager(db->tree()).create_snapshot(ctx, "first", {}));
      }
    }
  }

  std::optional<int> verify(const std::vector<std::string>& extra, const std::string& db = "db.zarndb") {
    std::vector<std::string> args{"verify", "-D", db};
    args.insert(args.end(), extra.begin(), extra.end());
    return child_.run(args);
  }
  std::string out() const { return child_.stdout_text(); }
  std::string err() const { return child_.stderr_text(); }

  // The files of the database at `path` by path-level view, each checked
  // against the content it was written with; how many there are.
  std::size_t check_files(const std::filesystem::path& path) {
    auto db = tree::testing::must(database::Database::open(path));
    if (!db) return 0;
    tree::DirectoryOps ops(db->tree());
    std::size_t files = 0;
    for (const auto& [p, what] : tree::testing::live_view(ops)) {
      if (what == "dir") continue;
      std::smatch m;
      const bool named = std::regex_match(p, m, std::regex(R"(/dir\d/f(\d+)\.txt)"));
      EXPECT_TRUE(named) << p << " " << what;
      if (!named) continue;
      EXPECT_EQ(what, "file:" + content_for(std::stoi(m[1])) + ":text/plain") << p;
      ++files;
    }
    return files;
  }

  // A server on `path` answers every file of its tree with the bytes written.
  void expect_served(const std::filesystem::path& path, std::size_t files) {
    ServerProcess server(dir_.path());
    server.spawn({"start", "--auth", "disabled", "--host", "127.0.0.1", "--port", "0", "--database", path.string()},
                 {}, "served");
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    std::size_t served = 0;
    for (int i = 0; i < kFiles; ++i) {
      auto reply = request("GET", server.url("/files" + path_for(i)));
      if (reply.status == 404) continue;
      EXPECT_EQ(reply.status, 200) << path_for(i) << " " << reply.body;
      EXPECT_EQ(reply.body, content_for(i)) << path_for(i);
      ++served;
    }
    // Files newer than the version chosen may still answer by their own path.
    EXPECT_GE(served, files);
    server.signal(SIGINT);
    EXPECT_EQ(server.wait_exit(), 0);
  }

  zarndb::testing::TempDir dir_;
  std::filesystem::path db_ = dir_ / "db.zarndb";
  std::filesystem::path copy_ = dir_ / "db.zarndb.repaired";
  ServerProcess child_{dir_.path()};
};

TEST_F(VerifyCommandTest, ASoundFileIsReportedAndItsCopyNeedsNoRepairs) {
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--force-fix-in-place"}}) {
    ASSERT_EQ(verify(extra), 0) << err();
    const auto lines = split_lines(out());
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"ZarnDB Integrity Check", "=======================", "", "Database: db.zarndb"}));
    for (const char* line : {"Entry Summary:", "Integrity:", "Storage:", "Directory Consistency:", "KV Index:",
                             "Snapshot Integrity:", "  Snapshots checked:         1",
                             "  Broken snapshots:          0", "  Stale entries:             0",
                             "  Missing entries:           0", "  Corrupt hash:              0"})
      EXPECT_TRUE(has_line(out(), line)) << line << "\n" << out();
    EXPECT_EQ(lines.back(), "Status: OK");
    EXPECT_FALSE(has_line(out(), "Repairs:"));
    EXPECT_EQ(err(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(copy_));

  ASSERT_EQ(verify({"--repair"}), 0) << err();
  const auto lines = split_lines(out());
  for (const char* line : {"Flushing hot tail before copy...", "Creating repaired copy: db.zarndb.repaired",
                           "Running with --repair (on copy)..."})
    EXPECT_TRUE(has_line(out(), line)) << line << "\n" << out();
  EXPECT_FALSE(has_line(out(), "Repairs:"));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()),
            (std::vector<std::string>{"Status: OK", "", "Repaired copy: db.zarndb.repaired",
                                      "To use it, replace the original:", "  mv db.zarndb.repaired db.zarndb"}));
  EXPECT_EQ(read_text(copy_), read_text(db_));
  EXPECT_EQ(std::filesystem::status(copy_).permissions(), std::filesystem::status(db_).permissions());

  // An existing copy stops a copy repair before anything is touched, not an in-place one.
  const std::string before = read_text(db_);
  EXPECT_EQ(verify({"--repair"}), 1);
  EXPECT_EQ(err(), "Error: db.zarndb.repaired already exists.\n"
                   "Remove it first, or use --force-fix-in-place to repair the original.\n");
  EXPECT_FALSE(has_line(out(), "Flushing hot tail before copy..."));
  EXPECT_EQ(read_text(db_), before);
  EXPECT_EQ(verify({"--repair", "--force-fix-in-place"}), 0) << err();
  EXPECT_TRUE(has_line(out(), "Running with --repair --force-fix-in-place...")) << out();
}

TEST_F(VerifyCommandTest, AnIndexThatLostEntriesIsRebuiltOnTheCopy) {
  // Zero the key-value block of the closed file: the log keeps every entry.
  std::uint64_t offset = 0, length = 0;
  {
    auto engine = tree::testing::must(storage::StorageEngine::open(db_));
    ASSERT_TRUE(engine);
    auto writer = engine->read_writer();
    offset = writer->header().kv_block_offset;
    length = writer->header().kv_block_length;
  }
  ASSERT_GT(length, 0u);
  overwrite(db_, offset, std::string(static_cast<std::size_t>(length), '\0'));

  EXPECT_EQ(verify({}), 2) << err();
  std::smatch m;
  const std::string report = out();
  ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(  Missing entries: +(\d+)\n)"))) << out();
  const std::string missing = m[1];
  EXPECT_NE(missing, "0");
  for (const std::string& line :
       {std::string("Status: ISSUES FOUND"), "  KV index is incomplete (" + missing + " entries missing from index).",
        std::string("  The data is in the WAL but the index doesn't point to it."),
        std::string("  Repair will rebuild the KV index from the WAL."),
        std::string("  Run with --repair to auto-fix recoverable issues:"),
        std::string("    zarndb verify --repair -D db.zarndb")})
    EXPECT_TRUE(has_line(out(), line)) << line << "\n" << out();

  ASSERT_EQ(verify({"--repair"}), 0) << out() << err();
  EXPECT_TRUE(has_line(out(), "Repairs:")) << out();
  EXPECT_TRUE(has_line(out(), "Status: OK")) << out();
  EXPECT_TRUE(has_line(out(), "Repaired copy: db.zarndb.repaired")) << out();
  EXPECT_EQ(check_files(copy_), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(verify({}, "db.zarndb.repaired"), 0) << out();
}

TEST_F(VerifyCommandTest, AnIndexRebuiltLargerThanItsBlockGrowsTheBlockFirst) {
  // The log holds more entries than the smallest block indexes (one chunk
  // stored again and again: the index keeps one key, so it never grew), and
  // the index is lost.
  std::uint64_t offset = 0, length = 0;
  {
    auto engine = tree::testing::must(storage::StorageEngine::open(db_));
    ASSERT_TRUE(engine);
    const core::Bytes content = bytes_of("a chunk stored again and again");
    const core::Bytes key = *tree::chunk_key(content, engine->hash_algorithm());
    for (int i = 0; i < 2000; ++i)
      ASSERT_TRUE(engine->store_entry(storage::code_of(storage::EntryType::Chunk), key, content));
    auto writer = engine->read_writer();
    offset = writer->header().kv_block_offset;
    length = writer->header().kv_block_length;
  }
  ASSERT_EQ(length, kv::kv_stage_size(0, kv::kv_page_size(32)).first);
  overwrite(db_, offset, std::string(static_cast<std::size_t>(length), '\0'));

  ASSERT_EQ(verify({"--repair"}), 0) << out() << err();
  const auto lines = split_lines(out());
  const auto at = [&](const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  const auto expanding = at("Expanding KV block: ");
  const auto moved = at("WAL entries relocated forward by ");
  ASSERT_NE(expanding, lines.end()) << out();
  ASSERT_NE(moved, lines.end()) << out();
  EXPECT_EQ(*expanding, fmt::format("Expanding KV block: {} → {} bytes (stage 1)", length,
                                    kv::kv_stage_size(1, kv::kv_page_size(32)).first));
  EXPECT_EQ(moved, expanding + 1);
  EXPECT_LT(moved, at("Database: "));
  EXPECT_TRUE(has_line(out(), "Status: OK")) << out();

  EXPECT_EQ(check_files(copy_), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(verify({}, "db.zarndb.repaired"), 0) << out();
  expect_served(copy_, kFiles);
}

TEST_F(VerifyCommandTest, DamagedContentStaysAnIssueAfterTheRepair) {
  std::uint64_t at = 0;
  {
    auto db = tree::testing::must(database::Database::open(db_));
    ASSERT_TRUE(db);
    tree::DirectoryOps ops(db->tree());
    auto record = ops.get_file_record(path_for(20));
    ASSERT_TRUE(record && *record);
    auto location = db->engine().kv_get((*record)->chunk_hashes.front());
    ASSERT_TRUE(location);
    at = location->offset + location->total_length - 5;  // a byte of the chunk's value
  }
  std::string byte = bytes_at(db_, at, 1);
  byte[0] = static_cast<char>(byte[0] ^ 0x5a);
  overwrite(db_, at, byte);

  EXPECT_EQ(verify({}), 2);
  EXPECT_TRUE(has_line(out(), "  1 entries have corrupt content (hash mismatch).")) << out();
  EXPECT_EQ(verify({"--repair"}), 2) << out();
  EXPECT_TRUE(has_line(out(), "Repairs:")) << out();
  EXPECT_EQ(split_lines(out()).back(), "Status: ISSUES FOUND");
}

TEST_F(VerifyCommandTest, AFileOfRandomBytesIsRefused) {
  std::string noise(64 * 1024, '\0');
  std::uint32_t x = 12345;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  write_text(dir_ / "noise.zarndb", noise);
  EXPECT_EQ(verify({}, "noise.zarndb"), 1);
  const auto e = split_lines(err());
  ASSERT_EQ(e.size(), 4u) << err();
  EXPECT_TRUE(e[0].starts_with("Error opening database: ")) << e[0];
  EXPECT_EQ(e[2], "  Run with --repair to attempt low-level header recovery:");
  EXPECT_EQ(e[3], "    zarndb verify --repair -D noise.zarndb");
  EXPECT_EQ(verify({"--repair", "--force-fix-in-place"}, "noise.zarndb"), 1);
  EXPECT_EQ(err(), "File is not a ZarnDB database (bad magic). Refusing to touch it.\n");
  EXPECT_EQ(read_text(dir_ / "noise.zarndb"), noise);
}

TEST_F(VerifyCommandTest, AFileAServerHoldsIsLeftAlone) {
  ServerProcess server(dir_.path());
  server.spawn({"start", "--auth", "disabled", "--host", "127.0.0.1", "--port", "0", "--database", "db.zarndb"}, {},
               "server");
  ASSERT_TRUE(server.wait_until_serving());
  const std::vector<std::vector<std::string>> modes = {{}, {"--repair"}, {"--repair", "--force-fix-in-place"}};
  for (const auto& extra : modes) {
    EXPECT_EQ(verify(extra), 1) << out();
    EXPECT_NE(err().find("is locked by another process"), std::string::npos) << err();
    EXPECT_FALSE(has_line(out(), "Attempting low-level header repair...")) << out();
    EXPECT_FALSE(std::filesystem::exists(copy_));
  }
  server.signal(SIGINT);
  EXPECT_EQ(server.wait_exit(), 0);

  // The server rewrites its own header slots as it runs; with the lock held
  // by a process that writes nothing, every byte (the header's too) must stay.
  const int held = ::open((dir_ / "db.zarndb.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const std::string before = read_text(db_);
  for (const auto& extra : modes) {
    EXPECT_EQ(verify(extra), 1) << out();
    EXPECT_NE(err().find("is locked by another process"), std::string::npos) << err();
    EXPECT_EQ(read_text(db_), before);
    EXPECT_FALSE(std::filesystem::exists(copy_));
  }
  ::close(held);
}

constexpr const char* kHeadChosen = "is not whole in the log; HEAD set to ";

// Damage operators meet: the repaired copy starts and serves every file of
// the version it reports, with the bytes they were written with.
TEST_F(VerifyCommandTest, RepairBringsDamagedFilesBack) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> damage;
    std::size_t min_files;  // files the repaired copy must still hold
    std::string line;       // printed by the repair
  };
  auto cut = [](std::uint64_t bytes) {
    return [bytes](const std::filesystem::path& p) {
      std::filesystem::resize_file(p, std::filesystem::file_size(p) - bytes);
    };
  };
  const std::vector<Case> cases = {
      {"tail cut by 320 bytes", cut(320), kFiles - 3, kHeadChosen},
      {"tail cut by 4 KiB", cut(4096), 10, kHeadChosen},
      {"half cut", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2); },
       1, kHeadChosen},
      {"header slots zeroed",
       [](const std::filesystem::path& p) { overwrite(p, 0, std::string(storage::kHeaderAreaSize, '\0')); },
       static_cast<std::size_t>(kFiles), "  header rebuilt from the entry log"},
      {"one slot damaged", [](const std::filesystem::path& p) { overwrite(p, 20, "garbage!"); },
       static_cast<std::size_t>(kFiles), "Header slot 0 is damaged"},
  };
  const std::string pristine = read_text(db_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(db_, pristine);
    std::filesystem::remove(copy_);
    c.damage(db_);
    EXPECT_EQ(verify({"--repair"}), 0) << out() << err();
    if (!c.line.empty()) {
      EXPECT_NE(out().find(c.line), std::string::npos) << out();
    }
    ASSERT_TRUE(std::filesystem::exists(copy_)) << out() << err();
    const std::size_t files = check_files(copy_);
    EXPECT_GE(files, c.min_files) << out();
    expect_served(copy_, files);
  }
}

TEST_F(VerifyCommandTest, ACopyOfAFileKilledUnderWritesChecksCleanAndKeepsEveryAcknowledgedWrite) {
  std::map<std::string, std::string> acknowledged;
  {
    ServerProcess server(dir_.path());
    server.spawn({"start", "--auth", "disabled", "--host", "127.0.0.1", "--port", "0", "--database", "db.zarndb"},
                 {}, "killed");
    ASSERT_TRUE(server.wait_until_serving());
    WriteLoad load(server.url(""), {.threads = 4, .requests_per_thread = 500, .duration = std::chrono::seconds(20)});
    ASSERT_TRUE(load.wait_for_acknowledged(60));
    server.signal(SIGKILL);
    EXPECT_EQ(server.wait_exit(), std::nullopt);
    load.join();
    acknowledged = load.acknowledged();
  }
  ASSERT_EQ(verify({"--repair"}), 0) << out() << err();
  EXPECT_EQ(verify({}, "db.zarndb.repaired"), 0) << out();

  ServerProcess server(dir_.path());
  server.spawn({"start", "--auth", "disabled", "--host", "127.0.0.1", "--port", "0", "--database",
                "db.zarndb.repaired"},
               {}, "repaired");
  ASSERT_TRUE(server.wait_until_serving());
  for (const auto& [path, content] : acknowledged) {
    const auto reply = request("GET", server.url("/files" + path));
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.body, content) << path;
  }
  server.signal(SIGINT);
  EXPECT_EQ(server.wait_exit(), 0);
}

}  // namespace
}  // namespace zarndb::process_testing
