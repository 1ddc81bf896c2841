#include "zarndb-lib/engine/indexing/field_columns.h"

#include <string_view>
#include <unordered_map>

namespace zarndb::indexing {

namespace {

// A key's first bytes as a number orders keys as their bytes do, up to ties.
std::uint64_t prefix_of(core::ByteView key) {
  std::uint64_t x = 0;
  const std::size_t n = std::min<std::size_t>(key.size(), 8);
  for (std::size_t i = 0; i < n; ++i) x |= std::uint64_t(key[i]) << (56 - 8 * i);
  return x;
}

struct Row {
  std::uint64_t prefix;
  core::ByteView key;
  const std::vector<core::Bytes>* values;  // null: no stored value
};

bool row_less(const Row& a, const Row& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  return compare_keys(a.key, b.key) < 0;
}

// The row holding `key` among sorted rows; rows.size() when none does.
std::size_t find_row(const std::vector<Row>& rows, core::ByteView key) {
  const Row probe{prefix_of(key), key, nullptr};
  const auto it = std::lower_bound(rows.begin(), rows.end(), probe, row_less);
  return it != rows.end() && compare_keys(it->key, key) == 0 ? std::size_t(it - rows.begin()) : rows.size();
}

}  // namespace

std::optional<FieldColumns> FieldColumns::build(const FieldIndex& index) {
  const std::vector<FieldIndexEntry>& entries = index.entries();
  const RawValues& raw = index.raw_values();
  // Every file of the value table, sorted; then any entry's file the table
  // does not hold, without values.
  std::vector<Row> rows;
  rows.reserve(raw.size());
  for (const auto& [key, values] : raw) rows.push_back(Row{prefix_of(key), key, &values});
  std::sort(rows.begin(), rows.end(), row_less);
  std::vector<std::uint32_t> entry_row(entries.size());
  std::vector<Row> extra;
  for (std::size_t j = 0; j < entries.size(); ++j) {
    const std::size_t r = find_row(rows, entries[j].hash);
    if (r == rows.size()) extra.push_back(Row{prefix_of(entries[j].hash), entries[j].hash, nullptr});
    entry_row[j] = std::uint32_t(std::min<std::size_t>(r, kNoValue));
  }
  if (!extra.empty()) {
    rows.insert(rows.end(), extra.begin(), extra.end());
    std::sort(rows.begin(), rows.end(), row_less);
    rows.erase(std::unique(rows.begin(), rows.end(),
                           [](const Row& a, const Row& b) { return compare_keys(a.key, b.key) == 0; }),
               rows.end());
    for (std::size_t j = 0; j < entries.size(); ++j) entry_row[j] = std::uint32_t(find_row(rows, entries[j].hash));
  }
  if (rows.size() >= kNoValue || entries.size() >= kNoValue) return std::nullopt;
  const std::size_t width = rows.empty() ? 0 : rows.front().key.size();
  for (const Row& r : rows) {
    if (r.key.size() != width) return std::nullopt;
  }

  FieldColumns out;
  out.count_ = std::uint32_t(rows.size());
  out.key_length_ = width;
  out.keys_.reserve(rows.size() * width);
  for (const Row& r : rows) out.keys_.insert(out.keys_.end(), r.key.begin(), r.key.end());
  out.entry_doc_ = std::move(entry_row);

  out.value_start_.reserve(rows.size() + 1);
  out.first_id_.reserve(rows.size());
  std::unordered_map<std::string_view, std::uint32_t> first_ids;
  for (const Row& r : rows) {
    out.value_start_.push_back(std::uint32_t(out.values_.size()));
    if (r.values == nullptr || r.values->empty()) {
      out.first_id_.push_back(kNoValue);
      continue;
    }
    for (const core::Bytes& v : *r.values) {
      out.values_.emplace_back(v);
      out.scalars_.push_back(index.converter().to_scalar(v));
    }
    const core::ByteView first = r.values->front();
    auto [id, fresh] = first_ids.try_emplace(core::as_chars(first), std::uint32_t(out.distinct_first_.size()));
    if (fresh) out.distinct_first_.push_back(first);
    out.first_id_.push_back(id->second);
  }
  out.value_start_.push_back(std::uint32_t(out.values_.size()));
  return out;
}

std::optional<std::uint32_t> FieldColumns::find(core::ByteView key) const {
  if (key.size() != key_length_ || count_ == 0) return std::nullopt;
  std::uint32_t lo = 0, hi = count_;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const int c = std::memcmp(keys_.data() + std::size_t(mid) * key_length_, key.data(), key_length_);
    if (c == 0) return mid;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

}  // namespace zarndb::indexing
