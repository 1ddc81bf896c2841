/*
 * Walks a stored directory tree depth first from a root key and hands each directory, file and
 * symlink found to a visitor. The recursion runs from collect_directory, which loads a listing,
 * through walk_listing, which reports it, to collect_children, which decodes it and descends
 * again. The Collect visitor turns a walk into a VersionTree, and several walks may add to the
 * same one. System directories and one config file are gathered from their live path keys instead
 * of from a root. diff_trees then compares two finished trees in memory, without the engine.
 */
#include "zarndb-lib/engine/versions/version_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/engine/kv/kv_stages.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/tree/binary_utils.h"
#include "zarndb-lib/engine/tree/btree.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::versions {

namespace {

constexpr std::string_view kLogTarget = "zarndb::engine::version_tree";

// One walk: the digest length and the listing keys of the directories being
// walked (a listing that names one of its own ancestors would never end).
struct Walk {
  const storage::StorageEngine& engine;
  std::size_t H;
  TreeVisitor& visitor;
  // Holds only the chain from the starting directory to the current one, not everything visited,
  // so a listing reached by two separate paths is walked under both.
  std::vector<core::Bytes> ancestors;
};

// Fills a VersionTree.
class Collect final : public TreeVisitor {
 public:
  explicit Collect(VersionTree& tree) : tree_(tree) {}

  core::Status directory(const std::string& path, core::ByteView key, core::ByteView listing,
                         std::uint8_t compression) override {
    (void)compression;
    // Key and listing are copied because the views may point into an entry that is local to
    // collect_directory. A path seen again, as when walks share a tree, replaces the earlier one.
    tree_.directories.insert_or_assign(
        path, TreeDirectory{core::Bytes(key.begin(), key.end()), core::Bytes(listing.begin(), listing.end())});
    return {};
  }
  core::Status file(std::string path, core::ByteView hash, storage::StoredEntry entry,
                    tree::FileRecord record) override {
    (void)entry;
    // The chunk hashes have to be gathered before the record is moved into the tree below.
    for (const core::Bytes& chunk : record.chunk_hashes) tree_.chunks.insert(chunk);
    tree_.files.insert_or_assign(std::move(path), TreeFile{core::Bytes(hash.begin(), hash.end()), std::move(record)});
    return {};
  }
  core::Status symlink(std::string path, core::ByteView hash, storage::StoredEntry entry,
                       tree::SymlinkRecord record) override {
    (void)entry;
    tree_.symlinks.insert_or_assign(std::move(path),
                                    TreeSymlink{core::Bytes(hash.begin(), hash.end()), std::move(record)});
    return {};
  }

