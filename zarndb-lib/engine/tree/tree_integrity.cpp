#include "zarndb-lib/engine/tree/tree_integrity.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zarndb-lib/core/thread_annotations.h"
#include "zarndb-lib/engine/kv/kv_read_view.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/compress.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/file_stream.h"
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

// Chunk entries the log scan found whole and holding the content their key
// names, by offset. A file whose chunks the index places at such entries reads
// back whole: the walk need not read and hash them a second time.
class WholeChunks {
 public:
  explicit WholeChunks(std::uint16_t hash_algorithm) : hash_algorithm_(hash_algorithm) {}

  // The scan's visitor: runs on its threads.
  void note(std::uint64_t offset, const storage::EntryHeader& header, core::ByteView key, core::ByteView value) {
    if (header.entry_type != storage::code_of(storage::EntryType::Chunk)) return;
    std::optional<core::Bytes> inflated;
    if (header.compression == storage::kCompressionZstd) {
      auto content = zstd_decompress(value);
      if (!content) return;
      inflated = std::move(*content);
    }
    auto expected = chunk_key(inflated ? core::ByteView(*inflated) : value, hash_algorithm_);
    if (!expected || !std::ranges::equal(*expected, key)) return;
    Whole whole{header.total_length, core::Bytes(key.begin(), key.end())};
    Shard& shard = shard_of(offset);
    core::MutexLock lock(shard.mu);
    shard.by_offset.insert_or_assign(offset, std::move(whole));
  }

  // Whether every chunk of a file is one of them, at the place the index
  // names for it (`at`, one per chunk; none for a chunk it does not know).
  bool all_whole(const std::vector<std::optional<kv::KvLocation>>& at, const std::vector<core::Bytes>& chunks) const {
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (i >= at.size() || !at[i]) return false;
      const Shard& shard = shard_of(at[i]->offset);
      core::MutexLock lock(shard.mu);
      const auto found = shard.by_offset.find(at[i]->offset);
      if (found == shard.by_offset.end() || found->second.total_length != at[i]->total_length ||
          found->second.key != chunks[i])
        return false;
    }
    return true;
  }

 private:
  struct Whole {
    std::uint32_t total_length;
    core::Bytes key;
  };
  // Every hashing thread notes its chunks: one lock for all of them kept
  // them waiting on each other.
  struct Shard {
    mutable core::Mutex mu;
    std::unordered_map<std::uint64_t, Whole> by_offset GUARDED_BY(mu);
  };
  static constexpr std::size_t kShards = 64;
  static std::size_t shard_index(std::uint64_t offset) { return (offset * 0x9E3779B97F4A7C15ull) >> 58; }
  Shard& shard_of(std::uint64_t offset) { return shards_[shard_index(offset)]; }
  const Shard& shard_of(std::uint64_t offset) const { return shards_[shard_index(offset)]; }

  const std::uint16_t hash_algorithm_;
  std::array<Shard, kShards> shards_;
};

// The live tree as the walk found it: it runs while the log is hashed, so
// the files whose chunks the scan may prove whole wait for its end.
struct Walk {
  struct File {
    std::string path;
    std::optional<FileStream> stream;  // none when opening it failed
    std::optional<core::EngineError> failure;
    std::vector<std::optional<kv::KvLocation>> chunks_at;  // where the index puts each chunk
  };
  std::uint64_t directories = 0;
  std::vector<std::string> stale_dir_keys;
  std::vector<File> files;          // in walk order
  std::vector<std::string> failed;  // past kMaxWaitingFiles, after every one of `files`
};

// Files held for the end of the scan, at most: past them a file is read at
// once, so a huge tree costs no more than this in memory.
constexpr std::size_t kMaxWaitingFiles = std::size_t{1} << 18;

void walk_directory_tree(DirectoryOps& ops, const std::string& path, Walk& walk, std::size_t depth) {
  if (depth > kMaxCheckDepth) return;
  ++walk.directories;
  if (auto key = dir_path_key(path, ops.hash_algorithm())) {
    auto canonical = ops.read_canonical_directory(path, *key);
    if (canonical && canonical->has_value()) walk.stale_dir_keys.push_back(path);
  }
  auto children = ops.list_directory(path);
  if (!children) return;
  for (const ChildEntry& child : *children) {
    std::string child_path_text = walk_child_path(path, child.name);
    if (child.entry_type == kChildFile) {
      // Reading the whole file checks every chunk against its hash.
      auto stream = ops.open_file_stream(child_path_text);
      if (walk.files.size() < kMaxWaitingFiles) {
        Walk::File& file = walk.files.emplace_back();
        file.path = std::move(child_path_text);
        if (stream) {
          file.stream.emplace(std::move(*stream));
        } else {
          file.failure = stream.error();
        }
        continue;
      }
      std::optional<core::EngineError> failure;
      if (!stream) {
        failure = stream.error();
      } else if (auto content = stream->read_to_end(); !content) {
        failure = content.error();
      }
      if (failure) walk.failed.push_back(fmt::format("{} ({})", child_path_text, failure->message()));
    } else if (child.entry_type == kChildDirectory) {
      walk_directory_tree(ops, child_path_text, walk, depth + 1);
    }
  }
}

}  // namespace

storage::IntegrityReport check_tree_integrity(TreeHandle tree, const std::string& path) {
  WholeChunks whole(tree.engine().hash_algorithm());
  DirectoryOps ops(tree);
  Walk walk;
  storage::IntegrityHooks hooks;
  hooks.intact_entry = [&whole](std::uint64_t offset, const storage::EntryHeader& header, core::ByteView key,
                                core::ByteView value) { whole.note(offset, header, key, value); };
  hooks.alongside = [&] {
    walk_directory_tree(ops, "/", walk, 0);
    // Located while the log is still hashed. The walk was the check's only
    // writer, so the index holds these places at the end of the scan too.
    const std::shared_ptr<const kv::KvReadView> index = tree.engine().kv_view();
    for (Walk::File& file : walk.files) {
      if (file.failure) continue;
      for (const core::Bytes& chunk : file.stream->chunk_hashes()) file.chunks_at.push_back(index->locate(chunk));
    }
  };
  storage::IntegrityReport report = storage::check_integrity(tree.engine(), path, hooks);

  report.directories_checked += walk.directories;
  report.stale_dir_keys = std::move(walk.stale_dir_keys);
  for (Walk::File& file : walk.files) {
    // Chunks the scan proved whole need no second read.
    if (!file.failure && !whole.all_whole(file.chunks_at, file.stream->chunk_hashes())) {
      if (auto content = file.stream->read_to_end(); !content) file.failure = content.error();
    }
    if (file.failure) report.missing_children.push_back(fmt::format("{} ({})", file.path, file.failure->message()));
  }
  report.missing_children.insert(report.missing_children.end(), std::make_move_iterator(walk.failed.begin()),
                                 std::make_move_iterator(walk.failed.end()));
  // Snapshot trees are not walked here: the snapshot list is the versions layer's.
  return report;
}

storage::IntegrityReport apply_tree_repairs(TreeHandle tree, const std::string& path) {
  return apply_tree_repairs(tree, check_tree_integrity(tree, path));
}

storage::IntegrityReport apply_tree_repairs(TreeHandle tree, storage::IntegrityReport report) {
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
