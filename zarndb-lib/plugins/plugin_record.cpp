/*
 * Turns a plugin record into its stored JSON text and back, and derives the summary and checksum
 * from it. Writing builds the text by hand, and reading runs the JSON library's event parser with
 * a handler that fills the record as values arrive, so neither direction holds the module bytes as
 * a JSON tree. The handler's depth and current key decide what an event means; its first refusal
 * stops the parse and becomes the returned message. Which absent keys are errors is decided after
 * the parse.
 */
#include "zarndb-lib/plugins/plugin_record.h"

#include <array>
#include <nlohmann/json.hpp>

#include "zarndb-lib/core/hash.h"

namespace zarndb::plugins {
namespace {

using nlohmann::json;

// Quotes and escapes through the JSON library. Bytes that are not valid UTF-8 become U+FFFD, since
// dump would otherwise throw on them.
std::string json_text(std::string_view s) {
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}
std::string json_optional_text(const std::optional<std::string>& s) { return s ? json_text(*s) : "null"; }

// The stored record's keys, in declaration order.
enum Key : std::size_t { PluginId, Name, Path, Type, Bytes, CreatedAt, Version, Author, Checksum, UpdatedAt, kKeys };
// key() turns an index of this array straight into a Key, so the order here must match the enum.
constexpr std::array<std::string_view, kKeys> kKeyNames = {"plugin_id", "name",    "path",   "plugin_type",
                                                           "wasm_bytes", "created_at", "version", "author",
                                                           "checksum",   "updated_at"};

// Reads the record in one pass; the module bytes go straight into the
// vector, so a large module costs no JSON tree.
class RecordReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  PluginRecord record;
  std::array<bool, kKeys> seen{};
  std::string error;

  bool null() { return scalar("null", [&] { return set_null(); }); }
  bool boolean(bool v) { return scalar(v ? "boolean `true`" : "boolean `false`", [] { return false; }); }
  bool number_integer(number_integer_t v) {
    // Any negative number becomes -1, enough for byte_value to refuse it, while the message keeps
    // the number as read.
    if (in_bytes()) return byte_value(v < 0 ? -1 : static_cast<std::int64_t>(v), "integer `" + std::to_string(v) + "`");
    return scalar("integer `" + std::to_string(v) + "`", [] { return false; });
  }
  bool number_unsigned(number_unsigned_t v) {
    // Capped at 256 so that the cast to int64 stays in range: 300 becomes 256 and is refused with
    // 300 in the message.
    if (in_bytes()) return byte_value(v > 255 ? 256 : static_cast<std::int64_t>(v), "integer `" + std::to_string(v) + "`");
    return scalar("integer `" + std::to_string(v) + "`", [] { return false; });
  }
  bool number_float(number_float_t, const string_t& text) {
    if (in_bytes()) return fail("invalid type: floating point `" + text + "`, expected u8");
    return scalar("floating point `" + text + "`", [] { return false; });
  }
  bool string(string_t& v) {
    if (in_bytes()) return fail("invalid type: string " + json_text(v) + ", expected u8");
    return scalar("string " + json_text(v), [&] { return set_string(v); });
  }
  bool binary(binary_t&) { return fail("invalid type: binary, expected struct PluginRecord"); }
  bool start_object(std::size_t) {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    if (in_bytes()) return fail("invalid type: map, expected u8");
    // No known field takes an object. Under an unknown key it is entered and skipped, as the
    // greater depth makes key() and scalar() ignore its contents.
    if (depth_ == 1 && key_ != kKeys) return fail("invalid type: map, expected " + expected(key_));
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) return fail("invalid type: sequence, expected struct PluginRecord");
    if (in_bytes()) return fail("invalid type: sequence, expected u8");
    // Opens the byte list: its numbers arrive at depth 2, where in_bytes() holds, and go to
    // byte_value instead of scalar.
    if (depth_ == 1 && key_ == Bytes) {
      bytes_open_ = true;
      ++depth_;
      return true;
    }
    if (depth_ == 1 && key_ != kKeys) return fail("invalid type: sequence, expected " + expected(key_));
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    if (depth_ == 1) bytes_open_ = false;
    return true;
  }
  bool key(string_t& k) {
    // Keys of nested objects belong to an ignored value, and key_ must stay kKeys until the next
    // key of the root.
    if (depth_ != 1) return true;
    key_ = kKeys;
    for (std::size_t i = 0; i < kKeys; ++i) {
      if (kKeyNames[i] == k) key_ = static_cast<Key>(i);
    }
    if (key_ == kKeys) return true;
    if (seen[key_]) return fail("duplicate field `" + k + "`");
    seen[key_] = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error.empty()) error = e.what();
    return false;
  }

 private:
  std::size_t depth_ = 0;
  Key key_ = kKeys;
  bool bytes_open_ = false;

  bool in_bytes() const { return bytes_open_ && depth_ == 2; }
  // Returning false from a handler makes the parser stop. The first text is kept, so a precise
  // message from set_string survives the general one scalar adds after it.
  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }
  static std::string expected(Key k) {
    switch (k) {
      case Type: return "one of `wasm`, `native`, `rule`";
      case Bytes: return "a sequence";
      case Version:
      case Author: return "an optional string";
      default: return "a string";
    }
  }
  bool byte_value(std::int64_t v, const std::string& shown) {
    if (v < 0 || v > 255) return fail("invalid value: " + shown + ", expected u8");
    record.wasm_bytes.push_back(static_cast<std::uint8_t>(v));
    return true;
  }
  // Checks where the value stands before set runs: a bare value as the whole input is refused, one
  // below an unknown key is skipped, and only a known field of the root reaches set.
  template <class Set>
  bool scalar(const std::string& shown, Set set) {
    if (depth_ == 0) return fail("invalid type: " + shown + ", expected struct PluginRecord");
    if (depth_ != 1 || key_ == kKeys) return true;  // inside an ignored value
    if (set()) return true;
    return fail("invalid type: " + shown + ", expected " + expected(key_));
  }
  // Null means absent for the two optional texts and is a type error for other known fields,
  // including checksum and updated_at, which may be missing but not null.
  bool set_null() {
    if (key_ == Version) record.version.reset();
    else if (key_ == Author) record.author.reset();
    else return false;
    return true;
  }
  bool set_string(const std::string& v) {
    switch (key_) {
      case PluginId: record.plugin_id = v; return true;
      case Name: record.name = v; return true;
      case Path: record.path = v; return true;
      case Type: {
        auto type = plugin_type_from_str(v);
        if (!type) return fail("unknown variant " + json_text(v) + ", expected one of `wasm`, `native`, `rule`");
        record.plugin_type = *type;
        return true;
      }
      case CreatedAt:
      case UpdatedAt: {
        auto t = system::parse_rfc3339(v);
        if (!t) return fail("invalid timestamp " + json_text(v) + " for field `" + std::string(kKeyNames[key_]) + "`");
        (key_ == CreatedAt ? record.created_at : record.updated_at) = *t;
        return true;
      }
      case Version: record.version = v; return true;
      case Author: record.author = v; return true;
      case Checksum: record.checksum = v; return true;
      default: return false;
    }
  }
};

}  // namespace

