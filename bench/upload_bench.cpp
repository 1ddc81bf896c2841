// The chunked upload and the ZIP download against their anchors, through a
// real server on 127.0.0.1 (the application's router over a fresh database,
// authentication off), each figure a ratio measured in the same run:
//  1. 1,000 small files: chunks + one POST /blobs/commit vs 1,000 PUT /files;
//  2. 1 GiB as 4,096 chunks from 8 parallel clients + commit vs one PUT of the
//     same file, with compressible text and with random bytes;
//  3. POST /files/download of a 100 MB tree vs `zip -r` of the same files on disk.
// ZARNDB_BENCH_UPLOAD_MB shrinks the 1 GiB file (and the tree to a tenth of it);
// ZARNDB_BENCH_UPLOAD_CLIENTS sets the client count of figure 2,
// ZARNDB_BENCH_UPLOAD_PARTS picks figures ("small,text,random,zip", the
// default). bench/upload_scaling.sh runs text and random at 1/4/8/16 clients.
// Each side of figure 2 runs in a child process of its own over a fresh
// database, the PUT first unless ZARNDB_BENCH_UPLOAD_FIRST=chunks: run in one
// process, whichever side went second took 25-35 % longer, in either order, so
// the ratio followed the order rather than the code.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "bench/bench_util.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/http/client.h"
#include "zarndb-lib/http/io_threads.h"
#include "zarndb-lib/http/server.h"
#include "zarndb-lib/server/build_app.h"

using namespace zarndb;

namespace {

constexpr std::size_t kChunk = 262144;

std::string chunk_hex(std::string_view data) {
  const core::Hash h = core::blake3_prefixed("chunk:", core::as_bytes(data));
  return core::to_hex(core::ByteView(h.data(), h.size()));
}

// Words from a small vocabulary: text that compresses about 3:1.
std::string text_bytes(std::size_t n, std::uint64_t seed) {
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon ", "zeta ", "eta ", "theta ",
                                "iota ", "kappa ", "lambda ", "mu\n"};
  std::string s;
  s.reserve(n + 16);
  std::uint64_t x = seed * 6364136223846793005ull + 1442695040888963407ull;
  while (s.size() < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s += words[x % 12];
    s += std::to_string(x % 1000);
  }
  s.resize(n);
  return s;
}

std::string random_text(std::size_t n, std::uint64_t seed) {
  core::Bytes b = bench::random_bytes(n, seed);
  return std::string(b.begin(), b.end());
}

struct Client {
  std::string base;
  http::ClientResponse call(const std::string& method, const std::string& path, std::string body,
                            const std::string& type = "application/json") const {
    http::ClientRequest r;
    r.method = method;
    r.url = base + path;
    r.body = std::move(body);
    r.headers.emplace_back("content-type", type);
    r.timeout = std::chrono::milliseconds(600000);
    r.max_response_bytes = std::size_t(1) << 31;
    auto got = http::send(r);
    if (!got) {
      std::fprintf(stderr, "%s %s: %s\n", method.c_str(), path.c_str(), got.error().c_str());
      std::exit(1);
    }
    if (got->status >= 300) {
      std::fprintf(stderr, "%s %s: %d %s\n", method.c_str(), path.c_str(), got->status, got->body.substr(0, 200).c_str());
      std::exit(1);
    }
    return *got;
  }
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// One kept-alive HTTP/1.1 connection sending sized bodies, as a browser or a
// sync client uploading many chunks would (no new connection per request).
class KeepAlive {
 public:
  explicit KeepAlive(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect failed");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~KeepAlive() { ::close(fd_); }
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  // Sends one request and reads its reply; exits on failure or a status >= 300.
  void call(const std::string& method, const std::string& path, std::string_view body, const char* type) {
    send(method, path, body, type);
    receive(method, path);
  }

  // The two halves of call(), for a client that works while its request is
  // on the server.
  void send(const std::string& method, const std::string& path, std::string_view body, const char* type) {
    const std::string head = method + " " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: " + type +
                             "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::size_t sent = 0;
    const std::size_t total = head.size() + body.size();
    while (sent < total) {
      iovec rest[2];
      std::size_t k = 0;
      if (sent < head.size()) {
        rest[k++] = {const_cast<char*>(head.data()) + sent, head.size() - sent};
        rest[k++] = {const_cast<char*>(body.data()), body.size()};
      } else {
        const std::size_t at = sent - head.size();
        rest[k++] = {const_cast<char*>(body.data()) + at, body.size() - at};
      }
      msghdr m{};
      m.msg_iov = rest;
      m.msg_iovlen = k;
      const ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
      if (n <= 0) die(method + " " + path + ": send failed");
      sent += static_cast<std::size_t>(n);
    }
  }
  void receive(const std::string& method, const std::string& path) {
    // The reply: head, then a sized body.
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) fill(method, path);
    const int status = std::atoi(in_.c_str() + 9);
    std::size_t length = 0;
    std::string lower = in_.substr(0, end);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    while (in_.size() < end + 4 + length) fill(method, path);
    if (status >= 300) die(method + " " + path + ": " + std::to_string(status) + " " + in_.substr(end + 4, 200));
    in_.erase(0, end + 4 + length);
  }

