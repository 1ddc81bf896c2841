#include "zarndb-lib/metrics/metrics.h"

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

struct SeriesExtremes {
  std::atomic<double> min{std::numeric_limits<double>::infinity()};
  std::atomic<double> max{-std::numeric_limits<double>::infinity()};
  std::atomic<bool> any{false};
};

namespace {

constexpr std::string_view kLogTarget = "zarndb::metrics";

using LabelMap = std::map<std::string, std::string>;

struct SummaryFamily {
  prometheus::Family<prometheus::Summary>* family = nullptr;
  std::map<LabelMap, std::unique_ptr<SeriesExtremes>> extremes;
};

struct State {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  std::mutex mu;  // guards the three maps below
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
  static const prometheus::Summary::Quantiles q{
      {0.5, 0.01}, {0.9, 0.01}, {0.95, 0.005}, {0.99, 0.001}, {0.999, 0.0001}};
  return q;
}

LabelMap to_map(const Labels& labels) { return LabelMap(labels.begin(), labels.end()); }

// Stand-ins for series that could not be registered: they work, but nothing
// exports them.
prometheus::Summary& orphan_summary() {
  static auto* s = new prometheus::Summary(estimated_quantiles());
  return *s;
}
SeriesExtremes& orphan_extremes() {
  static auto* e = new SeriesExtremes();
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

void warn_unregistered(std::string_view kind, std::string_view name, const std::exception& e) {
  logging::warn(kLogTarget, "Metric series not exported",
                {logging::field("kind", kind), logging::field("name", name), logging::field("error", e.what())});
}

template <class T, class Builder>
prometheus::Family<T>& family_of(std::map<std::string, prometheus::Family<T>*, std::less<>>& families,
                                 std::string_view name, Builder build) {
  auto it = families.find(name);
  if (it == families.end()) {
    auto& family = build().Name(std::string(name)).Help(std::string(name)).Register(*state().registry);
    it = families.emplace(std::string(name), &family).first;
  }
  return *it->second;
}

// --- text rendering ---

std::string format_value(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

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

// Exact extremes of a series of ours, or null for a summary registered by
// someone else. Caller holds state().mu.
const SeriesExtremes* find_extremes(const State& s, const std::string& name,
                                    const std::vector<prometheus::ClientMetric::Label>& labels) {
  auto it = s.summaries.find(name);
  if (it == s.summaries.end()) return nullptr;
  LabelMap l;
  for (const auto& label : labels) l.emplace(label.name, label.value);
  auto e = it->second.extremes.find(l);
  return e == it->second.extremes.end() ? nullptr : e->second.get();
}

void append_summary(std::string& out, const std::string& name, const prometheus::ClientMetric& m,
                    const SeriesExtremes* extremes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const bool any = extremes != nullptr && extremes->any.load();
  if (extremes != nullptr) {
    append_sample(out, name, "", m.label, any ? extremes->min.load() : nan, "quantile", "0");
  }
  for (const auto& q : m.summary.quantile) {
    append_sample(out, name, "", m.label, q.value, "quantile", format_value(q.quantile));
  }
  if (extremes != nullptr) {
    append_sample(out, name, "", m.label, any ? extremes->max.load() : nan, "quantile", "1");
  }
  append_sample(out, name, "_sum", m.label, m.summary.sample_sum);
  append_sample(out, name, "_count", m.label, static_cast<double>(m.summary.sample_count));
}

void append_histogram(std::string& out, const std::string& name, const prometheus::ClientMetric& m) {
  for (const auto& b : m.histogram.bucket) {
    append_sample(out, name, "_bucket", m.label, static_cast<double>(b.cumulative_count), "le",
                  format_value(b.upper_bound));
  }
  append_sample(out, name, "_sum", m.label, m.histogram.sample_sum);
  append_sample(out, name, "_count", m.label, static_cast<double>(m.histogram.sample_count));
}

}  // namespace

// --- handles ---

void Histogram::record(double value) {
  if (!std::isnan(value)) {
    double cur = extremes_->min.load(std::memory_order_relaxed);
    while (value < cur && !extremes_->min.compare_exchange_weak(cur, value)) {
    }
    cur = extremes_->max.load(std::memory_order_relaxed);
    while (value > cur && !extremes_->max.compare_exchange_weak(cur, value)) {
    }
    extremes_->any.store(true);
  }
  s_->Observe(value);
}

void Counter::increment(double amount) {
  if (amount > 0) c_->Increment(amount);
}
double Counter::value() const { return c_->Value(); }

void Gauge::set(double value) { g_->Set(value); }
void Gauge::increment(double amount) { g_->Increment(amount); }
void Gauge::decrement(double amount) { g_->Decrement(amount); }
double Gauge::value() const { return g_->Value(); }

Histogram histogram(std::string_view name, const Labels& labels) {
  State& s = state();
  std::lock_guard lock(s.mu);
  try {
    auto it = s.summaries.find(name);
    if (it == s.summaries.end()) {
      auto& family = prometheus::BuildSummary().Name(std::string(name)).Help(std::string(name)).Register(*s.registry);
      it = s.summaries.emplace(std::string(name), SummaryFamily{&family, {}}).first;
    }
    LabelMap l = to_map(labels);
    auto& summary = it->second.family->Add(l, estimated_quantiles());
    auto& extremes = it->second.extremes[l];
    if (!extremes) extremes = std::make_unique<SeriesExtremes>();
    return Histogram(&summary, extremes.get());
  } catch (const std::exception& e) {
    warn_unregistered("histogram", name, e);
    return Histogram(&orphan_summary(), &orphan_extremes());
  }
}

Counter counter(std::string_view name, const Labels& labels) {
  State& s = state();
  std::lock_guard lock(s.mu);
  try {
    auto& family = family_of(s.counters, name, [] { return prometheus::BuildCounter(); });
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

std::uint64_t sample_count(std::string_view name, const Labels& labels) {
  State& s = state();
  prometheus::Family<prometheus::Summary>* family = nullptr;
  LabelMap l = to_map(labels);
  {
    std::lock_guard lock(s.mu);
    auto it = s.summaries.find(name);
    if (it == s.summaries.end() || !it->second.extremes.contains(l)) return 0;
    family = it->second.family;
  }
  // Add returns the existing series for known labels.
  return family->Add(l, estimated_quantiles()).Collect().summary.sample_count;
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
          append_summary(out, family.name, m, find_extremes(s, family.name, m.label));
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
  return out;
}

std::shared_ptr<const Recorder> install_prometheus_recorder() {
  static const std::shared_ptr<const Recorder> recorder = std::make_shared<Recorder>();
  return recorder;
}

}  // namespace zarndb::metrics
