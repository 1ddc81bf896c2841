/*
 * Turns a DOCX or XLSX file, a ZIP archive of XML parts, into plain text and metadata.
 * parse_msoffice opens the archive, tells the formats apart by their main part, reads the document
 * properties and takes the text from one part: the body for DOCX, the shared strings for XLSX. The
 * helpers search for literal tag spellings instead of building a tree, so they depend on the usual
 * prefixes such as w: and dc:. A bad archive, an unknown layout or an unreadable DOCX body is an
 * error; other parts may be missing.
 */
#include "zarndb-lib/engine/native_parsers/msoffice.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "zarndb-lib/engine/native_parsers/output_json.h"
#include "zarndb-lib/engine/native_parsers/text_util.h"
#include "zarndb-lib/engine/native_parsers/zip_reader.h"

namespace zarndb::parsers {
namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::string_view kDocxType = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr std::string_view kXlsxType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

struct Property {
  std::string_view element;
  std::string_view key;  // "" for the top-level title
};
constexpr std::array<Property, 8> kCoreProperties = {{
    {"dc:title", ""},
    {"dc:creator", "author"},
    {"dc:subject", "subject"},
    {"dc:description", "description"},
    {"cp:keywords", "keywords"},
    {"cp:lastModifiedBy", "last_modified_by"},
    {"dcterms:created", "created"},
    {"dcterms:modified", "modified"},
}};

// Drops the reason of a failed read, so a missing part and an unreadable one look the same; the
// caller decides whether that matters.
std::optional<std::string> read_zip_entry(const ZipArchive& archive, std::string_view name) {
  auto text = archive.read_text(name);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::uint64_t count(std::string_view text, std::string_view pattern) {
  std::uint64_t n = 0;
  // Each search starts behind the last match, so matches do not overlap; an empty pattern would
  // not move the position on.
  for (std::size_t at = find_bytes(text, pattern); at != npos; at = find_bytes(text, pattern, at + pattern.size())) ++n;
  return n;
}

// Tags that end a paragraph, break a line or stand for a tab become a blank,
// so the words of neighbouring paragraphs and runs stay apart.
bool is_word_boundary_tag(std::string_view tag) {
  // Starts at 1 to keep the slash of a closing tag in the name: "/w:p" stays whole, while "w:br/"
  // is cut to "w:br". Whole names are compared, so "w:tabs" is no boundary.
  std::size_t end = 1;
  while (end < tag.size() && tag[end] != '/' && tag[end] != ' ' && tag[end] != '\t' && tag[end] != '\n' &&
         tag[end] != '\r')
    ++end;
  const std::string_view name = tag.substr(0, end);
  return name == "/w:p" || name == "w:br" || name == "w:tab";
}

std::string docx_text(std::string_view xml) {
  std::string buffer;
  buffer.reserve(xml.size() / 2);
  std::size_t i = 0;
  while (i < xml.size()) {
    // Text up to the next tag; a stray ">" outside a tag is dropped.
    std::size_t lt = xml.find('<', i);
    if (lt == npos) lt = xml.size();
    // lt is at most the text size, so a failed search (npos) ends this loop too.
    for (std::size_t gt = xml.find('>', i); gt < lt; gt = xml.find('>', i)) {
      buffer.append(xml.substr(i, gt - i));
      i = gt + 1;
    }
    buffer.append(xml.substr(i, lt - i));
    if (lt == xml.size()) break;
    const std::size_t gt = xml.find('>', lt + 1);
    if (gt == npos) break;  // an unclosed tag drops the rest
    // Other tags add nothing, so a word split over two runs of one paragraph stays whole: "Hel"
    // and "lo" give "Hello".
    if (is_word_boundary_tag(xml.substr(lt + 1, gt - lt - 1))) buffer.push_back(' ');
    i = gt + 1;
  }
  return collapse_white_space(buffer);
}

std::string shared_strings_text(std::string_view xml) {
  std::string text;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = find_bytes(xml, "<t", pos);
    if (open == npos || open + 2 >= xml.size()) break;
    std::size_t start;
    const char next = xml[open + 2];
    // Only a blank or the closing bracket behind the t marks the wanted element; longer names with
    // the same start and the self-closed form are stepped over.
    if (next == ' ') {
      const std::size_t gt = xml.find('>', open + 2);
      if (gt == npos) break;
      start = gt + 1;
    } else if (next == '>') {
      start = open + 3;
    } else {
      pos = open + 2;
      continue;
    }
    const std::size_t close = find_bytes(xml, "</t>", start);
    if (close == npos) break;
    if (close > start) {
      if (!text.empty()) text.push_back(' ');
      text.append(xml.substr(start, close - start));
    }
    pos = close + 4;
  }
  return text;
}

}  // namespace

