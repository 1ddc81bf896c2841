#pragma once
// GroupCommit: the scope in which a thread's HEAD moves wait for durability
// together, after the thread has let its locks go.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/kv/kv_entry.h"

namespace zarndb::storage {

class StorageEngine;

// Group commit on the calling thread. While one is open, writes of this engine
// that move HEAD (store_batch_with_head, set_head_hash) return as soon as the
// change is staged in memory instead of waiting for it to be durable; finish()
// waits until a header write carrying every one of them (after the log bytes
// written before it) is durable, and returns the flush's error when that
// failed. Tree writers open one before the tree-writer mutex and finish it
// after letting the mutex go, so the writers queued behind them join the same
// flush. Scopes nest per thread: an inner one leaves the waiting to the
// outermost, and writes of another engine than the outermost's wait at once.
class GroupCommit {
 public:
  explicit GroupCommit(StorageEngine& engine);
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;
  [[nodiscard]] core::Status finish();

  // The index entries the outermost scope's writes changed: each key with the
  // location it had before the first change (none: absent) and the latest.
  struct Change {
    core::Bytes key;
    std::optional<kv::KvLocation> before;
    kv::KvLocation after;
  };
  const std::vector<Change>& changes() const { return changes_; }
  bool outermost() const { return outer_ == nullptr; }

  // One thread writing for several writers (tree writes made together under
  // one tree-writer lock): while an Acting lives, this thread's index changes
  // and tickets of `scope`'s engine go to `scope` instead of its own.
  class Acting {
   public:
    explicit Acting(GroupCommit* scope);
    ~Acting();
    Acting(const Acting&) = delete;
    Acting& operator=(const Acting&) = delete;

   private:
    GroupCommit* saved_;
  };
  // This thread's outermost open scope of `engine`, or nullptr.
  static GroupCommit* current(const StorageEngine& engine);
  // Whether this thread is inside a write transaction of any engine.
  static bool in_operation();
  // Settles the HEAD moves this thread made in its operation now, as the end
  // of its outermost transaction would: a header written from here on names
  // them. Returns the ticket of that header write (0: nothing to settle).
  // Only for the last HEAD move of an operation.
  static std::uint64_t settle_heads(StorageEngine& engine);
  // Makes the wait at finish() cover `ticket` too.
  void join(std::uint64_t ticket) { ticket_ = std::max(ticket_, ticket); }

 private:
  void note_change(core::ByteView key, const std::optional<kv::KvLocation>& before, const kv::KvLocation& after);

  StorageEngine* engine_;
  GroupCommit* outer_;
  std::vector<Change> changes_;
  std::unordered_map<std::string, std::size_t> change_of_;  // key bytes -> index in changes_
  std::uint64_t ticket_ = 0;
  bool done_ = false;
  friend class StorageEngine;
};

}  // namespace zarndb::storage
