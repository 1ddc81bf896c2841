#pragma once
// DirectoryOps: the path-level operations of the tree over one open database.
// It holds the database's tree handle (its engine and tree state) and, while
// a DeferredParentLinks is active on it, that; make one wherever needed.
// Every operation is synchronous and runs on the caller's thread.
//
// Writers run inside one engine write transaction. Parent propagation (and
// every other read-listing-then-rewrite step up to HEAD) holds the tree-writer
// mutex, so concurrent writers never lose a sibling.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/storage/append_writer.h"
#include "zarndb-lib/engine/storage/deletion_record.h"
#include "zarndb-lib/engine/storage/entry_batch.h"
#include "zarndb-lib/engine/storage/group_commit.h"
#include "zarndb-lib/engine/tree/binary_utils.h"
#include "zarndb-lib/engine/tree/file_record.h"
#include "zarndb-lib/engine/tree/file_stream.h"
#include "zarndb-lib/engine/tree/symlink_record.h"
#include "zarndb-lib/engine/tree/tree_state.h"

namespace zarndb::storage {
class StorageEngine;
}

namespace zarndb::tree {

using events::RequestContext;
using storage::DeletionRecord;
using storage::StoredEntry;

inline constexpr std::size_t kChunkSize = 262144;
inline constexpr std::size_t kMaxDirectoryDepth = 1000;
inline constexpr std::string_view kTreeLogTarget = "zarndb::engine::directory_ops";

// Enters a write transaction for its lifetime.
class TransactionGuard {
 public:
  explicit TransactionGuard(storage::StorageEngine& engine);
  ~TransactionGuard();
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;

 private:
  storage::StorageEngine& engine_;
};

// Runs one tree write under group commit: `body` takes the transaction and the
// tree-writer mutex and lets both go before the flush is awaited, so writers
// queued behind it share that flush. An error of the flush is the result.
// After `body` failed: puts back the path keys, tombstones and HEAD it
// changed, so that a write answering an error leaves the tree as it was
// (reconcile.cpp).
void undo_failed_write(storage::StorageEngine& engine, const storage::GroupCommit& commit,
                       const core::EngineError& cause);

template <class F>
auto with_group_commit(storage::StorageEngine& engine, F&& body) -> decltype(body()) {
  storage::GroupCommit commit(engine);
  auto result = [&] {
    // The outermost transaction ends after the undo: its end would settle
    // the HEAD moves the undo drops.
    TransactionGuard tx(engine);
    auto r = body();
    if (!r && commit.outermost()) undo_failed_write(engine, commit, r.error());
    return r;
  }();
  if (!result) return result;
  if (auto flushed = commit.finish(); !flushed) {
    // Never durable: the failed flush put HEAD back, the path keys follow.
    if (commit.outermost()) undo_failed_write(engine, commit, flushed.error());
    return core::fail(flushed.error());
  }
  return result;
}

class DeferredParentLinks;

class DirectoryOps {
 public:
  explicit DirectoryOps(TreeHandle tree) : engine_(tree.engine()), state_(tree.state()) {}
  TreeHandle tree() const { return TreeHandle(engine_, state_); }
  storage::StorageEngine& engine() const { return engine_; }
  TreeState& state() const { return state_; }
  std::size_t digest_length() const;
  std::uint16_t hash_algorithm() const;
  // Whether a DeferredParentLinks is queueing this handle's parent links.
  bool deferring() const { return deferred_ != nullptr; }

  // --- storing files (store.cpp) ---
  // Whole content in memory, cut into 262,144-byte chunks.
  [[nodiscard]] core::Result<FileRecord> store_file(const RequestContext& ctx, std::string_view path,
                                                    core::ByteView data,
                                                    const std::optional<std::string>& content_type);
  [[nodiscard]] core::Result<core::Bytes> store_chunk(core::ByteView data);
  [[nodiscard]] core::Result<FileRecord> finalize_file(const RequestContext& ctx, std::string_view path,
                                                       std::vector<core::Bytes> chunk_hashes,
                                                       std::uint64_t total_size,
                                                       const std::optional<std::string>& content_type,
                                                       core::ByteView sniff);

