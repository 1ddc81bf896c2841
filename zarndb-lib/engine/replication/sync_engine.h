#pragma once
// SyncEngine: pulls one peer's changes into this node. A pull asks the peer
// for its diff since the cursor (the peer's root of the last pull that
// applied whole), fetches the chunks this node lacks, applies the changes as
// the user "system" and only then moves the cursor. At most one pull per
// peer runs at a time, whoever starts it (the trigger route, the sync loop).
//
// Thread-safe. The network and engine work of a pull runs on the waiting
// pool; the asynchronous entry points only wait for it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zarndb-lib/engine/replication/peer_registry.h"
#include "zarndb-lib/http/message.h"

namespace zarndb::database {
class Database;
}
namespace zarndb::auth {
class JwtManager;
}

namespace zarndb::replication {

class PulledVersions;

inline constexpr std::string_view kSyncEngineLogTarget = "zarndb::engine::sync_engine";

struct SyncOptions {
  // Plain http goes to loopback peers only unless this is set.
  bool allow_plain_http = false;
  // Verifies https peers against this CA file instead of the system store.
  std::optional<std::string> ca_file;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds exchange_timeout{120000};
  // One chunk request asks for at most this many hashes and this many
  // estimated reply bytes. Replies are held whole, a few at a time (some
  // fetched ahead of the one being stored), so the byte budget bounds what a
  // pull holds beyond its lists.
  std::size_t max_hashes_per_request = 10000;
  std::uint64_t max_request_bytes = std::uint64_t{16} << 20;
  // Runs once a pull's changes are applied, before its cursor moves (tests
  // land a local write there).
  std::function<void()> on_applied;
  // Runs after a pull commits its user files, before it notes them as its
  // own (tests race a second pull there).
  std::function<void()> on_files_committed;
};

struct SyncResult {
  bool changes_applied = false;
  std::uint64_t operations_applied = 0;
  std::uint64_t conflicts_detected = 0;
  friend bool operator==(const SyncResult&, const SyncResult&) = default;
};
using SyncOutcome = std::expected<SyncResult, std::string>;
using PeerOutcomes = std::vector<std::pair<std::uint64_t, SyncOutcome>>;

// What a pull changed, for the layers that cache or index what it wrote.
struct AppliedChanges {
  std::vector<std::string> written;  // user files written
  std::vector<std::string> deleted;  // user files deleted
  bool system_records = false;       // some system record was written or deleted
};
using AfterApplyFn = std::function<void(const AppliedChanges&)>;

class SyncEngine {
 public:
  SyncEngine(std::shared_ptr<database::Database> database, std::shared_ptr<PeerManager> peers,
             SyncOptions options = {});
  ~SyncEngine();
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // Both are set once, before the engine is shared.
  void set_jwt_manager(std::shared_ptr<const auth::JwtManager> jwt) { jwt_ = std::move(jwt); }
  void set_after_apply(AfterApplyFn fn) { after_apply_ = std::move(fn); }

  const std::shared_ptr<PeerManager>& peer_manager() const { return peers_; }
  const SyncOptions& options() const { return options_; }

  // One guarded pull: "Peer {} not found", "Peer {} is not Active (state: {})"
  // and "Sync already in progress with peer {}" come before any request.
  http::Task<SyncOutcome> sync_peer(std::uint64_t node_id);
  // sync_peer of every peer Active in a fresh snapshot, all at once; the
  // outcomes in snapshot order.
  http::Task<PeerOutcomes> sync_all_peers();

  // The same, on the calling thread (which may block). A pull whose `stop`
  // is requested ends at its next request or before it applies anything,
  // with its cursor where it was.
  SyncOutcome sync_peer_blocking(std::uint64_t node_id, std::stop_token stop = {});
  PeerOutcomes sync_all_peers_blocking();

  // The pull itself, without the slot.
  SyncOutcome sync_with_peer(const PeerConnection& peer, std::stop_token stop = {});
  // A peer token valid for 300 s; nullopt without a signer or when signing fails.
  std::optional<std::string> mint_sync_token() const;

 private:
  class Slot;

  std::shared_ptr<database::Database> database_;
  std::shared_ptr<PeerManager> peers_;
  SyncOptions options_;
  std::shared_ptr<const auth::JwtManager> jwt_;
  AfterApplyFn after_apply_;
  std::mutex locks_mu_;  // held only to check, insert or remove one id
  std::unordered_set<std::uint64_t> sync_locks_;
  std::unique_ptr<PulledVersions> pulled_;  // shared by the pulls of every peer
};

// "Sync already in progress with peer {}": the failure of a pull whose slot
// another pull holds.
std::string slot_taken_message(std::uint64_t node_id);

// The trigger reply's per-peer objects, keys in byte order.
std::string sync_result_to_json(const PeerOutcomes& outcomes);

}  // namespace zarndb::replication
