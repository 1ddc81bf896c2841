// Outside query text: the plugin road's query JSON, a where tree on the
// route's road, and cursors. Each must answer with a value or a message,
// never crash, and never recurse past its bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zarndb-lib/engine/query/query_engine.h"
#include "zarndb-lib/engine/query/where_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zarndb::query::parse_query_json_text(text);
  (void)zarndb::query::decode_cursor(text);
  // The route's body reader bounds nesting at 127 levels before the where parser runs.
  bool deep = false;
  const nlohmann::json where = nlohmann::json::parse(
      text,
      [&](int d, nlohmann::json::parse_event_t, nlohmann::json&) {
        deep = deep || d > 127;
        return !deep;
      },
      false);
  if (!deep && !where.is_discarded()) {
    if (auto node = zarndb::query::parse_route_where_clause(where, 0)) {
      for (const auto& child : node->children) (void)child.needs_fuzzy_execution();
      (void)node->has_or_not();
    }
  }
  return 0;
}
