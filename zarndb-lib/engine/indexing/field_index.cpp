/*
 * Keeps the values of one field as entries sorted by a scalar, and answers exact, range, greater
 * and less lookups by reading the buckets a query can touch and then comparing the recorded bytes.
 * An insert records the value and queues its entries; the next lookup merges the queue and
 * rebuilds the bucket table, because buckets store positions in the sorted list. FieldIndex can
 * change, while FrozenIndex is a compact form for reading. One parser fills both through
 * callbacks, and one set of lookup templates searches both through a small Access adapter.
 * Positions from a lookup hold until the index next changes.
 */
#include "zarndb-lib/engine/indexing/field_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <unordered_map>

#include "zarndb-lib/core/utf8.h"
#include "zarndb-lib/engine/kv/kv_stages.h"

namespace zarndb::indexing {

namespace {

// This is 2^-52, the step from 1.0 to the next double. In exact_in it is a first filter before the
// recorded bytes are compared.
constexpr double kExactEpsilon = 2.220446049250313e-16;
// Wider than the exact one because scalar_in has no recorded value to compare, so this distance
// alone decides: a query of 0.5 takes an entry at 0.50000000005 and refuses one at 0.5000000002.
constexpr double kScalarEpsilon = 1e-10;

// Copies by writing the converter to bytes and reading them back. A failed read throws, since the
// constructor and parser callbacks that call this have no Result to return.
kv::ValueConverter converter_copy(const kv::ValueConverter& converter) {
  auto copy = kv::converter_from_bytes(converter.serialize());
  if (!copy) throw std::logic_error("converter roundtrip for NVT should never fail");
  return *std::move(copy);
}

// The first `width` bytes big-endian; missing bytes count as zero, like the
// converters' own reading of a short value.
std::uint64_t load_be(core::ByteView v, std::size_t width) {
  // A value shorter than `width` reads as 0 as a whole: the single byte 0x05 at width 2 gives 0,
  // not 0x0500. Bytes past `width` are ignored.
  if (v.size() < width) return 0;
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < width; ++i) x = (x << 8) | v[i];
  return x;
}

template <class T>
int three_way(T a, T b) {
  // Neither branch holds for a NaN, which would come out as equal, so compare_values screens
  // doubles before calling this.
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

// A fresh table like `like` over `count` entries sorted by scalar: each
// bucket the run of entries that fall in it.
template <class ScalarAt>
kv::NVT bucket_table(const kv::NVT& like, std::size_t count, const ScalarAt& scalar_at) {
  // Only the converter and the bucket count are taken from `like`; its old positions are dropped.
  const std::uint64_t n = like.bucket_count();
  kv::NVT out(like.converter(), n);
  if (n == 0 || count == 0) return out;
  std::vector<kv::NvtBucket> buckets(n);
  for (std::size_t j = 0; j < count; ++j) {
    // A bucket is just a start and a count, so its entries must be neighbours, which sorting by
    // scalar gives. With 4 buckets, scalars 0.1, 0.1 and 0.6 give bucket 0 start 0 and count 2,
    // and bucket 2 start 2 and count 1.
    kv::NvtBucket& b = buckets[bucket_index(scalar_at(j), n)];
    if (b.count == 0) b.start = j;
    ++b.count;
  }
  for (std::uint64_t b = 0; b < n; ++b) {
    if (buckets[b].count != 0) out.set_bucket(b, buckets[b]);
  }
  return out;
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
      // The cast comes after the big-endian load so that the top bit acts as the sign: eight 0xFF
      // bytes are -1 and sort below 0.
      return three_way(static_cast<std::int64_t>(load_be(a, 8)), static_cast<std::int64_t>(load_be(b, 8)));
    case kv::ConverterTag::F64: {
      const double x = std::bit_cast<double>(load_be(a, 8));
      const double y = std::bit_cast<double>(load_be(b, 8));
      // The 2 differs from -1, 0 and 1, which the lookups test for by equality, so a recorded NaN
      // fails an exact, range, greater or less test alike.
      if (std::isnan(x) || std::isnan(y)) return 2;
      return three_way(x, y);
    }
    case kv::ConverterTag::Timestamp: return three_way(kv::parse_timestamp_value(a), kv::parse_timestamp_value(b));
    default: {
      // memcmp may not be handed the null data of an empty view.
      const std::size_t n = std::min(a.size(), b.size());
      const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
      if (c != 0) return c < 0 ? -1 : 1;
      // With an equal common prefix the shorter value comes first: "ab" sorts before "abc".
      return three_way(a.size(), b.size());
    }
  }
}

FieldIndex::FieldIndex(std::string field_name, kv::ValueConverter converter)
    : field_name_(std::move(field_name)),
      converter_(converter),
      nvt_(converter_copy(converter), kFieldIndexBuckets) {}

// Although const, this may merge pending entries, which shifts positions and can move the storage.
// References and positions taken before an insert must not be used after it, and threads must not
// share this call while inserts are pending.
const std::vector<FieldIndexEntry>& FieldIndex::entries() const {
  merge_pending();
  return entries_;
}

// Sorts just the new entries and merges them into the sorted list, so a batch of inserts costs one
// merge. Both steps are stable, so equal scalars stay in insertion order: entries 0.2, 0.5 with
// pending 0.5, 0.1 become 0.1, 0.2, old 0.5, new 0.5. The bucket table is left as it was, so
// lookups still need rebuild_buckets.
void FieldIndex::merge_pending() const {
  if (pending_.empty()) return;
  std::stable_sort(pending_.begin(), pending_.end(), less_by_scalar);
  // Taken before the append, as it marks where the two sorted halves meet.
  const std::size_t middle = entries_.size();
  entries_.insert(entries_.end(), std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
  pending_.clear();
  std::inplace_merge(entries_.begin(), entries_.begin() + std::ptrdiff_t(middle), entries_.end(), less_by_scalar);
}

void FieldIndex::insert(core::ByteView value, core::ByteView hash) {
  core::Bytes key(hash.begin(), hash.end());
  // The whole value is recorded once per call, even if it was recorded before, while the loop
  // below adds one entry for each index key the converter derives from it.
  raw_values_[key].emplace_back(value.begin(), value.end());
  for (const core::Bytes& index_key : converter_.index_keys(value)) {
    pending_.push_back(FieldIndexEntry{key, converter_.to_scalar(index_key)});
  }
  // A non-empty pending list is not enough of a signal: entries() can merge it away without
  // rebuilding the table, and the buckets would then point at shifted positions.
  buckets_stale_ = true;
}

bool FieldIndex::remove(core::ByteView hash) {
  HashSet one;
  one.emplace(hash.begin(), hash.end());
  return remove_all(one);
}

// Returns true if either an entry or a recorded value went. An empty set returns at once, without
// merging.
bool FieldIndex::remove_all(const HashSet& hashes) {
  if (hashes.empty()) return false;
  // Pending entries of the files must be in the list before it is filtered, or a later merge would
  // bring them back.
  merge_pending();
  bool removed = false;
  for (const core::Bytes& h : hashes) removed |= raw_values_.erase(h) > 0;
  // remove_if keeps the order of the survivors, so the list stays sorted and needs no new sort.
  const auto gone = std::remove_if(entries_.begin(), entries_.end(),
                                   [&](const FieldIndexEntry& e) { return hashes.contains(e.hash); });
  // When only recorded values went, no position moved and the buckets still fit.
  if (gone != entries_.end()) {
    entries_.erase(gone, entries_.end());
    buckets_stale_ = true;
    removed = true;
  }
  return removed;
}

// Merges first, because the table must count the entries in their final positions.
void FieldIndex::rebuild_buckets() {
  merge_pending();
  nvt_ = bucket_table(nvt_, entries_.size(), [&](std::size_t j) { return entries_[j].scalar; });
  buckets_stale_ = false;
}

// Does nothing on a fresh index. files_by depends on this when it runs a lookup on an index that
// is shared between threads.
void FieldIndex::refresh() {
  if (buckets_stale_ || !pending_.empty()) rebuild_buckets();
}

namespace {

// Whether one of the file's recorded values that produced an entry of
// `scalar` passes `test`; nullopt when no value is recorded for the file.
template <class Values, class Test>
std::optional<bool> any_raw(const kv::ValueConverter& converter, double scalar, const Values* values, const Test& test) {
  // The caller then falls back to comparing scalars.
  if (values == nullptr) return std::nullopt;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(scalar);
  bool matched_scalar = false;
  for (core::ByteView v : *values) {
    const double s = converter.to_scalar(v);
    // Matching by scalar ties an entry to the value behind it. If a file holds 5 and 900, the
    // entry of 5 must fail a test for more than 100, and the entry of 900 answers for the file.
    // Bits are compared, so 0.0 and -0.0 differ, while two NaNs match whatever their payload.
    if (std::bit_cast<std::uint64_t>(s) != bits && !(std::isnan(s) && std::isnan(scalar))) continue;
    matched_scalar = true;
    if (test(v)) return true;
  }
  // The value behind this entry was found and failed, so the file's other values must not decide
  // for it.
  if (matched_scalar) return false;
  // No recorded value produced this entry (a file written before every value
  // was kept): any of its values decides.
  for (core::ByteView v : *values) {
    if (test(v)) return true;
  }
  return false;
}

// The lookups over any sorted entry table with buckets: `a` gives nvt(),
// converter(), size(), scalar(j) and values(j) (the entry's file's values, or
// null). The mutable index and the read-only one answer through the same code.
template <class A, class Keep>
std::vector<std::size_t> scan(const A& a, std::uint64_t first, std::uint64_t last, const Keep& keep) {
  std::vector<std::size_t> out;
  const std::uint64_t n = a.nvt().bucket_count();
  // Returns before `n - 1` below, which would wrap round for a table of no buckets.
  if (n == 0) return out;
  last = std::min(last, n - 1);
  for (std::uint64_t b = first; b <= last; ++b) {
    const kv::NvtBucket bucket = a.nvt().bucket(b);
    if (bucket.count == 0) continue;
    // Capped so that a bucket cannot lead past the last entry.
    const std::size_t end = std::min<std::size_t>(bucket.start + bucket.count, a.size());
    for (std::size_t j = bucket.start; j < end; ++j) {
      if (keep(j)) out.push_back(j);
    }
  }
  return out;
}

template <class A>
std::vector<std::size_t> exact_in(const A& a, core::ByteView value) {
  const kv::ValueConverter& c = a.converter();
  // Equal values have equal scalars, so reading one bucket is enough. The table's own converter
  // picks that bucket, and the index's converter gives the scalar that entries are measured
  // against.
  const double s = c.to_scalar(value);
  const std::uint64_t b = bucket_index(a.nvt().converter().to_scalar(value), a.nvt().bucket_count());
  return scan(a, b, b, [&](std::size_t j) {
    const double d = std::fabs(a.scalar(j) - s);
    if (d >= kExactEpsilon) return false;  // a NaN difference counts as within
    // Must stay in a local: get() on FrozenIndex's Values returns the address of the object
    // itself, which any_raw still reads.
    const auto values = a.values(j);
    // The scalar cannot settle equality alone, since u64 has more values than there are doubles in
    // [0, 1] and different values can share one. With no recorded value, the scalar match stands.
    return any_raw(c, a.scalar(j), values.get(), [&](core::ByteView v) { return compare_values(c, v, value) == 0; })
        .value_or(true);
  });
}

template <class A>
std::vector<std::size_t> scalar_in(const A& a, double scalar) {
  const std::uint64_t b = bucket_index(scalar, a.nvt().bucket_count());
  return scan(a, b, b, [&](std::size_t j) { return std::fabs(a.scalar(j) - scalar) < kScalarEpsilon; });
}

template <class A>
core::Result<std::vector<std::size_t>> range_in(const A& a, core::ByteView low, core::ByteView high) {
  const kv::ValueConverter& c = a.converter();
  // Buckets between two scalars form a range of values only if a larger value never gets a smaller
  // scalar, so other converters are refused with an error.
  ZARN_TRY(c.require_order_preserving());
  const double lo = c.to_scalar(low);
  const double hi = c.to_scalar(high);
  const std::uint64_t n = a.nvt().bucket_count();
  const std::uint64_t first = bucket_index(lo, n);
  const std::uint64_t last = bucket_index(hi, n);
  // Swapped bounds such as 0.9 and 0.1 over 1024 buckets give 921 and 102, hence no result. Bounds
  // swapped within one bucket get past this and are left to the test on each entry.
  if (first > last) return std::vector<std::size_t>{};
  return scan(a, first, last, [&](std::size_t j) {
    const double e = a.scalar(j);
    const auto values = a.values(j);
    const auto raw = any_raw(c, e, values.get(), [&](core::ByteView v) {
      const int x = compare_values(c, low, v);
      const int y = compare_values(c, v, high);
      // Both ends are included: a range from 10 to 20 accepts 10 and 20. The answer 2 for a NaN
      // fails on either side.
      return (x == -1 || x == 0) && (y == -1 || y == 0);
    });
    return raw ? *raw : (lo <= e && e <= hi);
  });
}

template <class A>
core::Result<std::vector<std::size_t>> gt_in(const A& a, core::ByteView value) {
  const kv::ValueConverter& c = a.converter();
  ZARN_TRY(c.require_order_preserving());
  const double s = c.to_scalar(value);
  const std::uint64_t n = a.nvt().bucket_count();
  // Starts in the value's own bucket, not the next one, because greater values can share it: over
  // 1024 buckets, 0.5001 and 0.5005 both fall in bucket 512. The strict test then drops the
  // smaller and equal ones.
  return scan(a, bucket_index(s, n), n == 0 ? 0 : n - 1, [&](std::size_t j) {
    const auto values = a.values(j);
    const auto raw =
        any_raw(c, a.scalar(j), values.get(), [&](core::ByteView v) { return compare_values(c, v, value) == 1; });
    return raw ? *raw : a.scalar(j) > s;
  });
}

template <class A>
core::Result<std::vector<std::size_t>> lt_in(const A& a, core::ByteView value) {
  const kv::ValueConverter& c = a.converter();
  ZARN_TRY(c.require_order_preserving());
  const double s = c.to_scalar(value);
  const std::uint64_t n = a.nvt().bucket_count();
  // The mirror of gt_in: the value's own bucket is read as the last one, since it can also hold
  // smaller values.
  return scan(a, 0, bucket_index(s, n), [&](std::size_t j) {
    const auto values = a.values(j);
    const auto raw =
        any_raw(c, a.scalar(j), values.get(), [&](core::ByteView v) { return compare_values(c, v, value) == -1; });
    return raw ? *raw : a.scalar(j) < s;
  });
}

// A file's values as the lookups read them: null when none is recorded.
class ValuesRef {
 public:
  // Gives a plain pointer the same get() as FrozenIndex::Values, so the lookup templates fit both
  // indexes. It does not own the values.
  explicit ValuesRef(const std::vector<core::Bytes>* values) : values_(values) {}
  const std::vector<core::Bytes>* get() const { return values_; }

 private:
  const std::vector<core::Bytes>* values_;
};

}  // namespace

// The mutable index seen by the shared lookups.
struct FieldIndex::Access {
  const FieldIndex& index;
  const kv::NVT& nvt() const { return index.nvt_; }
  const kv::ValueConverter& converter() const { return index.converter_; }
  // Pending entries are not counted, so refresh must run before an Access is searched.
  std::size_t size() const { return index.entries_.size(); }
  double scalar(std::size_t j) const { return index.entries_[j].scalar; }
  ValuesRef values(std::size_t j) const {
    auto it = index.raw_values_.find(index.entries_[j].hash);
    return ValuesRef(it == index.raw_values_.end() ? nullptr : &it->second);
  }
};

std::vector<std::size_t> FieldIndex::lookup_exact(core::ByteView value) {
  // Has to come first: it brings pending entries into the list and makes the bucket positions
  // match it.
  refresh();
  return exact_in(Access{*this}, value);
}

std::vector<std::size_t> FieldIndex::lookup_scalar(double scalar) {
  refresh();
  return scalar_in(Access{*this}, scalar);
}

core::Result<std::vector<std::size_t>> FieldIndex::lookup_range(core::ByteView low, core::ByteView high) {
  // range_in checks this too, but checking here means a refused lookup costs no merge and no
  // rebuild.
  ZARN_TRY(converter_.require_order_preserving());
  refresh();
  return range_in(Access{*this}, low, high);
}

core::Result<std::vector<std::size_t>> FieldIndex::lookup_gt(core::ByteView value) {
  ZARN_TRY(converter_.require_order_preserving());
  refresh();
  return gt_in(Access{*this}, value);
}

core::Result<std::vector<std::size_t>> FieldIndex::lookup_lt(core::ByteView value) {
  ZARN_TRY(converter_.require_order_preserving());
  refresh();
  return lt_in(Access{*this}, value);
}

// The positions must come from this same index with no insert or removal since; they are not
// checked against the size.
HashSet FieldIndex::files_of(std::span<const std::size_t> positions) const {
  HashSet out;
  out.reserve(positions.size());
  for (std::size_t p : positions) out.insert(entries_[p].hash);
  return out;
}

template <class Lookup>
auto FieldIndex::files_by(const Lookup& lookup) const {
  // The lookup and files_of must run on the same object, because positions found in the copy refer
  // to its merged list, not to the original's.
  auto run = [&](FieldIndex& index) {
    auto positions = lookup(index);
    // Exact and scalar lookups return a plain vector, while the ordered ones return a Result whose
    // error has to be passed on.
    if constexpr (std::is_same_v<decltype(positions), std::vector<std::size_t>>) {
      return index.files_of(positions);
    } else {
      if (!positions) return core::Result<HashSet>(std::unexpected(positions.error()));
      return core::Result<HashSet>(index.files_of(*positions));
    }
  };
  // The lookups are non-const because of refresh, which changes nothing on a fresh index, so this
  // cast leads to no write.
  if (fresh()) return run(const_cast<FieldIndex&>(*this));
  // The copy takes all entries and values, and a stale index pays for it on each call. Calling
  // rebuild_buckets before sharing the index avoids that.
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
  // Checked before writing because the casts below drop high bits: a name of 65536 bytes would be
  // written with length 0.
  if (field_name_.size() > std::numeric_limits<std::uint16_t>::max() || entries_.size() > kU32 ||
      value_items > kU32) {
    return core::fail(core::EngineError::invalid_input("field index too large for its file layout: " + field_name_));
  }
  const core::Bytes converter = converter_.serialize();
  // The table may be stale here. That does no harm, as both readers take just its converter and
  // bucket count and place the entries anew.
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
    // Written without a length, so each hash must be exactly H bytes; the reader steps by 8 + H
    // and would lose its place otherwise.
    w.bytes(e.hash);
  }
  w.u32(std::uint32_t(value_items));
  // Files come in the hash map's order, so equal indexes may give different bytes. The values of
  // one file stay in insertion order.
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

namespace {

// The parts of an index file, in file order: `on_header(name, converter,
// nvt)` (the file's table, or null when it has none usable), then
// `on_entry(scalar, hash)` for each entry and `on_value(hash, value)` for
// each value-table item. A short value table ends the file early.
template <class OnHeader, class OnEntry, class OnValue>
core::Status parse_index_file(core::ByteView data, std::size_t H, const OnHeader& on_header, const OnEntry& on_entry,
                              const OnValue& on_value) {
  using core::EngineError;
  if (data.empty()) return core::fail(EngineError::corrupt(0, "FieldIndex data is empty"));
  if (data[0] != 0) return core::fail(EngineError::invalid_entry_version(data[0]));
  // Each check covers the next read. With n = 4 and c = 10, the name starts at 3, the converter
  // length at 7, the converter at 11, and p below is 21.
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

  const std::size_t p = 7 + n + c;
  // Stays at p if no table is recognised, so that the same four bytes are then read as the entry
  // count.
  std::size_t pos = p;
  std::optional<kv::NVT> table;
  if (data.size() >= p + 4) {
    const std::size_t m = core::load_u32le(data.data() + p);
    // Tells a table length from an entry count, which sits at the same place in files without a
    // table. It counts as a table only if its bytes and a four-byte entry count still fit and its
    // first byte is from 1 to 127. The size test comes first, so that byte exists when it is read.
    if (m != 0 && data.size() - (p + 4) >= m + 4 && data[p + 4] >= 1 && data[p + 4] <= 127) {
      if (auto nvt = kv::NVT::deserialize(data.subspan(p + 4, m)); nvt && nvt->bucket_count() > 0) {
        // A table of no buckets could hold no entry; such a file gets a fresh one.
        table.emplace(nvt->converter(), nvt->bucket_count());
      }
      // Skips the section even when it could not be read as a table; the header callback then gets
      // null and picks a fresh one.
      pos = p + 4 + m;
    }
  }
  // The min keeps the unsigned subtraction from wrapping when pos lies past the end.
  if (data.size() - std::min(pos, data.size()) < 4) {
    return core::fail(EngineError::corrupt(0, "FieldIndex data too short for entry count"));
  }
  const std::uint64_t e = core::load_u32le(data.data() + pos);
  pos += 4;
  // Checked before on_header, which reserves room for e entries, so a count larger than the data
  // can hold is refused before memory is taken. With H = 32, 3 entries need 120 bytes.
  const std::uint64_t need = e * (8 + H);
  const std::uint64_t have = data.size() - pos;
  if (have < need) {
    return core::fail(EngineError::corrupt(
        0, fmt::format("FieldIndex data too short for {} entries (need {} bytes, have {})", e, need, have)));
  }
  // No error is returned after this point, so the callbacks need no undo. Success also means
  // on_header has run, which lets both from_bytes functions read their optional index without a
  // check.
  on_header(name, std::move(converter), table ? &*table : nullptr, e);
  for (std::uint64_t i = 0; i < e; ++i) {
    on_entry(std::bit_cast<double>(core::load_u64le(data.data() + pos)), data.subspan(pos + 8, H));
    pos += 8 + H;
  }
  // Four bytes of count and at least one more; a shorter tail means no recorded values, and
  // lookups then go by scalar.
  if (data.size() - pos >= 5) {
    const std::uint64_t t = core::load_u32le(data.data() + pos);
    pos += 4;
    for (std::uint64_t i = 0; i < t; ++i) {
      // A cut-off item ends the loop without an error and the values before it are kept. This
      // check also keeps the subtraction two lines below from wrapping.
      if (data.size() - pos < H + 4) break;
      const std::size_t len = core::load_u32le(data.data() + pos + H);
      if (data.size() - pos - H - 4 < len) break;
      on_value(data.subspan(pos, H), data.subspan(pos + H + 4, len));
      pos += H + 4 + len;
    }
  }
  return {};
}

}  // namespace

core::Result<FieldIndex> FieldIndex::from_bytes(core::ByteView data, std::size_t H) {
  std::optional<FieldIndex> index;
  ZARN_TRY(parse_index_file(
      data, H,
      [&](std::string_view name, kv::ValueConverter converter, const kv::NVT* nvt, std::uint64_t entries) {
        index.emplace(std::string(name), converter);
        index->nvt_ = nvt ? *nvt : kv::NVT(converter_copy(converter), kFieldIndexBuckets);
        index->entries_.reserve(entries);
      },
      [&](double scalar, core::ByteView hash) {
        // Goes straight into the list in file order without a sort, so the file must hold its
        // entries by ascending scalar, as to_bytes writes them.
        index->entries_.push_back(FieldIndexEntry{core::Bytes(hash.begin(), hash.end()), scalar});
      },
      [&](core::ByteView hash, core::ByteView value) {
        index->raw_values_[core::Bytes(hash.begin(), hash.end())].emplace_back(value.begin(), value.end());
      }));
  index->buckets_stale_ = true;
  // Fits the buckets to the entries just read, so the index comes back fresh and can be shared at
  // once.
  index->rebuild_buckets();
  return *std::move(index);
}

FrozenIndex::FrozenIndex(std::string field_name, kv::ValueConverter converter, kv::NVT nvt)
    : field_name_(std::move(field_name)), converter_(converter), nvt_(std::move(nvt)) {}

core::Result<FrozenIndex> FrozenIndex::from_bytes(core::ByteView data, std::size_t H, std::uint64_t hold_up_to) {
  std::optional<FrozenIndex> index;
  // File keys are numbered as first seen, renumbered in key order at the end.
  std::unordered_map<std::string_view, std::uint32_t> numbers;
  // The file key that was given number i stands at keys[i]. These are views into `data`, which has
  // to stay alive during this call but not after it, as the keys are copied below.
  std::vector<std::string_view> keys;
  auto number_of = [&](core::ByteView hash) {
    auto [it, fresh] = numbers.try_emplace(core::as_chars(hash), std::uint32_t(keys.size()));
    if (fresh) keys.push_back(it->first);
    return it->second;
  };
  struct Item {
    std::uint32_t file;
    Slot slot;
  };
  std::vector<Item> items;
  std::uint64_t value_bytes = 0;
  ZARN_TRY(parse_index_file(
      data, H,
      [&](std::string_view name, kv::ValueConverter converter, const kv::NVT* nvt, std::uint64_t entries) {
        index.emplace(FrozenIndex(std::string(name), converter,
                                  nvt ? *nvt : kv::NVT(converter_copy(converter), kFieldIndexBuckets)));
        index->H_ = H;
        index->entry_file_.reserve(entries);
      },
      [&](double scalar, core::ByteView hash) {
        auto& runs = index->run_scalar_;
        // A run starts where the scalar's bits change: 0.1, 0.1, 0.3 give scalars {0.1, 0.3} and
        // starts {0, 2}, and the closing start added after parsing is 3.
        if (runs.empty() || std::bit_cast<std::uint64_t>(runs.back()) != std::bit_cast<std::uint64_t>(scalar)) {
          runs.push_back(scalar);
          index->run_start_.push_back(std::uint32_t(index->entry_file_.size()));
        }
        index->entry_file_.push_back(number_of(hash));
      },
      [&](core::ByteView hash, core::ByteView value) {
        // Offsets into `data` for now; moved into the value buffer below.
        items.push_back(Item{number_of(hash), Slot{std::uint64_t(value.data() - data.data()), value.size()}});
        if (value.size() <= hold_up_to) value_bytes += value.size();
      }));
  FrozenIndex& x = *index;
  // Entry counts come from a u32 field, so entry numbers fit in one; file
  // numbers do too, as each file costs its key in the file.
  x.run_start_.push_back(std::uint32_t(x.entry_file_.size()));
  x.run_scalar_.shrink_to_fit();
  x.run_start_.shrink_to_fit();

  std::vector<std::uint32_t> order(keys.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // string_view compares bytes as unsigned, the same order as memcmp, which file_of relies on for
  // its binary search.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  std::vector<std::uint32_t> renumber(keys.size());
  x.keys_.reserve(keys.size() * H);
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    // Turns the sorted order into a map from old to new numbers. Keys seen as c, a, b give order
    // {1, 2, 0} and renumber {2, 0, 1}, so c moves from 0 to 2.
    renumber[order[i]] = i;
    x.keys_.insert(x.keys_.end(), keys[order[i]].begin(), keys[order[i]].end());
  }
  for (std::uint32_t& f : x.entry_file_) f = renumber[f];

  // Values grouped by file, each file's in file order.
  for (Item& item : items) item.file = renumber[item.file];
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.file < b.file; });
  // One more element than there are files, so the end of the last file's range can be read like
  // the others.
  x.file_values_.assign(keys.size() + 1, 0);
  x.slots_.reserve(items.size());
  x.values_.reserve(value_bytes);
  std::size_t at = 0;
  for (std::uint32_t f = 0; f < keys.size(); ++f) {
    // Set even when the file has no items, which gives it an empty range.
    x.file_values_[f] = std::uint32_t(x.slots_.size());
    for (; at < items.size() && items[at].file == f; ++at) {
      const Slot& from = items[at].slot;
      if (from.length > hold_up_to) {
        // The offset still points into `data` here, and the top bit marks it so that value_at
        // returns an empty view instead of reading values_.
        x.slots_.push_back(Slot{from.offset | kOutside, from.length});
        ++x.outside_;
        continue;
      }
      x.slots_.push_back(Slot{x.values_.size(), from.length});
      x.values_.insert(x.values_.end(), data.begin() + std::ptrdiff_t(from.offset),
                       data.begin() + std::ptrdiff_t(from.offset + from.length));
    }
  }
  x.file_values_[keys.size()] = std::uint32_t(x.slots_.size());

