// Group commit: HEAD moves staged in memory, made durable by one flush for
// every writer waiting, and what a failed flush leaves behind.

#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/engine/storage/engine_fixture.h"

namespace zarndb::storage {
namespace {

using namespace engine_testing;

EntryBatch one_listing(const std::string& name) {
  EntryBatch batch;
  batch.push(3, key_of(name), bytes_of("listing of " + name));
  return batch;
}

using GroupCommitTest = FreshEngineTest;

// Inside a scope the HEAD move is only staged; finish() returns once the header
// on disk names it. A reader on another thread never gets the staged entry
// before that: its read makes it durable first.
TEST_F(GroupCommitTest, StagedHeadIsDurableBeforeAnyoneSeesIt) {
  ASSERT_TRUE(engine_->set_head_hash(key_of("base")));
  {
    GroupCommit commit(*engine_);
    ASSERT_TRUE(engine_->store_batch_with_head(one_listing("dir:/"), key_of("root 1")));
    EXPECT_EQ(header_on_disk(path_).first.head_hash, key_of("base"));
    ASSERT_TRUE(commit.finish());
    EXPECT_EQ(header_on_disk(path_).first.head_hash, key_of("root 1"));
  }
  {
    GroupCommit commit(*engine_);
    ASSERT_TRUE(engine_->store_batch_with_head(one_listing("dir:/a"), key_of("root 2")));
    ASSERT_EQ(header_on_disk(path_).first.head_hash, key_of("root 1"));
    std::optional<StoredEntry> seen;
    core::Bytes head_seen;
    std::thread reader([&] {
      seen = *engine_->get_entry(key_of("dir:/a"));
      head_seen = engine_->head_hash();
    });
    reader.join();
    ASSERT_TRUE(seen);
    EXPECT_EQ(text_of(seen->value), "listing of dir:/a");
    EXPECT_EQ(head_seen, key_of("root 2"));
    EXPECT_EQ(header_on_disk(path_).first.head_hash, key_of("root 2"));
    EXPECT_TRUE(commit.finish());
  }
  // Without a scope the call itself waits.
  ASSERT_TRUE(engine_->store_batch_with_head(one_listing("dir:/b"), key_of("root 3")));
  EXPECT_EQ(header_on_disk(path_).first.head_hash, key_of("root 3"));
}

// A thread that runs the steps it is given one at a time, each to its end:
// operations on several threads, interleaved in a fixed order.
class StepThread {
 public:
  StepThread() : thread_([this] { loop(); }) {}
  ~StepThread() {
    run({});
    thread_.join();
  }
  void run(std::function<void()> step) {
    std::unique_lock lock(mu_);
    step_ = std::move(step);
    pending_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !pending_; });
  }

 private:
  void loop() {
    for (;;) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return pending_; });
      auto step = std::move(step_);
      if (step) step();
      pending_ = false;
      cv_.notify_all();
      if (!step) return;
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> step_;
  bool pending_ = false;
  std::thread thread_;
};

// A writer whose HEAD move a later writer settled (the later operation ended
// first) is durable only once a header names that later HEAD. A flush that ran
// between its move and the settling named the HEAD before both and does not
// count, even though it covered the move's own bytes.
TEST_F(GroupCommitTest, AMoveSettledByALaterOperationWaitsForTheHeaderNamingIt) {
  ASSERT_TRUE(engine_->store_batch_with_head(one_listing("dir:/"), key_of("base")));
  StepThread a, b, other;
  std::optional<GroupCommit> commit_a, commit_b;
  // A third operation stays open throughout, as concurrent writers keep one.
  other.run([&] { engine_->begin_transaction(); });
  a.run([&] {
    commit_a.emplace(*engine_);
    engine_->begin_transaction();
    ASSERT_TRUE(engine_->store_batch_with_head(one_listing("dir:/a"), key_of("root a")));
  });
  ASSERT_TRUE(engine_->make_durable());
  ASSERT_EQ(header_on_disk(path_).first.head_hash, key_of("base"));
  b.run([&] {
    commit_b.emplace(*engine_);
    engine_->begin_transaction();
    ASSERT_TRUE(engine_->store_batch_with_head(one_listing("dir:/b"), key_of("root b")));
    engine_->end_transaction();
  });
  core::Status finished_a;
  a.run([&] {
    engine_->end_transaction();
    finished_a = commit_a->finish();
    commit_a.reset();
  });
  ASSERT_TRUE(finished_a);
  EXPECT_EQ(header_on_disk(path_).first.head_hash, key_of("root b"));
  b.run([&] {
    EXPECT_TRUE(commit_b->finish());
    commit_b.reset();
  });
  other.run([&] { engine_->end_transaction(); });
  EXPECT_EQ(header_on_disk(path_).first.head_hash, key_of("root b"));
}

