#pragma once
// The versions and deletions pulls made that a conflict check could still
// mistake for local changes. A cursor's time is taken before its pull reads
// the peer's diff (a local write landing while the pull runs is newer than
// it), so everything the pull itself writes or deletes is newer than it too.
// A pulled version is no local write for any peer's next pull (else it would
// be recorded as the loser of a conflict, replacing the record that names a
// real local write). A pulled deletion is no local deletion for the next
// pull from the peer it came from, which may bring the path back; for other
// peers it stands as this node's, so that their older copies do not bring
// back what was deleted. Kept node-local, beside the cursors, so a restart
// keeps them; a note goes once every peer's cursor postdates it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/tree/file_record.h"
#include "zarndb-lib/engine/tree/tree_state.h"

namespace zarndb::replication {

// "/.zarndb-system/sync-peers/pulled-versions"
std::string pulled_versions_path();

class PulledVersions {
 public:
  // True when `local`, the version at `path`, is one a pull wrote: its
  // chunks, stamped while that pull committed.
  [[nodiscard]] core::Result<bool> wrote(tree::TreeHandle tree, const std::string& path,
                                         const tree::FileRecord& local);
  // True when the deletion of `path` stamped `deleted_at` is one a pull from
  // `peer` made.
  [[nodiscard]] core::Result<bool> deleted(tree::TreeHandle tree, const std::string& path, std::uint64_t deleted_at,
                                           std::uint64_t peer);
  // A pull wrote these chunks at `path`, stamped between the two times.
  [[nodiscard]] core::Status note_written(tree::TreeHandle tree, const std::string& path,
                                          const std::vector<core::Bytes>& chunk_hashes, std::uint64_t from_ms,
                                          std::uint64_t to_ms);
  // A pull from `peer` deleted `path`, stamped between the two times.
  [[nodiscard]] core::Status note_deleted(tree::TreeHandle tree, const std::string& path, std::uint64_t peer,
                                          std::uint64_t from_ms, std::uint64_t to_ms);
  // Forgets the notes no cursor can mistake any more (made at or before
  // `oldest_cursor_ms`, the oldest cursor time of any peer) and stores the
  // rest when they changed: nothing is written while nothing is kept.
  [[nodiscard]] core::Status settle(tree::TreeHandle tree, std::uint64_t oldest_cursor_ms);
  // The batch holding the last settle's write failed: the next settle stores
  // the notes again.
  void unstored();
  // Held while a pull reads local versions, commits and notes what it wrote:
  // pulls from two peers applying at once would otherwise let one take the
  // other's just committed, not yet noted version for a local write, and
  // replace the conflict record that names the real one.
  [[nodiscard]] std::unique_lock<std::mutex> apply_alone() { return std::unique_lock(applying_); }

 private:
  struct Noted {
    std::optional<core::Hash> chunks;  // none: the pull deleted the path
    std::uint64_t from_ms = 0;
    std::uint64_t to_ms = 0;
    std::uint64_t peer = 0;  // of a deletion
  };
  core::Status load_locked(tree::TreeHandle tree);
  void note_locked(const std::string& path, Noted n);

  std::mutex mu_;
  std::mutex applying_;
  bool loaded_ = false;
  bool changed_ = false;
  bool stored_any_ = false;  // the stored record holds notes
  std::unordered_map<std::string, Noted> notes_;
};

}  // namespace zarndb::replication
