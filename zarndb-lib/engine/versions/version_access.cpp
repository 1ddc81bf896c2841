// Walking a version's tree from its root hash.

#include "zarndb-lib/engine/versions/version_access.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/btree.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/engine/versions/version_roots.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::versions {

namespace {

using tree::ChildEntry;

constexpr std::string_view kLog = kVersionAccessLogTarget;

// Splits the normalized path at the slashes and drops empty pieces: "/a//b/" gives {"a", "b"}. "/"
// gives no segments, which list_directory_at_version takes as the root itself and
// resolve_file_at_version refuses.
std::vector<std::string> segments_of(std::string_view path) {
  const std::string p = tree::normalize_path(path);
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < p.size()) {
    std::size_t next = p.find('/', pos);
    // The last segment has no slash after it. Without this line npos + 1 would wrap to 0 and the
    // loop would start over without end.
    if (next == std::string::npos) next = p.size();
    if (next > pos) out.emplace_back(p.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

// Tells the two listing encodings apart by their first byte: 0 or 1 is a B-tree, 2 and up a flat
// list. An empty value counts as flat, and the empty test must come first because value[0] would
// read past its end.
bool is_btree(core::ByteView value) { return !value.empty() && value[0] < 2; }

core::Result<std::vector<ChildEntry>> decode(const storage::StorageEngine& engine, core::ByteView value,
                                             std::size_t H) {
  if (is_btree(value)) return tree::btree_load_entries(value, engine, H, true);
  return tree::parse_child_entries(value, H, 0);
}

core::EngineError root_missing(std::string_view path) {
  return core::EngineError::not_found(fmt::format("Directory not found at version for path '{}'", path));
}
// Names the segment where the walk stopped, not the whole path: for "/a/b/c.txt" with "b" gone,
// the message says 'b'.
core::EngineError dir_missing(std::string_view segment) {
  return core::EngineError::not_found(fmt::format("Directory '{}' not found at version", segment));
}
core::EngineError file_missing(std::string_view path) {
  return core::EngineError::not_found(fmt::format("File '{}' not found at version", path));
}

// Used for log fields. With with_type each name carries its type number, which shows when a name
// is there but under another type than the one looked for.
std::string joined_names(const std::vector<ChildEntry>& children, bool with_type) {
  std::string out;
  for (const ChildEntry& c : children) {
    if (!out.empty()) out += ", ";
    out += c.name;
    if (with_type) out += fmt::format("(t={})", c.entry_type);
  }
  return out;
}

// The listing under `root`. A hash the engine does not know as a version is
// answered as a missing root: it may name a listing inside a tree.
core::Result<core::Bytes> read_root(VersionsHandle versions, core::ByteView root, std::string_view path) {
  const storage::StorageEngine& engine = versions.engine();
  const bool known = ZARN_TRY(is_version_root(versions, root));
  std::optional<storage::StoredEntry> entry;
  // Skipped for an unknown root, so `entry` stays empty. An unknown hash, an absent entry and one
  // flagged as system then all end in the same NotFound below, while a read error is passed on as
  // it is.
  if (known) entry = ZARN_TRY(engine.get_entry_including_deleted(root));
  if (!entry || (entry->header.flags & storage::kFlagSystem) != 0) {
    logging::debug(kLog, "resolve_file_at_version: root hash not found in KV",
                   {logging::field("root_hash", core::to_hex(root)), logging::field("path", path)});
    return core::fail(root_missing(path));
  }
  return std::move(entry->value);
}

// Follows `dirs` (directory segments) down from the listing `current`; on
// success `current` holds the last directory's listing.
core::Status descend(const storage::StorageEngine& engine, core::Bytes& current, const std::vector<std::string>& dirs,
                     std::string_view path, std::size_t H) {
  // With no segments the loop does not run and `current` stays the root listing, as for "/" or for
  // a file directly under the root.
  for (const std::string& segment : dirs) {
    auto children = decode(engine, current, H);
    if (!children) {
      logging::debug(kLog,
                     is_btree(current) ? "resolve_file_at_version: btree parse failed for intermediate dir"
                                       : "resolve_file_at_version: flat parse failed for intermediate dir",
                     {logging::field("segment", segment), logging::field("error", children.error().message()),
                      logging::field("dir_data_len", current.size())});
      return core::fail(file_missing(path));
    }
    // Only a directory of that name counts; a symlink is never followed.
    auto it = std::find_if(children->begin(), children->end(), [&](const ChildEntry& c) {
      return c.name == segment && c.entry_type == tree::kChildDirectory;
    });
    if (it == children->end()) {
      logging::debug(kLog, "resolve_file_at_version: directory segment not found",
                     {logging::field("segment", segment), logging::field("children_count", children->size()),
                      logging::field("child_names", joined_names(*children, false))});
      return core::fail(dir_missing(segment));
    }
    // Reads marked entries too, since a directory changed after this version may have had its old
    // listing marked deleted. A read error is answered as NotFound here, and its text goes to the
    // debug log.
    auto child = engine.get_entry_including_deleted(it->hash);
    if (!child) {
      logging::debug(kLog, "resolve_file_at_version: error reading child dir",
                     {logging::field("segment", segment), logging::field("child_hash", core::to_hex(it->hash)),
                      logging::field("error", child.error().message())});
      return core::fail(dir_missing(segment));
    }
    if (!*child) {
      logging::debug(kLog, "resolve_file_at_version: child dir content hash not found in KV",
                     {logging::field("segment", segment), logging::field("child_hash", core::to_hex(it->hash))});
      return core::fail(dir_missing(segment));
    }
    // The child's listing replaces its parent's, so one level is held at a time and the next
    // segment is looked up in it.
    current = std::move((*child)->value);
  }
  return {};
}

}  // namespace

// Descends through all segments but the last, then looks the last one up as a file in the listing
// reached. For "/docs/a.txt" it walks into "docs", finds "a.txt" there and decodes the record
// stored under the hash of that child entry.
core::Result<FileAtVersion> resolve_file_at_version(VersionsHandle versions, core::ByteView root,
                                                    std::string_view path) {
  const storage::StorageEngine& engine = versions.engine();
  std::vector<std::string> segments = segments_of(path);
  // Tested before the root is read, so "/" gives "Empty path" even with an unknown root. It also
  // keeps back() below from being called on an empty vector.
  if (segments.empty()) return core::fail(core::EngineError::not_found("Empty path"));
  const std::size_t H = storage::hash_length(engine.hash_algorithm());

  core::Bytes current = ZARN_TRY(read_root(versions, root, path));
  // Taken off the list before descend runs, because descend treats every segment it gets as a
  // directory.
  const std::string file = std::move(segments.back());
  segments.pop_back();
  ZARN_TRY(descend(engine, current, segments, path, H));

  std::vector<ChildEntry> children;
  // Not left to decode(), because the two encodings fail differently here: a B-tree error goes to
  // the caller unchanged, while a flat list that does not parse is logged and answered as
  // NotFound.
  if (is_btree(current)) {
    children = ZARN_TRY(tree::btree_load_entries(current, engine, H, true));
  } else {
    auto flat = tree::parse_child_entries(current, H, 0);
    if (!flat) {
      logging::debug(kLog, "resolve_file_at_version: failed to deserialize final directory",
                     {logging::field("dir_data_len", current.size()), logging::field("final_segment", file),
                      logging::field("error", flat.error().message())});
      return core::fail(file_missing(path));
    }
    children = std::move(*flat);
  }

  // A symlink of that name wins over a file of the same name.
  if (std::any_of(children.begin(), children.end(),
                  [&](const ChildEntry& c) { return c.name == file && c.entry_type == tree::kChildSymlink; })) {
    return core::fail(core::EngineError::not_found(
        fmt::format("Path '{}' is a symlink at this version, not a file", path)));
  }
  // The type is part of the match, so a directory of that name is no hit and ends as a missing
  // file. The log line below lists the children with their types to show such a case.
  auto it = std::find_if(children.begin(), children.end(),
                         [&](const ChildEntry& c) { return c.name == file && c.entry_type == tree::kChildFile; });
  if (it == children.end()) {
    logging::debug(kLog, "resolve_file_at_version: file not found in directory children",
                   {logging::field("final_segment", file), logging::field("children", joined_names(children, true))});
    return core::fail(file_missing(path));
  }
  // The record may have been marked deleted when the live file was changed or removed. A lookup of
  // live entries alone would lose the file from the older version.
  auto entry = ZARN_TRY(engine.get_entry_including_deleted(it->hash));
  if (!entry) return core::fail(file_missing(path));
  tree::FileRecord record = ZARN_TRY(tree::FileRecord::deserialize(entry->value, H, entry->header.entry_version));
  return FileAtVersion{std::move(record), it->hash};
}

// Here the last segment is a directory as well, so the whole path goes to descend, and "/" lists
// the root itself.
core::Result<std::vector<ChildEntry>> list_directory_at_version(VersionsHandle versions,
                                                                core::ByteView root, std::string_view path) {
  const storage::StorageEngine& engine = versions.engine();
  const std::size_t H = storage::hash_length(engine.hash_algorithm());
  core::Bytes current = ZARN_TRY(read_root(versions, root, path));
  const std::vector<std::string> segments = segments_of(path);
  ZARN_TRY(descend(engine, current, segments, path, H));
  std::vector<ChildEntry> children = ZARN_TRY(decode(engine, current, H));
  // Filtered after decoding; erase_if keeps the remaining children in listing order.
  std::erase_if(children, [](const ChildEntry& c) { return !storage::is_valid_entry_type(c.entry_type); });
  return children;
}

// Resolves the path at once, so a missing file fails here and not on the first read. The stream
// takes over the chunk hashes, and its last argument lets it read chunks marked deleted, which an
// older version may still need.
core::Result<tree::FileStream> open_file_stream_at_version(VersionsHandle versions, core::ByteView root,
                                                           std::string_view path) {
  const storage::StorageEngine& engine = versions.engine();
  FileAtVersion file = ZARN_TRY(resolve_file_at_version(versions, root, path));
  return tree::FileStream(engine, std::move(file.record.chunk_hashes), true);
}

// Goes through the stream, so it gives the same NotFound answers. The whole content is held in
// memory, so the stream suits large files better.
core::Result<core::Bytes> read_file_at_version(VersionsHandle versions, core::ByteView root,
                                               std::string_view path) {
  tree::FileStream stream = ZARN_TRY(open_file_stream_at_version(versions, root, path));
  return stream.read_to_end();
}

}  // namespace zarndb::versions
