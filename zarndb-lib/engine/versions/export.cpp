#include "zarndb-lib/engine/versions/export.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "zarndb-lib/core/forwarding_file.h"
#include "zarndb-lib/engine/kv/kv_kind.h"
#include "zarndb-lib/engine/kv/kv_stages.h"
#include "zarndb-lib/engine/storage/entry_batch.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/lock_file.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/btree.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/engine/tree/system_flags.h"
#include "zarndb-lib/engine/versions/version_manager.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::versions {

namespace {

constexpr std::string_view kLogTarget = "zarndb::engine::backup";
constexpr std::uint8_t kChunkType = storage::code_of(storage::EntryType::Chunk);
constexpr std::uint8_t kFileType = storage::code_of(storage::EntryType::FileRecord);
constexpr std::uint8_t kDirType = storage::code_of(storage::EntryType::DirectoryIndex);
constexpr std::uint8_t kSnapshotType = storage::code_of(storage::EntryType::Snapshot);
constexpr std::uint8_t kSymlinkType = storage::code_of(storage::EntryType::Symlink);

bool never_exported(std::string_view path) {
  for (std::string_view prefix : kNeverExportedPrefixes) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

bool passes(std::string_view path, bool include_system) {
  if (never_exported(path)) return false;
  return include_system || !tree::is_system_path(path);
}

bool is_btree_listing(core::ByteView listing) { return !listing.empty() && listing[0] <= 1; }

// Entries go into the target in large batches (a few log writes and one
// writer-lock hold each) with the value and compression byte they have in the
// source, in the order they are added. has() answers as the target would for
// entries stored one by one. The target is one nobody else writes meanwhile
// (a file being made).
class BatchedCopy {
 public:
  explicit BatchedCopy(storage::StorageEngine& target)
      : target_(target), target_was_empty_(target.kv_status().entry_count == 0) {}

  bool has(const core::Bytes& key) const {
    const std::uint64_t h = hash_of(key);
    for (std::size_t i = h & mask(); slots_[i].index != kEmpty; i = (i + 1) & mask()) {
      const Slot& slot = slots_[i];
      if (slot.hash != h) continue;
      if (slot.index == kStored ? target_.has_entry(key) : batch_.entries()[slot.index].key == key) return true;
    }
    // Written by this copy or not at all, when the target began empty: one
    // probe here instead of the target's index per key.
    return !target_was_empty_ && target_.has_entry(key);
  }
  // `entry_hash`: the source entry's, when it holds this type, key and value.
  core::Status add(core::Bytes key, core::Bytes value, std::uint8_t entry_type, std::uint8_t flags,
                   std::uint8_t compression, core::Bytes entry_hash = {}) {
    bytes_ += key.size() + value.size();
    remember(hash_of(key), static_cast<std::uint32_t>(batch_.size()));
    batch_.push(entry_type, std::move(key), std::move(value), flags, compression, std::move(entry_hash));
    if (batch_.size() >= kBatchEntries || bytes_ >= kBatchBytes) return flush();
    return {};
  }
  // Stores what is queued; the copy is complete only after this.
  core::Status flush() {
    if (batch_.empty()) return {};
    storage::EntryBatch batch = std::exchange(batch_, storage::EntryBatch{});
    bytes_ = 0;
    for (std::size_t i : in_batch_) slots_[i].index = kStored;
    in_batch_.clear();
    auto stored = target_.store_batch(std::move(batch));
    if (!stored) return core::fail(std::move(stored).error());
    return {};
  }

 private:
  static constexpr std::size_t kBatchEntries = 8192;
  static constexpr std::size_t kBatchBytes = std::size_t{8} << 20;
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  static constexpr std::uint32_t kStored = UINT32_MAX - 1;  // in the target

  // A key added: its hash and its place in the batch until stored.
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t index = kEmpty;
  };

  static std::uint64_t hash_of(const core::Bytes& key) {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  }
  std::size_t mask() const { return slots_.size() - 1; }

  void remember(std::uint64_t h, std::uint32_t index) {
    if (2 * (used_ + 1) > slots_.size()) {
      std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.size() * 2));
      in_batch_.clear();
      for (const Slot& slot : old) {
        if (slot.index != kEmpty) place(slot);
      }
    }
    place(Slot{h, index});
    ++used_;
  }
  void place(const Slot& slot) {
    std::size_t i = slot.hash & mask();
    while (slots_[i].index != kEmpty) i = (i + 1) & mask();
    slots_[i] = slot;
    if (slot.index != kStored) in_batch_.push_back(i);
  }

  storage::StorageEngine& target_;
  const bool target_was_empty_;
  storage::EntryBatch batch_;
  std::size_t bytes_ = 0;
  std::vector<Slot> slots_ = std::vector<Slot>(1024);  // open addressing, at most half full
  std::size_t used_ = 0;
  std::vector<std::size_t> in_batch_;  // slots of the keys not yet stored
};

