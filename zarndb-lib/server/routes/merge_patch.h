#pragma once
// JSON merge patch with an optional depth bound, and the reading of JSON
// texts for it: a bounded nesting depth, object members in ascending byte
// order, a member given twice keeping its last value.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zarndb::server::routes {

// Deeper nesting is refused when a text is read, so that nothing recursive
// (merging, writing, destroying a value) can exhaust the stack.
inline constexpr std::size_t kMaxJsonNesting = 127;

// How deep a merge goes, from the `depth` query value.
struct MergeDepth {
  enum class Mode : std::uint8_t {
    Unlimited,       // depth absent: plain merge patch at every level
    WholeReplace,    // 0: the patch replaces the document
    LimitedReplace,  // n > 0: an object member at level n replaces the value there whole
    LimitedIgnore,   // n < 0: an object member at level -n is ignored
  };
  Mode mode = Mode::Unlimited;
  std::uint32_t levels = 0;  // for the two limited modes; saturates, never wraps

  static MergeDepth from_depth(std::optional<std::int64_t> depth);
  friend bool operator==(const MergeDepth&, const MergeDepth&) = default;
};

// Applies `patch` to `target` in place. Levels: the members of the patch object
// itself are level 1. Cannot fail.
void json_merge_patch(nlohmann::json& target, nlohmann::json patch, MergeDepth depth);

struct MergeLimit {
  std::uint32_t levels;
  bool replace;  // else ignore
};
// The member merge under json_merge_patch; `limit` nullopt merges at every level.
void merge_object_members(nlohmann::json& target_object, const nlohmann::json& patch_object,
                          std::optional<MergeLimit> limit);

// One JSON value of any type, or the reader's description of what is wrong
// with the text, ending " at line L column C".
std::expected<nlohmann::json, std::string> parse_json_value(std::string_view text);
// Compact, object members in ascending byte order; bytes that are not UTF-8
// cannot occur in a parsed value.
std::string write_json_compact(const nlohmann::json& value);

}  // namespace zarndb::server::routes
