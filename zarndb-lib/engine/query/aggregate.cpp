// Aggregates over the stored values of the matching files: count, sums and
// averages of every value, minima and maxima compared by the index's own
// type, and groups keyed by each file's first value of the group-by fields.
#include <algorithm>
#include <bit>
#include <cmath>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <map>
#include <span>
#include <unordered_map>

#include "zarndb-lib/engine/fuzzy/utf8.h"
#include "zarndb-lib/engine/query/column_matches.h"
#include "zarndb-lib/engine/query/index_cache.h"
#include "zarndb-lib/engine/query/query_engine.h"

namespace zarndb::query {

namespace {

using core::EngineError;
using nlohmann::json;

// Reads the first width bytes as an unsigned big-endian number, so 01 02 with width 2 gives 258.
// There is no bounds check here: callers compare v.size() with the width first, and a width above
// 8 would shift the leading bytes out.
std::uint64_t be(core::ByteView v, std::size_t width) {
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < width; ++i) x = (x << 8) | v[i];
  return x;
}

// Gives the value as a double for sums and averages, or nullopt for a value shorter than its type
// needs and for tags without a number, which the accumulator then skips. Bytes past the width are
// ignored. Integers beyond 2^53 may be rounded by the conversion, which is why raw_json keeps its
// own integer branches.
std::optional<double> decode_number(core::ByteView v, std::uint8_t tag) {
  switch (tag) {
    case 2: return v.size() >= 1 ? std::optional<double>(double(be(v, 1))) : std::nullopt;
    case 3: return v.size() >= 2 ? std::optional<double>(double(be(v, 2))) : std::nullopt;
    case 4: return v.size() >= 4 ? std::optional<double>(double(be(v, 4))) : std::nullopt;
    case 5: return v.size() >= 8 ? std::optional<double>(double(be(v, 8))) : std::nullopt;
    case 6:
    case 9: return v.size() >= 8 ? std::optional<double>(double(static_cast<std::int64_t>(be(v, 8)))) : std::nullopt;
    // The eight bytes are the bit pattern of a double, not an integer to convert: 3F F0 followed
    // by six zero bytes reads as 1.0.
    case 7: return v.size() >= 8 ? std::optional<double>(std::bit_cast<double>(be(v, 8))) : std::nullopt;
    default: return std::nullopt;
  }
}

// The gate aggregate() applies to sum and avg fields. Tag 9 decodes as a signed integer above but
// lies outside this range, so sum and avg are refused for it while min and max still work.
bool numeric(std::uint8_t tag) { return tag >= 2 && tag <= 7; }

// An index with its converter's type tag, fetched once in aggregate() so that decoding a value
// needs just a switch on the tag.
struct FieldTable {
  IndexPtr index;
  std::uint8_t tag = 0;
};

// Renders one stored value for output. Integers stay 64-bit integers instead of passing through a
// double, so large ones print exactly. A value too short for its type becomes JSON null.
json raw_json(core::ByteView v, std::uint8_t tag) {
  switch (tag) {
    case 2: return v.size() >= 1 ? json(be(v, 1)) : json(nullptr);
    case 3: return v.size() >= 2 ? json(be(v, 2)) : json(nullptr);
    case 4: return v.size() >= 4 ? json(be(v, 4)) : json(nullptr);
    case 5: return v.size() >= 8 ? json(be(v, 8)) : json(nullptr);
    case 6:
    case 9: return v.size() >= 8 ? json(static_cast<std::int64_t>(be(v, 8))) : json(nullptr);
    case 7: {
      if (v.size() < 8) return nullptr;
      const double d = std::bit_cast<double>(be(v, 8));
      // JSON has no notation for NaN or infinity, so both become null and as a group key fall
      // together with files that have no value.
      return std::isfinite(d) ? json(d) : json(nullptr);
    }
    case 8: return core::to_utf8_lossy(core::as_chars(v));
    // Other types are shown as text when their bytes are valid UTF-8 and as hex otherwise, so
    // unreadable bytes are not replaced as they are for tag 8.
    default: {
      const std::string_view t = core::as_chars(v);
      return fuzzy::is_valid_utf8(t) ? json(std::string(t)) : json(core::to_hex(v));
    }
  }
}

// Compact JSON on one line; the replace handler keeps dump from throwing on invalid UTF-8. Strings
// come out quoted, so a stored string null gives "null" with quotes and stays apart from the bare
// null of a missing value.
std::string json_text(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The tables of one list's fields, looked up once per call.
std::vector<std::pair<const std::string*, const FieldTable*>> tables_of(
    const std::vector<std::string>& fields, const std::unordered_map<std::string, FieldTable>& tables) {
  std::vector<std::pair<const std::string*, const FieldTable*>> out;
  // The pairs point into the request's list and into the map's nodes, so both must outlive the
  // result. at() throws for an unknown field, so aggregate() fills the map from all four lists
  // first.
  for (const std::string& f : fields) out.emplace_back(&f, &tables.at(f));
  return out;
}

// The four lists' fields of a request, resolved once per call.
struct RequestFields {
  // Positions matter: entry k here belongs to slot k of the Accumulator and column k of
  // ColumnRows. A field listed twice gets two slots with equal results.
  std::vector<std::pair<const std::string*, const FieldTable*>> sums, avgs, mins, maxs;
  RequestFields(const AggregateRequestData& request, const std::unordered_map<std::string, FieldTable>& tables)
      : sums(tables_of(request.sum, tables)),
        avgs(tables_of(request.avg, tables)),
        mins(tables_of(request.min, tables)),
        maxs(tables_of(request.max, tables)) {}
};

// Running sums, means and extremes over one set of files. Both roads feed
// their files through it in ascending file-key order, so their sums add up
// in the same order and ties of the extremes go the same way.
class Accumulator {
 public:
  // One slot per list position. The same RequestFields must be used for feeding and for finish(),
  // since slots are matched by position and not by name.
  explicit Accumulator(const RequestFields& fields)
      : sum_(fields.sums.size()),
        avg_(fields.avgs.size()),
        lo_(fields.mins.size()),
        hi_(fields.maxs.size()) {}

  // The values of field k of one list for one file.
  template <class Values>
  void sum(std::size_t k, const FieldTable& t, const Values& values) {
    for (core::ByteView v : values) {
      // The slot stays empty until a value decodes, so a field without usable values is left out
      // of the result instead of being reported as 0.
      if (auto x = decode_number(v, t.tag)) sum_[k] = sum_[k].value_or(0.0) + *x;
    }
  }
  template <class Values>
  void avg(std::size_t k, const FieldTable& t, const Values& values) {
    // The mean is over values, not files: one file holding 2 and 4 and another holding 9 give 15 /
    // 3 = 5, not the 6 that averaging per file would give.
    for (core::ByteView v : values) {
      if (auto x = decode_number(v, t.tag)) {
        avg_[k].first += *x;
        ++avg_[k].second;
      }
    }
  }
  template <class Values>
  void min(std::size_t k, const FieldTable& t, const Values& values) {
    extreme(lo_[k], t, values, -1);
  }
  template <class Values>
  void max(std::size_t k, const FieldTable& t, const Values& values) {
    extreme(hi_[k], t, values, 1);
  }

  // Turns the slots into named results. A field that saw no usable value has no entry, which also
  // keeps the average from dividing by zero.
  AggregateValues finish(const RequestFields& f) const {
    AggregateValues out;
    for (std::size_t k = 0; k < f.sums.size(); ++k) {
      if (sum_[k]) out.sum[*f.sums[k].first] = *sum_[k];
    }
    for (std::size_t k = 0; k < f.avgs.size(); ++k) {
      if (avg_[k].second > 0) out.avg[*f.avgs[k].first] = avg_[k].first / double(avg_[k].second);
    }
    for (std::size_t k = 0; k < f.mins.size(); ++k) {
      // The extreme is kept as raw bytes until here, and the field's own tag decides how they are
      // rendered.
      if (lo_[k]) out.min[*f.mins[k].first] = json_text(raw_json(*lo_[k], f.mins[k].second->tag));
    }
    for (std::size_t k = 0; k < f.maxs.size(); ++k) {
      if (hi_[k]) out.max[*f.maxs[k].first] = json_text(raw_json(*hi_[k], f.maxs[k].second->tag));
    }
    return out;
  }

 private:
  // One loop serves both directions: want is -1 for min and 1 for max. The comparison must match
  // want exactly, so a tie keeps the value seen first. The winner is held as a view, so the bytes
  // it points to must stay valid until finish() has rendered it.
  template <class Values>
  static void extreme(std::optional<core::ByteView>& best, const FieldTable& t, const Values& values, int want) {
    for (core::ByteView v : values) {
      // By the index's own type, as the lookups compare (a NaN never wins).
      if (!best || indexing::compare_values(t.index->converter(), v, *best) == want) best = v;
    }
  }

  std::vector<std::optional<double>> sum_;
  std::vector<std::pair<double, std::uint64_t>> avg_;
  std::vector<std::optional<core::ByteView>> lo_, hi_;
};

// The file's stored values; empty without one.
indexing::FrozenIndex::Values stored(const FieldTable& t, const core::Bytes& hash) {
  return t.index->values_of(hash);
}

// The general road's loop: looks up the values of each listed field by file key and feeds them in
// the order of hashes. Callers pass ascending keys, because the order of floating-point additions
// can change the last digits of a sum.
AggregateValues compute(const std::vector<const core::Bytes*>& hashes, const RequestFields& f) {
  Accumulator acc(f);
  for (const core::Bytes* hash : hashes) {
    for (std::size_t k = 0; k < f.sums.size(); ++k) acc.sum(k, *f.sums[k].second, stored(*f.sums[k].second, *hash));
    for (std::size_t k = 0; k < f.avgs.size(); ++k) acc.avg(k, *f.avgs[k].second, stored(*f.avgs[k].second, *hash));
    for (std::size_t k = 0; k < f.mins.size(); ++k) acc.min(k, *f.mins[k].second, stored(*f.mins[k].second, *hash));
    for (std::size_t k = 0; k < f.maxs.size(); ++k) acc.max(k, *f.maxs[k].second, stored(*f.maxs[k].second, *hash));
  }
  return acc.finish(f);
}

// The JSON text of a group-by field's value for a file: "null" without one.
std::string key_text(const FieldTable& t, const indexing::FrozenIndex::Values& values) {
  // The first value alone decides, so a file with several values still falls into exactly one
  // group.
  return values.empty() ? std::string("null") : json_text(raw_json(values.front(), t.tag));
}

// "name=value|name=value": equal texts are one group, whatever bytes gave them.
std::string group_text(const std::vector<std::pair<std::string, FieldTable>>& fields,
                       const std::map<std::string, std::string>& key) {
  std::string text;
  // Walks the group-by fields in request order, not the map's alphabetical order. Grouping by b
  // then a gives a text like b=1|a="x", the quotes coming from the JSON form of the string.
  for (const auto& [name, table] : fields) {
    if (!text.empty()) text += "|";
    text += name + "=" + key.at(name);
  }
  return text;
}

// A finished group on its way to ordered_groups(). Both roads put these in a map keyed by
// group_text(), which is what gives them the same order.
struct GroupedRows {
  std::map<std::string, std::string> key;
  std::uint64_t count = 0;
  AggregateValues values;
};

// Largest first; equal counts in the order of their key text.
std::vector<AggregateGroup> ordered_groups(std::map<std::string, GroupedRows> groups) {
  std::vector<AggregateGroup> out;
  out.reserve(groups.size());
  for (auto& [text, g] : groups) out.push_back(AggregateGroup{std::move(g.key), g.count, std::move(g.values)});
  // The map hands groups over in key-text order, and the stable sort keeps that order among equal
  // counts. Texts compare as strings, so with equal counts n=10 comes before n=9.
  std::stable_sort(out.begin(), out.end(),
                   [](const AggregateGroup& a, const AggregateGroup& b) { return a.count > b.count; });
  return out;
}

// The general road: the stored values looked up by file key.
std::vector<AggregateGroup> groups_by_key(const std::vector<const core::Bytes*>& hashes, const RequestFields& f,
                                          const std::vector<std::pair<std::string, FieldTable>>& group_fields) {
  // Files are gathered per group first and aggregated afterwards. Each group's list keeps the
  // ascending order of the input, so its sums add up as they do on the columns road.
  struct Building {
    std::map<std::string, std::string> key;
    std::vector<const core::Bytes*> hashes;
  };
  std::map<std::string, Building> building;
  for (const core::Bytes* hash : hashes) {
    std::map<std::string, std::string> key;
    for (const auto& [name, table] : group_fields) key.emplace(name, key_text(table, stored(table, *hash)));
    Building& b = building[group_text(group_fields, key)];
    // An empty file list marks a group just created by the lookup above, so this test has to come
    // before the push. Later files of the group have the same key and theirs is dropped.
    if (b.hashes.empty()) b.key = std::move(key);
    b.hashes.push_back(hash);
  }
  std::map<std::string, GroupedRows> groups;
  for (auto& [text, b] : building) {
    groups.emplace(text, GroupedRows{std::move(b.key), b.hashes.size(), compute(b.hashes, f)});
  }
  return ordered_groups(std::move(groups));
}

// The columns road: every field's table in document form, the documents of
// the matches in each found by one merge.
struct ColumnField {
  const FieldTable* table = nullptr;
  const DocumentTable* documents = nullptr;
  std::vector<std::uint32_t> docs;  // per match
  // A match without a document in this field's table yields an empty span, so the file adds
  // nothing to the field but is still counted as a row.
  std::span<const core::ByteView> values(std::size_t row) const {
    const std::uint32_t d = docs[row];
    return d == indexing::FieldColumns::kNoValue ? std::span<const core::ByteView>() : documents->columns().values(d);
  }
};

// Holds the columns of the fields a request uses, aligned with the matches so that one row number
// addresses the same file in each. Call add() for the fields, then prepare() once, then feed() per
// row.
class ColumnRows {
 public:
  // False when a field's index has no document form.
  bool add(const std::string& name, const FieldTable& table, const ColumnMatches& found) {
    // A field may appear in several lists and in group_by as well; it is merged against the
    // matches once and the first table passed is used.
    if (fields_.contains(name)) return true;
    TablePtr documents = document_table(table.index);
    if (!documents) return false;
    kept_.push_back(documents);
    // Keeps the address of the caller's table, so the containers passed from aggregate() must not
    // move their elements afterwards. The plain documents pointer stays valid because kept_ holds
    // its owner.
    fields_.emplace(name, ColumnField{&table, documents.get(), documents_in(*documents, found.matches)});
    return true;
  }
  const ColumnField& at(const std::string& name) const { return fields_.at(name); }

  // The columns of the four lists, in list order; after every add.
  void prepare(const RequestFields& f) {
    // Resolves names to columns ahead of time so that feed() does no hash lookup per row. It
    // appends to the lists, so a second call would break their match with the accumulator's slots.
    auto resolve = [&](const auto& list, std::vector<const ColumnField*>& out) {
      for (const auto& [name, table] : list) out.push_back(&at(*name));
    };
    resolve(f.sums, sums_);
    resolve(f.avgs, avgs_);
    resolve(f.mins, mins_);
    resolve(f.maxs, maxs_);
  }
  // The counterpart of one pass of the loop in compute(), with the values read by row from the
  // columns instead of looked up by key.
  void feed(Accumulator& acc, const RequestFields& f, std::size_t row) const {
    for (std::size_t k = 0; k < sums_.size(); ++k) acc.sum(k, *f.sums[k].second, sums_[k]->values(row));
    for (std::size_t k = 0; k < avgs_.size(); ++k) acc.avg(k, *f.avgs[k].second, avgs_[k]->values(row));
    for (std::size_t k = 0; k < mins_.size(); ++k) acc.min(k, *f.mins[k].second, mins_[k]->values(row));
    for (std::size_t k = 0; k < maxs_.size(); ++k) acc.max(k, *f.maxs[k].second, maxs_[k]->values(row));
  }

 private:
  std::unordered_map<std::string, ColumnField> fields_;
  std::vector<const ColumnField*> sums_, avgs_, mins_, maxs_;
  std::vector<TablePtr> kept_;
};

// Groups rows by small integers instead of strings. Each key text gets an id once, a row becomes a
// list of ids, and the ids lead to a running accumulator. Texts are put back together at the end,
// once per group.
std::vector<AggregateGroup> groups_by_columns(std::size_t rows, const ColumnRows& columns, const RequestFields& f,
                                              const std::vector<std::pair<std::string, FieldTable>>& group_fields) {
  // A group-by field's key text per distinct first value, made once per value.
  struct KeyField {
    const std::string* name;
    const ColumnField* column;
    std::vector<std::int64_t> text_of_value;  // -1: not made yet
  };
  std::vector<std::string> texts;  // distinct key texts of all fields
  std::unordered_map<std::string, std::uint32_t> text_ids;
  auto intern = [&](std::string text) {
    // A new text gets the current size of texts as its id, which is the position it is pushed to
    // on the next line. A known text returns its old id, so different stored bytes that render
    // alike share a group.
    auto [it, fresh] = text_ids.try_emplace(std::move(text), std::uint32_t(texts.size()));
    if (fresh) texts.push_back(it->first);
    return it->second;
  };
  std::vector<KeyField> keys;
  for (const auto& [name, table] : group_fields) {
    const ColumnField& c = columns.at(name);
    keys.push_back(KeyField{&name, &c, std::vector<std::int64_t>(c.documents->columns().distinct_first_values(), -1)});
  }
  // Interned up front so that rows without a value can return this id without building a string.
  const std::uint32_t null_text = intern("null");
  auto text_at = [&](KeyField& k, std::size_t row) -> std::uint32_t {
    const std::uint32_t d = k.column->docs[row];
    const indexing::FieldColumns& cols = k.column->documents->columns();
    // A value can be missing in two ways: the file has no document in this table, or its document
    // has no first value. Both end as the null text below.
    const std::uint32_t id = d == indexing::FieldColumns::kNoValue ? d : cols.first_value_id(d);
    if (id == indexing::FieldColumns::kNoValue) return null_text;
    std::int64_t& text = k.text_of_value[id];
    // Rendering runs once per distinct first value; later rows with the same value id reuse the
    // stored text id.
    if (text < 0) text = intern(json_text(raw_json(cols.first_value(id), k.column->table->tag)));
    return std::uint32_t(text);
  };

  struct Building {
    std::vector<std::uint32_t> key_texts;
    std::uint64_t count = 0;
    Accumulator acc;
  };
  std::vector<Building> building;
  std::unordered_map<std::string, std::uint32_t> group_of_tuple;  // two or more fields
  std::vector<std::int64_t> group_of_text;                        // one field
  std::string tuple;
  std::vector<std::uint32_t> row_texts(keys.size());
  for (std::size_t row = 0; row < rows; ++row) {
    for (std::size_t k = 0; k < keys.size(); ++k) row_texts[k] = text_at(keys[k], row);
    std::uint32_t g = 0;
    if (keys.size() == 1) {
      // Reading the row's key may just have interned a new text, so the table is grown to the
      // current number of texts before it is indexed by text id.
      if (group_of_text.size() <= row_texts[0]) group_of_text.resize(texts.size(), -1);
      std::int64_t& slot = group_of_text[row_texts[0]];
      if (slot < 0) {
        // The group's number is its position in building, so it must be taken before the push.
        slot = std::int64_t(building.size());
        building.push_back(Building{row_texts, 0, Accumulator(f)});
      }
      g = std::uint32_t(slot);
    } else {
      // The raw bytes of the ids form the hash key. Each id has a fixed width, so two fields give
      // 8 bytes and different id lists cannot run together into the same key.
      tuple.assign(reinterpret_cast<const char*>(row_texts.data()), row_texts.size() * sizeof(std::uint32_t));
      auto [it, fresh] = group_of_tuple.try_emplace(tuple, std::uint32_t(building.size()));
      if (fresh) building.push_back(Building{row_texts, 0, Accumulator(f)});
      g = it->second;
    }
    ++building[g].count;
    // Rows come in ascending file-key order, so each group's accumulator sees its files in the
    // order compute() would use.
    columns.feed(building[g].acc, f, row);
  }
  std::map<std::string, GroupedRows> groups;
  for (Building& b : building) {
    std::map<std::string, std::string> key;
    for (std::size_t k = 0; k < keys.size(); ++k) key.emplace(*keys[k].name, texts[b.key_texts[k]]);
    // Groups were numbered by first appearance; this text sorts them as on the general road. It
    // has to be built before the key is moved away on the next line.
    std::string text = group_text(group_fields, key);
    groups.emplace(std::move(text), GroupedRows{std::move(key), b.count, b.acc.finish(f)});
  }
  return ordered_groups(std::move(groups));
}

}  // namespace

// Finds the matching files, loads and checks the fields, picks one road for the whole request and
// then totals or groups. The order of the checks decides which error a request with several faults
// reports: the where tree first, then missing aggregate fields, sum types, avg types and group-by
// fields.
core::Result<AggregateResult> QueryEngine::aggregate(const Query& query) const {
  if (!query.aggregate) return core::fail(EngineError::not_found("No aggregate query specified"));
  const AggregateRequestData& request = *query.aggregate;
  // Existence and path decide what counts; the values come from the indexes.
  // The document form of the indexes answers when it covers the where tree.
  std::optional<ColumnMatches> found = ZARN_TRY(column_matches(tree_, query));
  std::vector<core::Bytes> keys;
  if (!found) keys = ZARN_TRY(evaluate_keys(query));
  const std::uint64_t limit = query.limit.value_or(kDefaultLimit);

  std::unordered_map<std::string, FieldTable> tables;
  for (const auto* list : {&request.sum, &request.avg, &request.min, &request.max}) {
    for (const std::string& f : *list) {
      if (tables.contains(f)) continue;
      const std::vector<IndexPtr> indexes = ZARN_TRY(load_field_indexes(tree_, query.path, f));
      if (indexes.empty()) {
        return core::fail(EngineError::not_found(fmt::format("No index found for aggregate field '{}'", f)));
      }
      // Where a field has several indexes, the first one supplies both the values and the type.
      tables.emplace(f, FieldTable{indexes.front(), indexes.front()->converter().type_tag()});
    }
  }
  for (const std::string& f : request.sum) {
    if (!numeric(tables.at(f).tag)) {
      return core::fail(EngineError::not_found(
          fmt::format("Cannot compute SUM on field '{}' -- requires numeric index type", f)));
    }
  }
  for (const std::string& f : request.avg) {
    if (!numeric(tables.at(f).tag)) {
      return core::fail(EngineError::not_found(
          fmt::format("Cannot compute AVG on field '{}' -- requires numeric index type", f)));
    }
  }
  std::vector<std::pair<std::string, FieldTable>> group_fields;
  for (const std::string& f : request.group_by) {
    const std::vector<IndexPtr> indexes = ZARN_TRY(load_field_indexes(tree_, query.path, f));
    if (indexes.empty()) {
      return core::fail(EngineError::not_found(fmt::format("No index found for group_by field '{}'", f)));
    }
    group_fields.emplace_back(f, FieldTable{indexes.front(), indexes.front()->converter().type_tag()});
  }
  const RequestFields fields(request, tables);

  ColumnRows columns;
  bool by_columns = found.has_value();
  // One road serves the whole request. As soon as a field cannot be added, the short-circuit skips
  // the remaining merges and the general road takes over.
  for (const auto& [name, table] : tables) by_columns = by_columns && columns.add(name, table, *found);
  for (const auto& [name, table] : group_fields) by_columns = by_columns && columns.add(name, table, *found);
  if (by_columns) columns.prepare(fields);
  if (found && !by_columns) {
    // A field without a document form: the general road over the same matches.
    keys.reserve(found->matches.size());
    for (const ColumnMatch& m : found->matches) keys.emplace_back(m.key().begin(), m.key().end());
  }
  // Ascending file keys: the order the columns road visits them in.
  std::vector<const core::Bytes*> hashes;
  if (!by_columns) {
    hashes.reserve(keys.size());
    for (const core::Bytes& key : keys) hashes.push_back(&key);
    // Sorting makes both roads add in the same order. With doubles that shows: (0.1 + 0.2) + 0.3
    // gives 0.6000000000000001, while 0.1 + (0.2 + 0.3) gives 0.6.
    std::sort(hashes.begin(), hashes.end(), [](const core::Bytes* a, const core::Bytes* b) { return indexing::compare_keys(*a, *b) < 0; });
  }
  const std::size_t rows = by_columns ? found->matches.size() : hashes.size();

  AggregateResult result;
  // Counts matching files whether or not they have values in the aggregated fields, and the group
  // limit does not change it.
  if (request.count) result.count = rows;
  if (request.group_by.empty()) {
    if (by_columns) {
      Accumulator acc(fields);
      for (std::size_t row = 0; row < rows; ++row) columns.feed(acc, fields, row);
      result.values = acc.finish(fields);
    } else {
      result.values = compute(hashes, fields);
    }
    return result;
  }
  std::vector<AggregateGroup> out = by_columns ? groups_by_columns(rows, columns, fields, group_fields)
                                               : groups_by_key(hashes, fields, group_fields);
  // The limit cuts groups after sorting, so the largest remain: 12 groups with a limit of 10 set
  // has_more and drop the last two. A limit of 0 drops them all but still reports has_more if
  // there were any.
  result.has_more = out.size() > limit;
  if (result.has_more) out.resize(std::size_t(limit));
  // Set just when the cut came from the default, so a caller can tell it from a limit of its own.
  result.default_limit_hit = result.has_more && !query.limit;
  result.groups = std::move(out);
  return result;
}

}  // namespace zarndb::query