// The source entry's hash when a copy of it under its own key as
// `entry_type` has the same one (type, key and value are what it covers),
// else empty: the copy then computes its own.
core::Bytes source_hash(const storage::StorageEngine& source, storage::StoredEntry& entry, std::uint8_t entry_type) {
  if (entry.header.entry_type != entry_type || entry.header.hash_algorithm != source.hash_algorithm()) return {};
  return std::move(entry.header.entry_hash);
}

// Copies the source entry under `key` unless the target has it; whether it
// was copied (an absent source entry is not).
core::Result<bool> copy_into(const storage::StorageEngine& source, BatchedCopy& out, const core::Bytes& key,
                             std::uint8_t entry_type, std::uint8_t flags) {
  if (out.has(key)) return false;
  std::optional<storage::StoredEntry> entry = ZARN_TRY(source.get_entry_including_deleted(key));
  if (!entry) return false;
  // The key read back is the one asked for: moved, not copied again.
  core::Bytes hash = source_hash(source, *entry, entry_type);
  ZARN_TRY(out.add(std::move(entry->key), std::move(entry->value), entry_type, flags, entry->header.compression,
                   std::move(hash)));
  return true;
}

// Stores `entry` under its tree key and, with path keys, under `path_key`
// too; each only when the target lacks it (or always, for `overwrite`).
core::Status store_with_path_key(BatchedCopy& out, const core::Bytes& tree_key,
                                 const std::optional<core::Bytes>& path_key, const storage::StoredEntry& entry,
                                 std::uint8_t entry_type, std::uint8_t flags, bool overwrite) {
  const std::uint8_t compression = entry.header.compression;
  if (overwrite || !out.has(tree_key)) ZARN_TRY(out.add(tree_key, entry.value, entry_type, flags, compression));
  if (path_key && !std::ranges::equal(*path_key, tree_key) && (overwrite || !out.has(*path_key))) {
    ZARN_TRY(out.add(*path_key, entry.value, entry_type, flags, compression));
  }
  return {};
}

// As store_with_path_key, for a value in hand (taken, not copied, where it can be).
// `entry_hash` is the source entry's under `tree_key`, or empty.
core::Status store_value_with_path_key(BatchedCopy& out, core::Bytes tree_key,
                                       const std::optional<core::Bytes>& path_key, core::Bytes value,
                                       std::uint8_t entry_type, std::uint8_t flags, std::uint8_t compression,
                                       core::Bytes entry_hash) {
  const bool second = path_key && !std::ranges::equal(*path_key, tree_key) && !out.has(*path_key);
  if (!out.has(tree_key)) {
    ZARN_TRY(out.add(std::move(tree_key), second ? value : std::move(value), entry_type, flags, compression,
                     std::move(entry_hash)));
  }
  if (second) ZARN_TRY(out.add(*path_key, std::move(value), entry_type, flags, compression));
  return {};
}

