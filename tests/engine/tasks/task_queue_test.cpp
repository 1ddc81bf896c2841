/*
 * Drives a TaskQueue over a real database with a clock the tests set, and checks both what the
 * queue answers and the raw JSON it leaves under its keys. A task's id goes into a registry of
 * numbered segments and its record lies under a key of its own, so listing, dequeuing and pruning
 * depend on the two agreeing. Tests change a task through enqueue, dequeue_next, update_status,
 * cancel or prune_finished, and then read it back through the queue or straight from the engine.
 * Where a test calls restart_queue, the checks after it see a new queue object over the same
 * engine.
 */
#include <gtest/gtest.h>

#include <set>

#include "tests/engine/tasks/tasks_fixture.h"

namespace zarndb::tasks::testing {
namespace {

using versions::task_record_key;
using versions::task_registry_key;
using versions::task_registry_segment_key;

// Stands in for the question cancel asks about a running task's type. It is passed where the
// outcome must not depend on the answer: an unknown id and an unreadable record.
bool never(std::string_view) { return false; }
// The answer matters for running tasks: with it a running reindex is cancelled and a running gc is
// refused, while a pending gc is cancelled although this returns false for it.
bool reindex_stops(std::string_view t) { return t == "reindex"; }

TEST_F(TasksTest, StoredRecordAndRegistryBytes) {
  // Both reads come before the key check, so the check also shows that reading an empty queue
  // creates no registry.
  EXPECT_TRUE(must(queue_->list_tasks()).empty());
  EXPECT_FALSE(must(queue_->dequeue_next()).has_value());
  EXPECT_EQ(stored(task_registry_key()), "<none>") << "nothing is written before the first task";

  const TaskRecord t = must(queue_->enqueue("gc", R"({"dry_run":false})"));
  EXPECT_EQ(t.id.size(), 36u);
  // The text form has groups of 8, 4, 4, 4 and 12 digits joined by hyphens, so index 14 (8 + 1 + 4
  // + 1) is the first digit of the third group, where the version stands.
  EXPECT_EQ(t.id[14], '4') << "a version 4 UUID";
  // Compared as bytes, so member order and the explicit nulls are part of the stored format. Only
  // the id varies, because created_at is the start value of the fixture's clock.
  EXPECT_EQ(stored(task_record_key(t.id)),
            R"({"id":")" + t.id +
                R"(","task_type":"gc","args":{"dry_run":false},"status":"pending","created_at":1700000000000,)"
                R"("started_at":null,"completed_at":null,"error":null,"checkpoint":null})");
  // The registry key holds segment numbers, not ids; the ids are in the segment that the next
  // check reads.
  EXPECT_EQ(stored(task_registry_key()), "[0]");
  EXPECT_EQ(stored(task_registry_segment_key(0)), R"([")" + t.id + R"("])");

  // Args keep their member order; a full segment starts the next one.
  std::vector<std::string> ids{t.id};
  // The first task already takes a slot in segment 0. Adding kRegistrySegmentIds more makes one id
  // too many for it, so the last id sits alone in segment 1.
  for (std::size_t i = 1; i <= kRegistrySegmentIds; ++i) {
    ids.push_back(must(queue_->enqueue("x", R"({"b":1,"a":[true,null]})")).id);
  }
  EXPECT_EQ(stored(task_registry_key()), "[0,1]");
  EXPECT_EQ(stored(task_registry_segment_key(1)), R"([")" + ids.back() + R"("])");
  EXPECT_NE(stored(task_record_key(ids.back())).find(R"("args":{"b":1,"a":[true,null]})"), std::string::npos);

  // A restarted queue reads the same list in the same order.
  restart_queue();
  std::vector<std::string> listed;
  for (const TaskRecord& r : must(queue_->list_tasks())) listed.push_back(r.id);
  EXPECT_EQ(listed, ids);
}

