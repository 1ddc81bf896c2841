#pragma once
// Structured logging: a level, a target ("zarndb::engine::storage_engine"), a
// message and named fields. A thin layer over spdlog. Nothing is written until
// init_logging installs the output (once per process, by the commands that
// log); before that, events are discarded (tests still see them in a Capture).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zarndb::logging {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string name;
  std::string value;
  bool quoted = false;  // a text value, as opposed to a number or a bool
};

inline Field field(std::string_view name, std::string_view v) { return {std::string(name), std::string(v), true}; }
inline Field field(std::string_view name, const char* v) { return field(name, std::string_view(v)); }
inline Field field(std::string_view name, const std::string& v) { return field(name, std::string_view(v)); }
inline Field field(std::string_view name, bool v) { return {std::string(name), v ? "true" : "false", false}; }
template <class T>
  requires std::is_arithmetic_v<T>
Field field(std::string_view name, T v) {
  return {std::string(name), std::to_string(v), false};
}

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The value of a field, or empty when absent.
  std::string get(std::string_view name) const;
};

// Whether a record of this level and target would be written (or captured).
bool enabled(Level level, std::string_view target);
void log(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {},
         std::source_location where = std::source_location::current());

inline void trace(std::string_view t, std::string_view m, std::vector<Field> f = {},
                  std::source_location w = std::source_location::current()) {
  log(Level::Trace, t, m, std::move(f), w);
}
inline void debug(std::string_view t, std::string_view m, std::vector<Field> f = {},
                  std::source_location w = std::source_location::current()) {
  log(Level::Debug, t, m, std::move(f), w);
}
inline void info(std::string_view t, std::string_view m, std::vector<Field> f = {},
                 std::source_location w = std::source_location::current()) {
  log(Level::Info, t, m, std::move(f), w);
}
inline void warn(std::string_view t, std::string_view m, std::vector<Field> f = {},
                 std::source_location w = std::source_location::current()) {
  log(Level::Warn, t, m, std::move(f), w);
}
inline void error(std::string_view t, std::string_view m, std::vector<Field> f = {},
                  std::source_location w = std::source_location::current()) {
  log(Level::Error, t, m, std::move(f), w);
}

// Which events pass: comma-separated directives, each a level ("info"), a
// target prefix ("zarndb", all levels) or both ("zarndb::engine=debug"). The
// longest matching target prefix decides; otherwise the last bare level; with
// neither, nothing passes. Levels: off, error, warn, info, debug, trace.
class Filter {
 public:
  // Any directive that does not parse makes the whole text invalid.
  [[nodiscard]] static std::optional<Filter> parse_strict(std::string_view text);
  // Directives that do not parse are dropped and listed in `rejected`.
  [[nodiscard]] static Filter parse_lenient(std::string_view text, std::vector<std::string>* rejected = nullptr);

  [[nodiscard]] bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    int level;  // Level as a number; above Error means off
  };
  int default_level_ = kOff;
  std::vector<Directive> directives_;
  static constexpr int kOff = 5;
};

// Replaces the filter from a directive list such as "info,zarndb::engine=debug"
// (leniently; before init_logging it decides only what init would keep).
void set_filter(std::string_view directives);

// How events are written: multi-line text (an empty line after each event),
// one line of text per event, or one JSON object per line.
enum class LogFormat { Pretty, Compact, Json };

struct LogConfig {
  std::string filter = "info";  // used when ZARNDB_LOG gives no usable filter
  LogFormat format = LogFormat::Pretty;
  bool show_target = true;
  bool show_thread_info = false;      // thread name and id
  bool show_source_location = false;  // file and line
};

[[nodiscard]] LogConfig default_log_config();

// "json" gives Json and "compact" Compact (exactly, case-sensitive); every
// other text, "pretty" included, gives Pretty.
[[nodiscard]] LogFormat log_format_from_name(std::string_view name);

// The filter init_logging installs: ZARNDB_LOG when it is valid UTF-8 and
// every directive in it parses (an empty value passes nothing), else
// config.filter read leniently, with a notice on standard error for each
// directive dropped.
[[nodiscard]] Filter filter_from_env(const LogConfig& config);

// Whether text output is coloured: unless NO_COLOR is set to a non-empty,
// valid UTF-8 value. JSON is never coloured.
[[nodiscard]] bool color_from_env();

// What an event shows besides its record.
struct EventContext {
  std::chrono::system_clock::time_point time;
  std::string thread_name;
  std::uint64_t thread_id = 0;
  std::string_view file;
  std::uint32_t line = 0;
};

// One event as written, line end(s) included.
[[nodiscard]] std::string format_event(const Record& record, const EventContext& context, const LogConfig& config,
                                       bool color);

// Installs the output to standard output for the life of the process, with
// filter_from_env and color_from_env. Warnings and errors are flushed at
// once, other events within a twentieth of a second, at exit and when a
// fatal signal (abort() too) ends the process. Call once, before the first
// event that should appear; a second call is a program error and aborts the
// process ("failed to set global default subscriber").
void init_logging(const LogConfig& config);

// Collects every record logged while it lives (all levels, whatever the filter),
// for tests. One at a time.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Record> records() const;
  bool contains(std::string_view message) const;
  std::size_t count(std::string_view message) const;
  void clear();
};

}  // namespace zarndb::logging