core::Status copy_btree_nodes_into(const storage::StorageEngine& source, BatchedCopy& out, core::ByteView listing) {
  if (!is_btree_listing(listing)) return {};
  const std::size_t H = kv::digest_length(source.hash_algorithm());
  std::vector<tree::BTreeNode> pending;
  tree::BTreeNode root = ZARN_TRY(tree::btree_decode_node(listing, H, 0));
  pending.push_back(std::move(root));
  while (!pending.empty()) {
    tree::BTreeNode node = std::move(pending.back());
    pending.pop_back();
    const auto* internal = std::get_if<tree::BTreeInternal>(&node);
    if (internal == nullptr) continue;
    for (const core::Bytes& child : internal->children) {
      // A node already present was copied with everything below it.
      if (out.has(child)) continue;
      std::optional<storage::StoredEntry> entry = ZARN_TRY(source.get_entry_including_deleted(child));
      if (!entry) continue;
      tree::BTreeNode node_below = ZARN_TRY(tree::btree_decode_node(entry->value, H, entry->header.entry_version));
      core::Bytes hash = source_hash(source, *entry, kDirType);
      ZARN_TRY(out.add(std::move(entry->key), std::move(entry->value), kDirType, 0, entry->header.compression,
                       std::move(hash)));
      pending.push_back(std::move(node_below));
    }
  }
  return {};
}

// The syncs of a file nobody opens before it is renamed: a crash until then
// leaves a stale temporary file that the next run removes, so while `held`
// a sync only starts writeback, and the first sync after it makes
// everything written so far durable at once (before the header naming HEAD).
struct HeldSyncs {
  std::atomic<bool> held{true};
};

class HeldSyncFile final : public core::ForwardingFile {
 public:
  HeldSyncFile(std::unique_ptr<core::File> inner, std::shared_ptr<HeldSyncs> syncs)
      : ForwardingFile(std::move(inner)), syncs_(std::move(syncs)) {}

  core::Status write_all_at(core::ByteView data, std::uint64_t offset) override {
    ZARN_TRY(inner_->write_all_at(data, offset));
    if (syncs_->held.load(std::memory_order_acquire)) note_written(offset, data.size());
    return {};
  }
  core::Status sync() override {
    if (syncs_->held.load(std::memory_order_acquire)) {
      inner_->start_writeback(0, 0);  // to the end of the file
      return {};
    }
    return inner_->sync();
  }
  core::Result<std::unique_ptr<core::File>> duplicate() override {
    auto dup = ZARN_TRY(inner_->duplicate());
    return std::unique_ptr<core::File>(std::make_unique<HeldSyncFile>(std::move(dup), syncs_));
  }

 private:
  // Bytes written between hints: enough for a large sequential write-out.
  static constexpr std::uint64_t kHintBytes = std::uint64_t{8} << 20;

  // Hands what was written to storage every few MiB, so that the disk works
  // while the copy goes on and the one real sync has little left to do.
  void note_written(std::uint64_t offset, std::uint64_t length) {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    {
      std::lock_guard lock(mu_);
      if (unhinted_ == 0) {
        from_ = offset;
        to_ = offset + length;
      } else {
        from_ = std::min(from_, offset);
        to_ = std::max(to_, offset + length);
      }
      unhinted_ += length;
      if (unhinted_ < kHintBytes) return;
      from = from_;
      to = to_;
      unhinted_ = 0;
    }
    inner_->start_writeback(from, to - from);
  }

  std::shared_ptr<HeldSyncs> syncs_;
  std::mutex mu_;
  std::uint64_t unhinted_ = 0;  // guarded by mu_, like the range below
  std::uint64_t from_ = 0;
  std::uint64_t to_ = 0;
};

core::FileOpener holding_syncs(const core::FileOpener& opener, std::shared_ptr<HeldSyncs> syncs) {
  return [opener, syncs](const std::filesystem::path& path,
                         core::OpenMode mode) -> core::Result<std::unique_ptr<core::File>> {
    auto file = ZARN_TRY(opener(path, mode));
    return std::unique_ptr<core::File>(std::make_unique<HeldSyncFile>(std::move(file), syncs));
  };
}

// The paths of one version that an export takes (with path keys), as one
// walk found them and in its order, with what the copy needs of each: records
// and listings are read once, and the walk sizes the new file's index before
// its first entry.
class WalkedVersion final : public TreeVisitor {
 public:
  WalkedVersion(const storage::StorageEngine& source, bool include_system)
      : source_(source), include_system_(include_system) {}

