/*
 * Hands out counters, gauges and histograms by name and labels and renders them as one Prometheus
 * text. A lookup locks State, finds or registers the family, and returns a small handle around a
 * raw pointer; updates through that handle no longer touch State's lock. Counters and gauges live
 * in the prometheus registry, while histogram observations go into SummarySeries objects owned by
 * State. A registration that throws ends in a warning and a shared orphan object. Rendering locks
 * State, writes what the registry collects, then adds the histogram series, locking each one
 * briefly.
 */
#include "zarndb-lib/metrics/metrics.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>

#include "zarndb-lib/logging/log.h"

namespace zarndb::metrics {

// prometheus-cpp's summaries keep five time-windowed quantile sketches per
// series and cost microseconds per observation (the HTTP layer records one per
// request), so histograms keep their own: exact count, sum and extremes, and
// the last kWindow observations for the quantiles in between.
struct SummarySeries {
  static constexpr std::size_t kWindow = 1024;
  mutable std::mutex mu;
  std::uint64_t count = 0;
  double sum = 0;
  // The infinities let the first number win both comparisons in record: 5 is below +infinity and
  // above -infinity, so it becomes min and max at once.
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  // Tells whether min and max hold an observed number. Until it is set, append_own_summary shows
  // both as NaN instead of the starting infinities.
  bool any = false;
  std::array<double, kWindow> window{};
  std::size_t next = 0;  // ring position

