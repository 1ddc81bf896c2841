#pragma once
// Brings the list of free ranges in line with the entries the index names.
// Pure computation over offsets; the engine applies the result under its
// void-manager lock.
//
// A free range handed out for a new entry must never hold a byte of an indexed
// entry or of the KV block, and two free ranges must never overlap: the result
// keeps only bytes of [log_start, log_end) that no occupied range covers,
// coalesced into disjoint pieces.

#include <cstdint>
#include <vector>

#include "zarndb-lib/engine/storage/void_manager.h"

namespace zarndb::storage {

// Bytes [begin, end) of the file.
struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The free ranges that remain: the known ones clipped to [log_start, log_end)
// and cut away where an occupied range lies; with add_gaps, also every stretch
// between log_start and the end of the last occupied range that no occupied
// range covers (nothing behind the last entry is added). Adjacent free bytes
// form one range; a range longer than u32 allows is split; pieces shorter than
// min_size are dropped. Ascending offset order.
std::vector<FreeRange> reconcile_free_ranges(std::vector<ByteRange> occupied, const std::vector<FreeRange>& known,
                                             std::uint64_t log_start, std::uint64_t log_end,
                                             std::uint64_t min_size, bool add_gaps);

// Whether two of the `free` ranges overlap, or one of them overlaps a `live`
// range (empty ranges overlap nothing).
bool ranges_overlap(std::vector<ByteRange> free, const std::vector<ByteRange>& live);

}  // namespace zarndb::storage
