// The texts the offline and load commands compute: byte sizes, the stress
// option parsers and report, and the integrity report.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zarndb-cli/commands/offline_commands.h"
#include "zarndb-cli/commands/verify_report.h"
#include "zarndb-cli/lib/byte_size.h"
#include "zarndb-cli/lib/stress_options.h"

namespace zarndb::cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(ByteSize, UnitsAndOneDecimal) {
  // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in KB
  // and 1023.999 prints as `1024.0 KB`.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 bytes"},          {1023, "1023 bytes"},       {1024, "1.0 KB"},         {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},  {1048576, "1.0 MB"},        {1073741824, "1.0 GB"},   {5368709120, "5.0 GB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_byte_size(n), text) << n;
}

TEST(GcReport, DryRunAndRealRun) {
  // The values are picked to show rounding to one decimal: 1234 ms becomes 1.2s and 1536 bytes
  // become 1.5 KB.
  versions::GcResult r{.versions_scanned = 3, .live_entries = 40, .garbage_entries = 7, .reclaimed_bytes = 1536,
                       .duration_ms = 1234, .dry_run = false};
  EXPECT_EQ(gc_report_text(r), "Versions scanned: 3\nLive entries:     40\nGarbage entries:  7\n"
                               "Reclaimed:        1.5 KB\nDuration:         1.2s\n");
  r.duration_ms = 0;
  EXPECT_TRUE(gc_report_text(r).ends_with("Duration:         0.0s\n"));
  // A dry run replaces the whole report with one line and leaves out the scan counts and the
  // duration.
  r.dry_run = true;
  EXPECT_EQ(gc_report_text(r), "[DRY RUN] Would collect 7 garbage entries (1.5 KB)\n");
}

TEST(StressOptions, Durations) {
  // Surrounding spaces and letter case don't matter, and the number may have a fraction, an
  // exponent or a plus sign. `1.5M` is 1.5 minutes, so 90 seconds or 90'000'000'000 ns.
  const std::vector<std::pair<std::string, std::int64_t>> ok = {
      {" 30S ", 30'000'000'000}, {"1.5M", 90'000'000'000}, {"1e1s", 10'000'000'000},
      {"0.5s", 500'000'000},     {"2h", 7'200'000'000'000}, {"+3s", 3'000'000'000},
  };
  for (const auto& [text, ns] : ok) {
    auto d = parse_duration(text);
    ASSERT_TRUE(d) << text << ": " << d.error();
    EXPECT_EQ(d->count(), ns) << text;
  }
  // Messages quote the text after lowercasing, so `5D` is reported as `5d`. Only the outer spaces
  // are trimmed: `1 h` leaves `1 ` as its number and fails. A refused sign shows the number as
  // typed, so `-0.25m` reports -0.25 and not -15 seconds.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "duration string is empty"},
      {"10", "invalid duration format: '10'. Expected a suffix of 's', 'm', or 'h' (e.g., '30s', '5m', '1h')"},
      {"5D", "invalid duration format: '5d'. Expected a suffix of 's', 'm', or 'h' (e.g., '30s', '5m', '1h')"},
      {"0s", "duration must be positive, got: 0"},
      {"-5s", "duration must be positive, got: -5"},
      {"-0.25m", "duration must be positive, got: -0.25"},
      {"s", "invalid seconds value: ''"},
      {"xm", "invalid minutes value: 'x'"},
      {"1 h", "invalid hours value: '1 '"},
      {"nans", "invalid seconds value: 'nan'"},
  };
  for (const auto& [text, message] : bad) {
    auto d = parse_duration(text);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error(), message) << text;
  }
  // Only the refusal is fixed here, not its wording.
  EXPECT_FALSE(parse_duration("infs"));
}

