// Diagnostic switches, the duration form and the phase memory profile.

#include "zarndb-lib/engine/versions/mem_profile.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "zarndb-lib/engine/fuzzy/utf8.h"

namespace zarndb::versions {

namespace {


// The variable's value when present and valid UTF-8.
std::optional<std::string_view> env_value(std::string_view name) {
  // The temporary string supplies the terminating NUL that getenv needs and a string_view does not
  // promise. The result views the environment's own storage, so it must be used before the
  // variable is changed.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  std::string_view value(v);
  if (!fuzzy::is_valid_utf8(value)) return std::nullopt;
  return value;
}

// "<integer>[.<remainder without trailing zeros>]<unit>"
std::string with_fraction(std::uint64_t whole, std::uint64_t rem, int digits, std::string_view unit) {
  if (rem == 0) return fmt::format("{}{}", whole, unit);
  // Zero-padding keeps the place value: 12034000 ns gives whole 12 and rem 34000, padded to
  // "034000" and trimmed to "034", hence "12.034ms". Unpadded it would read 12.34ms.
  std::string frac = fmt::format("{:0{}}", rem, digits);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}{}", whole, frac, unit);
}

}  // namespace

bool gc_timing_enabled() { return env_value(kGcTimingVar).has_value(); }
bool gc_debug_system_enabled() { return env_value(kGcDebugSystemVar).has_value(); }
bool gc_mem_profile_enabled() {
  auto v = env_value(kGcMemProfileVar);
  return v.has_value() && !v->empty();
}

std::string format_duration(std::chrono::nanoseconds d) {
  // Clamped before the cast, because a negative count would become a huge unsigned number.
  const std::uint64_t ns = d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count());
  constexpr std::uint64_t kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs;
  if (ns >= kS) return with_fraction(ns / kS, ns % kS, 9, "s");
  if (ns >= kMs) return with_fraction(ns / kMs, ns % kMs, 6, "ms");
  if (ns >= kUs) return with_fraction(ns / kUs, ns % kUs, 3, "µs");
  return fmt::format("{}ns", ns);
}

void diagnostic_line(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

std::uint64_t resident_set_kib() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size_pages = 0, resident_pages = 0;
  if (!(statm >> size_pages >> resident_pages)) return 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return 0;
  // Both statm fields count pages; 2560 resident pages of 4096 bytes give 10240 KiB.
  return resident_pages * static_cast<std::uint64_t>(page) / 1024;
}

// Lives on the heap because the sampler thread keeps a reference to it: moving a MemProfile moves
// the pointer and leaves this address unchanged.
struct MemProfile::State {
  std::string label;
  std::chrono::steady_clock::time_point start;
  std::uint64_t baseline_kib = 0;
  std::atomic<std::uint64_t> peak_kib{0};
  std::mutex mu;
  std::condition_variable wake;
  bool stop = false;  // guarded by mu
  std::thread sampler;
  bool finished = false;
};

MemProfile::MemProfile(std::string label, std::chrono::milliseconds interval) {
  try {
    state_ = std::make_unique<State>();
  } catch (...) {
    return;  // a profile that cannot be set up is simply absent
  }
  State& s = *state_;
  s.label = std::move(label);
  s.start = std::chrono::steady_clock::now();
  if (!gc_mem_profile_enabled()) return;
  s.baseline_kib = resident_set_kib();
  // A zero or negative interval would make the wait return at once and the sampler spin.
  const auto period = std::max(interval, std::chrono::milliseconds(1));
  try {
    s.sampler = std::thread([&s, period] {
      // Thread names are at most 15 bytes on this platform.
      std::string name = "rss-sampler-" + s.label;
      if (name.size() > 15) name.resize(15);
      pthread_setname_np(pthread_self(), name.c_str());
      std::unique_lock lock(s.mu);
      while (!s.stop) {
        const std::uint64_t sample = resident_set_kib();
        std::uint64_t seen = s.peak_kib.load(std::memory_order_relaxed);
        // Raises the peak and never lowers it; a failed exchange reloads `seen`, so the comparison
        // is repeated against the current value.
        while (sample > seen && !s.peak_kib.compare_exchange_weak(seen, sample, std::memory_order_relaxed)) {
        }
        // The wait releases mu, which is held while a sample is taken, so finish() can set stop
        // between samples and end the pause early.
        s.wake.wait_for(lock, period, [&s] { return s.stop; });
      }
    });
  } catch (...) {
    // Without a sampler the profile still reports the baseline and the time.
  }
}

MemProfile::~MemProfile() { finish(); }

MemProfile::MemProfile(MemProfile&&) noexcept = default;

// The old phase is finished first, since destroying a State whose thread is still joinable would
// terminate the process. The source is left with a null state, which finish() ignores.
MemProfile& MemProfile::operator=(MemProfile&& other) noexcept {
  if (this != &other) {
    finish();
    state_ = std::move(other.state_);
  }
  return *this;
}

bool MemProfile::sampling() const { return state_ && state_->sampler.joinable(); }

void MemProfile::finish() {
  if (!state_ || state_->finished) return;
  State& s = *state_;
  s.finished = true;
  if (s.sampler.joinable()) {
    {
      // Setting stop under mu keeps the wake-up from falling between the sampler's check of stop
      // and its wait, which would delay the join by a full period.
      std::lock_guard lock(s.mu);
      s.stop = true;
    }
    s.wake.notify_all();
    s.sampler.join();
  }
  if (!gc_mem_profile_enabled()) return;
  try {
    const auto elapsed = std::chrono::steady_clock::now() - s.start;
    // The peak is still 0 if stop was set before the first sample, so the baseline serves as its
    // lower bound.
    const std::uint64_t peak = std::max(s.peak_kib.load(std::memory_order_relaxed), s.baseline_kib);
    diagnostic_line(fmt::format("[gc-mem] {}: baseline_rss={} MB peak_rss={} MB end_rss=0 MB delta_hwm=0 MB elapsed={}",
                                s.label, s.baseline_kib / 1024, peak / 1024,
                                format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))));
  } catch (...) {
    // A diagnostic line is never worth failing the phase for.
  }
}

}  // namespace zarndb::versions
