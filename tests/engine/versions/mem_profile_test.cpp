// The diagnostic switches, the duration form and the phase memory profile.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "tests/engine/versions/versions_fixture.h"
#include "zarndb-lib/engine/versions/mem_profile.h"

namespace zarndb::versions::testing {
namespace {

using namespace std::chrono_literals;

// Sets (or, with nullopt, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  // Keeps only the pointer, so the name must be null-terminated and outlive this object: the
  // destructor reads it again.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before any setenv, because the pointer from getenv may not survive a
    // change to the variable.
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // Puts back absence as absence, not as an empty string. The switches tell the two apart: an
  // empty value turns the timing switch on, a missing one does not.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  // A copy would restore the variable a second time. Deleting the copy also leaves the class
  // without a move, so an optional has to build it in place with emplace.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  // Holds nullopt when the variable was not set before the scope.
  std::optional<std::string> old_;
};

// Keeps only lines with the profile prefix, so other output on stderr does not disturb the counts.
std::vector<std::string> gc_mem_lines(const std::string& err) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < err.size()) {
    std::size_t end = err.find('\n', pos);
    // A last line without a newline still counts: for a 10-character text, end becomes 10, pos
    // becomes 11 and the loop stops.
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(pos, end - pos);
    if (line.starts_with("[gc-mem] ")) out.push_back(line);
    pos = end + 1;
  }
  return out;
}

// Reads the names from Linux's /proc, one entry per live thread of this process.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread may exit between the listing and the read; its name is then skipped.
    if (std::getline(comm, name)) out.push_back(name);
  }
  return out;
}

TEST(DurationForm, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  };
  // The largest unit that gives at least 1 is used, up to seconds, and trailing zeros are dropped:
  // 1ms + 500ns is 1000500ns, hence 1.0005ms. 90s does not turn into minutes, and a negative
  // duration prints as 0ns.
  const std::vector<Case> cases = {
      {1500ms, "1.5s"},
      {12034us, "12.034ms"},
      {250us, "250µs"},
      {0ns, "0ns"},
      {999ns, "999ns"},
      {1s, "1s"},
      {1000000001ns, "1.000000001s"},
      {90s, "90s"},
      {1001ns, "1.001µs"},
      {1ms + 500ns, "1.0005ms"},
      {-5ns, "0ns"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_duration(c.d), c.text) << c.d.count();
}

TEST(DiagnosticSwitches, PresenceAndEmptiness) {
  struct Case {
    std::optional<std::string> value;
    bool timing;      // and debug-system: any value turns them on
    bool mem_profile;  // only a non-empty one
  };
  // The value "0" counts as on, since the switches look at presence or emptiness and not at
  // meaning.
  const std::vector<Case> cases = {
      {std::nullopt, false, false},
      {std::string(""), true, false},
      {std::string("1"), true, true},
      {std::string("0"), true, true},
      {std::string("\xff"), false, false},  // not UTF-8: as if absent
  };
  for (const Case& c : cases) {
    // The three guards end with each pass, so no case sees the values of the one before.
    ScopedEnv t(kGcTimingVar.data(), c.value);
    ScopedEnv d(kGcDebugSystemVar.data(), c.value);
    ScopedEnv m(kGcMemProfileVar.data(), c.value);
    const std::string label = c.value ? "'" + *c.value + "'" : "unset";
    EXPECT_EQ(gc_timing_enabled(), c.timing) << label;
    EXPECT_EQ(gc_debug_system_enabled(), c.timing) << label;
    EXPECT_EQ(gc_mem_profile_enabled(), c.mem_profile) << label;
  }
}

