#pragma once
// Conflict records: one JSON file per path at which a pull replaced a local
// version that changed after the last pull from that peer, at
// "/.zarndb-conflicts" + path + "/.meta". The record names the winning
// (pulled) and the losing (local) version by the key of its file record.
// Records are node-local: they never travel to peers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/tree/tree_state.h"

namespace zarndb::replication {

inline constexpr std::string_view kConflictRecordName = ".meta";

struct ConflictSide {
  std::optional<std::string> hash;  // hex key of the version's file record; none for a deletion
  std::uint64_t node_id = 0;
};

// "/.zarndb-conflicts" + path + "/.meta".
std::string conflict_record_path(std::string_view path);

// Writes (or replaces) the record of `path` as the user "system", without events.
[[nodiscard]] core::Status write_conflict_record(tree::TreeHandle tree, std::string_view path,
                                                 const ConflictSide& winner, const ConflictSide& loser,
                                                 std::uint64_t detected_at_ms);

// Each readable record as its JSON text, in listing order, an object record
// with its conflict path as "path"; unreadable or malformed ones are left out.
// No conflicts directory: an empty list.
[[nodiscard]] core::Result<std::vector<std::string>> list_conflicts(tree::TreeHandle tree);
// The record's JSON text; nullopt when none. JsonParseError when it is not JSON.
[[nodiscard]] core::Result<std::optional<std::string>> get_conflict(tree::TreeHandle tree, std::string_view path);
// NotFound "No conflict found for path: {path}" when there is none; a failed
// deletion of the record is returned.
[[nodiscard]] core::Status dismiss_conflict(tree::TreeHandle tree, const events::RequestContext& ctx,
                                            std::string_view path);
struct ResolveResult {
  bool resolved = true;
  std::string gone;  // not resolved: what of the picked version is no longer stored
};
// Writes the picked ("winner" or "loser") version back to the path, then
// removes the record. A picked version whose record or one of whose chunks
// is gone writes nothing and keeps the record (`resolved` false). A failed
// deletion of the record is returned.
[[nodiscard]] core::Result<ResolveResult> resolve_conflict(tree::TreeHandle tree, const events::RequestContext& ctx,
                                                           std::string_view path, std::string_view pick);

}  // namespace zarndb::replication
