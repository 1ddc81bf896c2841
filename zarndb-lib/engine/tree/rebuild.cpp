// Re-deriving the directory tree from the index: every live path key of a file
// or symlink is linked into its parent again, then the directories found below
// the root are re-linked into theirs.

#include "zarndb-lib/engine/tree/rebuild.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zarndb-lib/engine/kv/kv_kind.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::tree {

namespace {

constexpr std::uint8_t kFileRecordType = storage::code_of(storage::EntryType::FileRecord);
constexpr std::uint8_t kSymlinkType = storage::code_of(storage::EntryType::Symlink);
// Passes of the walk that discovers directories below the starting set.
constexpr int kDeepWalkPasses = 50;

struct Stats {
  std::uint32_t file_records_found = 0;
  std::uint32_t skipped_system = 0;
  std::uint32_t skipped_error = 0;
  std::uint32_t skipped_versions = 0;  // copies under content or identity keys
  std::uint32_t symlinks_found = 0;
  std::uint64_t paths_propagated = 0;
  std::uint32_t candidates_tried = 0;
  std::uint32_t candidates_found = 0;
  std::uint64_t dirs_propagated = 0;
};

bool same_bytes(core::ByteView a, core::ByteView b) { return std::ranges::equal(a, b); }

void log_skip(std::string_view path, const core::EngineError& error) {
  logging::debug(kTreeLogTarget, fmt::format("Skipping path '{}' during rebuild: {}", path, error.message()));
}

// Links the file version a live FileRecord entry holds into its parent, when
// the entry is the path key of that version's path.
void relink_file(DirectoryOps& ops, const kv::KvEntry& e, Stats& stats) {
  storage::StorageEngine& engine = ops.engine();
  const std::uint16_t alg = ops.hash_algorithm();
  ++stats.file_records_found;
  auto read = engine.get_entry(e.key);
  if (!read || !*read) {
    ++stats.skipped_error;
    return;
  }
  StoredEntry& entry = **read;
  auto record = FileRecord::deserialize(entry.value, ops.digest_length(), entry.header.entry_version);
  if (!record) {
    ++stats.skipped_error;
    return;
  }
  // Only the path key names the latest version; older versions and deleted
  // files live on under their content and identity keys and must not return.
  auto path_key = file_path_key(record->path, alg);
  if (!path_key || !same_bytes(*path_key, e.key)) {
    ++stats.skipped_versions;
    return;
  }
  if (is_system_path(record->path)) {
    ++stats.skipped_system;
    return;
  }
  auto identity = file_identity_key(record->path, record->content_type, record->chunk_hashes, alg);
  if (!identity) {
    log_skip(record->path, identity.error());
    return;
  }
  // The listing names the version by its identity key: make sure it resolves.
  if (!engine.has_entry(*identity)) {
    if (auto st = engine.store_entry(kFileRecordType, *identity, entry.value, 0, 0); !st) {
      log_skip(record->path, st.error());
      return;
    }
  }
  ChildEntry child = file_child_entry(*record, std::move(*identity), ops.engine().clock().now_ms());
  if (auto st = ops.update_parent_directories(record->path, std::move(child)); !st) {
    log_skip(record->path, st.error());
    return;
  }
  ++stats.paths_propagated;
  return;
}

void relink_symlink(DirectoryOps& ops, const kv::KvEntry& e, Stats& stats) {
  storage::StorageEngine& engine = ops.engine();
  const std::uint16_t alg = ops.hash_algorithm();
  auto read = engine.get_entry(e.key);
  if (!read || !*read) return;
  StoredEntry& entry = **read;
  if (entry.header.entry_type != kSymlinkType) return;
  auto record = SymlinkRecord::deserialize(entry.value, entry.header.entry_version);
  if (!record) return;
  auto path_key = symlink_path_key(record->path, alg);
  if (!path_key || !same_bytes(*path_key, e.key) || is_system_path(record->path)) return;
  ++stats.symlinks_found;
  auto identity = symlink_identity_key(record->path, record->target, alg);
  if (!identity) return;
  if (!engine.has_entry(*identity)) {
    if (!engine.store_entry(kSymlinkType, *identity, entry.value, 0, 0)) return;
  }
  ChildEntry child;
  child.entry_type = kChildSymlink;
  child.hash = std::move(*identity);
  child.total_size = 0;
  child.created_at = record->created_at;
  child.updated_at = record->updated_at;
  child.name = std::string(leaf_name(record->path));
  child.listed_at = ops.engine().clock().now_ms();
  child.reserved = 0;
  if (auto st = ops.update_parent_directories(record->path, std::move(child)); !st) {
    log_skip(record->path, st.error());
    return;
  }
  ++stats.paths_propagated;
}

// The children the path key of `path` leads to; nullopt when there is no
// readable, non-empty listing.
std::optional<std::vector<ChildEntry>> listed_children(const DirectoryOps& ops, std::string_view path) {
  auto key = dir_path_key(path, ops.hash_algorithm());
  if (!key) return std::nullopt;
  auto entry = ops.resolve_hard_link(*key);
  if (!entry || !*entry) return std::nullopt;
  auto children = ops.decode_listing((*entry)->value, (*entry)->header.entry_version, false);
  if (!children || children->empty()) return std::nullopt;
  return std::move(*children);
}

using KnownList = std::vector<std::pair<std::string, std::vector<ChildEntry>>>;

bool holds(const std::unordered_set<std::string>& seen, const std::string& path) { return seen.contains(path); }

// Top-level directories named by any stored listing, when the root itself
// cannot be read.
void discover_top_level(const DirectoryOps& ops, KnownList& known, std::unordered_set<std::string>& seen,
                        Stats& stats) {
  const storage::StorageEngine& engine = ops.engine();
  const std::size_t H = ops.digest_length();
  auto view = engine.kv_view();
  if (!view) return;
  for (const kv::KvEntry& e : view->entries_of_kind(static_cast<std::uint8_t>(kv::KvKind::DirectoryIndex))) {
    auto read = engine.get_entry(e.key);
    if (!read || !*read || (*read)->value.empty()) continue;
    StoredEntry entry = std::move(**read);
    if (entry.value.size() == H) continue;  // a path-key link; its target is visited on its own
    auto children = ops.decode_listing(entry.value, entry.header.entry_version, false);
    if (!children) continue;
    for (const ChildEntry& c : *children) {
      if (c.entry_type != kChildDirectory) continue;
      ++stats.candidates_tried;
      std::string candidate = child_path("/", c.name);
      if (holds(seen, candidate)) {
        ++stats.candidates_found;
        continue;
      }
      auto below = listed_children(ops, candidate);
      if (!below) continue;
      ++stats.candidates_found;
      logging::debug(kTreeLogTarget, "rebuild_dirs_from_kv: discovered top-level dir",
                     {logging::field("path", candidate)});
      if (!holds(seen, "/")) {
        known.emplace_back("/", std::vector<ChildEntry>{});
        seen.insert("/");
      }
      known.emplace_back(candidate, std::move(*below));
      seen.insert(candidate);
    }
  }
  logging::debug(kTreeLogTarget, "rebuild_dirs_from_kv: top-level discovery done",
                 {logging::field("candidates_tried", stats.candidates_tried),
                  logging::field("candidates_found", stats.candidates_found)});
}

void relink_directories(DirectoryOps& ops, Stats& stats) {
  KnownList known;
  std::unordered_set<std::string> seen;
  if (auto root = listed_children(ops, "/")) {
    known.emplace_back("/", std::move(*root));
    seen.insert("/");
  }
  logging::debug(kTreeLogTarget, "rebuild_dirs_from_kv: root check", {logging::field("root_found", !known.empty())});
  if (known.empty()) discover_top_level(ops, known, seen, stats);
  logging::debug(kTreeLogTarget, "rebuild_dirs_from_kv: before deep walk",
                 {logging::field("known_paths", known.size())});

  std::size_t examined = 0;  // entries of `known` already walked
  for (int pass = 1; pass <= kDeepWalkPasses && examined < known.size(); ++pass) {
    const std::size_t end = known.size();
    for (std::size_t i = examined; i < end; ++i) {
      const std::string parent = known[i].first;
      const std::vector<ChildEntry> children = known[i].second;
      for (const ChildEntry& c : children) {
        if (c.entry_type != kChildDirectory) continue;
        std::string path = child_path(parent, c.name);
        if (holds(seen, path)) continue;
        auto below = listed_children(ops, path);
        if (!below) continue;
        known.emplace_back(path, std::move(*below));
        seen.insert(std::move(path));
      }
    }
    examined = end;
  }

  logging::debug(kTreeLogTarget, "rebuild_dirs_from_kv: propagating directories",
                 {logging::field("total_known", known.size())});
  for (const auto& [path, unused] : known) {
    if (path == "/") continue;
    logging::debug(kTreeLogTarget, "rebuild_dirs_from_kv: propagating", {logging::field("dir_path", path)});
    // Re-inserting one of its own children rewrites the directory and links it
    // into its parent under its content key, up to the root.
    auto children = ops.list_directory(path);
    if (!children) {
      log_skip(path, children.error());
      continue;
    }
    if (children->empty()) continue;
    const ChildEntry& first = children->front();
    if (ops.update_parent_directories(child_path(path, first.name), first)) ++stats.dirs_propagated;
  }
}

}  // namespace

