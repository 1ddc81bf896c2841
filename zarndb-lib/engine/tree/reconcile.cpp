// Reconciling path keys with HEAD's tree after a stop or a failed operation.

#include "zarndb-lib/engine/tree/reconcile.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "zarndb-lib/engine/kv/kv_kind.h"
#include "zarndb-lib/engine/kv/kv_stages.h"
#include "zarndb-lib/engine/storage/deletion_record.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/file_record.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/mutation_util.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/engine/tree/symlink_record.h"
#include "zarndb-lib/engine/tree/system_flags.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::tree {

namespace {

constexpr std::uint8_t kFileRecordType = storage::code_of(storage::EntryType::FileRecord);
constexpr std::uint8_t kDirType = storage::code_of(storage::EntryType::DirectoryIndex);
constexpr std::uint8_t kSymlinkType = storage::code_of(storage::EntryType::Symlink);

bool all_zero(core::ByteView b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// What HEAD's tree holds at a path: the child entry (type and hash), or
// nothing. The root is a directory whose hash is HEAD.
struct HeadChild {
  std::uint8_t type = 0;
  core::Bytes hash;
};

core::Result<std::optional<HeadChild>> head_child(const DirectoryOps& ops, const core::Bytes& head,
                                                  const std::string& path) {
  if (path == "/") return std::optional<HeadChild>(HeadChild{kChildDirectory, head});
  const std::optional<std::string> parent = parent_path(path);
  if (!parent) return std::optional<HeadChild>{};
  std::optional<HeadChild> dir = ZARN_TRY(head_child(ops, head, *parent));
  if (!dir || dir->type != kChildDirectory) return std::optional<HeadChild>{};
  std::optional<StoredEntry> listing = ZARN_TRY(ops.engine().get_entry_verified(dir->hash));
  if (!listing || listing->value.empty()) return std::optional<HeadChild>{};
  const std::vector<ChildEntry> children =
      ZARN_TRY(ops.decode_listing(listing->value, listing->header.entry_version, false));
  const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  for (const ChildEntry& c : children) {
    if (c.name == name) return std::optional<HeadChild>(HeadChild{c.entry_type, c.hash});
  }
  return std::optional<HeadChild>{};
}

// Files `key` as deleted in the index.
core::Status erase_entry(storage::StorageEngine& engine, core::ByteView key) {
  if (!engine.has_entry(key)) return {};
  return engine.mark_deleted(key);
}

// One path key: `want` is the value HEAD's tree gives it (nothing: absent).
// `same` is another value that stands for `want` (an empty directory's).
core::Result<bool> settle_key(storage::StorageEngine& engine, std::uint8_t type, const core::Bytes& key,
                              const std::optional<core::Bytes>& want, std::uint8_t flags,
                              const std::optional<core::Bytes>& same = std::nullopt) {
  std::optional<StoredEntry> now = ZARN_TRY(engine.get_entry(key));
  if (!want) {
    if (!now) return false;
    ZARN_TRY(erase_entry(engine, key));
    return true;
  }
  if (now && (now->value == *want || (same && now->value == *same))) return false;
  ZARN_TRY(engine.store_entry(type, key, *want, flags, storage::kCompressionNone));
  return true;
}

core::Result<std::uint64_t> reconcile_one(DirectoryOps& ops, const core::Bytes& head, const std::string& p) {
  storage::StorageEngine& engine = ops.engine();
  const std::uint16_t alg = ops.hash_algorithm();
  const std::optional<HeadChild> at = ZARN_TRY(head_child(ops, head, p));
  std::optional<core::Bytes> file, dir, link;
  if (at && at->type == kChildDirectory) dir = at->hash;
  if (at && (at->type == kChildFile || at->type == kChildSymlink)) {
    // The listing names the version by its identity key, which holds the
    // same record bytes as the path key.
    std::optional<StoredEntry> record = ZARN_TRY(engine.get_entry_verified(at->hash));
    if (!record) {
      logging::warn(kTreeLogTarget, "Listed version not found while reconciling a path",
                    {logging::field("path", p), logging::field("identity", core::to_hex(at->hash))});
      return 0;
    }
    (at->type == kChildFile ? file : link) = std::move(record->value);
  }
  const std::uint8_t flags = entry_flags_for(p);
  std::uint64_t changed = 0;
  // A path key HEAD does not hold is filed deleted behind a tombstone, which
  // a rebuild of the index replays.
  const bool absent = !at || (at->type != kChildFile && at->type != kChildDirectory && at->type != kChildSymlink);
  if (absent) {
    bool live = false;
    for (auto key_of : {&file_path_key, &dir_path_key, &symlink_path_key}) {
      const core::Bytes key = ZARN_TRY(key_of(p, alg));
      live = live || engine.has_entry(key);
    }
    if (live) ZARN_TRY(mutation::store_deletion_record(engine, p));
  }
  const core::Bytes file_key = ZARN_TRY(file_path_key(p, alg));
  const bool file_changed = ZARN_TRY(settle_key(engine, kFileRecordType, file_key, file, flags));
  changed += file_changed ? 1 : 0;
  // An empty directory's path key may hold nothing instead of the hash of
  // the empty listing.
  const core::Bytes empty_listing = ZARN_TRY(listing_key(core::ByteView(), alg));
  const std::optional<core::Bytes> same = dir == empty_listing ? std::optional<core::Bytes>(core::Bytes{}) : std::nullopt;
  const core::Bytes dir_key = ZARN_TRY(dir_path_key(p, alg));
  const bool dir_changed = ZARN_TRY(settle_key(engine, kDirType, dir_key, dir, flags, same));
  changed += dir_changed ? 1 : 0;
  const core::Bytes link_key = ZARN_TRY(symlink_path_key(p, alg));
  const bool link_changed = ZARN_TRY(settle_key(engine, kSymlinkType, link_key, link, flags));
  changed += link_changed ? 1 : 0;
  return changed;
}

// The directory path keys among `candidates` (keys of directory entries)
// that name no directory of HEAD's tree and no path of `named` (or an
// ancestor): path keys of directories an unfinished operation made. The
// directories of HEAD are walked only when some key is left unexplained.
core::Result<std::vector<core::Bytes>> stray_dir_keys(const DirectoryOps& ops, const core::Bytes& head,
                                                      std::vector<std::string>& named,
                                                      const std::vector<core::Bytes>& candidates) {
  storage::StorageEngine& engine = ops.engine();
  const std::uint16_t alg = ops.hash_algorithm();
  const std::size_t H = ops.digest_length();
  storage::KeySet known;
  for (const std::string& raw : named) {
    for (std::optional<std::string> a = normalize_path(raw); a; a = parent_path(*a)) {
      core::Bytes key = ZARN_TRY(dir_path_key(*a, alg));
      known.insert(std::move(key));
    }
  }
  core::Bytes root_key = ZARN_TRY(dir_path_key("/", alg));
  known.insert(std::move(root_key));
  std::vector<core::Bytes> left;
  for (const core::Bytes& key : candidates) {
    if (known.contains(key)) continue;
    auto entry = engine.get_entry(key);
    // A path key holds a listing's hash, or nothing for an empty directory;
    // a listing is stored under its own content key.
    if (!entry || !*entry || ((*entry)->header.flags & storage::kFlagSystem) != 0) continue;
    const core::Bytes& value = (*entry)->value;
    if (value.size() != H && !value.empty()) continue;
    if (value.empty()) {
      const core::Bytes empty_listing = ZARN_TRY(listing_key(value, alg));
      if (empty_listing == key) continue;
    }
    left.push_back(key);
  }
  if (left.empty()) return left;

  // Every directory of HEAD's tree, by its path key.
  std::unordered_map<core::Bytes, std::string, storage::SeededBytesHash> in_head;
  std::vector<std::pair<std::string, core::Bytes>> stack{{"/", head}};
  while (!stack.empty()) {
    auto [path, hash] = std::move(stack.back());
    stack.pop_back();
    core::Bytes path_key = ZARN_TRY(dir_path_key(path, alg));
    in_head.emplace(std::move(path_key), path);
    std::optional<StoredEntry> listing = ZARN_TRY(engine.get_entry_verified(hash));
    if (!listing || listing->value.empty()) continue;
    const std::vector<ChildEntry> children =
        ZARN_TRY(ops.decode_listing(listing->value, listing->header.entry_version, false));
    for (const ChildEntry& c : children)
      if (c.entry_type == kChildDirectory) stack.emplace_back(child_path(path, c.name), c.hash);
  }
  std::vector<core::Bytes> stray;
  for (core::Bytes& key : left) {
    if (auto it = in_head.find(key); it != in_head.end()) named.push_back(it->second);
    else stray.push_back(std::move(key));
  }
  return stray;
}

}  // namespace

core::Result<std::uint64_t> reconcile_paths(DirectoryOps& ops, std::vector<std::string> paths) {
  storage::StorageEngine& engine = ops.engine();
  std::uint64_t changed = 0;
  {
    TransactionGuard tx(engine);
    TreeWriterLock lock(ops.state().writer_mutex);
    const core::Bytes head = engine.head_hash();
    if (head.empty() || all_zero(head)) return 0;

    std::set<std::string> all;
    for (std::string& raw : paths) {
      std::string p = normalize_path(raw);
      // The system trees are not linked under HEAD.
      if (is_system_path(p)) continue;
      for (std::optional<std::string> a = p; a && all.insert(*a).second; a = parent_path(*a)) {
      }
    }
    for (const std::string& p : all) {
      const std::uint64_t settled = ZARN_TRY(reconcile_one(ops, head, p));
      changed += settled;
    }
    if (changed != 0) {
      logging::info(kTreeLogTarget, fmt::format("Reconciled {} path keys of {} paths with HEAD", changed, all.size()));
    }
  }
  if (changed != 0) ZARN_TRY(engine.make_durable());
  return changed;
}

core::Result<std::uint64_t> reconcile_paths_since_head(DirectoryOps& ops) {
  storage::StorageEngine& engine = ops.engine();
  const core::Bytes head = engine.head_hash();
  if (head.empty() || all_zero(head)) return 0;
  const std::optional<kv::KvEntry> root = engine.kv_get(head);
  if (!root) return 0;

  std::vector<core::Bytes> keys;
  std::vector<core::Bytes> dir_keys;
  engine.kv_view()->for_each_live(std::nullopt, [&](core::ByteView key, const kv::KvLocation& l) {
    if (l.offset < root->offset) return;
    const auto kind = static_cast<kv::KvKind>(l.kind());
    if (kind == kv::KvKind::FileRecord || kind == kv::KvKind::Symlink || kind == kv::KvKind::DeletionRecord)
      keys.emplace_back(key.begin(), key.end());
    else if (kind == kv::KvKind::DirectoryIndex)
      dir_keys.emplace_back(key.begin(), key.end());
  });
  std::vector<std::string> paths;
  std::vector<std::pair<core::Bytes, std::string>> tombstones;
  const std::size_t H = ops.digest_length();
  for (core::Bytes& key : keys) {
    auto entry = engine.get_entry(key);
    if (!entry || !*entry) continue;
    const StoredEntry& e = **entry;
    const auto kind = static_cast<kv::KvKind>(kv::kind_for_entry_type(e.header.entry_type));
    if (kind == kv::KvKind::FileRecord) {
      if (auto r = FileRecord::deserialize(e.value, H, e.header.entry_version)) paths.push_back(r->path);
    } else if (kind == kv::KvKind::Symlink) {
      if (auto r = SymlinkRecord::deserialize(e.value, e.header.entry_version)) paths.push_back(r->path);
    } else if (auto r = storage::DeletionRecord::deserialize(e.value, e.header.entry_version)) {
      paths.push_back(r->path);
      tombstones.emplace_back(std::move(key), normalize_path(r->path));
    }
  }
  // A directory's path key names no path: one HEAD's tree does not hold (a
  // mkdir cut short) is found by the keys of the directories HEAD has.
  const std::vector<core::Bytes> stray = ZARN_TRY(stray_dir_keys(ops, head, paths, dir_keys));
  if (paths.empty() && stray.empty()) return 0;
  std::uint64_t changed = 0;
  if (!paths.empty()) {
    const std::uint64_t settled = ZARN_TRY(reconcile_paths(ops, std::move(paths)));
    changed += settled;
  }
  // A tombstone of a path HEAD's tree still holds belongs to a delete that
  // never moved HEAD: the deleted-files list must not show it.
  std::uint64_t erased = 0;
  {
    TransactionGuard tx(engine);
    TreeWriterLock lock(ops.state().writer_mutex);
    for (const auto& [key, path] : tombstones) {
      const std::optional<HeadChild> at = ZARN_TRY(head_child(ops, head, path));
      if (!at) continue;
      ZARN_TRY(erase_entry(engine, key));
      ++erased;
    }
    for (const core::Bytes& key : stray) {
      if (!engine.has_entry(key)) continue;
      ZARN_TRY(erase_entry(engine, key));
      ++erased;
    }
  }
  if (erased != 0) ZARN_TRY(engine.make_durable());
  return changed + erased;
}

void undo_failed_write(storage::StorageEngine& engine, const storage::GroupCommit& commit,
                       const core::EngineError& cause) {
  engine.abandon_heads_of_thread();
  if (commit.changes().empty()) return;
  const std::uint16_t alg = engine.hash_algorithm();
  const std::size_t H = kv::digest_length(alg);
  // Content-addressed entries stay: another writer may already count on a
  // chunk or record it found present. Path keys and tombstones go back.
  std::vector<storage::GroupCommit::Change> undo;
  for (const storage::GroupCommit::Change& c : commit.changes()) {
    if (c.before && c.before->offset == c.after.offset) {
      undo.push_back(c);  // marked deleted
      continue;
    }
    const auto kind = static_cast<kv::KvKind>(c.after.kind());
    if (kind == kv::KvKind::DeletionRecord) {
      undo.push_back(c);
      continue;
    }
    if (kind != kv::KvKind::FileRecord && kind != kv::KvKind::Symlink && kind != kv::KvKind::DirectoryIndex) continue;
    auto entry = engine.get_entry_including_deleted(c.key);
    if (!entry || !*entry) continue;
    const StoredEntry& e = **entry;
    bool path_key = false;
    if (kind == kv::KvKind::FileRecord) {
      auto r = FileRecord::deserialize(e.value, H, e.header.entry_version);
      auto k = r ? file_path_key(r->path, alg) : core::Result<core::Bytes>(core::Bytes{});
      path_key = r && k && *k == c.key;
    } else if (kind == kv::KvKind::Symlink) {
      auto r = SymlinkRecord::deserialize(e.value, e.header.entry_version);
      auto k = r ? symlink_path_key(r->path, alg) : core::Result<core::Bytes>(core::Bytes{});
      path_key = r && k && *k == c.key;
    } else if (e.value.size() == H || e.value.empty()) {
      auto k = listing_key(e.value, alg);
      path_key = k && *k != c.key;
    }
    if (path_key) undo.push_back(c);
  }
  if (undo.empty()) return;
  if (auto s = engine.undo_changes(undo, cause); !s) {
    logging::warn(kTreeLogTarget, fmt::format("Undoing a failed tree write: {}", s.error().message()));
  }
}

}  // namespace zarndb::tree
