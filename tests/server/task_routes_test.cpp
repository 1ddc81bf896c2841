// The task, cron and lifecycle routes over a real server (the worker does not
// run here: queued tasks stay pending unless a test runs one).

#include <gtest/gtest.h>

#include <stop_token>

#include "tests/server/app_fixture.h"
#include "tests/server/version_fixture.h"
#include "zarndb-lib/server/routes/task_routes.h"
#include "zarndb-lib/engine/tasks/task_queue.h"
#include "zarndb-lib/engine/tasks/task_worker.h"

namespace zarndb::server::testing {
namespace {

// Drives the task, cron and lifecycle routes through the fixture's `db()` and checks statuses and,
// in many places, the exact reply text. Calls made as `kUser` stand for a caller without root
// rights, and calls with an empty or omitted user act as root. Tasks move on only when a test runs
// a `TaskWorker` itself or writes a status through `queue()`, which dereferences the state's queue
// unchecked and so needs one to be set. One test skips the server and calls the handlers directly
// on a state without a queue.
class TaskRoutesTest : public VersionRoutesTest {
 protected:
  tasks::TaskQueue& queue() { return *db().state().task_queue; }
};

// A body that fails gives both callers the same status, which is what shows the order: "{" is 400
// even for `kUser`, who would get 403 if the root check came first. Only a body that parses and
// has the right shape gets as far as 403 or 200.
TEST_F(TaskRoutesTest, BodiesAreReadBeforeTheRootCheck) {
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> body;
    int as_user;  // status for a caller other than root
    int as_root;
  };
  // Unparsable JSON is 400 and a wrong shape is 422. An absent `dry_run` is accepted but an
  // explicit null is not. The reindex body with an empty `path` and an extra `x` passes, so
  // unknown fields are no error.
  const Case cases[] = {
      {"POST", "/system/tasks/gc", std::string("{"), 400, 400},
      {"POST", "/system/tasks/gc", std::string(R"({"dry_run":"yes"})"), 422, 422},
      {"POST", "/system/tasks/gc", std::string(R"({"dry_run":null})"), 422, 422},
      {"POST", "/system/tasks/gc", std::string("{}"), 403, 200},
      {"POST", "/system/tasks/reindex", std::string("{}"), 422, 422},
      {"POST", "/system/tasks/reindex", std::string(R"({"path":"","x":1})"), 403, 200},
      {"POST", "/system/cron", std::string(R"({"id":"a"})"), 422, 422},
      {"POST", "/system/cron", std::string("[1"), 400, 400},
      {"PATCH", "/system/cron/a", std::string(R"({"enabled":1})"), 422, 422},
      {"PUT", "/system/lifecycle", std::string(R"({"snapshot_retention":{"auto_months":-1}})"), 422, 422},
      {"PUT", "/system/lifecycle", std::string("{}"), 403, 200},
      {"GET", "/system/tasks", std::nullopt, 403, 200},
      {"GET", "/system/cron", std::nullopt, 403, 200},
      {"POST", "/system/tasks/cleanup", std::nullopt, 403, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.value_or(""));
    EXPECT_EQ(db().call(c.method, c.path, kUser, c.body).status, c.as_user);
    EXPECT_EQ(db().call(c.method, c.path, "", c.body).status, c.as_root);
  }
  EXPECT_EQ(error_of(db().call("GET", "/system/tasks", kUser)),
            "root access required. This endpoint is restricted to the root user");
}

TEST_F(TaskRoutesTest, WithoutAQueueEveryTaskRouteButTheCleanupIs503) {
  // A copy: the reset below drops only this copy's pointer, and the fixture's server keeps its
  // queue.
  AppState state = db().state();
  state.task_queue.reset();
  using Handler = http::Task<http::Response> (*)(AppState, http::Request&);
  struct Case {
    Handler handler;
    const char* method;
    std::optional<std::string> body;
    int status;
  };
  const Case cases[] = {
      {&routes::list_tasks_handler, "GET", std::nullopt, 503},
      {&routes::get_task_handler, "GET", std::nullopt, 503},
      {&routes::cancel_task_handler, "DELETE", std::nullopt, 503},
      {&routes::enqueue_gc_handler, "POST", std::string("{}"), 503},
      {&routes::enqueue_reindex_handler, "POST", std::string(R"({"path":"/"})"), 503},
      {&routes::enqueue_reindex_handler, "POST", std::string("{}"), 422},  // the body comes first
      {&routes::run_cleanup_handler, "POST", std::nullopt, 200},
  };
  for (const Case& c : cases) {
    // No router runs here, so the path does not pick the handler and one path serves every row.
    http::Request request = http::testing::make_request(c.method, "/system/tasks/x");
    if (c.body) {
      // The body is a reader, not a string: the whole text goes in as one piece, with its size
      // given alongside.
      request.headers.set("content-type", "application/json");
      request.body = std::make_unique<http::testing::PiecesReader>(
          std::vector<core::Bytes>{core::Bytes(c.body->begin(), c.body->end())}, c.body->size());
    }
    // The state is passed by value, so each row starts without a queue. The request is passed by
    // reference and has to outlive the run.
    const http::Response r = http::testing::run_task(c.handler(state, request));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body.value_or("");
    if (r.status == 503) {
      EXPECT_EQ(body_text(r), R"({"error":"Task queue not available. The task system may not be enabled in this )"
                              R"(configuration","code":"SERVICE_UNAVAILABLE"})");
    }
  }
}

