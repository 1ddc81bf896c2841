#pragma once
// Opt-in diagnostics of the long engine operations (garbage collection,
// snapshots, rebuilds). All three switches are environment variables, read
// afresh at every use, and everything they turn on goes to standard error,
// never to the structured log.
//
//   ZARNDB_GC_TIMING        present (any value, empty too): timing lines
//   ZARNDB_GC_DEBUG_SYSTEM  present (any value, empty too): per-entry lines
//   ZARNDB_GC_MEM_PROFILE   present and non-empty: the phase memory profile
//
// A value that is not valid UTF-8 counts as absent.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zarndb::versions {

inline constexpr std::string_view kGcTimingVar = "ZARNDB_GC_TIMING";
inline constexpr std::string_view kGcDebugSystemVar = "ZARNDB_GC_DEBUG_SYSTEM";
inline constexpr std::string_view kGcMemProfileVar = "ZARNDB_GC_MEM_PROFILE";
inline constexpr std::chrono::milliseconds kMemProfileInterval{50};

bool gc_timing_enabled();
bool gc_debug_system_enabled();
bool gc_mem_profile_enabled();

// The one form of every duration in the diagnostic lines: "1.5s", "12.034ms",
// "250µs", "0ns" (largest unit that is at least 1, remainder at full precision
// without trailing zeros). Negative durations print as 0ns.
std::string format_duration(std::chrono::nanoseconds d);

// Writes `line` plus a newline to standard error in one write, so lines of
// concurrent phases do not interleave.
void diagnostic_line(std::string_view line);

// The process's resident set size in KiB, 0 when it cannot be read.
std::uint64_t resident_set_kib();

// Memory profile of one phase. While the switch is on, a sampler thread
// ("rss-sampler-" + label, cut to the 15 bytes a thread name may have) keeps
// the peak resident size; finish() (or the destructor, whichever comes first)
// stops it and prints one line:
//   [gc-mem] {label}: baseline_rss={} MB peak_rss={} MB end_rss=0 MB delta_hwm=0 MB elapsed={}
// Never fails and never affects the profiled operation. Movable, not copyable.
class MemProfile {
 public:
  MemProfile(std::string label, std::chrono::milliseconds interval);
  ~MemProfile();
  MemProfile(MemProfile&&) noexcept;
  MemProfile& operator=(MemProfile&&) noexcept;
  MemProfile(const MemProfile&) = delete;
  MemProfile& operator=(const MemProfile&) = delete;

  // Prints the line at most once; later calls do nothing. The sampler is
  // always stopped and joined, even when the switch was turned off meanwhile.
  void finish();
  // Whether a sampler thread was started (for tests).
  bool sampling() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

[[nodiscard]] inline MemProfile gc_mem_profile(std::string label,
                                               std::chrono::milliseconds interval = kMemProfileInterval) {
  return MemProfile(std::move(label), interval);
}

}  // namespace zarndb::versions
