#pragma once
// Internal to the sources of this folder (it brings nlohmann): JSON reading
// with the rules of the stored settings and request bodies: a key given twice
// in any object is an error, and syntax errors are told apart from shape errors.

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarndb-lib/engine/tasks/json_error.h"

namespace zarndb::tasks::detail {

using Json = nlohmann::ordered_json;

inline std::expected<Json, JsonReadError> read_json(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  auto on_event = [&](int depth, Json::parse_event_t event, Json& parsed) {
    (void)depth;
    switch (event) {
      case Json::parse_event_t::object_start: keys.emplace_back(); break;
      case Json::parse_event_t::object_end: if (!keys.empty()) keys.pop_back(); break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    return true;
  };
  Json j;
  try {
    j = Json::parse(text.begin(), text.end(), on_event);
  } catch (const Json::exception& e) {
    return std::unexpected(JsonReadError{true, e.what()});
  }
  if (!duplicate.empty()) return std::unexpected(JsonReadError{false, "duplicate field `" + duplicate + "`"});
  return j;
}

inline JsonReadError shape_error(std::string message) { return JsonReadError{false, std::move(message)}; }

}  // namespace zarndb::tasks::detail
