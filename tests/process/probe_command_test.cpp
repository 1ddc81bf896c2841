// `probe` run by the real executable: the tail dump, the path value that
// spells a mode, the chunk check, the HTTP path mapping and the checkpoint
// comparison.

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/tree/tree_fixture.h"
#include "tests/process/server_process.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/tree/directory_ops.h"

namespace zarndb::process_testing {
namespace {

using tree::testing::bytes_of;

// Runs the executable's `probe` command on files in a temporary directory and checks its exit
// status and printed text. The fixture first stores a large and a small file in a fresh database,
// then each test starts the child through `probe()` and reads the captured streams through `out()`
// and `err()`. The streams are compared as those of the latest run, so a test must check one run
// before it starts the next. Fixed lines are matched whole, and regular expressions cover lines
// that carry hashes or timings.
bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : split_lines(text))
    if (l == line) return true;
  return false;
}

constexpr std::size_t kChunk = 262144;

class ProbeCommandTest : public ::testing::Test {
 protected:
  // The database handle is local, so it is released when SetUp returns, before a test starts the
  // child on the same file.
  void SetUp() override {
    auto db = tree::testing::must(database::Database::create(db_));
    ASSERT_TRUE(db);
    tree::DirectoryOps ops(db->tree());
    std::string big(25 * kChunk, '\0');
    // The cast keeps bits 11 to 18 of the product, which depend only on `i` modulo 2^19. The bytes
    // therefore repeat every 524288 positions, or two chunks: the 25 chunks hold just two
    // different contents, and the totals expected below count positions in the file, not distinct
    // chunks.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 11);
    ASSERT_TRUE(ops.store_file(events::RequestContext::system(), "/big.bin", bytes_of(big), std::nullopt));
    ASSERT_TRUE(ops.store_file(events::RequestContext::system(), "/a/b.txt", bytes_of("bee"), "text/plain"));
  }
  // The result is compared with a plain number, and an empty optional equals none, so a run
  // without an exit status fails the check.
  std::optional<int> probe(const std::vector<std::string>& extra, const std::string& db = "db.zarndb") {
    std::vector<std::string> args{"probe", "-D", db};
    args.insert(args.end(), extra.begin(), extra.end());
    return child_.run(args);
  }
  std::string out() const { return child_.stdout_text(); }
  std::string err() const { return child_.stderr_text(); }

  // Must stay the first member: `db_` and `child_` are initialised from it, and reverse
  // destruction removes it after `child_`.
  zarndb::testing::TempDir dir_;
  std::filesystem::path db_ = dir_ / "db.zarndb";
  ServerProcess child_{dir_.path()};
};

