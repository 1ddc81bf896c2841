#pragma once
// Export files: a new database file holding one version (or HEAD and every
// snapshot) as a self-contained database with backup type 1, base = target =
// the exported root, HEAD = that root. Values are copied as stored (no
// decompression), under the keys they have in the source.
//
// The file is written at "{output}.part" and renamed into place only when it
// is complete and closed; every failure removes the temporary file and its
// lock file, so nothing is ever left at either name. The source is only read,
// one entry at a time; writers go on meanwhile. `opener` opens the new file
// (tests inject faults through it).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/core/file.h"
#include "zarndb-lib/engine/versions/version_tree.h"

namespace zarndb::storage {
class StorageEngine;
}

namespace zarndb::versions {

inline constexpr std::uint8_t kBackupTypeDatabase = 0;
inline constexpr std::uint8_t kBackupTypeExport = 1;
inline constexpr std::uint8_t kBackupTypePatch = 2;
inline constexpr std::string_view kTempSuffix = ".part";

// Never leave the database through an export (byte prefixes of tree paths).
inline constexpr std::string_view kNeverExportedPrefixes[] = {
    "/.zarndb-system/api-keys", "/.zarndb-system/refresh-tokens", "/.zarndb-system/magic-links"};

struct ExportResult {
  core::Bytes version_hash;
  std::uint64_t chunks = 0;
  std::uint64_t files = 0;        // once per tree a record occurs in
  std::uint64_t directories = 0;  // likewise
  std::uint64_t snapshots = 0;    // full backup with system data only
  std::string to_string() const;
};

struct CopyCounts {
  std::uint64_t chunks = 0;
  std::uint64_t files = 0;
  std::uint64_t directories = 0;
};

// How a tree is copied into the new database.
struct CopyOptions {
  bool include_system = false;
  // Path keys (file:, dir:, symlink:) make the tree's paths live in the new
  // database; only HEAD's tree gets them, older trees travel as content.
  bool path_keys = true;
};

// The tree of `root`. Include-system is for callers that proved the root API key.
[[nodiscard]] core::Result<ExportResult> export_version(storage::StorageEngine& source, core::ByteView root,
                                                        const std::filesystem::path& output, bool include_system,
                                                        const core::FileOpener& opener = core::default_file_opener());
// A snapshot by exact name, or HEAD without one.
[[nodiscard]] core::Result<ExportResult> export_snapshot(storage::StorageEngine& source,
                                                         const std::optional<std::string>& name,
                                                         const std::filesystem::path& output, bool include_system,
                                                         const core::FileOpener& opener = core::default_file_opener());
// HEAD (with path keys), every snapshot's tree (content only) and, with the
// flag, the system data and the snapshot records.
[[nodiscard]] core::Result<ExportResult> export_full(storage::StorageEngine& source,
                                                     const std::filesystem::path& output, bool include_system,
                                                     const core::FileOpener& opener = core::default_file_opener());

// The steps of an export, for the other backup writers.
[[nodiscard]] core::Result<CopyCounts> copy_version_entries(storage::StorageEngine& target, const VersionTree& tree,
                                                            const storage::StorageEngine& source, CopyOptions options);
// (files, directories) of the system tree.
[[nodiscard]] core::Result<std::pair<std::uint64_t, std::uint64_t>> copy_system_data(
    const storage::StorageEngine& source, storage::StorageEngine& target);
[[nodiscard]] core::Result<std::uint64_t> copy_snapshot_records(const storage::StorageEngine& source,
                                                                storage::StorageEngine& target);
// Copies the source entry under `key` (as stored) unless the target has it.
// Returns whether it was written; an absent source entry is not.
[[nodiscard]] core::Result<bool> copy_entry(const storage::StorageEngine& source, storage::StorageEngine& target,
                                            core::ByteView key, std::uint8_t entry_type, std::uint8_t flags);
// Copies every node below a B-tree root listing (nothing for a flat one).
[[nodiscard]] core::Status copy_btree_nodes(const storage::StorageEngine& source, storage::StorageEngine& target,
                                            core::ByteView listing);

// The file protocol of exports and patches: creates a new database at
// "{output}.part", lets `fill` write it, sets its HEAD to `head` once the
// index is built, closes it (the close must succeed), and renames it to
// `output`, refusing to replace anything there. On any
// failure the temporary file and its lock file are removed. `output` is
// tested by the caller beforehand; `exists_error` is returned when something
// took its place meanwhile. `expected_entries` (a guess, 0 for none) sizes the
// index block before the first entry, so the log never has to move for it.
[[nodiscard]] core::Status write_database_file(const std::filesystem::path& output, const core::FileOpener& opener,
                                               const core::EngineError& exists_error, core::ByteView head,
                                               const std::function<core::Status(storage::StorageEngine&)>& fill,
                                               std::uint64_t expected_entries = 0);

// Index entries an export of `tree` writes: its content keys and their path keys.
std::uint64_t expected_export_entries(const VersionTree& tree);

}  // namespace zarndb::versions
