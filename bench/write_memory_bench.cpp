// Memory under sustained writes: 100,000 stores of 100-byte files through the
// tree (new paths spread over 100 directories), then the same number of
// overwrites of one file, with the process's anonymous memory, the bytes the
// allocator has handed out and what it keeps free, and the index's entry
// count after every tenth. ZARNDB_BENCH_MEMORY_WRITES changes the count.

#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bench/bench_util.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"

using namespace zarndb;

namespace {

long anon_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  return 0;
}

void sample(const char* phase, std::uint64_t writes, storage::StorageEngine& engine) {
  const struct mallinfo2 m = mallinfo2();
  const auto stats = engine.stats();
  std::printf("%-10s %8ju writes  anon %8ld KiB  malloc in use %8zu KiB  free kept %8zu KiB  index %9ju entries\n",
              phase, static_cast<std::uintmax_t>(writes), anon_kib(), m.uordblks >> 10, m.fordblks >> 10,
              static_cast<std::uintmax_t>(stats.kv_entries));
  std::fflush(stdout);
}

}  // namespace

int main() {
  const std::uint64_t n = bench::env_u64("ZARNDB_BENCH_MEMORY_WRITES", 100000);
  auto dir = bench::temp_dir("memory");
  auto created = database::Database::create(dir / "db.zarndb");
  bench::check(created, "create");
  auto database = *created;
  tree::DirectoryOps ops(database->tree());
  const auto ctx = events::RequestContext::system();
  const core::Bytes content = bench::random_bytes(100, 1);
  sample("start", 0, database->engine());
  for (std::uint64_t i = 1; i <= n; ++i) {
    bench::check(ops.store_file(ctx, "/m/d" + std::to_string(i % 100) + "/f" + std::to_string(i), content,
                                std::string("application/octet-stream")),
                 "store_file");
    if (i % (n / 10) == 0) sample("new paths", i, database->engine());
  }
  for (std::uint64_t i = 1; i <= n; ++i) {
    core::Bytes changed = content;
    changed[0] = static_cast<std::uint8_t>(i);
    changed[1] = static_cast<std::uint8_t>(i >> 8);
    changed[2] = static_cast<std::uint8_t>(i >> 16);
    bench::check(ops.store_file(ctx, "/same", changed, std::string("application/octet-stream")), "store_file");
    if (i % (n / 10) == 0) sample("overwrite", i, database->engine());
  }
  malloc_trim(0);
  sample("trimmed", 2 * n, database->engine());
  database.reset();
  bench::remove_temp_dirs();
  return 0;
}
