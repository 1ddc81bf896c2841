// Restoring a deleted file, storing a file from an existing record, copying
// files and directory trees, and the existence test.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

namespace zarndb::tree {

namespace {

using mutation::is_below;
using storage::Counter;

// Stands in for a source record that carries no content type.
constexpr std::string_view kDefaultContentType = "application/octet-stream";

// A file written at `path` would replace the parent's child entry of that
// name, leaving a directory or symlink there unreachable.
core::Status refuse_directory_or_symlink(const DirectoryOps& ops, const std::string& path) {
  // Both callers hold the tree-writer mutex here and keep it until the file is linked, so no other
  // holder of it can put a directory or symlink there in between. An existing file is not refused.
  const std::uint16_t alg = ops.hash_algorithm();
  const core::Bytes dir_key = ZARN_TRY(dir_path_key(path, alg));
  const core::Bytes link_key = ZARN_TRY(symlink_path_key(path, alg));
  if (ops.engine().has_entry(dir_key) || ops.engine().has_entry(link_key)) {
    return core::fail(core::EngineError::already_exists(path));
  }
  return {};
}

// The key must be indexed, not deleted and of kind Chunk, so an entry of another kind under the
// same key does not pass. This is an index lookup; no chunk data is read.
bool is_live_chunk(const storage::StorageEngine& engine, core::ByteView key) {
  auto entry = engine.kv_get(key);
  return entry && !entry->deleted() && entry->kind() == static_cast<std::uint8_t>(kv::KvKind::Chunk);
}

// The refusals every single-entry copy shares, on normalised paths.
core::Status check_copy_paths(const std::string& s, const std::string& d) {
  // A directory copy does not come through here: copy_path makes its own checks for one, because
  // there a destination below the source must be refused as well.
  if (s == "/" || d == "/") return core::fail(core::EngineError::invalid_input("Cannot copy root path"));
  if (s == d) return core::fail(core::EngineError::invalid_input("Source and destination are the same"));
  if (is_system_path(s) || is_system_path(d)) {
    return core::fail(core::EngineError::invalid_input("Cannot copy system paths"));
  }
  return {};
}

}  // namespace

// Brings a file back from the record behind its tombstone: the record is stored again under its
// path, identity and content keys, then linked into the parent. The tree-writer mutex is held from
// the index lookup to the end, so the state that was checked is the state that is written over.
core::Status DirectoryOps::restore_deleted_file(const RequestContext& ctx, std::string_view path) {
  const std::string p = normalize_path(path);
  return with_group_commit(engine_, [&]() -> core::Status {
    TransactionGuard tx(engine_);
    const std::uint16_t alg = hash_algorithm();
    const std::size_t H = digest_length();
    const core::Bytes key = ZARN_TRY(file_path_key(p, alg));
    // One answer for a path the index does not know and for a tombstone whose record cannot be
    // found.
    const auto no_record = [&] {
      return core::fail(core::EngineError::not_found("No record found for deleted file: " + p));
    };

    TreeWriterLock lk(state_.writer_mutex);
    // The lookup has to see tombstones: they tell a deleted file from a path that has no record,
    // and a live file from both.
    auto indexed = engine_.kv_view()->get_including_deleted(key);
    if (!indexed) return no_record();
    // A live file already is what a restore would write; writing it again
    // would only count it twice.
    if (!indexed->deleted()) return {};
    // A directory or symlink may have taken the path since the file was deleted.
    ZARN_TRY(refuse_directory_or_symlink(*this, p));

    auto entry = ZARN_TRY(engine_.get_entry_including_deleted(key));
    if (!entry) return no_record();
    FileRecord record = ZARN_TRY(FileRecord::deserialize(entry->value, H, entry->header.entry_version));
    const core::Bytes bytes = ZARN_TRY(record.serialize(H));
    // A file whose chunks the garbage collector has freed cannot be brought
    // back; linking it would list a file that cannot be read.
    for (const auto& chunk : record.chunk_hashes) {
      // Every chunk is checked before the first store_entry, so a refusal writes no record. A file
      // without chunks passes.
      if (!is_live_chunk(engine_, chunk)) {
        return core::fail(core::EngineError::not_found("Chunks of deleted file were collected: " + p));
      }
    }

    const std::uint8_t type = storage::code_of(storage::EntryType::FileRecord);
    const std::uint8_t flags = entry_flags_for(p);
    // Made from the path, content type and chunk hashes. The child entry takes it over as its hash
    // further down, so it may be moved from only after the record is stored under it.
    core::Bytes identity_key = ZARN_TRY(file_identity_key(p, record.content_type, record.chunk_hashes, alg));
    const core::Bytes content_key = ZARN_TRY(file_content_key(bytes, alg));
    // The same bytes go under all three keys, and before the parent is updated, so the new listing
    // names a record that is already stored.
    ZARN_TRY(engine_.store_entry(type, key, bytes, flags, 0));
    ZARN_TRY(engine_.store_entry(type, identity_key, bytes, flags, 0));
    ZARN_TRY(engine_.store_entry(type, content_key, bytes, flags, 0));

    ChildEntry child;
    child.entry_type = kChildFile;
    child.hash = std::move(identity_key);
    child.total_size = record.total_size;
    child.created_at = record.created_at;
    // Only the parent's entry gets the current time; the record itself is written back with the
    // updated_at it had when it was deleted.
    child.updated_at = engine_.clock().now_ms();
    child.name = std::string(leaf_name(p));
    child.content_type = record.content_type;
    child.listed_at = 0;
    child.reserved = 0;
    ZARN_TRY(update_parent_directories(p, std::move(child)));

    // Reached only once the link has succeeded. The file counts as new, with its full size,
    // because it replaces a tombstone and not a live version.
    auto counters = engine_.counters();
    counters->add(Counter::Writes);
    counters->add(Counter::Files);
    counters->add(Counter::LogicalData, record.total_size);
    ctx.emit("entries_created", file_restored_payload(p, record.content_type, record.total_size));
    return {};
  });
}

// Makes a file at `destination` out of another file's record. The chunk hashes are reused, so no
// chunk data is read or written, whatever the file's size. Path and timestamps are not taken from
// the source: the record is made anew for this path.
core::Status DirectoryOps::store_file_from_record(const RequestContext& ctx, std::string_view destination,
                                                  const FileRecord& source) {
  const std::string p = normalize_path(destination);
  return with_group_commit(engine_, [&]() -> core::Status {
    TransactionGuard tx(engine_);
    if (p == "/") return core::fail(core::EngineError::invalid_input("Cannot store at root path"));
    ZARN_TRY(check_write_path(engine_, p));
    const std::uint16_t alg = hash_algorithm();
    const std::size_t H = digest_length();
    const std::string content_type = source.content_type.value_or(std::string(kDefaultContentType));

    TreeWriterLock lk(state_.writer_mutex);
    ZARN_TRY(refuse_directory_or_symlink(*this, p));
    const core::Bytes key = ZARN_TRY(file_path_key(p, alg));
    // The live version being replaced, if there is one. It decides both the creation time and how
    // the counters move, so it is read under the mutex that also covers the write.
    std::optional<FileRecord> previous;
    const std::optional<StoredEntry> entry = ZARN_TRY(engine_.get_entry(key));
    if (entry) previous = ZARN_TRY(FileRecord::deserialize(entry->value, H, entry->header.entry_version));

    FileRecord record = FileRecord::make_new(p, content_type, source.total_size, source.chunk_hashes, engine_.clock().now_ms());
    // An overwrite keeps the creation time of the file already at this path, not that of the
    // source.
    if (previous) record.created_at = previous->created_at;
    const core::Bytes bytes = ZARN_TRY(record.serialize(H));
    const core::Bytes content_key = ZARN_TRY(file_content_key(bytes, alg));
    core::Bytes identity_key = ZARN_TRY(file_identity_key(p, record.content_type, record.chunk_hashes, alg));
    const std::uint8_t type = storage::code_of(storage::EntryType::FileRecord);
    const std::uint8_t flags = entry_flags_for(p);
    ZARN_TRY(engine_.store_entry(type, content_key, bytes, flags, 0));
    ZARN_TRY(engine_.store_entry(type, identity_key, bytes, flags, 0));
    ZARN_TRY(engine_.store_entry(type, key, bytes, flags, 0));
    ZARN_TRY(update_parent_directories(p, file_child_entry(record, std::move(identity_key), engine_.clock().now_ms())));

    auto counters = engine_.counters();
    counters->add(Counter::Writes);
    if (previous) {
      // Replacing a file of 300 bytes by one of 500 passes 300 and 500 here and leaves Files as it
      // is; adding 500 would count the old version's bytes as well.
      counters->shift(Counter::LogicalData, previous->total_size, record.total_size);
    } else {
      counters->add(Counter::Files);
      counters->add(Counter::LogicalData, record.total_size);
    }
    ctx.emit("entries_created", file_restored_payload(p, record.content_type, record.total_size));
    return {};
  });
}

// Looks for a file first, then for a directory. Symlink keys are not looked up, so a path held
// only by a symlink gives false.
core::Result<bool> DirectoryOps::path_exists(std::string_view path) const {
  const std::string p = normalize_path(path);
  const core::Bytes file_key = ZARN_TRY(file_path_key(p, hash_algorithm()));
  if (engine_.has_entry(file_key)) return true;
  const core::Bytes dir_key = ZARN_TRY(dir_path_key(p, hash_algorithm()));
  return engine_.has_entry(dir_key);
}

// Tests the source as a directory, then as a file, then as a symlink, and copies what it finds. A
// directory is copied by one recursive call per child. The result lists destination paths in the
// order they were written, a new directory before its contents; an error in any child ends the
// copy and returns no list.
core::Result<std::vector<std::string>> DirectoryOps::copy_path(const RequestContext& ctx, std::string_view source,
                                                               std::string_view destination) {
  return with_group_commit(engine_, [&]() -> core::Result<std::vector<std::string>> {
    TransactionGuard tx(engine_);
    const std::string s = normalize_path(source);
    const std::string d = normalize_path(destination);
    const std::uint16_t alg = hash_algorithm();

    const core::Bytes source_dir = ZARN_TRY(dir_path_key(s, alg));
    if (engine_.has_entry(source_dir)) {
      // Each level would list a source that already holds its own copy, and
      // descend until the depth limit.
      if (d == s || is_below(d, s)) {
        return core::fail(core::EngineError::invalid_input("Cannot copy a directory into itself"));
      }
      if (is_system_path(s) || is_system_path(d)) {
        return core::fail(core::EngineError::invalid_input("Cannot copy system paths"));
      }
      std::vector<std::string> written;
      const core::Bytes dest_dir = ZARN_TRY(dir_path_key(d, alg));
      // An existing destination directory keeps its children: the copy merges.
      if (!engine_.has_entry(dest_dir)) {
        ZARN_TRY(create_directory(ctx, d));
        // A destination directory that was already there is merged into but not reported.
        written.push_back(d);
      }
      // The listing is a finished vector, so writes made while copying do not change what is
      // iterated.
      auto children = ZARN_TRY(list_directory(s));
      for (const auto& child : children) {
        // Copying "/a" to "/b" with a child "x" calls this with "/a/x" and "/b/x". The child's
        // kind is found again from its path keys, not taken from the listing.
        auto below = ZARN_TRY(copy_path(ctx, child_path(s, child.name), child_path(d, child.name)));
        written.insert(written.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
      }
      return written;
    }

    const core::Bytes source_file = ZARN_TRY(file_path_key(s, alg));
    if (!engine_.has_entry(source_file)) {
      // A symlink is copied as a symlink with the same target.
      const std::optional<SymlinkRecord> link = ZARN_TRY(get_symlink(s));
      if (link) {
        // Needed here because a symlink does not reach copy_file_entry, which makes these checks
        // for files.
        ZARN_TRY(check_copy_paths(s, d));
        ZARN_TRY(create_symlink(ctx, d, link->target));
        return std::vector<std::string>{d};
      }
    }
    // A source that is no directory, file or symlink also ends up here and gets its error from
    // copy_file_entry.
    ZARN_TRY(copy_file_entry(ctx, s, d));
    return std::vector<std::string>{d};
  });
}

// Copies one file by handing its record to store_file_from_record, so both paths share the same
// chunks. A destination file is overwritten; a directory or symlink there is refused by that call.
core::Result<FileRecord> DirectoryOps::copy_file_entry(const RequestContext& ctx, std::string_view source,
                                                       std::string_view destination) {
  return with_group_commit(engine_, [&]() -> core::Result<FileRecord> {
    TransactionGuard tx(engine_);
    const std::string s = normalize_path(source);
    const std::string d = normalize_path(destination);
    ZARN_TRY(check_copy_paths(s, d));
    const std::uint16_t alg = hash_algorithm();
    const std::size_t H = digest_length();

    const core::Bytes source_key = ZARN_TRY(file_path_key(s, alg));
    auto entry = ZARN_TRY(engine_.get_entry(source_key));
    if (!entry) return core::fail(core::EngineError::not_found(s));
    FileRecord record = ZARN_TRY(FileRecord::deserialize(entry->value, H, entry->header.entry_version));
    ZARN_TRY(store_file_from_record(ctx, d, record));

    // The store returns only a status, so the new record is read back. It differs from the
    // source's in its path and times, which is why `record` cannot be returned instead.
    const core::Bytes dest_key = ZARN_TRY(file_path_key(d, alg));
    auto written = ZARN_TRY(engine_.get_entry(dest_key));
    if (!written) return core::fail(core::EngineError::not_found(d));
    return FileRecord::deserialize(written->value, H, written->header.entry_version);
  });
}

}  // namespace zarndb::tree