// Fixes what parse_task_record tolerates and refuses, since stored records must stay readable for
// as long as a queue may load them.
TEST_F(TasksTest, RecordReadingRules) {
  struct Case {
    const char* text;
    bool reads;
    const char* message_part;
  };
  // The accepted rows show that unknown members are ignored, null args are allowed and the
  // optional members may be absent or null. The refused rows show that a required member has no
  // default, a status must be a known one, a repeated member is an error rather than last one
  // wins, and a number in quotes is not a number.
  const Case cases[] = {
      {R"({"id":"a","task_type":"t","args":null,"status":"pending","created_at":1,"extra":[1]})", true, ""},
      {R"({"id":"a","task_type":"t","args":{},"status":"failed","created_at":1,"started_at":null})", true, ""},
      {R"({"id":"a","task_type":"t","args":{},"status":"pending"})", false, "missing field `created_at`"},
      {R"({"id":"a","task_type":"t","args":{},"status":"paused","created_at":1})", false, "paused"},
      {R"({"id":"a","id":"b","task_type":"t","args":{},"status":"pending","created_at":1})", false, "duplicate field `id`"},
      {R"({"id":"a","task_type":"t","args":{},"status":"pending","created_at":"1"})", false, "created_at"},
      {R"([1,2])", false, "TaskRecord"},
  };
  for (const Case& c : cases) {
    auto r = parse_task_record(c.text);
    EXPECT_EQ(r.has_value(), c.reads) << c.text;
    if (!r) {
      // The message is checked for refused texts only, and by a part of it, so the rest of the
      // wording may change.
      EXPECT_NE(r.error().find(c.message_part), std::string::npos) << c.text << " -> " << r.error();
    }
  }
  // Picks the row by position: index 1 is the one with status failed and a null started_at, so
  // reordering the table breaks the checks below.
  auto r = parse_task_record(cases[1].text);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->started_at.has_value());
  EXPECT_EQ(r->status, TaskStatus::Failed);
}

TEST_F(TasksTest, DequeueTakesTheOldestPendingThenTheFirstListed) {
  const std::string first = must(queue_->enqueue("a", "{}")).id;
  const std::string second = must(queue_->enqueue("b", "{}")).id;  // same created_at
  clock_.set(1'600'000'000'000);
  const std::string older = must(queue_->enqueue("c", "{}")).id;  // listed last, created earlier
  // Moves the clock past each created_at used above, so a started_at taken from the creation time
  // would be noticed.
  clock_.set(1'700'000'001'000);

  std::vector<std::string> order;
  // Ends when dequeue_next returns an empty optional. That relies on each taken task being stored
  // as running, since otherwise the same task would be chosen again without end.
  while (auto next = must(queue_->dequeue_next())) {
    EXPECT_EQ(next->status, TaskStatus::Running);
    EXPECT_EQ(next->started_at, 1'700'000'001'000);
    EXPECT_EQ(task(next->id).status, TaskStatus::Running) << "stored as running before it is handed out";
    order.push_back(next->id);
  }
  // The creation times are 1'700'000'000'000 for first and second and 1'600'000'000'000 for older.
  // The smallest goes first, and the tie between the other two falls to registry order.
  EXPECT_EQ(order, (std::vector<std::string>{older, first, second}));
  // Only running tasks left: nothing is taken and nothing changes.
  const std::string before = stored(task_record_key(first));
  EXPECT_FALSE(must(queue_->dequeue_next()).has_value());
  EXPECT_EQ(stored(task_record_key(first)), before);
}

// Follows one record through Running, Failed and Pending to show which fields each change writes.
// The error is replaced on each change, while the checkpoint changes only through save_checkpoint.
TEST_F(TasksTest, StatusChangesKeepTheCheckpointAndReplaceTheError) {
  const std::string id = must(queue_->enqueue("reindex", R"({"path":"/d"})")).id;
  ASSERT_TRUE(queue_->update_status(id, TaskStatus::Running));
  ASSERT_TRUE(queue_->save_checkpoint(id, "/d/b"));
  // Five milliseconds separate the start from the end, so started_at and completed_at cannot be
  // mistaken for each other.
  clock_.advance(5);
  ASSERT_TRUE(queue_->update_status(id, TaskStatus::Failed, "boom"));
  TaskRecord t = task(id);
  EXPECT_EQ(t.started_at, 1'700'000'000'000);
  EXPECT_EQ(t.completed_at, 1'700'000'000'005);
  EXPECT_EQ(t.error, "boom");
  EXPECT_EQ(t.checkpoint, "/d/b");
  // The clock now reads ...010, so a completed_at still at ...005 proves that going back to
  // pending did not write it.
  clock_.advance(5);
  ASSERT_TRUE(queue_->update_status(id, TaskStatus::Pending));
  t = task(id);
  EXPECT_EQ(t.completed_at, 1'700'000'000'005) << "pending touches neither time";
  EXPECT_FALSE(t.error.has_value()) << "no error given clears the earlier one";
  EXPECT_EQ(t.checkpoint, "/d/b");

  // Writing to an unknown id is an error, and no record is made for it. Reading one is not an
  // error: get_task below answers with an empty optional.
  for (auto s : {queue_->update_status("nope", TaskStatus::Running), queue_->save_checkpoint("nope", "x")}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Not found: task nope");
  }
  EXPECT_FALSE(must(queue_->get_task("nope")).has_value());
}

