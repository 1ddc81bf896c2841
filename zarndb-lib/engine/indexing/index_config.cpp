/*
 * Turns the text of an index configuration into an IndexConfig and finds the directory whose
 * configuration governs a file. parse_index_config is the loader handed to the database's cache,
 * so resolve_index_config works on shared, read-only configurations. It climbs from the file's own
 * directory towards the root until one applies. The file's own directory can govern without a
 * glob, while a directory above needs one that matches the path below it.
 */
#include "zarndb-lib/engine/indexing/index_config.h"

#include <array>
#include <nlohmann/json.hpp>

#include "zarndb-lib/engine/fuzzy/utf8.h"
#include "zarndb-lib/engine/system/schema_version.h"
#include "zarndb-lib/engine/system/single_flight_cache.h"
#include "zarndb-lib/engine/tree/glob.h"
#include "zarndb-lib/engine/tree/paths.h"

namespace zarndb::indexing {

namespace {

using nlohmann::json;

// The first key of the alias list that is present, whatever its value.
const json* first_present(const json& element, std::initializer_list<std::string_view> keys) {
  if (!element.is_object()) return nullptr;
  for (std::string_view key : keys) {
    if (auto it = element.find(key); it != element.end()) return &*it;
  }
  return nullptr;
}

// A value of another type reads as absent, so a numeric "parser" is ignored and does not fail the
// whole configuration.
std::optional<std::string> optional_string(const json& top, std::string_view key) {
  auto it = top.find(key);
  if (it == top.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> optional_number(const json& element, std::string_view key) {
  if (!element.is_object()) return std::nullopt;
  auto it = element.find(key);
  if (it == element.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

core::Result<IndexConfig> parse_index_config(core::ByteView bytes) {
  // The version check sees the raw bytes first, so a file it refuses fails with that error and not
  // with a complaint about its contents.
  ZARN_TRY(system::check_schema_version(bytes));
  const std::string_view text = core::as_chars(bytes);
  if (!fuzzy::is_valid_utf8(text)) return core::fail(core::EngineError::json_parse("Invalid UTF-8: invalid sequence"));
  json top;
  try {
    top = json::parse(text);
  } catch (const json::exception& e) {
    return core::fail(core::EngineError::json_parse(std::string("Invalid JSON: ") + e.what()));
  }
  if (!top.is_object() || !top.contains("indexes") || !top["indexes"].is_array()) {
    return core::fail(core::EngineError::json_parse("Missing 'indexes' array"));
  }
  IndexConfig config;
  config.parser = optional_string(top, "parser");
  config.parser_memory_limit = optional_string(top, "parser_memory_limit");
  config.glob = optional_string(top, "glob");
  if (auto it = top.find("logging"); it != top.end() && it->is_boolean()) config.logging = it->get<bool>();

  for (const json& element : top["indexes"]) {
    const json* name = first_present(element, {"name", "field_name", "field"});
    // first_present stops at the first key it finds, so a null "name" fails here even when
    // "field_name" holds a string.
    if (name == nullptr || !name->is_string()) {
      return core::fail(core::EngineError::json_parse("Missing 'name' in index config"));
    }
    const json* type = first_present(element, {"type", "converter_type", "converter"});
    if (type == nullptr) return core::fail(core::EngineError::json_parse("Missing 'type' in index config"));
    IndexFieldConfig field;
    field.name = name->get<std::string>();
    // A null source is kept too, as the text null, and so stays distinct from a field that has no
    // "source" at all.
    if (auto it = element.find("source"); it != element.end()) field.source_json = it->dump();
    field.min = optional_number(element, "min");
    field.max = optional_number(element, "max");
    std::vector<std::string> types;
    if (type->is_string()) {
      types.push_back(type->get<std::string>());
    } else if (type->is_array()) {
      for (const json& t : *type) {
        if (!t.is_string()) return core::fail(core::EngineError::json_parse("'type' array must contain strings"));
        types.push_back(t.get<std::string>());
      }
    } else {
      return core::fail(core::EngineError::json_parse("'type' must be a string or array of strings"));
    }
    // A "type" of ["string", "trigram"] gives two entries that differ only in converter_type; an
    // empty array gives none.
    for (std::string& t : types) {
      IndexFieldConfig one = field;
      one.converter_type = std::move(t);
      config.indexes.push_back(std::move(one));
    }
  }
  return config;
}

bool glob_match_path(std::string_view pattern, std::string_view path) { return tree::glob_match_path(pattern, path); }

core::Result<std::shared_ptr<const IndexConfig>> directory_index_config(system::SystemHandle system,
                                                                        std::string_view dir) {
  return system.caches().index_configs->get_index_config<IndexConfig>(dir, system, parse_index_config);
}

core::Result<std::optional<GoverningConfig>> resolve_index_config(system::SystemHandle system,
                                                                  std::string_view path) {
  const std::string own = tree::parent_path(path).value_or("/");
  std::shared_ptr<const IndexConfig> config = ZARN_TRY(directory_index_config(system, own));
  if (config) {
    const std::string_view name = tree::file_name(path).value_or("");
    // The path relative to the file's own directory is its bare name, so the glob is tested
    // against that. A mismatch does not end the search, because a directory above may still apply.
    if (!config->glob || glob_match_path(*config->glob, name)) {
      return std::optional<GoverningConfig>(GoverningConfig{std::move(config), own});
    }
  }
  std::optional<std::string> dir = tree::parent_path(own);
  // Nothing lies above the root, so the climb is skipped for a file that sits in it.
  if (own == "/") dir.reset();
  while (dir) {
    std::shared_ptr<const IndexConfig> above = ZARN_TRY(directory_index_config(system, *dir));
    // Without a glob a configuration covers just the files directly in its directory, so here it
    // is passed over.
    if (above && above->glob) {
      // For "/docs" and "/docs/a/b.json" the prefix is "/docs/" and the glob sees "a/b.json". The
      // root has its own case because adding a slash to it would give "//".
      const std::string prefix = *dir == "/" ? std::string("/") : *dir + "/";
      if (path.starts_with(prefix) && glob_match_path(*above->glob, path.substr(prefix.size()))) {
        return std::optional<GoverningConfig>(GoverningConfig{std::move(above), *dir});
      }
    }
    if (*dir == "/") break;
    dir = tree::parent_path(*dir);
  }
  return std::optional<GoverningConfig>();
}

}  // namespace zarndb::indexing
