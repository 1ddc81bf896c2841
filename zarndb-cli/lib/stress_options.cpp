/*
 * Turns the text options of a stress run into typed values and formats the samples of a finished
 * run as a printable report. The three parsers first trim and lower-case their input, then return
 * either a value or the complete error text, so messages quote the normalised text and not what
 * was typed. Numbers with a fraction go through one strict floating-point reader, while plain byte
 * counts are read as integers. The report is built purely from its arguments, and nothing here
 * keeps state between calls.
 */
#include "zarndb-cli/lib/stress_options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "zarndb-cli/lib/byte_size.h"

namespace zarndb::cli {

namespace {

// Blanks inside the text stay, so "1 0s" later fails as a number. The casts to unsigned char are
// needed because the character functions are undefined for negative char values.
std::string stripped_lower(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A whole decimal floating-point text (sign, digits, fraction, exponent).
std::optional<double> parse_double(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  // from_chars accepts no leading plus, so it is removed by hand. The second sign check keeps
  // "+-5" from being read as -5.
  if (body.front() == '+') {
    body.remove_prefix(1);
    if (body.empty() || body.front() == '-' || body.front() == '+') return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // Trailing characters and out-of-range values such as "1e999" are refused. "inf" and "nan" do
  // get through, so callers must test for them.
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return value;
}

// The shortest plain decimal that reads back as `v` (no exponent).
std::string plain(double v) {
  // Negative zero also compares equal to 0 and is printed without its sign.
  if (v == 0) return "0";
  char buf[512];
  // Adds decimals until the text reads back as the same double: -0.5 first gives "-0", which
  // differs, then "-0.5", which is returned.
  for (int digits = 0; digits <= 340; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    if (std::strtod(buf, nullptr) == v) return buf;
  }
  return buf;
}

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

}  // namespace

std::string_view stress_operation_name(StressOperation op) {
  switch (op) {
    case StressOperation::Write: return "write";
    case StressOperation::Read: return "read";
    case StressOperation::Mixed: return "mixed";
  }
  // Reached only by a value outside the enumerators.
  return "mixed";
}

std::expected<std::chrono::nanoseconds, std::string> parse_duration(std::string_view raw) {
  const std::string text = stripped_lower(raw);
  if (text.empty()) return std::unexpected("duration string is empty");
  double factor = 0;
  std::string_view unit;
  // Only the last letter picks the unit: "10ms" is taken as seconds with the number "10m", which
  // then fails to parse.
  switch (text.back()) {
    case 'h': factor = 3600; unit = "hours"; break;
    case 'm': factor = 60; unit = "minutes"; break;
    case 's': factor = 1; unit = "seconds"; break;
    default:
      return std::unexpected("invalid duration format: '" + text +
                             "'. Expected a suffix of 's', 'm', or 'h' (e.g., '30s', '5m', '1h')");
  }
  const std::string number = text.substr(0, text.size() - 1);
  auto value = parse_double(number);
  if (!value) return std::unexpected("invalid " + std::string(unit) + " value: '" + number + "'");
  // NaN compares false with <= 0, so without this test it would be reported as too long.
  if (std::isnan(*value)) return std::unexpected("invalid " + std::string(unit) + " value: '" + number + "'");
  if (*value <= 0) return std::unexpected("duration must be positive, got: " + plain(*value));
  // "1.5m" gives 1.5 * 60 * 1e9 = 90000000000 nanoseconds. The limit below, which "8760h" just
  // meets, also keeps the rounded value well inside 64 bits.
  const double ns = *value * factor * 1e9;
  // A year of load is more than anyone means; beyond it the deadline could not be kept.
  if (!std::isfinite(ns) || ns > 365.0 * 86400 * 1e9) return std::unexpected("duration is too long: " + text);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(ns)));
}

std::expected<std::uint64_t, std::string> parse_file_size(std::string_view raw) {
  const std::string text = stripped_lower(raw);
  if (text.empty()) return std::unexpected("file size string is empty");
  struct Unit {
    std::string_view suffix, name;
    double factor;
  };
  static constexpr Unit kUnits[] = {{"mb", "megabytes", 1048576.0}, {"kb", "kilobytes", 1024.0},
                                    {"gb", "gigabytes", 1073741824.0}};
  // These suffixes must be tried before the plain 'b' below, since "10kb" ends in 'b' too. Their
  // order among themselves does not matter.
  for (const Unit& u : kUnits) {
    if (text.size() < 2 || !text.ends_with(u.suffix)) continue;
    const std::string number = text.substr(0, text.size() - 2);
    auto value = parse_double(number);
    if (!value || std::isnan(*value)) return std::unexpected("invalid " + std::string(u.name) + " value: '" + number + "'");
    if (*value <= 0) return std::unexpected("file size must be positive, got: " + plain(*value) + std::string(u.suffix));
    const double bytes = *value * u.factor;
    // The bound is 2^64, the first value that does not fit; converting such a double to the
    // integer type would be undefined.
    if (!std::isfinite(bytes) || bytes >= 18446744073709551616.0) return std::unexpected("file size is too large: " + text);
    // The fraction of a byte is cut off: "0.3kb" is 307.2 and gives 307.
    return static_cast<std::uint64_t>(bytes);
  }
  if (text.ends_with('b')) {
    std::string_view number(text.data(), text.size() - 1);
    // The sign is dropped for parsing only, so the error message can still show the number with
    // it.
    std::string_view digits = number.starts_with('+') ? number.substr(1) : number;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The emptiness test comes first because front() needs at least one character. "1.5b" fails
    // here since parsing stops at the point, and a count above 64 bits fails through ec.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '+' ||
        digits.front() == '-')
      return std::unexpected("invalid bytes value: '" + std::string(number) + "'");
    if (n == 0) return std::unexpected("file size must be positive");
    return n;
  }
  return std::unexpected("invalid file size format: '" + text +
                         "'. Expected a suffix of 'b', 'kb', 'mb', or 'gb' (e.g., '512b', '1kb', '10mb')");
}