 private:
  VersionTree& tree_;
};

// The first byte of a listing selects its format: above 1 it is a flat run of child entries, while
// 0 or 1 means a B-tree node whose entries are loaded through the engine. Only version 0 is
// accepted for the B-tree form.
core::Result<std::vector<tree::ChildEntry>> decode_children(const Walk& walk, core::ByteView listing,
                                                            std::uint8_t version) {
  // An empty directory has no first byte to look at, so this test must stay first.
  if (listing.empty()) return std::vector<tree::ChildEntry>{};
  if (listing[0] > 1) return tree::parse_child_entries(listing, walk.H, version);
  if (version != 0) return core::fail(core::EngineError::invalid_entry_version(version));
  return tree::btree_load_entries(listing, walk.engine, walk.H, true);
}

// Declared ahead because collect_children and collect_directory call each other.
core::Status collect_directory(Walk& walk, core::ByteView key, const std::string& path);

core::Status collect_children(Walk& walk, const std::string& path, core::ByteView listing, std::uint8_t version) {
  std::vector<tree::ChildEntry> children = ZARN_TRY(decode_children(walk, listing, version));
  for (const tree::ChildEntry& child : children) {
    std::string child_path = tree::child_path(path, child.name);
    switch (child.entry_type) {
      case tree::kChildFile: {
        // Deleted entries are read too, since an older version may still name a record that was
        // deleted later.
        std::optional<storage::StoredEntry> entry = ZARN_TRY(walk.engine.get_entry_including_deleted(child.hash));
        // A child whose entry is absent is passed over and the walk goes on; a record that fails
        // to decode ends it.
        if (!entry) break;
        tree::FileRecord record =
            ZARN_TRY(tree::FileRecord::deserialize(entry->value, walk.H, entry->header.entry_version));
        // The entry is given away only here, after the record has been decoded from its value.
        ZARN_TRY(walk.visitor.file(std::move(child_path), child.hash, std::move(*entry), std::move(record)));
        break;
      }
      case tree::kChildDirectory:
        ZARN_TRY(collect_directory(walk, child.hash, child_path));
        break;
      case tree::kChildSymlink: {
        std::optional<storage::StoredEntry> entry = ZARN_TRY(walk.engine.get_entry_including_deleted(child.hash));
        if (!entry) break;
        tree::SymlinkRecord record =
            ZARN_TRY(tree::SymlinkRecord::deserialize(entry->value, entry->header.entry_version));
        ZARN_TRY(walk.visitor.symlink(std::move(child_path), child.hash, std::move(*entry), std::move(record)));
        break;
      }
      // These kinds add nothing to the tree. An unlisted number fails the walk instead of being
      // silently left out.
      case 1:
      case 4:
      case 5:
      case 6:
      case 7:
        break;
      default:
        return core::fail(core::EngineError::invalid_entry_type(child.entry_type));
    }
  }
  return {};
}

// Records the directory at `path` and walks below it.
core::Status walk_listing(Walk& walk, core::ByteView key, const std::string& path, core::ByteView listing,
                          std::uint8_t version, std::uint8_t compression) {
  // The size is the current depth below the starting directory, which itself has 0. If the limit
  // were 2, /a/b would pass with 2 ancestors and /a/b/c would fail with 3. This also bounds the
  // recursion.
  if (walk.ancestors.size() > tree::kMaxDirectoryDepth) {
    return core::fail(core::EngineError::invalid_input(
        fmt::format("Directory depth exceeds maximum of {} levels", tree::kMaxDirectoryDepth)));
  }
  // The visitor sees a directory before anything inside it.
  ZARN_TRY(walk.visitor.directory(path, key, listing, compression));
  walk.ancestors.emplace_back(key.begin(), key.end());
  // The result is kept rather than returned at once, so that the key is popped after a failure as
  // well.
  core::Status walked = collect_children(walk, path, listing, version);
  walk.ancestors.pop_back();
  return walked;
}

core::Status collect_directory(Walk& walk, core::ByteView key, const std::string& path) {
  const bool cycle =
      std::ranges::any_of(walk.ancestors, [&](const core::Bytes& a) { return std::ranges::equal(a, key); });
  if (cycle) {
    logging::warn(kLogTarget, "Directory listing names one of its own ancestors; not walked again",
                  {logging::field("path", path), logging::field("key", core::to_hex(key))});
    // Success, not an error, so the siblings of the looping entry are still walked.
    return {};
  }
  std::optional<storage::StoredEntry> entry = ZARN_TRY(walk.engine.get_entry_including_deleted(key));
  // A key without an entry is neither reported nor an error; collect_tree on an unknown root
  // therefore gives an empty tree.
  if (!entry) return {};
  return walk_listing(walk, key, path, entry->value, entry->header.entry_version, entry->header.compression);
}

}  // namespace

// Changed listings and added chunks are not counted: a directory present in both trees whose
// listing alone differs gives false.
bool TreeDiff::has_path_changes() const {
  return !files_added.empty() || !files_modified.empty() || !files_deleted.empty() || !symlinks_added.empty() ||
         !symlinks_modified.empty() || !symlinks_deleted.empty() || !directories_added.empty() ||
         !directories_deleted.empty();
}

core::Result<VersionTree> collect_tree(const storage::StorageEngine& engine, core::ByteView root) {
  VersionTree tree;
  ZARN_TRY(collect_subtree(engine, "/", root, tree));
  return tree;
}

core::Status walk_tree(const storage::StorageEngine& engine, core::ByteView root, TreeVisitor& visitor) {
  Walk walk{engine, kv::digest_length(engine.hash_algorithm()), visitor, {}};
  return collect_directory(walk, root, "/");
}

// Adds to what the tree already holds, without clearing it.
core::Status collect_subtree(const storage::StorageEngine& engine, std::string_view path, core::ByteView key,
                             VersionTree& tree) {
  Collect collect(tree);
  Walk walk{engine, kv::digest_length(engine.hash_algorithm()), collect, {}};
  return collect_directory(walk, key, std::string(path));
}

// For a listing the caller already holds: the key is computed from its bytes, so that the visitor
// and the ancestor check have one.
core::Status collect_subtree_from_listing(const storage::StorageEngine& engine, std::string_view path,
                                          core::ByteView listing, std::uint8_t version, VersionTree& tree) {
  core::Bytes key = ZARN_TRY(tree::dir_content_key(listing, engine.hash_algorithm()));
  Collect collect(tree);
  Walk walk{engine, kv::digest_length(engine.hash_algorithm()), collect, {}};
  return walk_listing(walk, key, std::string(path), listing, version, storage::kCompressionNone);
}

