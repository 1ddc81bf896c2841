#pragma once
// The database lock: an exclusive flock on "<database path>.lock", held as long
// as the DatabaseLock lives, and one on the database file itself. flock locks
// belong to the open file, so a second lock of the same database fails in the
// same process as in another; the one on the database file covers every name
// of it (symbolic and hard links) and a lock file that was removed.

#include <filesystem>
#include <memory>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/core/file.h"

namespace zarndb::storage {

class DatabaseLock {
 public:
  DatabaseLock(std::unique_ptr<core::File> file, std::filesystem::path lock_path)
      : file_(std::move(file)), lock_path_(std::move(lock_path)) {}
  DatabaseLock(DatabaseLock&&) noexcept = default;
  DatabaseLock& operator=(DatabaseLock&&) noexcept = default;
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;
  // Closing the handle releases the lock; the file stays on disk.
  ~DatabaseLock() = default;

  const std::filesystem::path& lock_path() const { return lock_path_; }

  // Locks the database file at `db_path` as well, without waiting. A file
  // that cannot be opened is left to the caller's own open to report. The
  // "is locked by another process" IoError when another holder has it.
  [[nodiscard]] core::Status lock_data_file(const std::filesystem::path& db_path);

 private:
  std::unique_ptr<core::File> file_;
  std::unique_ptr<core::File> data_file_;  // held only for its lock
  std::filesystem::path lock_path_;
};

// database path + ".lock"
std::filesystem::path lock_path_for(const std::filesystem::path& db_path);

// Opens (creating, never truncating) and locks lock_path without waiting.
// IoError "Failed to create lock file '...': ..." or "Database '...' is locked
// by another process. Only one process can open a database at a time."
[[nodiscard]] core::Result<DatabaseLock> lock_database_file(const std::filesystem::path& lock_path);

}  // namespace zarndb::storage
