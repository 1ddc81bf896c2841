// One engine per database: its locks keep a second open out, in this process
// and in another, under any name of the file, until the engine is gone.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/engine/storage/engine_fixture.h"

namespace zarndb::storage {
namespace {

using namespace engine_testing;

std::string locked_message(const std::filesystem::path& db) {
  return "IO error: Database '" + db.string() +
         "' is locked by another process. Only one process can open a database at a time.";
}

TEST(DatabaseLockTest, SecondOpenInTheSameProcessFailsUntilTheEngineIsGone) {
  TempDir dir;
  auto path = dir.file("db.zarndb");
  auto engine = must(StorageEngine::create(path));
  ASSERT_TRUE(engine);

  for (auto r : {StorageEngine::open(path), StorageEngine::open_allowing_patch(path), StorageEngine::create(path)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(core::EngineError::Kind::IoError));
    EXPECT_EQ(r.error().message(), locked_message(path));
  }
  engine.reset();
  auto again = must(StorageEngine::open(path));
  EXPECT_TRUE(again);
}

// The lock file guards one name; the lock on the file itself guards the
// file: every other name of it, and the name whose lock file was removed.
TEST(DatabaseLockTest, EveryNameOfTheFileIsRefusedWhileItIsOpen) {
  TempDir dir;
  auto path = dir.file("db.zarndb");
  auto engine = must(StorageEngine::create(path));
  ASSERT_TRUE(engine);
  std::filesystem::create_symlink(path, dir.file("symlink.zarndb"));
  std::filesystem::create_hard_link(path, dir.file("hardlink.zarndb"));
  for (const char* name : {"symlink.zarndb", "hardlink.zarndb"}) {
    auto r = StorageEngine::open(dir.file(name));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), locked_message(dir.file(name))) << name;
  }
  std::filesystem::remove(lock_path_for(path));
  auto again = StorageEngine::open(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), locked_message(path));

  engine.reset();
  EXPECT_TRUE(must(StorageEngine::open(dir.file("hardlink.zarndb"))));
}

// Runs `body` in a forked child and returns its exit status.
template <class Body>
int in_child(Body body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(DatabaseLockTest, AnotherProcessCannotOpenWhileWeHoldIt) {
  TempDir dir;
  auto path = dir.file("db.zarndb");
  auto engine = must(StorageEngine::create(path));
  ASSERT_TRUE(engine);
  const auto expected = locked_message(path);
  int status = in_child([&] {
    auto r = StorageEngine::open(path);
    if (r) return 1;
    return r.error().message() == expected ? 0 : 2;
  });
  EXPECT_EQ(status, 0);

  engine.reset();
  EXPECT_EQ(in_child([&] { return StorageEngine::open(path) ? 0 : 1; }), 0);
}

TEST(DatabaseLockTest, WeCannotOpenWhileAnotherProcessHoldsIt) {
  TempDir dir;
  auto path = dir.file("db.zarndb");
  { ASSERT_TRUE(must(StorageEngine::create(path))); }
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto engine = StorageEngine::open(path);
    char c = engine ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);  // hold the database until told
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  auto r = StorageEngine::open(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), locked_message(path));
  // create of a database whose lock is held creates no data file either.
  auto other = dir.file("other.zarndb");
  auto held = lock_database_file(lock_path_for(other));
  ASSERT_TRUE(held);
  EXPECT_EQ(in_child([&] { return StorageEngine::create(other) ? 1 : 0; }), 0);
  EXPECT_FALSE(std::filesystem::exists(other));

  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(must(StorageEngine::open(path)));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
}  // namespace zarndb::storage
