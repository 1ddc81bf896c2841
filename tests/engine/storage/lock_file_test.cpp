#include "zarndb-lib/engine/storage/lock_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tests/engine/storage/format_test_util.h"
#include "zarndb-lib/engine/storage/storage_engine.h"

namespace zarndb::storage {
namespace {

std::string locked_message(const std::filesystem::path& db) {
  return fmt::format("Database '{}' is locked by another process. Only one process can open a database at a time.",
                     db.string());
}

// Whether a child process can take the lock (exit status 0 = it could).
bool child_can_lock(const std::filesystem::path& lock_path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = lock_database_file(lock_path);
    ::_exit(lock ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(LockFile, OneHolderAtATimeInThisProcessAndOthers) {
  testing::TempDir dir;
  const auto db = dir / "data.zarndb";
  const auto lock_path = lock_path_for(db);
  EXPECT_EQ(lock_path, dir / "data.zarndb.lock");
  {
    auto first = lock_database_file(lock_path);
    ASSERT_TRUE(first) << first.error().message();
    auto second = lock_database_file(lock_path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), core::EngineError::Kind::IoError);
    EXPECT_EQ(second.error().text(), locked_message(db));
    EXPECT_FALSE(child_can_lock(lock_path));
  }
  // Released with its holder; the file stays behind.
  EXPECT_TRUE(std::filesystem::exists(lock_path));
  EXPECT_TRUE(child_can_lock(lock_path));
  auto again = lock_database_file(lock_path);
  EXPECT_TRUE(again);
}

TEST(LockFile, ExistingContentIsKeptAndMessagesNameThePath) {
  testing::TempDir dir;
  const auto lock_path = dir / "x.lock.lock";
  testing::write_file(lock_path, core::to_bytes("keep"));
  auto held = lock_database_file(lock_path);
  ASSERT_TRUE(held);
  EXPECT_EQ(testing::read_file(lock_path), core::to_bytes("keep"));
  // Every trailing ".lock" is removed from the name in the message.
  EXPECT_EQ(lock_database_file(lock_path).error().text(), locked_message(dir / "x"));

  auto missing = lock_database_file(dir / "no-such-dir" / "db.lock");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with(
      fmt::format("Failed to create lock file '{}': ", (dir / "no-such-dir" / "db.lock").string())))
      << missing.error().text();
}

// The database holds every record, the token-signing seed included: no one
// but its owner may read it, whatever umask the server was started under.
TEST(LockFile, DatabaseAndLockFileAreTheOwnersAloneUnderAnyUmask) {
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  for (const mode_t mask : {mode_t(022), mode_t(0), mode_t(0277)}) {
    SCOPED_TRACE(mask);
    testing::TempDir dir;
    const auto db = dir / "data.zarndb";
    const mode_t before = ::umask(mask);
    auto engine = StorageEngine::create(db);
    ::umask(before);
    ASSERT_TRUE(engine) << engine.error().message();
    EXPECT_EQ(mode_of(db), 0600u);
    EXPECT_EQ(mode_of(lock_path_for(db)), 0600u);
    engine->reset();
    // Opened again, it is writable: the mode is not narrowed by the umask.
    auto reopened = StorageEngine::open(db);
    EXPECT_TRUE(reopened) << reopened.error().message();
  }
}

}  // namespace
}  // namespace zarndb::storage