  // --- reading files (read.cpp) ---
  [[nodiscard]] core::Result<FileStream> open_file_stream(std::string_view path) const;
  [[nodiscard]] core::Result<core::Bytes> read_file(std::string_view path) const;
  [[nodiscard]] core::Result<std::optional<FileRecord>> get_file_record(std::string_view path) const;

  // --- listing (listing.cpp) ---
  // Live children in listing order; NotFound (normalised path) when no directory.
  [[nodiscard]] core::Result<std::vector<ChildEntry>> list_directory(std::string_view path) const;
  // The entry under a path key, its value replaced by the listing when it is an
  // H-byte hard link; nullopt when the key or the link target is absent.
  [[nodiscard]] core::Result<std::optional<StoredEntry>> resolve_hard_link(core::ByteView key) const;
  [[nodiscard]] core::Result<std::vector<ChildEntry>> filter_live_children(std::string_view parent,
                                                                           std::vector<ChildEntry> children) const;
  // Decodes a directory value (empty, flat or B-tree root) into its children.
  [[nodiscard]] core::Result<std::vector<ChildEntry>> decode_listing(core::ByteView value, std::uint8_t version,
                                                                     bool include_deleted) const;
  [[nodiscard]] core::Result<bool> repair_stale_dir_key(std::string_view path);

  // --- canonical walk from HEAD (canonical.cpp) ---
  [[nodiscard]] core::Result<std::optional<StoredEntry>> read_canonical_directory(std::string_view path,
                                                                                  core::ByteView dir_key) const;
  [[nodiscard]] core::Result<std::optional<core::Bytes>> canonical_dir_hash(std::string_view path) const;
  // Start-up: initialises an all-zero HEAD with an empty root; otherwise
  // re-links dir:/ to HEAD, or refuses with advice to repair.
  [[nodiscard]] core::Status check_root_directory(const RequestContext& ctx);

  // --- parent propagation (propagate.cpp) ---
  // Both hold the tree-writer mutex for the whole walk. While a
  // DeferredParentLinks is active, update_parent_directories queues the child
  // there instead (after the same depth check).
  [[nodiscard]] core::Status update_parent_directories(std::string_view path, ChildEntry child);
  [[nodiscard]] core::Status remove_from_parent(std::string_view path);

  // --- deleting, renaming, directories (mutate.cpp) ---
  [[nodiscard]] core::Status delete_file(const RequestContext& ctx, std::string_view path);
  // Deletes only while the path still holds `expected` (read by the caller
  // before it decided to delete); otherwise fails and changes nothing.
  [[nodiscard]] core::Status delete_file_if(const RequestContext& ctx, std::string_view path,
                                            const FileRecord& expected);
  [[nodiscard]] core::Status delete_directory(const RequestContext& ctx, std::string_view path);
  [[nodiscard]] core::Result<FileRecord> rename_file(const RequestContext& ctx, std::string_view from,
                                                     std::string_view to);
  // An existing directory keeps its children; an existing file or symlink is
  // AlreadyExists.
  [[nodiscard]] core::Status create_directory(const RequestContext& ctx, std::string_view path);
  [[nodiscard]] core::Result<std::vector<DeletionRecord>> list_deleted(std::string_view path) const;

  // --- symlinks (symlinks.cpp) ---
  [[nodiscard]] core::Result<SymlinkRecord> create_symlink(const RequestContext& ctx, std::string_view path,
                                                           std::string_view target);
  [[nodiscard]] core::Result<std::optional<SymlinkRecord>> get_symlink(std::string_view path) const;
  [[nodiscard]] core::Status delete_symlink(const RequestContext& ctx, std::string_view path);
  [[nodiscard]] core::Result<SymlinkRecord> rename_symlink(const RequestContext& ctx, std::string_view from,
                                                           std::string_view to);

