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
#include <cstddef>
#include <cstdint>
#include <optional>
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

 private:
  struct Access;
  void merge_pending() const;
  bool fresh() const { return !buckets_stale_ && pending_.empty(); }
  // Runs a lookup on this index when it is fresh (the lookups then change
  // nothing), else on a copy.
  template <class Lookup>
  auto files_by(const Lookup& lookup) const;
  void refresh();
  std::string field_name_;
  kv::ValueConverter converter_;
  kv::NVT nvt_;
  mutable std::vector<FieldIndexEntry> entries_;
  mutable std::vector<FieldIndexEntry> pending_;  // inserted, not yet merged
  RawValues raw_values_;
  bool buckets_stale_ = false;
};


// One field index file parsed for reading only, in a few allocations: each
// distinct file key once, the entries as file numbers in runs of one scalar
// (a text's trigrams repeat across files) and every value in one buffer. Answers the lookups of FieldIndex with the same
// results; safe from many threads at once.
class FrozenIndex {
 public:
  // A file's values in insertion order, viewed in the index's buffer.
  class Values {
   public:
    class iterator {
     public:
      using value_type = core::ByteView;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      iterator(const FrozenIndex* index, std::size_t at) : index_(index), at_(at) {}
      core::ByteView operator*() const { return index_->value_at(at_); }
      iterator& operator++() {
        ++at_;
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++at_;
        return old;
      }
      friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

     private:
      const FrozenIndex* index_ = nullptr;
      std::size_t at_ = 0;
    };
    Values() = default;
    Values(const FrozenIndex* index, std::size_t first, std::size_t last) : index_(index), first_(first), last_(last) {}
    std::size_t size() const { return last_ - first_; }
    bool empty() const { return first_ == last_; }
    core::ByteView operator[](std::size_t i) const { return index_->value_at(first_ + i); }
    core::ByteView front() const { return (*this)[0]; }
    // Whether the value's bytes are in the parsed form (see from_bytes), and its length either way.
    bool held(std::size_t i) const { return index_->value_held(first_ + i); }
    std::uint64_t length(std::size_t i) const { return index_->value_length(first_ + i); }
    // The value's number among every value of the index.
    std::size_t slot(std::size_t i) const { return first_ + i; }
    iterator begin() const { return {index_, first_}; }
    iterator end() const { return {index_, last_}; }
    // Null when empty, for the shared lookups.
    const Values* get() const { return empty() ? nullptr : this; }

   private:
    const FrozenIndex* index_ = nullptr;
    std::size_t first_ = 0, last_ = 0;
  };

  // Same checks and errors as FieldIndex::from_bytes. Values longer than
  // `hold_up_to` stay out of the parsed form: only their place in `data` is
  // kept (value_offset), and their views are empty. Such a form answers the
  // scalar lookups (files_scalar(s), file_numbers_scalars) as the whole one
  // does; the lookups that compare values need every value held.
  [[nodiscard]] static core::Result<FrozenIndex> from_bytes(core::ByteView data, std::size_t H,
                                                            std::uint64_t hold_up_to = UINT64_MAX);

  const std::string& field_name() const { return field_name_; }
  const kv::ValueConverter& converter() const { return converter_; }
  const kv::NVT& nvt() const { return nvt_; }
  std::size_t entry_count() const { return entry_file_.size(); }
  // Files with at least one recorded value.
  std::size_t valued_file_count() const;
  // Empty when the file has no recorded value.
  Values values_of(core::ByteView key) const;
  // The distinct files of the entries; of the entries and the recorded values.
  HashSet entry_files() const;
  HashSet all_files() const;

  HashSet files_exact(core::ByteView value) const;
  HashSet files_scalar(double scalar) const;
  // The files of any of the scalars, each once.
  HashSet files_scalars(std::span<const double> scalars) const;
  [[nodiscard]] core::Result<HashSet> files_range(core::ByteView low, core::ByteView high) const;
  [[nodiscard]] core::Result<HashSet> files_gt(core::ByteView value) const;
  [[nodiscard]] core::Result<HashSet> files_lt(core::ByteView value) const;
  // Every value of every file, numbered as Values::slot gives them.
  std::size_t value_count() const { return slots_.size(); }
  bool value_held(std::size_t slot) const { return (slots_[slot].offset & kOutside) == 0; }
  std::uint64_t value_length(std::size_t slot) const { return slots_[slot].length; }
  // Where a value left out of the form lies in the parsed bytes.
  std::uint64_t value_offset(std::size_t slot) const { return slots_[slot].offset & ~kOutside; }
  // False when some value was left out.
  bool holds_every_value() const { return outside_ == 0; }