  // Carried from call to call, which works because bucket_table asks for the positions in
  // ascending order.
  std::size_t run = 0;
  x.nvt_ = bucket_table(x.nvt_, x.entry_file_.size(), [&](std::size_t j) {
    while (j >= x.run_start_[run + 1]) ++run;
    return x.run_scalar_[run];
  });
  return *std::move(index);
}

// The read-only index seen by the shared lookups.
struct FrozenIndex::Access {
  const FrozenIndex& index;
  const kv::NVT& nvt() const { return index.nvt_; }
  const kv::ValueConverter& converter() const { return index.converter_; }
  std::size_t size() const { return index.entry_file_.size(); }
  // Lookups walk entries in order, so the run of the last call is the first guess.
  double scalar(std::size_t j) const {
    // Tries the current run, then the next, then searches. With starts {0, 2, 5} and j = 3,
    // upper_bound stops at index 2, and one less is run 1.
    const std::vector<std::uint32_t>& starts = index.run_start_;
    if (!(starts[run] <= j && j < starts[run + 1])) {
      if (run + 2 < starts.size() && starts[run + 1] <= j && j < starts[run + 2]) {
        ++run;
      } else {
        run = std::size_t(std::upper_bound(starts.begin(), starts.end(), std::uint32_t(j)) - starts.begin()) - 1;
      }
    }
    return index.run_scalar_[run];
  }
  // Mutable so that scalar() can stay const. Each lookup makes its own Access, so threads do not
  // share this guess.
  mutable std::size_t run = 0;
  Values values(std::size_t j) const { return index.values_of_file(index.entry_file_[j]); }
};

