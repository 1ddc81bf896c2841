// Snapshots and forks: named roots kept as small entries of the log.

#include "zarndb-lib/engine/versions/version_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/kv/kv_kind.h"
#include "zarndb-lib/engine/storage/deletion_record.h"
#include "zarndb-lib/engine/storage/engine_counters.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/live_tree.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/engine/versions/mem_profile.h"

namespace zarndb::versions {

namespace {

using storage::Counter;

// Records are stored with both a kind and an entry type. list_records selects by the kind, so the
// value used there must be the one the create and rename calls pass.
constexpr std::uint8_t kSnapshotKind = static_cast<std::uint8_t>(kv::KvKind::Snapshot);
constexpr std::uint8_t kForkKind = static_cast<std::uint8_t>(kv::KvKind::Fork);
constexpr std::uint8_t kSnapshotType = storage::code_of(storage::EntryType::Snapshot);
constexpr std::uint8_t kForkType = storage::code_of(storage::EntryType::Fork);
// Put before the name in the path of a deletion record: removing snapshot "v1" records "snap:v1",
// removing a fork of that name "::zarndb:fork:v1". Stored records carry these texts, so a changed
// prefix would no longer match the older ones.
constexpr std::string_view kSnapshotPathPrefix = "snap:";
constexpr std::string_view kForkPathPrefix = "::zarndb:fork:";
constexpr std::string_view kLog = "zarndb::engine::version_manager";

// Serialises the check-then-write steps of creations, renames and removals of
// names (two creators of one name would otherwise both pass the existence
// check). One mutex for the whole process: these operations are rare and
// short. Recursive: promote removes the fork while it holds it. Lock order: after the engine's tree-writer mutex (promote holds that
// one while it removes the fork), before every engine lock.
std::recursive_mutex& names_mutex() {
  // Built on the first call, which C++ makes thread-safe, so all threads get the same mutex.
  static std::recursive_mutex mu;
  return mu;
}

std::size_t digest_length(const storage::StorageEngine& engine) {
  return storage::hash_length(engine.hash_algorithm());
}

// True for an empty string, so callers test the length themselves. The cast matters because
// isxdigit is undefined for negative values, which the bytes of a non-ASCII name can be where char
// is signed.
bool is_hex_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

core::EngineError snapshot_not_found(const std::string& name) {
  return core::EngineError::not_found("Snapshot not found: " + name);
}

// Moves HEAD to `root` and makes the path keys describe it, under the tree
// lock so that no tree writer builds on the old listings in between. When the
// keys cannot be aligned, HEAD goes back and the keys are aligned back, so the
// live tree stays one consistent version and the operation can be retried.
core::Status move_head(tree::TreeHandle tree, const core::Bytes& root) {
  storage::StorageEngine& engine = tree.engine();
  {
    // align_path_keys locks this mutex again, and promote_fork already holds it when it calls
    // here, so it must stay lockable more than once by the same thread.
    tree::TreeWriterLock lock(tree.state().writer_mutex);
    // Read under the lock, so it is the root the path keys were last built on. align_path_keys
    // needs it to find the paths that the new tree lacks.
    const core::Bytes old = engine.head_hash();
    // HEAD moves before the keys: if this fails, no key has been touched and there is nothing to
    // undo.
    ZARN_TRY(engine.set_head_hash(root));
    engine.counters()->add(Counter::Writes);
    auto aligned = align_path_keys(tree, old, root);
    if (!aligned) {
      logging::warn(kLog, "Path keys could not follow the new HEAD; HEAD put back",
                    {logging::field("root", core::to_hex(root)), logging::field("error", aligned.error().message())});
      // The alignment may have stopped halfway through its writes, so it is run again with the
      // roots swapped. That happens only once HEAD is back, as keys of the old tree under the new
      // HEAD would contradict it.
      if (engine.set_head_hash(old)) {
        if (auto back = align_path_keys(tree, root, old); !back) {
          logging::warn(kLog, "Path keys could not be aligned back with the previous HEAD",
                        {logging::field("error", back.error().message())});
        }
      }
      // The caller gets the first error even when the way back failed too; that second error is
      // only logged.
      return aligned;
    }
  }
  // The live counts follow the tree HEAD now names.
  tree::refresh_counters(tree);
  return {};
}

// The key is live: in the index and not marked deleted.
bool key_taken(const storage::StorageEngine& engine, core::ByteView key) {
  return engine.has_entry(key) && !engine.is_marked_deleted(key);
}

// {"versions":[{created_at?, name, root_hash, version_type}]}
std::string version_payload(const std::string& name, std::string_view version_type, core::ByteView root,
                            std::optional<std::int64_t> created_at) {
  nlohmann::json entry = nlohmann::json::object();
  // Given for creations only; events for removal, restore and promotion leave the field out.
  if (created_at) entry["created_at"] = *created_at;
  entry["name"] = name;
  entry["root_hash"] = core::to_hex(root);
  entry["version_type"] = version_type;
  nlohmann::json payload = nlohmann::json::object();
  payload["versions"] = nlohmann::json::array({entry});
  // Names are validated UTF-8 by the decoders, but a caller may pass any bytes.
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Callers emit once their change is stored. An exception from building or publishing the payload
// is therefore swallowed: passed on, it would report a failure for something already done.
void emit(const RequestContext& ctx, const std::string& type, const std::string& name,
          std::string_view version_type, core::ByteView root, std::optional<std::int64_t> created_at) {
  if (!ctx.event_bus) return;
  try {
    ctx.emit(type, version_payload(name, version_type, root, created_at));
  } catch (...) {
    // Publication never fails the operation.
  }
}

// Counts one write and the bytes of the value alone, without key or header.
void count_write(storage::StorageEngine& engine, std::size_t value_bytes) {
  auto counters = engine.counters();
  counters->add(Counter::Writes);
  counters->add(Counter::BytesWritten, value_bytes);
}

// Info needs a static deserialize and a created_at field. The result holds live records, oldest
// first.
template <class Info>
core::Result<std::vector<Info>> list_records(const storage::StorageEngine& engine, std::uint8_t kind) {
  auto entries = ZARN_TRY(engine.entries_by_type(kind));
  const std::size_t H = digest_length(engine);
  std::vector<Info> out;
  out.reserve(entries.size());
  for (const auto& [key, value] : entries) {
    // The index may still return records marked deleted; without this test removed names would
    // show up again.
    if (engine.is_marked_deleted(key)) continue;
    // One record that does not decode fails the whole list, and with it create_snapshot, which
    // lists before it writes.
    Info info = ZARN_TRY(Info::deserialize(value, H, 0));
    out.push_back(std::move(info));
  }
  // create_snapshot relies on this order to hand back the oldest snapshot of HEAD. Records of the
  // same millisecond keep the order the index gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const Info& a, const Info& b) { return a.created_at < b.created_at; });
  return out;
}

}  // namespace

// Needs just a const engine, so the integrity check can read the records without a VersionManager.
core::Result<std::vector<SnapshotInfo>> read_snapshot_records(const storage::StorageEngine& engine) {
  return list_records<SnapshotInfo>(engine, kSnapshotKind);
}

core::Result<std::vector<ForkInfo>> read_fork_records(const storage::StorageEngine& engine) {
  return list_records<ForkInfo>(engine, kForkKind);
}

core::Result<std::vector<SnapshotInfo>> VersionManager::list_snapshots() const {
  return read_snapshot_records(engine_);
}

core::Result<std::vector<ForkInfo>> VersionManager::list_forks() const { return read_fork_records(engine_); }

core::Result<std::optional<SnapshotInfo>> VersionManager::find_snapshot_by_root_hash(const std::string& hex) const {
  std::optional<core::Bytes> root;
  // Length and digits are tested before decoding, so "abc" and "xy" are both invalid input. A
  // well-formed hash that no snapshot has gives nullopt instead, and with several matches the
  // oldest wins.
  if (hex.size() % 2 == 0 && is_hex_text(hex)) root = core::from_hex(hex);
  if (!root) return core::fail(core::EngineError::invalid_input("Invalid snapshot ID: " + hex));
  auto snapshots = ZARN_TRY(list_snapshots());
  for (SnapshotInfo& s : snapshots) {
    if (s.root_hash == *root) return std::optional<SnapshotInfo>(std::move(s));
  }
  return std::optional<SnapshotInfo>();
}

core::Result<SnapshotInfo> VersionManager::get_snapshot(const std::string& id_or_name) const {
  // 64 hex digits spell a 32-byte hash, so such text is tried as a root first and as a name
  // second. Text of another length is taken as a name at once.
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

// Looks up by name alone. Restoring and forking go through here, so unlike get_snapshot they do
// not take a root hash in place of a name.
core::Result<core::Bytes> VersionManager::snapshot_root_hash(const std::string& name) const {
  core::Bytes key = ZARN_TRY(tree::snapshot_key(name, engine_.hash_algorithm()));
  auto entry = ZARN_TRY(engine_.get_entry(key));
  if (!entry) return core::fail(snapshot_not_found(name));
  SnapshotInfo info =
      ZARN_TRY(SnapshotInfo::deserialize(entry->value, digest_length(engine_), entry->header.entry_version));
  return std::move(info.root_hash);
}

// An absent fork is nullopt and not an error, which lets resolve_version_root go on to the
// snapshots and promote_fork word its own message.
core::Result<std::optional<core::Bytes>> VersionManager::get_fork(const std::string& name) const {
  core::Bytes key = ZARN_TRY(tree::fork_key(name, engine_.hash_algorithm()));
  auto entry = ZARN_TRY(engine_.get_entry(key));
  if (!entry) return std::optional<core::Bytes>();
  ForkInfo info = ZARN_TRY(ForkInfo::deserialize(entry->value, digest_length(engine_), entry->header.entry_version));
  return std::optional<core::Bytes>(std::move(info.root_hash));
}

core::Result<core::Bytes> VersionManager::resolve_version_root(const std::optional<std::string>& name) const {
  // "HEAD" is reserved here: a fork or snapshot of that name cannot be reached through this
  // method.
  if (!name || *name == "HEAD") return engine_.head_hash();
  auto fork = ZARN_TRY(get_fork(*name));
  // Forks come before snapshots, so a fork hides a snapshot of the same name. A name that is
  // neither ends as "Snapshot not found".
  if (fork) return std::move(*fork);
  return snapshot_root_hash(*name);
}

core::Result<CreatedSnapshot> VersionManager::create_snapshot(const RequestContext& ctx, const std::string& name,
                                                              std::map<std::string, std::string> metadata) {
  MemProfile profile = gc_mem_profile("create_snapshot");
  const core::Bytes key = ZARN_TRY(tree::snapshot_key(name, engine_.hash_algorithm()));
  std::scoped_lock lock(names_mutex());
  // Tested before the search for HEAD's root, so a name in use gives AlreadyExists even when that
  // snapshot already pins HEAD.
  if (key_taken(engine_, key)) return core::fail(core::EngineError::already_exists("Snapshot already exists: " + name));

  // This method takes no tree lock, so a writer may move HEAD meanwhile. One copy serves the
  // comparison, the record and the event, which keeps the three in agreement.
  const core::Bytes head = engine_.head_hash();
  const std::int64_t created_at = static_cast<std::int64_t>(engine_.clock().now_ms());
  auto existing = ZARN_TRY(list_snapshots());
  for (SnapshotInfo& s : existing) {
    // HEAD is already pinned: hand back the oldest snapshot of it, and say so.
    if (s.root_hash == head) return CreatedSnapshot{std::move(s), false};
  }

  // Fills in the type only when the caller gave none, so the "auto" of install_auto_snapshot
  // survives.
  metadata.try_emplace("type", "manual");
  SnapshotInfo info{name, head, std::move(metadata), created_at};
  const core::Bytes value = ZARN_TRY(info.serialize(digest_length(engine_)));
  ZARN_TRY(engine_.store_entry_with_kind(kSnapshotType, key, value, kSnapshotKind));
  count_write(engine_, value.size());
  // Reached only for a new record; the early return above, with an existing snapshot, leaves the
  // counters alone and emits nothing.
  engine_.counters()->add(Counter::Snapshots);
  emit(ctx, "versions_created", name, "snapshot", head, created_at);
  return CreatedSnapshot{std::move(info), true};
}

core::Status VersionManager::delete_snapshot(const RequestContext& ctx, const std::string& name) {
  MemProfile profile = gc_mem_profile("delete_snapshot");
  const core::Bytes key = ZARN_TRY(tree::snapshot_key(name, engine_.hash_algorithm()));
  std::scoped_lock lock(names_mutex());
  // A name that was already removed stops here, before a deletion record is written or the counter
  // lowered.
  if (!key_taken(engine_, key)) return core::fail(snapshot_not_found(name));
  ZARN_TRY(engine_.mark_deleted(key));
  ZARN_TRY(record_version_deletion(std::string(kSnapshotPathPrefix) + name));
  engine_.counters()->sub(Counter::Snapshots);
  emit(ctx, "versions_deleted", name, "snapshot", key, std::nullopt);
  return {};
}

// Stores the record anew under the new name and then marks the old one. Root and created_at are
// kept, so the snapshot holds its place in the list.
core::Result<SnapshotInfo> VersionManager::rename_snapshot(const RequestContext& /*ctx*/, const std::string& old_name,
                                                           const std::string& new_name) {
  const std::uint16_t alg = engine_.hash_algorithm();
  const core::Bytes old_key = ZARN_TRY(tree::snapshot_key(old_name, alg));
  const core::Bytes new_key = ZARN_TRY(tree::snapshot_key(new_name, alg));
  std::scoped_lock lock(names_mutex());
  auto entry = ZARN_TRY(engine_.get_entry(old_key));
  if (!entry) return core::fail(snapshot_not_found(old_name));
  SnapshotInfo info =
      ZARN_TRY(SnapshotInfo::deserialize(entry->value, digest_length(engine_), entry->header.entry_version));
  // Also refuses a rename to the same name, because that key is live. Otherwise the record stored
  // below would be marked deleted again right after.
  if (key_taken(engine_, new_key)) {
    return core::fail(core::EngineError::already_exists("Snapshot already exists: " + new_name));
  }

  info.name = new_name;
  // An automatic snapshot counts as manual once renamed; the other metadata stays as it was.
  info.metadata["type"] = "manual";
  const core::Bytes value = ZARN_TRY(info.serialize(digest_length(engine_)));
  // New name first: if this fails, the old one is untouched, and if marking the old one fails
  // later, the root is still held by a name.
  ZARN_TRY(engine_.store_entry_with_kind(kSnapshotType, new_key, value, kSnapshotKind));
  // The Snapshots counter stays as it is, since one name takes the place of another.
  count_write(engine_, value.size());
  ZARN_TRY(engine_.mark_deleted(old_key));
  // The old name leaves a tombstone like any removal, so exports and the
  // index rebuild see that it is gone.
  ZARN_TRY(record_version_deletion(std::string(kSnapshotPathPrefix) + old_name));
  return info;
}

// Moves HEAD and the path keys and leaves the snapshot record in place, so it can be restored
// again. The tree HEAD named before is not saved under a name here.
core::Status VersionManager::restore_snapshot(const RequestContext& ctx, const std::string& name) {
  const core::Bytes root = ZARN_TRY(snapshot_root_hash(name));
  ZARN_TRY(move_head(tree(), root));
  emit(ctx, "versions_restored", name, "snapshot", root, std::nullopt);
  return {};
}

core::Result<ForkInfo> VersionManager::create_fork(const RequestContext& ctx, const std::string& name,
                                                   const std::optional<std::string>& base) {
  const core::Bytes key = ZARN_TRY(tree::fork_key(name, engine_.hash_algorithm()));
  std::scoped_lock lock(names_mutex());
  if (key_taken(engine_, key)) return core::fail(core::EngineError::already_exists("Fork already exists: " + name));
  core::Bytes root;
  if (!base || *base == "HEAD") {
    root = engine_.head_hash();
  } else {
    // A base other than HEAD is looked up among the snapshots, so the name of another fork is not
    // accepted.
    root = ZARN_TRY(snapshot_root_hash(*base));
  }
  // `root` is moved from here, which is why the event below takes the hash from `info`.
  ForkInfo info{name, std::move(root), static_cast<std::int64_t>(engine_.clock().now_ms())};
  const core::Bytes value = ZARN_TRY(info.serialize(digest_length(engine_)));
  ZARN_TRY(engine_.store_entry_with_kind(kForkType, key, value, kForkKind));
  count_write(engine_, value.size());
  engine_.counters()->add(Counter::Forks);
  emit(ctx, "versions_created", name, "fork", info.root_hash, info.created_at);
  return info;
}

// Removes the name and leaves HEAD and the path keys alone. promote_fork calls it while holding
// the names mutex, so the lock below is then a second one by the same thread.
core::Status VersionManager::abandon_fork(const RequestContext& ctx, const std::string& name) {
  const core::Bytes key = ZARN_TRY(tree::fork_key(name, engine_.hash_algorithm()));
  std::scoped_lock lock(names_mutex());
  if (!key_taken(engine_, key)) return core::fail(core::EngineError::not_found("Fork not found: " + name));
  ZARN_TRY(engine_.mark_deleted(key));
  ZARN_TRY(record_version_deletion(std::string(kForkPathPrefix) + name));
  engine_.counters()->sub(Counter::Forks);
  emit(ctx, "versions_deleted", name, "fork", key, std::nullopt);
  return {};
}

core::Status VersionManager::promote_fork(const RequestContext& ctx, const std::string& name) {
  // Held to the end, so that the fork promoted is the fork removed. The tree
  // lock comes first, as everywhere.
  tree::TreeWriterLock tree_lock(state_.writer_mutex);
  std::scoped_lock lock(names_mutex());
  auto root = ZARN_TRY(get_fork(name));
  if (!root) return core::fail(core::EngineError::not_found("Fork not found: " + name));
  ZARN_TRY(move_head(tree(), *root));
  // Sent before the fork is removed, so listeners see "versions_promoted" first and
  // "versions_deleted" after it. If the removal fails, HEAD stays on the promoted root.
  emit(ctx, "versions_promoted", name, "fork", *root, std::nullopt);
  return abandon_fork(ctx, name);
}

// Emits no event and does not ask whether the root is a known version. If its listing cannot be
// read, the alignment fails and move_head tries to put the old HEAD back.
core::Status VersionManager::move_head_to(const core::Bytes& root) { return move_head(tree(), root); }

core::Status VersionManager::record_version_deletion(const std::string& path) {
  storage::DeletionRecord record = storage::DeletionRecord::make_new(path, std::nullopt, engine_.clock().now_ms());
  // The time is part of the key, so a name removed, created again and removed later leaves a
  // deletion record for each removal.
  const core::Bytes key = ZARN_TRY(tree::deletion_key(path, record.deleted_at, engine_.hash_algorithm()));
  const core::Bytes value = ZARN_TRY(record.serialize());
  ZARN_TRY(engine_.store_entry(storage::code_of(storage::EntryType::DeletionRecord), key, value, 0,
                               storage::kCompressionNone));
  engine_.counters()->add(Counter::Writes);
  return {};
}

void install_auto_snapshot(tree::TreeState& state) {
  // The function gets the database's handle as its argument: it lives in that
  // database's own state and must not refer to it.
  state.auto_snapshot.install([](tree::TreeHandle tree, const std::string& name) -> core::Status {
    VersionManager manager(tree);
    const RequestContext ctx = RequestContext::system();
    // The created flag is dropped: when HEAD already has a snapshot, the call succeeds without
    // adding one under `name`.
    ZARN_TRY(manager.create_snapshot(ctx, name, {{"type", "auto"}}));
    return {};
  });
}

}  // namespace zarndb::versions
