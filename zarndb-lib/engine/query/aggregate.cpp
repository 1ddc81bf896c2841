// Aggregates over the stored values of the matching files: count, sums and
// averages of every value, minima and maxima compared by the index's own
// type, and groups keyed by each file's first value of the group-by fields.
#include <algorithm>
#include <bit>
#include <cmath>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "zarndb-lib/engine/fuzzy/utf8.h"
#include "zarndb-lib/engine/query/index_cache.h"
#include "zarndb-lib/engine/query/query_engine.h"

namespace zarndb::query {

namespace {

using core::EngineError;
using nlohmann::json;

std::uint64_t be(core::ByteView v, std::size_t width) {
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < width; ++i) x = (x << 8) | v[i];
  return x;
}

std::optional<double> decode_number(core::ByteView v, std::uint8_t tag) {
  switch (tag) {
    case 2: return v.size() >= 1 ? std::optional<double>(double(be(v, 1))) : std::nullopt;
    case 3: return v.size() >= 2 ? std::optional<double>(double(be(v, 2))) : std::nullopt;
    case 4: return v.size() >= 4 ? std::optional<double>(double(be(v, 4))) : std::nullopt;
    case 5: return v.size() >= 8 ? std::optional<double>(double(be(v, 8))) : std::nullopt;
    case 6:
    case 9: return v.size() >= 8 ? std::optional<double>(double(static_cast<std::int64_t>(be(v, 8)))) : std::nullopt;
    case 7: return v.size() >= 8 ? std::optional<double>(std::bit_cast<double>(be(v, 8))) : std::nullopt;
    default: return std::nullopt;
  }
}

bool numeric(std::uint8_t tag) { return tag >= 2 && tag <= 7; }

struct FieldTable {
  IndexPtr index;
  std::uint8_t tag = 0;
  std::optional<indexing::FrozenIndex::Values> values_of(const core::Bytes& hash) const {
    auto values = index->values_of(hash);
    if (values.empty()) return std::nullopt;
    return values;
  }
};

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
      return std::isfinite(d) ? json(d) : json(nullptr);
    }
    case 8: return core::to_utf8_lossy(core::as_chars(v));
    default: {
      const std::string_view t = core::as_chars(v);
      return fuzzy::is_valid_utf8(t) ? json(std::string(t)) : json(core::to_hex(v));
    }
  }
}

std::string json_text(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The tables of one list's fields, looked up once per call.
std::vector<std::pair<const std::string*, const FieldTable*>> tables_of(
    const std::vector<std::string>& fields, const std::unordered_map<std::string, FieldTable>& tables) {
  std::vector<std::pair<const std::string*, const FieldTable*>> out;
  for (const std::string& f : fields) out.emplace_back(&f, &tables.at(f));
  return out;
}

AggregateValues compute(const std::vector<const core::Bytes*>& hashes, const AggregateRequestData& request,
                        const std::unordered_map<std::string, FieldTable>& tables) {
  AggregateValues out;
  const auto sums = tables_of(request.sum, tables), avgs = tables_of(request.avg, tables);
  const auto mins = tables_of(request.min, tables), maxs = tables_of(request.max, tables);
  std::vector<std::optional<double>> sum(sums.size());
  std::vector<std::pair<double, std::uint64_t>> avg(avgs.size());
  std::vector<std::optional<core::ByteView>> lo(mins.size()), hi(maxs.size());
  for (const core::Bytes* hash : hashes) {
    for (std::size_t k = 0; k < sums.size(); ++k) {
      const FieldTable& t = *sums[k].second;
      if (const auto values = t.values_of(*hash)) {
        for (core::ByteView v : *values) {
          if (auto x = decode_number(v, t.tag)) sum[k] = sum[k].value_or(0.0) + *x;
        }
      }
    }
    for (std::size_t k = 0; k < avgs.size(); ++k) {
      const FieldTable& t = *avgs[k].second;
      if (const auto values = t.values_of(*hash)) {
        for (core::ByteView v : *values) {
          if (auto x = decode_number(v, t.tag)) {
            avg[k].first += *x;
            ++avg[k].second;
          }
        }
      }
    }
    auto extreme = [&](const auto& fields, std::vector<std::optional<core::ByteView>>& best, int want) {
      for (std::size_t k = 0; k < fields.size(); ++k) {
        const FieldTable& t = *fields[k].second;
        const auto values = t.values_of(*hash);
        if (!values) continue;
        for (core::ByteView v : *values) {
          // By the index's own type, as the lookups compare (a NaN never wins).
          if (!best[k] || indexing::compare_values(t.index->converter(), v, *best[k]) == want) best[k] = v;
        }
      }
    };
    extreme(mins, lo, -1);
    extreme(maxs, hi, 1);
  }
  for (std::size_t k = 0; k < sums.size(); ++k) {
    if (sum[k]) out.sum[*sums[k].first] = *sum[k];
  }
  for (std::size_t k = 0; k < avgs.size(); ++k) {
    if (avg[k].second > 0) out.avg[*avgs[k].first] = avg[k].first / double(avg[k].second);
  }
  for (std::size_t k = 0; k < mins.size(); ++k) {
    if (lo[k]) out.min[*mins[k].first] = json_text(raw_json(*lo[k], mins[k].second->tag));
  }
  for (std::size_t k = 0; k < maxs.size(); ++k) {
    if (hi[k]) out.max[*maxs[k].first] = json_text(raw_json(*hi[k], maxs[k].second->tag));
  }
  return out;
}

}  // namespace