// Returns no error: a missing or deleted directory adds nothing, and a failed walk is only logged
// at debug level.
void collect_system_directory(const storage::StorageEngine& engine, std::string_view dir, VersionTree& tree) {
  const std::uint16_t alg = engine.hash_algorithm();
  const std::size_t H = kv::digest_length(alg);
  auto key = tree::dir_path_key(dir, alg);
  if (!key) return;
  // Live reads: a system directory that was deleted is not system data.
  auto entry = engine.get_entry(*key);
  if (!entry || !entry->has_value()) return;
  const storage::StoredEntry& stored = **entry;
  core::Status walked;
  // A value of exactly H bytes is taken as the key of the listing, any other length as the listing
  // itself. With H = 32, a 32-byte value leads to a second read.
  if (stored.value.size() == H) {
    // Entered first with an empty listing, so the directory is present even if its key has no
    // entry; a successful read replaces it during the walk.
    tree.directories.insert_or_assign(std::string(dir), TreeDirectory{stored.value, {}});
    walked = collect_subtree(engine, dir, stored.value, tree);
  } else {
    walked = collect_subtree_from_listing(engine, dir, stored.value, stored.header.entry_version, tree);
  }
  if (!walked) {
    logging::debug(kLogTarget, "System directory left out",
                   {logging::field("path", std::string(dir)), logging::field("error", walked.error().message())});
  }
}

void collect_system_records(const storage::StorageEngine& engine, VersionTree& tree) {
  const std::uint16_t alg = engine.hash_algorithm();
  const std::size_t H = kv::digest_length(alg);
  for (std::string_view dir : kSystemRecordDirectories) collect_system_directory(engine, dir, tree);

  // The file's hash below is a BLAKE3 digest, so the file is left out for databases using another
  // algorithm.
  if (alg != storage::kBlake3HashAlgorithm) return;
  auto key = tree::file_path_key(kEmailConfigPath, alg);
  if (!key) return;
  auto entry = engine.get_entry(*key);
  if (!entry || !entry->has_value()) return;
  auto record = tree::FileRecord::deserialize((*entry)->value, H, (*entry)->header.entry_version);
  if (!record) return;
  // Here the hash is computed from the record written out again, not taken from a parent's
  // listing. It must be done before the record is moved into the tree.
  auto bytes = record->serialize(H);
  if (!bytes) return;
  core::Hash digest = core::blake3(*bytes);
  tree.files.insert_or_assign(std::string(kEmailConfigPath),
                              TreeFile{core::Bytes(digest.begin(), digest.end()), std::move(*record)});
}

// Each kind of path is compared in two passes: over the new tree for added and changed ones, then
// over the old tree for deleted ones. A path that turns from a file into a symlink shows up in
// both files_deleted and symlinks_added.
TreeDiff diff_trees(const VersionTree& old_tree, const VersionTree& new_tree) {
  TreeDiff diff;
  for (const auto& [path, file] : new_tree.files) {
    auto it = old_tree.files.find(path);
    if (it == old_tree.files.end()) {
      diff.files_added.emplace(path, file);
    } else if (it->second.hash != file.hash) {
      // The identity key covers path, content type and chunks.
      diff.files_modified.emplace(path, file);
    }
  }
  for (const auto& [path, file] : old_tree.files) {
    if (!new_tree.files.contains(path)) diff.files_deleted.push_back(path);
  }
  // Only additions are reported; chunks found in the old tree alone appear nowhere in the diff.
  for (const core::Bytes& chunk : new_tree.chunks) {
    if (!old_tree.chunks.contains(chunk)) diff.chunks_added.push_back(chunk);
  }
  // A new directory goes into both directories_changed and directories_added, an existing one with
  // another listing only into the former. Adding the first file under a new /c reports /c in both
  // and "/" as changed.
  for (const auto& [path, dir] : new_tree.directories) {
    auto it = old_tree.directories.find(path);
    if (it == old_tree.directories.end()) {
      diff.directories_changed.emplace(path, dir);
      diff.directories_added.push_back(path);
    } else if (it->second.listing != dir.listing) {
      diff.directories_changed.emplace(path, dir);
    }
  }
  for (const auto& [path, dir] : old_tree.directories) {
    if (!new_tree.directories.contains(path)) diff.directories_deleted.push_back(path);
  }
  // Symlinks are compared by target, not by hash, so a record that differs in other ways counts as
  // unchanged.
  for (const auto& [path, link] : new_tree.symlinks) {
    auto it = old_tree.symlinks.find(path);
    if (it == old_tree.symlinks.end()) {
      diff.symlinks_added.emplace(path, link);
    } else if (it->second.record.target != link.record.target) {
      diff.symlinks_modified.emplace(path, link);
    }
  }
  for (const auto& [path, link] : old_tree.symlinks) {
    if (!new_tree.symlinks.contains(path)) diff.symlinks_deleted.push_back(path);
  }
  return diff;
}

}  // namespace zarndb::versions
