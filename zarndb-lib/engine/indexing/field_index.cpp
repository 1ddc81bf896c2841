#include "zarndb-lib/engine/indexing/field_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <limits>

#include "zarndb-lib/core/utf8.h"
#include "zarndb-lib/engine/indexing/field_columns.h"
#include "zarndb-lib/engine/kv/kv_stages.h"

namespace zarndb::indexing {

namespace {

constexpr double kExactEpsilon = 2.220446049250313e-16;
constexpr double kScalarEpsilon = 1e-10;

kv::ValueConverter converter_copy(const kv::ValueConverter& converter) {
  auto copy = kv::converter_from_bytes(converter.serialize());
  if (!copy) throw std::logic_error("converter roundtrip for NVT should never fail");
  return *std::move(copy);
}

// The first `width` bytes big-endian; missing bytes count as zero, like the
// converters' own reading of a short value.
std::uint64_t load_be(core::ByteView v, std::size_t width) {
  if (v.size() < width) return 0;
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < width; ++i) x = (x << 8) | v[i];
  return x;
}

template <class T>
int three_way(T a, T b) {
  if (a < b) return -1;
  if (b < a) return 1;
  return 0;
}

std::string utf8_error_text(std::string_view text) {
  return core::describe_utf8_error(text).value_or("invalid utf-8");
}

bool less_by_scalar(const FieldIndexEntry& a, const FieldIndexEntry& b) {
  // NaN compares equal to everything: it never moves an entry.
  return a.scalar < b.scalar;
}

}  // namespace

std::size_t BytesHash::operator()(const core::Bytes& b) const noexcept {
  return std::hash<std::string_view>{}(core::as_chars(b));
}

std::uint64_t bucket_index(double scalar, std::uint64_t n) { return kv::scalar_bucket(scalar, n); }

int compare_values(const kv::ValueConverter& converter, core::ByteView a, core::ByteView b) {
  switch (converter.tag()) {
    case kv::ConverterTag::U8: return three_way(load_be(a, 1), load_be(b, 1));
    case kv::ConverterTag::U16: return three_way(load_be(a, 2), load_be(b, 2));
    case kv::ConverterTag::U32: return three_way(load_be(a, 4), load_be(b, 4));
    case kv::ConverterTag::U64: return three_way(load_be(a, 8), load_be(b, 8));
    case kv::ConverterTag::I64:
      return three_way(static_cast<std::int64_t>(load_be(a, 8)), static_cast<std::int64_t>(load_be(b, 8)));
    case kv::ConverterTag::F64: {
      const double x = std::bit_cast<double>(load_be(a, 8));
      const double y = std::bit_cast<double>(load_be(b, 8));
      if (std::isnan(x) || std::isnan(y)) return 2;
      return three_way(x, y);
    }
    case kv::ConverterTag::Timestamp: return three_way(kv::parse_timestamp_value(a), kv::parse_timestamp_value(b));
    default: {
      const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
      if (c != 0) return c < 0 ? -1 : 1;
      return three_way(a.size(), b.size());
    }
  }
}

FieldIndex::FieldIndex(std::string field_name, kv::ValueConverter converter)
    : field_name_(std::move(field_name)),
      converter_(converter),
      nvt_(converter_copy(converter), kFieldIndexBuckets) {}

const std::vector<FieldIndexEntry>& FieldIndex::entries() const {
  merge_pending();
  return entries_;
}

