// Replication benchmark between two real servers on 127.0.0.1 (auth off):
// the first pull of ZARNDB_BENCH_SYNC_BIG_FILES x 256 KiB random files
// (4,096 = 1 GiB) and of ZARNDB_BENCH_SYNC_SMALL_FILES x 4 KiB (10,000),
// each against `rsync -a` of the same files between two directories (and
// rsync followed by sync, since a pull's commit reaches the disk); then the
// idle pull of the small set with ZARNDB_BENCH_SYNC_USERS users (1,000) on
// the peer, the puller's RSS growth over the big pull and the peer's
// /system/health p99 during the big pull against idle.
// Prints each figure and its ratio. Data lives under $TMPDIR/zarndb-bench-*;
// at most two copies of one set exist at a time.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/batch_commit.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/http/client.h"

using namespace zarndb;
namespace fs = std::filesystem;

namespace {

using bench::check;
using bench::env_u64;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The servers started and not yet stopped: a failed step ends them too.
std::vector<pid_t> children;

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what.c_str());
    for (pid_t pid : children) ::kill(pid, SIGKILL);
    bench::remove_temp_dirs();
    std::exit(1);
  }
}

double timed_shell(const std::string& command) {
  auto t0 = std::chrono::steady_clock::now();
  must(std::system(command.c_str()) == 0, command);
  return bench::seconds_since(t0);
}