// Plays a process that ended while a task was running: the record still says running, and
// reset_running has to make it available again without losing its checkpoint.
TEST_F(TasksTest, ResetRunningPutsInterruptedTasksBack) {
  const std::string a = must(queue_->enqueue("a", "{}")).id;
  const std::string b = must(queue_->enqueue("b", "{}")).id;
  // Takes a, not b: both have the same created_at and a is listed first. The checkpoint is
  // therefore saved on the running task.
  ASSERT_TRUE(must(queue_->dequeue_next()));
  ASSERT_TRUE(queue_->save_checkpoint(a, "/x"));
  restart_queue();
  // The count covers only tasks that were running; b was pending and does not add to it.
  EXPECT_EQ(must(queue_->reset_running()), 1u);
  EXPECT_EQ(task(a).status, TaskStatus::Pending);
  EXPECT_EQ(task(a).checkpoint, "/x");
  EXPECT_EQ(task(a).started_at, 1'700'000'000'000) << "started_at is kept";
  // The reset leaves created_at and the registry position alone, so a wins the tie against b a
  // second time.
  EXPECT_EQ(must(queue_->dequeue_next())->id, a);
  (void)b;
}

TEST_F(TasksTest, CancelOutcomes) {
  const std::string pending = must(queue_->enqueue("gc", "{}")).id;
  const std::string running_gc = must(queue_->enqueue("gc", "{}")).id;
  const std::string running_reindex = must(queue_->enqueue("reindex", "{}")).id;
  const std::string done = must(queue_->enqueue("gc", "{}")).id;
  ASSERT_TRUE(queue_->update_status(running_gc, TaskStatus::Running));
  ASSERT_TRUE(queue_->update_status(running_reindex, TaskStatus::Running));
  ASSERT_TRUE(queue_->update_status(done, TaskStatus::Completed));
  // Taken before any cancel, so the later comparison shows that cancelling a finished task leaves
  // its record byte for byte as it was.
  const std::string done_bytes = stored(task_record_key(done));

  struct Case {
    std::string id;
    CancelOutcome outcome;
    TaskStatus after;
    // What is_cancelled must say afterwards. Only a cancel that took effect may leave the mark; a
    // refused one, or one that came after the end, must not.
    bool marked;
  };
  const Case cases[] = {
      {pending, CancelOutcome::Cancelled, TaskStatus::Cancelled, true},
      {running_gc, CancelOutcome::CannotStop, TaskStatus::Running, false},
      {running_reindex, CancelOutcome::Cancelled, TaskStatus::Cancelled, true},
      {done, CancelOutcome::Finished, TaskStatus::Completed, false},
  };
  for (const Case& c : cases) {
    const CancelResult r = must(queue_->cancel(c.id, reindex_stops));
    EXPECT_EQ(r.outcome, c.outcome) << c.id;
    EXPECT_EQ(task(c.id).status, c.after) << c.id;
    EXPECT_EQ(queue_->is_cancelled(c.id), c.marked) << c.id;
  }
  EXPECT_EQ(stored(task_record_key(done)), done_bytes) << "a finished task keeps its history";
  // A pending task gets a completion time from the cancel itself, even though it never ran.
  EXPECT_TRUE(task(pending).completed_at.has_value());
  // A cancelled pending task is never taken.
  EXPECT_FALSE(must(queue_->dequeue_next()).has_value());

  // An unknown id gives a NotFound error rather than an outcome, and it must not leave a mark
  // behind either.
  auto unknown = queue_->cancel("nope", never);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(core::EngineError::Kind::NotFound));
  EXPECT_FALSE(queue_->is_cancelled("nope"));
}

