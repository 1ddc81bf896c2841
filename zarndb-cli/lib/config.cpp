/*
 * Turns a TOML text into typed settings and combines them with the `start` options. Control runs
 * from start_settings through load_config_file, which reads the file and checks its encoding, to
 * parse_config_text, which hands the parsed tree to nested record readers; merge_start_settings
 * then picks a value per setting, and the merged result is checked for values that could not take
 * effect. The readers stop at the first Fault and pass it up unchanged, and render turns it into
 * the message. The source text travels along with the nodes because faults quote from it.
 */
#include "zarndb-cli/lib/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <utility>

#include "zarndb-cli/lib/utf8.h"

namespace zarndb::cli {

namespace {

// A fault of the document: a place in the text (line and column from 1,
// columns in characters, `width` characters marked) or none, and the reason.
struct Fault {
  // 0 means the fault has no place in the text; render then prints the reason and key path without
  // a source excerpt.
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  // May be far larger than the line: span_width uses the maximum to mean "to the end of the line",
  // and render cuts it down.
  std::uint32_t width = 1;
  std::string reason;
  std::string key_path;  // for a fault without a place
};

// Lines count from 1. The result has no line break and no trailing carriage return, so a CRLF file
// is quoted cleanly; a line number past the end gives an empty text.
std::string line_of(std::string_view text, std::uint32_t line) {
  std::size_t start = 0;
  for (std::uint32_t l = 1; l < line && start != std::string_view::npos; ++l) {
    start = text.find('\n', start);
    if (start != std::string_view::npos) ++start;
  }
  if (start == std::string_view::npos || start > text.size()) return {};
  std::size_t end = text.find('\n', start);
  std::string_view s = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (s.ends_with('\r')) s.remove_suffix(1);
  return std::string(s);
}

// Needs the same text the fault's line and column were taken from, since the quoted line is looked
// up again here.
std::string render(std::string_view text, const Fault& f) {
  if (f.line == 0) {
    std::string out = f.reason + "\n";
    if (!f.key_path.empty()) out += "in `" + f.key_path + "`\n";
    return out;
  }
  const std::string num = std::to_string(f.line);
  const std::string gutter(num.size() + 1, ' ');
  const std::string source = line_of(text, f.line);
  const std::size_t length = utf8_length(source);
  // At least one caret, and none past the end of the line.
  std::size_t width = f.width == 0 ? 1 : f.width;
  // With column 8 on a 12-character line, an oversized width becomes 12 - 8 + 1 = 5 carets; a
  // column past the end gets a single one. The sum is done in size_t, so the 32-bit maximum from
  // span_width does not wrap.
  if (f.column + width - 1 > length) width = length >= f.column ? length - f.column + 1 : 1;
  return "TOML parse error at line " + num + ", column " + std::to_string(f.column) + "\n" + gutter + "|\n" + num +
         " | " + source + "\n" + gutter + "|" + std::string(f.column, ' ') + std::string(width, '^') + "\n" +
         f.reason + "\n";
}

// The characters of line `line` from column `begin` to column `end`
// (exclusive; 0 means the end of the line).
std::uint32_t span_width(const toml::source_region& r) {
  // Columns 8 to 12 give a width of 4. A region that runs onto a later line, such as a multi-line
  // array, is marked on its first line alone, up to that line's end.
  if (r.end.line == r.begin.line && r.end.column > r.begin.column) return r.end.column - r.begin.column;
  return std::numeric_limits<std::uint32_t>::max();  // to the end of the line
}

// Prefers the node's place in the text. The key path is stored just for nodes without a source
// region, as render ignores it otherwise.
Fault fault_at(const toml::node& node, std::string reason, const std::string& path) {
  Fault f;
  const auto& r = node.source();
  if (r.begin.line == 0) {
    f.reason = std::move(reason);
    f.key_path = path;
    return f;
  }
  f.line = r.begin.line;
  f.column = r.begin.column;
  f.width = span_width(r);
  f.reason = std::move(reason);
  return f;
}

// Escapes quotes, backslashes and line breaks, so a multi-line string found in the document still
// takes one line of the message. Other control characters pass through as they are.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// How a fault names the value it found.
std::string found(const toml::node& node, std::string_view text) {
  if (auto v = node.as_integer()) return "integer `" + std::to_string(v->get()) + "`";
  if (node.is_floating_point()) {
    const auto& r = node.source();
    // Quotes the number as it was typed, so `1e3` is not reported as 1000. Formatting the parsed
    // value is the fallback for a node without a usable place.
    if (r.begin.line != 0 && r.begin.line == r.end.line) {
      std::string line = line_of(text, r.begin.line);
      // Columns count characters; a float is ASCII, but what precedes it need not be.
      std::size_t byte = 0;
      for (std::uint32_t col = 1; col < r.begin.column && byte < line.size(); ++col) {
        ++byte;
        while (byte < line.size() && (static_cast<unsigned char>(line[byte]) & 0xC0) == 0x80) ++byte;
      }
      return "floating point `" + line.substr(byte, r.end.column - r.begin.column) + "`";
    }
    std::ostringstream s;
    s << node.as_floating_point()->get();
    return "floating point `" + s.str() + "`";
  }
  if (auto v = node.as_boolean()) return std::string("boolean `") + (v->get() ? "true" : "false") + "`";
  if (auto v = node.as_string()) return "string " + quoted(v->get());
  if (node.is_array()) return "sequence";
  if (node.is_table()) return "map";
  // What remains after the checks above are the TOML date, time and date-time kinds.
  return "datetime";
}

// For `host = 5` this gives "invalid type: integer `5`, expected a string".
std::string invalid_type(const toml::node& node, std::string_view text, std::string_view expected) {
  return "invalid type: " + found(node, text) + ", expected " + std::string(expected);
}

using ReadResult = std::expected<void, Fault>;

// A wrong kind and a number out of range get different messages: `port = "80"` is an invalid type,
// `port = 70000` an invalid value. 0 and 65535 are both accepted, and `out` changes only on
// success.
ReadResult read_u16(const toml::node& node, std::string_view text, const std::string& path,
                    std::optional<std::uint16_t>& out) {
  auto v = node.as_integer();
  if (!v) return std::unexpected(fault_at(node, invalid_type(node, text, "u16"), path));
  if (v->get() < 0 || v->get() > std::numeric_limits<std::uint16_t>::max())
    return std::unexpected(fault_at(node, "invalid value: " + found(node, text) + ", expected u16", path));
  out = static_cast<std::uint16_t>(v->get());
  return {};
}

// TOML integers arrive as signed 64-bit values, so a negative sign is the one range fault to test
// for; the cast to unsigned cannot lose anything after that.
ReadResult read_u64(const toml::node& node, std::string_view text, const std::string& path,
                    std::optional<std::uint64_t>& out) {
  auto v = node.as_integer();
  if (!v) return std::unexpected(fault_at(node, invalid_type(node, text, "u64"), path));
  if (v->get() < 0) return std::unexpected(fault_at(node, "invalid value: " + found(node, text) + ", expected u64", path));
  out = static_cast<std::uint64_t>(v->get());
  return {};
}

ReadResult read_text(const toml::node& node, std::string_view text, const std::string& path,
                     std::optional<std::string>& out) {
  auto v = node.as_string();
  if (!v) return std::unexpected(fault_at(node, invalid_type(node, text, "a string"), path));
  out = v->get();
  return {};
}

// Collects into a local list first, so a bad element leaves `out` untouched. An empty array still
// sets `out`, to an empty list, which the merge treats differently from a missing key.
ReadResult read_texts(const toml::node& node, std::string_view text, const std::string& path,
                      std::optional<std::vector<std::string>>& out) {
  auto arr = node.as_array();
  if (!arr) return std::unexpected(fault_at(node, invalid_type(node, text, "a sequence"), path));
  std::vector<std::string> items;
  for (std::size_t i = 0; i < arr->size(); ++i) {
    const toml::node& el = *arr->get(i);
    auto s = el.as_string();
    // The element's index, from 0, is appended to the path: a bad second origin is named
    // `server.cors.origins.1`.
    if (!s) return std::unexpected(fault_at(el, invalid_type(el, text, "a string"), path + "." + std::to_string(i)));
    items.push_back(s->get());
  }
  out = std::move(items);
  return {};
}

// One field of a record: its name and how to read a value into it.
struct FieldReader {
  // Matched against the key in the table form. In the array form the name serves only for the
  // fault path, and the position in the field list decides.
  std::string_view name;
  // The readers passed in this document capture their targets by reference, so they must be run
  // while those targets are alive; read_record runs them before it returns.
  std::function<ReadResult(const toml::node&, const std::string& path)> read;
};

// Reads a table or array into a record whose fields are `fields`, in their
// declared order. `record` names it in faults ("ServerConfig").
ReadResult read_record(const toml::node& node, std::string_view text, const std::string& path,
                       std::string_view record, const std::vector<FieldReader>& fields) {
  // Leaves out the dot at the document root, giving `server` there and `server.port` one level
  // down.
  auto join = [&](std::string_view key) { return path.empty() ? std::string(key) : path + "." + std::string(key); };
  if (auto table = node.as_table()) {
    // Keys in the order the document brings them, not the table's sorted order.
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (auto&& [k, v] : *table) entries.emplace_back(&k, &v);
    // The order decides which fault is reported when there are several: the one whose key stands
    // first in the text. Keys with equal positions keep the table's own order.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      const auto& x = a.first->source().begin;
      const auto& y = b.first->source().begin;
      return std::pair(x.line, x.column) < std::pair(y.line, y.column);
    });
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : entries) {
      // A key that matches no field falls through this loop and is ignored. A field without a key
      // keeps its initial value, so absent settings stay unset for the merge to fill.
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key->str()) continue;
        if (seen[i]) return std::unexpected(fault_at(*value, "duplicate field `" + std::string(key->str()) + "`", join(key->str())));
        seen[i] = true;
        if (auto r = fields[i].read(*value, join(key->str())); !r) return r;
      }
    }
    return {};
  }
  // A record may also be written as an array, its elements taken in field order: `tls = ["a.pem",
  // "k.pem"]` sets cert, then key. Reordering a field list therefore changes what such documents
  // mean.
  if (auto arr = node.as_array()) {
    // Keeps the indexing below within the array. `tls = ["a.pem"]` fails with "invalid length 1,
    // expected struct TlsConfig with 2 elements", while elements beyond the last field are
    // ignored.
    if (arr->size() < fields.size()) {
      std::string expected = "struct " + std::string(record) + " with " + std::to_string(fields.size()) +
                             (fields.size() == 1 ? " element" : " elements");
      return std::unexpected(
          fault_at(node, "invalid length " + std::to_string(arr->size()) + ", expected " + expected, path));
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (auto r = fields[i].read(*arr->get(i), join(fields[i].name)); !r) return r;
    return {};
  }
  if (node.is_date() || node.is_time() || node.is_date_time()) return {};  // read as a table with no keys
  return std::unexpected(fault_at(node, invalid_type(node, text, "struct " + std::string(record)), path));
}

