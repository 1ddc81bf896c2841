#pragma once
// GcTracker: the engine's record of what garbage collection must not remove
// while it runs, and of the write transactions open while it starts.
//
// While tracking is on, the engine records every key it writes before its
// writer lock is released, and every key an existence check finds present: a
// writer that skips storing what exists (deduplicated chunks, listings) makes
// the existing entry one of its own. Transactions are counted per tracking
// epoch, so that the collector can wait for those that began before it
// switched tracking on (their existence checks were made before anything was
// recorded).
//
// One per engine, thread-safe. Its two mutexes are the innermost locks of the
// engine: each is taken with nothing of the tracker held, and no other lock is
// taken while one is.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_set>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/thread_annotations.h"
#include "zarndb-lib/engine/storage/entry_batch.h"

namespace zarndb::storage {

// Seeded hash of byte strings for the engine's in-memory sets; the seed is
// random per engine so that their layout cannot be steered from outside.
struct SeededBytesHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const core::Bytes& b) const noexcept;
};
using KeySet = std::unordered_set<core::Bytes, SeededBytesHash>;

class GcTracker {
 public:
  explicit GcTracker(std::uint64_t seed) : seed_(seed) {}
  GcTracker(const GcTracker&) = delete;
  GcTracker& operator=(const GcTracker&) = delete;

  // --- tracking ---
  void begin();      // present and empty; transactions begun from now on are of the new epoch
  KeySet drain();    // the keys since begin / last drain; tracking stays on
  void end();        // absent
  bool is_tracked(core::ByteView key) const;
  // Written keys (the caller holds the engine's writer lock) and keys found by
  // a lookup. One atomic load while tracking is off (every lookup pays it).
  void record(core::ByteView key) const {
    if (on_.load(std::memory_order_acquire)) record_tracked(key);
  }
  void record(const std::vector<BatchEntry>& entries) const {
    if (on_.load(std::memory_order_acquire)) record_tracked(entries);
  }
  // Runs `visit` with the recorded set (null while tracking is off) under the
  // tracker's lock: `visit` must not call back into the tracker.
  void visit_tracked(const std::function<void(const KeySet*)>& visit) const;

  // --- transactions ---
  // Outermost transaction of this thread on this tracker begins / ends;
  // inner ones only count depth. An end on another thread than its begin is
  // taken as the end of the oldest open transaction, so that a collection
  // never waits for it forever.
  void transaction_began();
  void transaction_ended();
  // Waits until every outermost transaction begun before the last begin()
  // has ended (the calling thread's own excepted).
  void wait_for_transactions_before_tracking() const;
  // Callers of that wait now blocked in it: once one counts here it stays
  // until the last older transaction ends (tests).
  std::size_t blocked_waiters() const;

 private:
  void record_tracked(core::ByteView key) const;
  void record_tracked(const std::vector<BatchEntry>& entries) const;

  const std::uint64_t seed_;

  mutable core::Mutex keys_mu_;
  mutable std::optional<KeySet> keys_ GUARDED_BY(keys_mu_);  // absent unless GC tracks
  // Mirrors keys_.has_value(), so lookups skip the mutex while no GC runs.
  std::atomic<bool> on_{false};

  // Outermost transactions open now, by the tracking epoch they began in.
  mutable core::Mutex tx_mu_;
  mutable std::condition_variable_any tx_cv_;
  std::uint64_t epoch_ GUARDED_BY(tx_mu_) = 0;
  std::map<std::uint64_t, std::uint64_t> open_ GUARDED_BY(tx_mu_);
  mutable std::size_t blocked_waiters_ GUARDED_BY(tx_mu_) = 0;
};

}  // namespace zarndb::storage
