// Snapshots and forks: named roots kept as small entries of the log.

#include "zarndb-lib/engine/versions/version_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/kv/kv_kind.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/keys.h"

namespace zarndb::versions {

namespace {

constexpr std::uint8_t kSnapshotKind = static_cast<std::uint8_t>(kv::KvKind::Snapshot);
constexpr std::uint8_t kForkKind = static_cast<std::uint8_t>(kv::KvKind::Fork);

std::size_t digest_length(const storage::StorageEngine& engine) {
  return storage::hash_length(engine.hash_algorithm());
}

bool is_hex_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

core::EngineError snapshot_not_found(const std::string& name) {
  return core::EngineError::not_found("Snapshot not found: " + name);
}

template <class Info>
core::Result<std::vector<Info>> list_records(const storage::StorageEngine& engine, std::uint8_t kind) {
  auto entries = ZARN_TRY(engine.entries_by_type(kind));
  const std::size_t H = digest_length(engine);
  std::vector<Info> out;
  out.reserve(entries.size());
  for (const auto& [key, value] : entries) {
    if (engine.is_marked_deleted(key)) continue;
    out.push_back(ZARN_TRY(Info::deserialize(value, H, 0)));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Info& a, const Info& b) { return a.created_at < b.created_at; });
  return out;
}

}  // namespace

core::Result<std::vector<SnapshotInfo>> VersionManager::list_snapshots() const {
  return list_records<SnapshotInfo>(engine_, kSnapshotKind);
}

core::Result<std::vector<ForkInfo>> VersionManager::list_forks() const {
  return list_records<ForkInfo>(engine_, kForkKind);
}

core::Result<std::optional<SnapshotInfo>> VersionManager::find_snapshot_by_root_hash(const std::string& hex) const {
  std::optional<core::Bytes> root;
  if (hex.size() % 2 == 0 && is_hex_text(hex)) root = core::from_hex(hex);
  if (!root) return core::fail(core::EngineError::invalid_input("Invalid snapshot ID: " + hex));
  auto snapshots = ZARN_TRY(list_snapshots());
  for (SnapshotInfo& s : snapshots) {
    if (s.root_hash == *root) return std::optional<SnapshotInfo>(std::move(s));
  }
  return std::optional<SnapshotInfo>();
}

core::Result<SnapshotInfo> VersionManager::get_snapshot(const std::string& id_or_name) const {
  if (id_or_name.size() == 64 && is_hex_text(id_or_name)) {
    auto found = ZARN_TRY(find_snapshot_by_root_hash(id_or_name));
    if (found) return std::move(*found);
    // Not a root after all: a snapshot may carry such a name.
  }
  core::Bytes key = ZARN_TRY(tree::snapshot_key(id_or_name, engine_.hash_algorithm()));
  auto entry = ZARN_TRY(engine_.get_entry(key));
  if (!entry) return core::fail(snapshot_not_found(id_or_name));
  return SnapshotInfo::deserialize(entry->value, digest_length(engine_), entry->header.entry_version);
}

core::Result<core::Bytes> VersionManager::snapshot_root_hash(const std::string& name) const {
  core::Bytes key = ZARN_TRY(tree::snapshot_key(name, engine_.hash_algorithm()));
  auto entry = ZARN_TRY(engine_.get_entry(key));
  if (!entry) return core::fail(snapshot_not_found(name));
  SnapshotInfo info =
      ZARN_TRY(SnapshotInfo::deserialize(entry->value, digest_length(engine_), entry->header.entry_version));
  return std::move(info.root_hash);
}

core::Result<std::optional<core::Bytes>> VersionManager::get_fork(const std::string& name) const {
  core::Bytes key = ZARN_TRY(tree::fork_key(name, engine_.hash_algorithm()));
  auto entry = ZARN_TRY(engine_.get_entry(key));
  if (!entry) return std::optional<core::Bytes>();
  ForkInfo info = ZARN_TRY(ForkInfo::deserialize(entry->value, digest_length(engine_), entry->header.entry_version));
  return std::optional<core::Bytes>(std::move(info.root_hash));
}

core::Result<core::Bytes> VersionManager::resolve_version_root(const std::optional<std::string>& name) const {
  if (!name || *name == "HEAD") return engine_.head_hash();
  auto fork = ZARN_TRY(get_fork(*name));
  if (fork) return std::move(*fork);
  return snapshot_root_hash(*name);
}

}  // namespace zarndb::versions
