#pragma once
// The process's metrics recorder: counters, gauges and histograms by name and
// labels, all in one registry, rendered as Prometheus text. Names are
// zarndb_<area>_<what>; label values come from bounded sets only (route
// patterns, result kinds), never from request paths.
//
// Histograms are exported as summaries with the quantiles 0, 0.5, 0.9, 0.95,
// 0.99, 0.999 and 1, where 0 and 1 are the exact minimum and maximum ever
// observed and the quantiles in between are taken over the most recent 1,024
// observations of the series (recording is one short critical section).
//
// Every handle stays valid for the life of the process and may be used from
// any thread; hot paths keep the handle instead of looking it up again.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace prometheus {
class Registry;
class Summary;
class Counter;
class Gauge;
}  // namespace prometheus

namespace zarndb::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

struct SummarySeries;  // one histogram series: count, sum, extremes, recent window

class Histogram {
 public:
  explicit Histogram(SummarySeries* series) : series_(series) {}
  void record(double value);

 private:
  SummarySeries* series_;
};

class Counter {
 public:
  explicit Counter(prometheus::Counter* c) : c_(c) {}
  // Negative amounts are ignored: a counter only grows.
  void increment(double amount = 1.0);
  double value() const;

 private:
  prometheus::Counter* c_;
};

class Gauge {
 public:
  explicit Gauge(prometheus::Gauge* g) : g_(g) {}
  void set(double value);
  void increment(double amount = 1.0);
  void decrement(double amount = 1.0);
  double value() const;

 private:
  prometheus::Gauge* g_;
};

// The handle of one named series, created on first use. A name already used by
// a metric of another kind, or an invalid name or label name, yields a working
// handle that is not exported (and a warning), never an exception.
Histogram histogram(std::string_view name, const Labels& labels = {});
Counter counter(std::string_view name, const Labels& labels = {});
Gauge gauge(std::string_view name, const Labels& labels = {});

// Observations recorded so far in a histogram series (0 when it does not exist).
std::uint64_t sample_count(std::string_view name, const Labels& labels = {});
// The value of a counter series (0 when it does not exist).
double counter_value(std::string_view name, const Labels& labels = {});

// The one registry the exporter renders. Metrics registered here directly are
// rendered too (their summaries with the library's own quantile 0 and 1).
prometheus::Registry& registry();

// Everything in registry() in the Prometheus text exposition format (0.0.4).
std::string render();

// The process-wide recorder handle the application state holds and the
// metrics endpoint renders. The first call installs it; later calls share it.
class Recorder {
 public:
  std::string render() const { return metrics::render(); }
};
std::shared_ptr<const Recorder> install_prometheus_recorder();

}  // namespace zarndb::metrics
