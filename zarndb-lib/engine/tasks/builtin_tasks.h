#pragma once
// The task kinds the server runs: "reindex" (a directory's index
// configuration, in batches of 50, resumable after its checkpoint, stopped by
// a cancel or the shutdown after the current batch), "gc" (one collection,
// with the lifecycle retention), "cleanup" (expired tokens and used or
// expired magic links) and "backup" (an export of HEAD or a snapshot into a
// directory of the local file system, with retention of older backups).
// Every kind acts as the system user, without events.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "zarndb-lib/engine/indexing/plugin_runner.h"

#include "zarndb-lib/engine/tasks/task_worker.h"

namespace zarndb::database {
class Database;
}
namespace zarndb::indexing {
class IndexLocks;
}

namespace zarndb::tasks {

inline constexpr std::string_view kDefaultBackupDir = "./backups/";

struct BuiltinTaskContext {
  std::shared_ptr<database::Database> database;
  std::shared_ptr<indexing::IndexLocks> index_locks;
  std::filesystem::path database_path;  // refused as a backup directory; empty: not checked
  // The parser and mapper plugins of reindexing (the task worker's plugin manager).
  std::shared_ptr<const indexing::PluginRunner> plugins = nullptr;
};

// The four kinds, reindex stopping when cancelled.
std::shared_ptr<TaskKinds> builtin_task_kinds(const BuiltinTaskContext& context);

TaskOutcome run_reindex_task(const BuiltinTaskContext& context, TaskRun& run);
TaskOutcome run_gc_task(const BuiltinTaskContext& context, TaskRun& run);
TaskOutcome run_cleanup_task(const BuiltinTaskContext& context, TaskRun& run);
TaskOutcome run_backup_task(const BuiltinTaskContext& context, TaskRun& run);

// The file name part of a backup: every byte outside [A-Za-z0-9._-] becomes
// '_', so a snapshot name can never leave the backup directory.
std::string sanitize_backup_name(std::string_view name);
// Removes the oldest "backup-*.zarndb" files of `dir` beyond `keep` (by
// modification time); other files are never touched. Returns the failure
// text of the listing; single removals that fail are logged.
std::optional<std::string> enforce_backup_retention(const std::filesystem::path& dir, std::size_t keep);

}  // namespace zarndb::tasks
