// Import of export and patch files: the entries of the backup copied kind by
// kind into the target, system data admitted by path as well as by flag, and
// in merge mode a child-by-child union with the target's live tree.

#include "zarndb-lib/engine/versions/import.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "zarndb-lib/core/random.h"
#include "zarndb-lib/engine/kv/kv_kind.h"
#include "zarndb-lib/engine/kv/kv_read_view.h"
#include "zarndb-lib/engine/storage/deletion_record.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/binary_utils.h"
#include "zarndb-lib/engine/tree/btree.h"
#include "zarndb-lib/engine/tree/compress.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/file_record.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/live_tree.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/engine/tree/symlink_record.h"
#include "zarndb-lib/engine/tree/system_flags.h"
#include "zarndb-lib/engine/versions/export.h"
#include "zarndb-lib/engine/versions/version_manager.h"
#include "zarndb-lib/engine/versions/version_tree.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::versions {

namespace {

using storage::Counter;
using storage::EntryType;
using storage::StorageEngine;
using storage::StoredEntry;
using storage::code_of;
using tree::ChildEntry;

constexpr std::string_view kLogTarget = "zarndb::engine::backup";

constexpr std::uint8_t kChunkType = code_of(EntryType::Chunk);
constexpr std::uint8_t kFileType = code_of(EntryType::FileRecord);
constexpr std::uint8_t kDirType = code_of(EntryType::DirectoryIndex);
constexpr std::uint8_t kSnapshotType = code_of(EntryType::Snapshot);
constexpr std::uint8_t kSymlinkType = code_of(EntryType::Symlink);

constexpr std::uint8_t kind_code(kv::KvKind k) { return static_cast<std::uint8_t>(k); }

// B-trees of this system are a few levels deep; a deeper one is crafted.
constexpr std::size_t kMaxBTreeDepth = 64;

using KeySet = storage::KeySet;
template <class T>
using KeyMap = std::unordered_map<core::Bytes, T, storage::SeededBytesHash>;

// The maps below are keyed by bytes the backup chose: a random seed keeps a
// crafted file from steering their layout.
KeySet make_key_set() { return KeySet(0, storage::SeededBytesHash{core::random_u64()}); }
template <class T>
KeyMap<T> make_key_map() {
  return KeyMap<T>(0, storage::SeededBytesHash{core::random_u64()});
}

bool all_zero(core::ByteView b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}
bool same_bytes(core::ByteView a, core::ByteView b) { return std::ranges::equal(a, b); }

// A listing child names one path segment; anything else (a name holding "/",
// "." or "..") would make its path alias another directory.
bool usable_child_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

core::Result<core::Bytes> plain_value(const StoredEntry& entry) {
  if (entry.header.compression == storage::kCompressionZstd) return tree::zstd_decompress(entry.value);
  return entry.value;
}

// Children of a directory value (empty, flat list or B-tree root). Nodes are
// read from `primary`, else from `fallback` (a patch may leave unchanged nodes
// to the target). Each node below the root is read once and its key added to
// `node_keys`, so a crafted tree cannot make the walk explode.
core::Result<std::vector<ChildEntry>> load_children(const StorageEngine& primary, const StorageEngine* fallback,
                                                    core::ByteView value, std::uint8_t version, std::size_t H,
                                                    std::vector<core::Bytes>* node_keys) {
  if (value.empty()) return std::vector<ChildEntry>{};
  if (value[0] > 1) return tree::parse_child_entries(value, H, version);

  struct Pending {
    core::Bytes bytes;
    std::uint8_t version = 0;
    std::size_t depth = 0;
  };
  std::vector<ChildEntry> out;
  KeySet seen = make_key_set();
  std::vector<Pending> stack;
  stack.push_back(Pending{core::Bytes(value.begin(), value.end()), version, 0});
  while (!stack.empty()) {
    Pending p = std::move(stack.back());
    stack.pop_back();
    tree::BTreeNode node = ZARN_TRY(tree::btree_decode_node(p.bytes, H, p.version));
    if (auto* leaf = std::get_if<tree::BTreeLeaf>(&node)) {
      for (auto& e : leaf->entries) out.push_back(std::move(e));
      continue;
    }
    auto& internal = std::get<tree::BTreeInternal>(node);
    if (p.depth >= kMaxBTreeDepth) {
      return core::fail(core::EngineError::corrupt(0, "B-tree listing deeper than any this system writes"));
    }
    for (auto it = internal.children.rbegin(); it != internal.children.rend(); ++it) {
      if (!seen.insert(*it).second) continue;
      std::optional<StoredEntry> entry = ZARN_TRY(primary.get_entry_including_deleted(*it));
      if (!entry && fallback) entry = ZARN_TRY(fallback->get_entry_including_deleted(*it));
      if (!entry) {
        return core::fail(core::EngineError::corrupt(0, fmt::format("B-tree node {} is missing", core::to_hex(*it))));
      }
      if (node_keys) node_keys->push_back(*it);
      core::Bytes bytes = ZARN_TRY(plain_value(*entry));
      stack.push_back(Pending{std::move(bytes), entry->header.entry_version, p.depth + 1});
    }
  }
  // Leaves were taken right to left off the stack: restore name order.
  std::ranges::sort(out, [](const ChildEntry& a, const ChildEntry& b) { return a.name < b.name; });
  return out;
}

// What the backup holds under a key, as far as the gate and the merge care.
enum class KeyRole : std::uint8_t {
  Content,  // a key of the thing's own content or identity
  PathKey,  // file:, dir: or symlink: key of the path inside the record
  Unknown,  // neither could be established
};

struct Decision {
  bool admit = false;
  bool system = false;
  KeyRole role = KeyRole::Unknown;
};

struct DirKeyInfo {
  bool user = false;    // reached at a user path
  bool system = false;  // reached at a system path
  bool path_key = false;
};

// Everything decided about the backup before the first write.
struct BackupScan {
  KeyMap<DirKeyInfo> dir_keys = make_key_map<DirKeyInfo>();
  KeyMap<Decision> records = make_key_map<Decision>();  // file records and symlinks
  KeySet admitted_chunks = make_key_set();
  KeySet gated_chunks = make_key_set();
};

class Importer {
 public:
  Importer(const RequestContext& ctx, tree::TreeHandle target, StorageEngine& backup, bool include_system,
           bool merge)
      : ctx_(ctx),
        target_(target.engine()),
        backup_(backup),
        ops_(target),
        include_system_(include_system),
        merge_(merge),
        H_(ops_.digest_length()),
        alg_(ops_.hash_algorithm()) {}