void FieldIndex::merge_pending() const {
  if (pending_.empty()) return;
  std::stable_sort(pending_.begin(), pending_.end(), less_by_scalar);
  const std::size_t middle = entries_.size();
  entries_.insert(entries_.end(), std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
  pending_.clear();
  std::inplace_merge(entries_.begin(), entries_.begin() + std::ptrdiff_t(middle), entries_.end(), less_by_scalar);
}

void FieldIndex::insert(core::ByteView value, core::ByteView hash) {
  core::Bytes key(hash.begin(), hash.end());
  raw_values_[key].emplace_back(value.begin(), value.end());
  for (const core::Bytes& index_key : converter_.index_keys(value)) {
    pending_.push_back(FieldIndexEntry{key, converter_.to_scalar(index_key)});
  }
  buckets_stale_ = true;
}

bool FieldIndex::remove(core::ByteView hash) {
  HashSet one;
  one.emplace(hash.begin(), hash.end());
  return remove_all(one);
}

bool FieldIndex::remove_all(const HashSet& hashes) {
  if (hashes.empty()) return false;
  merge_pending();
  bool removed = false;
  for (const core::Bytes& h : hashes) removed |= raw_values_.erase(h) > 0;
  const auto gone = std::remove_if(entries_.begin(), entries_.end(),
                                   [&](const FieldIndexEntry& e) { return hashes.contains(e.hash); });
  if (gone != entries_.end()) {
    entries_.erase(gone, entries_.end());
    buckets_stale_ = true;
    removed = true;
  }
  return removed;
}

void FieldIndex::rebuild_buckets() {
  merge_pending();
  const std::uint64_t n = nvt_.bucket_count();
  nvt_ = kv::NVT(nvt_.converter(), n);
  if (n > 0 && !entries_.empty()) {
    std::vector<kv::NvtBucket> buckets(n);
    for (std::size_t j = 0; j < entries_.size(); ++j) {
      kv::NvtBucket& b = buckets[bucket_index(entries_[j].scalar, n)];
      if (b.count == 0) b.start = j;
      ++b.count;
    }
    for (std::uint64_t b = 0; b < n; ++b) {
      if (buckets[b].count != 0) nvt_.set_bucket(b, buckets[b]);
    }
  }
  buckets_stale_ = false;
}

void FieldIndex::refresh() {
  if (buckets_stale_ || !pending_.empty()) rebuild_buckets();
}

template <class Test>
std::optional<bool> FieldIndex::any_raw(std::size_t position, const Test& test, ValuesFrom from) const {
  const FieldIndexEntry& entry = entries_[position];
  // `scalar_of(i)`: the converter's scalar of values[i].
  auto check = [&](const auto& values, const auto& scalar_of) -> std::optional<bool> {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(entry.scalar);
    bool matched_scalar = false;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const double s = scalar_of(i);
      if (std::bit_cast<std::uint64_t>(s) != bits && !(std::isnan(s) && std::isnan(entry.scalar))) continue;
      matched_scalar = true;
      if (test(core::ByteView(values[i]))) return true;
    }
    if (matched_scalar) return false;
    // No recorded value produced this entry (a file written before every value
    // was kept): any of its values decides.
    return std::ranges::any_of(values, [&](core::ByteView v) { return test(v); });
  };
  if (from.columns != nullptr) {
    const std::uint32_t doc = from.columns->document_of_entry(position);
    const auto values = from.columns->values(doc);
    if (values.empty()) return std::nullopt;
    const auto scalars = from.columns->scalars(doc);
    return check(values, [&](std::size_t i) { return scalars[i]; });
  }
  auto it = raw_values_.find(entry.hash);
  if (it == raw_values_.end()) return std::nullopt;
  return check(it->second, [&](std::size_t i) { return converter_.to_scalar(it->second[i]); });
}

template <class Keep>
std::vector<std::size_t> FieldIndex::scan(std::uint64_t first, std::uint64_t last, const Keep& keep) const {
  std::vector<std::size_t> out;
  const std::uint64_t n = nvt_.bucket_count();
  if (n == 0) return out;
  last = std::min(last, n - 1);
  for (std::uint64_t b = first; b <= last; ++b) {
    const kv::NvtBucket bucket = nvt_.bucket(b);
    if (bucket.count == 0) continue;
    const std::size_t end = std::min<std::size_t>(bucket.start + bucket.count, entries_.size());
    for (std::size_t j = bucket.start; j < end; ++j) {
      if (keep(j)) out.push_back(j);
    }
  }
  return out;
}

