/*
 * Keeps each void in two maps, by offset and by size, with a running byte total, and each change
 * must update all three. An ordered lookup in the size map finds the best fit. A resizing insert,
 * erase and extract_range read the old size from the offset map first, because that size is the
 * key under which remove_from_size finds the offset.
 */
#include "zarndb-lib/engine/storage/void_manager.h"

#include "zarndb-lib/engine/storage/entry_header.h"

namespace zarndb::storage {

VoidManager::VoidManager(std::uint16_t hash_algorithm) : min_void_size_(entry_header_size(hash_algorithm)) {
  // With a minimum of 0, take_best_fit would register even a one-byte remainder.
  if (min_void_size_ == 0) min_void_size_ = entry_header_size(kBlake3HashAlgorithm);
}

void VoidManager::remove_from_size(std::uint32_t size, std::uint64_t offset) {
  auto it = by_size_.find(size);
  if (it == by_size_.end()) return;
  it->second.erase(offset);
  if (it->second.empty()) by_size_.erase(it);
}

void VoidManager::insert(std::uint64_t offset, std::uint32_t size) {
  if (size == 0) return;
  auto [it, inserted] = by_offset_.try_emplace(offset, size);
  if (!inserted) {
    if (it->second == size) return;
    remove_from_size(it->second, offset);
    total_bytes_ -= it->second;
    it->second = size;
  }
  total_bytes_ += size;
  by_size_[size].insert(offset);
}

std::optional<FreeRange> VoidManager::take_best_fit(std::uint32_t needed) {
  auto it = by_size_.lower_bound(needed);
  // Sets are never left empty, so the first size found has an offset.
  if (it == by_size_.end()) return std::nullopt;
  const std::uint32_t size = it->first;
  const std::uint64_t offset = *it->second.begin();
  it->second.erase(it->second.begin());
  if (it->second.empty()) by_size_.erase(it);
  by_offset_.erase(offset);
  total_bytes_ -= size;
  const std::uint32_t rest = size - needed;
  // With a minimum of 50, taking 220 bytes from a 300-byte void at 1000 registers 80 bytes at
  // 1220. Taking 280 leaves 20, which drop out of the maps and the total, though the returned size
  // is still 300.
  if (rest >= min_void_size_) insert(offset + needed, rest);
  return FreeRange{offset, size};
}

bool VoidManager::erase(std::uint64_t offset) {
  auto it = by_offset_.find(offset);
  if (it == by_offset_.end()) return false;
  remove_from_size(it->second, offset);
  total_bytes_ -= it->second;
  by_offset_.erase(it);
  return true;
}

std::vector<FreeRange> VoidManager::extract_range(std::uint64_t begin, std::uint64_t end) {
  std::vector<FreeRange> out;
  auto it = by_offset_.lower_bound(begin);
  while (it != by_offset_.end() && it->first < end) {
    out.emplace_back(it->first, it->second);
    remove_from_size(it->second, it->first);
    total_bytes_ -= it->second;
    it = by_offset_.erase(it);
  }
  return out;
}

void VoidManager::clear() {
  by_offset_.clear();
  by_size_.clear();
  total_bytes_ = 0;
}

std::uint64_t VoidManager::total_bytes() const { return total_bytes_; }

std::vector<FreeRange> VoidManager::list() const { return {by_offset_.begin(), by_offset_.end()}; }

}  // namespace zarndb::storage
