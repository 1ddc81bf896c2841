// The recorder's Prometheus text: counters, gauges, and histograms rendered as
// summaries whose quantile 0 and 1 are the exact extremes.

#include <cmath>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/metrics/metrics.h"

namespace zarndb::metrics {
namespace {

// The sample lines of one series name (prefix match on "name{" or "name ").
std::vector<std::string> lines_of(const std::string& text, const std::string& name) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    // The brace or space after the name keeps a search for a summary from also picking up its _sum
    // and _count lines.
    if (line.starts_with(name + "{") || line.starts_with(name + " ")) out.push_back(line);
    // Text without a final newline ends here; going on would wrap npos + 1 to 0 and scan from the
    // start forever.
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return out;
}

TEST(MetricsRender, HistogramIsASummaryWithExactMinimumAndMaximum) {
  // 377 and 1000 share no factor, so the loop below records each of the 1000 values exactly once.
  // For example, i = 1 gives 0.378 and i = 687 gives 1.000.
  auto h = histogram("zarndb_test_exact_seconds", {{"kind", "a"}});
  // 0.001 .. 1.000, shuffled so that neither end comes first or last.
  for (int i = 0; i < 1000; ++i) h.record(((i * 377) % 1000 + 1) / 1000.0);
  const std::string text = render();
  EXPECT_NE(text.find("# TYPE zarndb_test_exact_seconds summary\n"), std::string::npos);
  const auto lines = lines_of(text, "zarndb_test_exact_seconds");
  // Quantiles 0 and 1 plus the five estimated ones make seven lines.
  ASSERT_EQ(lines.size(), 7u) << text;
  EXPECT_EQ(lines[0], "zarndb_test_exact_seconds{kind=\"a\",quantile=\"0\"} 0.001");
  // Only the labels of these quantiles are checked, since their values are estimates.
  const char* estimated[] = {"0.5", "0.9", "0.95", "0.99", "0.999"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(lines[1 + i].starts_with(std::string("zarndb_test_exact_seconds{kind=\"a\",quantile=\"") +
                                         estimated[i] + "\"} "))
        << lines[1 + i];
  }
  EXPECT_EQ(lines[6], "zarndb_test_exact_seconds{kind=\"a\",quantile=\"1\"} 1");
  const auto sum = lines_of(text, "zarndb_test_exact_seconds_sum");
  ASSERT_EQ(sum.size(), 1u);
  // The values add up to 1000 * 1001 / 2 / 1000 = 500.5; the tolerance allows for rounding in the
  // floating-point sum. The number is whatever follows the last space.
  EXPECT_NEAR(std::stod(sum[0].substr(sum[0].rfind(' ') + 1)), 500.5, 1e-6);
  EXPECT_EQ(lines_of(text, "zarndb_test_exact_seconds_count"),
            std::vector<std::string>{"zarndb_test_exact_seconds_count{kind=\"a\"} 1000"});
  EXPECT_EQ(sample_count("zarndb_test_exact_seconds", {{"kind", "a"}}), 1000u);
}

TEST(MetricsRender, ExtremesAreKeptPerSeries) {
  auto low = histogram("zarndb_test_two_series", {{"s", "low"}});
  auto high = histogram("zarndb_test_two_series", {{"s", "high"}});
  // A negative minimum, and a minimum of 40 in the other series, would both come out wrong if the
  // extremes started from zero.
  low.record(-3.5);
  low.record(2);
  high.record(40);
  high.record(7e9);
  const std::string text = render();
  EXPECT_NE(text.find("zarndb_test_two_series{s=\"low\",quantile=\"0\"} -3.5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("zarndb_test_two_series{s=\"low\",quantile=\"1\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("zarndb_test_two_series{s=\"high\",quantile=\"0\"} 40\n"), std::string::npos);
  // Large values are written out in plain digits, without an exponent.
  EXPECT_NE(text.find("zarndb_test_two_series{s=\"high\",quantile=\"1\"} 7000000000\n"), std::string::npos);
}

TEST(MetricsRender, AnEmptySeriesHasNoExtremes) {
  (void)histogram("zarndb_test_empty_seconds");
  const std::string text = render();
  // With nothing recorded the extremes are NaN, so an empty series cannot be mistaken for one that
  // measured 0.
  EXPECT_NE(text.find("zarndb_test_empty_seconds{quantile=\"0\"} NaN\n"), std::string::npos) << text;
  EXPECT_NE(text.find("zarndb_test_empty_seconds{quantile=\"1\"} NaN\n"), std::string::npos);
  EXPECT_NE(text.find("zarndb_test_empty_seconds_count 0\n"), std::string::npos);
  EXPECT_EQ(sample_count("zarndb_test_empty_seconds"), 0u);
  // Asking for a name that was never registered gives 0 and not an error.
  EXPECT_EQ(sample_count("zarndb_test_never_made"), 0u);
}

TEST(MetricsRender, CountersAndGauges) {
  auto c = counter("zarndb_test_things_total", {{"result", "ok"}});
  c.increment();
  c.increment(2);
  c.increment(-5);  // ignored: counters only grow
  auto g = gauge("zarndb_test_level");
  g.set(10);
  // 10 - 2.5 + 1 leaves the 8.5 expected below.
  g.decrement(2.5);
  g.increment();
  const std::string text = render();
  // The search text spans two lines, so it also pins the sample directly under its TYPE line.
  EXPECT_NE(text.find("# TYPE zarndb_test_things_total counter\nzarndb_test_things_total{result=\"ok\"} 3\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# TYPE zarndb_test_level gauge\nzarndb_test_level 8.5\n"), std::string::npos);
  EXPECT_EQ(counter_value("zarndb_test_things_total", {{"result", "ok"}}), 3);
  // A label set that was never created reads as 0, even though the name exists.
  EXPECT_EQ(counter_value("zarndb_test_things_total", {{"result", "other"}}), 0);
  // The handle is shared: a second lookup sees the same series.
  counter("zarndb_test_things_total", {{"result", "ok"}}).increment();
  EXPECT_EQ(c.value(), 4);
}

TEST(MetricsRender, LabelValuesAreEscaped) {
  // The value holds a quote, a backslash and a line break. Each must come out as a backslash
  // sequence, since a raw line break would split the sample in two.
  counter("zarndb_test_escaped_total", {{"v", "a\"b\\c\nd"}}).increment();
  EXPECT_NE(render().find("zarndb_test_escaped_total{v=\"a\\\"b\\\\c\\nd\"} 1\n"), std::string::npos);
}

TEST(MetricsRender, ANameOfAnotherKindIsRefusedWithAWarningAndAWorkingHandle) {
  // The first registration fixes the name as a counter, so the histogram below clashes with it.
  counter("zarndb_test_clash").increment();
  logging::Capture logs;
  auto h = histogram("zarndb_test_clash");
  h.record(1);  // must not crash
  // Spaces are not allowed in a metric name, which makes this the second refusal.
  auto bad = counter("zarndb test bad name");
  bad.increment();
  // One warning for the clash and one for the bad name; recording through the refused handles adds
  // none.
  EXPECT_EQ(logs.count("Metric series not exported"), 2u);
  const std::string text = render();
  EXPECT_EQ(text.find("# TYPE zarndb_test_clash summary"), std::string::npos);
  EXPECT_NE(text.find("zarndb_test_clash 1\n"), std::string::npos);
  EXPECT_EQ(text.find("zarndb test bad name"), std::string::npos);
}

TEST(MetricsRender, EveryLineIsCommentOrSample) {
  counter("zarndb_test_wellformed_total", {{"a", "1"}, {"b", "2"}}).increment();
  histogram("zarndb_test_wellformed_seconds").record(0.25);
  // Matches a metric name, optional labels and a number, NaN or infinity. Inside a label value a
  // quote or backslash is accepted only as part of an escape.
  const std::regex sample(R"(^[a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*",?)*\})? (NaN|[+-]Inf|-?[0-9.e+-]+)$)");
  // The text covers every series registered so far in this process, so series made by earlier
  // tests are checked as well.
  const std::string text = render();
  std::size_t pos = 0;
  int samples = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // Stops the test here, because a missing newline would wrap pos back to 0.
    ASSERT_NE(end, std::string::npos) << "text must end with a newline";
    std::string line = text.substr(pos, end - pos);
    if (!line.starts_with("# HELP ") && !line.starts_with("# TYPE ")) {
      EXPECT_TRUE(std::regex_match(line, sample)) << line;
      ++samples;
    }
    pos = end + 1;
  }
  // Guards against a text without samples, which would pass the loop without checking anything.
  EXPECT_GT(samples, 0);
}

TEST(MetricsRender, TheRecorderIsInstalledOnceAndShared) {
  auto a = install_prometheus_recorder();
  auto b = install_prometheus_recorder();
  // Comparing the pointers shows that the second call hands back the first recorder instead of
  // replacing it and losing its series.
  EXPECT_EQ(a.get(), b.get());
  counter("zarndb_test_recorder_total").increment();
  // The counter was made through the free function, yet it shows up in the installed recorder, so
  // both work on the same series.
  EXPECT_NE(a->render().find("zarndb_test_recorder_total 1\n"), std::string::npos);
}

}  // namespace
}  // namespace zarndb::metrics
