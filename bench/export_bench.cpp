// Export benchmark: HEAD of a database of many small files (100 directories,
// ZARNDB_BENCH_EXPORT_FILES files of 1 KiB in all, 100,000 by default) is
// exported, against copying the database file with cp in the same run.
// Prints MB/s of both (bytes of the file written over the time taken) and
// their ratio; the export includes its fsyncs, plain cp does not, so a
// cp + sync anchor is printed as well. The export is then imported into a new
// database as the offline import command does, against cp of the export file.
// ZARNDB_BENCH_EXPORT_ROUNDS (3) rounds; each figure is its best round;
// ZARNDB_BENCH_EXPORT_ONLY=1 times the export alone.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/kv/kv_stages.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/batch_commit.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/storage/lock_file.h"
#include "zarndb-lib/engine/versions/export.h"
#include "zarndb-lib/engine/versions/import.h"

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
  auto cp_of = [&](const std::filesystem::path& from, bool sync) {
    const std::string command = "cp '" + from.string() + "' '" + copy + "'" + (sync ? " && sync '" + copy + "'" : "");
    const double s = timed_shell(command);
    std::filesystem::remove(copy);
    return s;
  };
  // One untimed copy so that both runs read from a warm page cache.
  cp_of(source_path, false);

  // Rounds alternate the anchors and the export (the machine is shared);
  // each figure is its best round.
  const std::uint64_t rounds = std::max<std::uint64_t>(1, env_u64("ZARNDB_BENCH_EXPORT_ROUNDS", 3));
  // For tracing the export alone (strace -c): no import, no phases.
  const bool export_only = env_u64("ZARNDB_BENCH_EXPORT_ONLY", 0) != 0;
  const auto out = dir / "export.zarndb";
  double cp_s = 1e9, cp_sync_s = 1e9, export_s = 1e9, import_s = 1e9, cp_export_s = 1e9;
  std::optional<versions::ExportResult> exported;
  std::optional<versions::ImportResult> imported;
  for (std::uint64_t round = 0; round < rounds; ++round) {
    cp_s = std::min(cp_s, cp_of(source_path, false));
    cp_sync_s = std::min(cp_sync_s, cp_of(source_path, true));
    std::filesystem::remove(out);
    t0 = std::chrono::steady_clock::now();
    auto result = versions::export_snapshot(engine, std::nullopt, out, false);
    export_s = std::min(export_s, bench::seconds_since(t0));
    check(result, "export");
    exported = *result;

    // The import the offline command makes: the export into a new database.
    if (export_only) continue;
    cp_export_s = std::min(cp_export_s, cp_of(out, false));
    const auto target_path = dir / ("import-" + std::to_string(round) + ".zarndb");
    auto target = database::Database::create(target_path);
    check(target, "create import target");
    t0 = std::chrono::steady_clock::now();
    auto in = versions::import_backup_cli(ctx, (*target)->tree(), out, false, false, false);
    check(in, "import");
    check((*target)->engine().shutdown(), "close import target");
    import_s = std::min(import_s, bench::seconds_since(t0));
    imported = *in;
    target->reset();
    std::filesystem::remove(target_path);
    std::filesystem::remove(storage::lock_path_for(target_path));
  }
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
  std::printf("%-40s %14.3f  (target >= 0.3)\n", "ratio export / cp", export_rate / cp_rate);
  std::printf("%-40s %14.3f\n", "ratio export / (cp + sync)", export_rate / cp_sync_rate);
  if (export_only) {
    db.reset();
    bench::remove_temp_dirs();
    return 0;
  }
  std::printf("%-40s %14.3f s (%llu entries)\n", "cp of the export file", cp_export_s,
              static_cast<unsigned long long>(imported->entries_imported));
  std::printf("%-40s %14.3f s %10.1f MiB/s\n", "import into a new database", import_s, mb(export_size) / import_s);
  std::printf("%-40s %14.3f\n", "ratio import / cp of the export file", cp_export_s / import_s);

  // Where the time goes: the walk, the copy, the index build, the close; the
  // target as an export makes it (a bare engine file, bulk loaded).
  {
    t0 = std::chrono::steady_clock::now();
    auto tree = versions::collect_tree(engine, engine.head_hash());
    check(tree, "collect_tree");
    const double walk_s = bench::seconds_since(t0);
    std::filesystem::remove(dir / "phases.zarndb");
    std::filesystem::remove(dir / "phases.zarndb.lock");
    auto target = storage::StorageEngine::create(dir / "phases.zarndb");
    check(target, "create");
    t0 = std::chrono::steady_clock::now();
    const std::uint64_t expected = versions::expected_export_entries(*tree);
    check((*target)->expand_kv_online(kv::kv_stage_for_entries(expected, kv::digest_length(engine.hash_algorithm()))),
          "size the index");
    (*target)->begin_bulk_load();
    check(versions::copy_version_entries(**target, *tree, engine, versions::CopyOptions{}), "copy");
    const double copy_s = bench::seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    check((*target)->end_bulk_load(), "index");
    const double index_s = bench::seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    check((*target)->shutdown(), "close");
    const double close_s = bench::seconds_since(t0);
    std::printf("%-40s %14.3f s walk, %.3f s copy, %.3f s index, %.3f s close\n", "export phases", walk_s, copy_s,
                index_s, close_s);
  }

  db.reset();
  bench::remove_temp_dirs();
  return 0;
}
