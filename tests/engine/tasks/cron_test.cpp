/*
 * Checks cron schedules from their text up to the task queue. The first tests cover turning a
 * crontab expression into the seconds-first form of the parser, the parser's messages and the due
 * check, with croniter as an outside reference. The fixture tests store a schedule document in the
 * tree, move the test clock, call tick and look at the queue. The scheduler has to be built before
 * the clock moves on, since its start minute is not handled.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <ctime>
#include <memory>
#include <sstream>
#include <stop_token>
#include <thread>

#include "tests/engine/tasks/tasks_fixture.h"
#include "zarndb-lib/engine/tasks/cron_config.h"
#include "zarndb-lib/engine/tasks/cron_expression.h"
#include "zarndb-lib/engine/tasks/cron_scheduler.h"

namespace zarndb::tasks::testing {
namespace {

// ms of a UTC date and time.
std::int64_t utc_ms(int y, int mo, int d, int h, int mi, int s = 0, int ms = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, so the machine's time zone does not matter. The cast comes
  // first so that the product is 64 bits wide.
  return static_cast<std::int64_t>(timegm(&tm)) * 1000 + ms;
}

TEST(CronNormalisation, Table) {
  struct Case {
    const char* entered;
    const char* normalised;
    bool valid;
  };
  // A 0 is put in front for the seconds, and numbered days of the week move from Sunday as 0 or 7
  // to Sunday as 1. A step is not moved: 1-5/2 becomes 2-6/2. A range ending on 7 cannot just be
  // shifted, as 8 is no day: 5-7 becomes 6-7,1, and 4-7/2, which means days 4 and 6, becomes 5,7.
  // Input with a wrong number of fields still gets the leading 0 and then fails validation.
  const Case cases[] = {
      {"*/15 * * * *", "0 */15 * * * *", true},
      {"0 9 * * 1-5", "0 0 9 * * 2-6", true},
      {"30 2 * * 0,6", "0 30 2 * * 1,7", true},
      {"0 0 * * 7", "0 0 0 * * 1", true},
      {"0 0 * * 1,3-5", "0 0 0 * * 2,4-6", true},
      {"0 0 * * 1-5/2", "0 0 0 * * 2-6/2", true},
      {"0 0 * * */2", "0 0 0 * * */2", true},
      {"0 0 * * 1/2", "0 0 0 * * 2/2", true},
      {"0 0 * * MON-FRI", "0 0 0 * * MON-FRI", true},
      {"0 0 * * ?", "0 0 0 * * ?", true},
      // Ranges that end on Sunday (7) stay valid.
      {"0 0 * * 5-7", "0 0 0 * * 6-7,1", true},
      {"0 0 * * 0-7", "0 0 0 * * 1-7", true},
      {"0 0 * * 4-7/2", "0 0 0 * * 5,7", true},
      {"0 0 * * 8", "0 0 0 * * 8", false},
      {"0 0 * * +3", "0 0 0 * * 4", true},
      {"0 0 * * 07", "0 0 0 * * 1", true},
      // Six fields end with a year; the day of week is converted as with five.
      {"0 3 * * * 2030", "0 0 3 * * * 2030", true},
      {"0 3 * * 1 2030", "0 0 3 * * 2 2030", true},
      {"0\t9  *  * \t1", "0 0 9 * * 2", true},
      {"daily", "0 daily", false},
      {"* * * *", "0 * * * *", false},
      {"0 0 1 1 1 2030 x", "0 0 0 1 1 1 2030 x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_cron_expression(c.entered), c.normalised) << c.entered;
    // validate_cron_expression returns a value when something is wrong, so valid means an empty
    // result.
    EXPECT_EQ(!validate_cron_expression(c.entered).has_value(), c.valid) << c.entered;
  }
}