  core::Status directory(const std::string& path, core::ByteView key, core::ByteView listing,
                         std::uint8_t compression) override {
    ++walked_;
    if (!passes(path, include_system_)) return {};
    items_.push_back(Item{kDirType, path, core::Bytes(key.begin(), key.end()),
                          core::Bytes(listing.begin(), listing.end()), compression, {}, {}});
    return {};
  }
  core::Status file(std::string path, core::ByteView hash, storage::StoredEntry entry,
                    tree::FileRecord record) override {
    ++walked_;
    if (!passes(path, include_system_)) return {};
    chunk_keys_ += record.chunk_hashes.size();
    core::Bytes entry_hash = source_hash(source_, entry, kFileType);
    items_.push_back(Item{kFileType, std::move(path), core::Bytes(hash.begin(), hash.end()), std::move(entry.value),
                          entry.header.compression, std::move(entry_hash), std::move(record.chunk_hashes)});
    return {};
  }
  core::Status symlink(std::string path, core::ByteView hash, storage::StoredEntry entry,
                       tree::SymlinkRecord record) override {
    (void)record;
    ++walked_;
    if (!passes(path, include_system_)) return {};
    core::Bytes entry_hash = source_hash(source_, entry, kSymlinkType);
    items_.push_back(Item{kSymlinkType, std::move(path), core::Bytes(hash.begin(), hash.end()),
                          std::move(entry.value), entry.header.compression, std::move(entry_hash), {}});
    return {};
  }

  // Index entries the copy writes: the distinct chunks, and each path's
  // content key and path key.
  std::uint64_t expected_entries() const {
    std::vector<core::ByteView> chunks;
    chunks.reserve(chunk_keys_);
    for (const Item& item : items_) {
      for (const core::Bytes& chunk : item.chunks) chunks.emplace_back(chunk);
    }
    auto less = [](core::ByteView a, core::ByteView b) { return std::ranges::lexicographical_compare(a, b); };
    auto same = [](core::ByteView a, core::ByteView b) { return std::ranges::equal(a, b); };
    std::ranges::sort(chunks, less);
    const auto distinct = static_cast<std::uint64_t>(
        std::ranges::distance(chunks.begin(), std::ranges::unique(chunks, same).begin()));
    return distinct + 2 * walked_;
  }

  // Copies every item into `out` (taking their values), each file's chunks
  // before its record, as a tree write stores them.
  core::Result<CopyCounts> copy(const storage::StorageEngine& source, BatchedCopy& out) {
    const std::uint16_t alg = source.hash_algorithm();
    CopyCounts counts;
    for (Item& item : items_) {
      switch (item.type) {
        case kFileType: {
          for (core::Bytes& chunk : item.chunks) {
            const bool copied = ZARN_TRY(copy_into(source, out, chunk, kChunkType, 0));
            if (copied) ++counts.chunks;
            chunk = {};
          }
          const std::uint8_t flags = tree::is_system_path(item.path) ? storage::kFlagSystem : 0;
          std::optional<core::Bytes> path_key = ZARN_TRY(tree::file_path_key(item.path, alg));
          ZARN_TRY(store_value_with_path_key(out, std::move(item.key), path_key, std::move(item.value), kFileType,
                                             flags, item.compression, std::move(item.entry_hash)));
          ++counts.files;
          break;
        }
        case kDirType: {
          std::optional<core::Bytes> path_key = ZARN_TRY(tree::dir_path_key(item.path, alg));
          ZARN_TRY(copy_btree_nodes_into(source, out, item.value));
          ZARN_TRY(store_value_with_path_key(out, std::move(item.key), path_key, std::move(item.value), kDirType, 0,
                                             item.compression, {}));
          ++counts.directories;
          break;
        }
        default: {
          std::optional<core::Bytes> path_key = ZARN_TRY(tree::symlink_path_key(item.path, alg));
          ZARN_TRY(store_value_with_path_key(out, std::move(item.key), path_key, std::move(item.value), kSymlinkType,
                                             0, item.compression, std::move(item.entry_hash)));
          break;
        }
      }
      item = {};
    }
    ZARN_TRY(out.flush());
    return counts;
  }

 private:
  struct Item {
    std::uint8_t type = 0;  // the entry type its content key is stored as
    std::string path;
    core::Bytes key;    // content key, as the parent listing names it
    core::Bytes value;  // as stored
    std::uint8_t compression = 0;
    core::Bytes entry_hash;  // the source entry's, when the copy under `key` keeps it
    std::vector<core::Bytes> chunks;  // a file's
  };