TEST(StressOptions, FileSizesAndOperations) {
  // A fraction of a byte is cut off: `0.0001kb` is 0.1024 bytes and gives 0. It is still accepted,
  // whereas a typed zero such as `0kb` is refused.
  const std::vector<std::pair<std::string, std::uint64_t>> ok = {
      {"1KB", 1024}, {"1.5kb", 1536}, {"+512B", 512}, {"0.0001kb", 0}, {"2mb", 2097152}, {"1gb", 1073741824},
  };
  for (const auto& [text, n] : ok) {
    auto s = parse_file_size(text);
    ASSERT_TRUE(s) << text << ": " << s.error();
    EXPECT_EQ(*s, n) << text;
  }
  // Plain bytes must be a whole number without a minus sign, so `1.5b` and `-1b` fail as invalid
  // values. The larger units accept fractions and parse a minus sign, so `-2gb` gets as far as the
  // check for a positive size.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "file size string is empty"},
      {"512", "invalid file size format: '512'. Expected a suffix of 'b', 'kb', 'mb', or 'gb' (e.g., '512b', '1kb', "
              "'10mb')"},
      {"0b", "file size must be positive"},
      {"-1b", "invalid bytes value: '-1'"},
      {"b", "invalid bytes value: ''"},
      {"1.5b", "invalid bytes value: '1.5'"},
      {"2 mb", "invalid megabytes value: '2 '"},
      {"0kb", "file size must be positive, got: 0kb"},
      {"-2gb", "file size must be positive, got: -2gb"},
  };
  for (const auto& [text, message] : bad) {
    auto s = parse_file_size(text);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error(), message) << text;
  }
  // Operations are trimmed and compared without regard to case, but the word must match in full:
  // `writes` is not taken for `write`.
  EXPECT_EQ(parse_stress_operation(" Read "), StressOperation::Read);
  EXPECT_EQ(parse_stress_operation("MIXED"), StressOperation::Mixed);
  EXPECT_EQ(parse_stress_operation("write"), StressOperation::Write);
  EXPECT_EQ(parse_stress_operation("writes").error(),
            "invalid operation type: 'writes'. Expected 'write', 'read', or 'mixed'");
}

// The rule is 51 characters wide, which is 153 bytes in UTF-8, so it is built by repetition and
// not by a byte count.
std::string separator() {
  std::string s;
  for (int i = 0; i < 51; ++i) s += "\u2550";
  return s + "\n";
}

// Builds the part shared by all the expected reports. Target, concurrency and file size are fixed
// in it, so callers must pass that same address, 4 and 1024 to stress_results_text.
std::string head(const std::string& op, const std::string& duration) {
  return "\n" + separator() + "  ZarnDB Stress Test Results\n" + separator() +
         "  Target:       http://127.0.0.1:1\n"
         "  Duration:     " + duration + "s\n"
         "  Concurrency:  4\n"
         "  Operation:    " + op + "\n"
         "  File Size:    1.0 KB\n\n";
}