// Fills a local record and stores it only when both fields read well. An empty `tls` table still
// yields a record, with neither path set, so the merge has to test the record and its fields
// separately.
ReadResult read_tls(const toml::node& node, std::string_view text, const std::string& path,
                    std::optional<TlsConfig>& out) {
  TlsConfig c;
  auto r = read_record(node, text, path, "TlsConfig",
                       {{"cert", [&](const toml::node& n, const std::string& p) { return read_text(n, text, p, c.cert); }},
                        {"key", [&](const toml::node& n, const std::string& p) { return read_text(n, text, p, c.key); }}});
  if (!r) return r;
  out = std::move(c);
  return {};
}

ReadResult read_cors(const toml::node& node, std::string_view text, const std::string& path,
                     std::optional<CorsConfig>& out) {
  CorsConfig c;
  auto r = read_record(
      node, text, path, "CorsConfig",
      {{"origins", [&](const toml::node& n, const std::string& p) { return read_texts(n, text, p, c.origins); }}});
  if (!r) return r;
  out = std::move(c);
  return {};
}

// Writes straight into the caller's record, so fields read before a fault stay changed;
// parse_config_text drops the whole configuration in that case.
ReadResult read_server(const toml::node& node, std::string_view text, const std::string& path, ServerConfig& c) {
  return read_record(
      node, text, path, "ServerConfig",
      {{"port", [&](const toml::node& n, const std::string& p) { return read_u16(n, text, p, c.port); }},
       {"host", [&](const toml::node& n, const std::string& p) { return read_text(n, text, p, c.host); }},
       {"log_format", [&](const toml::node& n, const std::string& p) { return read_text(n, text, p, c.log_format); }},
       {"tls", [&](const toml::node& n, const std::string& p) { return read_tls(n, text, p, c.tls); }},
       {"cors", [&](const toml::node& n, const std::string& p) { return read_cors(n, text, p, c.cors); }},
       {"public_url", [&](const toml::node& n, const std::string& p) { return read_text(n, text, p, c.public_url); }}});
}