TEST_F(ProbeCommandTest, TailDumpRows) {
  std::string bytes = "0123456789abcdefghijklmnopqrstuvwxyz";
  // The explicit length is needed because the first byte is NUL; without it the literal would add
  // nothing.
  bytes += std::string("\x00\x01\x7f\n", 4);
  write_text(dir_ / "raw.bin", bytes);  // 40 bytes; the engine never opens it
  ASSERT_EQ(probe({"--wal-tail-bytes", "20"}, "raw.bin"), 0) << err();
  // The last 20 of 40 bytes start at offset 20, printed as hex 14. Index 20 is 'k', after ten
  // digits and a to j; the second row starts at 36, hex 24.
  EXPECT_EQ(out(),
            "=== wal-tail-bytes (last 20 of 40, starting offset 20) ===\n"
            "000000000014  6b 6c 6d 6e 6f 70 71 72 73 74 75 76 77 78 79 7a   |klmnopqrstuvwxyz|\n"
            "000000000024  00 01 7f 0a                                       |....|\n");
  // The largest 64-bit value is cut down to the file size: one heading plus rows of 16, 16 and 8
  // bytes make four lines.
  ASSERT_EQ(probe({"--wal-tail-bytes", "18446744073709551615"}, "raw.bin"), 0) << err();
  const auto lines = split_lines(out());
  ASSERT_EQ(lines.size(), 4u) << out();
  EXPECT_EQ(lines[0], "=== wal-tail-bytes (last 40 of 40, starting offset 0) ===");
  EXPECT_TRUE(lines[1].starts_with("000000000000  30 31 32")) << lines[1];
  ASSERT_EQ(probe({"--wal-tail-bytes", "0"}, "raw.bin"), 0) << err();
  EXPECT_EQ(out(), "=== wal-tail-bytes (last 0 of 40, starting offset 40) ===\n");

  struct Case {
    std::string value;
    int status;
    std::string first;  // line of standard output, or all of standard error
  };
  // A leading plus is accepted. The last value has twenty nines and exceeds 18446744073709551615,
  // so it is refused like text that is no number.
  const std::vector<Case> cases = {
      {"+16", 0, "=== wal-tail-bytes (last 16 of 40, starting offset 24) ==="},
      {"-1", 2, "--wal-tail-bytes requires a usize, got: -1\n"},
      {"", 2, "--wal-tail-bytes requires a usize, got: \n"},
      {"99999999999999999999", 2, "--wal-tail-bytes requires a usize, got: 99999999999999999999\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(probe({"--path=--wal-tail-bytes=" + c.value}, "raw.bin"), c.status);
    if (c.status == 0) {
      EXPECT_EQ(split_lines(out()).front(), c.first);
    } else {
      EXPECT_EQ(err(), c.first);
    }
  }
  // A file that cannot be opened gives status 1, while a malformed value gives 2.
  EXPECT_EQ(probe({"--wal-tail-bytes", "4"}, "absent.bin"), 1);
  EXPECT_TRUE(err().starts_with("open absent.bin: ")) << err();
}

TEST_F(ProbeCommandTest, ChunkCheckOfAFileOf25Chunks) {
  ASSERT_EQ(probe({"--path", "/big.bin", "--chunks", "--read"}), 0) << err();
  std::size_t chunk_lines = 0;
  for (const auto& l : split_lines(out()))
    if (std::regex_match(l, std::regex(R"(  chunk\[\d+\]: PRESENT hash=[0-9a-f]{64} type=0 .* verified_bytes=262144 verify_ms=\d+\.\d{3})")))
      ++chunk_lines;
  // Per-chunk lines stop at 20, leaving 25 - 20 = 5 for the omitted line, yet the summary still
  // verifies all 25: 25 * 262144 = 6553600 bytes.
  EXPECT_EQ(chunk_lines, 20u) << out();
  EXPECT_TRUE(has_line(out(), "  ... 5 more chunks omitted from per-chunk output")) << out();
  EXPECT_TRUE(std::regex_search(out(), std::regex("  chunk summary: total=25 kv_missing=0 verified_ok=25 "
                                                  "verified_bytes=6553600 errors=0 elapsed_ms=\\d+\\.\\d{3}\n")))
      << out();
  EXPECT_TRUE(std::regex_search(out(), std::regex("verified stream read: OK bytes=6553600 chunks=25/25 ")));
  EXPECT_TRUE(has_line(out(), "FileRecord: PRESENT"));
  EXPECT_TRUE(has_line(out(), "  chunk_count: 25"));
  EXPECT_TRUE(has_line(out(), "--- Parent listing of / ---"));

  // A missing path is a finding, not a failure of the command: the status stays 0 and the read
  // error appears in the output.
  ASSERT_EQ(probe({"--path", "/nothing", "--read"}), 0) << err();
  EXPECT_TRUE(has_line(out(), "FileRecord: MISSING"));
  EXPECT_TRUE(std::regex_search(out(), std::regex("verified stream read: ERROR .* elapsed_ms=")));
  EXPECT_TRUE(has_line(out(), "  ChildEntry: MISSING"));
}

TEST_F(ProbeCommandTest, HttpPathMapping) {
  struct Case {
    std::string http;
    std::string prefix;  // "" for the default
    std::string printed_prefix, db, match;
  };
  // The query is dropped, and a missing leading slash or an extra trailing one is normalised:
  // "files/a" with prefix "files/" becomes /files/a under /files, hence /a. Without a match the
  // whole path is kept.
  const std::vector<Case> cases = {
      {"/files/a/b.txt", "", "/files", "/a/b.txt", "yes"}, {"/files", "", "/files", "/", "yes"},
      {"/other/x", "", "/files", "/other/x", "no"},        {"/files/a?x=1", "", "/files", "/a", "yes"},
      {"files/a", "files/", "/files", "/a", "yes"},         {"/x/y", "/", "/", "/x/y", "yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.http);
    std::vector<std::string> args{"--http-path", c.http};
    if (!c.prefix.empty()) args.insert(args.end(), {"--route-prefix", c.prefix});
    ASSERT_EQ(probe(args), 0) << err();
    const auto lines = split_lines(out());
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "=== HTTP path mapping ===");
    // Without a '?', `find` gives npos and `substr` keeps the whole string.
    EXPECT_EQ(lines[1], "Request path:  " + c.http.substr(0, c.http.find('?')).insert(0, c.http.starts_with('/') ? "" : "/"));
    EXPECT_EQ(lines[2], "Route prefix:  " + c.printed_prefix);
    EXPECT_EQ(lines[3], "DB path:       " + c.db);
    EXPECT_EQ(lines[4], "Prefix match:  " + c.match);
    EXPECT_EQ(has_line(out(), "WARNING: HTTP path did not start with route prefix; probing normalized request path "
                              "as DB path."),
              c.match == "no");
    // The root is listed as parent only for a path directly below it, whose last slash is at index
    // 0: /a qualifies, /a/b.txt does not, and / itself is excluded.
    EXPECT_EQ(has_line(out(), "--- Parent listing of / ---"), c.db != "/" && c.db.rfind('/') == 0);
  }
  ASSERT_EQ(probe({"--http-path", "/files/a/b.txt"}), 0);
  EXPECT_TRUE(has_line(out(), "FileRecord: PRESENT")) << out();
  EXPECT_TRUE(has_line(out(), "  content_type: text/plain")) << out();
}

TEST_F(ProbeCommandTest, CheckpointComparison) {
  // /a is added and then removed, so only /b remains as net intent. "+/c" has no tab: it counts
  // among the 4 lines but as neither plus nor minus. /b is not in the database, hence status 3.
  write_text(dir_ / "net.tsv", "+\t/a\n+\t/b\n-\t/a\n+/c\n");
  ASSERT_EQ(probe({"--diff-checkpoint", "net.tsv"}), 3);
  EXPECT_TRUE(has_line(out(), "lines parsed:            4  (+: 2, -: 1)")) << out();
  EXPECT_TRUE(has_line(out(), "committed intent (net):  1")) << out();
  EXPECT_TRUE(has_line(out(), "MISSING from db:         1  ← SILENT DATA LOSS")) << out();
  EXPECT_TRUE(has_line(out(), "extras in db (not in checkpoint, non-system): 2")) << out();
  EXPECT_EQ(split_lines(out()).back(), "  /b");

  write_text(dir_ / "all.tsv", "+\t/a/b.txt\n+\t/big.bin\n");
  ASSERT_EQ(probe({"--path=--diff-checkpoint=all.tsv"}), 0) << err();
  EXPECT_TRUE(has_line(out(), "present in db:           2")) << out();
  // The two trailing blanks are part of the line, since `has_line` compares exactly.
  EXPECT_TRUE(has_line(out(), "MISSING from db:         0  ")) << out();
  EXPECT_EQ(probe({"--diff-checkpoint", "absent.tsv"}), 1);
  EXPECT_TRUE(err().starts_with("open checkpoint absent.tsv: ")) << err();

  // The other views answer from the same file.
  ASSERT_EQ(probe({"--list-files"}), 0);
  EXPECT_TRUE(has_line(out(), "  /big.bin (6553600B)")) << out();
  // The statistics view takes precedence over the path given with it, so no path section is
  // printed.
  ASSERT_EQ(probe({"--growth-stats", "--path", "/x"}), 0);
  EXPECT_TRUE(has_line(out(), "=== growth-stats ===")) << out();
  EXPECT_FALSE(has_line(out(), "=== Probe path ==="));
  ASSERT_EQ(probe({}), 0);
  EXPECT_TRUE(has_line(out(), "--- Direct lookups ---")) << out();
}

}  // namespace
}  // namespace zarndb::process_testing
