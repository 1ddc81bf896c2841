/*
 * Runs the built-in background tasks: reindexing, garbage collection, token cleanup and backup.
 * builtin_task_kinds registers one callback per kind, each with its own copy of the context, whose
 * shared pointers keep the database and index locks alive as long as the callbacks exist. A runner
 * reads the arguments it needs from the task, calls the engine and turns the result into a
 * TaskOutcome with counts or an error text. Reindexing alone saves checkpoints and looks for stop
 * requests; backup removes older files only after its export has succeeded.
 */
#include "zarndb-lib/engine/tasks/builtin_tasks.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <deque>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/indexing/pipeline.h"
#include "zarndb-lib/engine/system/migration.h"
#include "zarndb-lib/engine/tasks/lifecycle_config.h"
#include "zarndb-lib/engine/versions/export.h"
#include "zarndb-lib/engine/versions/gc.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::tasks {

namespace {

constexpr std::size_t kEtaBatchesKept = 10;

// Drops the part below one millisecond, so a very quick batch counts as 0 in the time estimate.
std::int64_t whole_ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// "%Y%m%dT%H%M%S.mmmZ" in UTC.
std::string backup_timestamp(std::uint64_t ms) {
  // Whole seconds go through the calendar conversion and the milliseconds are added back from the
  // remainder: 1736936430123 gives 20250115T102030.123Z.
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

// Compares the paths after making them absolute and resolving symlinks in the part that exists, so
// a relative path or a link matches its target. If canonicalizing either one fails, the answer is
// false.
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec1, ec2;
  const auto ca = std::filesystem::weakly_canonical(std::filesystem::absolute(a, ec1), ec1);
  const auto cb = std::filesystem::weakly_canonical(std::filesystem::absolute(b, ec2), ec2);
  if (ec1 || ec2) return false;
  // The second comparison evens out a trailing slash: /data and /data/ both become /data/.
  return ca.lexically_normal() == cb.lexically_normal() ||
         std::filesystem::path(ca.string() + "/").lexically_normal() ==
             std::filesystem::path(cb.string() + "/").lexically_normal();
}

}  // namespace

std::shared_ptr<TaskKinds> builtin_task_kinds(const BuiltinTaskContext& context) {
  auto kinds = std::make_shared<TaskKinds>();
  // The extra true is passed for reindex alone, the one runner that asks for a stop between
  // batches. The others run to their end once started.
  kinds->add("reindex", [context](TaskRun& run) { return run_reindex_task(context, run); }, true);
  kinds->add("gc", [context](TaskRun& run) { return run_gc_task(context, run); });
  kinds->add("cleanup", [context](TaskRun& run) { return run_cleanup_task(context, run); });
  kinds->add("backup", [context](TaskRun& run) { return run_backup_task(context, run); });
  return kinds;
}

// Indexes the directory in the path argument, going on after the checkpoint of an earlier run if
// there is one. The callback given to index_directory saves the checkpoint, reports progress and
// decides after a batch whether to continue.
TaskOutcome run_reindex_task(const BuiltinTaskContext& context, TaskRun& run) {
  const std::optional<std::string> path = args_string(run.task(), "path");
  if (!path) return TaskOutcome::failed("missing 'path' argument");
  const indexing::IndexingContext indexing{context.database->system(), context.index_locks, context.plugins};

  std::deque<std::chrono::nanoseconds> batch_times;
  // Set by the callback and read after index_directory returns, because the result tells that the
  // run stopped but not why.
  StopReason stopped_for = StopReason::None;
  indexing::DirectoryRunOptions options;
  options.resume_after = run.checkpoint();
  options.after_batch = [&](const indexing::BatchProgress& p) {
    batch_times.push_back(p.elapsed);
    // Averaging only the latest batches lets the estimate follow a change in speed.
    if (batch_times.size() > kEtaBatchesKept) batch_times.pop_front();
    // Saved before the stop check, so a shutdown noticed in this same call resumes after the batch
    // just finished.
    run.save_checkpoint(p.last_path);
    std::optional<std::int64_t> eta;
    if (!batch_times.empty() && p.processed < p.total) {
      std::int64_t sum = 0;
      for (auto t : batch_times) sum += whole_ms(t);
      const std::int64_t average = sum / static_cast<std::int64_t>(batch_times.size());
      // Rounds up to whole batches: with 120 files left and batches of 50, 169 / 50 gives 3, and
      // an average of 200 ms makes the estimate 600 ms.
      const std::size_t remaining = (p.total - p.processed + indexing::kIndexBatchSize - 1) / indexing::kIndexBatchSize;
      eta = average * static_cast<std::int64_t>(remaining);
    }
    run.report_progress(p.processed, p.total, eta, fmt::format("indexed {}/{} files", p.processed, p.total));
    stopped_for = run.stop_requested();
    return stopped_for == StopReason::None ? indexing::AfterBatch::Continue : indexing::AfterBatch::Stop;
  };
  const auto start = std::chrono::steady_clock::now();
  auto result = indexing::index_directory(indexing, *path, options);
  if (!result) return TaskOutcome::failed(result.error());
  if (result->stopped) {
    // A shutdown leaves the task to resume after its checkpoint; a cancel ends it.
    if (stopped_for == StopReason::Shutdown) return TaskOutcome::interrupted();
    return TaskOutcome::failed("cancelled");
  }
  if (result->total == 0) return TaskOutcome::completed("reindexed 0 files");
  return TaskOutcome::completed(fmt::format("reindexed {} files in {}ms", result->processed,
                                            whole_ms(std::chrono::steady_clock::now() - start)));
}

