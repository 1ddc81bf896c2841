// Export over HTTP against the offline export: a database of many small files
// (100 directories, ZARNDB_BENCH_EXPORT_FILES files of 1 KiB, 100,000 by
// default) is exported by the export function in-process, then downloaded
// through POST /versions/export from a server on 127.0.0.1 (curl writing the
// file), each twice, alternating. Prints MiB/s of the best run of each (bytes
// of the export file over the time taken) and their ratio (target >= 0.8).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bench/bench_util.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/batch_commit.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/versions/export.h"
#include "zarndb-lib/http/server.h"
#include "zarndb-lib/server/build_app.h"

using namespace zarndb;

namespace {

using bench::env_u64;
using bench::check;

// Fills a source database, shuts its engine down, and then times exports of it in the order
// offline, HTTP, HTTP, offline. Each timed run removes its output file first and returns a Run
// with seconds and size, and best() keeps the faster of a pair. The app and the server live in a
// block of their own in main, so they are destroyed before the second offline run opens the same
// source file.
double mib(std::uintmax_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

struct Run {
  double seconds = 0;
  std::uintmax_t bytes = 0;
  double rate() const { return mib(bytes) / seconds; }
};

// The clock starts after the database is open, so opening is not counted, just as the HTTP side
// has its app built before its timing begins. Failures end the process, so a returned Run stands
// for a finished export.
Run offline_export(const std::filesystem::path& source, const std::filesystem::path& out) {
  std::filesystem::remove(out);
  auto opened = database::Database::open(source);
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().message().c_str());
    std::exit(1);
  }
  auto t0 = std::chrono::steady_clock::now();
  check(versions::export_snapshot((*opened)->engine(), std::nullopt, out, false), "export");
  // Braced initialisers are evaluated from left to right, so the clock is read before file_size is
  // called.
  Run run{bench::seconds_since(t0), std::filesystem::file_size(out)};
  return run;
}

// Lets curl do the download through a shell, so the time includes starting both processes. With
// --fail an HTTP error status becomes a non-zero exit; without it an error body would be saved and
// measured as if it were an export.
Run http_export(std::uint16_t port, const std::filesystem::path& out) {
  std::filesystem::remove(out);
  const std::string command = "curl -sS --fail -X POST -o '" + out.string() + "' 'http://127.0.0.1:" +
                              std::to_string(port) + "/versions/export'";
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "download failed: %s\n", command.c_str());
    std::exit(1);
  }
  Run run{bench::seconds_since(t0), std::filesystem::file_size(out)};
  return run;
}

// Picks a whole Run, so time and size come from the same export; on a tie the first one wins.
Run best(const Run& a, const Run& b) { return a.seconds <= b.seconds ? a : b; }

}  // namespace

int main() {
  const std::uint64_t files = env_u64("ZARNDB_BENCH_EXPORT_FILES", 100000);
  // Below 100 files everything goes into /d0. Otherwise i % 100 spreads the files, so file 250
  // becomes /d50/f250.
  const std::uint64_t dirs = files >= 100 ? 100 : 1;
  const auto dir = bench::temp_dir("http-export");
  const auto source = dir / "source.zarndb";

  {
    auto created = database::Database::create(source);
    check(created, "create");
    std::shared_ptr<database::Database> db = *created;
    tree::DirectoryOps ops(db->tree());
    const events::RequestContext ctx = events::RequestContext::system();
    auto t0 = std::chrono::steady_clock::now();
    std::vector<tree::CommitFile> batch;
    for (std::uint64_t i = 0; i < files; ++i) {
      auto chunk = ops.store_chunk(bench::random_bytes(1024, i));
      check(chunk, "store_chunk");
      batch.push_back(tree::CommitFile{"/d" + std::to_string(i % dirs) + "/f" + std::to_string(i),
                                       std::string("application/octet-stream"), {core::to_hex(*chunk)}});
      // The second condition commits the remainder: 2,500 files are committed after 1,000, 2,000
      // and 2,500.
      if (batch.size() == 1000 || i + 1 == files) {
        check(tree::commit_files(db->tree(), ctx, batch), "commit_files");
        batch.clear();
      }
    }
    // The shutdown is part of the printed fill time and has to succeed before the exports read the
    // file.
    check(db->engine().shutdown(), "flush");
    std::printf("%-36s %10.2f s for %llu files\n", "fill", bench::seconds_since(t0),
                static_cast<unsigned long long>(files));
  }

  const auto offline_out = dir / "offline.zarndb";
  const auto http_out = dir / "http.zarndb";
  Run offline = offline_export(source, offline_out);

  Run over_http;
  {
    boost::asio::io_context io(4);
    server::AppOptions options;
    options.database_path = source;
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
    if (!server) {
      std::fprintf(stderr, "server: %s\n", server.error().message().c_str());
      return 1;
    }
    (*server)->start();
    std::vector<std::thread> pool;
    for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });
    over_http = http_export((*server)->port(), http_out);
    over_http = best(over_http, http_export((*server)->port(), http_out));
    // The order matters here: join() waits for run() to return, so the signal and stop() come
    // first, and the server is destroyed only when no pool thread is left running the context.
    options.shutdown->trigger();
    io.stop();
    for (auto& t : pool) t.join();
    server->reset();
  }
  offline = best(offline, offline_export(source, offline_out));

  std::printf("%-36s %10.2f MiB\n", "export file (offline)", mib(offline.bytes));
  std::printf("%-36s %10.2f MiB\n", "export file (HTTP)", mib(over_http.bytes));
  std::printf("%-36s %10.3f s %10.1f MiB/s\n", "offline export HEAD", offline.seconds, offline.rate());
  std::printf("%-36s %10.3f s %10.1f MiB/s\n", "POST /versions/export", over_http.seconds, over_http.rate());
  // Each rate uses its own file's size. For example, 40 MiB/s over HTTP against 50 MiB/s offline
  // prints 0.800.
  std::printf("%-36s %10.3f  (target >= 0.8)\n", "ratio HTTP / offline", over_http.rate() / offline.rate());
  bench::remove_temp_dirs();
  return 0;
}
