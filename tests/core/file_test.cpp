#include "zarndb-lib/core/file.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace zarndb::core;
namespace fs = std::filesystem;

namespace {
fs::path temp_path(const char* name) {
  auto dir = fs::temp_directory_path() / ("zarndb-core-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto p = dir / name;
  fs::remove(p);
  return p;
}
}  // namespace

TEST(File, ShortReadIsUnexpectedEof) {
  auto p = temp_path("short");
  auto f = open_file(p, OpenMode::CreateNew);
  ASSERT_TRUE(f);
  Bytes hundred(100, 7);
  ASSERT_TRUE((*f)->write_all_at(hundred, 0));
  Bytes buf(256);
  auto st = (*f)->read_exact_at(buf, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), EngineError::Kind::UnexpectedEof);
}

TEST(File, CreateNewRefusesExistingFile) {
  auto p = temp_path("exists");
  ASSERT_TRUE(open_file(p, OpenMode::CreateNew));
  auto again = open_file(p, OpenMode::CreateNew);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), EngineError::Kind::IoError);
  EXPECT_EQ(again.error().os_errno(), EEXIST);
}

TEST(FaultFile, CrashBudgetCutsWriteAndFailsLaterWrites) {
  auto p = temp_path("fault");
  auto plan = std::make_shared<FaultPlan>();
  plan->write_budget = 5;
  auto f = fault_file_opener(plan)(p, OpenMode::CreateNew);
  ASSERT_TRUE(f);
  Bytes data(8, 0xAA);
  EXPECT_FALSE((*f)->write_all_at(data, 0));
  EXPECT_EQ(*(*f)->size(), 5u);
  EXPECT_FALSE((*f)->write_all_at(data, 0));
}