  core::Result<ImportResult> run(bool force, bool promote);

 private:
  // --- checks ---
  core::Status check_restore_target();
  core::Status check_patch_base(const storage::BackupInfo& info);

  // --- scan of the backup ---
  core::Status scan_directories();
  void note_dir_key(core::ByteView key, const std::string& path, bool path_key);
  core::Status scan_records(kv::KvKind kind);
  Decision decide_unknown(bool system) const;
  bool admit_role(KeyRole role) const;

  // --- copy, kind by kind ---
  core::Status copy_chunks();
  core::Status copy_records(kv::KvKind kind, std::uint8_t entry_type);
  core::Status copy_directories();
  core::Status copy_snapshots();
  core::Status apply_deletions(bool promote);

  // --- merge with the live tree ---
  core::Status merge_tree();
  core::Status merge_system_data();
  core::Status merge_directory(const std::string& path, const core::Bytes& listing_key, std::size_t depth);
  core::Result<bool> link_subtree(const std::string& path, const ChildEntry& child, std::size_t depth);

  // --- promotion ---
  core::Status promote_head(const core::Bytes& version);

  core::Status write(std::uint8_t entry_type, core::ByteView key, const StoredEntry& from, std::uint8_t flags);
  core::Status write_value(std::uint8_t entry_type, core::ByteView key, core::ByteView value, std::uint8_t flags,
                           std::uint8_t compression);
  bool gated(std::string_view path) const { return !include_system_ && tree::is_system_path(path); }