std::string_view plugin_type_text(PluginType type) {
  switch (type) {
    case PluginType::Wasm: return "wasm";
    case PluginType::Native: return "native";
    case PluginType::Rule: return "rule";
  }
  return "wasm";
}

std::string_view plugin_type_log_name(PluginType type) {
  switch (type) {
    case PluginType::Wasm: return "Wasm";
    case PluginType::Native: return "Native";
    case PluginType::Rule: return "Rule";
  }
  return "Wasm";
}

std::expected<PluginType, std::string> plugin_type_from_str(std::string_view text) {
  // Compares with plugin_type_text, so the two directions use the same words; a new kind must join
  // this list to be readable.
  for (PluginType t : {PluginType::Wasm, PluginType::Native, PluginType::Rule}) {
    if (plugin_type_text(t) == text) return t;
  }
  return std::unexpected("unknown plugin type: " + std::string(text));
}

std::string plugin_checksum(core::ByteView bytes) { return "blake3:" + core::to_hex(core::blake3(bytes)); }

// A stored checksum is passed on without comparing it to the bytes; only an empty one costs a hash
// over the whole module.
PluginSummary PluginSummary::from_record(const PluginRecord& r) {
  return PluginSummary{r.plugin_id, r.name,   r.path,
                       r.plugin_type, r.created_at, r.version, r.author,
                       r.checksum.empty() ? plugin_checksum(r.wasm_bytes) : r.checksum, r.updated_at};
}

std::string plugin_record_to_json(const PluginRecord& r) {
  std::string out;
  // Each byte takes at most three digits and a comma, so four per byte cover the list; long texts
  // in the other fields may still make the string grow.
  out.reserve(r.wasm_bytes.size() * 4 + 512);
  out += "{\"plugin_id\":" + json_text(r.plugin_id);
  out += ",\"name\":" + json_text(r.name);
  out += ",\"path\":" + json_text(r.path);
  out += ",\"plugin_type\":\"" + std::string(plugin_type_text(r.plugin_type)) + "\"";
  out += ",\"wasm_bytes\":[";
  for (std::size_t i = 0; i < r.wasm_bytes.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(r.wasm_bytes[i]);
  }
  out += "],\"created_at\":" + json_text(system::format_rfc3339(r.created_at));
  out += ",\"version\":" + json_optional_text(r.version);
  out += ",\"author\":" + json_optional_text(r.author);
  out += ",\"checksum\":" + json_text(r.checksum);
  out += ",\"updated_at\":" + json_text(system::format_rfc3339(r.updated_at));
  out += '}';
  return out;
}

std::expected<PluginRecord, std::string> plugin_record_from_json(core::ByteView bytes, bool* updated_at_absent) {
  RecordReader reader;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const bool ok = json::sax_parse(text.begin(), text.end(), &reader);
  if (!ok) return std::unexpected(reader.error.empty() ? std::string("invalid record") : reader.error);
  // These six must be present. A missing version or author stays unset, and a missing checksum
  // stays empty, which from_record later fills.
  for (Key k : {PluginId, Name, Path, Type, Bytes, CreatedAt}) {
    if (!reader.seen[k]) return std::unexpected("missing field `" + std::string(kKeyNames[k]) + "`");
  }
  // Two reads of the same stored bytes can thus give different times; the flag below lets the
  // caller tell.
  if (!reader.seen[UpdatedAt]) reader.record.updated_at = system::utc_now();
  if (updated_at_absent != nullptr) *updated_at_absent = !reader.seen[UpdatedAt];
  return std::move(reader.record);
}

std::string plugin_summary_to_json(const PluginSummary& s) {
  // The library's default object sorts its keys, so the order of the assignments does not affect
  // the text.
  json j = json::object();
  j["author"] = s.author ? json(*s.author) : json(nullptr);
  j["checksum"] = s.checksum;
  j["created_at"] = system::format_rfc3339(s.created_at);
  j["name"] = s.name;
  j["path"] = s.path;
  j["plugin_id"] = s.plugin_id;
  j["plugin_type"] = std::string(plugin_type_text(s.plugin_type));
  j["updated_at"] = system::format_rfc3339(s.updated_at);
  j["version"] = s.version ? json(*s.version) : json(nullptr);
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace zarndb::plugins
