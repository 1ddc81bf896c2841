// Execution: the visible matches in one total order (the sort keys, then the
// file key), cut by cursors, offset and limit. A cursor carries its item's
// sort values, so a page resumes where that item stands (or would stand,
// when it no longer matches).
#include <algorithm>
#include <bit>
#include <cctype>
#include <expected>
#include <cmath>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <variant>

#include "zarndb-lib/core/base64.h"
#include "zarndb-lib/engine/indexing/field_index.h"
#include "zarndb-lib/engine/query/index_cache.h"
#include "zarndb-lib/engine/query/query_engine.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/batch_commit.h"

namespace zarndb::query {

namespace {

using core::EngineError;
using nlohmann::json;

// One sort value: none (no recorded value), an indexed value, or a virtual one.
using SortValue = std::variant<std::monostate, core::Bytes, std::uint64_t, std::int64_t, double, std::string>;

// Tie is the kind of an unrecognised '@' field. All rows compare equal on it, so later keys or the
// file key decide.
enum class VirtualSort { Path, Hash, Size, CreatedAt, UpdatedAt, Score, Tie };

// An indexed key uses `index` and a virtual one uses `kind`. sort_keys refuses an indexed key
// without an index, and value_of and compare_key rely on that by using the pointer unchecked.
struct SortKey {
  std::string field;
  bool descending = false;
  bool is_virtual = false;
  VirtualSort kind = VirtualSort::Tie;
  IndexPtr index;  // indexed keys: the field's first order-preserving index
};

// `hash` borrows from the evaluated items, or from the cursor for the probe row in cursor_bound.
// The items must stay in place, with their hashes intact, as long as rows are compared or encoded.
struct Row {
  std::vector<SortValue> values;
  const core::Bytes* hash = nullptr;
  std::size_t item = 0;  // position in the evaluated items
};

// sort_keys calls this for indexed fields too; they get Tie, which goes unused because is_virtual
// is false.
VirtualSort virtual_kind(std::string_view f) {
  if (f == "@path") return VirtualSort::Path;
  if (f == "@hash") return VirtualSort::Hash;
  if (f == "@size") return VirtualSort::Size;
  if (f == "@created_at") return VirtualSort::CreatedAt;
  if (f == "@updated_at") return VirtualSort::UpdatedAt;
  if (f == "@score") return VirtualSort::Score;
  return VirtualSort::Tie;
}

// Reads one key's value for an item: from the key's index by file key, or from the record and
// score. A file without a value in the index gets monostate, which compare_key orders below any
// present value.
SortValue value_of(const SortKey& key, const QueryResultItem& item) {
  if (!key.is_virtual) {
    const auto values = key.index->values_of(item.hash);
    // Several values: the first one sorts.
    if (values.empty()) return std::monostate{};
    return core::Bytes(values.front().begin(), values.front().end());
  }
  const tree::FileRecord& r = item.record;
  switch (key.kind) {
    case VirtualSort::Path: return r.path;
    case VirtualSort::Hash: return r.chunk_hashes.empty() ? std::string() : core::to_hex(r.chunk_hashes.front());
    case VirtualSort::Size: return r.total_size;
    case VirtualSort::CreatedAt: return static_cast<std::int64_t>(r.created_at);
    case VirtualSort::UpdatedAt: return static_cast<std::int64_t>(r.updated_at);
    case VirtualSort::Score: return item.score;
    case VirtualSort::Tie: return std::monostate{};
  }
  return std::monostate{};
}

template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Finds NaN both in a score and in the raw bytes of an F64 index value. The length is tested
// before loading, so a value shorter than 8 bytes counts as not NaN.
bool is_nan_value(const SortKey& key, const SortValue& v) {
  if (const double* d = std::get_if<double>(&v)) return std::isnan(*d);
  if (const core::Bytes* b = std::get_if<core::Bytes>(&v); b && key.index && key.index->converter().tag() == kv::ConverterTag::F64) {
    return b->size() >= 8 && std::isnan(std::bit_cast<double>(core::load_u64be(b->data())));
  }
  return false;
}

// One key: <0, 0, >0 after the direction. A NaN sorts after every number
// whatever the direction, so the order stays total.
int compare_key(const SortKey& key, const SortValue& a, const SortValue& b) {
  const bool a_nan = is_nan_value(key, a), b_nan = is_nan_value(key, b);
  // Returns before the direction is applied; passing through the negation below would move NaN to
  // the front of a descending sort.
  if (a_nan || b_nan) return a_nan == b_nan ? 0 : (a_nan ? 1 : -1);
  int c = 0;
  const bool a_none = std::holds_alternative<std::monostate>(a), b_none = std::holds_alternative<std::monostate>(b);
  // A missing value is lower than a present one and does follow the direction: first when
  // ascending, last when descending.
  if (a_none || b_none) {
    c = a_none == b_none ? 0 : (a_none ? -1 : 1);
  } else if (a.index() != b.index()) {
    // Values of different types are ordered by their place in the variant, so the std::get calls
    // below find the type they ask for and can't throw.
    c = three_way(a.index(), b.index());
  } else if (const auto* x = std::get_if<core::Bytes>(&a)) {
    // Index bytes are compared by the converter's rules, since a plain byte comparison need not
    // give the order of the values.
    c = indexing::compare_values(key.index->converter(), *x, std::get<core::Bytes>(b));
  } else if (const auto* x = std::get_if<std::uint64_t>(&a)) {
    c = three_way(*x, std::get<std::uint64_t>(b));
  } else if (const auto* x = std::get_if<std::int64_t>(&a)) {
    c = three_way(*x, std::get<std::int64_t>(b));
  } else if (const auto* x = std::get_if<double>(&a)) {
    c = three_way(*x, std::get<double>(b));
  } else {
    c = three_way(std::get<std::string>(a), std::get<std::string>(b));
  }
  return key.descending ? -c : c;
}

// The file key settles what the sort keys leave equal, and is the whole order when there are none.
// Two files therefore don't compare equal, which lets std::sort give the same sequence each time
// and lets a cursor name one exact place.
int compare_rows(const std::vector<SortKey>& keys, const Row& a, const Row& b) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (int c = compare_key(keys[i], a.values[i], b.values[i]); c != 0) return c;
  }
  return three_way(*a.hash, *b.hash);
}

