// `verify`: the offline integrity check and, with --repair, the repairs on a
// copy or in place (header recovery, index block growth, the engine's and
// the tree's repairs), judged afterwards by a fresh check of the result.

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "zarndb-cli/commands/offline_commands.h"
#include "zarndb-cli/commands/offline_frame.h"
#include "zarndb-cli/commands/verify_report.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/kv/kv_stages.h"
#include "zarndb-lib/engine/storage/header_rebuild.h"
#include "zarndb-lib/engine/storage/header_repair.h"
#include "zarndb-lib/engine/storage/kv_expand.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/thread_annotations.h"
#include "zarndb-lib/engine/tree/tree_integrity.h"
#include "zarndb-lib/engine/versions/head_recovery.h"
#include "zarndb-lib/engine/versions/snapshot_check.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::cli {

namespace {

using DatabasePtr = std::shared_ptr<database::Database>;

// Seen as it is: no root directory made, no records moved.
std::expected<DatabasePtr, core::EngineError> open_as_is(const std::string& path) {
  database::OpenOptions options;
  options.prepare_tree = false;
  auto opened = database::Database::open(path, options);
  if (!opened) return std::unexpected(opened.error().error);
  return std::move(*opened);
}

// Another process holding the file is no damage: nothing is to be repaired.
bool held_elsewhere(const core::EngineError& e) {
  return e.message().find("is locked by another process") != std::string::npos;
}

storage::IntegrityReport with_snapshots(const database::Database& db, storage::IntegrityReport report) {
  versions::check_snapshot_integrity(db.engine(), report);
  return report;
}

storage::IntegrityReport full_check(const database::Database& db, const std::string& path) {
  return with_snapshots(db, tree::check_tree_integrity(db.tree(), path));
}

// The copy's write-out follows the copy piece by piece (the disk writes
// while the rest is copied and checked), so the sync of the engine's
// shutdown on the copy finds it written.
class WriteOut {
 public:
  explicit WriteOut(int fd) : fd_(fd) {
    try {
      thread_ = std::jthread([this] { run(); });
    } catch (const std::system_error&) {
      // Without a thread of its own each piece is queued as it is copied.
    }
  }
  ~WriteOut() {
    finish();
    if (!thread_.joinable()) ::close(fd_);
  }
  WriteOut(const WriteOut&) = delete;
  WriteOut& operator=(const WriteOut&) = delete;

  void copied(std::uint64_t end) EXCLUDES(mu_) {
    if (!thread_.joinable()) {
      queue(end);
      return;
    }
    {
      core::MutexLock lock(mu_);
      copied_ = end;
    }
    moved_.notify_one();
  }

  // Lets the write-out finish on its own; the fd stays open until then.
  void finish() EXCLUDES(mu_) {
    {
      core::MutexLock lock(mu_);
      done_ = true;
    }
    moved_.notify_one();
  }

 private:
  void run() EXCLUDES(mu_) {
    for (;;) {
      std::uint64_t end = 0;
      bool done = false;
      {
        core::MutexLock lock(mu_);
        while (!done_ && copied_ == queued_) moved_.wait(lock);
        end = copied_;
        done = done_;
      }
      queue(end);
      if (done) break;
    }
    ::close(fd_);
  }

  // Blocks while the device's queue is full.
  void queue(std::uint64_t end) {
    if (end > queued_) (void)::sync_file_range(fd_, static_cast<off_t>(queued_), static_cast<off_t>(end - queued_),
                                               SYNC_FILE_RANGE_WRITE);
    queued_ = end;
  }

  const int fd_;
  core::Mutex mu_;
  std::condition_variable_any moved_;
  std::uint64_t copied_ GUARDED_BY(mu_) = 0;
  bool done_ GUARDED_BY(mu_) = false;
  std::uint64_t queued_ = 0;  // the write-out's own
  std::jthread thread_;       // last: it is joined before the members go
};

// A new file `to` with the bytes and permissions of `from`.
std::error_code copy_database(const std::string& from, const std::string& to,
                              std::optional<WriteOut>& write_out) {
  const auto last_error = [] { return std::error_code(errno, std::system_category()); };
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return last_error();
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const std::error_code ec = last_error();
    ::close(in);
    return ec;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    const std::error_code ec = last_error();
    ::close(in);
    return ec;
  }
  std::error_code ec;
  if (::fchmod(out, st.st_mode & 07777) != 0) ec = last_error();
  // The write-out's own descriptor: it outlives this one.
  const int flushing = ec ? -1 : ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
  if (flushing >= 0) write_out.emplace(flushing);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  constexpr std::uint64_t kPiece = std::uint64_t{32} << 20;
  bool by_range = true;  // in the kernel, shared extents where the file system has them
  std::uint64_t done = 0;
  while (!ec && done < size) {
    const std::size_t want = static_cast<std::size_t>(std::min(kPiece, size - done));
    ssize_t n = -1;
    if (by_range) {
      loff_t at_in = static_cast<loff_t>(done), at_out = static_cast<loff_t>(done);
      n = ::copy_file_range(in, &at_in, out, &at_out, want, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        by_range = false;
        continue;
      }
    } else {
      off_t at = static_cast<off_t>(done);
      n = ::sendfile(out, in, &at, want);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = last_error();
    } else if (n == 0) {
      ec = std::make_error_code(std::errc::io_error);  // the file shrank under the lock
    } else {
      done += static_cast<std::uint64_t>(n);
      if (write_out) write_out->copied(done);
    }
  }
  if (::close(out) != 0 && !ec) ec = last_error();
  ::close(in);
  if (write_out) write_out->finish();
  return ec;
}