TEST(CronExpressionParser, Messages) {
  struct Case {
    const char* expression;  // seconds-first
    const char* message;
  };
  // These go to the parser without normalising, so the 60 in the first row is the minutes and days
  // of the week run from 1 to 7. Ranges do not wrap round: 6-1 and DEC-JAN are refused.
  const Case cases[] = {
      {"0 60 * * * *", "Invalid expression: Minutes must be less than 60. ('60' specified.)"},
      {"0 0 24 * * *", "Invalid expression: Hours must be less than 24. ('24' specified.)"},
      {"0 0 0 32 * *", "Invalid expression: Days of Month must be between 1 and 31. ('32' specified.)"},
      {"0 0 0 0 * *", "Invalid expression: Days of Month must be greater than or equal to 1. ('0' specified.)"},
      {"0 0 0 * * 8", "Invalid expression: Days of Week must be between 1 and 7. ('8' specified.)"},
      {"0 0 0 * * 6-1", "Invalid expression: Invalid range for Days of Week: 6-1"},
      {"0 0 0 * DEC-JAN *", "Invalid expression: Invalid named range for Months: DEC-JAN"},
      {"0 */0 * * * *", "Invalid expression: range step cannot be zero"},
      {"0 foo * * * *", "Invalid expression: The 'Minutes' field does not support using names. 'foo' specified."},
      {"0 0 0 * Foo *", "Invalid expression: 'Foo' is not a valid month name."},
      {"0 0 0 * * Xyz", "Invalid expression: 'Xyz' is not a valid day of the week."},
      {"0 0 0 * *", "Invalid expression: Invalid cron expression."},
      {"0 0 0 * * * 2200", "Invalid expression: Years must be less than 2101. ('2200' specified.)"},
      {"0 0 0 *,, * *", "Invalid expression: Invalid cron expression."},
  };
  for (const Case& c : cases) {
    auto parsed = CronExpression::parse(c.expression);
    ASSERT_FALSE(parsed) << c.expression;
    EXPECT_EQ(parsed.error(), c.message) << c.expression;
  }
  for (const char* ok : {"0 0 0 ? * thurs", "0 0 0 * january,FEB sunday-Tues", "0 0 12 1-31/10 * ?"}) {
    EXPECT_TRUE(CronExpression::parse(ok)) << ok;
  }
}

TEST(CronIsDue, MinuteBoundaries) {
  struct Case {
    const char* expression;
    std::int64_t at;
    bool due;
  };
  // An expression is due through its whole minute, here 12:00:00.000 to 12:00:59.999, so acting
  // once per minute is left to the caller. Text that does not parse is simply not due.
  const Case cases[] = {
      {"0 12 * * *", utc_ms(2026, 12, 27, 12, 0, 0, 0), true},
      {"0 12 * * *", utc_ms(2026, 12, 27, 12, 0, 59, 999), true},
      {"0 12 * * *", utc_ms(2026, 12, 27, 12, 1, 0, 0), false},
      {"0 12 * * *", utc_ms(2026, 12, 27, 11, 59, 59, 999), false},
      {"* * * * *", utc_ms(2026, 12, 27, 3, 17, 42, 5), true},
      {"0 3 * * 0", utc_ms(2026, 12, 27, 3, 0), true},   // a Sunday
      {"0 3 * * 7", utc_ms(2026, 12, 27, 3, 0), true},
      {"0 3 * * 1", utc_ms(2026, 12, 27, 3, 0), false},
      {"0 3 * * 5-7", utc_ms(2026, 12, 27, 3, 0), true},
      {"0 0 1 1 *", utc_ms(2027, 1, 1, 0, 0), true},
      {"0 3 * * * 2026", utc_ms(2026, 12, 27, 3, 0), true},
      {"0 3 * * * 2030", utc_ms(2026, 12, 27, 3, 0), false},
      {"daily", utc_ms(2026, 12, 27, 3, 0), false},
  };
  for (const Case& c : cases) EXPECT_EQ(cron_is_due(c.expression, c.at), c.due) << c.expression << " at " << c.at;
}

