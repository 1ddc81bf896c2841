#include "zarndb-lib/engine/indexing/field_columns.h"

#include <string_view>
#include <unordered_map>

namespace zarndb::indexing {

std::optional<FieldColumns> FieldColumns::build(const FieldIndex& index) {
  const std::vector<FieldIndexEntry>& entries = index.entries();
  const RawValues& raw = index.raw_values();
  // The distinct keys: every file of the value table, and any entry's file
  // the table does not hold.
  std::vector<core::ByteView> distinct;
  distinct.reserve(raw.size());
  for (const auto& [key, values] : raw) distinct.emplace_back(key);
  for (const FieldIndexEntry& e : entries) {
    if (!raw.contains(e.hash)) distinct.emplace_back(e.hash);
  }
  if (distinct.size() >= kNoValue || entries.size() >= kNoValue) return std::nullopt;
  const std::size_t width = distinct.empty() ? 0 : distinct.front().size();
  for (core::ByteView k : distinct) {
    if (k.size() != width) return std::nullopt;
  }
  std::sort(distinct.begin(), distinct.end(),
            [](core::ByteView a, core::ByteView b) { return compare_keys(a, b) < 0; });
  distinct.erase(std::unique(distinct.begin(), distinct.end(),
                             [](core::ByteView a, core::ByteView b) { return compare_keys(a, b) == 0; }),
                 distinct.end());

  FieldColumns out;
  out.count_ = std::uint32_t(distinct.size());
  out.key_length_ = width;
  out.keys_.reserve(distinct.size() * width);
  for (core::ByteView k : distinct) out.keys_.insert(out.keys_.end(), k.begin(), k.end());

  out.entry_doc_.reserve(entries.size());
  for (const FieldIndexEntry& e : entries) out.entry_doc_.push_back(*out.find(e.hash));

  out.value_start_.reserve(distinct.size() + 1);
  out.first_id_.reserve(distinct.size());
  std::unordered_map<std::string_view, std::uint32_t> first_ids;
  for (core::ByteView k : distinct) {
    out.value_start_.push_back(std::uint32_t(out.values_.size()));
    auto it = raw.find(core::Bytes(k.begin(), k.end()));
    if (it == raw.end() || it->second.empty()) {
      out.first_id_.push_back(kNoValue);
      continue;
    }
    for (const core::Bytes& v : it->second) {
      out.values_.emplace_back(v);
      out.scalars_.push_back(index.converter().to_scalar(v));
    }
    const core::ByteView first = it->second.front();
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