  const storage::StorageEngine& source_;
  const bool include_system_;
  std::vector<Item> items_;
  std::uint64_t walked_ = 0;  // every path, taken or not
  std::size_t chunk_keys_ = 0;
};

bool path_taken(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found;
}

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// Moves `from` to `to` without ever replacing something at `to`.
core::Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                               const core::EngineError& exists_error) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the no-replace rename: test, then rename.
    if (path_taken(to)) return core::fail(exists_error);
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    err = errno;
  }
  if (err == EEXIST) return core::fail(exists_error);
  return core::fail(core::EngineError::from_errno(err));
}

void sync_parent_directory(const std::filesystem::path& output) {
  std::filesystem::path parent = output.parent_path();
  if (parent.empty()) parent = ".";
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

core::Result<core::Bytes> snapshot_root(storage::StorageEngine& source, const std::string& name) {
  std::vector<SnapshotInfo> snapshots = ZARN_TRY(read_snapshot_records(source));
  for (const SnapshotInfo& s : snapshots) {
    if (s.name == name) return s.root_hash;
  }
  return core::fail(core::EngineError::not_found(fmt::format("Snapshot '{}' not found", name)));
}

core::EngineError destination_exists(const std::filesystem::path& output) {
  return core::EngineError::already_exists(fmt::format("export destination '{}' already exists", output.string()));
}

core::Status check_root_length(const storage::StorageEngine& engine, core::ByteView root) {
  const std::size_t H = kv::digest_length(engine.hash_algorithm());
  if (root.size() != H) {
    return core::fail(
        core::EngineError::invalid_input(fmt::format("version hash must be {} bytes, got {}", H, root.size())));
  }
  return {};
}

}  // namespace

std::string ExportResult::to_string() const {
  if (snapshots != 0) {
    return fmt::format("Export complete.\n  Files: {}\n  Chunks: {}\n  Directories: {}\n  Snapshots: {}\n  HEAD: {}",
                       files, chunks, directories, snapshots, core::to_hex(version_hash));
  }
  return fmt::format("Export complete.\n  Files: {}\n  Chunks: {}\n  Directories: {}\n  Version: {}", files, chunks,
                     directories, core::to_hex(version_hash));
}

core::Result<bool> copy_entry(const storage::StorageEngine& source, storage::StorageEngine& target, core::ByteView key,
                              std::uint8_t entry_type, std::uint8_t flags) {
  BatchedCopy out(target);
  const bool copied = ZARN_TRY(copy_into(source, out, core::Bytes(key.begin(), key.end()), entry_type, flags));
  ZARN_TRY(out.flush());
  return copied;
}

core::Status copy_btree_nodes(const storage::StorageEngine& source, storage::StorageEngine& target,
                              core::ByteView listing) {
  BatchedCopy out(target);
  ZARN_TRY(copy_btree_nodes_into(source, out, listing));
  return out.flush();
}

