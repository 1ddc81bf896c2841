/*
 * Checks how long snapshots are kept: the reading of the retention settings, the age test at its
 * limits, and a prune over a tree with snapshots in it. The prune takes its settings from the
 * stored file and the current time as an argument, so the test ages the snapshots by passing a
 * later time.
 */
#include <gtest/gtest.h>

#include "tests/engine/tasks/tasks_fixture.h"
#include "zarndb-lib/engine/tasks/lifecycle_config.h"
#include "zarndb-lib/engine/versions/version_manager.h"

namespace zarndb::tasks::testing {
namespace {

TEST(LifecycleConfigReading, Table) {
  struct Case {
    const char* text;
    bool reads;
    std::uint32_t auto_months;
    std::uint32_t manual_months;
  };
  // A missing setting or section reads as 0, but a null section fails. Values must be whole
  // numbers that fit in 32 unsigned bits: 4294967295 is read, 4294967296 is not.
  const Case cases[] = {
      {"{}", true, 0, 0},
      {R"({"snapshot_retention":{}})", true, 0, 0},
      {R"({"snapshot_retention":{"manual_months":3},"x":1})", true, 0, 3},
      {R"({"snapshot_retention":{"auto_months":4294967295,"y":[]}})", true, 4294967295u, 0},
      {R"({"snapshot_retention":{"auto_months":-1}})", false, 0, 0},
      {R"({"snapshot_retention":{"auto_months":1.5}})", false, 0, 0},
      {R"({"snapshot_retention":{"auto_months":"3"}})", false, 0, 0},
      {R"({"snapshot_retention":{"auto_months":4294967296}})", false, 0, 0},
      {R"({"snapshot_retention":null})", false, 0, 0},
      {R"({"snapshot_retention":{"auto_months":1,"auto_months":2}})", false, 0, 0},
      {"[", false, 0, 0},
  };
  for (const Case& c : cases) {
    auto r = parse_lifecycle_config(c.text);
    ASSERT_EQ(r.has_value(), c.reads) << c.text;
    if (r) {
      EXPECT_EQ(r->snapshot_retention.auto_months, c.auto_months) << c.text;
      EXPECT_EQ(r->snapshot_retention.manual_months, c.manual_months) << c.text;
    }
  }
  // The syntax flag tells text that is not JSON from JSON of the wrong shape.
  EXPECT_TRUE(parse_lifecycle_config("[").error().syntax);
  EXPECT_FALSE(parse_lifecycle_config("{\"snapshot_retention\":1}").error().syntax);
}

TEST(LifecycleRetention, Boundaries) {
  const std::int64_t now = 1'800'000'000'000;
  struct Case {
    std::uint32_t months;
    std::int64_t age;
    bool expired;
  };
  // A month is 30 days or 2592000000 ms, and an age of exactly that much has expired. 0 months
  // keeps a snapshot for good. 3558399705 is the largest count whose length in ms fits in 64
  // signed bits; the 4294967295 after it must not wrap into a short limit.
  const Case cases[] = {
      {1, 2'592'000'000, true},         {1, 2'591'999'999, false}, {0, 1'000'000'000'000, false},
      {2, 5'184'000'000, true},         {1, -5, false},            {3'558'399'705u, now + 1'000'000, false},
      {4'294'967'295u, now, false},     {1, now - INT64_MIN / 2, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retention_expired(c.months, now - c.age, now), c.expired) << c.months << " months, age " << c.age;
  }
  // Ages that overflow saturate instead of wrapping.
  EXPECT_TRUE(retention_expired(1, INT64_MIN, INT64_MAX));
  // If it wrapped, the age in the line above would be -1 and the oldest possible snapshot would
  // look new.
  EXPECT_FALSE(retention_expired(1, INT64_MAX, INT64_MIN));
}

class PruneTest : public TasksTest {};

TEST_F(PruneTest, PrunesByClassAndNeverSystemSnapshots) {
  versions::VersionManager vm(tree());
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> made = {
      {"manual-old", {{"type", "manual"}}}, {"untyped", {}}, {"capital", {{"type", "Auto"}}},
      {"auto-old", {{"type", "auto"}}},     {"_zarndb_pre_gc_1700000000", {{"type", "auto"}}},
      {"_zarndb", {}}};
  for (const auto& [name, metadata] : made) {
    put("/a.txt", name);  // a new HEAD for each
    ASSERT_TRUE(vm.create_snapshot(ctx_, name, metadata)) << name;
  }
  const std::int64_t later = static_cast<std::int64_t>(core::now_ms()) + 2 * kRetentionMonthMs;

  // No file: nothing is even listed.
  EXPECT_EQ(must(prune_expired_snapshots(tree(), ctx_, later)).skipped, 0u);
  ASSERT_TRUE(save_lifecycle_config(tree(), LifecycleConfig{{0, 1}}));
  EXPECT_EQ(get("/.zarndb-config/lifecycle.json"),
            "{\n  \"snapshot_retention\": {\n    \"auto_months\": 0,\n    \"manual_months\": 1\n  }\n}");
  const LifecyclePruneResult r = must(prune_expired_snapshots(tree(), ctx_, later));
  // The type is matched exactly, so a missing type and Auto with a capital both fall under the
  // manual limit of one month. auto-old stays because its limit is 0. The bare name _zarndb gets
  // no protection.
  EXPECT_EQ(r.names, (std::vector<std::string>{"manual-old", "untyped", "capital", "_zarndb"}));
  EXPECT_EQ(r.pruned, 4u);
  EXPECT_EQ(r.skipped, 1u);
  std::vector<std::string> left;
  for (const auto& s : must(vm.list_snapshots())) left.push_back(s.name);
  EXPECT_EQ(left, (std::vector<std::string>{"auto-old", "_zarndb_pre_gc_1700000000"}));
}

}  // namespace
}  // namespace zarndb::tasks::testing
