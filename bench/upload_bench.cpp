// The chunked upload and the ZIP download against their anchors, through a
// real server on 127.0.0.1 (the application's router over a fresh database,
// authentication off), each figure a ratio measured in the same run:
//  1. 1,000 small files: chunks + one POST /blobs/commit vs 1,000 PUT /files;
//  2. 1 GiB as 4,096 chunks from 8 parallel clients + commit vs one PUT of the
//     same file, with compressible text and with random bytes;
//  3. POST /files/download of a 100 MB tree vs `zip -r` of the same files on disk.
// ZARNDB_BENCH_UPLOAD_MB shrinks the 1 GiB file (and the tree to a tenth of it).

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "bench/bench_util.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/http/client.h"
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

// Uploads every chunk of every file (8 threads), then commits them all at once.
double chunked_upload(const Client& c, const std::vector<std::pair<std::string, std::string>>& files, int threads) {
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
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < pieces.size();) {
        // The client computes each key, as a real one would.
        const std::string key = chunk_hex(pieces[i].data);
        c.call("PUT", "/blobs/chunks/" + key, std::string(pieces[i].data), "application/octet-stream");
      }
    });
  }
  for (auto& t : pool) t.join();
  const auto t1 = std::chrono::steady_clock::now();
  c.call("POST", "/blobs/commit", nlohmann::json{{"files", list}}.dump());
  std::printf("  (chunks %.3f s, commit %.3f s)\n", bench::seconds_since(t0) - bench::seconds_since(t1),
              bench::seconds_since(t1));
  return bench::seconds_since(t0);
}

double plain_puts(const Client& c, const std::vector<std::pair<std::string, std::string>>& files) {
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& [path, data] : files) c.call("PUT", "/files" + path, data, "application/octet-stream");
  return bench::seconds_since(t0);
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
  boost::asio::io_context io(4);
  server::AppOptions options;
  options.database_path = dir / "db.zarndb";
  options.shutdown = std::make_shared<server::ShutdownSignal>();
  auto app = server::build_app(io.get_executor(), options);
  if (!app) {
    std::fprintf(stderr, "build_app: %s\n", app.error().c_str());
    return 1;
  }
  http::ServerOptions so;
  so.host = "127.0.0.1";
  so.port = 0;
  auto server = http::Server::create(io, so, app->router.handler);
  if (!server) return 1;
  (*server)->start();
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&] { io.run(); });
  const Client c{"http://127.0.0.1:" + std::to_string((*server)->port())};
  const char* clients_env = std::getenv("ZARNDB_BENCH_UPLOAD_CLIENTS");
  const int clients = clients_env ? std::stoi(clients_env) : 8;

  {  // 1. many small files
    std::vector<std::pair<std::string, std::string>> a, b;
    for (int i = 0; i < 1000; ++i) {
      a.emplace_back("/small-commit/d" + std::to_string(i % 10) + "/f" + std::to_string(i), text_bytes(2048, i));
      b.emplace_back("/small-put/d" + std::to_string(i % 10) + "/f" + std::to_string(i), text_bytes(2048, i + 5000));
    }
    const double put_s = plain_puts(c, b);
    const double chunked_s = chunked_upload(c, a, 1);
    report("1,000 x 2 KiB: chunks + 1 commit vs 1,000 PUTs (1 client)", chunked_s, put_s, "> 1");
  }
  for (bool text : {true, false}) {  // 2. one large file, 8 clients
    const std::size_t n = mb << 20;
    std::string big = text ? text_bytes(n, 11) : random_text(n, 12);
    std::string other = text ? text_bytes(n, 13) : random_text(n, 14);
    const double put_s = plain_puts(c, {{text ? "/put-text.bin" : "/put-random.bin", other}});
    const double chunked_s = chunked_upload(c, {{text ? "/up-text.bin" : "/up-random.bin", big}}, clients);
    report(text ? "1 GiB text: 8-client chunks + commit vs PUT /files" : "1 GiB random: 8-client chunks + commit vs PUT /files",
           chunked_s, put_s, text ? ">= 1.5" : ">= 1.0");
  }
  {  // 3. the ZIP download of a 100 MB tree vs zip -r on disk
    const std::size_t files = std::max<std::size_t>(10, mb * 100 / 1024 * 4);  // 256 KiB files
    std::filesystem::create_directories(dir / "tree");
    std::vector<std::pair<std::string, std::string>> tree;
    for (std::size_t i = 0; i < files; ++i) {
      const std::string rel = "d" + std::to_string(i % 8) + "/f" + std::to_string(i) + ".txt";
      tree.emplace_back("/zip/" + rel, text_bytes(kChunk, 100 + i));
      std::filesystem::create_directories((dir / "tree" / rel).parent_path());
      std::ofstream(dir / "tree" / rel, std::ios::binary) << tree.back().second;
    }
    chunked_upload(c, tree, 8);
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
  io.stop();
  for (auto& t : workers) t.join();
  server->reset();
  bench::remove_temp_dirs();
  return 0;
}
