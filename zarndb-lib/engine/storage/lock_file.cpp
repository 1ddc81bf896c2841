/*
 * Takes non-blocking flocks on a lock file and on the database file. The handle locked first moves
 * into a DatabaseLock, whose member then adds the second lock; both report a refusal with the same
 * error.
 */
#include "zarndb-lib/engine/storage/lock_file.h"

#include <fmt/format.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zarndb::storage {

std::filesystem::path lock_path_for(const std::filesystem::path& db_path) {
  std::filesystem::path p = db_path;
  // Appends to the whole name instead of replacing the extension: "a.db" gives "a.db.lock", so
  // "a.db" and "a.x" get different lock files.
  p += ".lock";
  return p;
}

namespace {

// An exclusive flock on the file's open description, without waiting.
bool try_lock_exclusive(core::File& file) {
  auto* posix = dynamic_cast<core::PosixFile*>(&file);
  // With no descriptor to lock, the file counts as refused, so callers report it as locked.
  if (posix == nullptr) return false;
  int rc = -1;
  do {
    rc = ::flock(posix->fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

core::EngineError locked_error(const std::filesystem::path& db_path) {
  return core::EngineError::io(fmt::format(
      "Database '{}' is locked by another process. Only one process can open a database at a time.",
      db_path.string()));
}

}  // namespace

core::Status DatabaseLock::lock_data_file(const std::filesystem::path& db_path) {
  auto file = core::open_file(db_path, core::OpenMode::ReadOnly);
  if (!file) return {};
  if (!try_lock_exclusive(**file)) return core::fail(locked_error(db_path));
  // Kept open because closing this handle would drop the flock.
  data_file_ = std::move(*file);
  return {};
}

core::Result<DatabaseLock> lock_database_file(const std::filesystem::path& lock_path) {
  auto file = core::open_file(lock_path, core::OpenMode::OpenOrCreate);
  if (!file) {
    const std::string why =
        file.error().os_errno() != 0 ? std::strerror(file.error().os_errno()) : file.error().text();
    return core::fail(
        core::EngineError::io(fmt::format("Failed to create lock file '{}': {}", lock_path.string(), why)));
  }
  if (!try_lock_exclusive(**file)) {
    // Strips every trailing suffix for the message: "a.db.lock.lock" is reported as "a.db".
    std::string db = lock_path.string();
    while (db.size() >= 5 && db.ends_with(".lock")) db.resize(db.size() - 5);
    return core::fail(locked_error(db));
  }
  return DatabaseLock(std::move(*file), lock_path);
}

}  // namespace zarndb::storage
