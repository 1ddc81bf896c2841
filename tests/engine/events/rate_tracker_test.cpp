// Rate trackers: window rates, the peak of the last 60 samples, the bound on
// samples kept, and the JSON form of a snapshot.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "zarndb-lib/engine/events/rate_tracker.h"

namespace zarndb::events {
namespace {

struct Case {
  const char* name;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> samples;
  RateSnapshot expected;
};

TEST(RateTracker, RatesOfSampleSequences) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> gap = {{1'000, 0}, {250'000, 500}, {400'000, 1'500}};
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"one sample", {{5'000, 77}}, {}},
      {"two samples", {{1'000, 0}, {2'000, 500}}, {500.0, 500.0, 500.0, 500.0}},
      {"total goes down", {{1'000, 500}, {2'000, 100}}, {0.0, 0.0, 0.0, 0.0}},
      {"same timestamp", {{1'000, 0}, {1'000, 500}}, {0.0, 0.0, 0.0, 0.0}},
      {"0 10 10 100", {{1'000, 0}, {2'000, 10}, {3'000, 10}, {4'000, 100}}, {100.0 / 3.0, 100.0 / 3.0, 100.0 / 3.0, 90.0}},
      // After a silence longer than a minute only the last sample is in the
      // one-minute window; the longer windows still reach back.
      {"gap", gap, {0.0, 1'000.0 / 150.0, 1'500.0 / 399.0, 1'000.0 / 150.0}},
  };
  for (const Case& c : cases) {
    RateTracker t;
    for (auto [ts, v] : c.samples) t.record(ts, v);
    const RateSnapshot got = t.rates();
    EXPECT_DOUBLE_EQ(got.one_minute, c.expected.one_minute) << c.name;
    EXPECT_DOUBLE_EQ(got.five_minutes, c.expected.five_minutes) << c.name;
    EXPECT_DOUBLE_EQ(got.fifteen_minutes, c.expected.fifteen_minutes) << c.name;
    EXPECT_DOUBLE_EQ(got.peak_1m, c.expected.peak_1m) << c.name;
  }
}

TEST(RateTracker, PeakLooksAtTheLastSixtySamplesOnly) {
  RateTracker t;
  t.record(1'000, 0);
  t.record(2'000, 5'000);  // 5000/s, then 60 samples at 1/s push it out
  for (std::uint64_t i = 1; i <= 60; ++i) t.record(2'000 + i * 1'000, 5'000 + i);
  EXPECT_DOUBLE_EQ(t.rates().peak_1m, 1.0);
}

TEST(RateTracker, KeepsAtMostItsCapacity) {
  RateTracker t;
  for (std::uint64_t i = 0; i < 901; ++i) t.record(i * 1'000, i);
  EXPECT_EQ(t.size(), 900u);
  // The oldest (0, 0) is gone: the 15-minute window starts at sample 1.
  EXPECT_DOUBLE_EQ(t.rates().fifteen_minutes, 1.0);
}

TEST(RateTracker, SnapshotJsonKeepsItsKeyOrderAndFractions) {
  EXPECT_EQ(serialize_rate_snapshot({}), R"({"1m":0.0,"5m":0.0,"15m":0.0,"peak_1m":0.0})");
  EXPECT_EQ(serialize_rate_snapshot({500.0, 2.5, 100.0 / 3.0, 90.0}),
            R"({"1m":500.0,"5m":2.5,"15m":33.333333333333336,"peak_1m":90.0})");
}

TEST(ThroughputTrackers, OneSampleFeedsTheFourTrackersInOrder) {
  ThroughputTrackers t;
  t.record(1'000, 1, 2, 3, 4);
  t.record(2'000, 11, 22, 33, 44);
  EXPECT_DOUBLE_EQ(t.writes.rates().one_minute, 10.0);
  EXPECT_DOUBLE_EQ(t.reads.rates().one_minute, 20.0);
  EXPECT_DOUBLE_EQ(t.bytes_written.rates().one_minute, 30.0);
  EXPECT_DOUBLE_EQ(t.bytes_read.rates().one_minute, 40.0);
}

}  // namespace
}  // namespace zarndb::events
