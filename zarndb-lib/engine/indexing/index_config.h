#pragma once
// A directory's index configuration (<dir>/.zarndb-config/indexes.json): the
// fields to index and their converters, an optional parser plugin, logging,
// and a glob that reaches below the directory. resolve_index_config finds the
// one configuration that governs a file.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/kv/value_converter.h"
#include "zarndb-lib/engine/system/system_handle.h"

namespace zarndb::indexing {

// One field under one converter. `source_json` is the compact JSON text of
// the field's "source" when it has one (kept as text: this header stays free
// of the JSON library).
struct IndexFieldConfig {
  std::string name;
  std::string converter_type;
  std::optional<std::string> source_json;
  std::optional<double> min;
  std::optional<double> max;

  kv::IndexFieldConfig converter_config() const { return {converter_type, min, max}; }
  friend bool operator==(const IndexFieldConfig&, const IndexFieldConfig&) = default;
};

struct IndexConfig {
  std::vector<IndexFieldConfig> indexes;  // a field with n types gives n entries in a row
  std::optional<std::string> parser;
  std::optional<std::string> parser_memory_limit;
  bool logging = false;
  std::optional<std::string> glob;
  friend bool operator==(const IndexConfig&, const IndexConfig&) = default;
};

// The governing configuration of a file and the directory holding it.
struct GoverningConfig {
  std::shared_ptr<const IndexConfig> config;
  std::string directory;
};

[[nodiscard]] core::Result<IndexConfig> parse_index_config(core::ByteView bytes);

// Slash-separated glob: "**" spans whole segments, "*" and "?" bytes within one.
bool glob_match_path(std::string_view pattern, std::string_view path);

// A directory's own configuration through the database's cache; null when none.
[[nodiscard]] core::Result<std::shared_ptr<const IndexConfig>> directory_index_config(system::SystemHandle system,
                                                                                      std::string_view dir);

// The nearest configuration that applies to the file at `path` (normalised),
// counted from its own directory upwards; the first failing load fails it.
[[nodiscard]] core::Result<std::optional<GoverningConfig>> resolve_index_config(system::SystemHandle system,
                                                                                std::string_view path);

}  // namespace zarndb::indexing
