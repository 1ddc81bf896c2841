#pragma once
// One field index file in memory: the entries (file path key, scalar) sorted
// by scalar, a bucket table over [0, 1] that narrows every lookup to a few
// runs of entries, and the value table holding each file's raw values.
//
// Layout (little-endian): version u8 (0) | n u16 | name | c u32 | converter |
// m u32 | NVT | e u32 | e x (scalar bits u64, hash H) | t u32 |
// t x (hash H, L u32, value L). Older files lack the NVT section. A file with
// several values has one value-table item per value, in insertion order.
#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/kv/nvt.h"
#include "zarndb-lib/engine/kv/value_converter.h"

namespace zarndb::indexing {

class FieldColumns;

inline constexpr std::uint64_t kFieldIndexBuckets = 1024;

struct FieldIndexEntry {
  core::Bytes hash;  // the file's path key
  double scalar = 0.0;
  friend bool operator==(const FieldIndexEntry& a, const FieldIndexEntry& b) {
    return a.hash == b.hash && std::bit_cast<std::uint64_t>(a.scalar) == std::bit_cast<std::uint64_t>(b.scalar);
  }
};

struct BytesHash {
  std::size_t operator()(const core::Bytes& b) const noexcept;
};
using HashSet = std::unordered_set<core::Bytes, BytesHash>;
// File key -> its values in insertion order.
using RawValues = std::unordered_map<core::Bytes, std::vector<core::Bytes>, BytesHash>;

// floor(scalar x n) saturated, capped at n - 1; NaN and negatives give 0.
std::uint64_t bucket_index(double scalar, std::uint64_t n);

// Orders two value byte strings the way the converter's type orders them:
// unsigned or signed integers of the kind's width, doubles, timestamps by
// their milliseconds; every other kind by unsigned bytes. <0, 0 or >0; any
// comparison with a NaN double is unordered (returns 2).
int compare_values(const kv::ValueConverter& converter, core::ByteView a, core::ByteView b);

class FieldIndex {
 public:
  FieldIndex(std::string field_name, kv::ValueConverter converter);

  [[nodiscard]] static core::Result<FieldIndex> from_bytes(core::ByteView data, std::size_t H);
  // InvalidInput when a name, count or length does not fit the layout.
  [[nodiscard]] core::Result<core::Bytes> to_bytes(std::size_t H) const;

  const std::string& field_name() const { return field_name_; }
  const kv::ValueConverter& converter() const { return converter_; }
  const kv::NVT& nvt() const { return nvt_; }
  // Sorted by scalar (pending inserts merged first).
  const std::vector<FieldIndexEntry>& entries() const;
  // Every file's values, in insertion order.
  const RawValues& raw_values() const { return raw_values_; }
  bool buckets_stale() const { return buckets_stale_; }

  // Adds one value of the file (a file with several values gets one insert each).
  void insert(core::ByteView value, core::ByteView hash);
  // Drops every entry and value of the file; true when anything went.
  bool remove(core::ByteView hash);
  // The same for many files in one pass.
  bool remove_all(const HashSet& hashes);
  void rebuild_buckets();

  // Positions in entries(), bucket by bucket; a file can appear more than once.
  std::vector<std::size_t> lookup_exact(core::ByteView value);
  std::vector<std::size_t> lookup_scalar(double scalar);
  [[nodiscard]] core::Result<std::vector<std::size_t>> lookup_range(core::ByteView low, core::ByteView high);
  [[nodiscard]] core::Result<std::vector<std::size_t>> lookup_gt(core::ByteView value);
  [[nodiscard]] core::Result<std::vector<std::size_t>> lookup_lt(core::ByteView value);
  // The distinct files of a lookup's result.
  HashSet files_of(std::span<const std::size_t> positions) const;

  // The distinct files of each lookup, without touching the index: safe from
  // many threads at once on a shared index. A stale index (pending inserts
  // or old buckets) is searched through a private copy.
  HashSet files_exact(core::ByteView value) const;
  HashSet files_scalar(double scalar) const;
  [[nodiscard]] core::Result<HashSet> files_range(core::ByteView low, core::ByteView high) const;
  [[nodiscard]] core::Result<HashSet> files_gt(core::ByteView value) const;
  [[nodiscard]] core::Result<HashSet> files_lt(core::ByteView value) const;

  // No pending inserts and current buckets: the lookups below may run.
  bool fresh() const { return !buckets_stale_ && pending_.empty(); }
  // The lookups' positions on a fresh index, each file's stored values read
  // from `columns` (built from this index) instead of the value table. Safe
  // from many threads; same positions as the lookups above.
  std::vector<std::size_t> positions_exact(core::ByteView value, const FieldColumns& columns) const;
  [[nodiscard]] core::Result<std::vector<std::size_t>> positions_range(core::ByteView low, core::ByteView high,
                                                                      const FieldColumns& columns) const;
  [[nodiscard]] core::Result<std::vector<std::size_t>> positions_gt(core::ByteView value,
                                                                   const FieldColumns& columns) const;
  [[nodiscard]] core::Result<std::vector<std::size_t>> positions_lt(core::ByteView value,
                                                                   const FieldColumns& columns) const;

 private:
  // A file's stored values for a lookup: from the value table, or from columns.
  struct ValuesFrom {
    const FieldColumns* columns = nullptr;
  };
  template <class Keep>
  std::vector<std::size_t> scan(std::uint64_t first, std::uint64_t last, const Keep& keep) const;
  std::vector<std::size_t> exact_in(core::ByteView value, ValuesFrom from) const;
  core::Result<std::vector<std::size_t>> range_in(core::ByteView low, core::ByteView high, ValuesFrom from) const;
  core::Result<std::vector<std::size_t>> gt_in(core::ByteView value, ValuesFrom from) const;
  core::Result<std::vector<std::size_t>> lt_in(core::ByteView value, ValuesFrom from) const;
  void merge_pending() const;
  // Runs a lookup on this index when it is fresh (the lookups then change
  // nothing), else on a copy.
  template <class Lookup>
  auto files_by(const Lookup& lookup) const;
  void refresh();
  // Whether one of the file's recorded values that produced `entry` passes
  // `test`; nullopt when no value is recorded for it.
  template <class Test>
  std::optional<bool> any_raw(std::size_t position, const Test& test, ValuesFrom from) const;

  std::string field_name_;
  kv::ValueConverter converter_;
  kv::NVT nvt_;
  mutable std::vector<FieldIndexEntry> entries_;
  mutable std::vector<FieldIndexEntry> pending_;  // inserted, not yet merged
  RawValues raw_values_;
  bool buckets_stale_ = false;
};

}  // namespace zarndb::indexing