TEST(MemProfile, PrintsOneLineWhenOn) {
  ScopedEnv on(kGcMemProfileVar.data(), std::string("1"));
  ::testing::internal::CaptureStderr();
  {
    MemProfile profile = gc_mem_profile("phase", 1ms);
    EXPECT_TRUE(profile.sampling());
    std::this_thread::sleep_for(5ms);
    profile.finish();
    profile.finish();  // at most one line
  }
  // The scope has closed by now, so the count covers the destructor too: two finish calls and one
  // destruction give a single line.
  const auto lines = gc_mem_lines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[gc-mem] phase: baseline_rss=")) << lines[0];
  EXPECT_NE(lines[0].find(" MB peak_rss="), std::string::npos) << lines[0];
  // Matched as one piece, so both zero figures and the field order are fixed, while baseline, peak
  // and elapsed time may vary.
  EXPECT_NE(lines[0].find(" MB end_rss=0 MB delta_hwm=0 MB elapsed="), std::string::npos) << lines[0];
}

TEST(MemProfile, DestructorFinishesAndSamplerIsNamed) {
  ScopedEnv on(kGcMemProfileVar.data(), std::string("1"));
  ::testing::internal::CaptureStderr();
  {
    MemProfile profile = gc_mem_profile("x", 1ms);
    bool named = false;
    // The thread names itself once it runs.
    for (int i = 0; i < 200 && !named; ++i) {
      // The name has 13 characters, within the 15 that Linux keeps for a thread name; a much
      // longer phase name would come back cut.
      for (const auto& n : thread_names()) named = named || n == "rss-sampler-x";
      if (!named) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(named);
    // Both guards are destroyed at the end of this block, the new one first, yet only one line may
    // appear.
    MemProfile moved = std::move(profile);  // the moved-from guard prints nothing
  }
  EXPECT_EQ(gc_mem_lines(::testing::internal::GetCapturedStderr()).size(), 1u);
  // The sampler must be gone once the guard is destroyed, not merely told to stop.
  for (const auto& n : thread_names()) EXPECT_NE(n, "rss-sampler-x");
}

TEST(MemProfile, SilentWhenEmptyOrUnset) {
  for (const std::optional<std::string>& value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv env(kGcMemProfileVar.data(), value);
    ::testing::internal::CaptureStderr();
    {
      MemProfile profile = gc_mem_profile("quiet");
      EXPECT_FALSE(profile.sampling());
    }
    // Compares the whole of stderr, unfiltered, so output without the prefix fails as well.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

TEST(MemProfile, SwitchOffBeforeTheEndPrintsNothingAndStopsTheSampler) {
  // The optional lets the test end the guard's scope early, while the profile is still running.
  std::optional<ScopedEnv> on;
  on.emplace(kGcMemProfileVar.data(), std::string("1"));
  ::testing::internal::CaptureStderr();
  MemProfile profile = gc_mem_profile("off-late", 1ms);
  EXPECT_TRUE(profile.sampling());
  // Restores the outer value, so the test needs the variable to be unset or empty outside it.
  on.reset();
  // Sampling began with the switch on, so printing nothing here means the switch is read again at
  // the end.
  profile.finish();
  EXPECT_FALSE(profile.sampling());
  EXPECT_TRUE(gc_mem_lines(::testing::internal::GetCapturedStderr()).empty());
}

class SnapshotProfileTest : public VersionsTest {};

TEST_F(SnapshotProfileTest, SnapshotCreationAndRemovalAreProfiled) {
  ScopedEnv on(kGcMemProfileVar.data(), std::string("1"));
  // Written before the capture starts, so only the two snapshot calls fall inside it.
  put("/a", "1");
  ::testing::internal::CaptureStderr();
  must(vm().create_snapshot(ctx_, "s", {}));
  must(vm().delete_snapshot(ctx_, "s"));
  const auto lines = gc_mem_lines(::testing::internal::GetCapturedStderr());
  // One line per operation, in call order; a nested profile inside either call would raise the
  // count.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[gc-mem] create_snapshot: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("[gc-mem] delete_snapshot: ")) << lines[1];
}

}  // namespace
}  // namespace zarndb::versions::testing
