#include "zarndb-lib/engine/storage/gc_tracker.h"

#include <algorithm>
#include <cstring>

namespace zarndb::storage {

namespace {

std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ull;
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ull;
  x ^= x >> 32;
  return x;
}

core::Bytes copy_of(core::ByteView b) { return core::Bytes(b.begin(), b.end()); }

// Transactions this thread has open, per tracker: only the outermost of a
// thread counts for the collector's wait.
struct ThreadTransaction {
  const GcTracker* tracker;
  std::uint32_t depth;
  std::uint64_t epoch;
};
thread_local std::vector<ThreadTransaction> t_transactions;

ThreadTransaction* thread_transaction(const GcTracker* tracker) {
  for (ThreadTransaction& t : t_transactions) {
    if (t.tracker == tracker) return &t;
  }
  return nullptr;
}

}  // namespace

std::size_t SeededBytesHash::operator()(const core::Bytes& b) const noexcept {
  std::uint64_t h = seed ^ (b.size() * 0x9E3779B97F4A7C15ull);
  const std::uint8_t* p = b.data();
  std::size_t n = b.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = mix64(h ^ w);
  }
  std::uint64_t tail = 0;
  for (std::size_t k = 0; i < n; ++i, ++k) tail |= std::uint64_t(p[i]) << (8 * k);
  return static_cast<std::size_t>(mix64(h ^ tail));
}

// --- tracking ---

void GcTracker::begin() {
  {
    // Transactions that begin from now on make their checks while keys are
    // recorded; the ones open now are waited for before the sweep.
    core::MutexLock tx_lock(tx_mu_);
    ++epoch_;
  }
  core::MutexLock lock(keys_mu_);
  if (keys_) keys_->clear();
  else keys_.emplace(0, SeededBytesHash{seed_});
  on_.store(true, std::memory_order_release);
}

KeySet GcTracker::drain() {
  core::MutexLock lock(keys_mu_);
  KeySet drained(0, SeededBytesHash{seed_});
  if (keys_) std::swap(drained, *keys_);
  return drained;
}

void GcTracker::end() {
  core::MutexLock lock(keys_mu_);
  keys_.reset();
  on_.store(false, std::memory_order_release);
}

bool GcTracker::is_tracked(core::ByteView key) const {
  if (!on_.load(std::memory_order_acquire)) return false;
  core::MutexLock lock(keys_mu_);
  return keys_ && keys_->contains(copy_of(key));
}

void GcTracker::record_tracked(core::ByteView key) const {
  core::MutexLock lock(keys_mu_);
  if (keys_) keys_->insert(copy_of(key));
}

void GcTracker::record_tracked(const std::vector<BatchEntry>& entries) const {
  core::MutexLock lock(keys_mu_);
  if (!keys_) return;
  for (const BatchEntry& e : entries) keys_->insert(e.key);
}

void GcTracker::visit_tracked(const std::function<void(const KeySet*)>& visit) const {
  core::MutexLock lock(keys_mu_);
  visit(keys_ ? &*keys_ : nullptr);
}

// --- transactions ---

void GcTracker::transaction_began() {
  if (ThreadTransaction* t = thread_transaction(this)) {
    ++t->depth;
    return;
  }
  core::MutexLock tx_lock(tx_mu_);
  ++open_[epoch_];
  t_transactions.push_back(ThreadTransaction{this, 1, epoch_});
}

void GcTracker::transaction_ended() {
  ThreadTransaction* t = thread_transaction(this);
  if (t && --t->depth == 0) {
    const std::uint64_t epoch = t->epoch;
    std::erase_if(t_transactions, [this](const ThreadTransaction& x) { return x.tracker == this; });
    {
      core::MutexLock tx_lock(tx_mu_);
      auto it = open_.find(epoch);
      if (it != open_.end() && --it->second == 0) open_.erase(it);
    }
    tx_cv_.notify_all();
  } else if (!t) {
    // Ended on another thread than it began: the oldest open one is taken to
    // have ended, so that a collection never waits for it forever.
    {
      core::MutexLock tx_lock(tx_mu_);
      if (auto it = open_.begin(); it != open_.end() && --it->second == 0) open_.erase(it);
    }
    tx_cv_.notify_all();
  }
}

void GcTracker::wait_for_transactions_before_tracking() const {
  core::MutexLock tx_lock(tx_mu_);
  const std::uint64_t epoch = epoch_;
  // The caller's own open transaction cannot end while it waits here.
  std::optional<std::uint64_t> own;
  if (const ThreadTransaction* t = thread_transaction(this)) own = t->epoch;
  auto older_open = [&]() REQUIRES(tx_mu_) {
    for (const auto& [e, count] : open_) {
      if (e >= epoch) break;
      if (count > (own && *own == e ? 1u : 0u)) return true;
    }
    return false;
  };
  if (!older_open()) return;
  ++blocked_waiters_;
  while (older_open()) tx_cv_.wait(tx_lock);
  --blocked_waiters_;
}

std::size_t GcTracker::blocked_waiters() const {
  core::MutexLock tx_lock(tx_mu_);
  return blocked_waiters_;
}

}  // namespace zarndb::storage