std::optional<std::string> extract_element_text(std::string_view xml, std::string_view name) {
  // The form without attributes is tried over the whole text first. dcterms:created usually
  // carries a type attribute, which the second form finds; its blank keeps out longer names that
  // start alike.
  const std::string plain = "<" + std::string(name) + ">";
  std::size_t start;
  if (const std::size_t at = find_bytes(xml, plain); at != npos) {
    start = at + plain.size();
  } else {
    const std::size_t with_attributes = find_bytes(xml, "<" + std::string(name) + " ");
    if (with_attributes == npos) return std::nullopt;
    const std::size_t gt = xml.find('>', with_attributes);
    if (gt == npos) return std::nullopt;
    start = gt + 1;
  }
  const std::size_t end = find_bytes(xml, "</" + std::string(name) + ">", start);
  // An empty element counts as missing, so its property becomes null, not an empty string.
  if (end == npos || end == start) return std::nullopt;
  return std::string(xml.substr(start, end - start));
}

ParseOutcome parse_msoffice(core::ByteView data, std::string_view file_name, std::string_view, std::uint64_t size) {
  auto archive = ZipArchive::open(data);
  if (!archive) return std::unexpected("not a valid ZIP archive: " + archive.error());
  const std::vector<std::string> names = archive->names();
  const auto holds = [&](std::string_view wanted) {
    for (const std::string& n : names) {
      if (n == wanted) return true;
    }
    return false;
  };
  const bool docx = holds("word/document.xml");
  if (!docx && !holds("xl/workbook.xml")) {
    return std::unexpected(
        std::string("ZIP archive is not a recognized Office format (no word/document.xml or xl/workbook.xml found)"));
  }

  // Records the type found in the archive; the caller's content type is not used.
  Json metadata = parser_base_metadata(file_name, docx ? kDocxType : kXlsxType, size);
  metadata["format"] = docx ? "docx" : "xlsx";
  std::string title;
  const auto core = read_zip_entry(*archive, "docProps/core.xml");
  // Writes a key for each property, with null where it is missing, so the set of keys does not
  // depend on the file. Without the core part the title is empty.
  for (const Property& p : kCoreProperties) {
    std::optional<std::string> value = core ? extract_element_text(*core, p.element) : std::nullopt;
    if (p.key.empty()) {
      title = value.value_or("");
    } else if (value) {
      metadata[std::string(p.key)] = std::move(*value);
    } else {
      metadata[std::string(p.key)] = nullptr;
    }
  }

  std::string text;
  if (docx) {
    const auto document = read_zip_entry(*archive, "word/document.xml");
    if (!document) return std::unexpected(std::string("DOCX file missing word/document.xml"));
    // Two spellings are counted so that w:pPr and other names starting with w:p stay out.
    metadata["paragraph_count"] = count(*document, "<w:p>") + count(*document, "<w:p ");
    metadata["sheet_count"] = nullptr;
    text = docx_text(*document);
  } else {
    // A workbook without text cells may have no string table; its text is then empty.
    if (const auto strings = read_zip_entry(*archive, "xl/sharedStrings.xml")) text = shared_strings_text(*strings);
    const auto workbook = read_zip_entry(*archive, "xl/workbook.xml");
    // The blank keeps the enclosing sheets element out of the count.
    metadata["sheet_count"] = workbook ? count(*workbook, "<sheet ") : 0;
    metadata["paragraph_count"] = nullptr;
  }
  return make_output(std::move(text), std::move(title), std::move(metadata));
}

}  // namespace zarndb::parsers
