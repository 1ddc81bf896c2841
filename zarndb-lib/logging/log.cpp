/*
 * Filters logged events, turns them into text or JSON and writes them to standard output through
 * spdlog. log() first hands the record to a live Capture, then gives up unless init_logging has
 * installed an Output, then asks the filter, and only then formats and writes the event. One State
 * is shared by all threads: a shared mutex guards the filter, a separate mutex guards the captured
 * records, and the installed flag, set last, publishes the output so that log() reads it without a
 * lock. Written text waits in stdio's buffer until a warning or error, the flusher thread, exit or
 * the fatal-signal handler flushes it.
 */
#include "zarndb-lib/logging/log.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "zarndb-lib/core/utf8.h"

namespace zarndb::logging {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// Matches whole words in any letter case. The cast to unsigned char matters because tolower is
// undefined for negative char values.
std::optional<int> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return static_cast<int>(Level::Trace);
  if (lower == "debug") return static_cast<int>(Level::Debug);
  if (lower == "info") return static_cast<int>(Level::Info);
  if (lower == "warn") return static_cast<int>(Level::Warn);
  if (lower == "error") return static_cast<int>(Level::Error);
  // Error is 4, so off becomes 5, the same number as Filter::kOff. An event passes when its level
  // is at least the threshold, and no level reaches 5.
  if (lower == "off") return static_cast<int>(Level::Error) + 1;
  return std::nullopt;
}

// An '=' is not accepted, nor is a space inside the name or an empty name.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ':' && c != '-' && c != '.') return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string_view level_color(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

// Appends to out, surrounding quotes included. Bytes from 0x20 up are copied as they are, apart
// from the quote and the backslash, so multi-byte UTF-8 text passes through whole.
void json_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Compared as unsigned: where char is signed, a UTF-8 byte such as 0xE2 is negative and
        // would otherwise count as a control character.
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += ch;
    }
  }
  out += '"';
}

// A field that is not text goes out as a bare JSON value only when it is one.
bool json_literal(std::string_view v) {
  if (v == "true" || v == "false") return true;
  std::size_t i = 0;
  if (i < v.size() && v[i] == '-') ++i;
  if (i >= v.size() || !std::isdigit(static_cast<unsigned char>(v[i]))) return false;
  // JSON has no leading zeros: "007" is refused here, while "0" and "0.5" go on.
  if (v[i] == '0' && i + 1 < v.size() && std::isdigit(static_cast<unsigned char>(v[i + 1]))) return false;
  while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
  if (i < v.size() && v[i] == '.') {
    ++i;
    if (i >= v.size() || !std::isdigit(static_cast<unsigned char>(v[i]))) return false;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
  }
  // Anything left over refuses the value, so "12ms", "1e5" and "1.5.2" fail while "-0.5" passes.
  // "nan" and "inf", which std::to_string can give for a double, already failed at the first digit
  // test.
  return i == v.size();
}

// Worked out from the count alone: the C library's broken-down time takes a
// process-wide lock, and every thread that logs would queue on it.
std::string timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = time_point_cast<microseconds>(t);
  // floor rounds towards the past where a plain cast would round towards zero, so the time of day
  // is never negative: one microsecond before the epoch is the previous day at 23:59:59.999999.
  const auto day = floor<days>(us);
  const year_month_day date{day};
  const hh_mm_ss time{floor<seconds>(us - day)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), (us - floor<seconds>(us)).count());
}

struct Output {
  // log() consults the filter in State, which set_filter can change; the one here is the filter
  // init_logging started with.
  std::shared_ptr<spdlog::logger> logger;
  Filter filter;
  LogConfig config;
  bool color = false;
};

