// Tree benchmarks, each against an anchor measured in the same run:
//  1. storing 10,000 4 KiB files into one directory, and 10,000 at depth 20:
//     files/s and bytes appended per file;
//  2. a 1 GiB file through the tree (chunk by chunk, then finalised) vs the
//     same bytes written with write() + fdatasync;
//  3. listing a 100,000-child directory (time per child at 10k / 50k / 100k),
//     and reading one file by path from it vs from a 10-child directory.
// Sizes: ZARNDB_BENCH_TREE_FILES (10000), ZARNDB_BENCH_TREE_MB (1024),
// ZARNDB_BENCH_TREE_CHILDREN (100000).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"

using namespace zarndb;

namespace {

using bench::env_u64;
using bench::check;

// The ratio is ours divided by anchor whatever the unit, so higher is better for MB/s and lower is
// better for microseconds. The target is only printed beside it; nothing here compares the two.
void report(const char* name, double ours, double anchor, const char* unit, const char* target) {
  std::printf("%-40s zarndb %12.1f %-9s anchor %12.1f %-9s ratio %6.3f  (target %s)\n", name, ours, unit, anchor,
              unit, ours / anchor, target);
}

void line(const char* name, double value, const char* unit) { std::printf("%-40s %14.2f %s\n", name, value, unit); }

// Keeps a database together with the handles that point into it. `engine` is a plain pointer into
// `database` and `ops` is built on its tree, so neither may be used after `database` is released.
// Members are destroyed in reverse order, which drops `ops` before this struct's reference to the
// database.
struct Db {
  std::shared_ptr<database::Database> database;
  storage::StorageEngine* engine = nullptr;
  std::optional<tree::DirectoryOps> ops;
  events::RequestContext ctx = events::RequestContext::system();
};

Db fresh_db(const std::string& name) {
  auto dir = bench::temp_dir(name);
  Db db;
  auto e = database::Database::create(dir / "db.zarndb");
  if (!e) {
    std::fprintf(stderr, "create failed: %s\n", e.error().message().c_str());
    std::exit(1);
  }
  db.database = *e;
  db.engine = &db.database->engine();
  // `ops` is optional because it can only be built once the database exists; after this call the
  // benchmarks dereference it without checking.
  db.ops.emplace(db.database->tree());
  return db;
}

// --- 1. many small files ---
void bench_small_files(bool deep) {
  const std::uint64_t n = env_u64("ZARNDB_BENCH_TREE_FILES", 10000);
  Db db = fresh_db(deep ? "small-deep" : "small-flat");
  std::string dir = "/bench";
  // With /bench as the first level, d1 to d19 bring the path to 20 nested directories.
  if (deep)
    for (int i = 1; i < 20; ++i) dir += "/d" + std::to_string(i);
  // Taken after creation, so the size of the empty database is not charged to the files.
  const std::uint64_t start_size = db.engine->stats().file_size;
  auto t0 = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    // The seed differs for each file, and the deep run shifts it by 2^30 so that its contents do
    // not repeat those of the flat run.
    core::Bytes content = bench::random_bytes(4096, i + (deep ? 1u << 30 : 0));
    check(db.ops->store_file(db.ctx, dir + "/f" + std::to_string(i), content, std::string("application/x-bench")),
          "store_file");
  }
  const double secs = bench::seconds_since(t0);
  const std::uint64_t end_size = db.engine->stats().file_size;
  line(deep ? "4 KiB files at depth 20: files/s" : "4 KiB files into one dir: files/s", double(n) / secs, "files/s");
  line(deep ? "  bytes appended per file (depth 20)" : "  bytes appended per file (one dir)",
       double(end_size - start_size) / double(n), "bytes");
}

