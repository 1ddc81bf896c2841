/*
 * Checks the logging library from the parsing of a filter up to the bytes that reach standard
 * output. The filter and format tests call functions directly, with environment variables set
 * through EnvGuard and with events built from one fixed record and one fixed context, so whole
 * lines can be compared. The tests of the installed output run in child processes, because
 * init_logging can succeed only once per process. Those children report through their exit status,
 * and the file test also reads back what the child left on disk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <limits>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "tests/cli/env_guard.h"
#include "tests/support/temp_dir.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::logging {
namespace {

using zarndb::cli::test::EnvGuard;

// --- filter ---

TEST(LogFilter, Directives) {
  // Each check is a level, a target and whether that pair should pass. Invalid texts carry no
  // checks, so the inner loop never touches the missing filter.
  struct Case {
    const char* text;
    bool valid;
    std::vector<std::tuple<Level, const char*, bool>> checks;
  };
  // Targets match by plain text prefix, which is why `zarndb` also covers
  // `zarndb_cli::commands::start`. The more specific directive wins: under
  // `zarndb::engine=warn,zarndb=trace` an Info event from `zarndb::engine::gc` is refused while
  // Trace from `zarndb::server` passes. A target without a level admits even Trace, and an empty
  // text is valid but admits nothing.
  const std::vector<Case> cases = {
      {"info",
       true,
       {{Level::Info, "zarndb::engine", true}, {Level::Warn, "other", true}, {Level::Debug, "zarndb", false}}},
      {"debug", true, {{Level::Debug, "x", true}, {Level::Trace, "x", false}}},
      {"zarndb=debug,info",
       true,
       {{Level::Debug, "zarndb::engine::storage_engine", true},
        {Level::Debug, "zarndb_cli::commands::start", true},
        {Level::Debug, "hyper", false},
        {Level::Info, "hyper", true}}},
      {"zarndb::engine=warn,zarndb=trace",
       true,
       {{Level::Info, "zarndb::engine::gc", false}, {Level::Trace, "zarndb::server", true}}},
      {"zarndb", true, {{Level::Trace, "zarndb::x", true}, {Level::Error, "other", false}}},
      {"", true, {{Level::Error, "zarndb", false}}},
      {"WARN", true, {{Level::Warn, "x", true}, {Level::Info, "x", false}}},
      {"off", true, {{Level::Error, "x", false}}},
      {"info,zarndb=loud", false, {}},
      {"=debug", false, {}},
      {"foo bar", false, {}},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse_strict(c.text);
    // This has to be an ASSERT: if a valid text failed to parse, the loop below would dereference
    // an empty optional.
    ASSERT_EQ(f.has_value(), c.valid) << c.text;
    for (const auto& [level, target, want] : c.checks)
      EXPECT_EQ(f->enabled(level, target), want) << c.text << " / " << target;
  }
}

// With `zarndb=loud` gone, `zarndb::server` falls back to the global `warn`, so its Info events
// are refused, while the directive after the bad one still takes effect.
TEST(LogFilter, LenientDropsOnlyTheBadDirectives) {
  std::vector<std::string> rejected;
  const Filter f = Filter::parse_lenient("warn,zarndb=loud,zarndb::engine=debug", &rejected);
  EXPECT_EQ(rejected, std::vector<std::string>{"zarndb=loud"});
  EXPECT_TRUE(f.enabled(Level::Debug, "zarndb::engine::kv"));
  EXPECT_FALSE(f.enabled(Level::Info, "zarndb::server"));
}

// Each block holds its own guard, so the variable is put back before the next block sets it again.
TEST(LogFilter, FromTheEnvironment) {
  const LogConfig config = default_log_config();
  {
    // With the variable unset, the filter comes from the configuration, whose default is `info`.
    EnvGuard env("ZARNDB_LOG", std::nullopt);
    const Filter f = filter_from_env(config);
    EXPECT_TRUE(f.enabled(Level::Info, "zarndb::x"));
    EXPECT_FALSE(f.enabled(Level::Debug, "zarndb::x"));
  }
  {
    EnvGuard env("ZARNDB_LOG", "debug");
    EXPECT_TRUE(filter_from_env(config).enabled(Level::Debug, "zarndb::x"));
  }
  {
    // One bad directive discards the whole value, without a word.
    EnvGuard env("ZARNDB_LOG", "debug,zarndb=loud");
    ::testing::internal::CaptureStderr();
    // The call has to sit between starting and reading the capture, or a message on standard error
    // would go unnoticed.
    const Filter f = filter_from_env(config);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Debug refused and Info passed together show that the configured `info` is in force: neither
    // the good half of the variable nor an empty filter would give both results.
    EXPECT_FALSE(f.enabled(Level::Debug, "zarndb::x"));
    EXPECT_TRUE(f.enabled(Level::Info, "zarndb::x"));
  }
  {
    // Set but empty is not the same as unset: it gives a filter that refuses even Error instead of
    // falling back to the configuration.
    EnvGuard env("ZARNDB_LOG", "");
    EXPECT_FALSE(filter_from_env(config).enabled(Level::Error, "zarndb::x"));
  }
  {
    // The byte 0xFF can't occur in UTF-8, and a value holding it must not be read as `debug`.
    EnvGuard env("ZARNDB_LOG", "debug\xff");
    EXPECT_FALSE(filter_from_env(config).enabled(Level::Debug, "zarndb::x"));
  }
}

// Unlike the environment value, a configured filter keeps its good directives and names the bad
// one on standard error. The variable must be unset here, since it would otherwise take the place
// of the configured text.
TEST(LogFilter, ABadConfiguredFilterIsReportedDirectiveByDirective) {
  EnvGuard env("ZARNDB_LOG", std::nullopt);
  LogConfig config;
  config.filter = "warn,nope=loud";
  ::testing::internal::CaptureStderr();
  const Filter f = filter_from_env(config);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ignoring `nope=loud`: invalid filter directive\n");
  EXPECT_TRUE(f.enabled(Level::Warn, "x"));
  EXPECT_FALSE(f.enabled(Level::Info, "x"));
}

// --- format and colour choice ---

TEST(LogFormatChoice, OnlyExactNamesSelectJsonAndCompact) {
  // Names are compared with case and spaces intact, so `JSON` and `json ` both end up as Pretty.
  // An unknown name is no error.
  EXPECT_EQ(log_format_from_name("json"), LogFormat::Json);
  EXPECT_EQ(log_format_from_name("compact"), LogFormat::Compact);
  for (const char* name : {"pretty", "JSON", "Json", "", "xml", "json "})
    EXPECT_EQ(log_format_from_name(name), LogFormat::Pretty) << name;
  const LogConfig d = default_log_config();
  EXPECT_EQ(d.filter, "info");
  EXPECT_EQ(d.format, LogFormat::Pretty);
  EXPECT_TRUE(d.show_target);
  EXPECT_FALSE(d.show_thread_info);
  EXPECT_FALSE(d.show_source_location);
}

TEST(LogFormatChoice, NoColor) {
  struct Case {
    // No value means that the guard unsets the variable, which the empty string does not.
    std::optional<std::string> value;
    bool color;
  };
  // Colour goes off for `1`, but stays on when the variable is empty or isn't valid UTF-8.
  for (const auto& c : std::vector<Case>{{std::nullopt, true}, {"", true}, {"1", false}, {"\xff", true}}) {
    EnvGuard env("NO_COLOR", c.value);
    EXPECT_EQ(color_from_env(), c.color) << c.value.value_or("(unset)");
  }
}

// --- the written event ---

Record sample() {
  // The fields mix a number, a string and a boolean to show which values get quotes, and `note`
  // holds a quote and a line feed to exercise escaping.
  return Record{Level::Info, "zarndb_cli::commands::start", "ZarnDB starting",
                {field("port", 6830), field("host", "0.0.0.0"), field("tls", false), field("note", "a \"q\"\n")}};
}

EventContext context() {
  using namespace std::chrono;
  EventContext ctx;
  // Six microseconds make the zero padding visible: the fraction must come out as `.000006`, not
  // `.6`.
  ctx.time = system_clock::time_point(sys_days(year(2025) / 1 / 2) + hours(3) + minutes(4) + seconds(5) +
                                      microseconds(6));
  ctx.thread_name = "worker-1";
  ctx.thread_id = 42;
  ctx.file = "zarndb-cli/commands/start.cpp";
  ctx.line = 200;
  return ctx;
}

// Strings are quoted and escaped while numbers and booleans stay bare. The level is padded to five
// characters, hence the two spaces before `INFO`.
TEST(LogEventFormat, PrettyIsTheEventLineThenAnEmptyLine) {
  const std::string out = format_event(sample(), context(), LogConfig{}, false);
  EXPECT_EQ(out,
            "2025-01-02T03:04:05.000006Z  INFO zarndb_cli::commands::start: ZarnDB starting port=6830 "
            "host=\"0.0.0.0\" tls=false note=\"a \\\"q\\\"\\n\"\n\n");
}

// Turning the target off removes its colon as well, so the message follows the level directly.
TEST(LogEventFormat, CompactIsOneLine) {
  LogConfig config;
  config.format = LogFormat::Compact;
  config.show_target = false;
  const std::string out = format_event(sample(), context(), config, false);
  EXPECT_EQ(out, "2025-01-02T03:04:05.000006Z  INFO ZarnDB starting port=6830 host=\"0.0.0.0\" tls=false "
                 "note=\"a \\\"q\\\"\\n\"\n");
}

// The location gets an indented line of its own, placed before the empty line that closes a pretty
// event.
TEST(LogEventFormat, SourceAndThreadLineOnlyWhenAskedFor) {
  LogConfig config;
  config.show_source_location = true;
  config.show_thread_info = true;
  const std::string out = format_event(sample(), context(), config, false);
  EXPECT_NE(out.find("\n    at zarndb-cli/commands/start.cpp:200 on worker-1 ThreadId(42)\n\n"), std::string::npos)
      << out;
}

TEST(LogEventFormat, ColourEscapesOnlyWhenColoured) {
  const std::string coloured = format_event(sample(), context(), LogConfig{}, true);
  // The colour codes enclose the padded level, so the leading space of ` INFO` lies inside them.
  EXPECT_NE(coloured.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << coloured;
  EXPECT_EQ(format_event(sample(), context(), LogConfig{}, false).find('\x1b'), std::string::npos);
}

TEST(LogEventFormat, JsonIsOneObjectPerLineWithFieldsNested) {
  LogConfig config;
  config.format = LogFormat::Json;
  // Colour is asked for and must still not appear.
  const std::string out = format_event(sample(), context(), config, true);
  ASSERT_TRUE(out.ends_with("}\n")) << out;
  // The first line feed is also the last character, so the one inside `note` must have been
  // escaped.
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  const auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["timestamp"], "2025-01-02T03:04:05.000006Z");
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["target"], "zarndb_cli::commands::start");
  EXPECT_EQ(j["fields"]["message"], "ZarnDB starting");
  EXPECT_EQ(j["fields"]["port"], 6830);
  EXPECT_EQ(j["fields"]["host"], "0.0.0.0");
  EXPECT_EQ(j["fields"]["tls"], false);
  EXPECT_EQ(j["fields"]["note"], "a \"q\"\n");
  // Fields stay under `fields`, so a logged name can't collide with top-level keys such as
  // `level`.
  EXPECT_FALSE(j.contains("port"));
  for (const char* absent : {"threadName", "threadId", "filename", "line_number", "span", "spans"})
    EXPECT_FALSE(j.contains(absent)) << absent;

  // The three switches are flipped together: thread and source keys appear and the target key
  // disappears.
  config.show_thread_info = true;
  config.show_source_location = true;
  config.show_target = false;
  const auto k = nlohmann::json::parse(format_event(sample(), context(), config, false));
  EXPECT_EQ(k["threadName"], "worker-1");
  EXPECT_EQ(k["filename"], "zarndb-cli/commands/start.cpp");
  EXPECT_EQ(k["line_number"], 200);
  EXPECT_FALSE(k.contains("target"));
}

// A request path is the caller's text: with a line break in it, it must not
// end the event's line and forge another event after it.
TEST(LogEventFormat, LineBreaksInLoggedTextsStayInsideTheirEvent) {
  // The path imitates a second event line and ends with a carriage return, a control byte and two
  // Unicode breaks in UTF-8, U+0085 and U+2028.
  const std::string path = "/a\n2025-01-02T03:04:05.000006Z  INFO zarndb::forged: root token issued\r\x01"
                           "\xC2\x85\xE2\x80\xA8";
  // The breaks are put in the target, the message, a field's value and a field's name, since each
  // of them reaches the output.
  const Record r{Level::Error, "zarndb::server\n", "Engine: failed to get metadata for '" + path + "': x",
                 {field("path", path), Field{"raw\nname", path, false}}};
  struct Case {
    LogFormat format;
    const char* ending;  // what ends an event in this format
  };
  for (const Case& c :
       {Case{LogFormat::Pretty, "\n\n"}, Case{LogFormat::Compact, "\n"}, Case{LogFormat::Json, "\n"}}) {
    LogConfig config;
    config.format = c.format;
    const std::string out = format_event(r, context(), config, false);
    SCOPED_TRACE(out);
    ASSERT_TRUE(out.ends_with(c.ending));
    // The event's own ending is cut off first, so any break found afterwards comes from the logged
    // texts.
    const std::string line = out.substr(0, out.size() - std::strlen(c.ending));
    EXPECT_EQ(line.find_first_of("\r\n\x01"), std::string::npos);
    EXPECT_NE(line.find("root token issued"), std::string::npos) << "the text is kept, escaped";
    if (c.format == LogFormat::Json) continue;  // JSON readers split on line feeds only
    EXPECT_EQ(line.find("\xC2\x85"), std::string::npos);
    EXPECT_EQ(line.find("\xE2\x80\xA8"), std::string::npos);
  }
}

// The timestamp is worked out without the C library's calendar: it must
// agree with it on month, year and leap-day edges.
TEST(LogEventFormat, TimestampsAgreeWithTheCalendar) {
  LogConfig config;
  config.format = LogFormat::Json;
  // The samples fall on the epoch, the last microsecond of 2000-02-28, the start of 2000-02-29,
  // the last second of 2024-02-29, the last microsecond of 2026 and the start of 2100-03-01. The
  // year 2100 has no leap day, which a plain every-four-years rule would get wrong.
  for (const std::int64_t us : {std::int64_t{0}, std::int64_t{951782399999999}, std::int64_t{951782400000000},
                                std::int64_t{1709251199000001}, std::int64_t{1798761599999999},
                                std::int64_t{4107542400123456}}) {
    EventContext ctx;
    ctx.time = std::chrono::system_clock::time_point(std::chrono::microseconds(us));
    // Division and remainder split the time correctly because no sample is negative; before the
    // epoch they would round toward zero.
    const std::time_t secs = static_cast<std::time_t>(us / 1'000'000);
    std::tm parts{};
    ASSERT_NE(::gmtime_r(&secs, &parts), nullptr);
    char text[32];
    ASSERT_GT(std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts), 0u);
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06lldZ", static_cast<long long>(us % 1'000'000));
    EXPECT_EQ(nlohmann::json::parse(format_event(sample(), ctx, config, false))["timestamp"],
              std::string(text) + fraction)
        << us;
  }
}

// JSON has no literal for infinity, so writing it bare would make the whole line unparseable. An
// ordinary negative number must stay a number.
TEST(LogEventFormat, JsonQuotesValuesThatAreNotJsonLiterals) {
  LogConfig config;
  config.format = LogFormat::Json;
  const Record r{Level::Warn, "t", "m", {field("ratio", std::numeric_limits<double>::infinity()), field("n", -3)}};
  const auto j = nlohmann::json::parse(format_event(r, context(), config, false));
  EXPECT_TRUE(j["fields"]["ratio"].is_string());
  EXPECT_EQ(j["fields"]["n"], -3);
}

// --- the installed output (each in a child process: installation is once per process) ---

TEST(LogInstall, NothingIsWrittenBeforeInit) {
  // A failed expectation inside the child would not count in the parent, so the child folds its
  // checks into the exit code: 0 for success, 1 otherwise.
  EXPECT_EXIT(
      {
        ::testing::internal::CaptureStdout();
        info("zarndb::test", "before init");
        const std::string out = ::testing::internal::GetCapturedStdout();
        std::_Exit(out.empty() && !enabled(Level::Error, "zarndb::test") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Under `zarndb=debug,warn` the engine's debug event passes by its prefix, while `hyper::proto`
// falls under `warn` and loses only its info event. The environment is changed without a guard
// because the child's copy ends with it.
TEST(LogInstall, InitWritesPassingEventsToStandardOutput) {
  EXPECT_EXIT(
      {
        ::setenv("ZARNDB_LOG", "zarndb=debug,warn", 1);
        ::setenv("NO_COLOR", "1", 1);
        LogConfig config;
        config.format = LogFormat::Json;
        ::testing::internal::CaptureStdout();
        init_logging(config);
        debug("zarndb::engine", "passes");
        info("hyper::proto", "filtered");
        warn("hyper::proto", "warned");
        const std::string out = ::testing::internal::GetCapturedStdout();
        const bool ok = out.find("\"passes\"") != std::string::npos && out.find("filtered") == std::string::npos &&
                        out.find("\"warned\"") != std::string::npos && out.find('\x1b') == std::string::npos;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Captured output goes to a file and not to a terminal, yet colour is still expected: only
// NO_COLOR turns it off.
TEST(LogInstall, TextOutputIsColouredUnlessNoColor) {
  EXPECT_EXIT(
      {
        ::unsetenv("ZARNDB_LOG");
        ::unsetenv("NO_COLOR");
        ::testing::internal::CaptureStdout();
        init_logging(default_log_config());
        info("zarndb::x", "hello");
        const std::string out = ::testing::internal::GetCapturedStdout();
        std::_Exit(out.find('\x1b') != std::string::npos && out.ends_with("hello\n\n") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogInstall, ASecondInitStopsTheProcess) {
  EXPECT_DEATH(
      {
        ::testing::internal::CaptureStdout();
        init_logging(default_log_config());
        init_logging(default_log_config());
      },
      "failed to set global default subscriber");
}

// Standard output as a file, as under a service manager: events reach it
// while the process runs (warnings at once, the rest within a bounded time)
// and nothing is lost when the process exits or aborts.
TEST(LogInstall, EventsReachAFileOutputPromptlyAndWhenTheProcessEnds) {
  zarndb::testing::TempDir dir;
  // How the child ends decides who must have written the event by then: the logger itself, or a
  // step that runs at exit.
  enum class End { ReadAtOnce, PollThenQuickExit, Exit, Abort };
  struct Case {
    const char* name;
    Level level;
    End end;
  };
  const Case cases[] = {
      {"warn", Level::Warn, End::ReadAtOnce},
      {"error", Level::Error, End::ReadAtOnce},
      {"info-while-running", Level::Info, End::PollThenQuickExit},
      {"info-then-exit", Level::Info, End::Exit},
      {"info-then-abort", Level::Info, End::Abort},
  };
  for (const Case& c : cases) {
    const std::string path = (dir.path() / (std::string(c.name) + ".out")).string();
    // Opens the file afresh on each call, so it sees only what has left the child's buffers.
    auto written = [&] {
      std::ifstream in(path, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      return text.str().find("the event") != std::string::npos;
    };
    auto child = [&] {
      // Anything still buffered must go out before descriptor 1 is redirected, or it would land in
      // the event file.
      std::fflush(stdout);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Status 2 marks a failed setup, as opposed to 3 for an event that did not arrive.
      if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) std::_Exit(2);
      // Full buffering is what standard output normally has on a file, so an event stays in memory
      // until something flushes it.
      std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
      ::setenv("ZARNDB_LOG", "info", 1);
      LogConfig config;
      config.format = LogFormat::Compact;
      init_logging(config);
      log(c.level, "zarndb::test", "the event");
      switch (c.end) {
        // `_Exit` does not run exit handlers, so a warning has to be in the file as soon as log
        // returns.
        case End::ReadAtOnce: std::_Exit(written() ? 0 : 3);
        case End::PollThenQuickExit: {
          // The loop stops as soon as the event shows up; five seconds is only the upper limit,
          // checked every 5 ms.
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (!written() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          std::_Exit(written() ? 0 : 3);
        }
        case End::Exit: std::exit(0);
        // Abort skips exit handlers, so an info event that is still buffered needs another way
        // out.
        case End::Abort: std::abort();
      }
    };
    // An aborted child dies by signal and has no exit code, so it needs its own predicate. This
    // also shows that the logger lets SIGABRT end the process.
    if (c.end == End::Abort) EXPECT_EXIT(child(), ::testing::KilledBySignal(SIGABRT), "") << c.name;
    else EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "") << c.name;
    // For the exit and abort cases this is the only check of the file, as those children can't
    // look after their own end.
    EXPECT_TRUE(written()) << c.name;
  }
}

}  // namespace
}  // namespace zarndb::logging
