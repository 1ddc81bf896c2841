// Creating, reading, deleting and renaming symlinks.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/event_payload.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/mutation_util.h"
#include "zarndb-lib/engine/tree/paths.h"

namespace zarndb::tree {

namespace {

using mutation::is_below;
using mutation::store_deletion_record;
using storage::Counter;

// Matches bytes 1 to 31 and 127. Bytes from 128 up pass, so multi-byte UTF-8 names are accepted.
bool has_control_characters(std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 1 && c <= 31) || c == 127) return true;
  }
  return false;
}

// The hash field carries the target text itself in hex, not a digest: a target of /a gives 2f61.
// The size stays 0 for a link.
EntryEvent symlink_event(const std::string& path, const SymlinkRecord& record) {
  EntryEvent e;
  e.path = path;
  e.entry_type = "symlink";
  e.size = 0;
  e.hash = core::to_hex(core::as_bytes(record.target));
  e.created_at = static_cast<std::int64_t>(record.created_at);
  e.updated_at = static_cast<std::int64_t>(record.updated_at);
  return e;
}

// Despite the name, this yields an error when the two are equal and success otherwise. It compares
// plain text and follows no links, so callers pass both sides already normalised.
core::Status points_to_itself(const std::string& path, std::string_view target) {
  if (path == target) {
    return core::fail(core::EngineError::invalid_input("Symlink cannot point to itself: " + path));
  }
  return {};
}

// The symlink record stored at a normalised path, when one is live.
core::Result<std::optional<SymlinkRecord>> read_symlink(const storage::StorageEngine& engine, core::ByteView key) {
  auto entry = ZARN_TRY(engine.get_entry(key));
  // No entry is an empty result, while an entry that does not decode is an error. Creating over an
  // undecodable record therefore fails instead of replacing it.
  if (!entry) return std::nullopt;
  return ZARN_TRY(SymlinkRecord::deserialize(entry->value, entry->header.entry_version));
}

// The three entries of one symlink version, then its child in the parent
// listing. Returns nothing on success.
core::Status write_symlink(DirectoryOps& ops, const SymlinkRecord& record, core::ByteView path_key) {
  storage::StorageEngine& engine = ops.engine();
  const std::uint16_t alg = ops.hash_algorithm();
  // Serialising comes first because it can refuse an overlong path or target; at that point
  // nothing has been stored yet.
  const core::Bytes bytes = ZARN_TRY(record.serialize());
  const core::Bytes content_key = ZARN_TRY(symlink_content_key(bytes, alg));
  core::Bytes identity_key = ZARN_TRY(symlink_identity_key(record.path, record.target, alg));
  const std::uint8_t type = storage::code_of(storage::EntryType::Symlink);
  // Taken from the record's own path, so a rename flags the new entries by the destination.
  const std::uint8_t flags = entry_flags_for(record.path);
  ZARN_TRY(engine.store_entry(type, content_key, bytes, flags, 0));
  ZARN_TRY(engine.store_entry(type, identity_key, bytes, flags, 0));
  ZARN_TRY(engine.store_entry(type, path_key, bytes, flags, 0));

  ChildEntry child;
  child.entry_type = kChildSymlink;
  // The parent listing refers to the link by its identity key, which depends on both path and
  // target. The key is moved away here, so the entry stored under it has to be written earlier.
  child.hash = std::move(identity_key);
  child.total_size = 0;
  child.created_at = record.created_at;
  child.updated_at = record.updated_at;
  child.name = std::string(leaf_name(record.path));
  child.listed_at = engine.clock().now_ms();
  child.reserved = 0;
  return ops.update_parent_directories(record.path, std::move(child));
}

// Tombstone, deleted bit and removal from the parent of the symlink at `path`.
core::Status remove_symlink(DirectoryOps& ops, const std::string& path, core::ByteView path_key) {
  ZARN_TRY(store_deletion_record(ops.engine(), path));
  // Only the path key is marked, and that is the key read_symlink looks up. The content and
  // identity entries are not touched by this step.
  ZARN_TRY(ops.engine().mark_deleted(path_key));
  return ops.remove_from_parent(path);
}

}  // namespace

core::Result<SymlinkRecord> DirectoryOps::create_symlink(const RequestContext& ctx, std::string_view path,
                                                         std::string_view target) {
  // Both texts are checked as the caller gave them, before normalisation and before a transaction
  // is opened.
  if (has_control_characters(path)) {
    return core::fail(core::EngineError::invalid_input("Symlink path contains control characters"));
  }
  if (has_control_characters(target)) {
    return core::fail(core::EngineError::invalid_input("Symlink target contains control characters"));
  }
  const std::string p = normalize_path(path);
  return with_group_commit(engine_, [&]() -> core::Result<SymlinkRecord> {
    // The writers here all nest in this order: group commit, transaction, then the writer lock.
    // Locals are destroyed in reverse, so the lock is released before the transaction guard ends.
    TransactionGuard tx(engine_);
    const std::string t = normalize_path(target);
    if (p == "/") return core::fail(core::EngineError::invalid_input("Cannot store at root path"));
    ZARN_TRY(points_to_itself(p, t));
    ZARN_TRY(check_write_path(engine_, p));

    const std::uint16_t alg = hash_algorithm();
    // Held from the checks for existing entries through the last store, so no other holder of this
    // lock can take the path in between.
    TreeWriterLock lk(state_.writer_mutex);
    // A file or directory keeps its place: the symlink would take its child
    // entry in the parent listing and leave it unreachable.
    const core::Bytes file_key = ZARN_TRY(file_path_key(p, alg));
    const core::Bytes dir_key = ZARN_TRY(dir_path_key(p, alg));
    if (engine_.has_entry(file_key) || engine_.has_entry(dir_key)) {
      return core::fail(core::EngineError::already_exists(p));
    }

    const core::Bytes key = ZARN_TRY(symlink_path_key(p, alg));
    // An existing symlink is replaced, not refused. The new version keeps the first creation time:
    // a link made at 1000 and pointed elsewhere at 5000 ends with created_at 1000 and updated_at
    // 5000. The symlink counter rises only when there was no previous record.
    auto previous = ZARN_TRY(read_symlink(engine_, key));
    SymlinkRecord record = SymlinkRecord::make_new(p, t, engine_.clock().now_ms());
    if (previous) record.created_at = previous->created_at;
    ZARN_TRY(write_symlink(*this, record, key));

    auto counters = engine_.counters();
    counters->add(Counter::Writes);
    if (!previous) counters->add(Counter::Symlinks);
    ctx.emit("entries_created", entries_payload({symlink_event(record.path, record)}));
    return record;
  });
}