struct State {
  std::shared_mutex mu;
  Filter filter = Filter::parse_lenient("info");  // what set_filter sets; init replaces it
  std::atomic<bool> installed{false};
  std::unique_ptr<Output> output;  // set once by init_logging
  // Guards the capture pointer and the records it points to; it is separate from mu, so capturing
  // does not contend with filter checks.
  std::mutex capture_mu;
  std::vector<Record>* capture = nullptr;
  // Lets log() and enabled() skip capture_mu when no Capture lives. It is only a hint: log() tests
  // the pointer again under the lock.
  std::atomic<bool> capturing{false};
};

State& state() {
  // Built on first use, which the language makes thread-safe, so code that logs during static
  // initialisation finds it ready.
  static State s;
  return s;
}

// A logged text as the text formats write it: a control character written
// raw would let a value (a request path, say) end the line and forge the
// next event, so C0 controls, DEL, the C1 controls and the Unicode line and
// paragraph separators are written as escapes. Everything else is kept.
std::string without_controls(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = byte(i);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) {
      out += fmt::format("\\u{{{:04x}}}", byte(i + 1));
      // Skips the second byte, which the escape already covers; the loop's own increment skips the
      // first.
      ++i;
    } else if (c == 0xE2 && i + 2 < text.size() && byte(i + 1) == 0x80 &&
               (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) {
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9, so the last byte tells them apart.
      out += byte(i + 2) == 0xA8 ? "\\u{2028}" : "\\u{2029}";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Events go to standard output's buffer; a write per event cost a busy
// server a system call per request. Warnings and errors are flushed at once,
// everything else within kFlushPeriod by the flusher thread, the rest at exit
// (stdio flushes there) or by the fatal-signal handler below.
constexpr auto kFlushPeriod = std::chrono::milliseconds(50);

struct Flusher {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> dirty{false};  // written since the last flush
};

// Never destroyed: its thread runs on while exit() destroys statics.
Flusher& flusher() {
  static Flusher* f = new Flusher;
  return *f;
}

void note_written() {
  Flusher& f = flusher();
  // If the flag was already set, a flush is still to come and will take this event too, so only
  // the first write after the flag is cleared pays for the lock and the wake-up.
  if (f.dirty.exchange(true, std::memory_order_acq_rel)) return;
  // The flusher tests dirty while holding this mutex. Without it the notification could fall
  // between that test and the start of its wait, and be lost.
  std::lock_guard lock(f.mu);
  f.cv.notify_one();
}

// Sleeps while nothing is written, so an idle server is not woken.
[[noreturn]] void flush_loop() {
  Flusher& f = flusher();
  for (;;) {
    {
      std::unique_lock lock(f.mu);
      f.cv.wait(lock, [&] { return f.dirty.load(std::memory_order_acquire); });
    }
    // Slept without the mutex, so writers are not held up. Events arriving in these 50 ms share
    // the one flush that follows.
    std::this_thread::sleep_for(kFlushPeriod);
    // Cleared first: an event written during the flush marks it again.
    f.dirty.store(false, std::memory_order_release);
    std::fflush(stdout);
  }
}

// No lock of its own: each event is one fwrite, which stdio keeps whole.
class StdoutSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Writes the payload alone and skips spdlog's pattern formatter, because format_event has
    // already put in the timestamp, level and line end.
    std::fwrite(msg.payload.data(), 1, msg.payload.size(), stdout);
    note_written();
  }
  void flush_() override { std::fflush(stdout); }
};

// A process ended by a fatal signal (abort() included) writes what its
// buffer holds first. The lock is only tried: the signal may have come while
// another thread wrote. The default action, restored on entry, then runs.
void flush_then_die(int signal_number) {
  if (::ftrylockfile(stdout) == 0) {
    std::fflush(stdout);
    ::funlockfile(stdout);
  }
  ::raise(signal_number);
}

void install_fatal_signal_flush() {
  for (const int signal_number : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
    struct sigaction current{};
    // Handlers others installed (a sanitizer's, say) are left alone.
    if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action{};
    action.sa_handler = flush_then_die;
    // The default action is put back as the handler is entered. The signal stays blocked while the
    // handler runs, so the one it raises takes effect on return and ends the process instead of
    // entering the handler again.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
  }
}

