#pragma once
// A loaded field index laid out by document, for reads that visit many
// files at once: the distinct file keys sorted by their bytes (a key's
// position is its document number), the document of each entry, every
// document's stored values in insertion order in one array, and a dense id
// per distinct first value. Derived in memory from a FieldIndex, which must
// outlive it unchanged; the index file's layout is not touched. Read only:
// safe from many threads.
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

  // nullopt when the index's file keys differ in length or do not fit u32
  // document numbers: such an index has no dense layout.
  [[nodiscard]] static std::optional<FieldColumns> build(const FieldIndex& index);

  std::uint32_t size() const { return count_; }
  std::size_t key_length() const { return key_length_; }
  core::ByteView key(std::uint32_t doc) const {
    return core::ByteView(keys_).subspan(std::size_t(doc) * key_length_, key_length_);
  }
  // The document of a file key; nullopt when the index holds no such file.
  std::optional<std::uint32_t> find(core::ByteView key) const;
  std::uint32_t document_of_entry(std::size_t position) const { return entry_doc_[position]; }
  // The file's stored values, in insertion order; empty when none is stored.
  std::span<const core::ByteView> values(std::uint32_t doc) const {
    return std::span<const core::ByteView>(values_).subspan(value_start_[doc],
                                                              value_start_[doc + 1] - value_start_[doc]);
  }
  // The converter's scalar of each of values(doc).
  std::span<const double> scalars(std::uint32_t doc) const {
    return std::span<const double>(scalars_).subspan(value_start_[doc], value_start_[doc + 1] - value_start_[doc]);
  }
  // Equal first values share an id; kNoValue when none is stored.
  std::uint32_t first_value_id(std::uint32_t doc) const { return first_id_[doc]; }
  core::ByteView first_value(std::uint32_t id) const { return distinct_first_[id]; }
  std::size_t distinct_first_values() const { return distinct_first_.size(); }

 private:
  FieldColumns() = default;

  std::uint32_t count_ = 0;
  std::size_t key_length_ = 0;
  core::Bytes keys_;                         // count_ x key_length_, ascending
  std::vector<std::uint32_t> entry_doc_;     // per position in entries()
  std::vector<std::uint32_t> value_start_;   // count_ + 1 offsets into values_
  std::vector<core::ByteView> values_;       // views into the index's value table
  std::vector<double> scalars_;              // per value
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
