#pragma once
// A loaded field index laid out by document, for reads that visit many
// files at once. The index's file numbers are the documents (its file keys
// are sorted by their bytes) and its entries already name their file; this
// adds every document's stored values as one array of views with their
// scalars, and a dense id per distinct first value. Derived in memory from a
// FrozenIndex, which must outlive it; the index file's layout is not
// touched. Read only: safe from many threads.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/indexing/field_index.h"

namespace zarndb::indexing {

class FieldColumns {
 public:
  static constexpr std::uint32_t kNoValue = std::numeric_limits<std::uint32_t>::max();

  // nullopt when the index's values do not fit u32 numbers. A value the
  // index's form left out has an empty view here: only keys and paths are
  // read through the columns of such a form (text re-tests read the value
  // itself), every other read loads a form holding every value.
  [[nodiscard]] static std::optional<FieldColumns> build(const FrozenIndex& index);

  std::uint32_t size() const { return index_->file_count(); }
  std::size_t key_length() const { return index_->key_length(); }
  core::ByteView key(std::uint32_t doc) const { return index_->file_key(doc); }
  // The document of a file key; nullopt when the index holds no such file.
  std::optional<std::uint32_t> find(core::ByteView key) const { return index_->find_file(key); }
  std::uint32_t document_of_entry(std::size_t position) const { return index_->file_of_entry(position); }
  // The file's stored values, in insertion order; empty when none is stored.
  std::span<const core::ByteView> values(std::uint32_t doc) const {
    return std::span<const core::ByteView>(values_).subspan(value_start(doc), value_count(doc));
  }
  // The converter's scalar of each of values(doc).
  std::span<const double> scalars(std::uint32_t doc) const {
    return std::span<const double>(scalars_).subspan(value_start(doc), value_count(doc));
  }
  // Equal first values share an id; kNoValue when none is stored.
  std::uint32_t first_value_id(std::uint32_t doc) const { return first_id_[doc]; }
  core::ByteView first_value(std::uint32_t id) const { return distinct_first_[id]; }
  std::size_t distinct_first_values() const { return distinct_first_.size(); }

  // What this adds on the heap beside its index (capacities), and the object itself.
  std::uint64_t memory_bytes() const;

 private:
  explicit FieldColumns(const FrozenIndex& index) : index_(&index) {}
  std::size_t value_start(std::uint32_t doc) const {
    const FrozenIndex::Values v = index_->file_values(doc);
    return v.empty() ? 0 : v.slot(0);
  }
  std::size_t value_count(std::uint32_t doc) const { return index_->file_values(doc).size(); }

  const FrozenIndex* index_;
  std::vector<core::ByteView> values_;       // per value slot of the index, views into its buffer
  std::vector<double> scalars_;              // per value slot
  std::vector<std::uint32_t> first_id_;      // per document
  std::vector<core::ByteView> distinct_first_;
};

// Orders file keys of one length by their bytes.
inline int compare_keys(core::ByteView a, core::ByteView b) {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace zarndb::indexing