// The filter has already decided by the time this is used; the spdlog level matters for flush_on,
// which flushes from warn up.
spdlog::level::level_enum spdlog_level(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

// Gives an empty name when the system call fails.
std::string thread_name() {
  char buf[32] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace

// "info,zarndb::engine=debug" gives default level 2 and one directive at level 1. Empty parts are
// skipped, so stray commas do no harm, and of several bare levels the last one stays. Empty text
// leaves the default at off.
std::optional<Filter> Filter::parse_strict(std::string_view text) {
  Filter f;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view part = trim(text.substr(0, comma));
    // After the last part the text is emptied by hand: npos + 1 wraps to 0 and would start the
    // same text over again.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      // Levels are tried before targets, so a bare "debug" is always the level; a target of that
      // name needs the "debug=info" form.
      if (auto lvl = parse_level(part)) {
        f.default_level_ = *lvl;
      } else if (valid_target(part)) {
        f.directives_.push_back({std::string(part), static_cast<int>(Level::Trace)});
      } else {
        return std::nullopt;
      }
      continue;
    }
    const std::string_view target = trim(part.substr(0, eq));
    const auto lvl = parse_level(trim(part.substr(eq + 1)));
    if (!lvl || !valid_target(target)) return std::nullopt;
    f.directives_.push_back({std::string(target), *lvl});
  }
  return f;
}

Filter Filter::parse_lenient(std::string_view text, std::vector<std::string>* rejected) {
  Filter f;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    // Each part is parsed alone, so a bad one costs only itself. A part holds no comma and is not
    // empty, so success yields either one directive or one default level.
    auto one = parse_strict(part);
    if (!one) {
      if (rejected) rejected->emplace_back(part);
      continue;
    }
    // No directive means the part was a bare level.
    if (one->directives_.empty()) f.default_level_ = one->default_level_;
    for (auto& d : one->directives_) f.directives_.push_back(std::move(d));
  }
  return f;
}

// With "info,zarndb=warn,zarndb::engine=debug", the target "zarndb::engine::x" matches prefixes of
// 6 and 14 characters; the longer wins, so Debug passes. "zarndb::http" matches only the first, so
// Info (2) is below Warn (3) and is dropped. Prefixes are compared as plain text, so "zarndb" also
// matches "zarndbx".
bool Filter::enabled(Level level, std::string_view target) const {
  int threshold = default_level_;
  std::size_t best = 0;
  for (const auto& d : directives_) {
    // Later directives for the same prefix win, as when read left to right.
    if (target.starts_with(d.target) && d.target.size() >= best) {
      best = d.target.size();
      threshold = d.level;
    }
  }
  return static_cast<int>(level) >= threshold;
}

// The first field of that name wins. An empty result can also mean a field whose value is empty.
std::string Record::get(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return f.value;
  return {};
}

LogConfig default_log_config() { return LogConfig{}; }

LogFormat log_format_from_name(std::string_view name) {
  if (name == "json") return LogFormat::Json;
  if (name == "compact") return LogFormat::Compact;
  return LogFormat::Pretty;
}

Filter filter_from_env(const LogConfig& config) {
  if (const char* env = std::getenv("ZARNDB_LOG"); env != nullptr && core::is_valid_utf8(env)) {
    if (auto f = Filter::parse_strict(env)) return *f;
  }
  std::vector<std::string> rejected;
  Filter f = Filter::parse_lenient(config.filter, &rejected);
  for (const auto& r : rejected) std::fprintf(stderr, "ignoring `%s`: invalid filter directive\n", r.c_str());
  return f;
}

bool color_from_env() {
  const char* env = std::getenv("NO_COLOR");
  return env == nullptr || *env == '\0' || !core::is_valid_utf8(env);
}