core::Result<CopyCounts> copy_version_entries(storage::StorageEngine& target, const VersionTree& tree,
                                              const storage::StorageEngine& source, CopyOptions options) {
  const std::uint16_t alg = source.hash_algorithm();
  CopyCounts counts;

  ChunkSet chunks;
  for (const auto& [path, file] : tree.files) {
    if (!passes(path, options.include_system)) continue;
    for (const core::Bytes& chunk : file.record.chunk_hashes) chunks.insert(chunk);
  }
  BatchedCopy out(target);
  for (const core::Bytes& chunk : chunks) {
    const bool copied = ZARN_TRY(copy_into(source, out, chunk, kChunkType, 0));
    if (copied) ++counts.chunks;
  }

  auto path_key_of = [&](auto builder, const std::string& path) -> core::Result<std::optional<core::Bytes>> {
    if (!options.path_keys) return std::optional<core::Bytes>{};
    core::Bytes key = ZARN_TRY(builder(path, alg));
    return std::optional<core::Bytes>(std::move(key));
  };

  for (const auto& [path, file] : tree.files) {
    if (!passes(path, options.include_system)) continue;
    std::optional<storage::StoredEntry> entry = ZARN_TRY(source.get_entry_including_deleted(file.hash));
    if (!entry) continue;
    const std::uint8_t flags = tree::is_system_path(path) ? storage::kFlagSystem : 0;
    std::optional<core::Bytes> path_key = ZARN_TRY(path_key_of(tree::file_path_key, path));
    ZARN_TRY(store_with_path_key(out, file.hash, path_key, *entry, kFileType, flags, false));
    ++counts.files;
  }

  for (const auto& [path, dir] : tree.directories) {
    if (!passes(path, options.include_system)) continue;
    std::optional<storage::StoredEntry> entry = ZARN_TRY(source.get_entry_including_deleted(dir.key));
    if (!entry) continue;
    std::optional<core::Bytes> path_key = ZARN_TRY(path_key_of(tree::dir_path_key, path));
    ZARN_TRY(store_with_path_key(out, dir.key, path_key, *entry, kDirType, 0, false));
    ZARN_TRY(copy_btree_nodes_into(source, out, entry->value));
    ++counts.directories;
  }

  for (const auto& [path, link] : tree.symlinks) {
    if (!passes(path, options.include_system)) continue;
    std::optional<storage::StoredEntry> entry = ZARN_TRY(source.get_entry_including_deleted(link.hash));
    if (!entry) continue;
    std::optional<core::Bytes> path_key = ZARN_TRY(path_key_of(tree::symlink_path_key, path));
    ZARN_TRY(store_with_path_key(out, link.hash, path_key, *entry, kSymlinkType, 0, false));
  }
  ZARN_TRY(out.flush());
  return counts;
}

core::Result<std::pair<std::uint64_t, std::uint64_t>> copy_system_data(const storage::StorageEngine& source,
                                                                       storage::StorageEngine& target) {
  const std::uint16_t alg = source.hash_algorithm();
  const std::size_t H = kv::digest_length(alg);
  VersionTree system;

  for (std::string_view dir : kSystemRecordDirectories) {
    core::Bytes key = ZARN_TRY(tree::dir_path_key(dir, alg));
    std::optional<storage::StoredEntry> entry = ZARN_TRY(source.get_entry(key));
    if (!entry) continue;
    // Walked apart, so that a directory whose walk fails leaves nothing behind.
    VersionTree part;
    core::Status walked;
    if (entry->value.size() == H) {
      part.directories.insert_or_assign(std::string(dir), TreeDirectory{entry->value, {}});
      walked = collect_subtree(source, dir, entry->value, part);
    } else {
      walked = collect_subtree_from_listing(source, dir, entry->value, entry->header.entry_version, part);
    }
    if (!walked) {
      logging::warn(kLogTarget, fmt::format("export: failed to walk {}: {}", dir, walked.error().message()));
      continue;
    }
    for (auto& [p, v] : part.files) system.files.insert_or_assign(p, std::move(v));
    for (auto& [p, v] : part.directories) system.directories.insert_or_assign(p, std::move(v));
    for (auto& [p, v] : part.symlinks) system.symlinks.insert_or_assign(p, std::move(v));
  }

  {
    core::Bytes key = ZARN_TRY(tree::file_path_key(kEmailConfigPath, alg));
    std::optional<storage::StoredEntry> entry = ZARN_TRY(source.get_entry(key));
    if (entry) {
      auto record = tree::FileRecord::deserialize(entry->value, H, entry->header.entry_version);
      if (!record) {
        logging::warn(kLogTarget, fmt::format("export: failed to deserialize {} as FileRecord: {}", kEmailConfigPath,
                                              record.error().message()));
      } else {
        system.files.insert_or_assign(std::string(kEmailConfigPath), TreeFile{key, std::move(*record)});
      }
    }
  }

  ChunkSet chunks;
  for (const auto& [path, file] : system.files) {
    if (never_exported(path)) continue;
    for (const core::Bytes& chunk : file.record.chunk_hashes) chunks.insert(chunk);
  }
  BatchedCopy out(target);
  for (const core::Bytes& chunk : chunks) {
    const bool copied = ZARN_TRY(copy_into(source, out, chunk, kChunkType, 0));
    (void)copied;
  }

  std::uint64_t files = 0;
  std::uint64_t directories = 0;
  for (const auto& [path, file] : system.files) {
    if (never_exported(path)) continue;
    std::optional<storage::StoredEntry> entry = ZARN_TRY(source.get_entry_including_deleted(file.hash));
    if (!entry) continue;
    core::Bytes path_key = ZARN_TRY(tree::file_path_key(path, alg));
    ZARN_TRY(store_with_path_key(out, file.hash, path_key, *entry, kFileType, storage::kFlagSystem, true));
    ++files;
  }
  for (const auto& [path, dir] : system.directories) {
    if (never_exported(path)) continue;
    std::optional<storage::StoredEntry> entry = ZARN_TRY(source.get_entry_including_deleted(dir.key));
    if (!entry) continue;
    core::Bytes path_key = ZARN_TRY(tree::dir_path_key(path, alg));
    ZARN_TRY(store_with_path_key(out, dir.key, path_key, *entry, kDirType, 0, true));
    ZARN_TRY(copy_btree_nodes_into(source, out, entry->value));
    ++directories;
  }
  for (const auto& [path, link] : system.symlinks) {
    if (never_exported(path)) continue;
    std::optional<storage::StoredEntry> entry = ZARN_TRY(source.get_entry_including_deleted(link.hash));
    if (!entry) continue;
    core::Bytes path_key = ZARN_TRY(tree::symlink_path_key(path, alg));
    ZARN_TRY(store_with_path_key(out, link.hash, path_key, *entry, kSymlinkType, storage::kFlagSystem, true));
  }
  ZARN_TRY(out.flush());
  return std::pair{files, directories};
}

