#pragma once
// The directory hard-link cache: listing content key -> listing bytes. Content
// keys never change meaning, so nothing is ever stale; the cache is bounded by
// bytes and drops the least recently used listings first. Sharded by key so
// that concurrent readers rarely meet on one mutex.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/thread_annotations.h"

namespace zarndb::tree {

struct DirCacheViewHash {
  std::uint64_t seed = 0;
  std::size_t operator()(core::ByteView v) const noexcept;
};
struct DirCacheViewEq {
  bool operator()(core::ByteView a, core::ByteView b) const noexcept;
};

class DirCache {
 public:
  static constexpr std::size_t kDefaultBudgetBytes = 64u << 20;

  explicit DirCache(std::uint64_t seed, std::size_t budget_bytes = kDefaultBudgetBytes);

  void insert(core::ByteView key, core::ByteView value);
  std::optional<core::Bytes> lookup(core::ByteView key);
  void clear();
  // Bytes held (keys and values), for tests and statistics.
  std::size_t bytes() const;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    using Item = std::pair<core::Bytes, core::Bytes>;
    mutable core::Mutex mu;
    std::list<Item> lru GUARDED_BY(mu);  // front = most recent
    // Views into the keys held by `lru`.
    std::unordered_map<core::ByteView, std::list<Item>::iterator, DirCacheViewHash, DirCacheViewEq> index
        GUARDED_BY(mu);
    std::size_t bytes GUARDED_BY(mu) = 0;
  };
  Shard& shard_for(core::ByteView key);

  std::uint64_t seed_;
  std::size_t shard_budget_;
  std::array<Shard, kShards> shards_;
};

}  // namespace zarndb::tree