TaskOutcome run_gc_task(const BuiltinTaskContext& context, TaskRun& run) {
  const bool dry_run = args_true(run.task(), "dry_run");
  versions::GcOptions options;
  // The retention comes from the lifecycle settings and not from the task's arguments, so a single
  // gc task cannot override it.
  options.prune_expired_snapshots = lifecycle_retention();
  auto result = versions::run_gc(context.database->tree(), events::RequestContext::system(), dry_run, options);
  if (!result) return TaskOutcome::failed("gc failed: " + result.error().message());
  return TaskOutcome::completed(fmt::format("gc completed: {} garbage entries, {} bytes reclaimed, dry_run={}",
                                            result->garbage_entries, result->reclaimed_bytes,
                                            result->dry_run ? "true" : "false"));
}

// The run parameter is there to match the other runners; the cleanup is one store call without
// arguments, checkpoint or stop check.
TaskOutcome run_cleanup_task(const BuiltinTaskContext& context, TaskRun& run) {
  (void)run;
  auto counts = system::SystemStore::cleanup_expired_tokens(context.database->tree(), events::RequestContext::system());
  if (!counts) return TaskOutcome::failed("cleanup failed: " + counts.error().message());
  return TaskOutcome::completed(
      fmt::format("cleaned {} tokens and {} magic links", counts->tokens_cleaned, counts->links_cleaned));
}

// Works byte by byte and keeps the length, so a two-byte UTF-8 letter becomes two underscores, and
// "a/b" and "a_b" give the same name. Dots stay, but run_backup_task puts the result between
// "backup-" and a timestamp, so ".." never forms a path component of its own.
std::string sanitize_backup_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return out;
}

TaskOutcome run_backup_task(const BuiltinTaskContext& context, TaskRun& run) {
  const std::string dir_text = args_string(run.task(), "backup_dir").value_or(std::string(kDefaultBackupDir));
  // Without a count this is 0, which turns retention off and keeps the older backups.
  const std::size_t keep = args_unsigned(run.task(), "retention_count").value_or(0);
  const std::optional<std::string> snapshot = args_string(run.task(), "snapshot");
  const std::filesystem::path dir(dir_text);

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return TaskOutcome::failed(fmt::format("failed to create backup directory '{}': {}", dir_text, ec.message()));
  // Runs after create_directories, so the backup path exists and its symlinks can be resolved. A
  // database path without a directory part, such as data.zarndb, has an empty parent and stands
  // for the current directory.
  if (!context.database_path.empty() && same_directory(dir, context.database_path.parent_path().empty()
                                                                 ? std::filesystem::path(".")
                                                                 : context.database_path.parent_path())) {
    return TaskOutcome::failed(fmt::format("backup directory '{}' is the database's own directory", dir_text));
  }

  const std::string stamp = backup_timestamp(core::now_ms());
  // Snapshot "v1" gives backup-v1-20250115T102030.123Z.zarndb. Prefix and suffix must stay in step
  // with the filter in enforce_backup_retention, or old backups are no longer found.
  const std::string file_name = snapshot ? fmt::format("backup-{}-{}.zarndb", sanitize_backup_name(*snapshot), stamp)
                                         : fmt::format("backup-head-{}.zarndb", stamp);
  const std::filesystem::path output = dir / file_name;
  auto exported = versions::export_snapshot(context.database->engine(), snapshot, output, false);
  if (!exported) return TaskOutcome::failed("backup export failed: " + exported.error().message());
  // Pruning waits for a successful export, so a failed one costs no older backup. The new file
  // counts toward keep. A retention failure is only logged, because the backup itself exists by
  // then.
  if (keep > 0) {
    if (auto failure = enforce_backup_retention(dir, keep)) {
      logging::warn(kTaskWorkerLogTarget, "backup retention enforcement failed",
                    {logging::field("backup_dir", dir_text), logging::field("retention_count", keep),
                     logging::field("error", *failure)});
    }
  }
  return TaskOutcome::completed(fmt::format("backup created: {} ({} chunks, {} files, {} dirs)", file_name,
                                            exported->chunks, exported->files, exported->directories));
}

// Gathers all candidates before removing the first one, so an error while listing returns with
// nothing deleted.
std::optional<std::string> enforce_backup_retention(const std::filesystem::path& dir, std::size_t keep) {
  struct Candidate {
    std::filesystem::path path;
    std::filesystem::file_time_type modified;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return "failed to read backup directory: " + ec.message();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return "failed to read directory entry: " + ec.message();
    const std::string name = it->path().filename().string();
    if (!name.starts_with("backup-") || !name.ends_with(".zarndb")) continue;
    std::error_code tec;
    const auto modified = it->last_write_time(tec);
    if (tec) return "failed to read directory entry: " + tec.message();
    candidates.push_back({it->path(), modified});
  }
  // A failed increment can turn the iterator into the end iterator, which leaves the loop before
  // the check inside it runs.
  if (ec) return "failed to read directory entry: " + ec.message();
  // This return also keeps the unsigned candidates.size() - keep below from wrapping around.
  if (candidates.size() <= keep) return std::nullopt;
  // Oldest first, so the removal loop takes the front: of 7 candidates with keep 5, indexes 0 and
  // 1 go.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.modified < b.modified; });
  for (std::size_t i = 0; i < candidates.size() - keep; ++i) {
    std::error_code rec;
    // A directory whose name fits the pattern is not removed. A failure is logged and the loop
    // goes on, so one stuck entry does not hold up the rest.
    if (!std::filesystem::is_regular_file(candidates[i].path, rec) || !std::filesystem::remove(candidates[i].path, rec) ||
        rec) {
      logging::warn(kTaskWorkerLogTarget, "failed to remove old backup",
                    {logging::field("path", candidates[i].path.string()),
                     logging::field("error", rec ? rec.message() : std::string("not a regular file"))});
    }
  }
  return std::nullopt;
}

}  // namespace zarndb::tasks