// --- 2. one large file ---
double write_fdatasync_mb_s(const std::vector<core::Bytes>& pieces, std::size_t total) {
  auto dir = bench::temp_dir("anchor-write");
  int fd = ::open((dir / "plain").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  auto t0 = std::chrono::steady_clock::now();
  std::size_t written = 0;
  // Cycles through the pieces until `total` is reached. Only whole pieces are written, so the
  // count matches `total` exactly when it is a multiple of the piece size.
  for (std::size_t i = 0; written < total; ++i) {
    const auto& p = pieces[i % pieces.size()];
    // A short write counts as a failure and ends the program, as an error does.
    if (::write(fd, p.data(), p.size()) != static_cast<ssize_t>(p.size())) std::exit(1);
    written += p.size();
  }
  ::fdatasync(fd);
  // Read after fdatasync, so the anchor includes getting the data to disk, but before close.
  const double secs = bench::seconds_since(t0);
  ::close(fd);
  return double(total) / 1e6 / secs;
}

// Stores the file's chunks with `threads` writers (an upload route hashes the
// next chunks while one is being written), then finalises it; MB/s.
double store_large_file(std::size_t total, const std::vector<core::Bytes>& pool, unsigned threads, const char* name) {
  const std::size_t chunk = tree::kChunkSize;
  // Rounds up so that a partial last chunk is counted: 10 bytes in chunks of 4 give (10 + 3) / 4 =
  // 3.
  const std::size_t count = (total + chunk - 1) / chunk;
  Db db = fresh_db(name);
  auto t0 = std::chrono::steady_clock::now();
  // Sized before the threads start, so each writer fills its own slots without a lock and the
  // vector never reallocates under them.
  std::vector<core::Bytes> hashes(count);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    // `t` is captured by value because the loop goes on changing it; the other locals are captured
    // by reference and outlive the threads, which are joined below.
    workers.emplace_back([&, t] {
      // Writers take interleaved chunks: with 4 threads, writer 1 stores 1, 5, 9 and so on, so no
      // index is shared or skipped.
      for (std::size_t i = t; i < count; i += threads) {
        core::Bytes c = pool[i % pool.size()];  // distinct content: the chunk number is stamped in
        // Overwrites the first 8 bytes of the copy, leaving the shared pool intact. Without it a
        // 64-piece pool would make chunk 64 identical to chunk 0.
        core::store_u64le(c.data(), i);
        auto k = db.ops->store_chunk(c);
        check(k, "store_chunk");
        hashes[i] = *k;
      }
    });
  }
  // Every slot of `hashes` must be filled before the vector is moved into finalize_file.
  for (auto& w : workers) w.join();
  check(db.ops->finalize_file(db.ctx, "/big.bin", std::move(hashes), total, std::string("application/octet-stream"),
                              pool[0]),
        "finalize_file");
  (void)db.engine->shutdown();  // syncs, as the anchor does
  return double(total) / 1e6 / bench::seconds_since(t0);
}

void bench_large_file() {
  const std::uint64_t mb = env_u64("ZARNDB_BENCH_TREE_MB", 1024);
  const std::size_t total = mb << 20;
  std::vector<core::Bytes> pool;
  // 64 pieces stand in for the whole file, which keeps memory small, and they are generated
  // outside the timed sections.
  for (int i = 0; i < 64; ++i) pool.push_back(bench::random_bytes(tree::kChunkSize, 1000 + i));
  // The anchor runs before and after; the better of the two counts.
  double anchor = write_fdatasync_mb_s(pool, total);
  const double one = store_large_file(total, pool, 1, "large-1");
  const double four = store_large_file(total, pool, 4, "large-4");
  anchor = std::max(anchor, write_fdatasync_mb_s(pool, total));
  report("1 GiB file, chunks by 1 writer", one, anchor, "MB/s", "-");
  report("1 GiB file, chunks by 4 writers", four, anchor, "MB/s", ">= 0.8");
}

// --- 3. a large directory ---
void bench_large_directory() {
  const std::uint64_t n = env_u64("ZARNDB_BENCH_TREE_CHILDREN", 100000);
  Db db = fresh_db("wide");
  Db small = fresh_db("narrow");
  for (int i = 0; i < 10; ++i) check(small.ops->store_file(small.ctx, "/few/f" + std::to_string(i), bench::random_bytes(64, i), std::nullopt), "store");
  // Carries over between marks, so each round adds only the missing files: by default 10,000, then
  // 40,000, then 50,000.
  std::uint64_t stored = 0;
  for (std::uint64_t mark : {n / 10, n / 2, n}) {
    for (; stored < mark; ++stored) {
      check(db.ops->store_file(db.ctx, "/wide/f" + std::to_string(stored), bench::random_bytes(64, stored),
                               std::string("application/x-bench")),
            "store");
    }
    // Empties the directory cache the stores may have filled, so that the listing is not timed
    // against it.
    db.database->tree().state().dir_cache.clear();
    auto t0 = std::chrono::steady_clock::now();
    auto list = db.ops->list_directory("/wide");
    const double secs = bench::seconds_since(t0);
    check(list, "list");
    std::printf("%-40s %14.3f us/child  (%zu children, %.3f s)\n", "list directory", secs * 1e6 / double(list->size()),
                list->size(), secs);
  }
  // Returns the mean seconds per read over 2,000 reads of one path, so a slower first read weighs
  // little.
  auto time_reads = [](Db& d, const std::string& path) {
    const int reps = 2000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) check(d.ops->read_file(path), "read");
    return bench::seconds_since(t0) / reps;
  };
  // Files 0 to n - 1 exist by now, so the middle one, f50000 by default, is present.
  const double wide = time_reads(db, "/wide/f" + std::to_string(n / 2));
  const double narrow = time_reads(small, "/few/f5");
  report("read by path: 100k-child vs 10-child dir", 1e6 * wide, 1e6 * narrow, "us", "<= 2.0");
}

}  // namespace

// Each benchmark owns its databases as locals, so they are gone before the temporary directories
// are removed. A missed target does not change the exit code.
int main() {
  bench_small_files(false);
  bench_small_files(true);
  bench_large_file();
  bench_large_directory();
  bench::remove_temp_dirs();
  return 0;
}