 private:
  void fill(const std::string& method, const std::string& path) {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) die(method + " " + path + ": connection closed");
    in_.append(buf, static_cast<std::size_t>(n));
  }
  int fd_ = -1;
  std::string in_;
};

// CPU seconds of the whole process (server and clients alike) so far.
double process_cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Uploads every chunk of every file (`threads` clients, each on its own kept
// connection), then commits them all at once.
double chunked_upload(const Client& c, std::uint16_t port, const std::vector<std::pair<std::string, std::string>>& files,
                      int threads) {
  struct Piece {
    std::string_view data;
  };
  std::vector<Piece> pieces;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [path, data] : files) {
    nlohmann::json keys = nlohmann::json::array();
    for (std::size_t at = 0; at < data.size() || (at == 0 && data.empty()); at += kChunk) {
      std::string_view piece = std::string_view(data).substr(at, kChunk);
      pieces.push_back({piece});
      keys.push_back(chunk_hex(piece));
      if (data.empty()) break;
    }
    list.push_back({{"path", path}, {"chunks", keys}});
  }
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = process_cpu_s();
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      KeepAlive conn(port);
      // The client computes each key, as a real one would: the next one while
      // the current chunk is on the server.
      std::size_t i = next.fetch_add(1);
      std::string key = i < pieces.size() ? chunk_hex(pieces[i].data) : std::string();
      while (i < pieces.size()) {
        const std::string path = "/blobs/chunks/" + key;
        conn.send("PUT", path, pieces[i].data, "application/octet-stream");
        const std::size_t following = next.fetch_add(1);
        key = following < pieces.size() ? chunk_hex(pieces[following].data) : std::string();
        conn.receive("PUT", path);
        i = following;
      }
    });
  }
  for (auto& t : pool) t.join();
  const auto t1 = std::chrono::steady_clock::now();
  const double cpu1 = process_cpu_s();
  c.call("POST", "/blobs/commit", nlohmann::json{{"files", list}}.dump());
  std::printf("  (chunks %.3f s, commit %.3f s; CPU per chunk request %.3f ms)\n",
              bench::seconds_since(t0) - bench::seconds_since(t1), bench::seconds_since(t1),
              (cpu1 - cpu0) * 1e3 / double(pieces.size()));
  return bench::seconds_since(t0);
}

double plain_puts(std::uint16_t port, const std::vector<std::pair<std::string, std::string>>& files) {
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = process_cpu_s();
  KeepAlive conn(port);
  std::size_t bytes = 0;
  for (const auto& [path, data] : files) {
    conn.call("PUT", "/files" + path, data, "application/octet-stream");
    bytes += data.size();
  }
  const double cpu_ms = (process_cpu_s() - cpu0) * 1e3;
  std::printf("  (PUT CPU per request %.3f ms, per 256 KiB %.3f ms)\n", cpu_ms / double(files.size()),
              cpu_ms / (double(bytes) / double(kChunk)));
  return bench::seconds_since(t0);
}

// Runs one side of figure 2 ("put" or "chunks") in a child process of this
// program; passes its lines through and returns its seconds.
double side_in_child(const char* side, const std::string& kind, int clients) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("readlink /proc/self/exe failed");
  self[n] = '\0';
  const std::string cmd = std::string("ZARNDB_BENCH_UPLOAD_SIDE=") + side + " ZARNDB_BENCH_UPLOAD_PARTS=" + kind +
                          " ZARNDB_BENCH_UPLOAD_CLIENTS=" + std::to_string(clients) + " '" + self + "'";
  std::fflush(stdout);
  FILE* child = ::popen(cmd.c_str(), "r");
  if (child == nullptr) die("popen failed");
  double seconds = -1;
  char line[1024];
  while (std::fgets(line, sizeof line, child) != nullptr) {
    if (std::sscanf(line, "side-seconds %lf", &seconds) == 1) continue;
    std::fputs(line, stdout);
  }
  if (::pclose(child) != 0 || seconds < 0) die(std::string("the ") + side + " side of " + kind + " failed");
  return seconds;
}

void report(const char* label, double ours_s, double anchor_s, const char* target) {
  std::printf("%-58s %9.3f s  anchor %9.3f s  ratio %.2f (target %s)\n", label, ours_s, anchor_s, anchor_s / ours_s,
              target);
  std::fflush(stdout);
}

}  // namespace

