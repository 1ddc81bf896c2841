// Garbage-collection benchmark: a database of about ZARNDB_BENCH_GC_ENTRIES
// index entries (1,000,000 by default) made of many small files in 1,000
// directories, a snapshot of the first versions, and garbage from overwriting
// 40 % of the files twice (the middle versions no root keeps). Then, in the
// same run: one full scan of the entry log with the entry scanner (the anchor,
// with and without hash checks), a dry run and a real run of the collector with
// the seconds of each phase (from its timing lines) and the peak resident size
// during the run (VmHWM, reset before it), and the ratio of the real run's time
// to the scan's.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "zarndb-lib/core/file.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/storage/entry_scanner.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/batch_commit.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/versions/gc.h"
#include "zarndb-lib/engine/versions/version_manager.h"

using namespace zarndb;

namespace {

using bench::env_u64;
using bench::check;

void line(const char* name, double value, const char* unit) { std::printf("%-44s %14.3f %s\n", name, value, unit); }

// A field of /proc/self/status in KiB.
std::uint64_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string l;
  while (std::getline(in, l)) {
    if (l.rfind(field + ":", 0) == 0) return std::strtoull(l.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

// Lets VmHWM start again from the current resident size.
void reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// "1.5s", "12.034ms", "250µs", "0ns" in seconds.
double parse_duration(const std::string& text) {
  const double v = std::strtod(text.c_str(), nullptr);
  if (text.find("ms") != std::string::npos) return v / 1e3;
  if (text.find("µs") != std::string::npos) return v / 1e6;
  if (text.find("ns") != std::string::npos) return v / 1e9;
  return v;
}

// The duration after `prefix` in the captured timing lines, 0 when absent.
double phase_seconds(const std::string& lines, const std::string& prefix) {
  auto at = lines.find(prefix);
  if (at == std::string::npos) return 0;
  std::string rest = lines.substr(at + prefix.size());
  return parse_duration(rest.substr(0, rest.find_first_of(" \n")));
}

// Runs the collector with its timing lines on, captured from stderr.
versions::GcResult timed_gc(tree::TreeHandle tree, bool dry_run, std::string& lines, double& seconds) {
  const auto capture = bench::temp_dir("gc-lines") / "stderr.txt";
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int fd = ::open(capture.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ::dup2(fd, 2);
  ::close(fd);
  ::setenv("ZARNDB_GC_TIMING", "1", 1);
  auto t0 = std::chrono::steady_clock::now();
  auto r = versions::run_gc(tree, events::RequestContext::system(), dry_run);
  seconds = bench::seconds_since(t0);
  ::unsetenv("ZARNDB_GC_TIMING");
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  check(r, "run_gc");
  std::ifstream in(capture);
  std::stringstream ss;
  ss << in.rdbuf();
  lines = ss.str();
  return *r;
}

struct ScanFigures {
  double seconds = 0;
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
};

ScanFigures full_scan(const std::filesystem::path& path, bool verify) {
  auto file = core::open_file(path, core::OpenMode::ReadOnly);
  check(file, "open for scan");
  storage::ScanOptions options;
  options.verify_hashes = verify;
  auto t0 = std::chrono::steady_clock::now();
  auto scanner = storage::EntryScanner::create(std::move(*file), options);
  check(scanner, "scanner");
  ScanFigures f;
  storage::ScannedEntry entry;
  while (auto item = scanner->next_into(entry)) {
    if (!*item) continue;
    ++f.entries;
    f.bytes += entry.header.total_length;
  }
  f.seconds = bench::seconds_since(t0);
  return f;
}

}  // namespace

int main() {
  const std::uint64_t target_entries = env_u64("ZARNDB_BENCH_GC_ENTRIES", 1'000'000);
  // Per file: a chunk and its record under three keys; per overwrite of 40 %
  // twice: a new chunk and two new record keys each time; plus the listings.
  const std::uint64_t files = std::max<std::uint64_t>(1000, target_entries * 10 / 66);
  const std::uint64_t dirs = 1000;
  const auto dir = bench::temp_dir("gc");
  const auto path = dir / "gc.zarndb";
  const events::RequestContext ctx = events::RequestContext::system();

  auto created = database::Database::create(path);
  check(created, "create");
  std::shared_ptr<database::Database> db = std::move(*created);
  {
    tree::DirectoryOps ops(db->tree());
    auto t0 = std::chrono::steady_clock::now();
    auto fill = [&](std::uint64_t round, std::uint64_t every) {
      std::vector<tree::CommitFile> batch;
      for (std::uint64_t i = 0; i < files; ++i) {
        if (i % 10 >= every) continue;
        // Distinct small contents: every version has a chunk of its own.
        core::Bytes content = bench::random_bytes(256, i * 4 + round);
        auto chunk = ops.store_chunk(content);
        check(chunk, "store_chunk");
        batch.push_back(tree::CommitFile{"/d" + std::to_string(i % dirs) + "/f" + std::to_string(i),
                                         std::string("application/octet-stream"), {core::to_hex(*chunk)}});
        if (batch.size() == 10000) {
          check(tree::commit_files(db->tree(), ctx, batch), "commit_files");
          batch.clear();
        }
      }
      if (!batch.empty()) check(tree::commit_files(db->tree(), ctx, batch), "commit_files");
    };
    fill(0, 10);
    check(versions::VersionManager(db->tree()).create_snapshot(ctx, "base", {}), "snapshot");
    fill(1, 4);
    fill(2, 4);
    check(db->engine().shutdown(), "flush");
    std::printf("%-44s %14.2f s for %llu files\n", "fill", bench::seconds_since(t0),
                static_cast<unsigned long long>(files));
  }
  db.reset();
  auto reopened = database::Database::open(path);
  check(reopened, "open");
  db = std::move(*reopened);

  const std::uint64_t kv_entries = db->engine().kv_view()->entry_count();
  std::printf("%-44s %14llu\n", "index entries", static_cast<unsigned long long>(kv_entries));
  std::printf("%-44s %14.2f MiB\n", "database file",
              double(std::filesystem::file_size(path)) / (1024.0 * 1024.0));

  // Warm the page cache once, so that scan and collection read the same way.
  (void)full_scan(path, false);
  const ScanFigures scan = full_scan(path, true);
  const ScanFigures scan_plain = full_scan(path, false);
  line("full log scan, hashes checked", scan.seconds, "s");
  line("full log scan, no hash check", scan_plain.seconds, "s");
  std::printf("%-44s %14llu entries, %.2f MiB\n", "  scanned", static_cast<unsigned long long>(scan.entries),
              double(scan.bytes) / (1024.0 * 1024.0));

  std::string lines;
  double dry_s = 0;
  const std::uint64_t rss_before = status_kib("VmRSS");
  const std::uint64_t anon_before = status_kib("RssAnon"), file_before = status_kib("RssFile");
  reset_peak_rss();
  versions::GcResult dry = timed_gc(db->tree(), true, lines, dry_s);
  const std::uint64_t dry_hwm = status_kib("VmHWM");
  line("GC dry run", dry_s, "s");
  line("  mark", phase_seconds(lines, "[gc-timing] mark TOTAL: "), "s");
  line("  sweep (count)", phase_seconds(lines, "[gc-timing] sweep: "), "s");
  std::printf("%-44s %14llu garbage, %llu live\n", "  result", static_cast<unsigned long long>(dry.garbage_entries),
              static_cast<unsigned long long>(dry.live_entries));

  double real_s = 0;
  reset_peak_rss();
  versions::GcResult real = timed_gc(db->tree(), false, lines, real_s);
  const std::uint64_t real_hwm = status_kib("VmHWM");
  const double prune = phase_seconds(lines, "[gc-timing] prune: ");
  const double mark = phase_seconds(lines, "[gc-timing] mark TOTAL: ");
  const double bfs = phase_seconds(lines, "[gc-timing] mark.bfs: ");
  const double deletions = phase_seconds(lines, "[gc-timing] mark.deletion-pass: ");
  const double sweep = phase_seconds(lines, "[gc-timing] sweep: ");
  line("GC real run", real_s, "s");
  line("  safety snapshot and retention", prune, "s");
  line("  mark (total)", mark, "s");
  line("    mark: tree walk", bfs, "s");
  line("    mark: deletion pass", deletions, "s");
  line("  sweep", sweep, "s");
  line("    sweep: re-verification", phase_seconds(lines, "sweep.reverify: "), "s");
  line("    sweep: index removal", phase_seconds(lines, "sweep.kv_remove: "), "s");
  line("    sweep: free ranges", phase_seconds(lines, "sweep.void_register: "), "s");
  line("    sweep: hot tail", phase_seconds(lines, "sweep.hot_tail_flush: "), "s");
  const double recheck = phase_seconds(lines, "[gc-timing] recheck: ");
  const double recount = phase_seconds(lines, "[gc-timing] counters: ");
  line("  recheck of recorded keys", recheck, "s");
  line("  counter recount", recount, "s");
  line("  the rest (listing versions, events)", real_s - prune - mark - recheck - sweep - recount, "s");
  std::printf("%-44s %14llu garbage, %llu live, %.2f MiB freed\n", "  result",
              static_cast<unsigned long long>(real.garbage_entries), static_cast<unsigned long long>(real.live_entries),
              double(real.reclaimed_bytes) / (1024.0 * 1024.0));
  std::printf("%-44s %14.1f MiB before, peak %.1f MiB (dry run %.1f MiB)\n", "resident size (VmHWM)",
              double(rss_before) / 1024.0, double(real_hwm) / 1024.0, double(dry_hwm) / 1024.0);
  // Pages of the file mapping that the reads touched count as resident too.
  std::printf("%-44s %14.1f MiB anonymous, %.1f MiB file pages\n", "  resident before the runs",
              double(anon_before) / 1024.0, double(file_before) / 1024.0);
  std::printf("%-44s %14.1f MiB anonymous, %.1f MiB file pages\n", "  resident after the run",
              double(status_kib("RssAnon")) / 1024.0, double(status_kib("RssFile")) / 1024.0);
  std::printf("%-44s %14.3f  (target <= 3)\n", "ratio GC / full scan (hashes checked)", real_s / scan.seconds);
  std::printf("%-44s %14.3f\n", "ratio GC / full scan (no hash check)", real_s / scan_plain.seconds);
  if (std::getenv("ZARNDB_BENCH_GC_LINES")) std::fputs(lines.c_str(), stdout);

  db.reset();
  bench::remove_temp_dirs();
  return 0;
}