  const RequestContext& ctx_;
  StorageEngine& target_;
  StorageEngine& backup_;
  tree::DirectoryOps ops_;
  const bool include_system_;
  const bool merge_;
  const std::size_t H_;
  const std::uint16_t alg_;
  BackupScan scan_;
  ImportResult result_;
  std::uint64_t skipped_ = 0;
};

// ---------------------------------------------------------------- checks

core::Status Importer::check_restore_target() {
  auto children = ops_.list_directory("/");
  if (!children) {
    if (children.error().is(core::EngineError::Kind::NotFound)) return {};
    return core::fail(std::move(children).error());
  }
  for (const ChildEntry& c : *children) {
    if (!tree::is_system_path(tree::child_path("/", c.name))) {
      return core::fail(core::EngineError::invalid_input(
          "target database is not empty; refusing restore.\nUse mode=merge to union, or pass force=true to "
          "overwrite anyway."));
    }
  }
  return {};
}

core::Status Importer::check_patch_base(const storage::BackupInfo& info) {
  core::Bytes head = target_.head_hash();
  if (same_bytes(head, info.base_hash)) return {};
  return core::fail(core::EngineError::not_found(
      fmt::format("Target database HEAD ({}) does not match patch base version ({}).\nUse --force to apply anyway.",
                  core::to_hex(head), core::to_hex(info.base_hash))));
}

// ---------------------------------------------------------------- scan

void Importer::note_dir_key(core::ByteView key, const std::string& path, bool path_key) {
  DirKeyInfo& info = scan_.dir_keys[core::Bytes(key.begin(), key.end())];
  if (tree::is_system_path(path)) info.system = true;
  else info.user = true;
  if (path_key) info.path_key = true;
}

// Finds the path of every directory the backup holds a listing for: from its
// HEAD, and from the system directories that live outside the root. A child
// directory is followed only when the backup holds its path key, so the walk
// visits each path at most once and never more paths than the backup has keys.
core::Status Importer::scan_directories() {
  struct Pending {
    std::string path;
    std::optional<core::Bytes> key;  // content key, when a parent listing names it
    std::size_t depth = 0;
  };
  std::vector<Pending> stack;
  // Popped last to first: the root first, then the system directories.
  for (auto it = std::rbegin(kSystemRecordDirectories); it != std::rend(kSystemRecordDirectories); ++it) {
    stack.push_back({std::string(*it), {}, 0});
  }
  stack.push_back({"/.zarndb-config", {}, 0});
  stack.push_back({"/.zarndb-system", {}, 0});
  core::Bytes head = backup_.head_hash();
  stack.push_back({"/", all_zero(head) ? std::optional<core::Bytes>{} : std::optional<core::Bytes>(head), 0});

  std::unordered_set<std::string> visited;
  while (!stack.empty()) {
    Pending p = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(p.path).second) continue;

    const core::Bytes path_key = ZARN_TRY(tree::dir_path_key(p.path, alg_));
    std::optional<StoredEntry> listing;
    core::Bytes content_key;
    if (p.key) {
      listing = ZARN_TRY(backup_.get_entry_including_deleted(*p.key));
      content_key = *p.key;
    }
    if (!listing) {
      std::optional<StoredEntry> linked = ZARN_TRY(backup_.get_entry(path_key));
      if (!linked) continue;
      if (linked->value.size() == H_) {
        content_key = linked->value;
        listing = ZARN_TRY(backup_.get_entry_including_deleted(content_key));
        if (!listing) continue;
      } else {
        listing = std::move(linked);
        core::Bytes plain = ZARN_TRY(plain_value(*listing));
        content_key = ZARN_TRY(tree::listing_key(plain, alg_));
      }
    }
    note_dir_key(content_key, p.path, false);
    if (backup_.has_entry(path_key)) note_dir_key(path_key, p.path, true);

    core::Bytes plain = ZARN_TRY(plain_value(*listing));
    std::vector<core::Bytes> nodes;
    std::vector<ChildEntry> children =
        ZARN_TRY(load_children(backup_, &target_, plain, listing->header.entry_version, H_, &nodes));
    for (const core::Bytes& node : nodes) note_dir_key(node, p.path, false);

    if (p.depth + 1 > tree::kMaxDirectoryDepth) continue;
    for (ChildEntry& c : children) {
      if (c.entry_type != tree::kChildDirectory || !usable_child_name(c.name)) continue;
      std::string child = tree::child_path(p.path, c.name);
      const core::Bytes child_key = ZARN_TRY(tree::dir_path_key(child, alg_));
      if (!backup_.has_entry(child_key)) continue;
      stack.push_back(Pending{std::move(child), std::move(c.hash), p.depth + 1});
    }
  }
  return {};
}

// A record whose path is unknown, or that sits under a key of another path:
// only a restore with system data admitted takes it as it stands (a merge
// cannot tell whether it would replace one of the target's paths).
Decision Importer::decide_unknown(bool system) const {
  return Decision{include_system_ && !merge_, system, KeyRole::Unknown};
}

bool Importer::admit_role(KeyRole role) const { return !(merge_ && role == KeyRole::PathKey); }