// Must stay in step with value_from_json, which reads these forms back: index bytes as hex,
// numbers as they are, a missing value as null. NaN has no JSON form and becomes null too, which a
// @score key reads back as NaN.
json value_json(const SortValue& v) {
  if (const auto* b = std::get_if<core::Bytes>(&v)) return core::to_hex(*b);
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return *u;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return std::isfinite(*d) ? json(*d) : json(nullptr);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return nullptr;
}

// The value a cursor holds for one key; nullopt when it does not fit the key.
std::optional<SortValue> value_from_json(const SortKey& key, const json& j) {
  // Null stands for a file without a value in the index; anything else must be valid hex.
  if (!key.is_virtual) {
    if (j.is_null()) return SortValue(std::monostate{});
    if (!j.is_string()) return std::nullopt;
    auto bytes = core::from_hex(j.get<std::string>());
    if (!bytes) return std::nullopt;
    return SortValue(*std::move(bytes));
  }
  switch (key.kind) {
    case VirtualSort::Path:
    case VirtualSort::Hash:
      if (!j.is_string()) return std::nullopt;
      return SortValue(j.get<std::string>());
    case VirtualSort::Size:
      if (!j.is_number_unsigned()) return std::nullopt;
      return SortValue(j.get<std::uint64_t>());
    case VirtualSort::CreatedAt:
    case VirtualSort::UpdatedAt:
      if (!j.is_number_integer()) return std::nullopt;
      return SortValue(j.get<std::int64_t>());
    case VirtualSort::Score:
      if (j.is_null()) return SortValue(std::nan(""));
      if (!j.is_number()) return std::nullopt;
      return SortValue(j.get<double>());
    case VirtualSort::Tie: return SortValue(std::monostate{});
  }
  return std::nullopt;
}

// Writes the sort values as an array in key order under "_sort", which is what cursor_bound uses
// to resume. The virtual fields under their own names and "_version" are extra: decode_cursor
// reads "_hash" and "_sort" and ignores the rest.
std::string encode_cursor(const std::vector<SortKey>& keys, const Row& row, const core::Bytes& head) {
  json cursor = json::object();
  json sort = json::array();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    sort.push_back(value_json(row.values[i]));
    if (keys[i].is_virtual) cursor[keys[i].field] = keys[i].kind == VirtualSort::Tie ? json(nullptr) : value_json(row.values[i]);
  }
  cursor["_hash"] = core::to_hex(*row.hash);
  cursor["_sort"] = std::move(sort);
  cursor["_version"] = core::to_hex(head);
  // By default dump throws on text that isn't valid UTF-8, which a path may contain; `replace`
  // substitutes such bytes instead.
  return core::base64_encode(core::as_bytes(cursor.dump(-1, ' ', false, json::error_handler_t::replace)));
}