int fail(std::string_view line) {
  err_line(line);
  return 1;
}

void print_text(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

int run_verify_command(const VerifyArgs& args) {
  logging::LogConfig log_config = logging::default_log_config();
  log_config.filter = "warn";
  logging::init_logging(log_config);

  out_line("ZarnDB Integrity Check");
  out_line("=======================");
  out_line("");

  const bool repair = args.repair;
  const bool on_copy = repair && !args.force_fix_in_place;
  const std::string copy_path = args.database + ".repaired";
  const std::string target = on_copy ? copy_path : args.database;
  std::optional<WriteOut> write_out;  // of the copy; joined after every engine on it is gone
  std::jthread original_closing;

  if (on_copy) {
    if (path_exists(copy_path)) {
      err_line(fmt::format("Error: {} already exists.", copy_path));
      return fail("Remove it first, or use --force-fix-in-place to repair the original.");
    }
    out_line("Flushing hot tail before copy...");
    auto engine = storage::StorageEngine::open(args.database);
    if (!engine && held_elsewhere(engine.error())) return fail("Error opening database: " + engine.error().message());
    if (engine) {
      if (auto st = (*engine)->shutdown(); !st) err_line("Warning: hot-tail flush failed: " + st.error().message());
    } else {
      err_line("Warning: could not open database for hot-tail flush: " + engine.error().message());
    }
    // Copied while the engine still holds the lock, so no writer slips in
    // between the flush and the copy.
    out_line("Creating repaired copy: " + copy_path);
    if (const std::error_code ec = copy_database(args.database, copy_path, write_out))
      return fail("Failed to copy database: " + ec.message());
    // The original's engine syncs once more as it goes: not in the checks' way.
    if (engine) {
      try {
        original_closing = std::jthread([held = std::move(*engine)]() mutable { held.reset(); });
      } catch (const std::system_error&) {
        // gone at the end of this block instead
      }
    }
    out_line("");
  }

  if (repair) {
    // A log ending in a torn entry (a cut or a crash mid-write) ends at the
    // last intact one; a file whose header cannot be read is left to the
    // header recovery below.
    if (auto cut = storage::cut_torn_tail(target); cut && *cut != 0) {
      out_line(fmt::format("Torn end of the log cut: {} bytes", *cut));
      out_line("");
    }
  }
  auto db = open_as_is(target);
  if (!db) {
    if (!repair || held_elsewhere(db.error())) {
      err_line("Error opening database: " + db.error().message());
      if (held_elsewhere(db.error())) return 1;
      err_line("");
      err_line("  Run with --repair to attempt low-level header recovery:");
      return fail("    zarndb verify --repair -D " + args.database);
    }
    out_line("Initial open failed: " + db.error().message());
    out_line("Attempting low-level header repair...");
    auto inspection = storage::inspect_header(target);
    if (!inspection) return fail("Header inspect failed: " + inspection.error().message());
    if (inspection->bad_magic) {
      // Both header slots lost: a log that is intact after a key-value block
      // still says what the header held.
      auto rebuilt = storage::rebuild_header_from_log(target);
      if (!rebuilt) return fail("File is not a ZarnDB database (bad magic). Refusing to touch it.");
      out_line(fmt::format("  header rebuilt from the entry log ({} entries, key-value stage {})", rebuilt->entries,
                           rebuilt->kv_block_stage));
      inspection = storage::inspect_header(target);
      if (!inspection) return fail("Header inspect failed: " + inspection.error().message());
    }
    if (inspection->hot_tail_past_eof)
      out_line(fmt::format("  hot_tail_offset {} > file size {} (off by {} bytes)", inspection->recorded_hot_tail_offset,
                           inspection->file_size, inspection->past_eof_by));
    if (inspection->needs_upgrade)
      out_line(fmt::format("  header version v{} → v{}", inspection->version, inspection->target_version));
    if (inspection->crc_mismatch) out_line("  header CRC mismatch");
    auto repaired = storage::repair_header(target);
    if (!repaired) return fail("Header repair failed: " + repaired.error().message());
    out_line(repaired->repaired ? "  Header repaired. Reopening to trigger dirty startup..."
                                : "  Header was already clean — nothing to repair at the header level.");
    db = open_as_is(target);
    if (!db) {
      err_line("Reopen after header repair still failed: " + db.error().message());
      return fail("The damage extends beyond the header — escalate.");
    }
    out_line("  Reopened successfully (dirty startup rebuilt the KV index from WAL)");
    out_line("");
  }

  if (!repair) {
    const storage::IntegrityReport report = full_check(**db, args.database);
    print_text(integrity_report_text(report));
    if (!report_has_issues(report)) {
      out_line("Status: OK");
      return 0;
    }
    out_line("Status: ISSUES FOUND");
    out_line("");
    print_text(issue_explanations(report));
    out_line("");
    out_line("  Run with --repair to auto-fix recoverable issues:");
    out_line("    zarndb verify --repair -D " + args.database);
    return 2;
  }

  out_line(on_copy ? "Running with --repair (on copy)..." : "Running with --repair --force-fix-in-place...");
  out_line("");
  if (auto choice = versions::find_whole_head((*db)->engine(), target); !choice) {
    err_line("Warning: could not look for a whole HEAD: " + choice.error().message());
  } else if (*choice) {
    if (auto set = (*db)->engine().set_head_hash((*choice)->chosen); !set)
      return fail("Failed to set HEAD: " + set.error().message());
    out_line(fmt::format("HEAD {} is not whole in the log; HEAD set to {}, the newest version that is.",
                         core::to_hex((*choice)->previous), core::to_hex((*choice)->chosen)));
    out_line("");
  }
  storage::IntegrityReport report;
  {
    // The repairs start from this check when nothing was written since
    // (the walk may heal a directory key): a second one would repeat it.
    const std::uint64_t log_end_before = (*db)->engine().read_writer()->append_offset();
    storage::IntegrityReport tree_first = tree::check_tree_integrity((*db)->tree(), target);
    const bool unwritten = (*db)->engine().read_writer()->append_offset() == log_end_before;
    const storage::IntegrityReport first = with_snapshots(**db, tree_first);
    std::uint64_t needed = 0, current = 0, stage = 0;
    if (first.stale_entries != 0 || first.missing_entries != 0) {
      storage::StorageEngine& engine = (*db)->engine();
      const std::uint64_t H = kv::digest_length(engine.hash_algorithm());
      stage = kv::kv_stage_for_entries(first.valid_entries, H);
      needed = kv::kv_stage_size(stage, kv::kv_page_size(H)).first;
      current = engine.read_writer()->header().kv_block_length;
    }
    if (current != 0 && current < needed) {
      out_line(fmt::format("Expanding KV block: {} → {} bytes (stage {})", current, needed, stage));
      (void)(*db)->engine().shutdown();
      db->reset();
      auto expanded = storage::expand_kv_block(target, stage);
      if (!expanded) return fail("KV expansion failed: " + expanded.error().message());
      out_line(fmt::format("WAL entries relocated forward by {} bytes", expanded->delta));
      db = open_as_is(target);
      if (!db) return fail("Failed to reopen after expansion: " + db.error().message());
      report = with_snapshots(**db, tree::apply_tree_repairs((*db)->tree(), target));
    } else if (unwritten) {
      report = with_snapshots(**db, tree::apply_tree_repairs((*db)->tree(), std::move(tree_first)));
    } else {
      report = with_snapshots(**db, tree::apply_tree_repairs((*db)->tree(), target));
    }
  }
  print_text(integrity_report_text(report));

  // The repairs are judged by the file they left: a fresh open and check.
  bool clean = !report_has_issues(report);
  if (!report.repairs.empty() || !clean) {
    db->reset();
    auto again = open_as_is(target);
    clean = again && !report_has_issues(full_check(**again, target));
  }
  if (!clean) {
    out_line("Status: ISSUES FOUND");
    return 2;
  }
  out_line("Status: OK");
  if (on_copy) {
    out_line("");
    out_line("Repaired copy: " + copy_path);
    out_line("To use it, replace the original:");
    out_line(fmt::format("  mv {}.repaired {}", args.database, args.database));
  }
  return 0;
}

}  // namespace zarndb::cli