// File records (kind 1) and symlinks (kind 9): the path inside each record
// decides whether it is system data, and which of its keys it sits under.
core::Status Importer::scan_records(kv::KvKind kind) {
  auto view = backup_.kv_view();
  if (!view) return {};
  const bool files = kind == kv::KvKind::FileRecord;
  for (const kv::KvEntry& e : view->entries_of_kind(kind_code(kind))) {
    std::optional<StoredEntry> entry = ZARN_TRY(backup_.get_entry_including_deleted(e.key));
    if (!entry) continue;
    const bool flagged = (entry->header.flags & storage::kFlagSystem) != 0;
    auto plain = plain_value(*entry);
    if (!plain) {
      scan_.records[e.key] = decide_unknown(true);
      continue;
    }

    std::string path;
    core::Bytes path_key, identity_key, content_key;
    std::vector<core::Bytes> chunks;
    if (files) {
      auto record = tree::FileRecord::deserialize(*plain, H_, entry->header.entry_version);
      if (!record) {
        scan_.records[e.key] = decide_unknown(true);
        continue;
      }
      path = record->path;
      path_key = ZARN_TRY(tree::file_path_key(path, alg_));
      identity_key = ZARN_TRY(tree::file_identity_key(path, record->content_type, record->chunk_hashes, alg_));
      content_key = ZARN_TRY(tree::file_content_key(*plain, alg_));
      chunks = std::move(record->chunk_hashes);
    } else {
      auto record = tree::SymlinkRecord::deserialize(*plain, entry->header.entry_version);
      if (!record) {
        scan_.records[e.key] = decide_unknown(true);
        continue;
      }
      path = record->path;
      path_key = ZARN_TRY(tree::symlink_path_key(path, alg_));
      identity_key = ZARN_TRY(tree::symlink_identity_key(path, record->target, alg_));
      content_key = ZARN_TRY(tree::symlink_content_key(*plain, alg_));
    }

    const bool system = flagged || tree::is_system_path(path);
    Decision d;
    if (same_bytes(e.key, path_key) && path == storage::normalize_path(path)) {
      d = Decision{!system || include_system_, system, KeyRole::PathKey};
    } else if (same_bytes(e.key, identity_key) || same_bytes(e.key, content_key)) {
      d = Decision{!system || include_system_, system, KeyRole::Content};
    } else {
      d = decide_unknown(system);
    }
    if (!include_system_) {
      KeySet& refs = d.admit ? scan_.admitted_chunks : scan_.gated_chunks;
      for (core::Bytes& c : chunks) refs.insert(std::move(c));
    }
    scan_.records[e.key] = d;
  }
  return {};
}

// ---------------------------------------------------------------- copy

core::Status Importer::write_value(std::uint8_t entry_type, core::ByteView key, core::ByteView value,
                                   std::uint8_t flags, std::uint8_t compression) {
  ZARN_TRY(target_.store_entry(entry_type, key, value, flags, compression));
  auto counters = target_.counters();
  counters->add(Counter::Writes);
  counters->add(Counter::BytesWritten, value.size());
  ++result_.entries_imported;
  switch (entry_type) {
    case kChunkType:
      counters->add(Counter::Chunks);
      counters->add(Counter::ChunkData, value.size());
      ++result_.chunks_imported;
      break;
    case kFileType: ++result_.files_imported; break;
    case kDirType: ++result_.directories_imported; break;
    default: break;
  }
  return {};
}

core::Status Importer::write(std::uint8_t entry_type, core::ByteView key, const StoredEntry& from,
                             std::uint8_t flags) {
  return write_value(entry_type, key, from.value, flags, from.header.compression);
}

core::Status Importer::copy_chunks() {
  auto view = backup_.kv_view();
  if (!view) return {};
  for (const kv::KvEntry& e : view->entries_of_kind(kind_code(kv::KvKind::Chunk))) {
    if (target_.has_entry(e.key)) continue;
    // Bytes only system records name stay behind with them.
    if (!include_system_ && scan_.gated_chunks.contains(e.key) && !scan_.admitted_chunks.contains(e.key)) {
      ++skipped_;
      continue;
    }
    std::optional<StoredEntry> entry = ZARN_TRY(backup_.get_entry_including_deleted(e.key));
    if (!entry) continue;
    ZARN_TRY(write(kChunkType, e.key, *entry, 0));
  }
  return {};
}

core::Status Importer::copy_records(kv::KvKind kind, std::uint8_t entry_type) {
  auto view = backup_.kv_view();
  if (!view) return {};
  for (const kv::KvEntry& e : view->entries_of_kind(kind_code(kind))) {
    auto it = scan_.records.find(e.key);
    if (it == scan_.records.end()) continue;  // absent when scanned
    const Decision& d = it->second;
    if (!d.admit) {
      ++skipped_;
      continue;
    }
    if (!admit_role(d.role)) continue;  // the merge links paths itself
    std::optional<StoredEntry> entry = ZARN_TRY(backup_.get_entry_including_deleted(e.key));
    if (!entry) continue;
    ZARN_TRY(write(entry_type, e.key, *entry, d.system ? storage::kFlagSystem : 0));
  }
  return {};
}

