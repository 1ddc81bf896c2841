#pragma once
// The two plugins the program carries (extract and jq) and their
// installation at every start: a missing one is deployed, an outdated one
// upgraded, a newer one or one that belongs to somebody else left alone.
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/plugins/plugin_manager.h"

namespace zarndb::plugins {

struct BuiltinPlugin {
  std::string_view plugin_id;
  std::string_view name;
  std::string_view path;
  std::string_view version;
  std::string_view author;
  core::ByteView module;
};

std::span<const BuiltinPlugin> builtin_plugins();

// In table order, the summary of each built-in this run deployed.
[[nodiscard]] PluginResult<std::vector<PluginSummary>> install_builtin_plugins(PluginManager& manager);

// A Semantic Versioning 2.0.0 text, ordered with its build metadata taking
// part (none below any; numeric identifiers by value, fewer digits first).
struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;

  static std::optional<SemanticVersion> parse(std::string_view text);
  friend std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b);
  friend bool operator==(const SemanticVersion& a, const SemanticVersion& b) { return (a <=> b) == 0; }
};

}  // namespace zarndb::plugins