core::Result<std::uint64_t> rebuild_dirs_from_kv(DirectoryOps& ops) {
  storage::StorageEngine& engine = ops.engine();
  // Every path's HEAD move joins one flush at the end.
  storage::GroupCommit commit(engine);
  Stats stats;
  {
    // One tree writer for the whole rebuild: no listing changes under it.
    TreeWriterLock lock(ops.state().writer_mutex);
    TransactionGuard tx(engine);

    // Both lists are taken before anything is written: the rebuild's own
    // entries do not feed back into it.
    auto view = engine.kv_view();
    std::vector<kv::KvEntry> files;
    std::vector<kv::KvEntry> symlinks;
    if (view) {
      files = view->entries_of_kind(static_cast<std::uint8_t>(kv::KvKind::FileRecord));
      symlinks = view->entries_of_kind(static_cast<std::uint8_t>(kv::KvKind::Symlink));
    }
    for (const kv::KvEntry& e : files) relink_file(ops, e, stats);
    for (const kv::KvEntry& e : symlinks) relink_symlink(ops, e, stats);

    relink_directories(ops, stats);

    logging::debug(kTreeLogTarget, "rebuild_directory_tree complete",
                   {logging::field("file_records_found", stats.file_records_found),
                    logging::field("paths_propagated", stats.paths_propagated),
                    logging::field("skipped_system", stats.skipped_system),
                    logging::field("skipped_error", stats.skipped_error),
                    logging::field("skipped_versions", stats.skipped_versions),
                    logging::field("symlinks_found", stats.symlinks_found),
                    logging::field("dirs_propagated", stats.dirs_propagated)});
  }
  ZARN_TRY(commit.finish());
  return stats.paths_propagated + stats.dirs_propagated;
}

}  // namespace zarndb::tree
