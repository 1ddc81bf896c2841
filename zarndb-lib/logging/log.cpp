#include "zarndb-lib/logging/log.h"

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace zarndb::logging {

namespace {

struct Directive {
  std::string target;  // empty = default
  Level level;
};

struct State {
  std::shared_mutex mu;
  std::vector<Directive> directives{{"", Level::Info}};
  std::mutex capture_mu;
  std::vector<Record>* capture = nullptr;
  std::atomic<bool> capturing{false};
  std::shared_ptr<spdlog::logger> logger;

  State() {
    logger = spdlog::stderr_color_mt("zarndb");
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %v", spdlog::pattern_time_type::utc);
    logger->set_level(spdlog::level::trace);
    if (const char* env = std::getenv("ZARNDB_LOG"); env && *env) {
      parse(env);
    }
  }

  static bool parse_level(std::string_view s, Level& out) {
    if (s == "trace") out = Level::Trace;
    else if (s == "debug") out = Level::Debug;
    else if (s == "info") out = Level::Info;
    else if (s == "warn") out = Level::Warn;
    else if (s == "error") out = Level::Error;
    else return false;
    return true;
  }

  void parse(std::string_view text) {
    std::vector<Directive> out{{"", Level::Info}};
    while (!text.empty()) {
      auto comma = text.find(',');
      std::string_view part = text.substr(0, comma);
      text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
      if (part.empty()) continue;
      auto eq = part.find('=');
      Level lvl;
      if (eq == std::string_view::npos) {
        if (parse_level(part, lvl)) out[0].level = lvl;
        else out.push_back({std::string(part), Level::Trace});
      } else if (parse_level(part.substr(eq + 1), lvl)) {
        out.push_back({std::string(part.substr(0, eq)), lvl});
      }
    }
    std::unique_lock lock(mu);
    directives = std::move(out);
  }

  Level threshold(std::string_view target) {
    std::shared_lock lock(mu);
    Level lvl = directives[0].level;
    std::size_t best = 0;
    for (const auto& d : directives) {
      if (!d.target.empty() && target.starts_with(d.target) && d.target.size() > best) {
        best = d.target.size();
        lvl = d.level;
      }
    }
    return lvl;
  }
};

State& state() {
  static State s;
  return s;
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

}  // namespace

std::string Record::get(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return f.value;
  return {};
}

bool enabled(Level level, std::string_view target) {
  State& s = state();
  if (s.capturing.load(std::memory_order_relaxed)) return true;
  return level >= s.threshold(target);
}

void log(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  State& s = state();
  if (s.capturing.load(std::memory_order_relaxed)) {
    std::lock_guard lock(s.capture_mu);
    if (s.capture) s.capture->push_back({level, std::string(target), std::string(message), fields});
  }
  if (level < s.threshold(target)) return;
  std::string line = fmt::format("{}: {}", target, message);
  for (const auto& f : fields) {
    if (f.quoted) line += fmt::format(" {}={:?}", f.name, f.value);
    else line += fmt::format(" {}={}", f.name, f.value);
  }
  s.logger->log(to_spd(level), line);
}

void set_filter(std::string_view directives) { state().parse(directives); }

static std::vector<Record> g_captured;

Capture::Capture() {
  State& s = state();
  std::lock_guard lock(s.capture_mu);
  g_captured.clear();
  s.capture = &g_captured;
  s.capturing = true;
}

Capture::~Capture() {
  State& s = state();
  std::lock_guard lock(s.capture_mu);
  s.capture = nullptr;
  s.capturing = false;
  g_captured.clear();
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state().capture_mu);
  return g_captured;
}

bool Capture::contains(std::string_view message) const { return count(message) > 0; }

std::size_t Capture::count(std::string_view message) const {
  std::lock_guard lock(state().capture_mu);
  std::size_t n = 0;
  for (const auto& r : g_captured)
    if (r.message == message) ++n;
  return n;
}

void Capture::clear() {
  std::lock_guard lock(state().capture_mu);
  g_captured.clear();
}

}  // namespace zarndb::logging