std::string format_event(const Record& r, const EventContext& ctx, const LogConfig& config, bool color) {
  std::string out;
  if (config.format == LogFormat::Json) {
    out += "{\"timestamp\":";
    json_string(out, timestamp(ctx.time));
    out += ",\"level\":";
    json_string(out, level_name(r.level));
    out += ",\"fields\":{\"message\":";
    json_string(out, r.message);
    for (const auto& f : r.fields) {
      out += ',';
      json_string(out, f.name);
      out += ':';
      // An unquoted value that is not valid JSON, such as nan, falls back to a string, so the line
      // still parses.
      if (!f.quoted && json_literal(f.value)) out += f.value;
      else json_string(out, f.value);
    }
    out += '}';
    if (config.show_target) {
      out += ",\"target\":";
      json_string(out, r.target);
    }
    if (config.show_source_location) {
      out += ",\"filename\":";
      json_string(out, ctx.file);
      out += fmt::format(",\"line_number\":{}", ctx.line);
    }
    if (config.show_thread_info) {
      out += ",\"threadName\":";
      json_string(out, ctx.thread_name);
      out += ",\"threadId\":";
      json_string(out, fmt::format("ThreadId({})", ctx.thread_id));
    }
    out += "}\n";
    return out;
  }

  // Each piece ends with its own reset, so a style never runs on into the text after it.
  auto paint = [&](std::string_view style, std::string_view text) {
    if (color) out += fmt::format("{}{}{}", style, text, kReset);
    else out += text;
  };
  paint(kDim, timestamp(ctx.time));
  out += ' ';
  // Padded to five characters, the longest level name, so the text after it lines up: " INFO"
  // under "ERROR".
  paint(level_color(r.level), fmt::format("{:>5}", level_name(r.level)));
  out += ' ';
  if (config.show_target) {
    // Cleaned before painting; the other way round, the colour codes themselves would be escaped.
    paint(kDim, without_controls(r.target));
    out += ": ";
  }
  out += without_controls(r.message);
  for (const auto& f : r.fields) {
    out += ' ';
    paint(kItalic, without_controls(f.name));
    // A quoted value is written in its debug form, which escapes them itself.
    out += f.quoted ? fmt::format("={:?}", f.value) : "=" + without_controls(f.value);
  }
  out += '\n';
  if (config.show_source_location || config.show_thread_info) {
    std::string where = "    ";
    if (config.show_source_location) where += fmt::format("at {}:{}", ctx.file, ctx.line);
    if (config.show_thread_info)
      where += fmt::format("{}on {} ThreadId({})", config.show_source_location ? " " : "", ctx.thread_name,
                           ctx.thread_id);
    paint(kDim, where);
    out += '\n';
  }
  if (config.format == LogFormat::Pretty) out += '\n';
  return out;
}

bool enabled(Level level, std::string_view target) {
  State& s = state();
  // While a Capture lives the answer is yes for every level, since log() will record the event
  // whatever the filter says.
  if (s.capturing.load(std::memory_order_relaxed)) return true;
  if (!s.installed.load(std::memory_order_acquire)) return false;
  std::shared_lock lock(s.mu);
  return s.filter.enabled(level, target);
}

void log(Level level, std::string_view target, std::string_view message, std::vector<Field> fields,
         std::source_location where) {
  State& s = state();
  if (s.capturing.load(std::memory_order_relaxed)) {
    // The Capture may have ended since the flag was read, so the pointer is tested under the lock.
    // The fields are copied, not moved, because the output below may still need them.
    std::lock_guard lock(s.capture_mu);
    if (s.capture) s.capture->push_back({level, std::string(target), std::string(message), fields});
  }
  // Pairs with the release store in init_logging: once this reads true, the output is fully built.
  // It is never replaced afterwards, so it is read below without a lock.
  if (!s.installed.load(std::memory_order_acquire)) return;
  {
    // Held for the filter check only; formatting and writing happen outside it, so set_filter does
    // not wait for output.
    std::shared_lock lock(s.mu);
    if (!s.filter.enabled(level, target)) return;
  }
  const Output& o = *s.output;
  EventContext ctx{std::chrono::system_clock::now(), {}, 0, where.file_name(), where.line()};
  // Both values cost a call into the system, so they are fetched only when they will be shown.
  if (o.config.show_thread_info) {
    ctx.thread_name = thread_name();
    ctx.thread_id = static_cast<std::uint64_t>(::syscall(SYS_gettid));
  }
  const std::string text =
      format_event(Record{level, std::string(target), std::string(message), std::move(fields)}, ctx, o.config, o.color);
  // One fwrite per event, so events of concurrent threads never interleave.
  o.logger->log(spdlog_level(level), std::string_view(text));
}