// Returns the link's own record and does not follow its target. The result is empty when no live
// link exists, and an error when the stored bytes do not decode.
core::Result<std::optional<SymlinkRecord>> DirectoryOps::get_symlink(std::string_view path) const {
  const std::string p = normalize_path(path);
  const core::Bytes key = ZARN_TRY(symlink_path_key(p, hash_algorithm()));
  return read_symlink(engine_, key);
}

core::Status DirectoryOps::delete_symlink(const RequestContext& ctx, std::string_view path) {
  return with_group_commit(engine_, [&]() -> core::Status {
    TransactionGuard tx(engine_);
    const std::string p = normalize_path(path);
    TreeWriterLock lk(state_.writer_mutex);
    const core::Bytes key = ZARN_TRY(symlink_path_key(p, hash_algorithm()));
    // Read before removal for two reasons: it shows whether there is a link to delete, and the
    // event sent afterwards reports its target and timestamps.
    auto record = ZARN_TRY(read_symlink(engine_, key));
    if (!record) return core::fail(core::EngineError::not_found(p));
    ZARN_TRY(remove_symlink(*this, p, key));

    auto counters = engine_.counters();
    counters->add(Counter::Writes);
    counters->sub(Counter::Symlinks);
    ctx.emit("entries_deleted", entries_payload({symlink_event(p, *record)}));
    return {};
  });
}

core::Result<SymlinkRecord> DirectoryOps::rename_symlink(const RequestContext& ctx, std::string_view from,
                                                         std::string_view to) {
  const std::string s = normalize_path(from);
  return with_group_commit(engine_, [&]() -> core::Result<SymlinkRecord> {
    TransactionGuard tx(engine_);
    const std::string d = normalize_path(to);
    if (s == "/" || d == "/") return core::fail(core::EngineError::invalid_input("Cannot rename root path"));
    if (s == d) return core::fail(core::EngineError::invalid_input("Source and destination paths are the same"));
    // Both paths must be system paths or neither, so a rename cannot change whether the link's
    // entries carry the system flag.
    if (is_system_path(s) != is_system_path(d)) {
      return core::fail(core::EngineError::invalid_input("Cannot rename across system boundary"));
    }
    // The destination's parent would take the source's name in the listing,
    // and removing the source would then unlink the moved symlink.
    if (is_below(d, s)) {
      return core::fail(core::EngineError::invalid_input("Cannot move a path below itself"));
    }
    ZARN_TRY(check_write_path(engine_, d));

    const std::uint16_t alg = hash_algorithm();
    TreeWriterLock lk(state_.writer_mutex);
    const core::Bytes source_key = ZARN_TRY(symlink_path_key(s, alg));
    auto old = ZARN_TRY(read_symlink(engine_, source_key));
    if (!old) return core::fail(core::EngineError::not_found(s));
    // Moved onto its own target, the link would name itself.
    ZARN_TRY(points_to_itself(d, old->target));

    const core::Bytes dest_file = ZARN_TRY(file_path_key(d, alg));
    const core::Bytes dest_key = ZARN_TRY(symlink_path_key(d, alg));
    const core::Bytes dest_dir = ZARN_TRY(dir_path_key(d, alg));
    // Stricter than create_symlink: a symlink already at the destination is refused too, so a
    // rename never replaces one.
    if (engine_.has_entry(dest_file) || engine_.has_entry(dest_key) || engine_.has_entry(dest_dir)) {
      return core::fail(core::EngineError::already_exists(d));
    }

    SymlinkRecord record = SymlinkRecord::make_new(d, old->target, engine_.clock().now_ms());
    // make_new set both times to now. Restoring this one lets the link keep its age, while
    // updated_at shows the time of the rename.
    record.created_at = old->created_at;
    // The destination is written before the source is removed, so if this write fails, the removal
    // of the source is not attempted.
    ZARN_TRY(write_symlink(*this, record, dest_key));
    ZARN_TRY(remove_symlink(*this, s, source_key));

    // A rename counts as one write. The symlink counter stays as it is, since one link goes and
    // one arrives.
    engine_.counters()->add(Counter::Writes);
    // The old path is reported with the old record, timestamps included; the creation event that
    // follows carries the new one.
    ctx.emit("entries_deleted", entries_payload({symlink_event(s, *old)}));
    ctx.emit("entries_created", entries_payload({symlink_event(record.path, record)}));
    return record;
  });
}

}  // namespace zarndb::tree
