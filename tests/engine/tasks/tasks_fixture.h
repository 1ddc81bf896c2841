#pragma once
// A fresh database per test with a queue over it and a clock the test sets.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tasks/task_queue.h"
#include "zarndb-lib/engine/versions/gc.h"

namespace zarndb::tasks::testing {

using tree::testing::bytes_of;
using tree::testing::must;
using tree::testing::text_of;

class ManualClock : public core::Clock {
 public:
  explicit ManualClock(std::uint64_t ms) : ms_(ms) {}
  std::uint64_t now_ms() const override { return ms_.load(); }
  void set(std::uint64_t ms) { ms_.store(ms); }
  void advance(std::uint64_t ms) { ms_.fetch_add(ms); }

 private:
  std::atomic<std::uint64_t> ms_;
};

class TasksTest : public tree::testing::TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    queue_ = std::make_shared<TaskQueue>(db_->shared_engine(), clock_);
  }
  void TearDown() override {
    queue_.reset();
    TreeTest::TearDown();
  }
  // An empty database and queue, for each row of a table.
  void fresh_database() {
    TearDown();
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    SetUp();
  }
  // A new queue over the same database, as after a restart.
  void restart_queue() { queue_ = std::make_shared<TaskQueue>(db_->shared_engine(), clock_); }

  std::string stored(const core::Bytes& key) {
    auto entry = must(engine().get_entry(key));
    return entry ? std::string(entry->value.begin(), entry->value.end()) : std::string("<none>");
  }
  void store_raw(const core::Bytes& key, const std::string& value) {
    ASSERT_TRUE(engine().store_entry(storage::code_of(storage::EntryType::FileRecord), key, bytes_of(value)));
  }
  TaskRecord task(const std::string& id) {
    auto t = must(queue_->get_task(id));
    EXPECT_TRUE(t.has_value()) << id;
    return t.value_or(TaskRecord{});
  }

  ManualClock clock_{1'700'000'000'000};
  std::shared_ptr<TaskQueue> queue_;
};

}  // namespace zarndb::tasks::testing
