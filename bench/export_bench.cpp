// Export benchmark: HEAD of a database of many small files (100 directories,
// ZARNDB_BENCH_EXPORT_FILES files of 1 KiB in all, 100,000 by default) is
// exported, against copying the database file with cp in the same run.
// Prints MB/s of both (bytes of the file written over the time taken) and
// their ratio; the export includes its fsyncs, plain cp does not, so a
// cp + sync anchor is printed as well.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/batch_commit.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/versions/export.h"

using namespace zarndb;

namespace {

using bench::env_u64;
using bench::check;

double mb(std::uintmax_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

double timed_shell(const std::string& command) {
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", command.c_str());
    std::exit(1);
  }
  return bench::seconds_since(t0);
}

}  // namespace

int main() {
  const std::uint64_t files = env_u64("ZARNDB_BENCH_EXPORT_FILES", 100000);
  const std::uint64_t dirs = files >= 100 ? 100 : 1;
  const auto dir = bench::temp_dir("export");
  const auto source_path = dir / "source.zarndb";
  events::RequestContext ctx = events::RequestContext::system();

  auto created = database::Database::create(source_path);
  check(created, "create");
  std::shared_ptr<database::Database> db = *created;
  storage::StorageEngine& engine = db->engine();
  tree::DirectoryOps ops(db->tree());

  // Filled through batch commits of 1,000 files, so that the file holds
  // little besides HEAD's tree and the two runs move about the same bytes.
  auto t0 = std::chrono::steady_clock::now();
  std::vector<tree::CommitFile> batch;
  for (std::uint64_t i = 0; i < files; ++i) {
    auto chunk = ops.store_chunk(bench::random_bytes(1024, i));
    check(chunk, "store_chunk");
    batch.push_back(tree::CommitFile{"/d" + std::to_string(i % dirs) + "/f" + std::to_string(i),
                                     std::string("application/octet-stream"), {core::to_hex(*chunk)}});
    if (batch.size() == 1000 || i + 1 == files) {
      check(tree::commit_files(db->tree(), ctx, batch), "commit_files");
      batch.clear();
    }
  }
  check(engine.shutdown(), "flush");
  std::printf("%-40s %14.2f s for %llu files\n", "fill", bench::seconds_since(t0),
              static_cast<unsigned long long>(files));

  const auto db_size = std::filesystem::file_size(source_path);
  const std::string copy = (dir / "copy.zarndb").string();
  // One untimed copy so that both runs read from a warm page cache.
  timed_shell("cp '" + source_path.string() + "' '" + copy + "'");
  std::filesystem::remove(copy);
  const double cp_s = timed_shell("cp '" + source_path.string() + "' '" + copy + "'");
  std::filesystem::remove(copy);
  const double cp_sync_s = timed_shell("cp '" + source_path.string() + "' '" + copy + "' && sync '" + copy + "'");
  std::filesystem::remove(copy);

  const auto out = dir / "export.zarndb";
  t0 = std::chrono::steady_clock::now();
  auto exported = versions::export_snapshot(engine, std::nullopt, out, false);
  const double export_s = bench::seconds_since(t0);
  check(exported, "export");
  const auto export_size = std::filesystem::file_size(out);

  const double cp_rate = mb(db_size) / cp_s;
  const double cp_sync_rate = mb(db_size) / cp_sync_s;
  const double export_rate = mb(export_size) / export_s;
  std::printf("%-40s %14.2f MiB\n", "database file", mb(db_size));
  std::printf("%-40s %14.2f MiB (%llu files, %llu chunks, %llu directories)\n", "export file", mb(export_size),
              static_cast<unsigned long long>(exported->files), static_cast<unsigned long long>(exported->chunks),
              static_cast<unsigned long long>(exported->directories));
  std::printf("%-40s %14.3f s %10.1f MiB/s\n", "cp", cp_s, cp_rate);
  std::printf("%-40s %14.3f s %10.1f MiB/s\n", "cp + sync", cp_sync_s, cp_sync_rate);
  std::printf("%-40s %14.3f s %10.1f MiB/s\n", "export HEAD", export_s, export_rate);
  std::printf("%-40s %14.3f  (target >= 0.5)\n", "ratio export / cp", export_rate / cp_rate);
  std::printf("%-40s %14.3f\n", "ratio export / (cp + sync)", export_rate / cp_sync_rate);

  // Where the time goes: the walk, the copy, the close.
  {
    t0 = std::chrono::steady_clock::now();
    auto tree = versions::collect_tree(engine, engine.head_hash());
    check(tree, "collect_tree");
    const double walk_s = bench::seconds_since(t0);
    std::filesystem::remove(dir / "phases.zarndb");
    std::filesystem::remove(dir / "phases.zarndb.lock");
    // The target as an export makes it: a bare engine file.
    auto target = storage::StorageEngine::create(dir / "phases.zarndb");
    check(target, "create");
    t0 = std::chrono::steady_clock::now();
    check(versions::copy_version_entries(**target, *tree, engine, versions::CopyOptions{}), "copy");
    const double copy_s = bench::seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    check((*target)->shutdown(), "close");
    const double close_s = bench::seconds_since(t0);
    std::printf("%-40s %14.3f s walk, %.3f s copy, %.3f s close\n", "export phases", walk_s, copy_s, close_s);
  }

  db.reset();
  bench::remove_temp_dirs();
  return 0;
}