TEST_F(TaskRoutesTest, QueueReadAndCancelTasks) {
  auto listed = json_of(db().call("GET", "/system/tasks"));
  // Later counts are compared with this one, not with a fixed number.
  const std::size_t before = listed["items"].size();  // the start-up reindex is not queued here
  auto queued = db().call("POST", "/system/tasks/gc", "", std::string(R"({"dry_run":true})"));
  ASSERT_EQ(queued.status, 200);
  const std::string id = json_of(queued)["id"];
  EXPECT_EQ(queued.body, R"({"id":")" + id + R"(","status":"pending","task_type":"gc"})");

  auto view = db().call("GET", "/system/tasks/" + id);
  ASSERT_EQ(view.status, 200);
  const auto doc = json_of(view);
  // Only the start is compared, up to a `completed_at` that is null because the task has not run.
  EXPECT_TRUE(view.body.starts_with(R"({"args":{"dry_run":true},"checkpoint":null,"completed_at":null,)")) << view.body;
  EXPECT_FALSE(doc.contains("progress"));
  EXPECT_EQ(json_of(db().call("GET", "/system/tasks"))["items"].size(), before + 1);

  EXPECT_EQ(error_of(db().call("GET", "/system/tasks/nope")),
            "Task 'nope' not found. Use GET /system/tasks to list all tasks");
  EXPECT_EQ(db().call("DELETE", "/system/tasks/nope").status, 404);

  // Run it, then a cancel is a conflict and the record stays as it was.
  auto kinds = db().state().task_kinds;
  ASSERT_TRUE(tasks::TaskWorker(db().state().task_queue, kinds, nullptr).run_next_task({}));
  // Earlier tasks may be ahead in the queue, so a single run need not have reached `id`. The loop
  // goes on until a run returns an error or reports false.
  while (true) {
    auto next = tasks::TaskWorker(db().state().task_queue, kinds, nullptr).run_next_task({});
    if (!next || !*next) break;
  }
  const std::string finished = db().call("GET", "/system/tasks/" + id).body;
  auto refused = db().call("DELETE", "/system/tasks/" + id);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(db().call("GET", "/system/tasks/" + id).body, finished);

  // A pending one is cancelled.
  const std::string pending = json_of(db().call("POST", "/system/tasks/gc", "", std::string("{}")))["id"];
  // Queued after the loop above, so no worker run has touched it.
  auto cancelled = db().call("DELETE", "/system/tasks/" + pending);
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body, R"({"id":")" + pending + R"(","status":"cancelled"})");
  EXPECT_EQ(json_of(db().call("GET", "/system/tasks/" + pending))["status"], "cancelled");

  // A running gc cannot be stopped: the answer says so and nothing changes.
  const std::string running = json_of(db().call("POST", "/system/tasks/gc", "", std::string("{}")))["id"];
  // Set by hand, as no worker is there to hold the task in this state.
  ASSERT_TRUE(queue().update_status(running, tasks::TaskStatus::Running));
  auto cannot = db().call("DELETE", "/system/tasks/" + running);
  EXPECT_EQ(cannot.status, 409);
  // A finished task is also refused with 409, so the message is what tells the two cases apart.
  EXPECT_NE(error_of(cannot).find("cannot be stopped"), std::string::npos) << cannot.body;
  EXPECT_EQ(json_of(db().call("GET", "/system/tasks/" + running))["status"], "running");
}