core::Status Importer::copy_directories() {
  auto view = backup_.kv_view();
  if (!view) return {};
  for (const kv::KvEntry& e : view->entries_of_kind(kind_code(kv::KvKind::DirectoryIndex))) {
    std::optional<StoredEntry> entry = ZARN_TRY(backup_.get_entry_including_deleted(e.key));
    if (!entry) continue;
    const bool flagged = (entry->header.flags & storage::kFlagSystem) != 0;

    KeyRole role = KeyRole::Unknown;
    bool system = flagged;
    if (auto it = scan_.dir_keys.find(e.key); it != scan_.dir_keys.end()) {
      // A listing reached at a user path is user data even when a system
      // directory happens to hold the same bytes.
      system = system || !it->second.user;
      role = it->second.path_key ? KeyRole::PathKey : KeyRole::Content;
    } else if (auto plain = plain_value(*entry); plain) {
      auto content = tree::dir_content_key(*plain, alg_);
      auto node = tree::prefixed_key("btree:", *plain, alg_);
      if ((content && same_bytes(*content, e.key)) || (node && same_bytes(*node, e.key))) role = KeyRole::Content;
    }
    bool admit = role == KeyRole::Unknown ? decide_unknown(system).admit : (!system || include_system_);
    if (!admit) {
      ++skipped_;
      continue;
    }
    if (!admit_role(role)) continue;
    ZARN_TRY(write(kDirType, e.key, *entry, 0));
  }
  return {};
}

core::Status Importer::copy_snapshots() {
  auto records = ZARN_TRY(backup_.entries_by_type(kind_code(kv::KvKind::Snapshot)));
  for (const auto& [key, value] : records) {
    if (target_.has_entry(key)) continue;
    ZARN_TRY(write_value(kSnapshotType, key, value, 0, storage::kCompressionNone));
  }
  return {};
}

// A patch's deletion records sit under the path keys of the paths "to" no
// longer has. Only a record under a path key of its own path is applied, and
// a system path only with system data admitted.
core::Status Importer::apply_deletions(bool promote) {
  auto records = ZARN_TRY(backup_.entries_by_type(kind_code(kv::KvKind::DeletionRecord)));
  for (const auto& [key, value] : records) {
    auto record = storage::DeletionRecord::deserialize(value, 0);
    if (!record) {
      ++skipped_;
      continue;
    }
    const std::string path = storage::normalize_path(record->path);
    if (path == "/" || gated(path)) {
      ++skipped_;
      continue;
    }
    const core::Bytes file_key = ZARN_TRY(tree::file_path_key(path, alg_));
    const core::Bytes link_key = ZARN_TRY(tree::symlink_path_key(path, alg_));
    const core::Bytes dir_key = ZARN_TRY(tree::dir_path_key(path, alg_));
    std::uint8_t child_type = 0;
    if (same_bytes(key, file_key)) child_type = tree::kChildFile;
    else if (same_bytes(key, link_key)) child_type = tree::kChildSymlink;
    else if (same_bytes(key, dir_key)) child_type = tree::kChildDirectory;
    if (child_type == 0) {
      ++skipped_;
      continue;
    }
    if (!target_.has_entry(key)) continue;

    // Without promotion HEAD stays the target's: take the path out of its
    // parent listing too, so HEAD's tree and the path keys agree.
    bool listed = false;
    std::optional<std::string> parent = tree::parent_path(path);
    if (merge_ && !promote && parent) {
      auto siblings = ops_.list_directory(*parent);
      if (siblings) {
        std::string_view name = tree::leaf_name(path);
        listed = std::ranges::any_of(*siblings,
                                     [&](const ChildEntry& c) { return c.name == name && c.entry_type == child_type; });
      }
    }
    if (auto marked = target_.mark_deleted(key); !marked) {
      logging::debug(kLogTarget, "import: deletion mark failed",
                     {logging::field("path", path), logging::field("error", marked.error().message())});
    }
    target_.counters()->add(Counter::Writes);
    ++result_.entries_imported;
    ++result_.deletions_applied;
    if (listed) ZARN_TRY(ops_.remove_from_parent(path));
  }
  return {};
}

// ---------------------------------------------------------------- merge