ReadResult read_auth(const toml::node& node, std::string_view text, const std::string& path, AuthConfig& c) {
  return read_record(node, text, path, "AuthConfig",
                     {{"mode", [&](const toml::node& n, const std::string& p) { return read_text(n, text, p, c.mode); }},
                      {"jwt_expiry_seconds", [&](const toml::node& n, const std::string& p) {
                         return read_u64(n, text, p, c.jwt_expiry_seconds);
                       }}});
}

ReadResult read_storage(const toml::node& node, std::string_view text, const std::string& path, StorageConfig& c) {
  return read_record(
      node, text, path, "StorageConfig",
      {{"database", [&](const toml::node& n, const std::string& p) { return read_text(n, text, p, c.database); }},
       {"chunk_size", [&](const toml::node& n, const std::string& p) { return read_u64(n, text, p, c.chunk_size); }},
       {"hot_dir", [&](const toml::node& n, const std::string& p) { return read_text(n, text, p, c.hot_dir); }}});
}

// --- duplicate keys: the TOML parser's words turned into the reader's ---

// The keys of a table header line ("[server.tls]" gives {"server", "tls"}),
// or nothing when the line is not a header.
std::optional<std::vector<std::string>> header_keys(std::string_view line) {
  std::size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos || line[i] != '[') return std::nullopt;
  ++i;
  // An array-of-tables header `[[a.b]]` yields the same keys as `[a.b]`.
  if (i < line.size() && line[i] == '[') ++i;
  std::vector<std::string> keys;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) return std::nullopt;
    std::string key;
    // A quoted part is taken up to its closing quote, so a dot or bracket inside it belongs to the
    // key. A missing closing quote means the line is no header.
    if (line[i] == '"' || line[i] == '\'') {
      const char q = line[i++];
      while (i < line.size() && line[i] != q) {
        if (q == '"' && line[i] == '\\' && i + 1 < line.size()) ++i;
        key += line[i++];
      }
      if (i >= line.size()) return std::nullopt;
      ++i;
    } else {
      while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_' || line[i] == '-'))
        key += line[i++];
      if (key.empty()) return std::nullopt;
    }
    keys.push_back(std::move(key));
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < line.size() && line[i] == '.') {
      ++i;
      continue;
    }
    // The first closing bracket after a key ends the scan, so a comment behind the header does not
    // matter.
    if (i < line.size() && line[i] == ']') return keys;
    return std::nullopt;
  }
  return std::nullopt;
}

