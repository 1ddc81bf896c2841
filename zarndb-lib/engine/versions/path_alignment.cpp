// Re-pointing the path keys at the tree HEAD names after HEAD jumped to
// another root (restore of a snapshot, promotion of a fork).
//
// Live reads go through the path keys (file:, dir:, symlink:), not through
// HEAD, so after such a jump they would go on serving the old tree and the next
// write would build on the old listings. The walk plans every change first and
// writes only when the whole plan could be read, so a read failure leaves the
// keys as they were.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/binary_utils.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/engine/versions/version_manager.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::versions {

namespace {

using tree::ChildEntry;

constexpr std::string_view kLog = "zarndb::engine::version_manager";
constexpr std::uint8_t kFileType = storage::code_of(storage::EntryType::FileRecord);
constexpr std::uint8_t kDirType = storage::code_of(storage::EntryType::DirectoryIndex);
constexpr std::uint8_t kSymlinkType = storage::code_of(storage::EntryType::Symlink);

bool all_zero(core::ByteView b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// A name that a path can reach: not empty, no separator, not a dot segment.
bool reachable_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

struct PlannedStore {
  core::Bytes key;
  std::uint8_t entry_type = 0;
  core::Bytes value;
  std::uint8_t flags = 0;
};

struct Listing {
  core::Bytes raw;  // the value under the content key
  std::vector<ChildEntry> children;
};

class Aligner {
 public:
  explicit Aligner(tree::TreeHandle tree)
      : engine_(tree.engine()), ops_(tree), alg_(tree.engine().hash_algorithm()) {}

  core::Status plan(core::ByteView old_root, core::ByteView new_root) {
    std::optional<core::Bytes> old_hash;
    if (!old_root.empty() && !all_zero(old_root)) old_hash = core::Bytes(old_root.begin(), old_root.end());
    // The tree HEAD now names must be readable: there is nothing sound to point
    // the keys at otherwise.
    auto root = ZARN_TRY(read_listing("/", new_root));
    if (!root) {
      return core::fail(core::EngineError::not_found("Root directory listing not found: " + core::to_hex(new_root)));
    }
    return walk("/", old_hash, core::Bytes(new_root.begin(), new_root.end()), std::move(root), 0);
  }

  core::Status apply() {
    tree::TransactionGuard tx(engine_);
    for (const PlannedStore& s : stores_) {
      ZARN_TRY(engine_.store_entry(s.entry_type, s.key, s.value, s.flags, storage::kCompressionNone));
    }
    for (const core::Bytes& key : marks_) {
      auto marked = engine_.mark_deleted(key);
      if (!marked && !marked.error().is(core::EngineError::Kind::NotFound)) return marked;
    }
    ops_.state().dir_cache.clear();
    return {};
  }

  std::size_t store_count() const { return stores_.size(); }
  std::size_t mark_count() const { return marks_.size(); }

 private:
  // The listing stored under a content key (deleted-marked entries too, as
  // older trees may hold them). nullopt when absent or undecodable.
  core::Result<std::optional<Listing>> read_listing(std::string_view path, core::ByteView hash) {
    auto entry = ZARN_TRY(engine_.get_entry_including_deleted(hash));
    if (!entry) {
      logging::warn(kLog, "Directory listing missing while aligning path keys",
                    {logging::field("path", path), logging::field("hash", core::to_hex(hash))});
      return std::optional<Listing>();
    }
    auto children = ops_.decode_listing(entry->value, entry->header.entry_version, true);
    if (!children) {
      logging::warn(kLog, "Directory listing undecodable while aligning path keys",
                    {logging::field("path", path), logging::field("hash", core::to_hex(hash)),
                     logging::field("error", children.error().message())});
      return std::optional<Listing>();
    }
    return std::optional<Listing>(Listing{std::move(entry->value), std::move(*children)});
  }

  // Stores `value` under `key` unless the live entry already holds it.
  core::Status plan_store(core::Bytes key, std::uint8_t type, core::Bytes value, std::string_view path) {
    auto current = ZARN_TRY(engine_.get_entry(key));
    if (current && current->header.entry_type == type && current->value == value) return {};
    const std::uint8_t flags = tree::is_system_path(path) ? storage::kFlagSystem : std::uint8_t{0};
    stores_.push_back(PlannedStore{std::move(key), type, std::move(value), flags});
    return {};
  }

  core::Status plan_mark(core::Bytes key) {
    marks_.push_back(std::move(key));
    return {};
  }

  // A file or symlink child of the new tree: its path key takes the record
  // under the child's identity key. False when that record is gone.
  core::Result<bool> plan_leaf(const std::string& path, const ChildEntry& child) {
    auto record = ZARN_TRY(engine_.get_entry_including_deleted(child.hash));
    if (!record) {
      logging::warn(kLog, "Record missing while aligning path keys",
                    {logging::field("path", path), logging::field("hash", core::to_hex(child.hash))});
      return false;
    }
    const bool is_file = child.entry_type == tree::kChildFile;
    core::Bytes key = ZARN_TRY(leaf_key(path, child.entry_type));
    ZARN_TRY(plan_store(std::move(key), is_file ? kFileType : kSymlinkType, std::move(record->value), path));
    return true;
  }

  core::Status plan_leaf_removal(const std::string& path, std::uint8_t type) {
    core::Bytes key = ZARN_TRY(leaf_key(path, type));
    return plan_mark(std::move(key));
  }

  // The path key of a file (kChildFile) or else a symlink at `path`.
  core::Result<core::Bytes> leaf_key(const std::string& path, std::uint8_t type) const {
    return type == tree::kChildFile ? tree::file_path_key(path, alg_) : tree::symlink_path_key(path, alg_);
  }

  // One directory path: `old_hash` its listing in the old tree, `new_hash`
  // (with `new_listing` already read, or to be read) in the new one.
  core::Status walk(const std::string& path, const std::optional<core::Bytes>& old_hash,
                    const std::optional<core::Bytes>& new_hash, std::optional<Listing> new_listing,
                    std::size_t depth) {
    if (depth > tree::kMaxDirectoryDepth) {
      logging::warn(kLog, "Directory depth limit reached while aligning path keys; deeper paths left as they are",
                    {logging::field("path", path)});
      return {};
    }
    if (new_hash && !new_listing) new_listing = ZARN_TRY(read_listing(path, *new_hash));

    const core::Bytes dir_key = ZARN_TRY(tree::dir_path_key(path, alg_));
    if (new_listing) {
      // An empty directory keeps its empty listing inline, as a new one has it.
      core::Bytes link = new_listing->raw.empty() ? core::Bytes{} : *new_hash;
      ZARN_TRY(plan_store(dir_key, kDirType, std::move(link), path));
      // A link to a listing whose entry is marked deleted would not resolve.
      if (!new_listing->raw.empty() && engine_.is_marked_deleted(*new_hash)) {
        stores_.push_back(PlannedStore{*new_hash, kDirType, new_listing->raw, 0});
      }
    } else if (old_hash) {
      ZARN_TRY(plan_mark(dir_key));
    }

    // Identical listings hold the same paths: nothing of the old one can be missing.
    std::optional<Listing> old_listing;
    if (old_hash && !(new_listing && new_hash && *old_hash == *new_hash)) {
      old_listing = ZARN_TRY(read_listing(path, *old_hash));
    }
    std::unordered_map<std::string, const ChildEntry*> old_by_name;
    if (old_listing) {
      for (const ChildEntry& c : old_listing->children) old_by_name.try_emplace(c.name, &c);
    }

    // Name -> entry type of the children the new tree really holds.
    std::unordered_map<std::string, std::uint8_t> present;
    if (new_listing) {
      for (const ChildEntry& c : new_listing->children) {
        if (!reachable_name(c.name) || present.contains(c.name)) continue;
        const std::string cp = tree::child_path(path, c.name);
        if (tree::is_system_path(cp)) continue;
        if (c.entry_type == tree::kChildFile || c.entry_type == tree::kChildSymlink) {
          const bool planned = ZARN_TRY(plan_leaf(cp, c));
          if (planned) present.emplace(c.name, c.entry_type);
        } else if (c.entry_type == tree::kChildDirectory) {
          present.emplace(c.name, c.entry_type);
          std::optional<core::Bytes> old_child;
          if (auto it = old_by_name.find(c.name);
              it != old_by_name.end() && it->second->entry_type == tree::kChildDirectory) {
            old_child = it->second->hash;
          }
          ZARN_TRY(walk(cp, old_child, c.hash, std::nullopt, depth + 1));
        }
      }
    }

    if (old_listing) {
      std::unordered_set<std::string> seen;
      for (const ChildEntry& c : old_listing->children) {
        if (!reachable_name(c.name) || !seen.insert(c.name).second) continue;
        const std::string cp = tree::child_path(path, c.name);
        if (tree::is_system_path(cp)) continue;
        if (auto it = present.find(c.name); it != present.end() && it->second == c.entry_type) continue;
        if (c.entry_type == tree::kChildFile || c.entry_type == tree::kChildSymlink) {
          ZARN_TRY(plan_leaf_removal(cp, c.entry_type));
        } else if (c.entry_type == tree::kChildDirectory) {
          ZARN_TRY(walk(cp, c.hash, std::nullopt, std::nullopt, depth + 1));
        }
      }
    }
    return {};
  }

  storage::StorageEngine& engine_;
  tree::DirectoryOps ops_;
  const std::uint16_t alg_;
  std::vector<PlannedStore> stores_;
  std::vector<core::Bytes> marks_;
};

}  // namespace

core::Status align_path_keys(tree::TreeHandle tree, core::ByteView old_root, core::ByteView new_root) {
  tree::TreeWriterLock lock(tree.state().writer_mutex);
  Aligner aligner(tree);
  ZARN_TRY(aligner.plan(old_root, new_root));
  ZARN_TRY(aligner.apply());
  logging::debug(kLog, "Path keys aligned with the new root",
                 {logging::field("root", core::to_hex(new_root)), logging::field("stored", aligner.store_count()),
                  logging::field("marked_deleted", aligner.mark_count())});
  return {};
}

}  // namespace zarndb::versions