  // --- restore, record store, copy (restore_copy.cpp) ---
  [[nodiscard]] core::Status restore_deleted_file(const RequestContext& ctx, std::string_view path);
  [[nodiscard]] core::Status store_file_from_record(const RequestContext& ctx, std::string_view destination,
                                                    const FileRecord& source);
  [[nodiscard]] core::Result<bool> path_exists(std::string_view path) const;
  // Every destination path written (directories made, files and symlinks
  // copied), in the order written. Refuses a destination at or below the source.
  [[nodiscard]] core::Result<std::vector<std::string>> copy_path(const RequestContext& ctx, std::string_view source,
                                                                 std::string_view destination);
  [[nodiscard]] core::Result<FileRecord> copy_file_entry(const RequestContext& ctx, std::string_view source,
                                                         std::string_view destination);

 private:
  friend class DeferredParentLinks;
  [[nodiscard]] core::Status delete_file_matching(const RequestContext& ctx, std::string_view path,
                                                  const FileRecord* expected);
  storage::StorageEngine& engine_;
  TreeState& state_;
  DeferredParentLinks* deferred_ = nullptr;
};

// A child entry to link at `path` (normalised) in its parent's listing.
struct LinkedChild {
  std::string path;
  ChildEntry child;
};

// Links every child into its parent listing together: each touched directory
// is rewritten once, deepest first (a missing one is made), and the listings,
// their dir: links and HEAD land in one batch. A later child of a path
// replaces an earlier one. Paths outside the system trees only. Requires the
// tree-writer mutex (batch_commit.cpp).
[[nodiscard]] core::Status link_children(DirectoryOps& ops, const std::vector<LinkedChild>& children);

// Makes one change of many writes: while it lives, the writes made through
// `ops` queue their parent links, and commit() links them all with
// link_children, so HEAD moves once. What is not committed is dropped with it:
// the records stay written but unlisted, as after a failed propagation.
// Paths outside the system trees only. One thread's sequence of writes.
class DeferredParentLinks {
 public:
  explicit DeferredParentLinks(DirectoryOps& ops);
  ~DeferredParentLinks();
  DeferredParentLinks(const DeferredParentLinks&) = delete;
  DeferredParentLinks& operator=(const DeferredParentLinks&) = delete;

  [[nodiscard]] core::Status commit();

 private:
  friend class DirectoryOps;
  DirectoryOps& ops_;
  std::vector<LinkedChild> pending_;
};

// At most one automatic snapshot per 60 s per database, named
// "{reason} YYYY-MM-DD HH:MM:SS.mmm" (UTC); never fails its caller. Does
// nothing while no snapshot function is installed.
void auto_snapshot(TreeHandle tree, std::string_view reason);

// The ChildEntry of a file version (hash = identity key).
ChildEntry file_child_entry(const FileRecord& record, core::Bytes identity_key, std::uint64_t listed_at);
// Reads the chunk under `key` as stored content: only entries of type Chunk
// whose key is the chunk key of their (decompressed) content; nullopt when
// absent or not such a chunk.
[[nodiscard]] core::Result<std::optional<core::Bytes>> read_chunk_content(const storage::StorageEngine& engine,
                                                                          core::ByteView key, bool include_deleted);
// The content length of the live chunk under `key` (nullopt as above), read
// from the stored entry, whose hash is verified, without decompressing it:
// a zstd frame states its length. Frames that do not are decompressed.
[[nodiscard]] core::Result<std::optional<std::uint64_t>> chunk_content_length(const storage::StorageEngine& engine,
                                                                              core::ByteView key);
// As above, first asking the chunks uploaded lately (recent_chunks.h): one
// whose live entry is still where the upload wrote it is not read again.
[[nodiscard]] core::Result<std::optional<std::uint64_t>> chunk_content_length(TreeHandle tree, core::ByteView key);
// InvalidInput "Directory depth exceeds maximum of 1000 levels" when linking
// `path` would walk more than kMaxDirectoryDepth ancestor levels. Writers call
// it before they write anything.
[[nodiscard]] core::Status check_directory_depth(std::string_view path);
// Everything a writer checks of a target path before it writes: the depth, and
// that no ancestor is a live file or symlink (a directory made there would
// take its place in the parent listing). AlreadyExists names the ancestor.
[[nodiscard]] core::Status check_write_path(const storage::StorageEngine& engine, std::string_view path);
// The last segment of a canonical path ("" for "/"), taken as it stands.
std::string_view leaf_name(std::string_view canonical);

}  // namespace zarndb::tree