core::Result<AggregateResult> QueryEngine::aggregate(const Query& query) const {
  if (!query.aggregate) return core::fail(EngineError::not_found("No aggregate query specified"));
  const AggregateRequestData& request = *query.aggregate;
  // Existence and path decide what counts; the values come from the indexes.
  const std::vector<core::Bytes> keys = ZARN_TRY(evaluate_keys(query));
  // Where evaluation names each file once (its keys come from sets).
  std::vector<const core::Bytes*> hashes;
  hashes.reserve(keys.size());
  for (const core::Bytes& key : keys) hashes.push_back(&key);
  const std::uint64_t limit = query.limit.value_or(kDefaultLimit);

  std::unordered_map<std::string, FieldTable> tables;
  for (const auto* list : {&request.sum, &request.avg, &request.min, &request.max}) {
    for (const std::string& f : *list) {
      if (tables.contains(f)) continue;
      const std::vector<IndexPtr> indexes = ZARN_TRY(load_field_indexes(tree_, query.path, f));
      if (indexes.empty()) {
        return core::fail(EngineError::not_found(fmt::format("No index found for aggregate field '{}'", f)));
      }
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

  AggregateResult result;
  if (request.count) result.count = hashes.size();
  if (request.group_by.empty()) {
    result.values = compute(hashes, request, tables);
    return result;
  }
  std::vector<std::pair<std::string, FieldTable>> group_fields;
  for (const std::string& f : request.group_by) {
    const std::vector<IndexPtr> indexes = ZARN_TRY(load_field_indexes(tree_, query.path, f));
    if (indexes.empty()) {
      return core::fail(EngineError::not_found(fmt::format("No index found for group_by field '{}'", f)));
    }
    group_fields.emplace_back(f, FieldTable{indexes.front(), indexes.front()->converter().type_tag()});
  }
  struct Building {
    std::map<std::string, std::string> key;
    std::vector<const core::Bytes*> hashes;
  };
  // Grouped by the first values' bytes; the JSON of a key is made once per group.
  std::unordered_map<std::string, Building> building;
  std::string raw_key;
  for (const core::Bytes* hash : hashes) {
    raw_key.clear();
    for (const auto& [name, table] : group_fields) {
      const auto values = table.values_of(*hash);
      if (!values) {
        raw_key.push_back('\0');
        continue;
      }
      const std::string_view v = core::as_chars(values->front());
      raw_key.push_back('\1');
      raw_key.append(std::to_string(v.size())).push_back(':');
      raw_key.append(v);
    }
    auto [it, fresh] = building.try_emplace(raw_key);
    if (fresh) {
      for (const auto& [name, table] : group_fields) {
        const auto values = table.values_of(*hash);
        it->second.key.emplace(name, values ? json_text(raw_json(values->front(), table.tag)) : "null");
      }
    }
    it->second.hashes.push_back(hash);
  }
  // Equal counts come in the order of their key text.
  std::map<std::string, Building> groups;
  for (auto& [raw, g] : building) {
    std::string text;
    for (const auto& [name, table] : group_fields) {
      if (!text.empty()) text += "|";
      text += name + "=" + g.key.at(name);
    }
    groups.emplace(std::move(text), std::move(g));
  }
  std::vector<AggregateGroup> out;
  out.reserve(groups.size());
  for (auto& [text, g] : groups) {
    out.push_back(AggregateGroup{std::move(g.key), g.hashes.size(), compute(g.hashes, request, tables)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const AggregateGroup& a, const AggregateGroup& b) { return a.count > b.count; });
  result.has_more = out.size() > limit;
  if (result.has_more) out.resize(std::size_t(limit));
  result.default_limit_hit = result.has_more && !query.limit;
  result.groups = std::move(out);
  return result;
}

}  // namespace zarndb::query
