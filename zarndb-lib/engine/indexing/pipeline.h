#pragma once
// The indexing pipeline: turns a stored file into a JSON document (parser
// plugin, the bytes read as JSON, or a native parser), takes every configured
// field's values from it or from the file record, and writes them into the
// field index files of the governing configuration's directory.
//
// Work is grouped in batches: a batch plans every file first, then loads each
// affected index once, applies all its files' changes and saves it once, under
// the directory's lock. index_file is a batch of one; index_directory runs the
// whole of one directory's configuration in batches of 50 and reports after
// each through a callback (where a task saves its checkpoint and progress, and
// asks to stop).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/indexing/index_config.h"
#include "zarndb-lib/engine/indexing/index_locks.h"
#include "zarndb-lib/engine/indexing/plugin_runner.h"
#include "zarndb-lib/engine/system/system_handle.h"

namespace zarndb::indexing {

inline constexpr std::string_view kParsingLog = "parsing.log";
inline constexpr std::string_view kIndexingLog = "indexing.log";
inline constexpr std::string_view kParserMapPath = "/.zarndb-config/parsers.json";
inline constexpr std::uint64_t kDefaultParserMemoryLimit = 256ull << 20;
inline constexpr std::uint64_t kMaxParserMemoryLimit = 1ull << 30;
// Larger files are not read: only their virtual fields are indexed.
inline constexpr std::uint64_t kWholeReadLimit = 256ull << 20;
inline constexpr std::size_t kIndexBatchSize = 50;

struct IndexingContext {
  system::SystemHandle system;
  std::shared_ptr<IndexLocks> locks;
  // Absent: every parser and mapper plugin fails.
  std::shared_ptr<const PluginRunner> plugins = nullptr;
};

// A parser plugin's memory limit from "64mb", "2gb", "512kb" or a byte count;
// 256 MiB when absent or unreadable ("<x>gb" unreadable: 1 GiB); never above 1 GiB.
std::uint64_t parse_memory_limit(const std::optional<std::string>& text);

// Appends "<UTC time> WARN  <message>\n" to <dir>/.zarndb-logs/system/<log>;
// stored as user "system" without events; every failure is swallowed.
void append_index_log(tree::TreeHandle tree, std::string_view dir, std::string_view log, std::string_view message);

class IndexBatch {
 public:
  explicit IndexBatch(IndexingContext context);
  ~IndexBatch();
  IndexBatch(const IndexBatch&) = delete;
  IndexBatch& operator=(const IndexBatch&) = delete;

  // Plans one file. `content` is absent when the file was too large to read.
  // Fails only when the governing configuration cannot be resolved or the
  // file key cannot be computed; parser and field failures are logged (when
  // the configuration asks for it) and leave the file out of those indexes.
  [[nodiscard]] core::Status add(std::string_view path, std::optional<core::ByteView> content,
                                 const std::optional<std::string>& content_type);
  // Loads, changes and saves every affected index once. A file removed or
  // replaced since it was planned only leaves the indexes.
  void commit();

 private:
  struct Plan;
  IndexingContext context_;
  std::unique_ptr<Plan> plan_;
};

// One file, as a batch of one.
[[nodiscard]] core::Status index_file(const IndexingContext& context, std::string_view path, core::ByteView bytes,
                                      const std::optional<std::string>& content_type);

// The files a directory's own configuration governs, ascending by bytes:
// the directory's files, or with a glob every file below it whose relative
// path matches. Errors are the texts a reindex task fails with.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> files_to_index(tree::TreeHandle tree,
                                                                                  std::string_view path,
                                                                                  const IndexConfig& config);

struct BatchProgress {
  std::size_t processed = 0;  // files handled so far in this run (failures included)
  std::size_t total = 0;      // files this run handles (after the resume point)
  std::string last_path;      // the batch's last file: the resume point
  std::chrono::nanoseconds elapsed{};  // this batch's time
};
enum class AfterBatch { Continue, Stop };

struct DirectoryRunOptions {
  std::optional<std::string> resume_after;  // only files strictly after this path
  std::function<AfterBatch(const BatchProgress&)> after_batch;
};

struct DirectoryRunResult {
  std::size_t processed = 0;
  std::size_t total = 0;
  bool stopped = false;  // the callback asked to stop
};

inline constexpr std::size_t kCircuitBreakerFailures = 10;

// Steps: read and parse <path>/.zarndb-config/indexes.json ("cannot read index
// config at {}: {}", "cannot parse index config at {}: {}"), choose and order
// the files, skip up to the resume point, then index in batches; ten failing
// files in a row end the run with "circuit breaker: 10 consecutive indexing failures".
[[nodiscard]] std::expected<DirectoryRunResult, std::string> index_directory(const IndexingContext& context,
                                                                             std::string_view path,
                                                                             const DirectoryRunOptions& options = {});

}  // namespace zarndb::indexing
