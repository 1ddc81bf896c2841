#include "zarndb-lib/engine/tree/tree_integrity.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/engine/tree/rebuild.h"

namespace zarndb::tree {

namespace {

// Walks below this depth are not taken; no legitimate check needs them and a
// damaged tree cannot run the walk away.
constexpr std::size_t kMaxCheckDepth = 100;

std::string walk_child_path(std::string_view dir, std::string_view name) {
  if (dir == "/") return fmt::format("/{}", name);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return fmt::format("{}/{}", dir, name);
}

void check_directory_tree(DirectoryOps& ops, const std::string& path, storage::IntegrityReport& report,
                          std::size_t depth) {
  if (depth > kMaxCheckDepth) return;
  ++report.directories_checked;
  if (auto key = dir_path_key(path, ops.hash_algorithm())) {
    auto canonical = ops.read_canonical_directory(path, *key);
    if (canonical && canonical->has_value()) report.stale_dir_keys.push_back(path);
  }
  auto children = ops.list_directory(path);
  if (!children) return;
  for (const ChildEntry& child : *children) {
    std::string child_path_text = walk_child_path(path, child.name);
    if (child.entry_type == kChildFile) {
      // Reading the whole file checks every chunk against its hash.
      std::optional<core::EngineError> failure;
      if (auto stream = ops.open_file_stream(child_path_text); !stream) {
        failure = stream.error();
      } else if (auto content = stream->read_to_end(); !content) {
        failure = content.error();
      }
      if (failure) report.missing_children.push_back(fmt::format("{} ({})", child_path_text, failure->message()));
    } else if (child.entry_type == kChildDirectory) {
      check_directory_tree(ops, child_path_text, report, depth + 1);
    }
  }
}

}  // namespace

storage::IntegrityReport check_tree_integrity(TreeHandle tree, const std::string& path) {
  storage::IntegrityReport report = storage::check_integrity(tree.engine(), path);
  DirectoryOps ops(tree);
  check_directory_tree(ops, "/", report, 0);
  // Snapshot trees are not walked here: the snapshot list is the versions layer's.
  return report;
}

storage::IntegrityReport apply_tree_repairs(TreeHandle tree, const std::string& path) {
  storage::IntegrityReport report = check_tree_integrity(tree, path);
  DirectoryOps ops(tree);
  storage::StorageEngine& engine = tree.engine();

  if (report.stale_entries != 0 || report.missing_entries != 0) {
    if (auto st = engine.rebuild_kv()) {
      report.repairs.push_back(fmt::format("KV index rebuilt ({} missing + {} stale entries recovered)",
                                           report.missing_entries, report.stale_entries));
    } else {
      report.repairs.push_back(fmt::format("KV rebuild failed: {}", st.error().message()));
    }
  }
  const std::uint64_t corrupt = report.corrupt_hash_entries + report.corrupt_header_entries;
  if (corrupt != 0) {
    report.repairs.push_back(fmt::format("Found {} corrupt entries ({} hash failures + {} header failures)", corrupt,
                                         report.corrupt_hash_entries, report.corrupt_header_entries));
  }
  if (report.missing_entries != 0 && report.file_record_entries != 0) {
    if (auto rebuilt = rebuild_dirs_from_kv(ops)) {
      report.repairs.push_back(fmt::format("Directory tree rebuilt ({} paths re-propagated)", *rebuilt));
    } else {
      report.repairs.push_back(fmt::format("Directory tree rebuild failed: {}", rebuilt.error().message()));
    }
  }
  if (!report.stale_dir_keys.empty()) {
    std::uint64_t fixed = 0;
    std::uint64_t unfixable = 0;
    for (const std::string& dir : report.stale_dir_keys) {
      auto repaired = ops.repair_stale_dir_key(dir);
      if (!repaired) {
        ++unfixable;
      } else if (*repaired) {
        ++fixed;
      }
    }
    report.repairs.push_back(fmt::format("Stale dir_keys rewritten: {} fixed, {} unfixable", fixed, unfixable));
  }

  if (!report.repairs.empty()) {
    if (auto st = engine.shutdown()) {
      report.repairs.push_back("Repairs persisted to disk.");
    } else {
      report.repairs.push_back(fmt::format("Warning: failed to persist repairs: {}", st.error().message()));
    }
  }
  return report;
}

}  // namespace zarndb::tree