// The steps build on each other: "nightly" is created, patched and deleted before the cron
// document is overwritten.
TEST_F(TaskRoutesTest, CronSchedulesAndLifecycle) {
  db().call("DELETE", "/system/cron/none");
  const std::string schedule = R"({"id":"nightly","task_type":"gc","schedule":"0 1 * * *","args":{"dry_run":true}})";
  auto created = db().call("POST", "/system/cron", "", schedule);
  ASSERT_EQ(created.status, 201) << created.body;
  // `enabled` was not sent and comes back true.
  EXPECT_EQ(created.body, R"({"args":{"dry_run":true},"enabled":true,"id":"nightly","schedule":"0 1 * * *","task_type":"gc"})");
  EXPECT_EQ(db().call("POST", "/system/cron", "", schedule).status, 409);
  auto invalid = db().call("POST", "/system/cron", "",
                           std::string(R"({"id":"nightly","task_type":"gc","schedule":"0 25 * * *","args":{}})"));
  EXPECT_EQ(invalid.status, 400) << "validated before the id is looked up";
  EXPECT_EQ(error_of(invalid), "Invalid cron expression: Invalid expression: Hours must be less than 24. ('25' specified.)");
  // A weekday range up to 7 is valid, and null `args` are accepted on creation.
  EXPECT_EQ(db().call("POST", "/system/cron", "",
                      std::string(R"({"id":"weekend","task_type":"gc","schedule":"0 0 * * 5-7","args":null})"))
                .status,
            201);

  // Here the id is looked up first, unlike in POST: the bad schedule would give 400, but the
  // unknown id gives 404.
  EXPECT_EQ(db().call("PATCH", "/system/cron/nope", "", std::string(R"({"schedule":"bad"})")).status, 404);
  // A refused patch changes nothing: `enabled` is still true in the next reply, although false was
  // sent along with the bad schedule.
  EXPECT_EQ(db().call("PATCH", "/system/cron/nightly", "", std::string(R"({"enabled":false,"schedule":"bad"})")).status, 400);
  // Null `args` mean "leave as is", so the reply keeps `dry_run` while `task_type` changes.
  auto patched = db().call("PATCH", "/system/cron/nightly", "", std::string(R"({"args":null,"task_type":"cleanup"})"));
  EXPECT_EQ(patched.body, R"({"args":{"dry_run":true},"enabled":true,"id":"nightly","schedule":"0 1 * * *","task_type":"cleanup"})");
  auto list = json_of(db().call("GET", "/system/cron"));
  // "nightly" and "weekend"; the refused POSTs added nothing.
  ASSERT_EQ(list["items"].size(), 2u);
  EXPECT_EQ(db().call("DELETE", "/system/cron/nightly").body, R"({"deleted":true,"id":"nightly"})");
  EXPECT_EQ(db().call("DELETE", "/system/cron/nightly").status, 404);

  // A broken document is refused, not replaced.
  db().store("/.zarndb-config/cron.json", "{\"schedules\":");
  // The schedule is valid and its id is free again after the delete, so the 500 comes from the
  // stored document alone.
  EXPECT_EQ(db().call("POST", "/system/cron", "", schedule).status, 500);
  EXPECT_EQ(db().content_of("/.zarndb-config/cron.json"), "{\"schedules\":");

  EXPECT_EQ(db().call("GET", "/system/lifecycle").body, R"({"snapshot_retention":{"auto_months":0,"manual_months":0}})");
  // 4294967295 is 2^32 - 1, the largest 32-bit unsigned value, and must come back unclipped. The
  // omitted `auto_months` reads 0 and the unknown `x` is dropped.
  auto put = db().call("PUT", "/system/lifecycle", "", std::string(R"({"snapshot_retention":{"manual_months":4294967295},"x":1})"));
  EXPECT_EQ(put.body, R"({"snapshot_retention":{"auto_months":0,"manual_months":4294967295}})");
  EXPECT_EQ(db().call("GET", "/system/lifecycle").body, put.body);
}

}  // namespace
}  // namespace zarndb::server::testing
