#pragma once
// The typed forms of the stored peer records: one peer of the stored list
// (kept by the system store as its JSON text) and the per-peer sync cursor.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/tree/tree_state.h"

namespace zarndb::replication {

struct PeerConfigRecord {
  std::uint64_t node_id = 0;
  std::string address;
  std::optional<std::string> label;
  std::optional<std::vector<std::string>> sync_paths;
  std::optional<double> last_clock_offset_ms;
  std::optional<double> last_wire_time_ms;
  std::optional<double> last_jitter_ms;
  std::optional<std::uint64_t> clock_state_at;
  friend bool operator==(const PeerConfigRecord&, const PeerConfigRecord&) = default;
};

// JsonParseError naming "struct PeerConfigList" when a member is missing,
// mistyped or given twice.
[[nodiscard]] core::Result<PeerConfigRecord> parse_peer_config(const system::PeerConfig& stored);
// All eight members, absent (and non-finite) values as null.
system::PeerConfig to_stored_peer_config(const PeerConfigRecord& record);
// The whole stored list, typed; one bad member fails it.
[[nodiscard]] core::Result<std::vector<PeerConfigRecord>> load_peer_records(tree::TreeHandle tree);
// The stored `sync_paths` of the first record with that node id; nullopt when
// the list cannot be read, holds no such peer or the peer has no filter.
std::optional<std::vector<std::string>> peer_sync_paths(tree::TreeHandle tree, std::uint64_t node_id);

// The cursor of one peer. `system_records` is what the peer last sent of
// its system records (path -> the chunk keys in hex, joined by ","), so that
// an unchanged record is not applied again and a vanished one is deleted.
// The set lives in a record of its own beside the cursor (it is large: one
// line per user and group) and is rewritten only when it changes; the cursor
// carries its digest, so that a pull that receives the same set again reads
// nothing more than the cursor and writes a few bytes.
struct PeerSyncCursor {
  std::optional<std::string> last_synced_root_hash;
  std::optional<std::uint64_t> last_sync_at;
  std::map<std::string, std::string> system_records;
  std::optional<std::string> system_records_digest;  // of the stored set (system_records_digest)
  friend bool operator==(const PeerSyncCursor&, const PeerSyncCursor&) = default;
};

// Hex BLAKE3 over the records in path order.
std::string system_records_digest(const std::map<std::string, std::string>& records);
// The record that holds a cursor's system records.
std::string system_records_path(std::uint64_t node_id);

// Root, time and digest (and the records, of a cursor stored before they had
// a record of their own).
[[nodiscard]] core::Result<PeerSyncCursor> parse_sync_cursor(const system::PeerSyncState& stored);
// Root, time and digest as they stand (the records go to system_records_path).
system::PeerSyncState to_stored_sync_cursor(const PeerSyncCursor& cursor);
// nullopt when none is stored. The system records are read only when
// `with_system_records` (a stored set that cannot be read is an error).
[[nodiscard]] core::Result<std::optional<PeerSyncCursor>> load_sync_cursor(tree::TreeHandle tree,
                                                                           std::uint64_t node_id,
                                                                           bool with_system_records = true);
// The stored system records of a cursor (empty when none are stored).
[[nodiscard]] core::Result<std::map<std::string, std::string>> load_system_records(tree::TreeHandle tree,
                                                                                    std::uint64_t node_id);
// Writes the cursor as the user "system" without events, its digest taken
// from `cursor.system_records`, and the records themselves unless
// `stored_digest` (the digest of the set stored now) says they are stored
// already. Both writes share one flush.
[[nodiscard]] core::Status save_sync_cursor(tree::TreeHandle tree, std::uint64_t node_id, PeerSyncCursor cursor,
                                            const std::optional<std::string>& stored_digest);

}  // namespace zarndb::replication
