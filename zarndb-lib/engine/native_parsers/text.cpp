/*
 * Turns a UTF-8 text file into its text, a title and metadata holding counts and a language name.
 * parse_text strips a leading byte order mark, then validates, and only then counts, because count
 * steps through the bytes relying on valid UTF-8. The title is the first line that is not blank,
 * and the language comes from two lookup tables.
 */
#include "zarndb-lib/engine/native_parsers/text.h"

#include <array>
#include <string>
#include <utility>

#include "zarndb-lib/engine/native_parsers/output_json.h"
#include "zarndb-lib/engine/native_parsers/text_util.h"

namespace zarndb::parsers {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

struct Counts {
  std::uint64_t lines = 0;
  std::uint64_t words = 0;
  std::uint64_t chars = 0;
};

// One pass over valid UTF-8: line feeds, runs of non-white space, and lead
// bytes (one per scalar value).
Counts count(std::string_view text) {
  // For example, "a b\nc" gives 2 lines, 3 words and 5 characters; "a\n" gives 1 line, and empty
  // text gives 0 for all three.
  Counts c;
  bool in_word = false;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++c.chars;
      // The range 0x09 to 0x0D covers tab, line feed, vertical tab, form feed and carriage return.
      if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
        in_word = false;
        if (b == '\n') ++c.lines;
      } else if (!in_word) {
        in_word = true;
        ++c.words;
      }
      ++i;
      continue;
    }
    // Counted before the white-space test, since a multi-byte blank is one character too; the
    // test's result is its width in bytes, or 0 when there is none.
    ++c.chars;
    if (const std::size_t w = white_space_at(text, i)) {
      in_word = false;
      i += w;
      continue;
    }
    if (!in_word) {
      in_word = true;
      ++c.words;
    }
    // Steps over the lead byte, then over continuation bytes (10xxxxxx), so the two bytes of "é"
    // count once.
    ++i;
    while (i < n && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  // A final line feed does not start another line.
  if (!text.empty() && text.back() != '\n') ++c.lines;
  return c;
}

// The result is a view into the text, which the caller copies. Blank lines are skipped, so "\n  \n
// Hi \nx" gives "Hi"; text with no other lines gives an empty title.
std::string_view first_title(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim(text.substr(pos, end - pos));
    if (!line.empty()) return line;
    pos = end + 1;
  }
  return {};
}

struct Language {
  std::string_view key;
  std::string_view name;
};

constexpr std::array kByContentType = {
    Language{"application/json", "json"},
    Language{"application/yaml", "yaml"},
    Language{"application/xml", "xml"},
    Language{"text/markdown", "markdown"},
};

// Keys have no dot and are compared exactly, so upper-case extensions do not match.
constexpr std::array kByExtension = {
    Language{"c", "c"},           Language{"h", "c"},
    Language{"cpp", "cpp"},       Language{"hpp", "cpp"},
    Language{"java", "java"},     Language{"go", "go"},
    Language{"css", "css"},       Language{"json", "json"},
    Language{"yml", "yaml"},      Language{"yaml", "yaml"},
    Language{"toml", "toml"},     Language{"xml", "xml"},
    Language{"sql", "sql"},       Language{"htm", "html"},
    Language{"html", "html"},     Language{"sh", "shell"},
    Language{"ts", "typescript"}, Language{"py", "python"},
    Language{"js", "javascript"}, Language{"mjs", "javascript"},
    Language{"rs", "rust"},       Language{"md", "markdown"},
};

// A listed content type wins over the extension: "a.py" sent as application/json is "json".
// Otherwise the part after the last dot decides, and a name without a dot falls through to
// "plaintext".
std::string_view language(std::string_view content_type, std::string_view file_name) {
  for (const Language& l : kByContentType) {
    if (l.key == content_type) return l.name;
  }
  const std::size_t dot = file_name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view extension = file_name.substr(dot + 1);
    for (const Language& l : kByExtension) {
      if (l.key == extension) return l.name;
    }
  }
  return "plaintext";
}

}  // namespace

ParseOutcome parse_text(core::ByteView data, std::string_view file_name, std::string_view content_type,
                        std::uint64_t size) {
  std::string_view text = as_text(data);
  const bool has_bom = text.starts_with(kBom);
  if (has_bom) text.remove_prefix(kBom.size());
  if (auto error = utf8_error_description(text)) return std::unexpected("not valid UTF-8: " + *error);

  const Counts counts = count(text);
  Json metadata = parser_base_metadata(file_name, content_type, size);
  metadata["line_count"] = counts.lines;
  metadata["word_count"] = counts.words;
  metadata["char_count"] = counts.chars;
  metadata["language"] = std::string(language(content_type, file_name));
  metadata["encoding"] = "utf-8";
  // Text made only of white space also counts as empty, although its line and character counts can
  // be above zero.
  metadata["is_empty"] = counts.words == 0;
  metadata["has_bom"] = has_bom;

  std::string title(first_title(text));
  return make_output(std::string(text), std::move(title), std::move(metadata));
}

}  // namespace zarndb::parsers
