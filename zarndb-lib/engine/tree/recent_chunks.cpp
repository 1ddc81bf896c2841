/*
 * Keeps a bounded memory of chunk writes under one mutex: a map holds the newest note of a key,
 * and a queue of notes in order decides what is forgotten.
 */
#include "zarndb-lib/engine/tree/recent_chunks.h"

#include <utility>

namespace zarndb::tree {

void RecentChunks::remember(core::ByteView key, std::uint64_t offset, std::uint64_t content_length) {
  std::string k(reinterpret_cast<const char*>(key.data()), key.size());
  core::MutexLock lock(mu_);
  const std::uint64_t serial = next_serial_++;
  noted_[k] = Noted{offset, content_length, serial};
  order_.emplace_back(std::move(k), serial);
  // The bound counts notes, not distinct keys: a key noted with serials 0 and 1 takes two places,
  // and dropping 0 leaves the map's note 1.
  while (order_.size() > kKept) {
    auto& [old, old_serial] = order_.front();
    // A key noted again since keeps its newer note.
    if (auto it = noted_.find(old); it != noted_.end() && it->second.serial == old_serial) noted_.erase(it);
    // Popped last, because old and old_serial refer into the front pair.
    order_.pop_front();
  }
}

std::optional<std::uint64_t> RecentChunks::length_at(core::ByteView key, std::uint64_t offset) const {
  const std::string k(reinterpret_cast<const char*>(key.data()), key.size());
  core::MutexLock lock(mu_);
  auto it = noted_.find(k);
  if (it == noted_.end() || it->second.offset != offset) return std::nullopt;
  return it->second.content_length;
}

}  // namespace zarndb::tree
