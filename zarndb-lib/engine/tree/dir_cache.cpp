/*
 * Keeps directory listings in memory by key, within a byte budget split evenly over shards. A
 * key's hash picks the shard, whose lock guards an index, a list ordered by last use and a byte
 * count. insert and lookup both move an item to the front, and insert drops items from the back
 * once the shard is over budget.
 */
#include "zarndb-lib/engine/tree/dir_cache.h"

#include <algorithm>
#include <cstring>

#include "zarndb-lib/core/hash.h"

namespace zarndb::tree {

namespace {
// Fixed cost counted per item beyond its bytes (list node, map slot).
constexpr std::size_t kItemOverhead = 96;
}  // namespace

std::size_t DirCacheViewHash::operator()(core::ByteView v) const noexcept {
  // Keys are digests already; mix in the seed so the layout is not steerable.
  std::uint64_t h = seed ^ 0x9e3779b97f4a7c15ull;
  std::uint64_t word = 0;
  // Only the first 8 bytes and the length enter the hash; DirCacheViewEq compares whole keys.
  std::memcpy(&word, v.data(), std::min<std::size_t>(v.size(), 8));
  h ^= word + (h << 6) + (h >> 2) + v.size();
  h *= 0xff51afd7ed558ccdull;
  return static_cast<std::size_t>(h ^ (h >> 33));
}

bool DirCacheViewEq::operator()(core::ByteView a, core::ByteView b) const noexcept {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

DirCache::DirCache(std::uint64_t seed, std::size_t budget_bytes)
    : seed_(seed), shard_budget_(std::max<std::size_t>(budget_bytes / kShards, 1)) {
  for (auto& s : shards_) {
    core::MutexLock lock(s.mu);
    s.index = decltype(s.index)(16, DirCacheViewHash{seed_}, DirCacheViewEq{});
  }
}

DirCache::Shard& DirCache::shard_for(core::ByteView key) {
  // A different seed from the index's, so that keys sharing a shard do not also crowd into the
  // same buckets.
  return shards_[DirCacheViewHash{seed_ + 1}(key) % kShards];
}

void DirCache::insert(core::ByteView key, core::ByteView value) {
  // A 32-byte key with a 1000-byte listing costs 1128.
  const std::size_t cost = key.size() + value.size() + kItemOverhead;
  if (cost > shard_budget_) return;  // would evict everything else for one listing
  Shard& s = shard_for(key);
  core::MutexLock lock(s.mu);
  if (auto it = s.index.find(key); it != s.index.end()) {
    auto item = it->second;
    s.bytes -= item->second.size();
    item->second.assign(value.begin(), value.end());
    s.bytes += item->second.size();
    s.lru.splice(s.lru.begin(), s.lru, item);
  } else {
    s.lru.emplace_front(core::Bytes(key.begin(), key.end()), core::Bytes(value.begin(), value.end()));
    // The view must point at the key inside the list node, as the caller's buffer may not outlive
    // this call.
    s.index.emplace(core::ByteView(s.lru.front().first), s.lru.begin());
    s.bytes += cost;
  }
  // Stops before the item just placed in front, which fits the budget by itself.
  while (s.bytes > shard_budget_ && !s.lru.empty()) {
    auto& last = s.lru.back();
    s.bytes -= last.first.size() + last.second.size() + kItemOverhead;
    // Erased before pop_back, which frees the key bytes this view reads.
    s.index.erase(core::ByteView(last.first));
    s.lru.pop_back();
  }
}

std::optional<core::Bytes> DirCache::lookup(core::ByteView key) {
  Shard& s = shard_for(key);
  core::MutexLock lock(s.mu);
  auto it = s.index.find(key);
  if (it == s.index.end()) return std::nullopt;
  s.lru.splice(s.lru.begin(), s.lru, it->second);
  return it->second->second;
}

void DirCache::clear() {
  for (auto& s : shards_) {
    core::MutexLock lock(s.mu);
    s.index.clear();
    s.lru.clear();
    s.bytes = 0;
  }
}

std::size_t DirCache::bytes() const {
  std::size_t total = 0;
  for (const auto& s : shards_) {
    // Shards are locked one after another, so the total is not a snapshot while others insert.
    core::MutexLock lock(s.mu);
    total += s.bytes;
  }
  return total;
}

}  // namespace zarndb::tree
