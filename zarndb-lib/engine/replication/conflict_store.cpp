/*
 * Keeps conflict records as JSON files in the tree, lists and reads them, and settles a conflict
 * by writing one of the two recorded versions back. Reading, dismissing and resolving go from a
 * path to its record file through conflict_record_path; listing goes the other way, from the files
 * found to their paths. Resolving follows the picked hash to a stored entry, from there to a file
 * record and its chunks, and removes the conflict record last. No state is held between calls: all
 * of it lives in the tree.
 */
#include "zarndb-lib/engine/replication/conflict_store.h"

#include <nlohmann/json.hpp>

#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/replication/sync_serve.h"
#include "zarndb-lib/engine/tree/batch_commit.h"
#include "zarndb-lib/engine/tree/compress.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/recursive_listing.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/versions/gc.h"

namespace zarndb::replication {

namespace {

using nlohmann::json;

json side_json(const ConflictSide& side) {
  json s = json::object();
  // A null hash marks a deletion; resolve_conflict refuses to pick such a side.
  s["hash"] = side.hash ? json(*side.hash) : json(nullptr);
  s["node_id"] = side.node_id;
  return s;
}

// NotFound from opening or reading: nullopt.
core::Result<std::optional<std::string>> read_record(tree::TreeHandle tree, std::string_view path) {
  tree::DirectoryOps ops(tree);
  auto bytes = ops.read_file(conflict_record_path(path));
  if (!bytes) {
    // Just NotFound means "no record"; other errors are passed on, so a failed read is not taken
    // for the absence of a conflict.
    if (bytes.error().kind() == core::EngineError::Kind::NotFound) return std::optional<std::string>{};
    return core::fail(bytes.error());
  }
  return std::optional<std::string>(std::string(bytes->begin(), bytes->end()));
}

core::Result<json> parse(const std::string& text) {
  // The last argument turns exceptions off; bad text comes back as a discarded value and becomes
  // an error here.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return core::fail(core::EngineError::json_parse("conflict record is not JSON"));
  return value;
}

core::Status remove_record(tree::TreeHandle tree, const events::RequestContext& ctx, std::string_view path) {
  tree::DirectoryOps ops(tree);
  ZARN_TRY(ops.delete_file(ctx, conflict_record_path(path)));
  return {};
}

// "/.zarndb-conflicts/docs/a.txt/.meta" -> "/docs/a.txt".
std::string conflict_path_of(std::string_view record_path) {
  std::string_view p = record_path;
  // The prefix is cut by length without comparing it, so the path must lie under kConflictsRoot.
  p.remove_prefix(std::min(p.size(), kConflictsRoot.size()));
  const std::string suffix = "/" + std::string(kConflictRecordName);
  if (p.ends_with(suffix)) p.remove_suffix(suffix.size());
  return p.empty() ? std::string("/") : std::string(p);
}

}  // namespace

std::string conflict_record_path(std::string_view path) {
  std::string out(kConflictsRoot);
  // "docs/a.txt" and "/docs/a.txt" thus lead to the same record.
  if (!path.starts_with('/')) out.push_back('/');
  out += path;
  out.push_back('/');
  out += kConflictRecordName;
  return out;
}

// The pin list is written before the record. If the second write fails, a spare pin remains, not a
// record whose versions could be collected.
core::Status write_conflict_record(tree::TreeHandle tree, std::string_view path, const ConflictSide& winner,
                                   const ConflictSide& loser, std::uint64_t detected_at_ms) {
  json record = json::object();
  record["path"] = std::string(path);
  record["winner"] = side_json(winner);
  record["loser"] = side_json(loser);
  record["detected_at"] = detected_at_ms;
  // Bytes that are not valid UTF-8, as a path may hold, are replaced; the default handler would
  // throw.
  const std::string text = record.dump(-1, ' ', false, json::error_handler_t::replace);
  tree::DirectoryOps ops(tree);
  // Garbage collection keeps the versions a record names.
  const std::string pins = std::string(versions::kSyncPinsDir) + "/conflicts";
  std::optional<core::Bytes> pinned = ZARN_TRY(system::SystemStore::read_raw(tree, pins));
  std::string list = pinned ? std::string(pinned->begin(), pinned->end()) : std::string();
  bool added = false;
  for (const ConflictSide* side : {&winner, &loser}) {
    // The list holds one hash per line. The search also sees what this loop has just added, so two
    // sides with the same hash give one line.
    if (side->hash && list.find(*side->hash) == std::string::npos) {
      list += *side->hash + "\n";
      added = true;
    }
  }
  // A conflict whose hashes are all pinned already leaves the list unwritten.
  if (added) {
    ZARN_TRY(system::SystemStore::write_raw(tree, events::RequestContext::system(), pins, core::as_bytes(list),
                                            "text/plain"));
  }
  auto stored = ops.store_file(events::RequestContext::system(), conflict_record_path(path), core::as_bytes(text),
                               std::string("application/json"));
  if (!stored) return core::fail(stored.error());
  return {};
}

core::Result<std::vector<std::string>> list_conflicts(tree::TreeHandle tree) {
  tree::DirectoryOps ops(tree);
  auto items = tree::list_directory_recursive(ops, kConflictsRoot, -1, std::string("*.meta"), std::nullopt);
  if (!items) {
    if (items.error().kind() == core::EngineError::Kind::NotFound) return std::vector<std::string>{};
    return core::fail(items.error());
  }
  std::vector<std::string> out;
  for (const tree::ListingItem& item : *items) {
    // The pattern also lets names such as "notes.meta" through; records have exactly the one name.
    if (item.name != kConflictRecordName) continue;
    auto bytes = ops.read_file(item.path);
    // A record that cannot be read or parsed is skipped, so it does not hide the others.
    if (!bytes) continue;
    json record = json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (record.is_discarded()) continue;
    // The record says which path it belongs to, whatever its writer put there.
    if (record.is_object()) record["path"] = conflict_path_of(item.path);
    out.push_back(record.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  return out;
}

core::Result<std::optional<std::string>> get_conflict(tree::TreeHandle tree, std::string_view path) {
  std::optional<std::string> text = ZARN_TRY(read_record(tree, path));
  if (!text) return text;
  // Parsed just as a check: the caller gets the stored text unchanged, while list_conflicts
  // rewrites "path".
  ZARN_TRY(parse(*text));
  return text;
}

core::Status dismiss_conflict(tree::TreeHandle tree, const events::RequestContext& ctx, std::string_view path) {
  // Read first to give a missing record its own message. The text is not parsed, so a malformed
  // record can be dismissed too.
  std::optional<std::string> text = ZARN_TRY(read_record(tree, path));
  if (!text) {
    return core::fail(core::EngineError::not_found("No conflict found for path: " + std::string(path)));
  }
  ZARN_TRY(remove_record(tree, ctx, path));
  return {};
}

core::Result<ResolveResult> resolve_conflict(tree::TreeHandle tree, const events::RequestContext& ctx,
                                             std::string_view path, std::string_view pick) {
  tree::DirectoryOps ops(tree);
  auto bytes = ops.read_file(conflict_record_path(path));
  if (!bytes) return core::fail(bytes.error());
  // Parsing comes before the check of `pick`, so a malformed record is reported ahead of a bad
  // pick.
  json record = ZARN_TRY(parse(std::string(bytes->begin(), bytes->end())));
  if (pick != "winner" && pick != "loser") {
    return core::fail(core::EngineError::invalid_input("Invalid pick '" + std::string(pick) +
                                                       "': must be 'winner' or 'loser'"));
  }
  const std::string side(pick);
  // Each level is checked before the next is indexed, because operator[] would insert a missing
  // key or throw on a wrong type. A deletion's null hash ends here as well.
  if (!record.is_object() || !record.contains(side) || !record[side].is_object() ||
      !record[side].contains("hash") || !record[side]["hash"].is_string()) {
    return core::fail(core::EngineError::invalid_input("Invalid pick '" + side + "': no hash found"));
  }
  auto hash = tree::decode_hex_text(record[side]["hash"].get<std::string>());
  if (!hash) return core::fail(core::EngineError::invalid_input("Invalid hash hex"));
  storage::StorageEngine& engine = tree.engine();
  std::optional<storage::StoredEntry> entry = ZARN_TRY(engine.get_entry(*hash));
  // Reported as an unresolved result, not an error; the record stays, so the other side can still
  // be picked.
  if (!entry) {
    return ResolveResult{false, "The " + side + " version of " + std::string(path) +
                                    " is no longer stored; the conflict record is kept"};
  }
  tree::FileRecord chosen =
      ZARN_TRY(tree::FileRecord::deserialize(entry->value, ops.digest_length(), entry->header.entry_version));
  // The whole content is gathered in memory before anything is written. If the second of three
  // chunks is gone, the first is discarded and the file at the path stays as it was. A record
  // without chunks gives empty content.
  core::Bytes content;
  for (const core::Bytes& key : chosen.chunk_hashes) {
    auto chunk = ZARN_TRY(tree::read_chunk_content(engine, key, true));
    // The chosen version cannot be put together whole: nothing is written.
    if (!chunk) {
      return ResolveResult{false, "Chunk " + core::to_hex(key) + " of the " + side + " version of " +
                                      std::string(path) + " is no longer stored; the conflict record is kept"};
    }
    content.insert(content.end(), chunk->begin(), chunk->end());
  }
  auto stored = ops.store_file(ctx, path, content, chosen.content_type);
  if (!stored) return core::fail(stored.error());
  // Removed after the store, so a failed write leaves the record for another try. If the removal
  // itself fails, the content is already in place and the caller still gets the error.
  ZARN_TRY(remove_record(tree, ctx, path));
  return ResolveResult{};
}

}  // namespace zarndb::replication