// Writes the path keys of `child` (at `path`) and of everything below it, so
// that the live tree can list it. False when its record or listing is not in
// the target (a gated entry, or one neither file had).
core::Result<bool> Importer::link_subtree(const std::string& path, const ChildEntry& child, std::size_t depth) {
  if (depth > tree::kMaxDirectoryDepth || gated(path)) return false;
  std::optional<StoredEntry> entry = ZARN_TRY(target_.get_entry(child.hash));
  if (!entry) return false;
  const std::uint8_t flags = tree::is_system_path(path) ? storage::kFlagSystem : 0;
  switch (child.entry_type) {
    case tree::kChildFile: {
      core::Bytes plain = ZARN_TRY(plain_value(*entry));
      auto record = tree::FileRecord::deserialize(plain, H_, entry->header.entry_version);
      if (!record || record->path != path) return false;
      const core::Bytes key = ZARN_TRY(tree::file_path_key(path, alg_));
      ZARN_TRY(write(kFileType, key, *entry, flags));
      return true;
    }
    case tree::kChildSymlink: {
      core::Bytes plain = ZARN_TRY(plain_value(*entry));
      auto record = tree::SymlinkRecord::deserialize(plain, entry->header.entry_version);
      if (!record || record->path != path) return false;
      const core::Bytes key = ZARN_TRY(tree::symlink_path_key(path, alg_));
      ZARN_TRY(write(kSymlinkType, key, *entry, flags));
      return true;
    }
    case tree::kChildDirectory: {
      core::Bytes plain = ZARN_TRY(plain_value(*entry));
      std::vector<ChildEntry> children =
          ZARN_TRY(load_children(target_, nullptr, plain, entry->header.entry_version, H_, nullptr));
      const core::Bytes key = ZARN_TRY(tree::dir_path_key(path, alg_));
      ZARN_TRY(write_value(kDirType, key, child.hash, flags, storage::kCompressionNone));
      for (const ChildEntry& c : children) {
        if (!usable_child_name(c.name)) continue;
        ZARN_TRY(link_subtree(tree::child_path(path, c.name), c, depth + 1));
      }
      return true;
    }
    default: return false;
  }
}

// Unites the backup's listing under `listing_key` with the target's live
// directory at `path`: a name the target has keeps the target's child (two
// directories are united in turn), a name it lacks gets the backup's child,
// linked up to HEAD.
core::Status Importer::merge_directory(const std::string& path, const core::Bytes& listing_key,
                                       std::size_t depth) {
  if (depth > tree::kMaxDirectoryDepth) return {};
  std::optional<StoredEntry> entry = ZARN_TRY(target_.get_entry(listing_key));
  if (!entry) return {};
  core::Bytes plain = ZARN_TRY(plain_value(*entry));
  std::vector<ChildEntry> incoming =
      ZARN_TRY(load_children(target_, nullptr, plain, entry->header.entry_version, H_, nullptr));
  if (incoming.empty()) return {};

  std::vector<ChildEntry> own = ZARN_TRY(ops_.list_directory(path));
  std::unordered_map<std::string, ChildEntry> by_name;
  for (ChildEntry& c : own) by_name.emplace(c.name, std::move(c));

  for (const ChildEntry& c : incoming) {
    if (!usable_child_name(c.name)) continue;
    if (c.entry_type != tree::kChildFile && c.entry_type != tree::kChildDirectory &&
        c.entry_type != tree::kChildSymlink) {
      continue;
    }
    const std::string child = tree::child_path(path, c.name);
    if (gated(child)) continue;
    if (auto it = by_name.find(c.name); it != by_name.end()) {
      const ChildEntry& mine = it->second;
      if (mine.entry_type == tree::kChildDirectory && c.entry_type == tree::kChildDirectory &&
          !same_bytes(mine.hash, c.hash)) {
        ZARN_TRY(merge_directory(child, c.hash, depth + 1));
      }
      continue;
    }
    const bool linked = ZARN_TRY(link_subtree(child, c, depth + 1));
    if (linked) ZARN_TRY(ops_.update_parent_directories(child, c));
  }
  return {};
}

core::Status Importer::merge_tree() {
  core::Bytes root = backup_.head_hash();
  if (all_zero(root)) return {};
  if (!target_.has_entry(root)) return {};
  return merge_directory("/", root, 0);
}

