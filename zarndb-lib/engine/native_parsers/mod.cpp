/*
 * Chooses the parser for a file and supplies the wrapper for what parsers return. select_parser
 * gets a kind from parser_for, turns it into a function with parse_function and calls it;
 * parser_for searches one constant table by content type and, for types that say nothing, another
 * by extension. Parsers build their results with parser_base_metadata and make_output, which fix
 * the common keys. ParserOutput owns the JSON value through a pointer that is null in a moved-from
 * output. Nothing here is mutable shared state.
 */
#include "zarndb-lib/engine/native_parsers/mod.h"

#include <array>
#include <utility>

#include "zarndb-lib/engine/native_parsers/audio.h"
#include "zarndb-lib/engine/native_parsers/html.h"
#include "zarndb-lib/engine/native_parsers/image.h"
#include "zarndb-lib/engine/native_parsers/msoffice.h"
#include "zarndb-lib/engine/native_parsers/odf.h"
#include "zarndb-lib/engine/native_parsers/output_json.h"
#include "zarndb-lib/engine/native_parsers/pdf.h"
#include "zarndb-lib/engine/native_parsers/text.h"
#include "zarndb-lib/engine/native_parsers/video.h"

namespace zarndb::parsers {

// The special members are defined here because the header only forward-declares the JSON type, and
// unique_ptr needs the complete type to destroy it.
ParserOutput::ParserOutput(nlohmann::json value) : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
// Copies the whole JSON tree, so the two outputs share nothing; a moved-from source gives an
// equally empty copy.
ParserOutput::ParserOutput(const ParserOutput& other)
    : value_(other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr) {}
ParserOutput::ParserOutput(ParserOutput&& other) noexcept = default;
ParserOutput& ParserOutput::operator=(const ParserOutput& other) {
  // The new value is built before the old one is freed, so a copy that throws leaves this output
  // unchanged.
  if (this != &other) value_ = other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr;
  return *this;
}
ParserOutput& ParserOutput::operator=(ParserOutput&& other) noexcept = default;
ParserOutput::~ParserOutput() = default;

// Empties the JSON value but keeps the pointer. On a moved-from output this, like dump() and
// json(), would dereference null.
nlohmann::json ParserOutput::release() && { return std::move(*value_); }

std::string ParserOutput::dump() const {
  // Parsers put only valid UTF-8 into their values; the file name comes from
  // outside, so a bad byte there is replaced rather than thrown over.
  return value_->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Parsers add their own keys to the returned object; assigning one of these three names again
// would replace the value set here.
Json parser_base_metadata(std::string_view file_name, std::string_view content_type, std::uint64_t size) {
  Json metadata = Json::object();
  metadata["filename"] = std::string(file_name);
  metadata["content_type"] = std::string(content_type);
  metadata["size"] = size;
  return metadata;
}

// Leaves "title" out altogether, while the overload below writes it even when empty, so a missing
// key and an empty title are different results.
ParserOutput make_output(std::string text, Json metadata) {
  Json object = Json::object();
  object["text"] = std::move(text);
  object["metadata"] = std::move(metadata);
  return ParserOutput(std::move(object));
}

ParserOutput make_output(std::string text, std::string title, Json metadata) {
  Json object = Json::object();
  object["text"] = std::move(text);
  object["title"] = std::move(title);
  object["metadata"] = std::move(metadata);
  return ParserOutput(std::move(object));
}

namespace {

// Keys are views, so they must point to storage that outlives the tables, as string literals do.
struct Entry {
  std::string_view key;
  ParserKind kind;
};

using enum ParserKind;

// Exact content types.
constexpr std::array kByContentType = {
    Entry{"text/plain", Text},
    Entry{"text/css", Text},
    Entry{"text/csv", Text},
    Entry{"text/markdown", Text},
    Entry{"text/javascript", Text},
    Entry{"application/javascript", Text},
    Entry{"application/json", Text},
    Entry{"application/yaml", Text},
    Entry{"application/xml", Text},
    Entry{"text/html", Html},
    Entry{"text/xml", Html},
    Entry{"application/xhtml+xml", Html},
    Entry{"image/png", Image},
    Entry{"image/gif", Image},
    Entry{"image/bmp", Image},
    Entry{"image/jpeg", Image},
    Entry{"image/webp", Image},
    Entry{"image/tiff", Image},
    Entry{"image/svg+xml", Image},
    Entry{"audio/mp3", Audio},
    Entry{"audio/mpeg", Audio},
    Entry{"audio/wav", Audio},
    Entry{"audio/x-wav", Audio},
    Entry{"audio/ogg", Audio},
    Entry{"audio/vorbis", Audio},
    Entry{"video/mp4", Video},
    Entry{"video/quicktime", Video},
    Entry{"video/avi", Video},
    Entry{"video/x-msvideo", Video},
    Entry{"video/webm", Video},
    Entry{"video/x-matroska", Video},
    Entry{"video/x-flv", Video},
    Entry{"application/pdf", Pdf},
    Entry{"application/vnd.openxmlformats-officedocument.wordprocessingml.document", MsOffice},
    Entry{"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", MsOffice},
    Entry{"application/msword", MsOffice},
    Entry{"application/vnd.ms-excel", MsOffice},
    Entry{"application/vnd.oasis.opendocument.text", Odf},
    Entry{"application/vnd.oasis.opendocument.spreadsheet", Odf},
};

// Exact extensions, lower case only.
constexpr std::array kByExtension = {
    Entry{"c", Text},     Entry{"h", Text},        Entry{"md", Text},       Entry{"rs", Text},    Entry{"js", Text},
    Entry{"py", Text},    Entry{"ts", Text},       Entry{"go", Text},       Entry{"sh", Text},    Entry{"txt", Text},
    Entry{"cpp", Text},   Entry{"css", Text},      Entry{"yml", Text},      Entry{"xml", Text},   Entry{"sql", Text},
    Entry{"java", Text},  Entry{"json", Text},     Entry{"yaml", Text},     Entry{"toml", Text},  Entry{"htm", Html},
    Entry{"html", Html},  Entry{"xhtml", Html},    Entry{"jpg", Image},     Entry{"jpeg", Image}, Entry{"png", Image},
    Entry{"gif", Image},  Entry{"bmp", Image},     Entry{"tif", Image},     Entry{"tiff", Image}, Entry{"svg", Image},
    Entry{"webp", Image}, Entry{"mp3", Audio},     Entry{"wav", Audio},     Entry{"ogg", Audio},  Entry{"mp4", Video},
    Entry{"mov", Video},  Entry{"avi", Video},     Entry{"mkv", Video},     Entry{"flv", Video},  Entry{"webm", Video},
    Entry{"pdf", Pdf},    Entry{"docx", MsOffice}, Entry{"xlsx", MsOffice}, Entry{"odt", Odf},    Entry{"ods", Odf},
};

// Compares exactly, including case, and stops at the first match, so a repeated key would never
// reach its later entry.
template <std::size_t N>
std::optional<ParserKind> find(const std::array<Entry, N>& table, std::string_view key) {
  for (const Entry& e : table) {
    if (e.key == key) return e.kind;
  }
  return std::nullopt;
}

using ParseFn = ParseOutcome (*)(core::ByteView, std::string_view, std::string_view, std::uint64_t);

// Each enumerator needs a case: select_parser calls the result without testing it, and a kind that
// falls through yields null. With no default, compilers can warn about a kind that was forgotten.
ParseFn parse_function(ParserKind kind) {
  switch (kind) {
    case Text:
      return parse_text;
    case Pdf:
      return parse_pdf;
    case Html:
      return parse_html;
    case Image:
      return parse_image;
    case Audio:
      return parse_audio;
    case Video:
      return parse_video;
    case MsOffice:
      return parse_msoffice;
    case Odf:
      return parse_odf;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string_view> file_extension(std::string_view name) {
  // The directory part goes first, so a dot in it is not taken for an extension: "v1.2/readme"
  // gives none, "a/b.tar.gz" gives "gz" and ".profile" gives "profile".
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
  // Points into the caller's string and is valid only as long as that is.
  return name.substr(dot + 1);
}

std::optional<ParserKind> parser_for(std::string_view content_type, std::string_view file_name, std::string_view path) {
  if (auto kind = find(kByContentType, content_type)) return kind;
  if (content_type.starts_with("text/x-")) return Text;
  // A specific type that is unknown ends the search whatever the extension: "application/zip" with
  // "notes.txt" gives none. So does "text/html; charset=utf-8", as the table holds bare types.
  if (content_type != "application/octet-stream" && !content_type.empty()) return std::nullopt;
  auto extension = file_extension(file_name);
  // The path counts only when the name has no extension at all; "data.xyz" does not fall back to
  // it, although "xyz" is in no table.
  if (!extension) extension = file_extension(path);
  if (!extension) return std::nullopt;
  return find(kByExtension, *extension);
}

ParseResult select_parser(core::ByteView data, std::string_view content_type, std::string_view file_name,
                          std::string_view path, std::uint64_t size) {
  const auto kind = parser_for(content_type, file_name, path);
  if (!kind) return NoParser{};
  ParseOutcome outcome = parse_function(*kind)(data, file_name, content_type, size);
  // Keeps a file that its parser rejected apart from one that no parser handles.
  if (!outcome) return ParseFailed{std::move(outcome.error())};
  return std::move(*outcome);
}

}  // namespace zarndb::parsers