  void record(double v) {
    std::lock_guard lock(mu);
    ++count;
    sum += v;
    if (std::isnan(v)) return;
    if (v < min) min = v;
    if (v > max) max = v;
    any = true;
    // Slot 1023 is followed by slot 0, so the 1,025th number stored overwrites the first. The
    // slots are therefore not in order of age once the ring has wrapped, which the quantiles do
    // not mind because they sort a copy.
    window[next] = v;
    next = (next + 1) % kWindow;
  }
};

namespace {

constexpr std::string_view kLogTarget = "zarndb::metrics";

using LabelMap = std::map<std::string, std::string>;

// The prometheus family only reserves the name (clashes with counters and
// gauges are refused there); the series are ours.
struct SummaryFamily {
  // Owned by the registry, not by this struct. histogram() adds a library summary to it just to
  // have the labels checked, and removes it again.
  prometheus::Family<prometheus::Summary>* family = nullptr;
  // Histogram handles keep the raw address of a series, so an entry must stay here once a handle
  // to it has been given out.
  std::map<LabelMap, std::unique_ptr<SummarySeries>> series;
};

struct State {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  // Where both locks are held, as in render, this one is taken before a series' own mutex.
  // Recording takes the series' mutex alone, so the order cannot be reversed there.
  std::mutex mu;  // guards the three maps below
  // std::less<> lets find take a string_view directly; a std::string is built only when a new name
  // is inserted.
  std::map<std::string, SummaryFamily, std::less<>> summaries;
  std::map<std::string, prometheus::Family<prometheus::Counter>*, std::less<>> counters;
  std::map<std::string, prometheus::Family<prometheus::Gauge>*, std::less<>> gauges;
};

State& state() {
  static State* s = new State();  // never destroyed: handles outlive static teardown
  return *s;
}

// The library estimates quantile 0 and 1 (and an error bound of 0 is
// degenerate for them), so those two are kept exactly beside it and rendered
// here instead.
const prometheus::Summary::Quantiles& estimated_quantiles() {
  // Each pair is a quantile and its allowed rank error: {0.5, 0.01} accepts a value ranked between
  // 0.49 and 0.51. These settings serve only the label check in histogram(); the exported figures
  // come from SummarySeries.
  static const prometheus::Summary::Quantiles q{
      {0.5, 0.01}, {0.9, 0.01}, {0.95, 0.005}, {0.99, 0.001}, {0.999, 0.0001}};
  return q;
}

// The map sorts by label name and holds each name once, so {a=1, b=2} and {b=2, a=1} lead to the
// same series.
LabelMap to_map(const Labels& labels) { return LabelMap(labels.begin(), labels.end()); }

// Stand-ins for series that could not be registered: they work, but nothing
// exports them.
SummarySeries& orphan_series() {
  // Shared by all histogram requests that fail, so their observations mix here. It is never freed,
  // because handles keep pointing at it.
  static auto* e = new SummarySeries();
  return *e;
}
prometheus::Counter& orphan_counter() {
  static auto* c = new prometheus::Counter();
  return *c;
}
prometheus::Gauge& orphan_gauge() {
  static auto* g = new prometheus::Gauge();
  return *g;
}

// Called from catch blocks while State's mutex is still held. That mutex is not recursive, so
// nothing reached from here may look up a metric by name.
void warn_unregistered(std::string_view kind, std::string_view name, const std::exception& e) {
  logging::warn(kLogTarget, "Metric series not exported",
                {logging::field("kind", kind), logging::field("name", name), logging::field("error", e.what())});
}

// Finds the family of a counter or gauge name, registering it on first use with the name doubling
// as help text. The caller must hold State's mutex, since the map may grow.
template <class T, class Builder>
prometheus::Family<T>& family_of(std::map<std::string, prometheus::Family<T>*, std::less<>>& families,
                                 std::string_view name, Builder build) {
  auto it = families.find(name);
  if (it == families.end()) {
    // Register throws when the name is invalid or belongs to another kind. The map is filled only
    // afterwards, so a failed name leaves no entry and the next request tries again.
    auto& family = build().Name(std::string(name)).Help(std::string(name)).Register(*state().registry);
    it = families.emplace(std::string(name), &family).first;
  }
  return *it->second;
}

// --- text rendering ---

std::string format_value(double v) {
  // Prometheus spells these values NaN, +Inf and -Inf, whereas fmt would print nan, inf and -inf.
  // Finite numbers get fmt's shortest text that reads back as the same double.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// Label values stand between double quotes and need them escaped; help text does not, so it passes
// false for `quotes`. A line break must become two characters in both, or it would end the line
// early.
void append_escaped(std::string& out, std::string_view s, bool quotes) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quotes && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// Writes the label block, with the extra pair (quantile or le) last. The extra value is not
// escaped, so callers may pass only plain text such as a formatted number. With no labels and no
// extra pair even the braces are left out.
void append_labels(std::string& out, const std::vector<prometheus::ClientMetric::Label>& labels,
                   std::string_view extra_name = {}, std::string_view extra_value = {}) {
  if (labels.empty() && extra_name.empty()) return;
  out += '{';
  bool first = true;
  for (const auto& l : labels) {
    if (!first) out += ',';
    first = false;
    out += l.name;
    out += "=\"";
    append_escaped(out, l.value, true);
    out += '"';
  }
  if (!extra_name.empty()) {
    if (!first) out += ',';
    out += extra_name;
    out += "=\"";
    out += extra_value;
    out += '"';
  }
  out += '}';
}

// One output line: name "m", suffix "_sum", label k=v and value 0.5 give m_sum{k="v"} 0.5 and a
// line break.
void append_sample(std::string& out, std::string_view name, std::string_view suffix,
                   const std::vector<prometheus::ClientMetric::Label>& labels, double value,
                   std::string_view extra_name = {}, std::string_view extra_value = {}) {
  out += name;
  out += suffix;
  append_labels(out, labels, extra_name, extra_value);
  out += ' ';
  out += format_value(value);
  out += '\n';
}

std::string_view type_name(prometheus::MetricType t) {
  switch (t) {
    case prometheus::MetricType::Counter:
      return "counter";
    case prometheus::MetricType::Gauge:
      return "gauge";
    case prometheus::MetricType::Summary:
      return "summary";
    case prometheus::MetricType::Histogram:
      return "histogram";
    case prometheus::MetricType::Untyped:
      break;
  }
  return "untyped";
}

std::vector<prometheus::ClientMetric::Label> labels_of(const LabelMap& l) {
  std::vector<prometheus::ClientMetric::Label> out;
  for (const auto& [k, v] : l) out.push_back(prometheus::ClientMetric::Label{k, v});
  return out;
}

// One of our series: quantile 0 and 1 exact, the others over the window.
void append_own_summary(std::string& out, const std::string& name,
                        const std::vector<prometheus::ClientMetric::Label>& labels, const SummarySeries& series) {
  // Shown for the extremes when no number has been observed, and for the inner quantiles when
  // there is nothing to sort.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> recent;
  std::uint64_t count = 0;
  double sum = 0, min = nan, max = nan;
  {
    // Only the copying happens under the series' lock; sorting and formatting come after it, so a
    // thread that records waits no longer than the copy takes.
    std::lock_guard lock(series.mu);
    count = series.count;
    sum = series.sum;
    if (series.any) {
      min = series.min;
      max = series.max;
    }
    const std::size_t held = std::min<std::uint64_t>(series.count, SummarySeries::kWindow);
    recent.assign(series.window.begin(), series.window.begin() + static_cast<std::ptrdiff_t>(held));
  }
  std::erase_if(recent, [](double v) { return std::isnan(v); });
  std::sort(recent.begin(), recent.end());
  auto quantile = [&](double q) {
    if (recent.empty()) return nan;
    // Picks the element at floor(q * n), capped at the last index. With 10 values, 0.5 gives index
    // 5, the sixth smallest, and 0.999 gives 9.99 and so index 9, the largest.
    const std::size_t i = std::min(recent.size() - 1, static_cast<std::size_t>(q * static_cast<double>(recent.size())));
    return recent[i];
  };
  append_sample(out, name, "", labels, min, "quantile", "0");
  // Kept as text so that the label reads exactly as written here, while stod supplies the number
  // for the calculation.
  for (const char* q : {"0.5", "0.9", "0.95", "0.99", "0.999"}) {
    append_sample(out, name, "", labels, quantile(std::stod(q)), "quantile", q);
  }
  append_sample(out, name, "", labels, max, "quantile", "1");
  append_sample(out, name, "_sum", labels, sum);
  append_sample(out, name, "_count", labels, static_cast<double>(count));
}

// A summary registered in the registry by someone else: as the library has it.
void append_summary(std::string& out, const std::string& name, const prometheus::ClientMetric& m) {
  for (const auto& q : m.summary.quantile) {
    append_sample(out, name, "", m.label, q.value, "quantile", format_value(q.quantile));
  }
  append_sample(out, name, "_sum", m.label, m.summary.sample_sum);
  append_sample(out, name, "_count", m.label, static_cast<double>(m.summary.sample_count));
}

void append_histogram(std::string& out, const std::string& name, const prometheus::ClientMetric& m) {
  for (const auto& b : m.histogram.bucket) {
    // The library's counts are already cumulative, so they are written without adding up. The last
    // bucket's bound is infinite and becomes le="+Inf".
    append_sample(out, name, "_bucket", m.label, static_cast<double>(b.cumulative_count), "le",
                  format_value(b.upper_bound));
  }
  append_sample(out, name, "_sum", m.label, m.histogram.sample_sum);
  append_sample(out, name, "_count", m.label, static_cast<double>(m.histogram.sample_count));
}

}  // namespace

// --- handles ---

void Histogram::record(double value) { series_->record(value); }

void Counter::increment(double amount) {
  // The comparison is also false for NaN, which would otherwise spoil the total for good.
  if (amount > 0) c_->Increment(amount);
}
double Counter::value() const { return c_->Value(); }

void Gauge::set(double value) { g_->Set(value); }
void Gauge::increment(double amount) { g_->Increment(amount); }
void Gauge::decrement(double amount) { g_->Decrement(amount); }
double Gauge::value() const { return g_->Value(); }

// Finds or creates a series and wraps its address. State's lock covers the whole lookup, so two
// threads asking for the same new series get the same object.
Histogram histogram(std::string_view name, const Labels& labels) {
  State& s = state();
  std::lock_guard lock(s.mu);
  try {
    auto it = s.summaries.find(name);
    if (it == s.summaries.end()) {
      auto& family = prometheus::BuildSummary().Name(std::string(name)).Help(std::string(name)).Register(*s.registry);
      it = s.summaries.emplace(std::string(name), SummaryFamily{&family, {}}).first;
    }
    // Label names are checked by the library.
    LabelMap l = to_map(labels);
    // operator[] inserts a null entry for an unknown label set; the null is what marks the series
    // as new.
    auto& existing = it->second.series[l];
    if (!existing) {
      try {
        (void)it->second.family->Add(l, estimated_quantiles());
        // The first Add throws on a bad label name. The second finds the summary that the first
        // one made, and Remove drops it, so the registry carries no unused library summary beside
        // our own series.
        it->second.family->Remove(&it->second.family->Add(l, estimated_quantiles()));
      } catch (...) {
        // The null entry has to go before the error travels on, because render dereferences every
        // entry. `existing` refers to the erased entry and must not be used after this.
        it->second.series.erase(l);
        throw;
      }
      existing = std::make_unique<SummarySeries>();
    }
    return Histogram(existing.get());
  } catch (const std::exception& e) {
    warn_unregistered("histogram", name, e);
    return Histogram(&orphan_series());
  }
}

Counter counter(std::string_view name, const Labels& labels) {
  State& s = state();
  std::lock_guard lock(s.mu);
  try {
    auto& family = family_of(s.counters, name, [] { return prometheus::BuildCounter(); });
    // Add returns the metric already present for equal labels, so repeated requests share one
    // counter. It also throws on invalid label names, which leads to the orphan below.
    return Counter(&family.Add(to_map(labels)));
  } catch (const std::exception& e) {
    warn_unregistered("counter", name, e);
    return Counter(&orphan_counter());
  }
}

Gauge gauge(std::string_view name, const Labels& labels) {
  State& s = state();
  std::lock_guard lock(s.mu);
  try {
    auto& family = family_of(s.gauges, name, [] { return prometheus::BuildGauge(); });
    return Gauge(&family.Add(to_map(labels)));
  } catch (const std::exception& e) {
    warn_unregistered("gauge", name, e);
    return Gauge(&orphan_gauge());
  }
}

// Looks up without creating anything. State's lock is released before the series' lock is taken,
// so a busy series does not hold up other lookups; the pointer stays good because created series
// are not erased.
std::uint64_t sample_count(std::string_view name, const Labels& labels) {
  State& s = state();
  const SummarySeries* series = nullptr;
  {
    std::lock_guard lock(s.mu);
    auto it = s.summaries.find(name);
    if (it == s.summaries.end()) return 0;
    auto e = it->second.series.find(to_map(labels));
    if (e == it->second.series.end()) return 0;
    series = e->second.get();
  }
  std::lock_guard lock(series->mu);
  return series->count;
}

double counter_value(std::string_view name, const Labels& labels) {
  State& s = state();
  prometheus::Family<prometheus::Counter>* family = nullptr;
  LabelMap l = to_map(labels);
  {
    std::lock_guard lock(s.mu);
    auto it = s.counters.find(name);
    if (it == s.counters.end()) return 0;
    family = it->second;
  }
  // Add would create a missing series, so Has comes first to keep a mere read from adding one to
  // the export. After that, Add just returns the existing counter.
  if (!family->Has(l)) return 0;
  return family->Add(l).Value();
}

prometheus::Registry& registry() { return *state().registry; }

std::string render() {
  State& s = state();
  // Held across the collection so that a series being created shows up with
  // its extremes; recording never waits for it (only creation does).
  std::lock_guard lock(s.mu);
  const std::vector<prometheus::MetricFamily> families = s.registry->Collect();
  std::string out;
  out.reserve(4096);
  for (const auto& family : families) {
    // Skips the names that histogram() registered, whose figures are in SummarySeries. Summaries
    // registered directly through registry() are not in this map and go on to append_summary.
    if (family.type == prometheus::MetricType::Summary && s.summaries.contains(family.name)) continue;  // below
    out += "# HELP ";
    out += family.name;
    out += ' ';
    append_escaped(out, family.help, false);
    out += "\n# TYPE ";
    out += family.name;
    out += ' ';
    out += type_name(family.type);
    out += '\n';
    for (const auto& m : family.metric) {
      switch (family.type) {
        case prometheus::MetricType::Counter:
          append_sample(out, family.name, "", m.label, m.counter.value);
          break;
        case prometheus::MetricType::Gauge:
          append_sample(out, family.name, "", m.label, m.gauge.value);
          break;
        case prometheus::MetricType::Summary:
          append_summary(out, family.name, m);
          break;
        case prometheus::MetricType::Histogram:
          append_histogram(out, family.name, m);
          break;
        case prometheus::MetricType::Untyped:
          append_sample(out, family.name, "", m.label, m.untyped.value);
          break;
      }
    }
  }
  for (const auto& [name, family] : s.summaries) {
    // The name serves as help text here as well. It needs no escaping, since only names accepted
    // by the library get into this map.
    out += "# HELP " + name + " " + name + "\n# TYPE " + name + " summary\n";
    for (const auto& [labels, series] : family.series) append_own_summary(out, name, labels_of(labels), *series);
  }
  return out;
}

std::shared_ptr<const Recorder> install_prometheus_recorder() {
  // Recorder has no state of its own: its render() reads the global State, so sharing one object
  // just gives every caller the same handle.
  static const std::shared_ptr<const Recorder> recorder = std::make_shared<Recorder>();
  return recorder;
}

}  // namespace zarndb::metrics
