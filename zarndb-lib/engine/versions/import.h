#pragma once
// Import of export and patch files into a running database.
//
// import_backup opens the backup file itself (its lock file is held for the
// run), copies its entries into `target` kind by kind (chunks, file records,
// directory listings, symlinks, snapshot records, deletions) and closes it on
// every exit. There is no transaction around the run: a failure part-way
// leaves the entries written so far.
//
// Modes:
// - restore (merge = false) refuses a target that holds user data (unless
//   forced) and writes every admitted entry under its own key, path keys
//   included: the path-level view of every path the backup holds becomes the
//   backup's.
// - merge (merge = true) writes only content-addressed entries itself, then
//   unites the backup's tree with the target's live tree child by child: the
//   target keeps every child it has (a name in both trees keeps the target's
//   version) and gains the backup's missing ones, linked up to HEAD through
//   parent propagation. Without promotion HEAD thus names the union.
// With promote, HEAD is set to the backup's target version and the path keys
// are made to describe it.
//
// System data (entries whose system flag is set, or whose path is a system
// path) and snapshot records are imported only with `include_system`.
// Thread-safety: writes interleave with other writers entry by entry; the
// merge and the promotion hold the tree-writer mutex.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/tree/tree_state.h"

namespace zarndb::storage {
class StorageEngine;
}

namespace zarndb::versions {

using events::RequestContext;

struct ImportResult {
  core::Bytes version_hash;  // the backup's target version hash
  std::uint64_t entries_imported = 0;  // entries written + deletions applied
  std::uint64_t chunks_imported = 0;
  std::uint64_t files_imported = 0;
  std::uint64_t directories_imported = 0;
  std::uint64_t deletions_applied = 0;
  bool head_promoted = false;
  std::uint8_t backup_type = 0;  // 1 export, 2 patch, anything else unnamed

  // "export", "patch" or "unknown".
  std::string_view backup_type_name() const;
  // The multi-line report ("Full export imported.\n  Entries: ...").
  std::string to_string() const;
  friend bool operator==(const ImportResult&, const ImportResult&) = default;
};

[[nodiscard]] core::Result<ImportResult> import_backup(const RequestContext& ctx, tree::TreeHandle target,
                                                       const std::filesystem::path& backup_path, bool force,
                                                       bool promote, bool include_system, bool merge);
// import_backup in merge mode, for the offline command: the database is
// served by nobody else meanwhile, so the entries are bulk loaded.
[[nodiscard]] core::Result<ImportResult> import_backup_cli(const RequestContext& ctx, tree::TreeHandle target,
                                                           const std::filesystem::path& backup_path, bool force,
                                                           bool promote, bool include_system);
// Whether any file record of an open backup is system data (system flag set,
// or a system path). Unreadable records are passed over; never fails.
bool backup_has_system_data(const storage::StorageEngine& backup);

// Payload of "imports_completed": {"imports":[{"backup_type":...,
// "entries_imported":...,"head_promoted":...,"version_hash":"<hex>"}]}.
std::string imports_completed_payload(const ImportResult& result);

}  // namespace zarndb::versions
