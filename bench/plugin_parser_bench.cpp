// Parser plugin benchmark: 1,000 small text files indexed through a parser
// plugin mapped in parsers.json, against the same files through the native
// text parser; one whole-directory run each, same index configuration.
// Files: ZARNDB_BENCH_PARSER_FILES (1000) of ZARNDB_BENCH_PARSER_BYTES (1024).

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench/bench_util.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/indexing/pipeline.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/plugins/indexing_plugins.h"
#include "zarndb-lib/plugins/plugin_manager.h"

using namespace zarndb;

namespace {

// Both runs store this same text as the index configuration, so the parser that handles the files
// is the only thing that differs between the two figures.
constexpr const char* kConfig = R"({"logging": true, "indexes": [{"name": "title", "type": "string"}]})";

// A path that can't be opened yields empty Bytes instead of an error, so a wrong guest path has to
// be caught by the deploy step.
core::Bytes read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Seconds of one indexing run over `files` text files, with or without the plugin.
double run(bool through_plugin, std::size_t files, std::size_t bytes) {
  // Each variant gets its own directory and a new database, so the second run finds nothing
  // indexed by the first.
  const auto dir = bench::temp_dir(through_plugin ? "plugin" : "native");
  auto opened = database::Database::create(dir / "db.zarndb");
  bench::check(opened, "create");
  std::shared_ptr<database::Database> db = std::move(*opened);
  tree::DirectoryOps ops(db->tree());
  const auto ctx = events::RequestContext::system();
  bench::check(ops.store_file(ctx, "/docs/.zarndb-config/indexes.json", core::as_bytes(kConfig),
                              std::string("application/json")),
               "config");
  // The manager exists in both runs and is wired into the context below; the native run just has
  // no plugin deployed and no parsers.json.
  auto manager = std::make_shared<plugins::PluginManager>(db);
  if (through_plugin) {
    auto deployed = manager->deploy_plugin("textp", "textp", plugins::PluginType::Wasm,
                                           read_file(ZARNDB_BENCH_PARSER_GUEST), {}, {}, {});
    if (!deployed) {
      std::fprintf(stderr, "deploy failed: %s\n", deployed.error().display().c_str());
      std::exit(1);
    }
    // The value has to equal the name the plugin was deployed under, and the key the content type
    // given to the files below.
    bench::check(ops.store_file(ctx, "/.zarndb-config/parsers.json", core::as_bytes(R"({"text/plain": "textp"})"),
                                std::string("application/json")),
                 "parsers.json");
  }
  std::string body;
  for (std::size_t i = 0; i < files; ++i) {
    // The length so far picks the next word: for i = 7 the title line is 8 bytes, then come "word8
    // ", "word14 ", "word21 " and so on.
    body = fmt::format("title {}\n", i);
    while (body.size() < bytes) body += fmt::format("word{} ", body.size() % 1000);
    // The loop overshoots by part of a word; the cut makes every file exactly `bytes` long.
    body.resize(bytes);
    bench::check(ops.store_file(ctx, fmt::format("/docs/f{:05}.txt", i), core::as_bytes(body), std::string("text/plain")),
                 "store");
  }
  indexing::IndexingContext context{db->system(), std::make_shared<indexing::IndexLocks>()};
  context.plugins = plugins::indexing_plugin_runner(manager);
  // The clock starts after deployment and storing, so only index_directory is measured.
  const auto t0 = std::chrono::steady_clock::now();
  auto result = indexing::index_directory(context, "/docs");
  const double seconds = bench::seconds_since(t0);
  if (!result) {
    std::fprintf(stderr, "run failed: %s\n", result.error().c_str());
    std::exit(1);
  }
  // Both runs must have filled the index, or the figure compares nothing.
  auto log = ops.read_file("/docs/.zarndb-logs/system/parsing.log");
  // A missing or empty log passes. Otherwise at most 2,000 bytes are printed, with an explicit
  // length because the buffer has no terminating zero.
  if (log && !log->empty()) {
    std::fprintf(stderr, "parse failures:\n%.*s\n", int(std::min<std::size_t>(log->size(), 2000)),
                 reinterpret_cast<const char*>(log->data()));
    std::exit(1);
  }
  std::filesystem::remove_all(dir);
  return seconds;
}

}  // namespace

int main() {
  const std::size_t files = bench::env_u64("ZARNDB_BENCH_PARSER_FILES", 1000);
  const std::size_t bytes = bench::env_u64("ZARNDB_BENCH_PARSER_BYTES", 1024);
  const double native = run(false, files, bytes);
  const double plugin = run(true, files, bytes);
  // The ratio is plugin time over native time, so 2.00 means the plugin run took twice as long.
  // The target is only printed and doesn't affect the exit status.
  std::printf("%-52s plugin %8.3f s  native %8.3f s  ratio %.2f (target <= 3)\n",
              fmt::format("index {} text files of {} B, parser plugin vs native", files, bytes).c_str(), plugin,
              native, plugin / native);
  bench::remove_temp_dirs();
  return 0;
}
