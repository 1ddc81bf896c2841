/*
 * Merges a JSON patch into a document in place, optionally down to a bounded level, and reads and
 * writes JSON texts. from_depth turns a signed number into a mode and a level count;
 * json_merge_patch settles the cases that replace the document, then hands objects to
 * merge_object_members, which recurses with one level less each time. The merge has no nesting
 * check of its own and relies on parse_json_value, which measures a text's nesting before parsing
 * it.
 */
#include "zarndb-lib/server/routes/merge_patch.h"

#include <algorithm>
#include <limits>
#include <regex>
#include <utility>

#include <nlohmann/json.hpp>

namespace zarndb::server::routes {

namespace {

std::string at_position(std::string message, std::size_t line, std::size_t column) {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The first bracket that opens a level past kMaxJsonNesting, as a message.
std::optional<std::string> nesting_refusal(std::string_view text) {
  // Columns count bytes and start at 1 on each line. Brackets are counted but not paired;
  // mismatches are left to the parser.
  std::size_t depth = 0, line = 1, column = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (c == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and expose its brackets to counting.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // 127 open levels pass; the bracket opening the 128th is refused.
        if (++depth > kMaxJsonNesting) return at_position("recursion limit exceeded", line, column);
        break;
      case ']':
      case '}':
        // Keeps stray closing brackets from wrapping the unsigned counter.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

// "[json.exception.parse_error.101] parse error at line 1, column 4: what"
// becomes "what at line 1 column 4".
std::string describe_parse_error(const nlohmann::json::parse_error& e) {
  static const std::regex shape(R"(^\[json\.exception\.[a-z_]+\.\d+\] parse error at line (\d+), column (\d+): (.*)$)");
  const std::string what = e.what();
  std::smatch m;
  if (std::regex_match(what, m, shape)) {
    return at_position(m[3].str(), std::stoull(m[1].str()), std::stoull(m[2].str()));
  }
  // For a message of another shape, only the bracketed prefix is cut off.
  const auto close = what.find("] ");
  return close == std::string::npos ? what : what.substr(close + 2);
}

}  // namespace

MergeDepth MergeDepth::from_depth(std::optional<std::int64_t> depth) {
  if (!depth) return {Mode::Unlimited, 0};
  if (*depth == 0) return {Mode::WholeReplace, 0};
  // The magnitude of INT64_MIN does not fit an int64: take it unsigned.
  const std::uint64_t magnitude =
      *depth > 0 ? std::uint64_t(*depth) : std::uint64_t(0) - static_cast<std::uint64_t>(*depth);
  // Clamped before narrowing: 4294967296 would otherwise be cut to 0 levels.
  const auto levels =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(magnitude, std::numeric_limits<std::uint32_t>::max()));
  return {*depth > 0 ? Mode::LimitedReplace : Mode::LimitedIgnore, levels};
}

// Both arguments must be objects; json_merge_patch and the recursion below see to that.
void merge_object_members(nlohmann::json& target, const nlohmann::json& patch, std::optional<MergeLimit> limit) {
  std::optional<MergeLimit> children;
  bool at_limit = false;
  if (limit) {
    // What is left below this level. Starting from 2, this call merges its object members with 1
    // left; in that nested call the remainder is 0, so object members there are replaced or
    // ignored.
    children = MergeLimit{limit->levels > 0 ? limit->levels - 1 : 0, limit->replace};
    at_limit = children->levels == 0;
  }
  // Members come out of the sorted map in ascending byte order of their names.
  for (const auto& [name, value] : patch.items()) {
    // Deletion applies at the limit too, and erasing an absent name does nothing.
    if (value.is_null()) {
      target.erase(name);
      continue;
    }
    // Arrays and scalars replace the old value whole, whatever the limit.
    if (!value.is_object()) {
      target[name] = value;
      continue;
    }
    if (at_limit) {
      // Stored as it is, so nulls inside the patch object stay as values instead of deleting.
      if (limit->replace) target[name] = value;
      continue;
    }
    nlohmann::json& member = target[name];
    // Merging into an empty object keeps nulls out: {"a":1} patched with {"a":{"b":null,"c":2}}
    // gives {"a":{"c":2}}.
    if (!member.is_object()) member = nlohmann::json::object();
    merge_object_members(member, value, children);
  }
}

void json_merge_patch(nlohmann::json& target, nlohmann::json patch, MergeDepth depth) {
  // A patch that is not an object replaces the document in every mode.
  if (!patch.is_object() || depth.mode == MergeDepth::Mode::WholeReplace) {
    target = std::move(patch);
    return;
  }
  if (!target.is_object()) target = nlohmann::json::object();
  switch (depth.mode) {
    case MergeDepth::Mode::Unlimited:
      merge_object_members(target, patch, std::nullopt);
      return;
    case MergeDepth::Mode::LimitedReplace:
      merge_object_members(target, patch, MergeLimit{depth.levels, true});
      return;
    case MergeDepth::Mode::LimitedIgnore:
      merge_object_members(target, patch, MergeLimit{depth.levels, false});
      return;
    case MergeDepth::Mode::WholeReplace:
      break;
  }
}

std::expected<nlohmann::json, std::string> parse_json_value(std::string_view text) {
  if (auto refused = nesting_refusal(text)) return std::unexpected(std::move(*refused));
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(describe_parse_error(e));
  } catch (const std::exception& e) {
    // Covers errors other than syntax, such as a number too large for a double, and passes the
    // library's text on unchanged.
    return std::unexpected(std::string(e.what()));
  }
}

std::string write_json_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zarndb::server::routes