// Returns at least one element: "server.tls" gives two keys, and an empty text gives one empty
// key.
std::vector<std::string> split_dotted(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto dot = path.find('.', start);
    out.emplace_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Joins the first `count` keys with dots; `count` must not exceed the number of keys. Passing one
// less than the size gives the path of the enclosing table.
std::string join_dotted(const std::vector<std::string>& keys, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += (i ? "." : "") + keys[i];
  return out;
}

// The last key is the repeated one and the rest name its table: {"server", "port"} gives
// "duplicate key `port` in table `server`", and {"server"} alone is placed in the document root.
std::string duplicate_reason(const std::vector<std::string>& full) {
  if (full.size() <= 1) return "duplicate key `" + (full.empty() ? std::string() : full[0]) + "` in document root";
  return "duplicate key `" + full.back() + "` in table `" + join_dotted(full, full.size() - 1) + "`";
}

// A key or table given twice: toml++ reports "cannot redefine existing <kind>
// '<path>'"; the path is absolute for a table header and relative to the
// table in force for a key-value pair.
std::optional<Fault> duplicate_fault(std::string_view text, const toml::parse_error& e) {
  const std::string desc(e.description());
  const std::string marker = "cannot redefine existing ";
  const auto at = desc.find(marker);
  // No match means some other syntax error, or wording this function does not know; the caller
  // then reports the parser's own description.
  if (at == std::string::npos) return std::nullopt;
  const auto open = desc.find('\'', at);
  const auto close = open == std::string::npos ? std::string::npos : desc.find('\'', open + 1);
  if (close == std::string::npos) return std::nullopt;
  const std::vector<std::string> named = split_dotted(std::string_view(desc).substr(open + 1, close - open - 1));
  const std::uint32_t line_no = e.source().begin.line;
  const std::string line = line_of(text, line_no);

  Fault f;
  f.line = line_no;
  if (desc.find("table header") != std::string::npos) {
    // Marks the whole bracketed header instead of the column the parser reported: `[server]` at
    // the start of a line gives column 1 and width 8.
    const auto first = line.find('[');
    const auto last = line.rfind(']');
    f.column = static_cast<std::uint32_t>(utf8_length(line.substr(0, first == std::string::npos ? 0 : first)) + 1);
    f.width = last == std::string::npos || first == std::string::npos
                  ? 1
                  : static_cast<std::uint32_t>(utf8_length(line.substr(first, last - first + 1)));
    f.reason = duplicate_reason(named);
    return f;
  }
  // Key-value pair: the key is what stands before the last "=" ahead of the
  // reported column, after the line start, a "{" or a ",".
  std::size_t byte = 0;
  for (std::uint32_t col = 1; col < e.source().begin.column && byte < line.size(); ++col) {
    ++byte;
    while (byte < line.size() && (static_cast<unsigned char>(line[byte]) & 0xC0) == 0x80) ++byte;
  }
  // Starts one byte before the reported column, so an "=" at that column itself is not taken. In
  // `port = 80`, with the column past the "=", it is found at byte 5; trimming the blank before it
  // leaves bytes 0 to 3, hence column 1 and width 4.
  const auto eq = line.rfind('=', byte == 0 ? 0 : byte - 1);
  std::size_t key_start = 0;
  if (eq != std::string::npos) {
    // Inside an inline table the key begins after the nearest brace or comma, not at the line
    // start. For the second `cert` in `tls = { cert = "a", cert = "b" }` that is the comma at byte
    // 18, and skipping the blank puts the key at column 21.
    const auto delim = line.find_last_of("{,", eq);
    key_start = delim == std::string::npos ? 0 : delim + 1;
  }
  key_start = line.find_first_not_of(" \t", key_start);
  if (key_start == std::string::npos) key_start = 0;
  std::size_t key_end = eq == std::string::npos ? line.size() : eq;
  while (key_end > key_start && (line[key_end - 1] == ' ' || line[key_end - 1] == '\t')) --key_end;
  f.column = static_cast<std::uint32_t>(utf8_length(line.substr(0, key_start)) + 1);
  f.width = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(utf8_length(line.substr(key_start, key_end - key_start))));

  // The table in force: the last header above the line, then the inline
  // tables still open before the key on this line.
  std::vector<std::string> full;
  for (std::uint32_t l = line_no; l-- > 1;) {
    if (auto keys = header_keys(line_of(text, l))) {
      full = std::move(*keys);
      break;
    }
  }
  std::vector<std::vector<std::string>> open_tables;
  std::size_t piece_start = 0;
  char quote = 0;
  // Stopping at the key leaves on the stack just those inline tables that enclose it; tables
  // closed earlier on the line have been popped.
  for (std::size_t i = 0; i < key_start; ++i) {
    const char c = line[i];
    // Braces and commas inside a string are text, not structure. A backslash skips the next
    // character in double quotes only, as TOML's single-quoted strings have no escapes.
    if (quote) {
      if (c == '\\' && quote == '"') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '{') {
      // The key of an opening brace lies between the last separator and the "=" before it. An
      // entry is pushed even when there is no such key, so that the matching "}" pops its own
      // entry and not an outer one.
      const auto eq_at = line.rfind('=', i);
      std::string_view key = eq_at == std::string::npos || eq_at < piece_start
                                 ? std::string_view{}
                                 : std::string_view(line).substr(piece_start, eq_at - piece_start);
      while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
      while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
      open_tables.push_back(split_dotted(key));
      piece_start = i + 1;
    } else if (c == '}') {
      if (!open_tables.empty()) open_tables.pop_back();
    } else if (c == ',') {
      piece_start = i + 1;
    }
  }
  // Outermost first: the header, then the open inline tables, then the parser's relative path. A
  // second `cert` in `tls = {...}` under `[server]` becomes {"server", "tls", "cert"}, reported as
  // `cert` in table `server.tls`.
  for (const auto& keys : open_tables) full.insert(full.end(), keys.begin(), keys.end());
  full.insert(full.end(), named.begin(), named.end());
  f.reason = duplicate_reason(full);
  return f;
}

