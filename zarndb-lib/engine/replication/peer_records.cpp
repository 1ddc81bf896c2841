/*
 * Converts stored peer records and sync cursors between JSON text and typed structs, and loads and
 * saves them through the system store. Peer configs and cursors are parsed strictly, so a repeated
 * or mistyped member becomes an error instead of a silent default. A cursor is split over two
 * records: a small one with root, time and digest, and a large one with the system records. The
 * digest ties them together: a save compares the new digest with the stored one to decide whether
 * the large record must be written.
 */
#include "zarndb-lib/engine/replication/peer_records.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/tree/directory_ops.h"

namespace zarndb::replication {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

core::EngineError type_error(std::string_view record, std::string_view what) {
  return core::EngineError::json_parse(std::string(what) + " in " + std::string(record));
}

// Refuses a member given twice (the default parser keeps the last one).
core::Result<json> parse_strict(std::string_view text, std::string_view record) {
  bool duplicate = false;
  // One set of names for each object still open, innermost last. The same name at different depths
  // is therefore allowed: {"a":{"b":1},"b":2} passes, {"b":1,"b":2} does not.
  std::vector<std::set<std::string>> keys;
  json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: keys.emplace_back(); break;
      case json::parse_event_t::object_end: keys.pop_back(); break;
      case json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default: break;
    }
    // Returning true keeps every value, so a duplicate does not stop the parse; it is only noted
    // and reported afterwards.
    return true;
  };
  // The last argument turns exceptions off: malformed text gives a discarded value, which has to
  // be checked before the value is used.
  json value = json::parse(text, cb, false);
  if (value.is_discarded()) return core::fail(type_error(record, "invalid JSON"));
  if (duplicate) return core::fail(type_error(record, "duplicate field"));
  return value;
}

// An absent member and an explicit null both give an empty optional. The check runs before get,
// which would throw on a value of the wrong type.
template <class T, class Check>
core::Result<std::optional<T>> optional_member(const json& obj, const char* name, Check ok, std::string_view record) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::optional<T>{};
  if (!ok(*it)) return core::fail(type_error(record, std::string("invalid type for `") + name + "`"));
  return std::optional<T>(it->get<T>());
}

// JSON has no NaN or infinity. Such a value is written as null and so comes back as absent.
ordered_json number_or_null(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? ordered_json(*v) : ordered_json(nullptr);
}

constexpr std::string_view kListRecord = "struct PeerConfigList";
constexpr std::string_view kStateRecord = "struct PeerSyncState";

}  // namespace