// Next fire times against croniter (the Debian package, hence the system
// interpreter), over a table of crontab expressions.
TEST(CronReference, NextFireTimesMatchCroniter) {
  if (std::system("/usr/bin/python3 -c 'import croniter' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-croniter is not installed";
  }
  // The entry ending in *x is invalid, and both sides have to refuse it. Where both day fields are
  // limited, as in 0 0 13 * 5, croniter by default fires when either matches, and the parser has
  // to agree. Six fires of 0 0 29 2 * reach from 2028 to 2048.
  const std::vector<std::string> expressions = {
      "*/15 * * * *", "0 9 * * 1-5",  "30 2 * * 0,6", "0 0 * * 7",      "0 0 * * 5-7",    "0 0 1,15 * *",
      "5 4 * * sun",  "0 0 29 2 *",   "0 12 * 2-4 *", "59 23 31 * *",   "0 22 * * 1-5/2", "0 */6 * * *",
      "0 0 1 * 1",    "15 10 L * *x", "0 0 * JAN,jul *", "7 7 7 7 *", "0 0 13 * 5"};
  // In whole seconds, the unit that next_after and the printed reference times share.
  const std::int64_t start = utc_ms(2026, 12, 27, 7, 40) / 1000;
  std::ostringstream script;
  script << "import croniter, datetime\n"
         << "start = datetime.datetime.fromtimestamp(" << start << ", datetime.timezone.utc)\n"
         << "for e in [";
  // The text goes into Python literals unescaped, so an entry must not contain a single quote. Nor
  // may it contain the bar at which the output lines are split below.
  for (const std::string& e : expressions) script << "'" << e << "',";
  script << "]:\n"
         << "  try:\n"
         << "    it = croniter.croniter(e, start)\n"
         << "    print(e + '|' + ','.join(str(int(it.get_next(float))) for _ in range(6)))\n"
         << "  except Exception:\n"
         << "    print(e + '|invalid')\n";
  const std::string py = (std::filesystem::temp_directory_path() / ("cron_reference_" + std::to_string(::getpid()) + ".py")).string();
  { std::ofstream(py) << script.str(); }
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(("/usr/bin/python3 " + py).c_str(), "r"), ::pclose);
  ASSERT_TRUE(pipe);
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) output.append(buf, n);
  std::filesystem::remove(py);

  std::istringstream lines(output);
  std::string line;
  std::size_t compared = 0;
  while (std::getline(lines, line)) {
    const std::string e = line.substr(0, line.find('|'));
    const std::string reference = line.substr(line.find('|') + 1);
    auto parsed = CronExpression::parse(normalize_cron_expression(e));
    if (reference == "invalid") {
      EXPECT_FALSE(parsed) << e;
      continue;
    }
    ASSERT_TRUE(parsed) << e << ": " << parsed.error();
    std::string ours;
    std::int64_t t = start;
    for (int i = 0; i < 6; ++i) {
      // Each result starts the next search, so next_after has to move strictly forward or the list
      // would repeat one time. A search that finds nothing becomes -1, which cannot match the
      // reference.
      t = parsed->next_after(t).value_or(-1);
      ours += (i ? "," : "") + std::to_string(t);
    }
    EXPECT_EQ(ours, reference) << e;
    ++compared;
  }
  // The invalid entry is not counted, hence the 1. This also catches a script that printed too few
  // lines, which the loop alone would let pass.
  EXPECT_EQ(compared + 1, expressions.size()) << output;
}

