// Starts that are refused: nothing but console output may be left behind
// (no database, no lock file), and the exit status is 1.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/process/server_process.h"
#include "zarndb-lib/server/router.h"

namespace zarndb::process_testing {
namespace {

// Launches the server as a child process with arguments and environment values that should stop it
// early, then judges the run by its exit status, its exact console text and what it left in the
// working directory. The fixture supplies a temporary directory and a process bound to it. Tests
// build a command line with start_args, run it, and read the captured output before the next run.
// The refusal tests finish by listing the directory, while one counter-test lets the server come
// up and stops it with SIGINT.
const std::string kSeparator(58, '=');

// Compared with the whole of standard error, so one additional line, or a host printed differently
// from how it was passed, fails the test.
std::string refusal_text(const std::string& host) {
  return "\n" + kSeparator + "\nREFUSING TO START: auth disabled with non-loopback bind\n" + kSeparator +
         "\nHost: " + host +
         "\n\n"
         "Running with auth disabled on a non-loopback address exposes\n"
         "the entire database to anyone who can reach this port.\n"
         "\n"
         "To proceed (you are sure this is dev / inside a private network /\n"
         "behind another auth layer), set the environment variable:\n"
         "\n"
         "    ZARNDB_ALLOW_UNAUTHENTICATED_PUBLIC_BIND=1\n"
         "\n"
         "Otherwise bind to 127.0.0.1 or enable --auth self.\n";
}

// Expected when the override lets the bind through. It ends with an empty line, and later errors
// are printed after it, which is why the address test compares only the end of standard error.
std::string warning_text(const std::string& host) {
  return "\nWARNING: auth is disabled and bind address (" + host +
         ") is not loopback.\n"
         "         ZARNDB_ALLOW_UNAUTHENTICATED_PUBLIC_BIND is set \u2014 proceeding.\n\n";
}

// Matches whole lines, so a wanted "Port: 0" is not satisfied by "Port: 0 (any)" or by text within
// a longer line.
bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : split_lines(text))
    if (l == line) return true;
  return false;
}