TEST(StressReport, Goldens) {
  const std::string target = "http://127.0.0.1:1";
  // With no samples the throughput and the error rate must print as zeros, although the rate has
  // no operations to divide by, and the write and read sections are left out.
  EXPECT_EQ(stress_results_text(target, milliseconds(2000), 4, StressOperation::Mixed, 1024, {}),
            head("mixed", "2.0") +
                "  Total Operations:   0\n"
                "  Throughput:         0.0 ops/sec\n\n"
                "  Errors:  0 (0.00%)\n" + separator());

  // Failed operations count towards totals and throughput, two in one second giving 2.0 ops/sec.
  // With no success to measure, neither section has a latency block.
  std::vector<StressSample> failed{{milliseconds(5), false, StressOperation::Write},
                                   {milliseconds(7), false, StressOperation::Read}};
  EXPECT_EQ(stress_results_text(target, milliseconds(1000), 4, StressOperation::Mixed, 1024, failed),
            head("mixed", "1.0") +
                "  Total Operations:   2\n"
                "  Throughput:         2.0 ops/sec\n\n"
                "  Write Operations:   1\n"
                "  Write Throughput:   1.0 ops/sec\n\n"
                "  Read Operations:    1\n"
                "  Read Throughput:    1.0 ops/sec\n\n"
                "  Errors:  2 (100.00%)\n" + separator());

  // Twenty writes of 1..20 ms, given in reverse: p50 is index 10, p95 and p99 index 19.
  std::vector<StressSample> writes;
  // The reverse order makes the test fail if samples aren't sorted first. Index 0 holds 1 ms, so
  // index 10 is 11 ms and index 19 is 20 ms.
  for (int i = 20; i >= 1; --i) writes.push_back({milliseconds(i), true, StressOperation::Write});
  // A slow failure must stay out of the latencies, or p99 would show 999 ms. It still counts
  // elsewhere: 21 operations in 4.2 seconds make 5.0 ops/sec, and 1 error in 21 is 4.76%.
  writes.push_back({milliseconds(999), false, StressOperation::Write});
  EXPECT_EQ(stress_results_text(target, nanoseconds(4'200'000'000), 4, StressOperation::Write, 1024, writes),
            head("write", "4.2") +
                "  Total Operations:   21\n"
                "  Throughput:         5.0 ops/sec\n\n"
                "  Write Operations:   21\n"
                "  Write Throughput:   5.0 ops/sec\n"
                "  Write Latency:\n"
                "    p50:  11.0ms\n"
                "    p95:  20.0ms\n"
                "    p99:  20.0ms\n\n"
                "  Errors:  1 (4.76%)\n" + separator());
}

TEST(IntegrityReport, Golden) {
  // Fields left alone, such as symlinks and forks, stay at zero and must still get their lines in
  // the entry summary.
  storage::IntegrityReport r;
  r.path = "db.zarndb";
  r.hash_algorithm = "Blake3_256";
  r.file_size = 1536;
  r.total_entries = 12;
  r.chunk_entries = 3;
  r.file_record_entries = 4;
  r.directory_index_entries = 2;
  r.void_entries = 1;
  r.void_bytes = 100;
  r.valid_entries = 11;
  r.corrupt_header_entries = 1;
  // The pair is offset first, then length; swapping them would print 4096 bytes at offset 77.
  r.skipped_regions = {{4096, 77}};
  r.logical_bytes = 2048;
  r.chunk_bytes = 1024;
  r.dedup_savings = 1024;
  r.directories_checked = 2;
  r.missing_children = {"/a (gone)"};
  r.kv_entries = 10;
  r.snapshots_checked = 1;
  r.broken_snapshots = {"s1: 1 missing references, first /a: chunk 00 missing"};
  // Twelve keys go past the listing limit: the report names the first ten and sums up the rest as
  // `... and 2 more`, while its heading gives the full 12.
  for (int i = 0; i < 12; ++i) r.stale_dir_keys.push_back("/d" + std::to_string(i));
  r.repairs = {"KV index rebuilt (0 missing + 0 stale entries recovered)"};
  // The whole text is compared, so a changed label, column width or section order fails here.
  // Sizes appear both as plain bytes and in scaled units.
  EXPECT_EQ(integrity_report_text(r),
            "Database: db.zarndb\n"
            "File size: 1.5 KB\n"
            "Hash algorithm: Blake3_256\n"
            "\n"
            "Entry Summary:\n"
            "  Total entries:            12\n"
            "  Chunks:                    3\n"
            "  File records:              4\n"
            "  Directory indexes:         2\n"
            "  Symlinks:                  0\n"
            "  Snapshots:                 0\n"
            "  Deletion records:          0\n"
            "  Forks:                     0\n"
            "  Voids:                     1  (100 bytes)\n"
            "\n"
            "Integrity:\n"
            "  Valid:                    11\n"
            "  Corrupt hash:              0\n"
            "  Corrupt header:            1\n"
            "  Skipped region:     77 bytes at offset 4096\n"
            "\n"
            "Storage:\n"
            "  Logical data:  2.0 KB\n"
            "  Chunk data:    1.0 KB\n"
            "  Dedup savings: 1.0 KB\n"
            "  Void space:    100 bytes\n"
            "\n"
            "Directory Consistency:\n"
            "  Directories:               2\n"
            "  Missing children:          1\n"
            "    - /a (gone)\n"
            "  Unlisted files:            0\n"
            "\n"
            "KV Index:\n"
            "  KV entries:               10\n"
            "  Stale entries:             0\n"
            "  Missing entries:           0\n"
            "\n"
            "Snapshot Integrity:\n"
            "  Snapshots checked:         1\n"
            "  Broken snapshots:          1\n"
            "    - s1: 1 missing references, first /a: chunk 00 missing\n"
            "\n"
            "Stale dir_key entries (12 found — typically caused by snapshot_restore + GC):\n"
            "  - /d0\n  - /d1\n  - /d2\n  - /d3\n  - /d4\n  - /d5\n  - /d6\n  - /d7\n  - /d8\n  - /d9\n"
            "  ... and 2 more\n"
            "\n"
            "Repairs:\n"
            "  + KV index rebuilt (0 missing + 0 stale entries recovered)\n"
            "\n");
  EXPECT_TRUE(report_has_issues(r));
  // Corrupt headers, missing children and broken snapshots each get an explanation. The skipped
  // region and the stale directory keys are set in the same report but add nothing to this text.
  EXPECT_EQ(issue_explanations(r),
            "  1 entries have corrupt headers.\n"
            "  These entries are unreadable and will be skipped.\n"
            "  1 files are listed in directories but can't be read.\n"
            "  1 snapshots reference data that no longer exists.\n"
            "  This is typically caused by GC sweeping entries that snapshots\n"
            "  still reference (a bug fixed in this version). The snapshot\n"
            "  metadata is intact but the file data it points to is gone.\n");

  // Unlisted files alone are enough to count as an issue, yet they produce no explanation, so an
  // empty explanation does not mean a clean report.
  storage::IntegrityReport only_unlisted;
  only_unlisted.unlisted_files = {"/x"};
  EXPECT_TRUE(report_has_issues(only_unlisted));
  EXPECT_EQ(issue_explanations(only_unlisted), "");
  // A default report has no issues, which shows that the true results above come from the fields
  // that were set.
  EXPECT_FALSE(report_has_issues(storage::IntegrityReport{}));
}

}  // namespace
}  // namespace zarndb::cli
