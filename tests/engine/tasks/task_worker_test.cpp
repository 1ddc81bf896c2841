/*
 * Runs TaskWorker over a real queue, database and event bus, and compares the traces a run leaves:
 * the stored record, the published events and the summary or error text. A task is enqueued,
 * run_next_task takes it, announces it, calls the handler registered for its type, then stores the
 * end and publishes it. A reindex interrupted by a shutdown goes back to pending instead, with its
 * checkpoint kept and no end event. The fixtures build on each other: the base one supplies worker
 * and events, and the reindex and backup ones add files to work on.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/engine/tasks/tasks_fixture.h"
#include "zarndb-lib/engine/events/event_bus.h"
#include "zarndb-lib/engine/indexing/index_locks.h"
#include "zarndb-lib/engine/tasks/builtin_tasks.h"
#include "zarndb-lib/engine/tasks/task_worker.h"
#include "zarndb-lib/engine/versions/version_manager.h"

namespace zarndb::tasks::testing {
namespace {

// Holds the parts a worker needs, so a test can make several workers in turn over the same queue
// and bus.
class WorkerTest : public TasksTest {
 protected:
  void SetUp() override {
    TasksTest::SetUp();
    // The built-in kinds take the database, so they can only be made after the base SetUp has
    // opened it.
    kinds_ = builtin_task_kinds({db_, locks_, path_});
    // Subscribes before a test runs anything, so the start event of its first task can be read
    // too.
    subscription_ = bus_->subscribe();
  }
  // Gives a new worker on each call. What carries over between two runs therefore comes from the
  // queue and the other shared objects, not from the worker.
  TaskWorker worker() { return TaskWorker(queue_, kinds_, bus_); }
  // The events published so far: type and payload.
  std::vector<std::pair<std::string, nlohmann::json>> events() {
    // Drains the subscription: a second call returns only what was published since the first.
    // Tests that count events after each run depend on this.
    std::vector<std::pair<std::string, nlohmann::json>> out;
    while (auto e = subscription_->try_recv()) out.emplace_back(e->event_type, nlohmann::json::parse(e->payload_json));
    return out;
  }
  // A default stop token has no stop source and never reports a stop. The result is false when
  // there was no pending task to take.
  bool run_one(std::stop_token stop = {}) { return must(worker().run_next_task(stop)); }

  std::shared_ptr<indexing::IndexLocks> locks_ = std::make_shared<indexing::IndexLocks>();
  std::shared_ptr<TaskKinds> kinds_;
  std::shared_ptr<events::EventBus> bus_ = std::make_shared<events::EventBus>();
  std::shared_ptr<events::EventSubscription> subscription_;
};

TEST_F(WorkerTest, AGcTaskIsAnnouncedRunAndStored) {
  put("/a.txt", "one");
  put("/a.txt", "two");  // leaves garbage
  const std::string id = must(queue_->enqueue("gc", R"({"dry_run":false})")).id;
  EXPECT_TRUE(run_one());
  EXPECT_FALSE(run_one()) << "nothing pending any more";

  const auto seen = events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "tasks_started");
  // nlohmann::json keeps object members sorted by name, so the dump has a fixed order and can be
  // compared as text.
  EXPECT_EQ(seen[0].second.dump(), R"({"args":{"dry_run":false},"task_id":")" + id + R"(","task_type":"gc"})");
  EXPECT_EQ(seen[1].first, "tasks_completed");
  const std::string summary = seen[1].second.at("summary").get<std::string>();
  // Both numbers must start with a digit from 1 to 9, so a collection that found nothing fails
  // here; the overwritten /a.txt guarantees some garbage.
  EXPECT_TRUE(std::regex_match(summary, std::regex(R"(gc completed: [1-9][0-9]* garbage entries, [1-9][0-9]* bytes reclaimed, dry_run=false)")))
      << summary;
  const TaskRecord t = task(id);
  EXPECT_EQ(t.status, TaskStatus::Completed);
  EXPECT_FALSE(t.error.has_value());
  EXPECT_TRUE(t.completed_at.has_value());
}

// Shows how odd types and args end. Enqueue accepts each row, and it is the run that fails the
// task or falls back to a default.
TEST_F(WorkerTest, OutcomesOfKindsAndUnknownKinds) {
  struct Case {
    std::string type;
    std::string args;
    TaskStatus status;
    std::string event;
    std::string text;  // regex of the summary or error
  };
  // Type names are case-sensitive, so "Reindex" is unknown. A path that is not a string counts as
  // missing, a dry_run that is not a boolean counts as false, and cleanup runs even when its args
  // are not an object.
  const Case cases[] = {
      {"Reindex", R"({"path":"/"})", TaskStatus::Failed, "tasks_failed", "unknown task type: Reindex"},
      {"reindex", R"({"path":1})", TaskStatus::Failed, "tasks_failed", "missing 'path' argument"},
      {"reindex", R"({"path":"/nodir"})", TaskStatus::Failed, "tasks_failed",
       "cannot read index config at /nodir/.zarndb-config/indexes.json: .*"},
      {"gc", R"({"dry_run":"true"})", TaskStatus::Completed, "tasks_completed", ".*dry_run=false"},
      {"gc", R"({"dry_run":true})", TaskStatus::Completed, "tasks_completed", ".*dry_run=true"},
      {"cleanup", R"([1,2])", TaskStatus::Completed, "tasks_completed", "cleaned 0 tokens and 0 magic links"},
  };
  for (const Case& c : cases) {
    const std::string id = must(queue_->enqueue(c.type, c.args)).id;
    ASSERT_TRUE(run_one());
    const auto seen = events();
    // Must hold before seen[1] is read. Two is the count for this row alone, because the call in
    // the previous row emptied the subscription.
    ASSERT_EQ(seen.size(), 2u) << c.type;
    EXPECT_EQ(seen[0].first, "tasks_started");
    EXPECT_EQ(seen[1].first, c.event) << c.type << c.args;
    // A failure carries its text under "error", a success under "summary". If the member is absent
    // the text is empty and fits none of the row patterns.
    const std::string text = seen[1].second.value(c.event == "tasks_failed" ? "error" : "summary", "");
    EXPECT_TRUE(std::regex_match(text, std::regex(c.text))) << c.type << c.args << " -> " << text;
    const TaskRecord t = task(id);
    EXPECT_EQ(t.status, c.status);
    if (c.status == TaskStatus::Failed) {
      // The stored error and the published one must be the same text.
      EXPECT_EQ(t.error, text);
    }
  }
}

// Adds a directory with an index config and 120 files, enough for two full batches of 50 and a
// last one of 20.
class ReindexTaskTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    put("/docs/.zarndb-config/indexes.json", R"({"indexes": [{"name": "title", "type": "string"}]})",
        "application/json");
    // The number is padded to three digits so that text order and number order agree: f049 is the
    // fiftieth file either way, which the expected checkpoints rely on.
    for (int i = 0; i < 120; ++i) put(fmt::format("/docs/f{:03}.json", i), R"({"title":"t"})", "application/json");
  }
};

TEST_F(ReindexTaskTest, ShutdownLeavesItResumableAfterItsCheckpoint) {
  const std::string id = must(queue_->enqueue("reindex", R"({"path":"/docs"})")).id;
  std::stop_source shutdown;
  // The stop is set before the run, yet a batch still completes: the handler heeds it only after a
  // batch, so each run moves the checkpoint forward. run_next_task itself also takes a task under
  // a stopped token, which the loop in run() does not.
  shutdown.request_stop();
  ASSERT_TRUE(run_one(shutdown.get_token()));
  TaskRecord t = task(id);
  EXPECT_EQ(t.status, TaskStatus::Pending) << "interrupted, not failed";
  EXPECT_EQ(t.checkpoint, "/docs/f049.json") << "one batch of 50 ran";
  EXPECT_FALSE(queue_->get_progress(id).has_value());
  EXPECT_EQ(events().size(), 1u) << "started, and no end";

  // Runs without a stop and goes on after f049: 120 files less the 50 done leaves the 70 in the
  // summary. A resumed run announces its start again, hence two events.
  ASSERT_TRUE(run_one());
  const auto seen = events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(std::regex_match(seen[1].second.value("summary", ""), std::regex(R"(reindexed 70 files in \d+ms)")))
      << seen[1].second.dump();
  t = task(id);
  EXPECT_EQ(t.status, TaskStatus::Completed);
  EXPECT_EQ(t.checkpoint, "/docs/f119.json");

  // Run again from a checkpoint at the end: nothing left.
  ASSERT_TRUE(queue_->update_status(id, TaskStatus::Pending));
  // The change to pending kept the checkpoint f119, so this run begins after the last file.
  ASSERT_TRUE(run_one());
  EXPECT_EQ(events()[1].second.value("summary", ""), "reindexed 0 files");
}

TEST_F(ReindexTaskTest, ACancelStopsItAfterTheCurrentBatch) {
  // The kind as the worker runs it, with a cancel arriving during its first batch.
  auto kinds = std::make_shared<TaskKinds>();
  // The wrapper below calls the real handler, so the built-in kinds are captured by value to keep
  // them alive as long as it is.
  auto builtin = kinds_;
  std::vector<std::uint64_t> seen_progress;
  kinds->add("reindex",
             [this, builtin](TaskRun& run) {
               const TaskHandler* real = builtin->find("reindex");
               // The cancel comes from inside the handler, before the real one starts, so the task
               // is already running and the mark is set when the first batch begins. The predicate
               // has to say true here, or a running task would not be cancelled.
               EXPECT_EQ(must(queue_->cancel(run.task().id, [](std::string_view) { return true; })).outcome,
                         CancelOutcome::Cancelled);
               return (*real)(run);
             },
             true);
  const std::string id = must(queue_->enqueue("reindex", R"({"path":"/docs"})")).id;
  ASSERT_TRUE(must(TaskWorker(queue_, kinds, bus_).run_next_task({})));
  const TaskRecord t = task(id);
  // The cancel stored Cancelled at once, but the worker stores the end of the run over it. The
  // final record is therefore Failed with the error "cancelled".
  EXPECT_EQ(t.status, TaskStatus::Failed);
  EXPECT_EQ(t.error, "cancelled");
  // The batch in progress is finished and its checkpoint saved before the handler gives up.
  EXPECT_EQ(t.checkpoint, "/docs/f049.json");
}

TEST_F(WorkerTest, TheLoopEndsOnTheStop) {
  // Stopped before it starts: no task is taken.
  const std::string id = must(queue_->enqueue("gc", "{}")).id;
  std::stop_source stopped;
  stopped.request_stop();
  // Runs on the test's own thread, so this returns only because the loop checks the token before
  // it takes a task.
  worker().run(stopped.get_token());
  EXPECT_EQ(task(id).status, TaskStatus::Pending);

  // Stopped while it pauses: it ends without waiting the pause out.
  std::stop_source stop;
  // run() blocks until the stop, so it needs its own thread. The temporary worker lives until
  // run() returns.
  std::thread loop([&] { worker().run(stop.get_token()); });
  while (task(id).status != TaskStatus::Completed) std::this_thread::yield();
  // Requested only once the task is completed. Nothing is pending then, so the stop reaches a loop
  // with no work left to do.
  stop.request_stop();
  loop.join();
}

TEST_F(WorkerTest, HandlersSeeTheirCheckpointAndReportProgress) {
  auto kinds = std::make_shared<TaskKinds>();
  // Filled from inside the handler, since the queue no longer has the progress once the task has
  // ended.
  std::optional<TaskProgress> during;
  kinds->add("count", [&](TaskRun& run) {
    // The first run has no checkpoint and starts from "0", then saves "1". The second reads that
    // "1", which is why its summary says "counted from 1".
    const std::string from = run.checkpoint().value_or("0");
    // Three of four gives the progress of 0.75 checked below; 1500 comes back as eta_ms.
    run.report_progress(3, 4, 1500, std::string("three of four"));
    during = queue_->get_progress(run.task().id);
    run.save_checkpoint(std::to_string(std::stoi(from) + 1));
    return TaskOutcome::completed("counted from " + from);
  });
  const std::string id = must(queue_->enqueue("count", R"({"k":1})")).id;
  ASSERT_TRUE(must(TaskWorker(queue_, kinds, bus_).run_next_task({})));
  ASSERT_TRUE(during);
  EXPECT_EQ(during->progress, 0.75);
  EXPECT_EQ(during->eta_ms, 1500);
  EXPECT_EQ(during->args_json, R"({"k":1})");
  EXPECT_FALSE(queue_->get_progress(id).has_value()) << "dropped when the task ends";
  EXPECT_EQ(task(id).checkpoint, "1");
  // A completed task is not taken again, so it is put back to pending for the second run.
  ASSERT_TRUE(queue_->update_status(id, TaskStatus::Pending));
  ASSERT_TRUE(must(TaskWorker(queue_, kinds, bus_).run_next_task({})));
  // The events of both runs are still queued, as nothing drained them in between; the last one is
  // the end of the second run.
  EXPECT_EQ(events().back().second.value("summary", ""), "counted from 1");
}

class BackupTaskTest : public WorkerTest {
 protected:
  // Creates a file and sets its modification time back by age_s seconds, so tests can choose which
  // backups look oldest. The directory must exist already.
  void touch(const std::string& name, int age_s) {
    std::ofstream(backups_ / name) << "x";
    // last_write_time takes time points of the file clock, so the age is subtracted from that
    // clock's now and not from the system clock's.
    std::filesystem::last_write_time(backups_ / name,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age_s));
  }
  std::set<std::string> names() {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(backups_)) out.insert(e.path().filename().string());
    return out;
  }
  // Runs one backup and folds both results into one string: the error from the record with
  // "failed: " in front, or the summary of the last event.
  std::string run_backup(const std::string& args) {
    const std::string id = must(queue_->enqueue("backup", args)).id;
    EXPECT_TRUE(run_one());
    const auto seen = events();
    const TaskRecord t = task(id);
    return t.error ? "failed: " + *t.error : seen.back().second.value("summary", "");
  }
  // A subdirectory of the database's directory, which is allowed; only the database's own
  // directory is refused as a target.
  std::filesystem::path backups_ = dir_.path() / "backups";
};

TEST_F(BackupTaskTest, RetentionCountsOnlyBackupFiles) {
  put("/a.txt", "hello");
  std::filesystem::create_directories(backups_);
  // Ages run from 1000 s for old0 down to 996 s for old4. With a count of 3, the new backup, old4
  // and old3 stay. By name the new "backup-head-" file would sort before the "backup-old" ones, so
  // its survival shows that time decides.
  for (int i = 0; i < 5; ++i) touch(fmt::format("backup-old{}.zarndb", i), 1000 - i);
  // This file and the next are older than any of the backups, so they would be the first to go if
  // the name pattern were not checked.
  touch("other.zarndb", 5000);
  touch("backup-x.zarndb.tmp", 5000);
  const std::string summary =
      run_backup(nlohmann::json{{"backup_dir", backups_.string()}, {"retention_count", 3}}.dump());
  EXPECT_TRUE(std::regex_match(summary, std::regex(R"(backup created: backup-head-\d{8}T\d{6}\.\d{3}Z\.zarndb \(\d+ chunks, \d+ files, \d+ dirs\))")))
      << summary;
  std::set<std::string> left = names();
  EXPECT_TRUE(left.contains("other.zarndb")) << "not a backup file: never removed";
  EXPECT_TRUE(left.contains("backup-x.zarndb.tmp"));
  EXPECT_TRUE(left.contains("backup-old3.zarndb"));
  EXPECT_TRUE(left.contains("backup-old4.zarndb"));
  EXPECT_FALSE(left.contains("backup-old2.zarndb"));
  // Three backups and the two files with other names. Had those two counted towards the limit,
  // fewer backups would be left.
  EXPECT_EQ(left.size(), 5u);

  // A count that is not a non-negative integer keeps everything.
  for (const char* count : {"-1", "2.5", "\"3\""}) {
    // Taken anew on each pass, because each run leaves one more file and none is removed.
    const std::size_t before = names().size();
    run_backup(R"({"backup_dir":")" + backups_.string() + R"(","retention_count":)" + count + "}");
    EXPECT_EQ(names().size(), before + 1) << count;
  }
}

TEST_F(BackupTaskTest, SnapshotNamesAndDirectoriesAreChecked) {
  put("/a.txt", "hello");
  versions::VersionManager vm(tree());
  // The database accepts a snapshot name with slashes and dots, so the backup must make a file
  // name out of it that cannot lead out of its directory.
  ASSERT_TRUE(vm.create_snapshot(ctx_, "../../evil/x", {}));
  const std::string summary =
      run_backup(nlohmann::json{{"backup_dir", backups_.string()}, {"snapshot", "../../evil/x"}}.dump());
  // Each slash becomes an underscore and the dots stay: "../../evil/x" turns into ".._.._evil_x".
  EXPECT_NE(summary.find("backup created: backup-.._.._evil_x-"), std::string::npos) << summary;
  ASSERT_EQ(names().size(), 1u) << "written inside the backup directory";

  EXPECT_EQ(run_backup(nlohmann::json{{"backup_dir", backups_.string()}, {"snapshot", "nope"}}.dump()),
            "failed: backup export failed: Not found: Snapshot 'nope' not found");
  EXPECT_TRUE(run_backup(nlohmann::json{{"backup_dir", dir_.path().string()}}.dump())
                  .starts_with("failed: backup directory '" + dir_.path().string() + "' is the database's own directory"));
  // Still the one file from the first backup: neither refusal left a partial file behind.
  EXPECT_EQ(names().size(), 1u);
}

}  // namespace
}  // namespace zarndb::tasks::testing
