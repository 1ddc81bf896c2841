#pragma once
// The process's metrics recorder. Histograms are recorded here by name and
// exported by the server (as summaries, see the metrics endpoint). Names are
// zarndb_<area>_<what>; label values come from bounded sets only.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace prometheus {
class Registry;
class Summary;
}  // namespace prometheus

namespace zarndb::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

class Histogram {
 public:
  explicit Histogram(prometheus::Summary* s) : s_(s) {}
  void record(double value);

 private:
  prometheus::Summary* s_;
};

// The handle of one named series (created on first use; cheap to call again,
// but hot paths keep the reference: it stays valid for the process's life).
Histogram histogram(std::string_view name, const Labels& labels = {});

// Observations recorded so far in a series (0 when it does not exist); tests.
std::uint64_t sample_count(std::string_view name, const Labels& labels = {});

// The one registry the exporter renders.
prometheus::Registry& registry();

}  // namespace zarndb::metrics