std::vector<std::size_t> FieldIndex::exact_in(core::ByteView value, ValuesFrom from) const {
  const double s = converter_.to_scalar(value);
  const std::uint64_t b = bucket_index(nvt_.converter().to_scalar(value), nvt_.bucket_count());
  return scan(b, b, [&](std::size_t j) {
    const double d = std::fabs(entries_[j].scalar - s);
    if (d >= kExactEpsilon) return false;  // a NaN difference counts as within
    return any_raw(j, [&](core::ByteView v) { return compare_values(converter_, v, value) == 0; }, from)
        .value_or(true);
  });
}

core::Result<std::vector<std::size_t>> FieldIndex::range_in(core::ByteView low, core::ByteView high,
                                                            ValuesFrom from) const {
  ZARN_TRY(converter_.require_order_preserving());
  const double lo = converter_.to_scalar(low);
  const double hi = converter_.to_scalar(high);
  const std::uint64_t n = nvt_.bucket_count();
  const std::uint64_t first = bucket_index(lo, n);
  const std::uint64_t last = bucket_index(hi, n);
  if (first > last) return std::vector<std::size_t>{};
  return scan(first, last, [&](std::size_t j) {
    const auto raw = any_raw(
        j,
        [&](core::ByteView v) {
          const int a = compare_values(converter_, low, v);
          const int c = compare_values(converter_, v, high);
          return (a == -1 || a == 0) && (c == -1 || c == 0);
        },
        from);
    return raw ? *raw : (lo <= entries_[j].scalar && entries_[j].scalar <= hi);
  });
}

core::Result<std::vector<std::size_t>> FieldIndex::gt_in(core::ByteView value, ValuesFrom from) const {
  ZARN_TRY(converter_.require_order_preserving());
  const double s = converter_.to_scalar(value);
  const std::uint64_t n = nvt_.bucket_count();
  return scan(bucket_index(s, n), n == 0 ? 0 : n - 1, [&](std::size_t j) {
    const auto raw = any_raw(j, [&](core::ByteView v) { return compare_values(converter_, v, value) == 1; }, from);
    return raw ? *raw : entries_[j].scalar > s;
  });
}

core::Result<std::vector<std::size_t>> FieldIndex::lt_in(core::ByteView value, ValuesFrom from) const {
  ZARN_TRY(converter_.require_order_preserving());
  const double s = converter_.to_scalar(value);
  const std::uint64_t n = nvt_.bucket_count();
  return scan(0, bucket_index(s, n), [&](std::size_t j) {
    const auto raw = any_raw(j, [&](core::ByteView v) { return compare_values(converter_, v, value) == -1; }, from);
    return raw ? *raw : entries_[j].scalar < s;
  });
}

std::vector<std::size_t> FieldIndex::lookup_exact(core::ByteView value) {
  refresh();
  return exact_in(value, {});
}

std::vector<std::size_t> FieldIndex::lookup_scalar(double scalar) {
  refresh();
  const std::uint64_t b = bucket_index(scalar, nvt_.bucket_count());
  return scan(b, b, [&](std::size_t j) { return std::fabs(entries_[j].scalar - scalar) < kScalarEpsilon; });
}

core::Result<std::vector<std::size_t>> FieldIndex::lookup_range(core::ByteView low, core::ByteView high) {
  ZARN_TRY(converter_.require_order_preserving());
  refresh();
  return range_in(low, high, {});
}

core::Result<std::vector<std::size_t>> FieldIndex::lookup_gt(core::ByteView value) {
  ZARN_TRY(converter_.require_order_preserving());
  refresh();
  return gt_in(value, {});
}

core::Result<std::vector<std::size_t>> FieldIndex::lookup_lt(core::ByteView value) {
  ZARN_TRY(converter_.require_order_preserving());
  refresh();
  return lt_in(value, {});
}

