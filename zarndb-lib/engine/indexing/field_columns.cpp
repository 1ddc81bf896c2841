/*
 * Flattens a frozen index into arrays in one pass over its files in number order, and gives each
 * distinct first value a dense id.
 */
#include "zarndb-lib/engine/indexing/field_columns.h"

#include <string_view>
#include <unordered_map>

namespace zarndb::indexing {

std::optional<FieldColumns> FieldColumns::build(const FrozenIndex& index) {
  // kNoValue is reserved to mean "none", so the count must stay below it; ids, never more than the
  // values, then cannot collide with it.
  if (index.value_count() >= kNoValue) return std::nullopt;
  FieldColumns out(index);
  out.values_.reserve(index.value_count());
  out.scalars_.reserve(index.value_count());
  out.first_id_.reserve(index.file_count());
  std::unordered_map<std::string_view, std::uint32_t> first_ids;
  for (std::uint32_t f = 0; f < index.file_count(); ++f) {
    const FrozenIndex::Values values = index.file_values(f);
    // Slots run file after file, so the views line up with the index's numbering.
    for (core::ByteView v : values) {
      out.values_.push_back(v);
      out.scalars_.push_back(index.converter().to_scalar(v));
    }
    if (values.empty()) {
      // A file without values still gets an entry, keeping first_id_ indexed by document.
      out.first_id_.push_back(kNoValue);
      continue;
    }
    const core::ByteView first = values.front();
    // The proposed id is used only if the value is new: first values x, y, x get ids 0, 1, 0.
    auto [id, fresh] = first_ids.try_emplace(core::as_chars(first), std::uint32_t(out.distinct_first_.size()));
    if (fresh) out.distinct_first_.push_back(first);
    out.first_id_.push_back(id->second);
  }
  out.distinct_first_.shrink_to_fit();  // counted by capacity
  return out;
}

std::uint64_t FieldColumns::memory_bytes() const {
  return sizeof(FieldColumns) + values_.capacity() * sizeof(core::ByteView) + scalars_.capacity() * sizeof(double) +
         first_id_.capacity() * sizeof(std::uint32_t) + distinct_first_.capacity() * sizeof(core::ByteView);
}

}  // namespace zarndb::indexing
