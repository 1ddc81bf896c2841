/*
 * Walks a JSON document one path segment at a time, holding the values reached so far as pointers
 * into the document. resolve_source passes each of them to select, which appends the matching
 * children to the next set. Values are copied only after the last segment, so the document has to
 * stay unchanged during the walk.
 */
#include "zarndb-lib/engine/indexing/source_resolver.h"

#include <re2/re2.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace zarndb::indexing {

namespace {

using nlohmann::json;

// "/expr/flags" with a second slash and an expression RE2 accepts; null otherwise.
std::unique_ptr<RE2> pattern_of(const std::string& segment) {
  if (segment.size() < 2 || segment[0] != '/') return nullptr;
  const std::size_t last = segment.rfind('/');
  if (last == 0) return nullptr;
  std::string expression = segment.substr(1, last - 1);
  // Only an i after the last slash counts: "/ab/i" compiles as "(?i)ab", and other flag letters
  // are ignored.
  if (segment.find('i', last + 1) != std::string::npos) expression = "(?i)" + expression;
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(expression, options);
  if (!re->ok()) return nullptr;
  return re;
}

// An array element's text for matching: strings without quotes, everything
// else as compact JSON (objects keep their keys in byte order).
std::string text_form(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

void select(const json& current, const json& segment, std::vector<const json*>& next) {
  if (segment.is_number_unsigned() || (segment.is_number_integer() && segment.get<std::int64_t>() >= 0)) {
    const std::uint64_t n = segment.get<std::uint64_t>();
    if (current.is_array()) {
      if (n < current.size()) next.push_back(&current[std::size_t(n)]);
    } else if (current.is_object()) {
      // On an object the number serves as a key, so 3 finds the member "3".
      if (auto it = current.find(std::to_string(n)); it != current.end()) next.push_back(&*it);
    }
    return;
  }
  if (!segment.is_string()) return;  // other numbers, null, booleans, arrays, objects
  const std::string& text = segment.get_ref<const std::string&>();
  if (text.empty()) {
    if (current.is_array() || current.is_object()) {
      for (const json& member : current) next.push_back(&member);
    }
    return;
  }
  // Text that pattern_of refuses, such as "/tmp" with its single slash, falls through to the exact
  // key lookup below, which selects nothing from an array.
  if (auto re = pattern_of(text)) {
    if (current.is_array()) {
      for (const json& element : current) {
        if (RE2::PartialMatch(text_form(element), *re)) next.push_back(&element);
      }
    } else if (current.is_object()) {
      for (auto it = current.begin(); it != current.end(); ++it) {
        if (RE2::PartialMatch(it.key(), *re)) next.push_back(&it.value());
      }
    }
    return;
  }
  if (current.is_object()) {
    if (auto it = current.find(text); it != current.end()) next.push_back(&*it);
  }
}

}  // namespace

std::vector<json> resolve_source(const json& document, const json& segments) {
  std::vector<const json*> current{&document};
  // With an empty path, or segments that are no array, the result is the whole document as one
  // value.
  if (segments.is_array()) {
    for (const json& segment : segments) {
      std::vector<const json*> next;
      for (const json* value : current) select(*value, segment, next);
      if (next.empty()) return {};
      current = std::move(next);
    }
  }
  std::vector<json> out;
  out.reserve(current.size());
  for (const json* value : current) out.push_back(*value);
  return out;
}

}  // namespace zarndb::indexing
