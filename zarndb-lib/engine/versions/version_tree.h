#pragma once
// In-memory pictures of one version of the tree, keyed by path, and the
// difference of two of them. Export, the patch writer, the import checks and
// replication read these.
//
// A walk starts from a root content key and reads deleted-marked entries too,
// so past versions stay readable. Every path is recorded, also when two
// directories share one listing (all empty directories do): a copy of a
// directory is a second set of paths, and consumers need each of them.
//
// Values are plain data owned by the caller; nothing is cached between calls.
// A walk takes no lock of its own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/file_record.h"
#include "zarndb-lib/engine/tree/symlink_record.h"

namespace zarndb::versions {

struct TreeFile {
  core::Bytes hash;  // identity key, as the parent listing names it
  tree::FileRecord record;
  friend bool operator==(const TreeFile&, const TreeFile&) = default;
};

struct TreeDirectory {
  core::Bytes key;      // content key (HEAD for "/")
  core::Bytes listing;  // stored value: empty, flat list or B-tree root node
  friend bool operator==(const TreeDirectory&, const TreeDirectory&) = default;
};

struct TreeSymlink {
  core::Bytes hash;  // as the parent listing names it
  tree::SymlinkRecord record;
  friend bool operator==(const TreeSymlink&, const TreeSymlink&) = default;
};

using ChunkSet = storage::KeySet;

struct VersionTree {
  std::unordered_map<std::string, TreeFile> files;
  std::unordered_map<std::string, TreeDirectory> directories;
  ChunkSet chunks;  // every chunk key a collected FileRecord lists
  std::unordered_map<std::string, TreeSymlink> symlinks;
};

// What the new tree has that the old one lacks or holds differently. Paths are
// compared as exact byte strings; the collections carry no order.
struct TreeDiff {
  std::unordered_map<std::string, TreeFile> files_added;
  // Same path, different identity key (chunks or content type changed).
  std::unordered_map<std::string, TreeFile> files_modified;
  std::vector<std::string> files_deleted;
  std::vector<core::Bytes> chunks_added;
  // Directories only in the new tree, or whose listing bytes differ.
  std::unordered_map<std::string, TreeDirectory> directories_changed;
  // The paths of directories_changed that the old tree lacks.
  std::vector<std::string> directories_added;
  std::vector<std::string> directories_deleted;
  std::unordered_map<std::string, TreeSymlink> symlinks_added;
  // Same path, different target.
  std::unordered_map<std::string, TreeSymlink> symlinks_modified;
  std::vector<std::string> symlinks_deleted;

  // A path appeared, vanished or changed what it holds. Changed listings and
  // new chunks alone (times, sizes) do not count.
  bool has_path_changes() const;
};

// The directories and the file that replication adds from the live path keys.
inline constexpr std::string_view kSystemRecordDirectories[] = {"/.zarndb-system/users", "/.zarndb-system/groups",
                                                                "/.zarndb-system/snapshots", "/.zarndb-system/config",
                                                                "/.zarndb-config"};
inline constexpr std::string_view kEmailConfigPath = "/.zarndb-system/email-config.json";

// What a walk finds, each directory before what it lists. Entries come as
// read (values as stored, deleted-marked ones too) and are the visitor's to
// keep. An error a visitor returns ends the walk with it.
class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // `listing` is the value stored under `key`, `compression` its entry's byte.
  virtual core::Status directory(const std::string& path, core::ByteView key, core::ByteView listing,
                                 std::uint8_t compression) = 0;
  virtual core::Status file(std::string path, core::ByteView hash, storage::StoredEntry entry,
                            tree::FileRecord record) = 0;
  virtual core::Status symlink(std::string path, core::ByteView hash, storage::StoredEntry entry,
                               tree::SymlinkRecord record) = 0;
};

// Walks the version whose root listing is stored under `root`, as
// collect_tree does (same reads, same errors), handing each path to `visitor`.
[[nodiscard]] core::Status walk_tree(const storage::StorageEngine& engine, core::ByteView root,
                                     TreeVisitor& visitor);

// The tree of the version whose root listing is stored under `root`. An
// absent root gives an empty tree. The first read or decode error, or a child
// of an unknown entry type (InvalidEntryType), is returned.
[[nodiscard]] core::Result<VersionTree> collect_tree(const storage::StorageEngine& engine, core::ByteView root);

// Adds the directory at `path`, whose listing is stored under `key`, and
// everything below it to `tree`.
[[nodiscard]] core::Status collect_subtree(const storage::StorageEngine& engine, std::string_view path,
                                           core::ByteView key, VersionTree& tree);

// Adds the subtree at `path` from a listing already in hand (a system
// directory whose path key holds the listing itself). It is recorded under
// the listing's content key.
[[nodiscard]] core::Status collect_subtree_from_listing(const storage::StorageEngine& engine, std::string_view path,
                                                        core::ByteView listing, std::uint8_t version,
                                                        VersionTree& tree);

// Adds the live system directory at `dir` (through its path key) and
// everything below it. Never fails: what cannot be read is left out.
void collect_system_directory(const storage::StorageEngine& engine, std::string_view dir, VersionTree& tree);

// Adds the live system directories and the mail configuration file, read
// through their path keys. Never fails: what cannot be read is left out.
void collect_system_records(const storage::StorageEngine& engine, VersionTree& tree);

[[nodiscard]] TreeDiff diff_trees(const VersionTree& old_tree, const VersionTree& new_tree);

}  // namespace zarndb::versions
