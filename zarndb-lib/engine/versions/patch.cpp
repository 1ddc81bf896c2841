/*
 * Builds a patch database holding what changed between two tree roots. Snapshot names are resolved
 * to roots, both trees are collected and compared in memory, and the resulting difference drives a
 * callback that fills the output through write_database_file. Added and modified records are
 * stored under their tree key and under the key of their path, while removed paths become deletion
 * records under the path key. The comparison comes before any writing, so bad roots, an occupied
 * destination or an empty difference end the run before the output is begun.
 */
#include "zarndb-lib/engine/versions/patch.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>
#include <vector>

#include "zarndb-lib/engine/kv/kv_stages.h"
#include "zarndb-lib/engine/storage/deletion_record.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/versions/export.h"
#include "zarndb-lib/engine/versions/version_manager.h"
#include "zarndb-lib/engine/versions/version_tree.h"

namespace zarndb::versions {

namespace {

constexpr std::uint8_t kFileType = storage::code_of(storage::EntryType::FileRecord);
constexpr std::uint8_t kDirType = storage::code_of(storage::EntryType::DirectoryIndex);
constexpr std::uint8_t kDeletionType = storage::code_of(storage::EntryType::DeletionRecord);
constexpr std::uint8_t kSymlinkType = storage::code_of(storage::EntryType::Symlink);
constexpr std::uint8_t kChunkType = storage::code_of(storage::EntryType::Chunk);

using KeyBuilder = core::Result<core::Bytes> (*)(std::string_view, std::uint16_t);

// Scans the snapshot records in the order they are read and takes the first whose name matches
// exactly; an unknown name is a not_found error.
core::Result<core::Bytes> root_of(storage::StorageEngine& source, const std::string& name) {
  std::vector<SnapshotInfo> snapshots = ZARN_TRY(read_snapshot_records(source));
  for (const SnapshotInfo& s : snapshots) {
    if (s.name == name) return s.root_hash;
  }
  return core::fail(core::EngineError::not_found(fmt::format("Snapshot '{}' not found", name)));
}

core::EngineError destination_exists(const std::filesystem::path& output) {
  return core::EngineError::already_exists(fmt::format("patch destination '{}' already exists", output.string()));
}

// Copies the entry under `tree_key` to it and to the path key of `path`.
// False when the source lacks it.
core::Result<bool> copy_record(const storage::StorageEngine& source, storage::StorageEngine& db,
                               core::ByteView tree_key, const std::string& path, KeyBuilder path_key_of,
                               std::uint8_t entry_type) {
  // A lookup that also returns deleted entries is used, so a record an older version still refers
  // to can be copied after its deletion.
  std::optional<storage::StoredEntry> entry = ZARN_TRY(source.get_entry_including_deleted(tree_key));
  if (!entry) return false;
  const std::uint8_t compression = entry->header.compression;
  // Several paths can share one tree key, as empty directories do. The first copy stores the
  // shared entry and later ones add just their own path key. The value is passed on together with
  // the compression code from its header, which describes how to read it.
  if (!db.has_entry(tree_key)) ZARN_TRY(db.store_entry(entry_type, tree_key, entry->value, 0, compression));
  core::Bytes path_key = ZARN_TRY(path_key_of(path, source.hash_algorithm()));
  if (!std::ranges::equal(path_key, tree_key)) {
    ZARN_TRY(db.store_entry(entry_type, path_key, entry->value, 0, compression));
  }
  // A directory's value may refer to further nodes, so these are copied as well; the listing entry
  // alone would not carry them.
  if (entry_type == kDirType) ZARN_TRY(copy_btree_nodes(source, db, entry->value));
  return true;
}

// The record goes under the same path key that a copied record of this kind would use, so the
// caller must pass the key builder matching the kind being deleted. Its timestamp comes from the
// output database's clock.
core::Status write_deletion(storage::StorageEngine& db, const std::string& path, KeyBuilder path_key_of) {
  core::Bytes key = ZARN_TRY(path_key_of(path, db.hash_algorithm()));
  core::Bytes value = ZARN_TRY(storage::DeletionRecord::make_new(path, std::string(kPatchDeletionReason), db.clock().now_ms()).serialize());
  ZARN_TRY(db.store_entry(kDeletionType, key, value, 0, storage::kCompressionNone));
  return {};
}

// The expected length follows the engine's hash algorithm: with a 32-byte digest, a 20-byte root
// is refused before any tree is read.
core::Status check_length(const storage::StorageEngine& engine, core::ByteView root) {
  const std::size_t H = kv::digest_length(engine.hash_algorithm());
  if (root.size() != H) {
    return core::fail(
        core::EngineError::invalid_input(fmt::format("version hash must be {} bytes, got {}", H, root.size())));
  }
  return {};
}

}  // namespace

std::string PatchResult::to_string() const {
  return fmt::format(
      "Patch created.\n  Files added: {}\n  Files modified: {}\n  Files deleted: {}\n  Chunks: {}\n  Directories: "
      "{}\n  From: {}\n  To:   {}",
      files_added, files_modified, files_deleted, chunks, directories, core::to_hex(base_hash),
      core::to_hex(target_hash));
}

core::Result<PatchResult> write_patch(storage::StorageEngine& source, core::ByteView from_root, core::ByteView to_root,
                                      const std::filesystem::path& output, const core::FileOpener& opener) {
  ZARN_TRY(check_length(source, from_root));
  ZARN_TRY(check_length(source, to_root));
  {
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling symlink counts as an existing
    // destination. A status that cannot be determined is refused too, because its type differs
    // from not_found.
    if (std::filesystem::symlink_status(output, ec).type() != std::filesystem::file_type::not_found) {
      return core::fail(destination_exists(output));
    }
  }
  TreeDiff diff;
  std::vector<std::pair<std::string, TreeDirectory>> directories;
  {
    // Both trees live just for this block and are released before the output is written. Whatever
    // the writing needs must be in `diff` or `directories` by then.
    VersionTree from_tree = ZARN_TRY(collect_tree(source, from_root));
    VersionTree to_tree = ZARN_TRY(collect_tree(source, to_root));
    diff = diff_trees(from_tree, to_tree);
    if (!diff.has_path_changes()) {
      return core::fail(core::EngineError::not_found("No changes between the two versions"));
    }
    // Every empty directory of "to" goes with its path key: they all share
    // one listing, so a changed-listing test alone would miss most of them.
    for (auto& [path, dir] : to_tree.directories) {
      // Directories already in directories_changed are skipped because they are appended below;
      // taking them here too would copy and count them twice. Moving `dir` out is possible because
      // diff_trees has already run.
      if (diff.directories_changed.contains(path) || !dir.listing.empty()) continue;
      directories.emplace_back(path, std::move(dir));
    }
  }
  // This empties the listings held in directories_changed, so later steps must read `directories`
  // instead.
  for (auto& [path, dir] : diff.directories_changed) directories.emplace_back(path, std::move(dir));

  // Expects one entry per chunk or deletion and two per record, for its tree key and its path key:
  // 3 chunks, 1 deleted file, 2 added files and 1 directory give 3 + 1 + 2 * 3 = 10. It is an
  // estimate, as shared tree keys lower the real number and copied directory nodes raise it.
  const std::uint64_t expected = diff.chunks_added.size() + diff.files_deleted.size() + diff.symlinks_deleted.size() +
                                 diff.directories_deleted.size() +
                                 2 * (diff.files_added.size() + diff.files_modified.size() + diff.symlinks_added.size() +
                                      diff.symlinks_modified.size() + directories.size());
  PatchResult result;
  result.base_hash.assign(from_root.begin(), from_root.end());
  result.target_hash.assign(to_root.begin(), to_root.end());
  // The callback updates `result` by reference while it writes. If any step fails, the error is
  // returned in place of the partly filled counters.
  ZARN_TRY(
      write_database_file(output, opener, destination_exists(output), to_root, [&](storage::StorageEngine& db) -> core::Status {
        ZARN_TRY(db.set_backup_info(kBackupTypePatch, from_root, to_root));
        for (const core::Bytes& chunk : diff.chunks_added) {
          const bool copied = ZARN_TRY(copy_entry(source, db, chunk, kChunkType, 0));
          // Counters here and below grow only when the source held the entry; an absent one is
          // passed over without an error.
          if (copied) ++result.chunks;
        }
        for (const auto& [path, file] : diff.files_added) {
          const bool copied = ZARN_TRY(copy_record(source, db, file.hash, path, tree::file_path_key, kFileType));
          if (copied) ++result.files_added;
        }
        for (const auto& [path, file] : diff.files_modified) {
          const bool copied = ZARN_TRY(copy_record(source, db, file.hash, path, tree::file_path_key, kFileType));
          if (copied) ++result.files_modified;
        }
        for (const std::string& path : diff.files_deleted) {
          ZARN_TRY(write_deletion(db, path, tree::file_path_key));
          ++result.files_deleted;
        }
        for (const auto& [path, link] : diff.symlinks_added) {
          // The copied flag is dropped because symlinks have no counter in this function.
          ZARN_TRY(copy_record(source, db, link.hash, path, tree::symlink_path_key, kSymlinkType));
        }
        for (const auto& [path, link] : diff.symlinks_modified) {
          ZARN_TRY(copy_record(source, db, link.hash, path, tree::symlink_path_key, kSymlinkType));
        }
        for (const std::string& path : diff.symlinks_deleted)
          ZARN_TRY(write_deletion(db, path, tree::symlink_path_key));
        for (const auto& [path, dir] : directories) {
          const bool copied = ZARN_TRY(copy_record(source, db, dir.key, path, tree::dir_path_key, kDirType));
          // Counts changed directories and the unchanged empty ones gathered above, so 2 changed
          // plus 1 unchanged empty directory give 3.
          if (copied) ++result.directories;
        }
        for (const std::string& path : diff.directories_deleted) {
          if (path == "/") continue;  // the root's path key is never retired
          ZARN_TRY(write_deletion(db, path, tree::dir_path_key));
          ++result.directories_deleted;
        }
        return {};
      }, expected));
  return result;
}

core::Result<PatchResult> diff_versions(storage::StorageEngine& source, const std::string& from_name,
                                        const std::optional<std::string>& to_name, const std::filesystem::path& output,
                                        const core::FileOpener& opener) {
  core::Bytes from_root = ZARN_TRY(root_of(source, from_name));
  // Without a second name the patch leads to the current HEAD, read once here so that the
  // comparison and the recorded target use the same root.
  core::Bytes to_root = source.head_hash();
  if (to_name) to_root = ZARN_TRY(root_of(source, *to_name));
  return write_patch(source, from_root, to_root, output, opener);
}

}  // namespace zarndb::versions