TEST_F(TasksTest, AnUnreadableRecordIsSkippedAndCanBeRemoved) {
  const std::string a = must(queue_->enqueue("a", "{}")).id;
  const std::string bad = must(queue_->enqueue("b", "{}")).id;
  const std::string c = must(queue_->enqueue("c", "{}")).id;
  // Swaps the record for JSON without the required created_at. The registry still lists the id, so
  // the queue meets the bad record whenever it walks the list.
  store_raw(task_record_key(bad), R"({"id":"x","task_type":"b"})");
  restart_queue();

  std::vector<std::string> listed;
  for (const TaskRecord& r : must(queue_->list_tasks())) listed.push_back(r.id);
  EXPECT_EQ(listed, (std::vector<std::string>{a, c}));
  EXPECT_EQ(must(queue_->dequeue_next())->id, a) << "the queue keeps working";
  // Limits of 0 and 0 would remove any finished task. Here a is running, c is pending and the
  // third cannot be read, so a result of 0 shows that an unreadable record is not taken for a
  // finished one.
  EXPECT_EQ(must(queue_->prune_finished(0, 0)), 0u);
  // Asking for the record by id reports the read error, while list_tasks passes over it. An absent
  // record would give an empty optional instead.
  auto read = queue_->get_task(bad);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message().starts_with("Invalid input: deserialization error: missing field"))
      << read.error().message();

  // Cancel cannot learn a status from this record, so it deletes the record and takes the id out
  // of its segment. This is the way to get rid of such a task, as pruning leaves it.
  EXPECT_EQ(must(queue_->cancel(bad, never)).outcome, CancelOutcome::Removed);
  EXPECT_EQ(stored(task_record_key(bad)), "<none>");
  EXPECT_EQ(stored(task_registry_segment_key(0)), R"([")" + a + R"(",")" + c + R"("])");
  EXPECT_FALSE(must(queue_->get_task(bad)).has_value());
}

// Checks both limits of prune_finished, the age and the number kept, and that they apply to
// finished tasks alone.
TEST_F(TasksTest, PruneFinished) {
  // Finished tasks at ages (ms before now) given by completed_at, or created_at when never completed.
  struct Case {
    const char* name;
    std::vector<std::int64_t> ages;  // finished tasks, registry order
    std::int64_t max_age;
    std::size_t max_keep;
    std::vector<std::size_t> kept;  // indexes into ages
  };
  // In the first row age 101 is over the limit of 100 and goes, while 100 itself stays. In the
  // second the newest two have ages 1 and 2, which are indexes 1 and 3, and they stay in registry
  // order, not in order of age.
  const Case cases[] = {
      {"age boundary: exactly max_age stays", {100, 101, 99}, 100, 10, {0, 2}},
      {"only the newest max_keep stay", {5, 1, 3, 2}, 1000, 2, {1, 3}},
      {"max_keep 0 removes every finished task", {1, 2}, 1000, 0, {}},
      {"equal keys keep registry order", {7, 7, 7}, 1000, 2, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs an empty registry, because tasks left from the row before would count towards
    // max_keep. The clock is not reset by this, so the row sets it itself.
    fresh_database();
    const std::int64_t now = 1'700'000'000'000;
    std::vector<std::string> ids;
    for (std::int64_t age : c.ages) {
      // Creation and completion both happen at this time, so the task's age at the moment of
      // pruning is exactly the row's value.
      clock_.set(static_cast<std::uint64_t>(now - age));
      ids.push_back(must(queue_->enqueue("t", "{}")).id);
      ASSERT_TRUE(queue_->update_status(ids.back(), TaskStatus::Completed));
    }
    // Makes the two unfinished tasks far older than any max_age in the table. They must survive on
    // their status alone, even with max_keep 0.
    clock_.set(1);
    const std::string pending = must(queue_->enqueue("old-pending", "{}")).id;
    const std::string running = must(queue_->enqueue("old-running", "{}")).id;
    ASSERT_TRUE(queue_->update_status(running, TaskStatus::Running));
    clock_.set(static_cast<std::uint64_t>(now));

    // The result is the number removed: in the first row 3 finished tasks less 2 kept gives 1.
    EXPECT_EQ(must(queue_->prune_finished(c.max_age, c.max_keep)), c.ages.size() - c.kept.size());
    std::vector<std::string> expected;
    for (std::size_t k : c.kept) expected.push_back(ids[k]);
    expected.push_back(pending);
    expected.push_back(running);
    std::vector<std::string> listed;
    for (const TaskRecord& r : must(queue_->list_tasks())) listed.push_back(r.id);
    EXPECT_EQ(listed, expected);
    // Registry and records must agree: a pruned task loses its record as well as its place in the
    // list, and a kept one loses neither.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const bool kept = std::find(c.kept.begin(), c.kept.end(), i) != c.kept.end();
      EXPECT_EQ(stored(task_record_key(ids[i])) != "<none>", kept) << i;
    }
  }
}