// A `zarndb start` child; its output in files beside the database.
class Server {
 public:
  Server(const fs::path& dir, const std::string& name, const std::vector<std::string>& extra) {
    out_ = dir / (name + ".out");
    std::vector<std::string> args = {ZARNDB_EXE, "start", "--auth", "disabled", "--host", "127.0.0.1",
                                     "--port",   "0",     "--database", (dir / (name + ".zarndb")).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open((dir / (name + ".err")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    children.push_back(pid_);
    static const std::regex listening(R"(Listening on http://127\.0\.0\.1:([0-9]+))");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < end) {
      std::smatch m;
      const std::string text = read_text(out_);
      if (std::regex_search(text, m, listening)) {
        url_ = "http://127.0.0.1:" + m[1].str();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    must(!url_.empty(), "start of " + name);
  }
  ~Server() {
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::erase(children, pid_);
  }
  const std::string& url() const { return url_; }
  pid_t pid() const { return pid_; }
  // A /proc/PID/status figure in bytes ("VmRSS", "VmHWM").
  std::uint64_t memory(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
    return 0;
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  std::string url_;
};

http::ClientResponse post(const std::string& url, std::string body = {}) {
  http::ClientRequest r;
  r.method = "POST";
  r.url = url;
  if (!body.empty()) {
    r.body = std::move(body);
    r.headers.emplace_back("content-type", "application/json");
  }
  r.timeout = std::chrono::seconds(3600);
  r.use_proxy = false;
  auto sent = http::send(r);
  must(sent.has_value(), "POST " + url);
  return *sent;
}

// One pull of B from its only peer, timed; ends the run unless it succeeded.
double timed_pull(const Server& b) {
  auto t0 = std::chrono::steady_clock::now();
  const auto reply = post(b.url() + "/sync/trigger?force_activate=true");
  const double secs = bench::seconds_since(t0);
  must(reply.status == 200 && reply.body.find("\"ok\":true") != std::string::npos, "pull: " + reply.body);
  return secs;
}

// Latencies of back-to-back GET /system/health until `stop` (or `count`).
std::vector<double> health_latencies(const std::string& url, const std::atomic<bool>& stop, std::size_t count) {
  std::vector<double> out;
  http::ClientRequest r;
  r.url = url + "/system/health";
  r.use_proxy = false;
  while (!stop.load() && out.size() < count) {
    auto t0 = std::chrono::steady_clock::now();
    auto reply = http::send(r);
    if (reply && reply->status == 200) out.push_back(bench::seconds_since(t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return out;
}

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

struct DataSet {
  std::string name;
  std::uint64_t files;
  std::size_t size;
  std::uint64_t users;
};

std::string file_name(std::uint64_t i) { return "d" + std::to_string(i % 64) + "/f" + std::to_string(i); }
core::Bytes file_bytes(const DataSet& set, std::uint64_t i) { return bench::random_bytes(set.size, i * 7919 + set.size); }

// The files as plain files (the rsync side).
void write_tree(const fs::path& root, const DataSet& set) {
  for (std::uint64_t i = 0; i < set.files; ++i) {
    const fs::path p = root / file_name(i);
    fs::create_directories(p.parent_path());
    const core::Bytes data = file_bytes(set, i);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  }
}

// The same files in the peer's database, in batches of 1,000.
void fill_database(const fs::path& path, const DataSet& set) {
  auto created = database::Database::create(path);
  check(created, "create");
  std::shared_ptr<database::Database> db = *created;
  const auto ctx = events::RequestContext::system();
  std::vector<tree::CommitFile> batch;
  auto flush = [&] {
    if (batch.empty()) return;
    check(tree::commit_files(db->tree(), ctx, batch), "commit");
    batch.clear();
  };
  for (std::uint64_t i = 0; i < set.files; ++i) {
    const core::Bytes data = file_bytes(set, i);
    tree::CommitFile f{"/" + file_name(i), "application/octet-stream", {}};
    for (std::size_t at = 0; at < data.size(); at += 262144) {
      const core::ByteView piece(data.data() + at, std::min<std::size_t>(262144, data.size() - at));
      auto key = tree::chunk_key(piece, db->engine().hash_algorithm());
      check(key, "chunk key");
      check(db->engine().store_entry(storage::code_of(storage::EntryType::Chunk), *key, piece, 0,
                                     storage::kCompressionNone),
            "store chunk");
      f.chunks.push_back(core::to_hex(*key));
    }
    batch.push_back(std::move(f));
    if (batch.size() == 1000) flush();
  }
  flush();
}

void run(const DataSet& set, bool measure_load) {
  const fs::path dir = bench::temp_dir("sync-" + set.name);
  const double mib = double(set.files * set.size) / (1024.0 * 1024.0);

  write_tree(dir / "src", set);
  timed_shell("sync");
  const double rsync = timed_shell("rsync -a '" + (dir / "src").string() + "/' '" + (dir / "dst").string() + "/'");
  const double rsync_sync = rsync + timed_shell("sync");
  fs::remove_all(dir / "dst");
  fill_database(dir / "a.zarndb", set);
  fs::remove_all(dir / "src");
  timed_shell("sync");

  Server a(dir, "a", {});
  Server b(dir, "b", {"--peers", a.url()});

  std::atomic<bool> stop{false};
  double idle_p99 = 0;
  if (measure_load) idle_p99 = p99(health_latencies(a.url(), stop, 400));
  // The database file is read through a shared mapping, whose pages count as
  // resident file memory; the puller's own memory is the anonymous part,
  // sampled every 5 ms.
  const std::uint64_t rss_before = b.memory("VmRSS");
  const std::uint64_t anon_before = b.memory("RssAnon");
  std::uint64_t anon_peak = anon_before;
  std::vector<double> busy;
  std::thread sampler, rss_sampler;
  if (measure_load) {
    sampler = std::thread([&] { busy = health_latencies(a.url(), stop, SIZE_MAX); });
    rss_sampler = std::thread([&] {
      while (!stop.load()) {
        anon_peak = std::max(anon_peak, b.memory("RssAnon"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  const double first = timed_pull(b);
  stop = true;
  if (sampler.joinable()) sampler.join();
  if (rss_sampler.joinable()) rss_sampler.join();
  const std::uint64_t peak = b.memory("VmHWM");
  // The users join after the first pull, which then compares files with
  // files; the pull after them takes them, and the one after that is idle.
  for (std::uint64_t u = 0; u < set.users; ++u) {
    const auto made = post(a.url() + "/system/users", "{\"username\":\"user" + std::to_string(u) + "\",\"email\":\"user" + std::to_string(u) + "@example.com\"}");
    must(made.status == 201, "user: " + made.body);
  }
  if (set.users > 0) timed_pull(b);
  // The machine is shared: the idle figure is the least of five pulls, and
  // the peer's part of it is the least of five diffs asked from its HEAD.
  double idle = timed_pull(b);
  for (int i = 0; i < 4; ++i) idle = std::min(idle, timed_pull(b));
  double idle_diff = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto head = post(a.url() + "/sync/diff", "{}");
    const std::string root = head.body.substr(head.body.find("\"root_hash\":\"") + 13, 64);
    auto t0 = std::chrono::steady_clock::now();
    const auto r = post(a.url() + "/sync/diff", "{\"since_root_hash\":\"" + root + "\"}");
    idle_diff = std::min(idle_diff, bench::seconds_since(t0));
    must(r.status == 200, "idle diff: " + r.body);
  }

  std::printf("%s: %llu files x %zu B (%.0f MiB)\n", set.name.c_str(), static_cast<unsigned long long>(set.files),
              set.size, mib);
  std::printf("  rsync -a          %8.2f s  %8.1f MiB/s\n", rsync, mib / rsync);
  std::printf("  rsync -a + sync   %8.2f s  %8.1f MiB/s\n", rsync_sync, mib / rsync_sync);
  std::printf("  first pull        %8.2f s  %8.1f MiB/s\n", first, mib / first);
  std::printf("  pull vs rsync -a  %8.3f   (vs rsync + sync %.3f)\n", rsync / first, rsync_sync / first);
  std::printf("  idle pull         %8.3f s  %.4f of the first (%llu users on the peer; its diff alone %.3f s)\n",
              idle, idle / first, static_cast<unsigned long long>(set.users), idle_diff);
  if (measure_load) {
    const double data = double(set.files * set.size);
    const double growth = double(peak > rss_before ? peak - rss_before : 0);
    const double anon_growth = double(anon_peak - anon_before);
    std::printf("  puller RSS        %.0f MiB before, %.0f MiB peak: growth %.3f of the data (mapped file pages included)\n",
                double(rss_before) / 1048576.0, double(peak) / 1048576.0, growth / data);
    std::printf("  puller anon RSS   %.0f MiB before, %.0f MiB peak: growth %.3f of the data\n",
                double(anon_before) / 1048576.0, double(anon_peak) / 1048576.0, anon_growth / data);
    std::printf("  peer health p99   idle %.2f ms, during the pull %.2f ms (%zu samples): %.2fx\n", idle_p99 * 1e3,
                p99(busy) * 1e3, busy.size(), idle_p99 > 0 ? p99(busy) / idle_p99 : 0.0);
  }
  std::fflush(stdout);
}

}  // namespace

int main() {
  const DataSet big{"big", env_u64("ZARNDB_BENCH_SYNC_BIG_FILES", 4096), 262144, 0};
  const DataSet small{"small", env_u64("ZARNDB_BENCH_SYNC_SMALL_FILES", 10000), 4096,
                      env_u64("ZARNDB_BENCH_SYNC_USERS", 1000)};
  run(small, false);
  bench::remove_temp_dirs();
  run(big, true);
  bench::remove_temp_dirs();
  return 0;
}
