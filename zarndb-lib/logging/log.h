#pragma once
// Structured logging: a level, a target ("zarndb::engine::storage_engine"), a
// message and named fields. A thin layer over spdlog; the output format and the
// ZARNDB_LOG filter are set once at start-up.

#include <cstdint>
#include <functional>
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

// Whether a record of this level and target passes the current filter.
bool enabled(Level level, std::string_view target);
void log(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

inline void trace(std::string_view t, std::string_view m, std::vector<Field> f = {}) { log(Level::Trace, t, m, std::move(f)); }
inline void debug(std::string_view t, std::string_view m, std::vector<Field> f = {}) { log(Level::Debug, t, m, std::move(f)); }
inline void info(std::string_view t, std::string_view m, std::vector<Field> f = {}) { log(Level::Info, t, m, std::move(f)); }
inline void warn(std::string_view t, std::string_view m, std::vector<Field> f = {}) { log(Level::Warn, t, m, std::move(f)); }
inline void error(std::string_view t, std::string_view m, std::vector<Field> f = {}) { log(Level::Error, t, m, std::move(f)); }

// Sets the filter from a directive list such as "info,zarndb::engine=debug".
void set_filter(std::string_view directives);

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