// Takes the error number as an argument so that the caller can save errno before another call
// overwrites it.
std::string os_reason(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

}  // namespace

std::expected<ZarnConfig, std::string> parse_config_text(std::string_view text) {
  toml::table doc;
  // toml++ reports syntax errors by throwing; they are turned into the returned message here, so
  // callers handle syntax and type faults alike.
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    if (auto dup = duplicate_fault(text, e)) return std::unexpected(render(text, *dup));
    // The parser's place is used as it stands, with the default width of one caret.
    Fault f;
    f.line = e.source().begin.line;
    f.column = e.source().begin.column;
    f.reason = std::string(e.description());
    return std::unexpected(render(text, f));
  }
  ZarnConfig config;
  auto r = read_record(
      doc, text, "", "ZarnConfig",
      {{"server", [&](const toml::node& n, const std::string& p) { return read_server(n, text, p, config.server); }},
       {"auth", [&](const toml::node& n, const std::string& p) { return read_auth(n, text, p, config.auth); }},
       {"storage", [&](const toml::node& n, const std::string& p) { return read_storage(n, text, p, config.storage); }}});
  if (!r) return std::unexpected(render(text, r.error()));
  return config;
}

std::expected<ZarnConfig, std::string> load_config_file(const std::string& path) {
  struct stat st;
  // Whatever makes stat fail gives this short message. Later failures carry the system's reason,
  // such as a file that exists but may not be opened.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected("Config file not found: " + path);
  const std::string read_failed = "Failed to read config file '" + path + "': ";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(read_failed + os_reason(errno));
  std::string text;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal has transferred nothing, so it is simply repeated.
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(read_failed + os_reason(err));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked before parsing, so bad bytes are reported as a failed read and not as a TOML error
  // with a source excerpt.
  if (!is_valid_utf8(text)) return std::unexpected(read_failed + "stream did not contain valid UTF-8");
  auto config = parse_config_text(text);
  if (!config) return std::unexpected("Failed to parse config file '" + path + "': " + config.error());
  return config;
}

