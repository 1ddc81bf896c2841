#pragma once
// Patch files: a new database file with backup type 2 (base = the "from"
// root, target = the "to" root, HEAD = the "to" root) that carries what "to"
// has and "from" lacks or holds differently, and a "patch-deletion" record
// under the path key of every file, symlink and directory that "to" no longer
// has. Every empty directory of "to" travels with its path key. Written by
// the export file protocol (temporary name, rename; a failure leaves nothing).
// The source is only read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/core/file.h"

namespace zarndb::storage {
class StorageEngine;
}

namespace zarndb::versions {

inline constexpr std::string_view kPatchDeletionReason = "patch-deletion";

struct PatchResult {
  core::Bytes base_hash;
  core::Bytes target_hash;
  std::uint64_t chunks = 0;
  std::uint64_t files_added = 0;
  std::uint64_t files_modified = 0;
  std::uint64_t files_deleted = 0;  // files only, not symlinks
  std::uint64_t directories = 0;    // listings written
  std::uint64_t directories_deleted = 0;
  std::string to_string() const;
};

// NotFound "No changes between the two versions" when no path differs;
// AlreadyExists when `output` exists. Nothing is written on any failure.
[[nodiscard]] core::Result<PatchResult> write_patch(storage::StorageEngine& source, core::ByteView from_root,
                                                    core::ByteView to_root, const std::filesystem::path& output,
                                                    const core::FileOpener& opener = core::default_file_opener());
// "from" (and "to", when given) are exact snapshot names; without "to", HEAD.
[[nodiscard]] core::Result<PatchResult> diff_versions(storage::StorageEngine& source, const std::string& from_name,
                                                      const std::optional<std::string>& to_name,
                                                      const std::filesystem::path& output,
                                                      const core::FileOpener& opener = core::default_file_opener());

}  // namespace zarndb::versions