// Only node_id and address are required. Unknown members are ignored and not carried in the
// record, so they are gone once the list is written back; a new member has to be added here and in
// to_stored_peer_config.
core::Result<PeerConfigRecord> parse_peer_config(const system::PeerConfig& stored) {
  json obj = ZARN_TRY(parse_strict(stored.json, kListRecord));
  if (!obj.is_object()) return core::fail(type_error(kListRecord, "invalid type: expected struct PeerConfig"));
  PeerConfigRecord r;
  auto id = obj.find("node_id");
  if (id == obj.end()) return core::fail(type_error(kListRecord, "missing field `node_id`"));
  // The parser marks only non-negative integers as unsigned, so -1, 7.0 and "7" are all refused.
  if (!id->is_number_unsigned()) return core::fail(type_error(kListRecord, "invalid type for `node_id`"));
  r.node_id = id->get<std::uint64_t>();
  auto address = obj.find("address");
  if (address == obj.end()) return core::fail(type_error(kListRecord, "missing field `address`"));
  if (!address->is_string()) return core::fail(type_error(kListRecord, "invalid type for `address`"));
  r.address = address->get<std::string>();
  r.label = ZARN_TRY(optional_member<std::string>(obj, "label", [](const json& v) { return v.is_string(); }, kListRecord));
  // An empty array stays an empty list, distinct from an absent or null member. One element that
  // is not a string fails the whole record.
  r.sync_paths = ZARN_TRY(optional_member<std::vector<std::string>>(
      obj, "sync_paths",
      [](const json& v) {
        if (!v.is_array()) return false;
        for (const json& e : v)
          if (!e.is_string()) return false;
        return true;
      },
      kListRecord));
  auto number = [](const json& v) { return v.is_number(); };
  r.last_clock_offset_ms = ZARN_TRY(optional_member<double>(obj, "last_clock_offset_ms", number, kListRecord));
  r.last_wire_time_ms = ZARN_TRY(optional_member<double>(obj, "last_wire_time_ms", number, kListRecord));
  r.last_jitter_ms = ZARN_TRY(optional_member<double>(obj, "last_jitter_ms", number, kListRecord));
  r.clock_state_at = ZARN_TRY(optional_member<std::uint64_t>(
      obj, "clock_state_at", [](const json& v) { return v.is_number_unsigned(); }, kListRecord));
  return r;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// members in the stored text.
system::PeerConfig to_stored_peer_config(const PeerConfigRecord& r) {
  ordered_json o;
  o["node_id"] = r.node_id;
  o["address"] = r.address;
  o["label"] = r.label ? ordered_json(*r.label) : ordered_json(nullptr);
  o["sync_paths"] = r.sync_paths ? ordered_json(*r.sync_paths) : ordered_json(nullptr);
  o["last_clock_offset_ms"] = number_or_null(r.last_clock_offset_ms);
  o["last_wire_time_ms"] = number_or_null(r.last_wire_time_ms);
  o["last_jitter_ms"] = number_or_null(r.last_jitter_ms);
  o["clock_state_at"] = r.clock_state_at ? ordered_json(*r.clock_state_at) : ordered_json(nullptr);
  return system::PeerConfig{o.dump()};
}

// Keeps the stored order, on which peer_sync_paths relies when it takes the first record with a
// given id.
core::Result<std::vector<PeerConfigRecord>> load_peer_records(tree::TreeHandle tree) {
  std::vector<system::PeerConfig> stored = ZARN_TRY(system::SystemStore::load_peers(tree));
  std::vector<PeerConfigRecord> out;
  out.reserve(stored.size());
  for (const system::PeerConfig& p : stored) {
    PeerConfigRecord record = ZARN_TRY(parse_peer_config(p));
    out.push_back(std::move(record));
  }
  return out;
}

std::optional<std::vector<std::string>> peer_sync_paths(tree::TreeHandle tree, std::uint64_t node_id) {
  auto peers = load_peer_records(tree);
  if (!peers) return std::nullopt;
  for (const PeerConfigRecord& p : *peers) {
    if (p.node_id == node_id) return p.sync_paths;
  }
  return std::nullopt;
}

core::Result<PeerSyncCursor> parse_sync_cursor(const system::PeerSyncState& stored) {
  json obj = ZARN_TRY(parse_strict(stored.json, kStateRecord));
  if (!obj.is_object()) return core::fail(type_error(kStateRecord, "invalid type: expected struct PeerSyncState"));
  PeerSyncCursor c;
  c.last_synced_root_hash = ZARN_TRY(optional_member<std::string>(
      obj, "last_synced_root_hash", [](const json& v) { return v.is_string(); }, kStateRecord));
  c.last_sync_at = ZARN_TRY(optional_member<std::uint64_t>(
      obj, "last_sync_at", [](const json& v) { return v.is_number_unsigned(); }, kStateRecord));
  c.system_records_digest = ZARN_TRY(optional_member<std::string>(
      obj, "system_records_digest", [](const json& v) { return v.is_string(); }, kStateRecord));
  // Records held inline are read leniently: entries that are not strings are skipped, and a member
  // that is not an object is ignored.
  if (auto it = obj.find("system_records"); it != obj.end() && it->is_object()) {
    for (const auto& [path, chunks] : it->items()) {
      if (chunks.is_string()) c.system_records.emplace(path, chunks.get<std::string>());
    }
  }
  return c;
}

// Leaves system_records out, so a cursor that was read with inline records no longer has them once
// stored in this form. save_sync_cursor puts the set into its own record.
system::PeerSyncState to_stored_sync_cursor(const PeerSyncCursor& c) {
  ordered_json o;
  o["last_synced_root_hash"] = c.last_synced_root_hash ? ordered_json(*c.last_synced_root_hash) : ordered_json(nullptr);
  o["last_sync_at"] = c.last_sync_at ? ordered_json(*c.last_sync_at) : ordered_json(nullptr);
  o["system_records_digest"] =
      c.system_records_digest ? ordered_json(*c.system_records_digest) : ordered_json(nullptr);
  return system::PeerSyncState{o.dump()};
}

// The length prefix separates path from chunks: {"ab": "c"} is hashed as "2:1:abc" and {"a": "bc"}
// as "1:2:abc", while without it both would be "abc". An empty set hashes no bytes but still has a
// digest, which differs from having none.
std::string system_records_digest(const std::map<std::string, std::string>& records) {
  core::Blake3Hasher hasher;
  for (const auto& [path, chunks] : records) {
    // Lengths first: no two sets hash the same bytes.
    hasher.update(std::to_string(path.size()) + ":" + std::to_string(chunks.size()) + ":");
    hasher.update(path);
    hasher.update(chunks);
  }
  return core::to_hex(hasher.finalize());
}

std::string system_records_path(std::uint64_t node_id) {
  return std::string(system::kSyncPeersDir) + "/" + std::to_string(node_id) + ".system-records";
}

core::Result<std::map<std::string, std::string>> load_system_records(tree::TreeHandle tree, std::uint64_t node_id) {
  std::optional<core::Bytes> bytes = ZARN_TRY(system::SystemStore::read_raw(tree, system_records_path(node_id)));
  std::map<std::string, std::string> out;
  if (!bytes) return out;
  json obj = json::parse(bytes->begin(), bytes->end(), nullptr, false);
  // A failed parse gives a discarded value, which is not an object either, so this one check
  // covers both bad text and a wrong type.
  if (!obj.is_object()) return core::fail(type_error("the system records of a sync cursor", "invalid JSON"));
  for (auto& [path, chunks] : obj.items()) {
    // The string is moved out of the parsed document, which is not used afterwards; this spares a
    // copy of each entry of a large set.
    if (chunks.is_string()) out.emplace(path, std::move(chunks.get_ref<std::string&>()));
  }
  return out;
}

// With with_system_records false, system_records may be empty although a set is stored. Such a
// cursor must not go to save_sync_cursor as it is: the digest would be that of an empty set, and
// the stored records would be replaced by it.
core::Result<std::optional<PeerSyncCursor>> load_sync_cursor(tree::TreeHandle tree, std::uint64_t node_id,
                                                             bool with_system_records) {
  std::optional<system::PeerSyncState> stored = ZARN_TRY(system::SystemStore::load_sync_state(tree, node_id));
  if (!stored) return std::optional<PeerSyncCursor>{};
  PeerSyncCursor cursor = ZARN_TRY(parse_sync_cursor(*stored));
  // A cursor with its records inline is of an older build: they are the set.
  if (with_system_records && cursor.system_records.empty()) {
    cursor.system_records = ZARN_TRY(load_system_records(tree, node_id));
  }
  return std::optional<PeerSyncCursor>(std::move(cursor));
}

// stored_digest must describe the set stored at this moment, since a match skips writing the
// records. The cursor is taken by value because its digest is overwritten here, whatever the
// caller had put there.
core::Status save_sync_cursor(tree::TreeHandle tree, std::uint64_t node_id, PeerSyncCursor cursor,
                              const std::optional<std::string>& stored_digest) {
  const std::string digest = system_records_digest(cursor.system_records);
  return tree::with_group_commit(tree.engine(), [&]() -> core::Status {
    const auto ctx = events::RequestContext::system();
    // An empty stored_digest is unequal to any digest, so the first save writes the records even
    // when the set is empty.
    if (stored_digest != digest) {
      // Keys in byte order, as the map holds them.
      json records = json::object();
      for (const auto& [path, chunks] : cursor.system_records) records[path] = chunks;
      // The replace handler substitutes invalid UTF-8 instead of throwing, as dump does by
      // default.
      const std::string text = records.dump(-1, ' ', false, json::error_handler_t::replace);
      ZARN_TRY(system::SystemStore::write_raw(tree, ctx, system_records_path(node_id), core::as_bytes(text),
                                              system::kJsonContentType));
    }
    // Set only after the records were written or found unchanged. If that write fails, the
    // function returns before storing a cursor whose digest names a set that was not written.
    cursor.system_records_digest = digest;
    ZARN_TRY(system::SystemStore::save_sync_state(tree, ctx, node_id, to_stored_sync_cursor(cursor)));
    return {};
  });
}

}  // namespace zarndb::replication