std::optional<std::uint32_t> FrozenIndex::file_of_view(core::ByteView key) const {
  // std::less orders any pointers, so views into other tables are told apart.
  const std::less<const std::uint8_t*> before;
  const std::uint8_t* p = key.data();
  // Works by address alone, without comparing bytes: the view must have the key length and start
  // inside the key table.
  if (key.size() != H_ || H_ == 0 || before(p, keys_.data()) || !before(p, keys_.data() + keys_.size())) {
    return std::nullopt;
  }
  const auto offset = std::size_t(p - keys_.data());
  // A view that starts in the middle of a key is not a key. With H = 32, offset 96 is file 3 and
  // offset 100 is none.
  if (offset % H_ != 0) return std::nullopt;
  return std::uint32_t(offset / H_);
}

std::optional<std::uint32_t> FrozenIndex::file_of(core::ByteView key) const {
  // Also keeps the next line from dividing by zero.
  if (key.size() != H_ || H_ == 0) return std::nullopt;
  std::size_t lo = 0, hi = keys_.size() / H_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const int c = std::memcmp(keys_.data() + mid * H_, key.data(), H_);
    if (c == 0) return std::uint32_t(mid);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

std::size_t FrozenIndex::valued_file_count() const {
  std::size_t n = 0;
  // Equal neighbours mean a file without values: {0, 2, 2, 3} describes three files and counts 2.
  for (std::size_t f = 0; f + 1 < file_values_.size(); ++f) n += file_values_[f + 1] != file_values_[f];
  return n;
}

FrozenIndex::Values FrozenIndex::values_of(core::ByteView key) const {
  const std::optional<std::uint32_t> file = file_of(key);
  // An unknown key and a known file without values both give an empty Values.
  return file ? values_of_file(*file) : Values();
}

HashSet FrozenIndex::files_at(std::span<const std::size_t> positions) const {
  std::vector<std::uint32_t> files;
  files.reserve(positions.size());
  for (std::size_t p : positions) files.push_back(entry_file_[p]);
  // Repeats are removed while files are still numbers, so each key is copied and hashed once.
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  HashSet out;
  out.reserve(files.size());
  for (std::uint32_t f : files) {
    const core::ByteView k = key_at(f);
    out.emplace(k.begin(), k.end());
  }
  return out;
}

HashSet FrozenIndex::entry_files() const {
  std::vector<std::size_t> all(entry_file_.size());
  for (std::size_t j = 0; j < all.size(); ++j) all[j] = j;
  return files_at(all);
}

HashSet FrozenIndex::all_files() const {
  // Reads the key table instead of the entries, so it includes files that appear only in the value
  // table.
  HashSet out;
  const std::size_t n = H_ == 0 ? 0 : keys_.size() / H_;
  out.reserve(n);
  for (std::size_t f = 0; f < n; ++f) {
    const core::ByteView k = key_at(std::uint32_t(f));
    out.emplace(k.begin(), k.end());
  }
  return out;
}

HashSet FrozenIndex::files_exact(core::ByteView value) const { return files_at(exact_in(Access{*this}, value)); }
HashSet FrozenIndex::files_scalar(double scalar) const { return files_at(scalar_in(Access{*this}, scalar)); }
HashSet FrozenIndex::files_scalars(std::span<const double> scalars) const {
  std::vector<std::size_t> positions;
  for (double s : scalars) {
    const std::vector<std::size_t> found = scalar_in(Access{*this}, s);
    positions.insert(positions.end(), found.begin(), found.end());
  }
  // Near or repeated scalars can find the same entry twice; files_at drops the repeats.
  return files_at(positions);
}
std::vector<std::uint32_t> FrozenIndex::file_numbers_scalars(std::span<const double> scalars) const {
  std::vector<std::uint32_t> files;
  for (double s : scalars) {
    for (std::size_t p : scalar_in(Access{*this}, s)) files.push_back(entry_file_[p]);
  }
  // Many files of a few: a mark per file, read in order, instead of a sort.
  if (files.size() >= file_count() / 16 + 64) {
    std::vector<bool> seen(file_count(), false);
    for (std::uint32_t f : files) seen[f] = true;
    files.clear();
    for (std::uint32_t f = 0; f < seen.size(); ++f) {
      if (seen[f]) files.push_back(f);
    }
    return files;
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}
core::Result<HashSet> FrozenIndex::files_range(core::ByteView low, core::ByteView high) const {
  // A converter that does not keep order ends the call here with its error, before any set is
  // built.
  const std::vector<std::size_t> positions = ZARN_TRY(range_in(Access{*this}, low, high));
  return files_at(positions);
}
core::Result<HashSet> FrozenIndex::files_gt(core::ByteView value) const {
  const std::vector<std::size_t> positions = ZARN_TRY(gt_in(Access{*this}, value));
  return files_at(positions);
}
core::Result<HashSet> FrozenIndex::files_lt(core::ByteView value) const {
  const std::vector<std::size_t> positions = ZARN_TRY(lt_in(Access{*this}, value));
  return files_at(positions);
}

std::vector<std::size_t> FrozenIndex::positions_exact(core::ByteView value) const {
  // Positions are returned as found, with repeats of a file left in; file_of_entry turns one into
  // its file number.
  return exact_in(Access{*this}, value);
}
core::Result<std::vector<std::size_t>> FrozenIndex::positions_range(core::ByteView low, core::ByteView high) const {
  return range_in(Access{*this}, low, high);
}
core::Result<std::vector<std::size_t>> FrozenIndex::positions_gt(core::ByteView value) const {
  return gt_in(Access{*this}, value);
}
core::Result<std::vector<std::size_t>> FrozenIndex::positions_lt(core::ByteView value) const {
  return lt_in(Access{*this}, value);
}

std::uint64_t FrozenIndex::memory_bytes() const {
  // Chunk hashes are counted twice over on purpose: once for the vector's own elements and once
  // for the bytes that each of them holds.
  return sizeof(FrozenIndex) + field_name_.capacity() + content_name_.capacity() + nvt_.bucket_count() * sizeof(kv::NvtBucket) +
         keys_.capacity() + run_scalar_.capacity() * sizeof(double) + run_start_.capacity() * sizeof(std::uint32_t) +
         entry_file_.capacity() * sizeof(std::uint32_t) +
         file_values_.capacity() * sizeof(std::uint32_t) + slots_.capacity() * sizeof(Slot) + values_.capacity() +
         chunks_.hashes.capacity() * sizeof(core::Bytes) +
         std::accumulate(chunks_.hashes.begin(), chunks_.hashes.end(), std::uint64_t(0),
                         [](std::uint64_t n, const core::Bytes& h) { return n + h.capacity(); }) +
         chunks_.ends.capacity() * sizeof(std::uint64_t);
}

}  // namespace zarndb::indexing