core::Result<std::uint64_t> copy_snapshot_records(const storage::StorageEngine& source,
                                                  storage::StorageEngine& target) {
  auto records = ZARN_TRY(source.entries_by_type(static_cast<std::uint8_t>(kv::KvKind::Snapshot)));
  std::uint64_t written = 0;
  for (const auto& [key, value] : records) {
    if (target.has_entry(key)) continue;
    ZARN_TRY(target.store_entry(kSnapshotType, key, value, 0, storage::kCompressionNone));
    ++written;
  }
  return written;
}

core::Status write_database_file(const std::filesystem::path& output, const core::FileOpener& opener,
                                 const core::EngineError& exists_error, core::ByteView head,
                                 const std::function<core::Status(storage::StorageEngine&)>& fill,
                                 std::uint64_t expected_entries) {
  std::filesystem::path temp = output;
  temp += kTempSuffix;
  const std::filesystem::path temp_lock = storage::lock_path_for(temp);
  {
    // Hold the temporary name's lock while clearing a leftover of an earlier
    // run, so that a writer still at work there keeps its file.
    storage::DatabaseLock claim = ZARN_TRY(storage::lock_database_file(temp_lock));
    remove_quietly(temp);
  }
  auto discard = [&] {
    remove_quietly(temp);
    remove_quietly(temp_lock);
  };

  auto syncs = std::make_shared<HeldSyncs>();
  auto created = storage::StorageEngine::create(temp, holding_syncs(opener, syncs));
  if (!created) {
    discard();
    return core::fail(std::move(created).error());
  }
  std::shared_ptr<storage::StorageEngine> db = std::move(*created);
  core::Status filled;
  // Grown while the log is still empty: a block grown at the end would move
  // as many log bytes as the block's size behind the log.
  if (expected_entries > 0) {
    filled = db->expand_kv_online(kv::kv_stage_for_entries(expected_entries, kv::digest_length(db->hash_algorithm())));
  }
  // Nobody else sees the file before it is renamed: the index is built once.
  db->begin_bulk_load({.expected_entries = expected_entries, .discarded_on_crash = true});
  if (filled) filled = fill(*db);
  if (filled) filled = db->end_bulk_load();
  // From here on syncs are real: the header naming HEAD is written after the
  // log and the index are durable.
  syncs->held.store(false, std::memory_order_release);
  // After the index is built: HEAD's header write also names the hot tail,
  // which during the load would list every entry of the file.
  if (filled) filled = db->set_head_hash(head);
  // The close must be complete before the file takes the output's name.
  core::Status closed = db->shutdown();
  db.reset();
  if (!filled || !closed) {
    discard();
    return core::fail(!filled ? std::move(filled).error() : std::move(closed).error());
  }
  if (core::Status moved = rename_no_replace(temp, output, exists_error); !moved) {
    discard();
    return moved;
  }
  remove_quietly(temp_lock);
  sync_parent_directory(output);
  return {};
}