// System data lives outside the root: the directories an export carries are
// united one by one, each linked below its own parent, never into HEAD.
core::Status Importer::merge_system_data() {
  for (std::string_view dir : kSystemRecordDirectories) {
    const std::string path(dir);
    const core::Bytes path_key = ZARN_TRY(tree::dir_path_key(path, alg_));
    std::optional<StoredEntry> linked = ZARN_TRY(backup_.get_entry(path_key));
    if (!linked) continue;
    core::Bytes listing_key;
    core::Bytes listing;
    if (linked->value.size() == H_) {
      listing_key = linked->value;
      auto stored = ZARN_TRY(target_.get_entry(listing_key));
      if (!stored) continue;
      listing = ZARN_TRY(plain_value(*stored));
    } else {
      listing = ZARN_TRY(plain_value(*linked));
      listing_key = ZARN_TRY(tree::listing_key(listing, alg_));
      if (!target_.has_entry(listing_key)) {
        ZARN_TRY(write_value(kDirType, listing_key, linked->value, 0, linked->header.compression));
      }
    }

    auto own = ops_.list_directory(path);
    if (own) {
      ZARN_TRY(merge_directory(path, listing_key, 0));
      continue;
    }
    if (!own.error().is(core::EngineError::Kind::NotFound)) return core::fail(std::move(own).error());
    const std::uint64_t now = ops_.engine().clock().now_ms();
    ChildEntry child;
    child.entry_type = tree::kChildDirectory;
    child.hash = listing_key;
    child.total_size = listing.size();
    child.created_at = now;
    child.updated_at = now;
    child.name = std::string(tree::leaf_name(path));
    child.listed_at = now;
    const bool made = ZARN_TRY(link_subtree(path, child, 0));
    if (made) ZARN_TRY(ops_.update_parent_directories(path, child));
  }

  const std::string email(kEmailConfigPath);
  const core::Bytes email_key = ZARN_TRY(tree::file_path_key(email, alg_));
  if (target_.has_entry(email_key)) return {};
  std::optional<StoredEntry> entry = ZARN_TRY(backup_.get_entry(email_key));
  if (!entry) return {};
  core::Bytes plain = ZARN_TRY(plain_value(*entry));
  auto record = tree::FileRecord::deserialize(plain, H_, entry->header.entry_version);
  if (!record || record->path != email) return {};
  core::Bytes identity = ZARN_TRY(tree::file_identity_key(email, record->content_type, record->chunk_hashes, alg_));
  if (!target_.has_entry(identity)) ZARN_TRY(write(kFileType, identity, *entry, storage::kFlagSystem));
  ZARN_TRY(write(kFileType, email_key, *entry, storage::kFlagSystem));
  return ops_.update_parent_directories(email, tree::file_child_entry(*record, identity, ops_.engine().clock().now_ms()));
}

// ---------------------------------------------------------------- promotion

core::Status Importer::promote_head(const core::Bytes& version) {
  tree::TreeWriterLock lock(ops_.state().writer_mutex);
  core::Bytes old_head = target_.head_hash();
  ZARN_TRY(target_.set_head_hash(version));
  target_.counters()->add(Counter::Writes);
  result_.head_promoted = true;
  ops_.state().dir_cache.clear();
  // The path keys follow HEAD, so that live reads and later writes see the
  // promoted tree rather than the one it replaced.
  return align_path_keys(ops_.tree(), old_head, version);
}

// ---------------------------------------------------------------- run

core::Result<ImportResult> Importer::run(bool force, bool promote) {
  const storage::BackupInfo info = backup_.backup_info();
  result_.backup_type = info.backup_type;
  result_.version_hash = info.target_hash;

  if (backup_.hash_algorithm() != target_.hash_algorithm()) {
    return core::fail(core::EngineError::invalid_input(
        fmt::format("backup uses hash algorithm {}, the target {}; keys would not match",
                    storage::hash_algorithm_name(backup_.hash_algorithm()),
                    storage::hash_algorithm_name(target_.hash_algorithm()))));
  }
  const bool patch = info.backup_type == kBackupTypePatch;
  if (!force) {
    if (!merge_) ZARN_TRY(check_restore_target());
    if (patch) ZARN_TRY(check_patch_base(info));
  }
  if (promote) {
    // An all-zero HEAD would leave the target without a root.
    if (info.target_hash.size() != H_ || all_zero(info.target_hash)) {
      return core::fail(core::EngineError::invalid_input(
          "backup names no target version; it can be imported, but not promoted"));
    }
  }

  ZARN_TRY(scan_directories());
  ZARN_TRY(scan_records(kv::KvKind::FileRecord));
  ZARN_TRY(scan_records(kv::KvKind::Symlink));

  tree::TransactionGuard tx(target_);
  ZARN_TRY(copy_chunks());
  ZARN_TRY(copy_records(kv::KvKind::FileRecord, kFileType));
  ZARN_TRY(copy_directories());
  ZARN_TRY(copy_records(kv::KvKind::Symlink, kSymlinkType));
  if (include_system_) ZARN_TRY(copy_snapshots());
  if (patch) ZARN_TRY(apply_deletions(promote));
  // Entries copied from the backup keep the flags they had there.
  if (include_system_) ZARN_TRY(tree::flag_system_entries(target_, tree::SystemFlagWalk::Always));

  if (merge_) {
    tree::TreeWriterLock lock(ops_.state().writer_mutex);
    if (!promote) ZARN_TRY(merge_tree());
    if (include_system_) ZARN_TRY(merge_system_data());
  }
  if (promote) {
    if (!target_.has_entry(info.target_hash)) {
      return core::fail(core::EngineError::not_found(fmt::format(
          "version {} is not in the target after the import; HEAD not changed", core::to_hex(info.target_hash))));
    }
    ZARN_TRY(promote_head(info.target_hash));
  }
  if (skipped_ > 0) {
    logging::info(kLogTarget, "import: entries left out (system data not admitted, or not tied to a path)",
                  {logging::field("count", skipped_)});
  }

  tree::refresh_counters(ops_.tree());
  ctx_.emit("imports_completed", imports_completed_payload(result_));
  return result_;
}

}  // namespace

