#pragma once
// The versions pulls wrote that a conflict check could still mistake for
// local writes: a file applied from one peer is newer than another peer's
// cursor, and without this note the next pull from that peer would record it
// as the loser of a conflict, replacing the record that names a real local
// write of the path. Kept node-local, beside the cursors, so a restart keeps it.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/tree/tree_state.h"

namespace zarndb::replication {

// "/.zarndb-system/sync-peers/pulled-versions"
std::string pulled_versions_path();

class PulledVersions {
 public:
  // True when a pull wrote exactly these chunks at `path` and the note is kept.
  [[nodiscard]] core::Result<bool> wrote(tree::TreeHandle tree, const std::string& path,
                                         const std::vector<core::Bytes>& chunk_hashes);
  // A pull wrote these chunks at `path` before `at_ms`.
  [[nodiscard]] core::Status note(tree::TreeHandle tree, const std::string& path,
                                  const std::vector<core::Bytes>& chunk_hashes, std::uint64_t at_ms);
  // Forgets the notes no cursor can mistake any more (noted at or before
  // `oldest_cursor_ms`, the oldest last pull of any peer) and stores the rest
  // when they changed.
  [[nodiscard]] core::Status settle(tree::TreeHandle tree, std::uint64_t oldest_cursor_ms);

 private:
  struct Noted {
    core::Hash chunks;
    std::uint64_t at_ms = 0;
  };
  core::Status load_locked(tree::TreeHandle tree);

  std::mutex mu_;
  bool loaded_ = false;
  bool changed_ = false;
  bool stored_any_ = false;  // the stored record holds notes
  std::unordered_map<std::string, Noted> notes_;
};

}  // namespace zarndb::replication