std::vector<std::size_t> FieldIndex::positions_exact(core::ByteView value, const FieldColumns& columns) const {
  return exact_in(value, {&columns});
}
core::Result<std::vector<std::size_t>> FieldIndex::positions_range(core::ByteView low, core::ByteView high,
                                                                   const FieldColumns& columns) const {
  return range_in(low, high, {&columns});
}
core::Result<std::vector<std::size_t>> FieldIndex::positions_gt(core::ByteView value,
                                                                const FieldColumns& columns) const {
  return gt_in(value, {&columns});
}
core::Result<std::vector<std::size_t>> FieldIndex::positions_lt(core::ByteView value,
                                                                const FieldColumns& columns) const {
  return lt_in(value, {&columns});
}

HashSet FieldIndex::files_of(std::span<const std::size_t> positions) const {
  HashSet out;
  out.reserve(positions.size());
  for (std::size_t p : positions) out.insert(entries_[p].hash);
  return out;
}

template <class Lookup>
auto FieldIndex::files_by(const Lookup& lookup) const {
  auto run = [&](FieldIndex& index) {
    auto positions = lookup(index);
    if constexpr (std::is_same_v<decltype(positions), std::vector<std::size_t>>) {
      return index.files_of(positions);
    } else {
      if (!positions) return core::Result<HashSet>(std::unexpected(positions.error()));
      return core::Result<HashSet>(index.files_of(*positions));
    }
  };
  if (fresh()) return run(const_cast<FieldIndex&>(*this));
  FieldIndex copy = *this;
  return run(copy);
}

HashSet FieldIndex::files_exact(core::ByteView value) const {
  return files_by([&](FieldIndex& i) { return i.lookup_exact(value); });
}
HashSet FieldIndex::files_scalar(double scalar) const {
  return files_by([&](FieldIndex& i) { return i.lookup_scalar(scalar); });
}
core::Result<HashSet> FieldIndex::files_range(core::ByteView low, core::ByteView high) const {
  return files_by([&](FieldIndex& i) { return i.lookup_range(low, high); });
}
core::Result<HashSet> FieldIndex::files_gt(core::ByteView value) const {
  return files_by([&](FieldIndex& i) { return i.lookup_gt(value); });
}
core::Result<HashSet> FieldIndex::files_lt(core::ByteView value) const {
  return files_by([&](FieldIndex& i) { return i.lookup_lt(value); });
}

core::Result<core::Bytes> FieldIndex::to_bytes(std::size_t H) const {
  merge_pending();
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  std::size_t value_items = 0;
  for (const auto& [hash, values] : raw_values_) value_items += values.size();
  if (field_name_.size() > std::numeric_limits<std::uint16_t>::max() || entries_.size() > kU32 ||
      value_items > kU32) {
    return core::fail(core::EngineError::invalid_input("field index too large for its file layout: " + field_name_));
  }
  const core::Bytes converter = converter_.serialize();
  const core::Bytes nvt = nvt_.serialize();
  core::Bytes out;
  out.reserve(16 + field_name_.size() + converter.size() + nvt.size() + entries_.size() * (8 + H));
  core::ByteWriter w(out);
  w.u8(0);
  w.u16(std::uint16_t(field_name_.size()));
  w.bytes(core::as_bytes(field_name_));
  w.u32(std::uint32_t(converter.size()));
  w.bytes(converter);
  w.u32(std::uint32_t(nvt.size()));
  w.bytes(nvt);
  w.u32(std::uint32_t(entries_.size()));
  for (const FieldIndexEntry& e : entries_) {
    w.u64(std::bit_cast<std::uint64_t>(e.scalar));
    w.bytes(e.hash);
  }
  w.u32(std::uint32_t(value_items));
  for (const auto& [hash, values] : raw_values_) {
    for (const core::Bytes& v : values) {
      if (v.size() > kU32) return core::fail(core::EngineError::invalid_input("indexed value too large"));
      w.bytes(hash);
      w.u32(std::uint32_t(v.size()));
      w.bytes(v);
    }
  }
  return out;
}