struct ConcurrentCase {
  const char* name;
  int failing_syncs;  // armed once every writer has staged its change
};

class ConcurrentGroupCommitTest : public ::testing::TestWithParam<ConcurrentCase> {};

// 16 writers stage their HEAD moves, then wait together. With a healthy file
// one flush makes every one durable before its finish() returns; when the flush's sync fails
// once, every one of them gets the error, later writes fail the same way, and
// the reopened database holds only what was acknowledged before.
TEST_P(ConcurrentGroupCommitTest, EveryWaiterGetsTheFlushResult) {
  constexpr int kWriters = 16;
  TempDir dir;
  const auto path = dir.file("db.zarndb");
  auto plan = std::make_shared<core::FaultPlan>();
  auto engine = must(StorageEngine::create(path, core::fault_file_opener(plan)));
  ASSERT_TRUE(engine->store_batch_with_head(one_listing("base listing"), key_of("base")));

  std::latch staged(kWriters);
  std::latch go(1);
  std::vector<core::Status> results(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      GroupCommit commit(*engine);
      const std::string name = "w" + std::to_string(i);
      auto stored = engine->store_batch_with_head(one_listing(name), key_of("root " + name));
      staged.count_down();
      go.wait();
      results[i] = stored ? commit.finish() : core::Status(core::fail(stored.error()));
    });
  }
  staged.wait();
  const std::uint64_t flushes_before = engine->group_flushes();
  plan->fail_next_syncs = GetParam().failing_syncs;
  go.count_down();
  for (auto& t : writers) t.join();

  std::set<core::Bytes> heads;
  for (int i = 0; i < kWriters; ++i) heads.insert(key_of("root w" + std::to_string(i)));
  if (GetParam().failing_syncs == 0) {
    for (const auto& r : results) EXPECT_TRUE(r) << r.error().message();
    // Every change was staged before the first waiter flushed: its one flush
    // pair covered them all.
    EXPECT_EQ(engine->group_flushes(), flushes_before + 1);
    EXPECT_TRUE(heads.contains(header_on_disk(path).first.head_hash));
    EXPECT_EQ(header_on_disk(path).first.head_hash, engine->head_hash());
    engine.reset();
    auto reopened = must(StorageEngine::open(path));
    for (int i = 0; i < kWriters; ++i) {
      EXPECT_TRUE(*reopened->get_entry(key_of("w" + std::to_string(i)))) << i;
    }
    return;
  }
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(core::EngineError::Kind::IoError)) << r.error().message();
  }
  // The file is healthy again, but nothing that answered an error may become
  // durable later: the engine refuses writes until it is reopened.
  auto later = engine->store_batch_with_head(one_listing("later"), key_of("root later"));
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().is(core::EngineError::Kind::IoError));
  EXPECT_FALSE(engine->store_entry(1, key_of("chunk"), bytes_of("x")));
  EXPECT_FALSE(engine->shutdown());
  EXPECT_EQ(header_on_disk(path).first.head_hash, key_of("base"));
  engine.reset();

  auto reopened = must(StorageEngine::open(path));
  EXPECT_EQ(reopened->head_hash(), key_of("base"));
  EXPECT_EQ(text_of((*reopened->get_entry_verified(key_of("base listing")))->value), "listing of base listing");
  EXPECT_TRUE(reopened->store_batch_with_head(one_listing("after"), key_of("root after")));
}

INSTANTIATE_TEST_SUITE_P(Flushes, ConcurrentGroupCommitTest,
                         ::testing::Values(ConcurrentCase{"Healthy", 0}, ConcurrentCase{"SyncFailsOnce", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarndb::storage
