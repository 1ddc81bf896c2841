// Deleting files and directories, renaming files, making directories and the
// deleted-files list.

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zarndb-lib/engine/kv/kv_kind.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/event_payload.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/mutation_util.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::tree {

namespace {

using storage::Counter;
using storage::EntryType;
using storage::code_of;
using mutation::file_event;
using mutation::is_below;
using mutation::store_deletion_record;

constexpr std::string_view kAutoSnapshotReason = "auto-pre-delete";
// Every root name with this prefix is reserved, whether or not is_system_path
// covers it; the deleted-files list never shows them.
constexpr std::string_view kReservedPrefix = "/.zarndb-";

// Children of a directory value whose own path keys are still live; a value
// that does not decode has none.
core::Result<std::size_t> live_children_of_value(const DirectoryOps& ops, const std::string& path,
                                                 const StoredEntry& entry) {
  // The decoded names are checked against their own path keys through filter_live_children, since
  // a name in a listing does not prove that the child behind it is still live.
  storage::StorageEngine& engine = ops.engine();
  const std::size_t H = ops.digest_length();
  core::Bytes value = entry.value;
  std::uint8_t version = entry.header.entry_version;
  // A value exactly as long as a digest is a link holding the content key of the listing. The
  // bytes and the entry version must then both come from the target, because decode_listing reads
  // the bytes according to that version. With 32-byte digests a 32-byte value is followed, while a
  // 90-byte value is decoded as it stands.
  if (value.size() == H) {
    auto target = ZARN_TRY(engine.get_entry(value));
    if (!target) return 0;
    value = std::move(target->value);
    version = target->header.entry_version;
  }
  if (value.empty()) return 0;
  auto children = ops.decode_listing(value, version, false);
  if (!children) return 0;
  auto live = ZARN_TRY(ops.filter_live_children(path, std::move(*children)));
  return live.size();
}

}  // namespace

// With no expected record, whichever version of the file is found under the tree lock is deleted.
core::Status DirectoryOps::delete_file(const RequestContext& ctx, std::string_view path) {
  return delete_file_matching(ctx, path, nullptr);
}

// Deletes the file only if the record read under the tree lock still equals `expected`; a rewrite
// since the caller read it ends in invalid_input, with the file and its listing untouched.
core::Status DirectoryOps::delete_file_if(const RequestContext& ctx, std::string_view path,
                                          const FileRecord& expected) {
  return delete_file_matching(ctx, path, &expected);
}

core::Status DirectoryOps::delete_file_matching(const RequestContext& ctx, std::string_view path,
                                                const FileRecord* expected) {
  const std::string p = normalize_path(path);
  return with_group_commit(engine_, [&]() -> core::Status {
    TransactionGuard tx(engine_);
    const bool sys = is_system_path(p);
    const std::size_t H = digest_length();
    const core::Bytes key = ZARN_TRY(file_path_key(p, hash_algorithm()));

    // Tested ahead of the snapshot so that deleting an absent path fails without taking one.
    if (!engine_.has_entry(key)) return core::fail(core::EngineError::not_found(p));
    // The snapshot names the tree that still holds the file; it is taken before
    // the tree lock, as it walks the whole tree.
    if (!sys) auto_snapshot(tree(), kAutoSnapshotReason);

    // The file may have been deleted or rewritten since the test above, so the entry is read again
    // under the lock and the comparison uses that reading. remove_from_parent takes the same mutex
    // while it is held here, so the lock has to admit its own holder again.
    TreeWriterLock lk(state_.writer_mutex);
    auto entry = ZARN_TRY(engine_.get_entry(key));
    if (!entry) return core::fail(core::EngineError::not_found(p));
    // Decoded before the first write: a record that cannot be read fails the deletion with nothing
    // changed. Its size and hashes are also needed below for the counters and the event.
    FileRecord record = ZARN_TRY(FileRecord::deserialize(entry->value, H, entry->header.entry_version));
    if (expected && record != *expected) {
      return core::fail(core::EngineError::invalid_input(fmt::format("{} was written while it was deleted", p)));
    }

    // The tombstone feeds list_deleted, the path key stops lookups by path, and remove_from_parent
    // takes the name out of the listing and carries the new hashes upward. A failure in one of the
    // three returns at once, so the counters and the event are reached only when all have
    // succeeded.
    ZARN_TRY(store_deletion_record(engine_, p));
    ZARN_TRY(engine_.mark_deleted(key));
    ZARN_TRY(remove_from_parent(p));

    auto counters = engine_.counters();
    counters->add(Counter::Writes);
    counters->sub(Counter::Files);
    // Takes off the size from the record just deleted, so deleting a 500-byte file lowers
    // LogicalData by 500.
    counters->sub(Counter::LogicalData, record.total_size);
    ctx.emit("entries_deleted", entries_payload({file_event(p, record)}));
    return {};
  });
}

core::Status DirectoryOps::delete_directory(const RequestContext& ctx, std::string_view path) {
  const std::string p = normalize_path(path);
  return with_group_commit(engine_, [&]() -> core::Status {
    TransactionGuard tx(engine_);
    // The root has no parent listing: remove_from_parent returns without doing anything for it, so
    // without this test its key would be marked deleted and no listing rewritten.
    if (p == "/") return core::fail(core::EngineError::invalid_input("Cannot delete root directory"));

    // Held across the emptiness test and the removal, so that no tree writer can
    // link a child in between.
    TreeWriterLock lk(state_.writer_mutex);
    auto children = ZARN_TRY(list_directory(p));
    if (!children.empty()) {
      return core::fail(core::EngineError::invalid_input(
          fmt::format("Directory '{}' is not empty ({} children)", p, children.size())));
    }
    const core::Bytes key = ZARN_TRY(dir_path_key(p, hash_algorithm()));
    ZARN_TRY(store_deletion_record(engine_, p));
    ZARN_TRY(engine_.mark_deleted(key));
    ZARN_TRY(remove_from_parent(p));

    // Writers that bypass the tree lock could still have added a child.
    auto again = engine_.get_entry_including_deleted(key);
    // The key has just been marked deleted, hence the read that includes deleted entries. A failed
    // or empty read skips the check and leaves the deletion in force.
    if (again && *again) {
      auto late = ZARN_TRY(live_children_of_value(*this, p, **again));
      if (late > 0) {
        // The deletion is not undone here; late children keep their live path keys, but no listing
        // leads to them through this directory.
        logging::warn(kTreeLogTarget,
                      "TOCTOU race in delete_directory: children were added concurrently and are now orphaned",
                      {logging::field("path", p), logging::field("orphaned_children", late)});
      }
    }

    auto counters = engine_.counters();
    counters->add(Counter::Writes);
    counters->sub(Counter::Directories);
    ctx.emit("entries_deleted", directory_deleted_payload(p));
    return {};
  });
}

// Moves a file by writing a new record that reuses the source's chunk hashes, so no chunk data is
// rewritten. One tree lock spans the checks, the new link and the removal of the old one.
core::Result<FileRecord> DirectoryOps::rename_file(const RequestContext& ctx, std::string_view from,
                                                   std::string_view to) {
  return with_group_commit(engine_, [&]() -> core::Result<FileRecord> {
    TransactionGuard tx(engine_);
    const std::string s = normalize_path(from);
    const std::string d = normalize_path(to);
    if (s == "/" || d == "/") return core::fail(core::EngineError::invalid_input("Cannot rename root path"));
    if (s == d) return core::fail(core::EngineError::invalid_input("Source and destination paths are the same"));
    // The walk in update_parent_directories stops short of the root for system paths, so a move
    // across the boundary would carry the file into or out of the tree that HEAD names.
    if (is_system_path(s) != is_system_path(d)) {
      return core::fail(core::EngineError::invalid_input("Cannot rename across system boundary"));
    }
    // The destination's parent would take the source's name in the listing,
    // and removing the source would then unlink the moved file.
    if (is_below(d, s)) {
      return core::fail(core::EngineError::invalid_input("Cannot move a path below itself"));
    }
    // Refuses a destination that is too deep or lies below a file or symlink. The parent walk
    // would notice this only after the three record entries had been stored.
    ZARN_TRY(check_write_path(engine_, d));

    const std::uint16_t alg = hash_algorithm();
    const std::size_t H = digest_length();
    TreeWriterLock lk(state_.writer_mutex);

    const core::Bytes source_key = ZARN_TRY(file_path_key(s, alg));
    auto entry = ZARN_TRY(engine_.get_entry(source_key));
    if (!entry) return core::fail(core::EngineError::not_found(s));
    FileRecord source = ZARN_TRY(FileRecord::deserialize(entry->value, H, entry->header.entry_version));

    // A live directory counts as occupied too: replacing its child entry would
    // leave the directory unreachable.
    const core::Bytes dest_key = ZARN_TRY(file_path_key(d, alg));
    // Each kind of entry has its own key for the same path, so a free file key says nothing about
    // a symlink or directory there.
    const core::Bytes dest_symlink = ZARN_TRY(symlink_path_key(d, alg));
    const core::Bytes dest_dir = ZARN_TRY(dir_path_key(d, alg));
    if (engine_.has_entry(dest_key) || engine_.has_entry(dest_symlink) || engine_.has_entry(dest_dir)) {
      return core::fail(core::EngineError::already_exists(d));
    }

    FileRecord moved = FileRecord::make_new(d, source.content_type, source.total_size, source.chunk_hashes,
                                            engine_.clock().now_ms());
    // Set before serialising, because the bytes are both the stored value and the input of the
    // content key; a later change would part the two.
    moved.created_at = source.created_at;
    const core::Bytes bytes = ZARN_TRY(moved.serialize(H));
    const core::Bytes content_key = ZARN_TRY(file_content_key(bytes, alg));
    // Derived from path, content type and chunk hashes, not from the timestamps. It is moved into
    // the child entry only after its last use as a store key.
    core::Bytes identity_key = ZARN_TRY(file_identity_key(d, moved.content_type, moved.chunk_hashes, alg));
    const std::uint8_t flags = entry_flags_for(d);
    const std::uint8_t type = code_of(EntryType::FileRecord);
    ZARN_TRY(engine_.store_entry(type, content_key, bytes, flags, 0));
    ZARN_TRY(engine_.store_entry(type, identity_key, bytes, flags, 0));
    ZARN_TRY(engine_.store_entry(type, dest_key, bytes, flags, 0));
    // The destination is linked before the source is unlinked. Renaming /d/a to /d/b rewrites the
    // listing of /d twice, first holding both a and b, then b alone, so no listing in between
    // lacks the file.
    ZARN_TRY(update_parent_directories(d, file_child_entry(moved, std::move(identity_key), engine_.clock().now_ms())));

    ZARN_TRY(store_deletion_record(engine_, s));
    ZARN_TRY(engine_.mark_deleted(source_key));
    ZARN_TRY(remove_from_parent(s));

    // Files and LogicalData stay as they are, since one file of the same size replaces another;
    // directories made for the destination are counted in the parent walk.
    engine_.counters()->add(Counter::Writes);
    ctx.emit("entries_deleted", entries_payload({file_event(s, source)}));
    ctx.emit("entries_created", entries_payload({file_event(d, moved)}));
    return moved;
  });
}

// Succeeds without event or counter change when the directory exists. Missing ancestors are made
// and counted by the parent walk, so this method counts just the directory itself: creating /a/b/c
// under an otherwise empty root adds two there and one here.
core::Status DirectoryOps::create_directory(const RequestContext& ctx, std::string_view path) {
  const std::string p = normalize_path(path);
  return with_group_commit(engine_, [&]() -> core::Status {
    TransactionGuard tx(engine_);
    ZARN_TRY(check_write_path(engine_, p));
    const std::uint16_t alg = hash_algorithm();
    TreeWriterLock lk(state_.writer_mutex);

    const core::Bytes key = ZARN_TRY(dir_path_key(p, alg));
    // An existing directory keeps its children.
    if (engine_.has_entry(key)) return {};
    const core::Bytes file_key = ZARN_TRY(file_path_key(p, alg));
    const core::Bytes link_key = ZARN_TRY(symlink_path_key(p, alg));
    if (engine_.has_entry(file_key) || engine_.has_entry(link_key)) {
      return core::fail(core::EngineError::already_exists(p));
    }

    const std::uint8_t type = code_of(EntryType::DirectoryIndex);
    const core::Bytes empty;
    // The path key holds the empty listing directly instead of a link; the parent walk takes an
    // empty value as a directory without children and replaces it with a link once a child
    // arrives.
    ZARN_TRY(engine_.store_entry(type, key, empty, entry_flags_for(p), 0));
    // Depends on the listing bytes and not on the path, so empty directories share this key. The
    // child entry below refers to it, which is why the empty listing is stored under it as well.
    core::Bytes content_key = ZARN_TRY(dir_content_key(empty, alg));
    ZARN_TRY(engine_.store_entry(type, content_key, empty, listing_flags_for(p, empty), 0));

    const std::uint64_t now = engine_.clock().now_ms();
    // The root is in no listing, so there is nothing to link.
    if (p != "/") {
      ChildEntry child;
      child.entry_type = kChildDirectory;
      child.hash = std::move(content_key);
      child.total_size = 0;
      child.created_at = now;
      child.updated_at = now;
      child.name = std::string(leaf_name(p));
      child.listed_at = now;
      child.reserved = 0;
      ZARN_TRY(update_parent_directories(p, std::move(child)));
    }

    EntryEvent event;
    event.path = p;
    event.entry_type = "directory";
    event.size = 0;
    event.created_at = static_cast<std::int64_t>(now);
    event.updated_at = static_cast<std::int64_t>(now);
    ctx.emit("entries_created", entries_payload({event}));

    auto counters = engine_.counters();
    counters->add(Counter::Writes);
    counters->add(Counter::Directories);
    return {};
  });
}

core::Result<std::vector<DeletionRecord>> DirectoryOps::list_deleted(std::string_view path) const {
  std::string prefix = normalize_path(path);
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  // The closing slash keeps siblings apart: for /a the prefix is /a/, which matches /a/x but not
  // /ab. The root already ends in one.
  if (prefix != "/") prefix.push_back('/');

  auto values = ZARN_TRY(engine_.entries_by_type(static_cast<std::uint8_t>(kv::KvKind::DeletionRecord)));
  std::vector<DeletionRecord> kept;
  for (const auto& [key, value] : values) {
    auto record = DeletionRecord::deserialize(value, 0);
    // A tombstone that does not decode is left out instead of failing the whole list.
    if (!record) continue;
    const std::string& rp = record->path;
    if (rp.starts_with(kReservedPrefix)) continue;
    if (!rp.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(rp).substr(prefix.size());
    // Keeps direct children: below /a, the path /a/x leaves "x" and stays, while /a/x/y leaves
    // "x/y" and is dropped.
    if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
    kept.push_back(std::move(*record));
  }
  // Newest first, which the pass below relies on to keep the latest deletion of each path.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const DeletionRecord& a, const DeletionRecord& b) { return a.deleted_at > b.deleted_at; });
  std::vector<DeletionRecord> out;
  std::unordered_set<std::string> seen;
  for (auto& record : kept) {
    // The first record seen for a path wins: with /a/x deleted at 100 and at 300, the one from 300
    // is returned. The set copies the path, so the record can be moved afterwards.
    if (seen.insert(record.path).second) out.push_back(std::move(record));
  }
  return out;
}

}  // namespace zarndb::tree
