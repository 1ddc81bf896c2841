#pragma once
// A fresh database per test, files indexed through the pipeline or index
// files built directly, and short forms for running where trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/indexing/indexing_fixture.h"
#include "zarndb-lib/engine/query/query_engine.h"
#include "zarndb-lib/engine/query/where_parser.h"

namespace zarndb::query::testing {

using indexing::testing::key_of;
using indexing::testing::must;
using nlohmann::json;

class QueryTest : public indexing::testing::IndexingTest {
 protected:
  QueryEngine engine() { return QueryEngine(tree()); }

  static Query query_of(const std::string& path, const std::string& where) {
    Query q;
    q.path = path;
    q.where = drop_empty_and(parse_route_where_clause(json::parse(where), 0).value());
    return q;
  }
  // The names of the matching files, sorted; or "error: <text>".
  std::set<std::string> names(const std::string& path, const std::string& where) {
    auto items = engine().evaluate_where(query_of(path, where));
    if (!items) return {"error: " + items.error().message()};
    std::set<std::string> out;
    for (const QueryResultItem& item : *items) out.insert(item.record.path.substr(item.record.path.rfind('/') + 1));
    return out;
  }
  // An index file holding each file's values, saved under its own name.
  void build_index(const std::string& dir, const std::string& field, kv::ValueConverter converter,
                   const std::vector<std::pair<std::string, std::vector<core::Bytes>>>& values) {
    indexing::FieldIndex index(field, converter);
    for (const auto& [path, list] : values) {
      for (const core::Bytes& v : list) index.insert(v, key_of(path));
    }
    index.rebuild_buckets();
    must(indexing::IndexStore(tree()).save_index(dir, index));
  }
  static core::Bytes be64(std::uint64_t v) {
    core::Bytes out(8);
    for (int i = 0; i < 8; ++i) out[std::size_t(i)] = std::uint8_t(v >> (56 - 8 * i));
    return out;
  }
  static std::vector<std::string> paths_of(const QueryResult& r) {
    std::vector<std::string> out;
    for (const QueryResultItem& item : r.items) out.push_back(item.record.path);
    return out;
  }
};

}  // namespace zarndb::query::testing