TEST_F(TasksTest, PruningManySegmentsRewritesOnlyWhatChanged) {
  // Three segments; finishing and pruning the whole first one drops it from the head.
  std::vector<std::string> ids;
  // Two full segments and one id more: segments 0 and 1 are full and segment 2 holds a single id.
  for (std::size_t i = 0; i < 2 * kRegistrySegmentIds + 1; ++i) ids.push_back(must(queue_->enqueue("t", "{}")).id);
  for (std::size_t i = 0; i < kRegistrySegmentIds; ++i) ASSERT_TRUE(queue_->update_status(ids[i], TaskStatus::Failed));
  const std::string third = stored(task_registry_segment_key(2));
  // Keeping 0 finished tasks is what removes them here; the clock has not moved, so none is old.
  EXPECT_EQ(must(queue_->prune_finished(kPruneMaxAgeMs, 0)), kRegistrySegmentIds);
  // The remaining segments keep their numbers. Renumbering them would mean writing each one under
  // a new key.
  EXPECT_EQ(stored(task_registry_key()), "[1,2]");
  EXPECT_EQ(stored(task_registry_segment_key(2)), third);
  restart_queue();
  EXPECT_EQ(must(queue_->list_tasks()).size(), kRegistrySegmentIds + 1);
  // And a collection keeps every listed record.
  ASSERT_TRUE(versions::run_gc(tree(), events::RequestContext::system(), false));
  // Lists through a new queue, so a registry, segment or record dropped by the collection would
  // show up as a lower count.
  restart_queue();
  EXPECT_EQ(must(queue_->list_tasks()).size(), kRegistrySegmentIds + 1);
}

TEST_F(TasksTest, ReindexProgressForPath) {
  // Only id, type and args vary, as the lookup depends on them; the figures are fixed at 1 of 2,
  // which is 0.5.
  auto progress = [](std::string id, std::string type, std::string args) {
    TaskProgress p;
    p.task_id = id;
    p.task_type = type;
    p.args_json = args;
    p.indexed = 1;
    p.total = 2;
    p.progress = 0.5;
    return p;
  };
  queue_->set_progress("g", progress("g", "gc", R"({"path":"/"})"));
  // The gc entry's path "/" is a prefix of "/docs", so only the type check keeps it from matching.
  EXPECT_FALSE(queue_->reindex_progress_for_path("/docs").has_value()) << "other kinds never match";
  queue_->set_progress("r", progress("r", "reindex", R"({"path":"/docs"})"));
  struct Case {
    const char* path;
    bool found;
  };
  // The match compares leading characters, not whole path components: "/docsx" begins with "/docs"
  // and is found, while "/doc" is shorter than the task's path and is not.
  for (const Case& c : {Case{"/docs", true}, Case{"/docs/a/b", true}, Case{"/docsx", true}, Case{"/doc", false},
                        Case{"/other", false}}) {
    EXPECT_EQ(queue_->reindex_progress_for_path(c.path).has_value(), c.found) << c.path;
  }
  queue_->clear_progress("r");
  EXPECT_FALSE(queue_->get_progress("r").has_value());
  queue_->set_progress("root", progress("root", "reindex", R"({"path":"/"})"));
  // The gc entry set first is still there with the same path "/", so getting "root" shows again
  // that the type decides.
  EXPECT_EQ(queue_->reindex_progress_for_path("/anything")->task_id, "root");
}

}  // namespace
}  // namespace zarndb::tasks::testing
