#pragma once
// Where the chunks this process uploaded lately were written, with their
// content lengths. The upload route stores a chunk only after checking its
// key against its content; a commit that finds the key's live entry still at
// that offset takes the length from here instead of reading the entry back
// and verifying it (a second pass over every byte it commits).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/thread_annotations.h"

namespace zarndb::tree {

class RecentChunks {
 public:
  // At 256 KiB a chunk, the last 4 GiB uploaded: more than one commit can
  // name (its body limit bounds it to some 15,000 keys).
  static constexpr std::size_t kKept = 16384;

  void remember(core::ByteView key, std::uint64_t offset, std::uint64_t content_length) EXCLUDES(mu_);
  // The content length noted for `key` when its entry was written at `offset`.
  std::optional<std::uint64_t> length_at(core::ByteView key, std::uint64_t offset) const EXCLUDES(mu_);

 private:
  struct Noted {
    std::uint64_t offset = 0;
    std::uint64_t content_length = 0;
    std::uint64_t serial = 0;  // which remember() put it here
  };
  mutable core::Mutex mu_;
  std::unordered_map<std::string, Noted> noted_ GUARDED_BY(mu_);
  std::deque<std::pair<std::string, std::uint64_t>> order_ GUARDED_BY(mu_);  // oldest first, with serials
  std::uint64_t next_serial_ GUARDED_BY(mu_) = 0;
};

}  // namespace zarndb::tree