// For settings found in both places the option wins over the file, and the file over the built-in
// default. The tests ask whether a value is present, not whether it is empty, so an option given
// as an empty text still overrides the file.
StartSettings merge_start_settings(const StartArgs& args, const ZarnConfig& file) {
  StartSettings s;
  const ServerConfig& server = file.server;
  s.port = args.port ? *args.port : server.port.value_or(kDefaultPort);
  s.host = args.host ? *args.host : server.host.value_or(std::string(kDefaultHost));
  s.database = args.database ? *args.database : file.storage.database.value_or(std::string(kDefaultDatabase));
  s.log_format = args.log_format ? *args.log_format : server.log_format.value_or(std::string(kDefaultLogFormat));
  // Has no default here: if neither source names a mode, the setting stays unset.
  s.auth = args.auth ? args.auth : file.auth.mode;
  s.hot_dir = args.hot_dir ? args.hot_dir : file.storage.hot_dir;
  if (args.cors_origins) {
    s.cors_origins = args.cors_origins;
  } else if (server.cors && server.cors->origins) {
    std::string joined;
    for (std::size_t i = 0; i < server.cors->origins->size(); ++i) joined += (i ? "," : "") + (*server.cors->origins)[i];
    s.cors_origins = std::move(joined);
  }
  // Certificate and key are resolved separately, so one may come from the command line and the
  // other from the file.
  s.tls_cert = args.tls_cert ? args.tls_cert : (server.tls ? server.tls->cert : std::nullopt);
  s.tls_key = args.tls_key ? args.tls_key : (server.tls ? server.tls->key : std::nullopt);
  s.jwt_expiry = args.jwt_expiry ? *args.jwt_expiry : file.auth.jwt_expiry_seconds.value_or(kJwtExpirySeconds);
  s.chunk_size = args.chunk_size ? *args.chunk_size : file.storage.chunk_size.value_or(kChunkSizeBytes);
  // The peers and the three settings after them are taken from the command line alone; the file's
  // records have no fields read for them.
  if (args.peers) s.peers = split_peer_list(*args.peers);
  s.join = args.join;
  s.join_token = args.join_token;
  s.advertise_url = args.advertise_url;
  s.public_url = args.public_url ? args.public_url : server.public_url;
  return s;
}

