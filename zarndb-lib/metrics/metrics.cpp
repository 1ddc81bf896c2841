#include "zarndb-lib/metrics/metrics.h"

#include <map>
#include <memory>
#include <mutex>

#include <prometheus/registry.h>
#include <prometheus/summary.h>

namespace zarndb::metrics {

namespace {

struct State {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  std::mutex mu;
  std::map<std::string, prometheus::Family<prometheus::Summary>*, std::less<>> families;
};

State& state() {
  static State* s = new State();  // never destroyed: handles outlive static teardown
  return *s;
}

const prometheus::Summary::Quantiles& quantiles() {
  static const prometheus::Summary::Quantiles q{{0.0, 0.0},   {0.5, 0.01},   {0.9, 0.01}, {0.95, 0.005},
                                                {0.99, 0.001}, {0.999, 0.0001}, {1.0, 0.0}};
  return q;
}

prometheus::Summary& series(std::string_view name, const Labels& labels) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.families.find(name);
  if (it == s.families.end()) {
    auto& family = prometheus::BuildSummary().Name(std::string(name)).Help(std::string(name)).Register(*s.registry);
    it = s.families.emplace(std::string(name), &family).first;
  }
  std::map<std::string, std::string> l(labels.begin(), labels.end());
  return it->second->Add(l, quantiles());
}

}  // namespace

void Histogram::record(double value) { s_->Observe(value); }

Histogram histogram(std::string_view name, const Labels& labels) { return Histogram(&series(name, labels)); }

std::uint64_t sample_count(std::string_view name, const Labels& labels) {
  State& s = state();
  prometheus::Family<prometheus::Summary>* family = nullptr;
  {
    std::lock_guard lock(s.mu);
    auto it = s.families.find(name);
    if (it == s.families.end()) return 0;
    family = it->second;
  }
  std::map<std::string, std::string> l(labels.begin(), labels.end());
  if (!family->Has(l)) return 0;
  return family->Add(l, quantiles()).Collect().summary.sample_count;
}

prometheus::Registry& registry() { return *state().registry; }

}  // namespace zarndb::metrics