void set_filter(std::string_view directives) {
  State& s = state();
  std::unique_lock lock(s.mu);
  // Directives that do not parse are dropped without a notice, as no list is passed for them.
  // Empty text gives a filter that lets nothing through.
  s.filter = Filter::parse_lenient(directives);
}

void init_logging(const LogConfig& config) {
  State& s = state();
  static std::mutex init_mu;
  // Makes the check and the installation one step: of two threads calling at once, the second
  // waits, then finds the output installed and aborts.
  std::lock_guard guard(init_mu);
  if (s.installed.load(std::memory_order_acquire)) {
    std::fputs("failed to set global default subscriber: a global default subscriber has already been set\n", stderr);
    std::abort();
  }
  auto out = std::make_unique<Output>();
  out->config = config;
  out->color = config.format != LogFormat::Json && color_from_env();
  out->filter = filter_from_env(config);
  out->logger = std::make_shared<spdlog::logger>("zarndb", std::make_shared<StdoutSink>());
  // A spdlog logger starts at info and would discard trace and debug events that our filter let
  // pass.
  out->logger->set_level(spdlog::level::trace);
  // Reaches StdoutSink::flush_ for warnings and errors; lower levels wait for the flusher thread.
  out->logger->flush_on(spdlog::level::warn);
  install_fatal_signal_flush();
  // One flusher however often logging is set up again.
  static std::once_flag flusher_started;
  std::call_once(flusher_started, [] {
    std::thread([] {
      ::pthread_setname_np(::pthread_self(), "log-flush");
      flush_loop();
    }).detach();
  });
  {
    std::unique_lock lock(s.mu);
    // Copied before out is moved from on the next line. From here set_filter changes this copy.
    s.filter = out->filter;
    s.output = std::move(out);
  }
  // Must stay last: threads that see it set use the output at once.
  s.installed.store(true, std::memory_order_release);
}

// Guarded by capture_mu. It is shared by every Capture, and both the constructor and the
// destructor empty it, which is why only one may live at a time.
static std::vector<Record> g_captured;

Capture::Capture() {
  State& s = state();
  std::lock_guard lock(s.capture_mu);
  g_captured.clear();
  // Set under the lock and before the flag, so a logging thread that sees the flag and takes the
  // lock finds the pointer in place.
  s.capture = &g_captured;
  s.capturing = true;
}

Capture::~Capture() {
  State& s = state();
  std::lock_guard lock(s.capture_mu);
  // A thread already past the flag check in log() waits for this lock, then finds null and records
  // nothing.
  s.capture = nullptr;
  s.capturing = false;
  g_captured.clear();
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on logging.
std::vector<Record> Capture::records() const {
  std::lock_guard lock(state().capture_mu);
  return g_captured;
}

// Takes no lock here, since count() takes it and the mutex is not recursive.
bool Capture::contains(std::string_view message) const { return count(message) > 0; }

// Compares the whole message; a part of one does not count.
std::size_t Capture::count(std::string_view message) const {
  std::lock_guard lock(state().capture_mu);
  std::size_t n = 0;
  for (const auto& r : g_captured)
    if (r.message == message) ++n;
  return n;
}

// Drops what was collected so far; capturing goes on.
void Capture::clear() {
  std::lock_guard lock(state().capture_mu);
  g_captured.clear();
}

}  // namespace zarndb::logging