class StartRefusalTest : public ::testing::Test {
 protected:
  // Only the child's own output files may be in the directory.
  void expect_nothing_but_output() {
    // Looks at the directory's direct entries only. A database, a lock file or a created
    // subdirectory would each fail the name check.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name.ends_with(".stdout") || name.ends_with(".stderr")) << "left behind: " << name;
    }
  }
  // Port 0 lets the system choose a free port, so a start that does serve cannot collide with
  // another one. The database name is relative, and the tests look for it in the temporary
  // directory.
  std::vector<std::string> start_args(std::vector<std::string> extra) {
    std::vector<std::string> args{"start", "--port", "0", "--database", "db.zarndb"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Must stay declared before zarndb_, whose initializer reads dir_.path(). Destruction runs the
  // other way round, so the process object goes before its directory.
  zarndb::testing::TempDir dir_;
  ServerProcess zarndb_{dir_.path()};
};

TEST_F(StartRefusalTest, UnauthenticatedPublicBindWithoutOverride) {
  EXPECT_EQ(zarndb_.run(start_args({"--auth", "disabled", "--host", "0.0.0.0"})), 1);
  EXPECT_EQ(zarndb_.stderr_text(), refusal_text("0.0.0.0"));
  const std::string out = zarndb_.stdout_text();
  // The guard runs after the first banner lines, so these are expected although the start is
  // refused.
  for (const char* line : {"ZarnDB v0.9.5", "Database: db.zarndb", "Host: 0.0.0.0", "Port: 0",
                           "Auth: disabled (dev mode)"}) {
    EXPECT_TRUE(has_line(out, line)) << line;
  }
  EXPECT_FALSE(out.find("Hot dir:") != std::string::npos) << "the banner stops at the guard";
  EXPECT_FALSE(std::filesystem::exists(dir_ / "db.zarndb"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "db.zarndb.lock"));
  expect_nothing_but_output();
}

// Only an explicit 1 or true opens the bind; every other value is refused.
TEST_F(StartRefusalTest, OverrideValuesThatDoNotOpenTheBind) {
  int n = 0;
  for (const char* value : {"0", "", "false", "yes", "TRUE", "1 ", " 1", "on"}) {
    // A counter names the runs because the values themselves may be empty or contain blanks.
    const std::string tag = "override" + std::to_string(n++);
    EXPECT_EQ(zarndb_.run(start_args({"--auth", "disabled", "--host", "0.0.0.0"}),
                          {{"ZARNDB_ALLOW_UNAUTHENTICATED_PUBLIC_BIND", value}}, tag),
              1)
        << "'" << value << "'";
    EXPECT_EQ(zarndb_.stderr_text(), refusal_text("0.0.0.0")) << "'" << value << "'";
  }
  expect_nothing_but_output();
}

TEST_F(StartRefusalTest, OverrideOneOrTrueProceedsWithTheWarning) {
  for (const char* value : {"1", "true"}) {
    zarndb_.spawn(start_args({"--auth", "disabled", "--host", "0.0.0.0"}),
                  {{"ZARNDB_ALLOW_UNAUTHENTICATED_PUBLIC_BIND", value}}, std::string("allowed-") + value);
    ASSERT_TRUE(zarndb_.wait_until_serving()) << value;
    zarndb_.signal(SIGINT);
    // An overridden start is an ordinary one: it serves, ends with 0 on SIGINT and prints nothing
    // on standard error but the warning.
    EXPECT_EQ(zarndb_.wait_exit(), 0);
    EXPECT_EQ(zarndb_.stderr_text(), warning_text("0.0.0.0"));
  }
}

// The guard knows three loopback spellings, byte for byte.
TEST_F(StartRefusalTest, OnlyExactLoopbackNamesPassTheGuard) {
  struct Case {
    const char* host;
    bool refused;
  };
  int n = 0;
  // The exit status is 1 in all four cases, so only standard error tells the guard's refusal from
  // the later address check that stops "localhost".
  for (const Case c : {Case{"LOCALHOST", true}, Case{"127.0.0.2", true}, Case{"[::1]", true},
                       Case{"localhost", false}}) {
    const std::string tag = "loopback" + std::to_string(n++);
    EXPECT_EQ(zarndb_.run(start_args({"--auth", "disabled", "--host", c.host}), {}, tag), 1) << c.host;
    if (c.refused) {
      EXPECT_EQ(zarndb_.stderr_text(), refusal_text(c.host)) << c.host;
    } else {
      // It passes the guard; the server binds only to address literals.
      EXPECT_EQ(zarndb_.stderr_text(), "Error: invalid host address 'localhost'\n");
    }
  }
  expect_nothing_but_output();
}

// Past the guard (with its override), a host must be one IP address literal.
TEST_F(StartRefusalTest, HostThatIsNoAddressLiteralIsRefusedBeforeTheDatabase) {
  int n = 0;
  for (const char* host : {"localhost", " 127.0.0.1", "127.0.0.1 ", "[::1]", "::1%lo", "1.2.3", "256.1.1.1",
                           "example.com", "", "127.0.0.1:80"}) {
    const std::string tag = "host" + std::to_string(n++);
    EXPECT_EQ(zarndb_.run(start_args({"--auth", "disabled", "--host", host}),
                          {{"ZARNDB_ALLOW_UNAUTHENTICATED_PUBLIC_BIND", "1"}}, tag),
              1)
        << "'" << host << "'";
    EXPECT_TRUE(zarndb_.stderr_text().ends_with("Error: invalid host address '" + std::string(host) + "'\n"))
        << zarndb_.stderr_text();
    EXPECT_TRUE(has_line(zarndb_.stdout_text(), "Host: " + std::string(host)));
  }
  expect_nothing_but_output();
}

TEST_F(StartRefusalTest, TlsFileWithoutItsPartner) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  int n = 0;
  // Neither named file is created here, so the expected message is about the missing partner
  // option, and it comes before the banner.
  for (const Case& c : {Case{{"--tls-cert", "cert.pem"}, "Error: --tls-cert requires --tls-key\n"},
                        Case{{"--tls-key", "key.pem"}, "Error: --tls-key requires --tls-cert\n"}}) {
    const std::string tag = "pair" + std::to_string(n++);
    EXPECT_EQ(zarndb_.run(start_args(c.args), {}, tag), 1);
    EXPECT_EQ(zarndb_.stderr_text(), c.error);
    EXPECT_EQ(zarndb_.stdout_text().find("ZarnDB v0.9.5"), std::string::npos) << "no banner";
  }
  expect_nothing_but_output();
}

TEST_F(StartRefusalTest, AJoinNoMemberAnswersEndsTheStartBeforeTheDatabase) {
  // The join address is a loopback port where no server is expected to listen. Only the fixed
  // start of the error is checked, since the text after it depends on how the connection fails.
  EXPECT_EQ(zarndb_.run(start_args({"--host", "127.0.0.1", "--join", "http://127.0.0.1:9", "--join-token", "t"})),
            1);
  EXPECT_NE(zarndb_.stderr_text().find("Error: --join failed: HTTP request failed: "), std::string::npos)
      << zarndb_.stderr_text();
  expect_nothing_but_output();
}

}  // namespace
}  // namespace zarndb::process_testing