TEST(CronArgs, Equality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Key order in objects does not matter, the order in arrays does. 1 and 1.0 differ, and so do a
  // missing key and a null one. The test of duplicate schedules below depends on the first two
  // rows.
  const Case cases[] = {
      {R"({"x":1,"y":2})", R"({"y":2,"x":1})", true}, {R"({"a":1})", R"({"a":1.0})", false},
      {"null", "null", true},                          {R"([1,2])", R"([2,1])", false},
      {R"({"a":-1})", R"({"a":-1})", true},            {R"({})", R"({"a":null})", false},
      {R"("s")", R"("s")", true},                      {"true", "1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(json_args_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

class CronScheduleTest : public TasksTest {
 protected:
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    for (const TaskRecord& t : must(queue_->list_tasks())) out.push_back(t.task_type + " " + t.args_json);
    return out;
  }
};

TEST_F(CronScheduleTest, SeedingOnceAndTheDocumentForm) {
  EXPECT_TRUE(must(seed_default_cron_schedules(tree())));
  EXPECT_FALSE(must(seed_default_cron_schedules(tree())));
  EXPECT_EQ(get("/.zarndb-config/cron.json"),
            "{\n  \"schedules\": [\n    {\n      \"id\": \"default-cleanup\",\n      \"task_type\": \"cleanup\",\n"
            "      \"schedule\": \"0 * * * *\",\n      \"args\": {},\n      \"enabled\": true\n    },\n    {\n"
            "      \"id\": \"default-gc\",\n      \"task_type\": \"gc\",\n      \"schedule\": \"0 3 * * *\",\n"
            "      \"args\": {\n        \"dry_run\": false\n      },\n      \"enabled\": true\n    }\n  ]\n}");
  // An emptied list still counts as a document.
  ASSERT_TRUE(save_cron_config(tree(), CronConfig{}));
  // Removing the default schedules therefore lasts: seeding again does not bring them back.
  EXPECT_EQ(get("/.zarndb-config/cron.json"), "{\n  \"schedules\": []\n}");
  EXPECT_FALSE(must(seed_default_cron_schedules(tree())));
}

TEST_F(CronScheduleTest, TicksQueueDueSchedulesOnceAndCatchUp) {
  ASSERT_TRUE(must(seed_default_cron_schedules(tree())));
  clock_.set(static_cast<std::uint64_t>(utc_ms(2026, 12, 27, 2, 58, 30)));
  CronScheduler scheduler(queue_, tree(), clock_);
  EXPECT_EQ(scheduler.tick(), 0u) << "the start minute is not handled";
  clock_.set(static_cast<std::uint64_t>(utc_ms(2026, 12, 27, 2, 59, 10)));
  EXPECT_EQ(scheduler.tick(), 0u);
  // A late tick at 03:01 still handles 03:00.
  clock_.set(static_cast<std::uint64_t>(utc_ms(2026, 12, 27, 3, 1, 40)));
  // This tick covers 03:00 and 03:01. At 03:00 both the hourly cleanup and the daily gc are due,
  // which makes 2.
  EXPECT_EQ(scheduler.tick(), 2u);
  EXPECT_EQ(queued(), (std::vector<std::string>{"cleanup {}", R"(gc {"dry_run":false})"}));
  EXPECT_EQ(scheduler.tick(), 0u) << "the same minute is not handled twice";

  // 04:00 with the cleanup still pending: nothing new.
  clock_.set(static_cast<std::uint64_t>(utc_ms(2026, 12, 27, 4, 0, 5)));
  EXPECT_EQ(scheduler.tick(), 0u);
  // Once it ran, the next due minute queues again.
  const TaskRecord cleanup = must(queue_->list_tasks())[0];
  ASSERT_TRUE(queue_->update_status(cleanup.id, TaskStatus::Completed));
  clock_.set(static_cast<std::uint64_t>(utc_ms(2026, 12, 27, 5, 0, 5)));
  // The cleanup of 05:00. The one held back at 04:00 is not made up, since the tick at 04:00:05
  // had already handled that minute.
  EXPECT_EQ(scheduler.tick(), 1u);
  // A clock that went back handles nothing.
  clock_.set(static_cast<std::uint64_t>(utc_ms(2026, 12, 27, 4, 30)));
  EXPECT_EQ(scheduler.tick(), 0u);
}

TEST_F(CronScheduleTest, TheLoopEndsOnTheStopWithoutATick) {
  CronConfig config;
  // Due every minute, so a tick after the clock has moved on would leave a gc task in the queue.
  config.schedules.push_back({"every", "gc", "* * * * *", "{}", true});
  ASSERT_TRUE(save_cron_config(tree(), config));
  std::stop_source stop;
  std::thread loop([&] { CronScheduler(queue_, tree(), clock_).run(stop.get_token()); });
  clock_.advance(10 * 60'000);  // due minutes pass, but no wake-up comes before the stop
  stop.request_stop();
  loop.join();
  EXPECT_TRUE(must(queue_->list_tasks()).empty());
}

TEST_F(CronScheduleTest, DisabledAndDuplicateSchedules) {
  CronConfig config;
  config.schedules.push_back({"a", "gc", "* * * * *", R"({"x":1,"y":2})", true});
  config.schedules.push_back({"b", "gc", "* * * * *", R"({"y":2,"x":1})", true});  // equal args
  config.schedules.push_back({"c", "gc", "* * * * *", R"({"x":1.0,"y":2})", true});  // differs: 1.0
  config.schedules.push_back({"d", "cleanup", "* * * * *", "{}", false});
  // Saving does not check the expression. At a tick such a schedule is passed over and the others
  // still run.
  config.schedules.push_back({"e", "cleanup", "not cron", "{}", true});
  ASSERT_TRUE(save_cron_config(tree(), config));
  CronScheduler scheduler(queue_, tree(), clock_);
  clock_.advance(60'000);
  // a and c are queued. b is held back by the equal task that a has just queued, d is disabled and
  // e has no valid expression.
  EXPECT_EQ(scheduler.tick(), 2u);
  EXPECT_EQ(queued(), (std::vector<std::string>{R"(gc {"x":1,"y":2})", R"(gc {"x":1.0,"y":2})"}));
}

TEST_F(CronScheduleTest, ABrokenDocumentIsNeverReplacedByAChange) {
  put("/.zarndb-config/cron.json", "{\"schedules\": [", "application/json");
  // Loading is lenient, but a change must not start from this empty list, or saving it would wipe
  // the text that is still there.
  EXPECT_TRUE(load_cron_config(tree()).schedules.empty()) << "read as no schedules";
  bool called = false;
  auto changed = update_cron_config(tree(), [&](CronConfig&) { return called = true; });
  ASSERT_FALSE(changed);
  EXPECT_FALSE(called);
  EXPECT_EQ(get("/.zarndb-config/cron.json"), "{\"schedules\": [");

  // Reading rules of the document.
  struct Case {
    const char* text;
    bool reads;
  };
  // Both schedules and args must be present, though args may be null. Unknown keys are ignored, a
  // repeated key fails, and an entry may also be an array of the five values in order. The
  // expression is not checked here: s is accepted.
  for (const Case& c : {Case{"{}", false}, Case{R"({"schedules":[]})", true},
                        Case{R"({"schedules":[{"id":"a","task_type":"t","schedule":"* * * * *"}]})", false},
                        Case{R"({"schedules":[{"id":"a","task_type":"t","schedule":"s","args":null,"x":1}]})", true},
                        Case{R"({"schedules":[{"id":"a","id":"b","task_type":"t","schedule":"s","args":1}]})", false},
                        Case{R"({"schedules":[["a","t","s",{},false]]})", true}}) {
    EXPECT_EQ(parse_cron_config(c.text).has_value(), c.reads) << c.text;
  }
  // A missing enabled counts as true.
  EXPECT_TRUE(parse_cron_config(R"({"schedules":[{"id":"a","task_type":"t","schedule":"s","args":1}]})")->schedules[0].enabled);
}

}  // namespace
}  // namespace zarndb::tasks::testing
