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
struct PeerSyncCursor {
  std::optional<std::string> last_synced_root_hash;
  std::optional<std::uint64_t> last_sync_at;
  std::map<std::string, std::string> system_records;
  friend bool operator==(const PeerSyncCursor&, const PeerSyncCursor&) = default;
};

[[nodiscard]] core::Result<PeerSyncCursor> parse_sync_cursor(const system::PeerSyncState& stored);
system::PeerSyncState to_stored_sync_cursor(const PeerSyncCursor& cursor);
// nullopt when none is stored.
[[nodiscard]] core::Result<std::optional<PeerSyncCursor>> load_sync_cursor(tree::TreeHandle tree,
                                                                           std::uint64_t node_id);

}  // namespace zarndb::replication
