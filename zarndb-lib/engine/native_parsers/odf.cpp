/*
 * Turns an OpenDocument text or spreadsheet package into plain text, a title and JSON metadata.
 * parse_odf opens the ZIP archive, accepts it by its mimetype member, then requires content.xml
 * and treats meta.xml as optional. The helpers share no state: read_odf_entry fetches a member,
 * and the extract functions search its text for literal tags, so an absent property just yields
 * nothing.
 */
#include "zarndb-lib/engine/native_parsers/odf.h"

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
constexpr std::string_view kOdtType = "application/vnd.oasis.opendocument.text";
constexpr std::string_view kOdsType = "application/vnd.oasis.opendocument.spreadsheet";

// Pairs the attribute as written in the XML with the metadata key its number is stored under.
struct Statistic {
  std::string_view attribute;
  std::string_view key;
};
constexpr std::array<Statistic, 5> kStatistics = {{
    {"meta:page-count", "page_count"},
    {"meta:paragraph-count", "paragraph_count"},
    {"meta:word-count", "word_count"},
    {"meta:character-count", "character_count"},
    {"meta:table-count", "table_count"},
}};

// Only the Open stage is worded as "not found"; a member that opens but cannot be read gets the
// other message. parse_odf adds its own prefix to both for the members it requires.
std::expected<std::string, std::string> read_odf_entry(const ZipArchive& archive, std::string_view name) {
  auto text = archive.read_text(name);
  if (text) return std::move(*text);
  const std::string quoted = "'" + std::string(name) + "'";
  if (text.error().stage == ZipMemberError::Stage::Open) {
    return std::unexpected("entry " + quoted + " not found: " + text.error().description);
  }
  return std::unexpected("failed to read " + quoted + ": " + text.error().description);
}

// The body with every tag replaced by one blank (none after a blank or a line
// feed), then its white space collapsed.
std::string body_text(std::string_view xml) {
  // Each input byte adds at most one byte, so this reservation is enough for the whole loop.
  std::string buffer;
  buffer.reserve(xml.size());
  bool in_tag = false;
  for (const char c : xml) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
      // The blank keeps words of neighbouring elements apart: "<p>a</p><p>b</p>" becomes " a b ",
      // the adjacent closing and opening tags giving one blank between them.
      if (buffer.empty() || (buffer.back() != ' ' && buffer.back() != '\n')) buffer.push_back(' ');
    } else if (!in_tag) {
      buffer.push_back(c);
    }
  }
  return collapse_white_space(buffer);
}

// Only the first match is read, and attributes in the opening tag are skipped by going to its ">".
// An element with blank content gives an empty string, while a missing or unclosed one gives none;
// parse_odf stores the first and omits the second.
std::optional<std::string> extract_odf_element(std::string_view xml, std::string_view name) {
  const std::size_t open = find_bytes(xml, "<" + std::string(name));
  if (open == npos) return std::nullopt;
  const std::size_t gt = xml.find('>', open);
  if (gt == npos) return std::nullopt;
  const std::size_t close = find_bytes(xml, "</" + std::string(name) + ">", gt + 1);
  if (close == npos) return std::nullopt;
  return std::string(trim(xml.substr(gt + 1, close - gt - 1)));
}

// Keywords come back in document order with duplicates kept and blank ones dropped. An opening tag
// without a closing one ends the search, keeping what was found so far.
std::vector<std::string> extract_odf_keywords(std::string_view xml) {
  constexpr std::string_view kOpen = "<meta:keyword>", kClose = "</meta:keyword>";
  std::vector<std::string> keywords;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = find_bytes(xml, kOpen, pos);
    if (open == npos) break;
    const std::size_t start = open + kOpen.size();
    const std::size_t close = find_bytes(xml, kClose, start);
    if (close == npos) break;
    if (const std::string_view keyword = trim(xml.substr(start, close - start)); !keyword.empty()) {
      keywords.emplace_back(keyword);
    }
    pos = close + kClose.size();
  }
  return keywords;
}

// The returned keys view the literals in kStatistics, so they stay valid after the XML is gone.
std::vector<std::pair<std::string_view, std::uint64_t>> extract_document_statistics(std::string_view xml) {
  std::vector<std::pair<std::string_view, std::uint64_t>> out;
  const std::size_t open = find_bytes(xml, "<meta:document-statistic");
  if (open == npos) return out;
  const std::size_t gt = xml.find('>', open);
  if (gt == npos) return out;
  // Cutting out the single tag keeps the attribute search from picking up matches elsewhere in the
  // document.
  const std::string_view tag = xml.substr(open, gt + 1 - open);
  for (const Statistic& s : kStatistics) {
    // With the equals sign and quote included, the value starts right behind the match:
    // meta:word-count="120" is matched over 17 bytes, and the digits up to the next quote give
    // word_count 120. A value that parse_u64 rejects is left out.
    const std::string pattern = std::string(s.attribute) + "=\"";
    const std::size_t at = find_bytes(tag, pattern);
    if (at == npos) continue;
    const std::size_t start = at + pattern.size();
    const std::size_t end = tag.find('"', start);
    if (end == npos) continue;
    if (const auto value = parse_u64(tag.substr(start, end - start))) out.emplace_back(s.key, *value);
  }
  return out;
}

}  // namespace

// The caller's content type is ignored; the metadata reports the type declared inside the package.
ParseOutcome parse_odf(core::ByteView data, std::string_view file_name, std::string_view, std::uint64_t size) {
  auto archive = ZipArchive::open(data);
  if (!archive) return std::unexpected("not a valid ZIP archive: " + archive.error());
  const auto mimetype = read_odf_entry(*archive, "mimetype");
  if (!mimetype) return std::unexpected("failed to read mimetype: " + mimetype.error());
  const std::string kind(trim(*mimetype));
  if (kind != kOdtType && kind != kOdsType) return std::unexpected("unsupported ODF mimetype: " + kind);
  const auto content = read_odf_entry(*archive, "content.xml");
  if (!content) return std::unexpected("failed to read content.xml: " + content.error());

  Json metadata = parser_base_metadata(file_name, kind, size);
  metadata["format"] = kind == kOdtType ? "odt" : "ods";
  std::string title;
  // A failure to read meta.xml is dropped here: the result then has an empty title and none of the
  // optional keys, but parsing still succeeds.
  if (const auto meta = read_odf_entry(*archive, "meta.xml")) {
    title = extract_odf_element(*meta, "dc:title").value_or("");
    const auto put = [&](const char* key, std::optional<std::string> value) {
      if (value) metadata[key] = std::move(*value);
    };
    put("author", extract_odf_element(*meta, "dc:creator"));
    put("subject", extract_odf_element(*meta, "dc:subject"));
    put("description", extract_odf_element(*meta, "dc:description"));
    if (auto keywords = extract_odf_keywords(*meta); !keywords.empty()) metadata["keywords"] = std::move(keywords);
    put("created", extract_odf_element(*meta, "meta:creation-date"));
    put("modified", extract_odf_element(*meta, "dc:date"));
    for (const auto& [key, value] : extract_document_statistics(*meta)) metadata[std::string(key)] = value;
  }
  return make_output(body_text(*content), std::move(title), std::move(metadata));
}

}  // namespace zarndb::parsers
