#pragma once
// The free ranges (voids) of the entry log, in memory. Answers which void a new
// entry of n bytes should go into; it never touches the disk. Not thread-safe:
// the engine guards it with its void-manager lock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace zarndb::storage {

using FreeRange = std::pair<std::uint64_t, std::uint32_t>;  // (offset, size)

class VoidManager {
 public:
  // hash_algorithm fixes the smallest remainder worth keeping (entry_header_size).
  explicit VoidManager(std::uint16_t hash_algorithm = 1);

  // Registers a void; size 0 is ignored; an offset already known takes the new size.
  void insert(std::uint64_t offset, std::uint32_t size);

  // Removes and returns the smallest void of at least `needed` bytes (lowest
  // offset among equal sizes), with its full size before the split. A remainder
  // of at least entry_header_size is registered at offset + needed; a smaller
  // one is dropped. The caller writes a void entry over a registered remainder.
  std::optional<FreeRange> take_best_fit(std::uint32_t needed);

  // Removes the void starting at `offset`; false when there is none.
  bool erase(std::uint64_t offset);
  // Removes and returns every void whose start lies in [begin, end).
  std::vector<FreeRange> extract_range(std::uint64_t begin, std::uint64_t end);
  void clear();

  std::uint64_t total_bytes() const;  // sum of the sizes
  std::size_t count() const { return by_offset_.size(); }
  bool empty() const { return by_offset_.empty(); }
  // Every void in ascending offset order (the hot tail's void list).
  std::vector<FreeRange> list() const;
  // Smallest remainder that take_best_fit keeps.
  std::size_t min_void_size() const { return min_void_size_; }

 private:
  void remove_from_size(std::uint32_t size, std::uint64_t offset);

  std::map<std::uint64_t, std::uint32_t> by_offset_;
  std::map<std::uint32_t, std::set<std::uint64_t>> by_size_;
  std::uint64_t total_bytes_ = 0;
  std::size_t min_void_size_;
};

}  // namespace zarndb::storage