std::expected<StressOperation, std::string> parse_stress_operation(std::string_view raw) {
  const std::string text = stripped_lower(raw);
  if (text == "write") return StressOperation::Write;
  if (text == "read") return StressOperation::Read;
  if (text == "mixed") return StressOperation::Mixed;
  return std::unexpected("invalid operation type: '" + text + "'. Expected 'write', 'read', or 'mixed'");
}

std::string stress_results_text(std::string_view target, std::chrono::nanoseconds elapsed, std::uint64_t concurrency,
                                StressOperation operation, std::uint64_t file_size,
                                const std::vector<StressSample>& samples) {
  std::string separator;
  // The bar character takes several bytes in UTF-8, so it is appended as a string and cannot be
  // repeated as a single char.
  for (int i = 0; i < 51; ++i) separator += "\u2550";
  separator += '\n';
  const double T = static_cast<double>(elapsed.count()) / 1e9;
  // A run with no elapsed time shows 0.0 instead of dividing by zero.
  auto per_second = [&](std::size_t n) { return fixed(T > 0 ? static_cast<double>(n) / T : 0.0, 1); };
  std::size_t errors = 0, writes = 0, reads = 0;
  std::vector<std::chrono::nanoseconds> write_ok, read_ok;
  for (const StressSample& s : samples) {
    if (!s.success) ++errors;
    // Any kind other than Write is counted as a read.
    const bool write = s.kind == StressOperation::Write;
    ++(write ? writes : reads);
    // Failed operations count towards totals and throughput, but their latencies stay out of the
    // percentiles.
    if (s.success) (write ? write_ok : read_ok).push_back(s.latency);
  }
  // Sorts the caller's vector in place and needs at least one entry, because size() - 1 would wrap
  // around on an empty one. Both callers check this first.
  auto percentiles = [&](std::vector<std::chrono::nanoseconds>& l) {
    std::sort(l.begin(), l.end());
    std::string out;
    for (auto [label, p] : {std::pair{"p50", 0.50}, std::pair{"p95", 0.95}, std::pair{"p99", 0.99}}) {
      // With 10 latencies p50 takes index 5, the sixth smallest, while p95 and p99 both take index
      // 9, the largest.
      const std::size_t i = std::min(static_cast<std::size_t>(std::floor(p * static_cast<double>(l.size()))), l.size() - 1);
      out += "    " + std::string(label) + ":  " + fixed(static_cast<double>(l[i].count()) / 1e6, 1) + "ms\n";
    }
    return out;
  };
  std::string out = "\n" + separator + "  ZarnDB Stress Test Results\n" + separator;
  out += "  Target:       " + std::string(target) + "\n";
  out += "  Duration:     " + fixed(T, 1) + "s\n";
  out += "  Concurrency:  " + std::to_string(concurrency) + "\n";
  out += "  Operation:    " + std::string(stress_operation_name(operation)) + "\n";
  out += "  File Size:    " + format_byte_size(file_size) + "\n\n";
  out += "  Total Operations:   " + std::to_string(samples.size()) + "\n";
  out += "  Throughput:         " + per_second(samples.size()) + " ops/sec\n";
  // A kind with no samples gets no section. If all its operations failed, the count and throughput
  // appear without latency lines.
  if (writes > 0) {
    out += "\n  Write Operations:   " + std::to_string(writes) + "\n";
    out += "  Write Throughput:   " + per_second(writes) + " ops/sec\n";
    if (!write_ok.empty()) out += "  Write Latency:\n" + percentiles(write_ok);
  }
  if (reads > 0) {
    out += "\n  Read Operations:    " + std::to_string(reads) + "\n";
    out += "  Read Throughput:    " + per_second(reads) + " ops/sec\n";
    if (!read_ok.empty()) out += "  Read Latency:\n" + percentiles(read_ok);
  }
  // No samples gives 0% and not the NaN of 0/0; 3 errors in 400 samples give 0.75%.
  const double pct = samples.empty() ? 0.0 : static_cast<double>(errors) / static_cast<double>(samples.size()) * 100.0;
  out += "\n  Errors:  " + std::to_string(errors) + " (" + fixed(pct, 2) + "%)\n";
  out += separator;
  return out;
}

}  // namespace zarndb::cli