std::string_view ImportResult::backup_type_name() const {
  switch (backup_type) {
    case kBackupTypeExport: return "export";
    case kBackupTypePatch: return "patch";
    default: return "unknown";
  }
}

std::string ImportResult::to_string() const {
  std::string_view kind = backup_type == kBackupTypeExport  ? "Full export"
                          : backup_type == kBackupTypePatch ? "Patch"
                                                        : "Unknown";
  const std::string hex = core::to_hex(version_hash);
  std::string head =
      head_promoted ? std::string("has been promoted.")
                    : fmt::format("has NOT been changed.\n  To promote: zarndb promote --hash {}", hex);
  return fmt::format(
      "{} imported.\n  Entries: {}\n  Chunks: {}\n  Files: {}\n  Directories: {}\n  Deletions: {}\n  Version: "
      "{}\n\n  HEAD {}",
      kind, entries_imported, chunks_imported, files_imported, directories_imported, deletions_applied, hex, head);
}

std::string imports_completed_payload(const ImportResult& result) {
  nlohmann::json entry = {
      {"backup_type", std::string(result.backup_type_name())},
      {"version_hash", core::to_hex(result.version_hash)},
      {"entries_imported", result.entries_imported},
      {"head_promoted", result.head_promoted},
  };
  nlohmann::json payload = {{"imports", nlohmann::json::array({entry})}};
  return payload.dump();
}

core::Result<ImportResult> import_backup(const RequestContext& ctx, tree::TreeHandle target,
                                         const std::filesystem::path& backup_path, bool force, bool promote,
                                         bool include_system, bool merge) {
  std::shared_ptr<StorageEngine> backup = ZARN_TRY(StorageEngine::open_allowing_patch(backup_path));
  Importer importer(ctx, target, *backup, include_system, merge);
  return importer.run(force, promote);
}

core::Result<ImportResult> import_backup_cli(const RequestContext& ctx, tree::TreeHandle target,
                                             const std::filesystem::path& backup_path, bool force, bool promote,
                                             bool include_system) {
  // The offline command has the database to itself: the copied entries are
  // indexed once at the end instead of in page flushes every 512 inserts. A
  // crash meanwhile leaves a hot tail the next open finds stale, and the open
  // rebuilds the index from the log.
  StorageEngine& engine = target.engine();
  engine.begin_bulk_load();
  core::Result<ImportResult> result = import_backup(ctx, target, backup_path, force, promote, include_system, true);
  core::Status indexed = engine.end_bulk_load();
  if (!result) return result;
  if (!indexed) return core::fail(std::move(indexed).error());
  return result;
}

bool backup_has_system_data(const storage::StorageEngine& backup) {
  auto view = backup.kv_view();
  if (!view) return false;
  const std::size_t H = storage::hash_length(backup.hash_algorithm());
  for (const kv::KvEntry& e : view->entries_of_kind(kind_code(kv::KvKind::FileRecord))) {
    auto entry = backup.get_entry_including_deleted(e.key);
    if (!entry || !*entry) continue;
    if (((*entry)->header.flags & storage::kFlagSystem) != 0) return true;
    auto plain = plain_value(**entry);
    if (!plain) continue;
    auto record = tree::FileRecord::deserialize(*plain, H, (*entry)->header.entry_version);
    if (record && tree::is_system_path(record->path)) return true;
  }
  return false;
}

}  // namespace zarndb::versions
