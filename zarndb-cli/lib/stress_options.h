#pragma once
// The stress command's option texts read into values, and its report.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zarndb::cli {

enum class StressOperation { Write = 0, Read = 1, Mixed = 2 };

std::string_view stress_operation_name(StressOperation op);

// "30s", "1.5m", "2h" (blanks around and letter case do not matter).
std::expected<std::chrono::nanoseconds, std::string> parse_duration(std::string_view text);
// "512b", "1kb", "1.5mb", "1gb"; kb/mb/gb are binary units.
std::expected<std::uint64_t, std::string> parse_file_size(std::string_view text);
std::expected<StressOperation, std::string> parse_stress_operation(std::string_view text);

struct StressSample {
  std::chrono::nanoseconds latency{0};
  bool success = false;
  StressOperation kind = StressOperation::Write;  // Write or Read
};

// The report printed after the run.
std::string stress_results_text(std::string_view target, std::chrono::nanoseconds elapsed, std::uint64_t concurrency,
                                StressOperation operation, std::uint64_t file_size,
                                const std::vector<StressSample>& samples);

}  // namespace zarndb::cli