core::Result<FieldIndex> FieldIndex::from_bytes(core::ByteView data, std::size_t H) {
  using core::EngineError;
  if (data.empty()) return core::fail(EngineError::corrupt(0, "FieldIndex data is empty"));
  if (data[0] != 0) return core::fail(EngineError::invalid_entry_version(data[0]));
  if (data.size() < 3) return core::fail(EngineError::corrupt(0, "FieldIndex data too short for field name length"));
  const std::size_t n = core::load_u16le(data.data() + 1);
  if (data.size() < 3 + n) return core::fail(EngineError::corrupt(0, "FieldIndex data too short for field name"));
  const std::string_view name = core::as_chars(data.subspan(3, n));
  if (!core::is_valid_utf8(name)) {
    return core::fail(EngineError::corrupt(2, "Invalid UTF-8 field name: " + utf8_error_text(name)));
  }
  if (data.size() < 7 + n) {
    return core::fail(EngineError::corrupt(0, "FieldIndex data too short for converter length"));
  }
  const std::size_t c = core::load_u32le(data.data() + 3 + n);
  if (data.size() < 7 + n + c) {
    return core::fail(EngineError::corrupt(0, "FieldIndex data too short for converter data"));
  }
  kv::ValueConverter converter = ZARN_TRY(kv::converter_from_bytes(data.subspan(7 + n, c)));
  FieldIndex index(std::string(name), converter);

  const std::size_t p = 7 + n + c;
  std::size_t pos = p;
  bool have_nvt = false;
  if (data.size() >= p + 4) {
    const std::size_t m = core::load_u32le(data.data() + p);
    if (m != 0 && data.size() - (p + 4) >= m + 4 && data[p + 4] >= 1 && data[p + 4] <= 127) {
      if (auto nvt = kv::NVT::deserialize(data.subspan(p + 4, m)); nvt && nvt->bucket_count() > 0) {
        // A table of no buckets could hold no entry; such a file gets a fresh one.
        index.nvt_ = kv::NVT(nvt->converter(), nvt->bucket_count());
        have_nvt = true;
      }
      pos = p + 4 + m;
    }
  }
  if (data.size() - std::min(pos, data.size()) < 4) {
    return core::fail(EngineError::corrupt(0, "FieldIndex data too short for entry count"));
  }
  const std::uint64_t e = core::load_u32le(data.data() + pos);
  pos += 4;
  const std::uint64_t need = e * (8 + H);
  const std::uint64_t have = data.size() - pos;
  if (have < need) {
    return core::fail(EngineError::corrupt(
        0, fmt::format("FieldIndex data too short for {} entries (need {} bytes, have {})", e, need, have)));
  }
  index.entries_.reserve(e);
  for (std::uint64_t i = 0; i < e; ++i) {
    const double scalar = std::bit_cast<double>(core::load_u64le(data.data() + pos));
    index.entries_.push_back(FieldIndexEntry{core::Bytes(data.begin() + std::ptrdiff_t(pos + 8),
                                                          data.begin() + std::ptrdiff_t(pos + 8 + H)),
                                             scalar});
    pos += 8 + H;
  }
  if (data.size() - pos >= 5) {
    const std::uint64_t t = core::load_u32le(data.data() + pos);
    pos += 4;
    for (std::uint64_t i = 0; i < t; ++i) {
      if (data.size() - pos < H + 4) break;
      const std::size_t len = core::load_u32le(data.data() + pos + H);
      if (data.size() - pos - H - 4 < len) break;
      core::Bytes hash(data.begin() + std::ptrdiff_t(pos), data.begin() + std::ptrdiff_t(pos + H));
      pos += H + 4;
      index.raw_values_[std::move(hash)].emplace_back(data.begin() + std::ptrdiff_t(pos),
                                                      data.begin() + std::ptrdiff_t(pos + len));
      pos += len;
    }
  }
  if (!have_nvt) index.nvt_ = kv::NVT(converter_copy(converter), kFieldIndexBuckets);
  index.buckets_stale_ = true;
  index.rebuild_buckets();
  return index;
}

}  // namespace zarndb::indexing