  // The stored file the form was parsed from, chunk by chunk (its loader
  // sets it), so a value left out can be read from its chunks alone.
  struct Chunks {
    std::vector<core::Bytes> hashes;
    std::vector<std::uint64_t> ends;  // the offset after each chunk
  };
  const Chunks& chunks() const { return chunks_; }
  void set_chunks(Chunks chunks) { chunks_ = std::move(chunks); }

  // Files by number: keys ascending by their bytes, all key_length() long.
  std::uint32_t file_count() const { return H_ == 0 ? 0 : std::uint32_t(keys_.size() / H_); }
  std::size_t key_length() const { return H_; }
  core::ByteView file_key(std::uint32_t file) const { return key_at(file); }
  // The number of a file key; nullopt when the index holds no such file.
  std::optional<std::uint32_t> find_file(core::ByteView key) const { return file_of(key); }
  // The number of a key viewed in this index's own key table (file_key);
  // nullopt for a view anywhere else, which find_file must then answer.
  std::optional<std::uint32_t> file_of_view(core::ByteView key) const;
  std::uint32_t file_of_entry(std::size_t position) const { return entry_file_[position]; }
  Values file_values(std::uint32_t file) const { return values_of_file(file); }
  // The files of one or any of the scalars, each once, as file numbers
  // ascending (so their keys ascend too): no set built.
  std::vector<std::uint32_t> file_numbers_scalars(std::span<const double> scalars) const;
  // The lookups' entry positions, bucket by bucket (a file can appear more
  // than once): the files of the lookups above, before they are gathered.
  std::vector<std::size_t> positions_exact(core::ByteView value) const;
  [[nodiscard]] core::Result<std::vector<std::size_t>> positions_range(core::ByteView low, core::ByteView high) const;
  [[nodiscard]] core::Result<std::vector<std::size_t>> positions_gt(core::ByteView value) const;
  [[nodiscard]] core::Result<std::vector<std::size_t>> positions_lt(core::ByteView value) const;

  // What the parsed form holds on the heap (capacities, not sizes), and the object itself.
  std::uint64_t memory_bytes() const;

  // The name its loader gives the parsed content (empty when none): parses
  // of equal content share what is derived from them by this name.
  const std::string& content_name() const { return content_name_; }
  void set_content_name(std::string name) { content_name_ = std::move(name); }

 private:
  struct Access;
  // A value left out of the form has kOutside set in its offset, which is then into the parsed bytes.
  static constexpr std::uint64_t kOutside = 1ull << 63;
  struct Slot {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  FrozenIndex(std::string field_name, kv::ValueConverter converter, kv::NVT nvt);
  core::ByteView value_at(std::size_t i) const {
    if (!value_held(i)) return {};
    return core::ByteView(values_.data() + slots_[i].offset, std::size_t(slots_[i].length));
  }
  core::ByteView key_at(std::uint32_t file) const { return core::ByteView(keys_.data() + std::size_t(file) * H_, H_); }
  std::optional<std::uint32_t> file_of(core::ByteView key) const;
  Values values_of_file(std::uint32_t file) const {
    return Values(this, file_values_[file], file_values_[std::size_t(file) + 1]);
  }
  HashSet files_at(std::span<const std::size_t> positions) const;

  std::string field_name_;
  std::string content_name_;
  kv::ValueConverter converter_;
  kv::NVT nvt_;
  std::size_t H_ = 0;
  core::Bytes keys_;                       // distinct file keys, sorted, H bytes each
  // Entries sorted by scalar: run r holds the entries from run_start_[r] up
  // to run_start_[r + 1], all of scalar run_scalar_[r] (bit for bit).
  std::vector<double> run_scalar_;
  std::vector<std::uint32_t> run_start_;
  std::vector<std::uint32_t> entry_file_;  // each entry's file number
  std::vector<std::uint32_t> file_values_; // file f's values are slots [file_values_[f], file_values_[f + 1])
  std::vector<Slot> slots_;
  core::Bytes values_;
  std::size_t outside_ = 0;  // values left out of values_
  Chunks chunks_;
};

}  // namespace zarndb::indexing
