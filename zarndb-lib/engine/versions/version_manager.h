#pragma once
// Snapshots and forks: named roots. Records are entries keyed by
// BLAKE3("snap:" + name) (type Snapshot, kind 4) and BLAKE3("::zarndb:fork:" +
// name) (type Fork, kind 7). VersionManager holds the database's tree handle
// and nothing else.
//
// Snapshot value: name len u16 | name | root H | created_at i64 | metadata
// len u32 | metadata (compact JSON object of strings). Fork value: name len
// u16 | name | root H | created_at i64.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/tree/tree_state.h"

namespace zarndb::storage {
class StorageEngine;
}

namespace zarndb::versions {

using events::RequestContext;

struct SnapshotInfo {
  std::string name;
  core::Bytes root_hash;
  std::map<std::string, std::string> metadata;
  std::int64_t created_at = 0;

  [[nodiscard]] core::Result<core::Bytes> serialize(std::size_t H) const;
  [[nodiscard]] static core::Result<SnapshotInfo> deserialize(core::ByteView bytes, std::size_t H,
                                                              std::uint8_t version);
  friend bool operator==(const SnapshotInfo&, const SnapshotInfo&) = default;
};

struct ForkInfo {
  std::string name;
  core::Bytes root_hash;
  std::int64_t created_at = 0;

  [[nodiscard]] core::Result<core::Bytes> serialize(std::size_t H) const;
  [[nodiscard]] static core::Result<ForkInfo> deserialize(core::ByteView bytes, std::size_t H, std::uint8_t version);
  friend bool operator==(const ForkInfo&, const ForkInfo&) = default;
};

// create_snapshot's answer: the record pinning HEAD, and whether it was made
// now (false: HEAD was unchanged and an existing snapshot already pins it).
struct CreatedSnapshot {
  SnapshotInfo info;
  bool created = true;
};

class VersionManager {
 public:
  explicit VersionManager(tree::TreeHandle tree) : engine_(tree.engine()), state_(tree.state()) {}
  tree::TreeHandle tree() const { return tree::TreeHandle(engine_, state_); }
  storage::StorageEngine& engine() const { return engine_; }

  [[nodiscard]] core::Result<CreatedSnapshot> create_snapshot(const RequestContext& ctx, const std::string& name,
                                                              std::map<std::string, std::string> metadata);
  [[nodiscard]] core::Status delete_snapshot(const RequestContext& ctx, const std::string& name);
  [[nodiscard]] core::Result<SnapshotInfo> rename_snapshot(const RequestContext& ctx, const std::string& old_name,
                                                           const std::string& new_name);
  [[nodiscard]] core::Result<std::vector<SnapshotInfo>> list_snapshots() const;
  [[nodiscard]] core::Result<SnapshotInfo> get_snapshot(const std::string& id_or_name) const;
  [[nodiscard]] core::Result<std::optional<SnapshotInfo>> find_snapshot_by_root_hash(const std::string& hex) const;
  [[nodiscard]] core::Result<core::Bytes> snapshot_root_hash(const std::string& name) const;
  // HEAD = the snapshot's root, and the path keys are made to describe it.
  [[nodiscard]] core::Status restore_snapshot(const RequestContext& ctx, const std::string& name);

  [[nodiscard]] core::Result<ForkInfo> create_fork(const RequestContext& ctx, const std::string& name,
                                                   const std::optional<std::string>& base);
  [[nodiscard]] core::Status abandon_fork(const RequestContext& ctx, const std::string& name);
  // HEAD = the fork's root (path keys aligned), then the fork is removed.
  [[nodiscard]] core::Status promote_fork(const RequestContext& ctx, const std::string& name);
  [[nodiscard]] core::Result<std::vector<ForkInfo>> list_forks() const;
  // HEAD = `root` (path keys aligned); nothing checks what `root` names.
  [[nodiscard]] core::Status move_head_to(const core::Bytes& root);
  [[nodiscard]] core::Result<std::optional<core::Bytes>> get_fork(const std::string& name) const;

  // No name or "HEAD": HEAD; else a fork of that name, else a snapshot.
  [[nodiscard]] core::Result<core::Bytes> resolve_version_root(const std::optional<std::string>& name) const;
  [[nodiscard]] core::Status record_version_deletion(const std::string& path);

 private:
  storage::StorageEngine& engine_;
  tree::TreeState& state_;
};

// The snapshot and fork records, oldest first: what list_snapshots and
// list_forks answer, for readers that hold the engine read-only.
[[nodiscard]] core::Result<std::vector<SnapshotInfo>> read_snapshot_records(const storage::StorageEngine& engine);
[[nodiscard]] core::Result<std::vector<ForkInfo>> read_fork_records(const storage::StorageEngine& engine);

// Makes the path keys (file:, dir:, symlink:) describe the tree under
// `new_root` after HEAD moved there: live paths of the new tree point at their
// records and listings, paths only the old tree had are marked deleted.
[[nodiscard]] core::Status align_path_keys(tree::TreeHandle tree, core::ByteView old_root,
                                           core::ByteView new_root);

// Installs create_snapshot (type "auto", user "system") as the database's
// automatic-snapshot function used before deletes.
void install_auto_snapshot(tree::TreeState& state);

}  // namespace zarndb::versions