namespace {

// Unicode white space, as UTF-8 byte sequences.
std::size_t whitespace_at(std::string_view s, std::size_t i, bool backwards) {
  static constexpr std::string_view kSpaces[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
      "\xE2\x81\x9F", "\xE3\x80\x80"};
  // Compares whole sequences, so the lead byte 0xE2, which many other characters share, does not
  // count as white space by itself. The result is the length in bytes, 0 for no match; backwards,
  // the sequence must end just before `i`.
  for (std::string_view sp : kSpaces) {
    if (backwards ? s.substr(0, i).ends_with(sp) : s.substr(i).starts_with(sp)) return sp.size();
  }
  return 0;
}

// Removes one complete character per step, so a cut cannot fall inside a multi-byte sequence.
std::string_view trim_unicode(std::string_view s) {
  std::size_t n;
  while (!s.empty() && (n = whitespace_at(s, 0, false)) > 0) s.remove_prefix(n);
  while (!s.empty() && (n = whitespace_at(s, s.size(), true)) > 0) s.remove_suffix(n);
  return s;
}

}  // namespace

std::vector<std::string> split_peer_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Equality lets the loop run once more after a trailing comma, on an empty piece that is
  // dropped. " a:1, ,b:2," thus gives {"a:1", "b:2"}, and an empty text gives an empty list.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = trim_unicode(piece);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::expected<StartSettings, std::string> start_settings(const StartArgs& args) {
  // Stays empty without --config; no default path is tried.
  ZarnConfig file;
  if (args.config) {
    auto loaded = load_config_file(*args.config);
    if (!loaded) return std::unexpected(loaded.error());
    file = std::move(*loaded);
  }
  // The checks below look at merged values, so an option can replace an unsupported number in the
  // file: `chunk_size = 4096` passes when --chunk-size gives the supported size.
  StartSettings s = merge_start_settings(args, file);
  // Values that would otherwise be accepted and silently do nothing.
  if (s.hot_dir) {
    // A value that came from the option is blamed on the option, since it wins in the merge;
    // otherwise it can only have come from the file. The two checks below choose their wording the
    // same way.
    const std::string from = args.hot_dir ? "--hot-dir" : "storage.hot_dir in the configuration file";
    return std::unexpected(from + " is not supported: the write-ahead hot tail is kept inside the database file");
  }
  // Naming the built-in lifetime explicitly is accepted, because the comparison is with the value
  // and not with whether it was given.
  if (s.jwt_expiry != kJwtExpirySeconds) {
    const std::string from = args.jwt_expiry ? "--jwt-expiry " : "auth.jwt_expiry_seconds = ";
    return std::unexpected(from + std::to_string(s.jwt_expiry) +
                           " is not supported: access tokens have a fixed lifetime of 604800 seconds (7 days)");
  }
  if (s.chunk_size != kChunkSizeBytes) {
    const std::string from = args.chunk_size ? "--chunk-size " : "storage.chunk_size = ";
    return std::unexpected(from + std::to_string(s.chunk_size) +
                           " is not supported: files are stored in fixed chunks of 262144 bytes (256 KiB)");
  }
  if (s.join && !s.join_token)
    return std::unexpected("--join requires --join-token (the existing cluster's root API key).");
  return s;
}

}  // namespace zarndb::cli
