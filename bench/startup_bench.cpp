// Start-up benchmark: the zarndb executable started on an existing database
// of ZARNDB_BENCH_STARTUP_FILES small files (100,000 by default) until
// /system/health answers, and its shutdown on SIGINT while idle, each
// against reading the database file with cat in the same run (warm page
// cache for both). Prints the median of ZARNDB_BENCH_STARTUP_RUNS runs and the
// ratios to cat (target <= 1.0). The executable is found next to the bench
// directory, or named by ZARNDB_EXE.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/batch_commit.h"
#include "zarndb-lib/engine/tree/directory_ops.h"

using namespace zarndb;
using Clock = std::chrono::steady_clock;

namespace {

using bench::env_u64;
using bench::check;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// A non-empty ZARNDB_EXE wins and is not checked here; main tests that the file exists. Otherwise
// the path is derived from this process's own binary by going up two levels:
// /build/bench/startup_bench gives /build/zarndb-cli/zarndb.
std::filesystem::path executable() {
  if (const char* e = std::getenv("ZARNDB_EXE"); e && *e) return e;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "zarndb-cli" / "zarndb";
}

// A file that cannot be opened gives an empty string. The polling in start_and_stop relies on
// this, as the child may not have created its output file yet.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The time covers starting the shell and the command as well as its work. A non-zero exit ends the
// benchmark, so the time of a failed command never reaches a median.
double timed_shell(const std::string& command) {
  const auto t0 = Clock::now();
  if (std::system(command.c_str()) != 0) fail("command failed: " + command);
  return bench::seconds_since(t0);
}

// One GET /system/health over a fresh connection; true on a 200 reply.
bool health_answers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Failures return false instead of ending the run: the caller polls, and a refused connection is
  // normal while the server is still starting.
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET /system/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[256];
      const ssize_t n = ::read(fd, buf, sizeof buf - 1);
      // "HTTP/1.1 200" is 12 characters, so at least 13 bytes must arrive in this single read.
      // Anything shorter counts as no answer and the caller tries again.
      ok = n > 12 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200");
    }
  }
  ::close(fd);
  return ok;
}

struct Run {
  double startup_s = 0;
  double shutdown_s = 0;
};