std::uint64_t expected_export_entries(const VersionTree& tree) {
  return tree.chunks.size() + 2 * (tree.files.size() + tree.directories.size() + tree.symlinks.size());
}

core::Result<ExportResult> export_version(storage::StorageEngine& source, core::ByteView root,
                                          const std::filesystem::path& output, bool include_system,
                                          const core::FileOpener& opener) {
  if (path_taken(output)) return core::fail(destination_exists(output));
  ZARN_TRY(check_root_length(source, root));
  WalkedVersion walked(source, include_system);
  ZARN_TRY(walk_tree(source, root, walked));

  ExportResult result;
  result.version_hash.assign(root.begin(), root.end());
  auto fill = [&](storage::StorageEngine& db) -> core::Status {
    ZARN_TRY(db.set_backup_info(kBackupTypeExport, root, root));
    BatchedCopy out(db);
    CopyCounts counts = ZARN_TRY(walked.copy(source, out));
    result.chunks = counts.chunks;
    result.files = counts.files;
    result.directories = counts.directories;
    // Copied entries keep no flags of their own: the system trees get theirs here.
    ZARN_TRY(tree::flag_system_entries(db, tree::SystemFlagWalk::Always));
    return {};
  };
  ZARN_TRY(write_database_file(output, opener, destination_exists(output), root, fill, walked.expected_entries()));
  return result;
}

core::Result<ExportResult> export_snapshot(storage::StorageEngine& source, const std::optional<std::string>& name,
                                           const std::filesystem::path& output, bool include_system,
                                           const core::FileOpener& opener) {
  core::Bytes root = source.head_hash();
  if (name) root = ZARN_TRY(snapshot_root(source, *name));
  return export_version(source, root, output, include_system, opener);
}

core::Result<ExportResult> export_full(storage::StorageEngine& source, const std::filesystem::path& output,
                                       bool include_system, const core::FileOpener& opener) {
  if (path_taken(output)) return core::fail(destination_exists(output));
  const core::Bytes head = source.head_hash();
  ZARN_TRY(check_root_length(source, head));

  ExportResult result;
  result.version_hash = head;
  auto add = [&](const CopyCounts& c) {
    result.chunks += c.chunks;
    result.files += c.files;
    result.directories += c.directories;
  };
  auto fill = [&](storage::StorageEngine& db) -> core::Status {
    ZARN_TRY(db.set_backup_info(kBackupTypeExport, head, head));
    {
      VersionTree tree = ZARN_TRY(collect_tree(source, head));
      const CopyCounts counts =
          ZARN_TRY(copy_version_entries(db, tree, source, {.include_system = include_system, .path_keys = true}));
      add(counts);
    }
    std::vector<SnapshotInfo> snapshots = ZARN_TRY(read_snapshot_records(source));
    storage::KeySet exported;
    exported.insert(head);
    for (const SnapshotInfo& snapshot : snapshots) {
      if (!exported.insert(snapshot.root_hash).second) continue;
      // Content only: a path that HEAD no longer has must not become live.
      VersionTree tree = ZARN_TRY(collect_tree(source, snapshot.root_hash));
      const CopyCounts counts =
          ZARN_TRY(copy_version_entries(db, tree, source, {.include_system = include_system, .path_keys = false}));
      add(counts);
    }
    if (include_system) {
      auto [files, directories] = ZARN_TRY(copy_system_data(source, db));
      result.files += files;
      result.directories += directories;
      ZARN_TRY(copy_snapshot_records(source, db));
      result.snapshots = snapshots.size();
    }
    ZARN_TRY(tree::flag_system_entries(db, tree::SystemFlagWalk::Always));
    return {};
  };
  ZARN_TRY(write_database_file(output, opener, destination_exists(output), head, fill));
  return result;
}

}  // namespace zarndb::versions
