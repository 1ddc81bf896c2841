#pragma once
// The answering side of a pull: what changed between a version the caller
// names and HEAD (the diff), and the bytes of chunks by hash. Both build the
// whole reply in memory as JSON text; what a caller may see depends on its
// kind (a peer sees system records, root all user data, a user what it may
// read). Synchronous; run on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/engine/system/key_rule.h"

namespace zarndb::database {
class Database;
}

namespace zarndb::replication {

inline constexpr std::size_t kMaxPathFilters = 100;
inline constexpr std::size_t kMaxChunkHashes = 10000;
inline constexpr std::uint64_t kChunksReplyLimit = 536870912;  // estimated bytes
inline constexpr std::string_view kConflictsRoot = "/.zarndb-conflicts";

enum class SyncCallerKind { Peer, Root, User };

struct SyncCaller {
  SyncCallerKind kind = SyncCallerKind::User;
  std::vector<system::KeyRule> rules;  // the API key's, in stored order (users only)
};

// Whether a user caller may read a normalised path; errors count as no.
using ReadPermitted = std::function<bool(std::string_view path)>;

struct SyncDiffQuery {
  std::optional<std::string> since_root_hash;
  std::optional<std::vector<std::string>> paths;
  std::optional<std::uint64_t> node_id;  // the caller's, when it gave one
};

// Status and JSON body of a reply (error bodies are {"error": ...}).
struct SyncReply {
  int status = 200;
  std::string body;
};

// Paths that describe this node alone and never travel: the cluster's own
// records, the sync cursors, the join audit, the pins of pulled roots, the
// conflict records, and index data (each node indexes the files it holds;
// a pulled index configuration reindexes there).
bool is_node_local_path(std::string_view path);

// The system records a peer receives whole with every diff: those the
// versions layer names and the API keys (so revocations replicate).
std::vector<std::string_view> peer_system_record_directories();

// Remembers, per caller node, the roots a diff was asked from and answered
// with, so garbage collection keeps what a puller's cursor names.
using RootPinFn = std::function<void(std::uint64_t node_id, std::string_view since_hex, std::string_view root_hex)>;

// A RootPinFn that keeps the two roots of the caller's latest diff in a pin
// record of the served database (see versions::kSyncPinsDir).
RootPinFn pin_roots_in(const database::Database& db);

// The diff reply. An unknown since_root_hash is 409: an empty base would
// silently drop the deletions the caller has not seen.
SyncReply sync_diff(const database::Database& db, const SyncCaller& caller, const SyncDiffQuery& query,
                    const ReadPermitted& readable, const RootPinFn& pin = {});

// The chunks reply (or the 413 oversize reply past `limit`). A user caller
// gets only chunks of HEAD files it may read; system chunks go to peers only.
SyncReply sync_chunks(const database::Database& db, const SyncCaller& caller, const std::vector<std::string>& hashes,
                      const ReadPermitted& readable, std::uint64_t limit = kChunksReplyLimit);

}  // namespace zarndb::replication
