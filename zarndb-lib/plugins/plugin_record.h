#pragma once
// A stored plugin: the module bytes with the plugin's identity, address,
// kind, descriptive fields, checksum and two timestamps, kept as one JSON
// file below /.zarndb-system/plugins/. Listings hand out the record without
// its bytes (PluginSummary).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/system/utc_time.h"

namespace zarndb::plugins {

enum class PluginType : std::uint8_t { Wasm = 0, Native = 1, Rule = 2 };

// "wasm", "native", "rule".
std::string_view plugin_type_text(PluginType type);
// "Wasm", "Native", "Rule": the form in log fields.
std::string_view plugin_type_log_name(PluginType type);
// Exact texts only; anything else: "unknown plugin type: " + text.
std::expected<PluginType, std::string> plugin_type_from_str(std::string_view text);

struct PluginRecord {
  std::string plugin_id;
  std::string name;
  std::string path;
  PluginType plugin_type = PluginType::Wasm;
  core::Bytes wasm_bytes;
  system::UtcTime created_at{};
  std::optional<std::string> version;
  std::optional<std::string> author;
  std::string checksum;  // "blake3:" + 64 hex digits; may be empty in a stored record
  system::UtcTime updated_at{};
};

struct PluginSummary {
  std::string plugin_id;
  std::string name;
  std::string path;
  PluginType plugin_type = PluginType::Wasm;
  system::UtcTime created_at{};
  std::optional<std::string> version;
  std::optional<std::string> author;
  std::string checksum;
  system::UtcTime updated_at{};

  // The record's fields; an empty checksum is computed from its bytes.
  static PluginSummary from_record(const PluginRecord& record);
};

// "blake3:" followed by the lower-case hex of the BLAKE3 digest of the bytes.
std::string plugin_checksum(core::ByteView bytes);

// Compact JSON, keys in declaration order, absent texts as null.
std::string plugin_record_to_json(const PluginRecord& record);
// The whole input must be one object. Missing, repeated and mistyped keys
// fail with the reader's message; an absent `updated_at` reads as now.
// `updated_at_absent`, when given, is told whether the key was missing.
std::expected<PluginRecord, std::string> plugin_record_from_json(core::ByteView bytes,
                                                                 bool* updated_at_absent = nullptr);

// The summary's JSON object text, keys in ascending byte order.
std::string plugin_summary_to_json(const PluginSummary& summary);

}  // namespace zarndb::plugins