// Forks the server, polls until it is healthy, then interrupts it and waits for its end. Both
// figures are wall time seen from this process; any failure on the way ends the whole benchmark,
// so a returned Run is from a clean cycle.
Run start_and_stop(const std::filesystem::path& exe, const std::filesystem::path& db,
                   const std::filesystem::path& out) {
  std::filesystem::remove(out);  // no line of an earlier run can be read as this one's
  // Taken before the fork, so start-up includes creating the process and loading the executable.
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = ::open("/dev/null", O_RDWR);
    // The child leaves with _exit, so it neither runs the parent's exit handlers nor flushes stdio
    // buffers copied by the fork. The parent sees status 127 as a server that ended early.
    if (fd < 0 || null < 0) ::_exit(127);
    ::dup2(null, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setenv("ZARNDB_LOG", "warn", 1);
    ::execl(exe.c_str(), exe.c_str(), "start", "--auth", "disabled", "--host", "127.0.0.1", "--port", "0",
            "--database", db.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The server is started with port 0, so the system picks a free port and the log line is the
  // only place to learn it. Being static, the pattern is compiled on the first call, which main
  // does not time.
  static const std::regex listening(R"(Listening on http://127\.0\.0\.1:([0-9]+))");
  std::uint16_t port = 0;
  const auto limit = t0 + std::chrono::seconds(300);
  for (;;) {
    if (Clock::now() > limit) fail("the server did not answer in time:\n" + read_text(out));
    int status = 0;
    // With WNOHANG this returns 0 while the child runs. A server that crashes is thus reported at
    // once with its output, not after the 300 s limit.
    if (::waitpid(pid, &status, WNOHANG) == pid) fail("the server ended early:\n" + read_text(out));
    // The output is read again each round only until the port is known; later rounds cost just the
    // health request.
    if (port == 0) {
      std::smatch m;
      const std::string text = read_text(out);
      if (std::regex_search(text, m, listening)) port = static_cast<std::uint16_t>(std::stoi(m[1]));
    }
    if (port != 0 && health_answers(port)) break;
    // Keeps the loop from spinning on a core the server needs; the pause also bounds how finely
    // start-up is resolved.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  Run run;
  run.startup_s = bench::seconds_since(t0);

  const auto t1 = Clock::now();
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.shutdown_s = bench::seconds_since(t1);
  // A server killed by the SIGINT itself fails WIFEXITED, so only a handled signal followed by
  // exit code 0 counts as a shutdown.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the server did not exit cleanly:\n" + read_text(out));
  return run;
}

// Sorts its own copy. With an even count it takes the upper middle value: {1, 2, 3, 4} gives v[2]
// = 3. The input must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::uint64_t files = env_u64("ZARNDB_BENCH_STARTUP_FILES", 100000);
  // At least one run, since median indexes into its values.
  const std::uint64_t runs = std::max<std::uint64_t>(1, env_u64("ZARNDB_BENCH_STARTUP_RUNS", 5));
  // Files are spread by i % dirs; below 100 files they all go to /d0.
  const std::uint64_t dirs = files >= 100 ? 100 : 1;
  const auto exe = executable();
  if (!std::filesystem::exists(exe)) fail("no zarndb executable at " + exe.string() + " (set ZARNDB_EXE)");
  const auto dir = bench::temp_dir("startup");
  const auto db = dir / "startup.zarndb";
  events::RequestContext ctx = events::RequestContext::system();

  {
    // The handles live only in this block, so they are released before the server process opens
    // the same file.
    auto created = database::Database::create(db);
    check(created, "create");
    std::shared_ptr<database::Database> database = *created;
    tree::DirectoryOps ops(database->tree());
    const auto t0 = Clock::now();
    std::vector<tree::CommitFile> batch;
    for (std::uint64_t i = 0; i < files; ++i) {
      auto chunk = ops.store_chunk(bench::random_bytes(1024, i));
      check(chunk, "store_chunk");
      batch.push_back(tree::CommitFile{"/d" + std::to_string(i % dirs) + "/f" + std::to_string(i),
                                       std::string("application/octet-stream"), {core::to_hex(*chunk)}});
      // The second condition commits the remainder: 2,500 files go in as 1,000, 1,000 and 500.
      if (batch.size() == 1000 || i + 1 == files) {
        check(tree::commit_files(database->tree(), ctx, batch), "commit_files");
        batch.clear();
      }
    }
    check(database->engine().shutdown(), "flush");
    std::printf("%-40s %14.2f s for %llu files\n", "fill", bench::seconds_since(t0),
                static_cast<unsigned long long>(files));
  }
  const auto db_size = std::filesystem::file_size(db);
  const std::string cat = "cat '" + db.string() + "' > /dev/null";
  timed_shell(cat);  // warms the page cache for both

  // The first start writes what a new database gets (node id, index
  // configuration); the timed runs see the database as every later start does.
  start_and_stop(exe, db, dir / "first.out");

  std::vector<double> cat_s, startup_s, shutdown_s;
  for (std::uint64_t r = 0; r < runs; ++r) {
    // Each cat runs right beside a start, so a change in machine load during the benchmark touches
    // both sides of the ratio.
    cat_s.push_back(timed_shell(cat));
    const Run run = start_and_stop(exe, db, dir / "run.out");
    startup_s.push_back(run.startup_s);
    shutdown_s.push_back(run.shutdown_s);
  }
  const double cat_m = median(cat_s), startup_m = median(startup_s), shutdown_m = median(shutdown_s);
  std::printf("%-40s %14.2f MiB\n", "database file", double(db_size) / (1024.0 * 1024.0));
  std::printf("%-40s %14.4f s (median of %llu)\n", "cat of the database file", cat_m,
              static_cast<unsigned long long>(runs));
  std::printf("%-40s %14.4f s\n", "start until /system/health answers", startup_m);
  std::printf("%-40s %14.4f s\n", "shutdown on SIGINT, idle", shutdown_m);
  std::printf("%-40s %14.3f  (target <= 1.0)\n", "ratio start-up / cat", startup_m / cat_m);
  std::printf("%-40s %14.3f  (target <= 1.0)\n", "ratio shutdown / cat", shutdown_m / cat_m);

  bench::remove_temp_dirs();
  return 0;
}