// Standard base64 with canonical "=" padding, with the decoder's refusal texts.
std::expected<core::Bytes, std::string> base64_decode(std::string_view text) {
  auto symbol = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  // All symbols are checked before decoding, so the loop below can't meet the -1 that `symbol`
  // gives for a foreign character. An '=' in the middle is refused here as well, since just the
  // trailing ones were cut off.
  for (std::size_t i = 0; i < data_len; ++i) {
    if (symbol(text[i]) < 0) {
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", int(std::uint8_t(text[i])), i));
    }
  }
  // One symbol left over carries 6 bits, too few for a byte.
  if (data_len % 4 == 1) return std::unexpected(fmt::format("Invalid input length: {}", data_len));
  // The length rounded up to a multiple of four: 6 data symbols give 8, so exactly two '=' must
  // follow.
  const std::size_t padded = (data_len + 3) / 4 * 4;
  if (text.size() != padded) return std::unexpected(std::string("Invalid padding"));
  core::Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    // `acc` holds the bits not yet written out. For "QQ==", 16 and 16 make 1040 with 12 bits;
    // shifting by 4 writes 65, the letter A, and the 4 bits left are 0.
    acc = (acc << 6) | std::uint32_t(symbol(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(std::uint8_t(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Bits left over must be zero, so that one byte string has one spelling: "QR==" would also
  // decode to A, but leaves 1 and is refused at offset 1.
  if (acc != 0) {
    return std::unexpected(
        fmt::format("Invalid last symbol {}, offset {}.", int(std::uint8_t(text[data_len - 1])), data_len - 1));
  }
  return out;
}

// Resolves the order_by fields in their order, which is also the order of a cursor's "_sort"
// values. An indexed field takes the first loaded index that preserves order, and fails the query
// if there is none.
core::Result<std::vector<SortKey>> sort_keys(tree::TreeHandle tree, const Query& query) {
  std::vector<SortKey> keys;
  for (const SortField& f : query.order_by) {
    SortKey key{f.field, f.descending, f.field.starts_with('@'), virtual_kind(f.field), nullptr};
    if (!key.is_virtual) {
      const std::vector<IndexPtr> indexes = ZARN_TRY(load_field_indexes(tree, query.path, f.field));
      for (const IndexPtr& index : indexes) {
        if (index->converter().is_order_preserving()) {
          key.index = index;
          break;
        }
      }
      if (!key.index) {
        return core::fail(EngineError::not_found(fmt::format(
            "Cannot sort by field '{}' \u2014 no order-preserving index found. Use a string, numeric, or timestamp "
            "index type.",
            f.field)));
      }
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

// Where the cursor stands among the rows: the row it names, or its place by
// its sort values. `upper`: the first row after it; else the first at or after it.
std::size_t cursor_bound(const std::vector<SortKey>& keys, const std::vector<Row>& rows, const CursorPosition& cursor,
                         bool upper) {
  // Set when the cursor has a fitting value for each key; otherwise the search by file key at the
  // end takes over.
  std::optional<Row> at;
  if (cursor.sort_values) {
    // With exceptions off, bad text gives a discarded value, which isn't an array and so fails the
    // next test.
    const json values = json::parse(*cursor.sort_values, nullptr, false);
    if (values.is_array() && values.size() == keys.size()) {
      Row r;
      r.hash = &cursor.hash;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        auto v = value_from_json(keys[i], values[i]);
        // Leaves `values` shorter than `keys`, which the size test after the loop turns into a
        // refusal.
        if (!v) break;
        r.values.push_back(*std::move(v));
      }
      if (r.values.size() == keys.size()) at = std::move(r);
    }
  }
  // Binary search by the order the rows were sorted in, so the cursor's item needn't be there.
  // With sizes 10, 20, 30 and a cursor at 20, `upper` gives 2 and the other bound 1; if that row
  // is gone, both give 1, the row of size 30.
  if (at) {
    auto less = [&](const Row& a, const Row& b) { return compare_rows(keys, a, b) < 0; };
    auto it = upper ? std::upper_bound(rows.begin(), rows.end(), *at, less)
                    : std::lower_bound(rows.begin(), rows.end(), *at, less);
    return std::size_t(it - rows.begin());
  }
  // A cursor without sort values for these keys: only its item places it.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (*rows[i].hash == cursor.hash) return upper ? i + 1 : i;
  }
  // A cursor that can't be placed cuts nothing off: `after` starts at the first row and `before`
  // ends past the last.
  return upper ? 0 : rows.size();
}

}  // namespace

// Undoes encode_cursor as far as the position goes. Just "_hash" is required; each malformed part
// is reported as a JSON parse error.
core::Result<CursorPosition> decode_cursor(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) return core::fail(EngineError::json_parse("Invalid cursor: " + bytes.error()));
  json cursor;
  try {
    cursor = json::parse(core::as_chars(*bytes));
  } catch (const json::exception& e) {
    return core::fail(EngineError::json_parse(std::string("Invalid cursor JSON: ") + e.what()));
  }
  if (!cursor.is_object() || !cursor.contains("_hash") || !cursor["_hash"].is_string()) {
    return core::fail(EngineError::json_parse("Cursor missing _hash"));
  }
  auto hash = tree::decode_hex_text(cursor["_hash"].get<std::string>());
  if (!hash) return core::fail(EngineError::json_parse("Invalid cursor hash: " + hash.error()));
  CursorPosition out{*std::move(hash), std::nullopt};
  // Kept as JSON text because the sort keys aren't known here; cursor_bound parses it again and
  // checks it against them.
  if (cursor.contains("_sort")) out.sort_values = cursor["_sort"].dump();
  return out;
}

// Evaluates and sorts all matches before cutting the page, so the limit saves no evaluation work.
// The steps depend on their order: rows point into `items`, cursors are encoded from rows, and the
// items are moved out last.
core::Result<QueryResult> QueryEngine::execute(const Query& query) const {
  const std::uint64_t limit = query.limit.value_or(kDefaultLimit);
  std::vector<QueryResultItem> items = ZARN_TRY(evaluate_where(query));
  std::vector<SortKey> keys;
  // Without matches no sort index is loaded, so a field that can't be sorted by isn't reported in
  // that case.
  if (!query.order_by.empty() && !items.empty()) {
    std::vector<SortKey> loaded = ZARN_TRY(sort_keys(tree_, query));
    keys = std::move(loaded);
  }
  std::vector<Row> rows(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    rows[i].hash = &items[i].hash;
    rows[i].item = i;
    rows[i].values.reserve(keys.size());
    for (const SortKey& k : keys) rows[i].values.push_back(value_of(k, items[i]));
  }
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts positions and then moves each row once, rather than swapping whole rows during the sort.
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return compare_rows(keys, rows[a], rows[b]) < 0; });
  std::vector<Row> sorted;
  sorted.reserve(order.size());
  for (std::size_t i : order) sorted.push_back(std::move(rows[i]));

  QueryResult result;
  const std::size_t n = sorted.size();
  // Counts the visible matches before cursors, offset and limit are applied.
  if (query.include_total) result.total = n;
  std::size_t a = 0, b = n;
  if (query.after) {
    const CursorPosition cursor = ZARN_TRY(decode_cursor(*query.after));
    a = cursor_bound(keys, sorted, cursor, true);
  }
  if (query.before) {
    const CursorPosition cursor = ZARN_TRY(decode_cursor(*query.before));
    // Keeps `b` from falling below `a` when the two cursors cross, since the unsigned b - a below
    // would wrap to a huge number.
    b = std::max(a, cursor_bound(keys, sorted, cursor, false));
  }
  const std::size_t offset = std::size_t(std::min<std::uint64_t>(query.offset.value_or(0), b - a));
  std::size_t first = 0, last = 0;  // the page, [first, last) of `sorted`
  if (!query.before) {
    // With 10 rows, an `after` cursor on row 3, offset 1 and limit 3, `a` is 4 and the page is [5,
    // 8); 5 rows remain, more than 3, so has_more is set.
    first = a + offset;
    const std::size_t remaining = b - first;
    result.has_more = remaining > limit;
    last = first + std::size_t(std::min<std::uint64_t>(limit, remaining));
  } else {
    // The `limit` items just before the cursor (after skipping `offset` of them).
    last = b - offset;
    const std::size_t remaining = last - a;
    result.has_more = remaining > limit;
    first = last - std::size_t(std::min<std::uint64_t>(limit, remaining));
  }
  result.default_limit_hit = result.has_more && !query.limit;
  const core::Bytes head = tree_.engine().head_hash();
  if (first < last) {
    // has_more speaks for the direction of paging, so the other direction is judged separately: by
    // rows lying after the page, or, going forward, by a cursor or offset having been given. An
    // empty page gets no cursors, as it has no row to encode.
    const bool forward_more = query.before ? last < n : result.has_more;
    const bool backward_more = query.before ? result.has_more : (query.after || query.offset.value_or(0) > 0);
    // The next cursor names the page's last row and the previous one its first; cursor_bound
    // leaves the named row out in both directions, so pages don't overlap.
    if (forward_more) result.next_cursor = encode_cursor(keys, sorted[last - 1], head);
    if (backward_more) result.prev_cursor = encode_cursor(keys, sorted[first], head);
  }
  result.items.reserve(last - first);
  // Must follow the cursor encoding: moving an item takes away the hash its row points to.
  for (std::size_t i = first; i < last; ++i) result.items.push_back(std::move(items[sorted[i].item]));
  return result;
}

}  // namespace zarndb::query