int main() {
  const std::size_t mb = std::getenv("ZARNDB_BENCH_UPLOAD_MB") ? std::stoul(std::getenv("ZARNDB_BENCH_UPLOAD_MB")) : 1024;
  auto dir = bench::temp_dir("upload");
  // As many event loops as `zarndb start` runs: with fewer, 16 clients' bodies
  // and replies queued behind each other on the loops.
  http::IoThreads threads(std::max(2u, std::thread::hardware_concurrency()));
  server::AppOptions options;
  options.database_path = dir / "db.zarndb";
  options.shutdown = std::make_shared<server::ShutdownSignal>();
  auto app = server::build_app(threads.first().get_executor(), options);
  if (!app) {
    std::fprintf(stderr, "build_app: %s\n", app.error().c_str());
    return 1;
  }
  http::ServerOptions so;
  so.host = "127.0.0.1";
  so.port = 0;
  auto server = http::Server::create(threads, so, app->router.handler);
  if (!server) return 1;
  (*server)->start();
  const std::uint16_t port = (*server)->port();
  const Client c{"http://127.0.0.1:" + std::to_string(port)};
  const char* clients_env = std::getenv("ZARNDB_BENCH_UPLOAD_CLIENTS");
  const int clients = clients_env ? std::stoi(clients_env) : 8;
  const std::string parts = std::getenv("ZARNDB_BENCH_UPLOAD_PARTS") ? std::getenv("ZARNDB_BENCH_UPLOAD_PARTS")
                                                                      : "small,text,random,zip";
  auto wanted = [&parts](const std::string& part) {
    return ("," + parts + ",").find("," + part + ",") != std::string::npos;
  };

  if (wanted("small")) {  // 1. many small files
    std::vector<std::pair<std::string, std::string>> a, b;
    for (int i = 0; i < 1000; ++i) {
      a.emplace_back("/small-commit/d" + std::to_string(i % 10) + "/f" + std::to_string(i), text_bytes(2048, i));
      b.emplace_back("/small-put/d" + std::to_string(i % 10) + "/f" + std::to_string(i), text_bytes(2048, i + 5000));
    }
    const double put_s = plain_puts(port, b);
    const double chunked_s = chunked_upload(c, port, a, 1);
    report("1,000 x 2 KiB: chunks + 1 commit vs 1,000 PUTs (1 client)", chunked_s, put_s, "> 1");
  }
  for (bool text : {true, false}) {  // 2. one large file, 8 clients
    const std::string kind = text ? "text" : "random";
    if (!wanted(kind)) continue;
    if (const char* side = std::getenv("ZARNDB_BENCH_UPLOAD_SIDE")) {  // a child: one side only
      const std::size_t n = mb << 20;
      std::string data = text ? text_bytes(n, 11) : random_text(n, 12);
      const std::string path = "/" + kind + ".bin";
      const double seconds = std::string_view(side) == "put" ? plain_puts(port, {{path, data}})
                                                             : chunked_upload(c, port, {{path, data}}, clients);
      std::printf("side-seconds %.6f\n", seconds);
      continue;
    }
    const char* first = std::getenv("ZARNDB_BENCH_UPLOAD_FIRST");
    const bool chunks_first = first != nullptr && std::string_view(first) == "chunks";
    double put_s = 0;
    double chunked_s = 0;
    if (chunks_first) chunked_s = side_in_child("chunks", kind, clients);
    put_s = side_in_child("put", kind, clients);
    if (!chunks_first) chunked_s = side_in_child("chunks", kind, clients);
    const std::string label = std::to_string(mb) + " MiB " + kind + ": " + std::to_string(clients) +
                              "-client chunks + commit vs PUT /files";
    report(label.c_str(), chunked_s, put_s, text ? ">= 1.5 at 8" : ">= 1.0 at 8");
  }
  if (wanted("zip")) {  // 3. the ZIP download of a 100 MB tree vs zip -r on disk
    const std::size_t files = std::max<std::size_t>(10, mb * 100 / 1024 * 4);  // 256 KiB files
    std::filesystem::create_directories(dir / "tree");
    std::vector<std::pair<std::string, std::string>> tree;
    for (std::size_t i = 0; i < files; ++i) {
      const std::string rel = "d" + std::to_string(i % 8) + "/f" + std::to_string(i) + ".txt";
      tree.emplace_back("/zip/" + rel, text_bytes(kChunk, 100 + i));
      std::filesystem::create_directories((dir / "tree" / rel).parent_path());
      std::ofstream(dir / "tree" / rel, std::ios::binary) << tree.back().second;
    }
    chunked_upload(c, port, tree, 8);
    const auto t0 = std::chrono::steady_clock::now();
    auto got = c.call("POST", "/files/download", R"({"paths":["/zip"]})");
    const double ours = bench::seconds_since(t0);
    const std::string cmd = "cd '" + (dir / "tree").string() + "' && zip -qr '" + (dir / "out.zip").string() + "' .";
    const auto t1 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return 1;
    const double anchor = bench::seconds_since(t1);
    std::printf("ZIP of %zu MB: %zu bytes, zip -r: %ju bytes\n", files * kChunk >> 20, got.body.size(),
                static_cast<std::uintmax_t>(std::filesystem::file_size(dir / "out.zip")));
    report("ZIP download of the tree vs zip -r of the files on disk", ours, anchor, "~1");
  }
  server->reset();
  (void)http::wait_for_blocking_jobs(std::chrono::seconds(10));
  threads.stop();
  bench::remove_temp_dirs();
  return 0;
}
