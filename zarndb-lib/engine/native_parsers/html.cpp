/*
 * Extracts plain text and metadata from an HTML or XML document by scanning for tags, without
 * building a tree. parse_html checks the encoding, then makes a lower-case copy that is searched
 * while the original is sliced, so matching ignores ASCII case and results keep theirs. This needs
 * both strings to have the same byte offsets. Text extraction runs for both formats; after it,
 * HTML gets description, keywords, headings, title and link count, and XML gets its root element
 * and namespaces. Entities are decoded only after tags have been cut away, so an escaped "<" is
 * never taken for markup.
 */
#include "zarndb-lib/engine/native_parsers/html.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarndb-lib/engine/fuzzy/utf8.h"
#include "zarndb-lib/engine/native_parsers/output_json.h"
#include "zarndb-lib/engine/native_parsers/text_util.h"

namespace zarndb::parsers {
namespace {

constexpr std::size_t npos = std::string_view::npos;
// A character reference's name is at most this many characters.
constexpr std::size_t kMaxReferenceName = 12;

// The first occurrence of a pattern at or after a position, for callers whose
// positions never decrease: the search resumes where the last one ended, so a
// sequence of calls costs one pass.
class ForwardFinder {
 public:
  ForwardFinder(std::string_view text, std::string_view pattern) : text_(text), pattern_(pattern) {}
  // With matches at 10 and 40, calls for 3 and 7 both answer 10 from one search, and a call for 11
  // searches again and answers 40. A call with a smaller position than before could get a match
  // that is not the first.
  std::size_t at_or_after(std::size_t pos) {
    if (found_ != npos && found_ >= pos) return found_;
    if (exhausted_from_ != npos && exhausted_from_ <= pos) return npos;
    found_ = find_bytes(text_, pattern_, pos);
    if (found_ == npos) exhausted_from_ = pos;
    return found_;
  }

 private:
  std::string_view text_;
  std::string_view pattern_;
  std::size_t found_ = npos;
  // Where a failed search began: from there on no match exists, so later calls return without
  // rescanning the rest.
  std::size_t exhausted_from_ = npos;
};

// white_space_at gives the byte length of the white space at a position, so the step may be more
// than one byte; 0 ends the loop.
std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  while (std::size_t n = white_space_at(text, pos)) pos += n;
  return pos;
}

// If `text` starts with a quote, what stands up to the next same quote.
std::optional<std::string_view> quoted_value(std::string_view text) {
  if (text.empty() || (text.front() != '"' && text.front() != '\'')) return std::nullopt;
  const std::size_t close = text.find(text.front(), 1);
  if (close == npos) return std::nullopt;
  return text.substr(1, close - 1);
}

// Tells a finished tag name from the start of a longer one, so that "<a" does not match "<abbr".
bool tag_end_char(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '>'; }

// The byte length of the UTF-8 character at text[pos] (valid text).
std::size_t char_length(std::string_view text, std::size_t pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  // The lead byte alone gives the length, which is why the text must be valid UTF-8; the minimum
  // below keeps the result inside the text.
  std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return std::min(n, text.size() - pos);
}

std::optional<std::uint32_t> parse_hex_u32(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Another digit shifts the value by four bits, so a value already using the top four would
    // lose them; such input is refused, not wrapped.
    if (value > 0x0FFFFFFF) return std::nullopt;
    value = (value << 4) | std::uint32_t(v);
  }
  return value;
}

// Takes what stands between "&" and ";". Names are matched with exact case; "#65" and "#x41" both
// give "A". None tells decode_entities to leave the reference as written.
std::optional<std::string> decode_reference(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  if (name == "nbsp") return " ";
  if (!name.starts_with('#')) return std::nullopt;
  std::optional<std::uint32_t> code;
  if (name.size() >= 2 && (name[1] == 'x' || name[1] == 'X')) {
    code = parse_hex_u32(name.substr(2));
  } else {
    code = parse_u32(name.substr(1));
  }
  // Surrogates and values past the last Unicode code point have no UTF-8 form, so they must not
  // reach append_utf8.
  if (!code || *code > 0x10FFFF || (*code >= 0xD800 && *code <= 0xDFFF)) return std::nullopt;
  std::string out;
  fuzzy::append_utf8(out, char32_t(*code));
  return out;
}

// Drops every character from a "<" through the next ">" and every stray ">".
std::string strip_tags(std::string_view text) {
  std::string out;
  bool in_tag = false;
  for (char c : text) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      out.push_back(c);
    }
  }
  return out;
}

// --- HTML metadata ---

std::optional<std::string> find_title(std::string_view doc, std::string_view lower) {
  const std::size_t open = find_bytes(lower, "<title");
  if (open == npos) return std::nullopt;
  // The tag may carry attributes, so the content starts after its ">", not at a fixed distance
  // from "<title".
  const std::size_t gt = lower.find('>', open);
  if (gt == npos) return std::nullopt;
  const std::size_t close = find_bytes(lower, "</title>", gt + 1);
  if (close == npos) return std::nullopt;
  // Offsets come from the lower-case copy, the slice from the original, which keeps the title's
  // capitals.
  return decode_entities(trim(doc.substr(gt + 1, close - gt - 1)));
}

// Returns the content of the first meta tag with the wanted name and a readable content value; a
// tag that fails any step is passed over and the search goes on. The two attributes are looked up
// separately, so either may come first.
std::optional<std::string> find_meta_content(std::string_view doc, std::string_view lower, std::string_view name) {
  const std::string wanted = ascii_lower(name);
  std::size_t pos = 0;
  while (true) {
    const std::size_t start = find_bytes(lower, "<meta", pos);
    if (start == npos) return std::nullopt;
    const std::size_t gt = lower.find('>', start);
    if (gt == npos) return std::nullopt;
    // Advanced before any of the checks, so each `continue` moves on to the next tag instead of
    // finding this one again.
    pos = gt + 1;
    const std::string_view tag = doc.substr(start, gt + 1 - start);
    const std::string_view low = lower.substr(start, gt + 1 - start);

    const std::size_t name_at = find_bytes(low, "name");
    if (name_at == npos) continue;
    std::size_t i = skip_white_space(low, name_at + 4);
    if (i >= low.size() || low[i] != '=') continue;
    const auto value = quoted_value(low.substr(skip_white_space(low, i + 1)));
    // Both sides are lower case, so name="Description" matches a request for "description". The
    // name must be quoted, unlike the content below.
    if (!value || *value != wanted) continue;

    const std::size_t content_at = find_bytes(low, "content");
    if (content_at == npos) continue;
    i = skip_white_space(low, content_at + 7);
    if (i >= low.size() || low[i] != '=') continue;
    i = skip_white_space(low, i + 1);
    std::size_t begin = i, end;
    if (i < low.size() && (low[i] == '"' || low[i] == '\'')) {
      end = low.find(low[i], i + 1);
      if (end == npos) continue;
      begin = i + 1;
    } else {
      // An unquoted value runs to white space or the ">" that closes the tag: content=news> gives
      // "news".
      end = i;
      while (end < low.size() && low[end] != '>' && !white_space_at(low, end)) ++end;
    }
    // Cut from the original tag, because `low` has lost the capitals.
    return decode_entities(tag.substr(begin, end - begin));
  }
}

// Every "<h1" to "<h6" search and every closing-tag search resumes where its
// previous one stopped: positions only grow, so six patterns rescanned per
// heading still cost one pass each.
std::vector<std::string> find_headings(std::string_view doc, std::string_view lower) {
  static constexpr std::array<std::string_view, 6> kOpen = {"<h1", "<h2", "<h3", "<h4", "<h5", "<h6"};
  static constexpr std::array<std::string_view, 6> kClose = {"</h1>", "</h2>", "</h3>", "</h4>", "</h5>", "</h6>"};
  std::vector<ForwardFinder> opens, closes;
  for (std::size_t l = 0; l < 6; ++l) {
    opens.emplace_back(lower, kOpen[l]);
    closes.emplace_back(lower, kClose[l]);
  }
  // One finder for all levels is enough, as the heading positions passed to it only grow.
  ForwardFinder gts(lower, ">");
  std::vector<std::string> headings;
  std::size_t p = 0;
  while (p < lower.size()) {
    std::size_t at = npos, level = 0;
    // Takes the nearest opening tag of any level, which keeps headings in document order. npos is
    // the largest value, so a level with no match never wins.
    for (std::size_t l = 0; l < 6; ++l) {
      const std::size_t found = opens[l].at_or_after(p);
      if (found < at) {
        at = found;
        level = l;
      }
    }
    if (at == npos) break;
    const std::size_t gt = gts.at_or_after(at);
    if (gt == npos) break;
    const std::size_t q = gt + 1;
    const char after = lower[at + 3];  // the '>' found lies at or after it
    // Rejects longer names such as "<h1x>", and resumes after that tag.
    if (after != ' ' && after != '>') {
      p = q;
      continue;
    }
    // Only a closing tag of the same level ends the heading. If there is none, this opening tag is
    // skipped and the scan continues, since other levels may still be complete.
    const std::size_t close = closes[level].at_or_after(q);
    if (close == npos) {
      p = q;
      continue;
    }
    // Tags go before entities are decoded: "A <b>x</b> &lt;i&gt;" becomes "A x <i>", whereas the
    // other order would lose the "<i>".
    std::string text = decode_entities(trim(strip_tags(doc.substr(q, close - q))));
    if (!text.empty()) headings.push_back(std::move(text));
    // Resumes behind the closing tag, so a heading nested in another is part of its text and not
    // listed separately.
    p = close + kClose[level].size();
  }
  return headings;
}

std::uint64_t count_links(std::string_view lower) {
  std::uint64_t links = 0;
  for (std::size_t at = find_bytes(lower, "<a"); at != npos; at = find_bytes(lower, "<a", at + 2)) {
    // Counts "<a" only as a whole tag name, with or without an href; the size test comes first so
    // that text ending in "<a" is not read past its end.
    if (at + 2 == lower.size() || tag_end_char(lower[at + 2])) ++links;
  }
  return links;
}

// --- XML metadata ---

// The position of the first start tag's "<" after comments, declarations,
// processing instructions and end tags.
std::optional<std::size_t> first_start_tag(std::string_view doc) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t lt = doc.find('<', pos);
    if (lt == npos) return std::nullopt;
    // A "<" as the last character gets NUL here and is returned as a start tag; root_element then
    // finds no name and gives none.
    const char next = lt + 1 < doc.size() ? doc[lt + 1] : '\0';
    if (next != '!' && next != '/' && next != '?') return lt;
    std::size_t end;
    // Comments need their own end marker because they may contain ">": "<!-- a > b --><r>" must
    // lead to "<r>".
    if (doc.compare(lt, 4, "<!--") == 0) {
      end = find_bytes(doc, "-->", lt);
      if (end == npos) return std::nullopt;
      pos = end + 3;
    } else {
      end = doc.find('>', lt);
      if (end == npos) return std::nullopt;
      pos = end + 1;
    }
  }
}

std::optional<std::string> root_element(std::string_view doc, std::size_t lt) {
  std::size_t end = lt + 1;
  while (end < doc.size() && doc[end] != '/' && doc[end] != '>' && !white_space_at(doc, end)) ++end;
  if (end == lt + 1) return std::nullopt;
  // A prefix stays in the name: "<x:r a='1'>" gives "x:r".
  return std::string(doc.substr(lt + 1, end - lt - 1));
}

// Lists the values of xmlns and xmlns:prefix declarations in the root tag, in order and with
// duplicates kept; the prefixes are not recorded.
std::vector<std::string> root_namespaces(std::string_view doc, std::size_t lt) {
  std::vector<std::string> namespaces;
  const std::size_t gt = doc.find('>', lt);
  if (gt == npos) return namespaces;
  const std::string_view tag = doc.substr(lt, gt + 1 - lt);
  const std::string low = ascii_lower(tag);
  // Many prefixed declarations may share one "=" and one closing quote:
  // each search resumes, and the value after a given "=" is read once.
  ForwardFinder equals(low, "="), double_quotes(low, "\""), single_quotes(low, "'");
  std::size_t last_equals = npos;
  std::optional<std::string_view> last_value;
  // Remembers the last "=" and its value, none included, so that declarations sharing one do not
  // ask the quote finders again. It also keeps the positions given to those finders from going
  // back.
  const auto value_after_equals = [&](std::size_t eq) -> std::optional<std::string_view> {
    if (eq == last_equals) return last_value;
    last_equals = eq;
    const std::size_t start = skip_white_space(low, eq + 1);
    last_value = std::nullopt;
    if (start < low.size() && (low[start] == '"' || low[start] == '\'')) {
      const std::size_t close = (low[start] == '"' ? double_quotes : single_quotes).at_or_after(start + 1);
      // Names are found in the lower-case copy but the value comes from `tag`, since case matters
      // in a namespace.
      if (close != npos) last_value = tag.substr(start + 1, close - start - 1);
    }
    return last_value;
  };
  for (std::size_t at = find_bytes(low, "xmlns"); at != npos; at = find_bytes(low, "xmlns", at + 5)) {
    const std::size_t after = at + 5;
    if (after >= low.size()) continue;
    std::optional<std::string_view> value;
    // A default declaration must have its "=" directly after optional white space, while a
    // prefixed one skips ahead over the prefix to the next "=". Anything else, as in "xmlnsfoo",
    // leaves the value empty and adds nothing.
    if (low[after] == ' ' || low[after] == '=') {
      const std::size_t eq = skip_white_space(low, after);
      if (eq >= low.size() || low[eq] != '=') continue;
      value = value_after_equals(eq);
    } else if (low[after] == ':') {
      const std::size_t eq = equals.at_or_after(after);
      if (eq == npos) continue;
      value = value_after_equals(eq);
    }
    if (value) namespaces.emplace_back(*value);
  }
  return namespaces;
}

// --- text ---

std::string extract_text(std::string_view doc, std::string_view lower) {
  std::string buffer;
  buffer.reserve(doc.size());
  std::size_t i = 0;
  while (i < doc.size()) {
    const std::size_t lt = doc.find('<', i);
    if (lt == npos) {
      buffer.append(doc.substr(i));
      break;
    }
    buffer.append(doc.substr(i, lt - i));
    const std::size_t left = doc.size() - lt;
    std::size_t end;
    // `left` is tested first so that the character after the tag name can be read. Comments,
    // scripts and styles vanish without a space, so "a<!-- x -->b" gives "ab".
    if (left >= 4 && doc.compare(lt, 4, "<!--") == 0) {
      end = find_bytes(doc, "-->", lt + 4);
      if (end == npos) break;
      i = end + 3;
    } else if (left >= 8 && lower.compare(lt, 7, "<script") == 0 && tag_end_char(doc[lt + 7])) {
      // Script and style bodies are skipped up to their own closing tag, as a "<" or ">" inside
      // them is not markup.
      end = find_bytes(lower, "</script>", lt);
      if (end == npos) break;
      i = end + 9;
    } else if (left >= 7 && lower.compare(lt, 6, "<style") == 0 && tag_end_char(doc[lt + 6])) {
      end = find_bytes(lower, "</style>", lt);
      if (end == npos) break;
      i = end + 8;
    } else {
      end = doc.find('>', lt);
      if (end == npos) break;
      // Other tags leave a blank so that words do not run together: "a<br>b" gives "a b". Surplus
      // blanks are collapsed at the end.
      buffer.push_back(' ');
      i = end + 1;
    }
  }
  return collapse_white_space(decode_entities(buffer));
}

}  // namespace

// Decodes in a single pass and never rescans its output, so "&amp;lt;" becomes "&lt;" and not "<".
// Unknown or unfinished references are copied unchanged.
std::string decode_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    // The name: up to twelve characters before a ";".
    std::size_t j = amp + 1, chars = 0;
    // Steps by whole characters, so stopping at the limit cannot cut one in half. The limit also
    // bounds the look-ahead after each "&".
    while (j < text.size() && text[j] != ';' && chars < kMaxReferenceName) {
      j += char_length(text, j);
      ++chars;
    }
    const std::string_view name = text.substr(amp + 1, j - amp - 1);
    if (j < text.size() && text[j] == ';') {
      if (auto decoded = decode_reference(name)) {
        out.append(*decoded);
      } else {
        out.append(text.substr(amp, j + 1 - amp));
      }
      i = j + 1;
    } else {
      out.append(text.substr(amp, j - amp));
      // Without a ";" the scanned stretch is already copied, so the scan goes on behind it.
      i = j;
    }
  }
  return out;
}

ParseOutcome parse_html(core::ByteView data, std::string_view file_name, std::string_view content_type,
                        std::uint64_t size) {
  const std::string_view doc = as_text(data);
  // Must precede everything else, because char_length relies on valid UTF-8.
  if (auto error = utf8_error_description(doc)) return std::unexpected("invalid UTF-8: " + *error);
  const std::string lower = ascii_lower(doc);
  // Either marker may stand anywhere in the document; without one it is treated as XML.
  const bool is_html = find_bytes(lower, "<!doctype html") != npos || find_bytes(lower, "<html") != npos;

  std::string text = extract_text(doc, lower);
  Json metadata = parser_base_metadata(file_name, content_type, size);
  metadata["format"] = is_html ? "html" : "xml";
  // The white space has been collapsed, so the text counts as one line, or none when empty.
  metadata["line_count"] = text.empty() ? 0 : 1;
  metadata["word_count"] = count_words(text);
  std::string title;
  if (is_html) {
    if (auto description = find_meta_content(doc, lower, "description")) metadata["description"] = *description;
    if (auto keywords = find_meta_content(doc, lower, "keywords")) metadata["keywords"] = *keywords;
    std::vector<std::string> headings = find_headings(doc, lower);
    if (auto found = find_title(doc, lower)) {
      // An empty title element still counts as found, so the first heading is used only when there
      // is no complete title element.
      title = std::move(*found);
    } else if (!headings.empty()) {
      // Copied, not moved, since the whole list goes into the metadata next.
      title = headings.front();
    }
    metadata["headings"] = std::move(headings);
    metadata["link_count"] = count_links(lower);
  } else if (const auto lt = first_start_tag(doc)) {
    if (auto root = root_element(doc, *lt)) metadata["root_element"] = std::move(*root);
    std::vector<std::string> namespaces = root_namespaces(doc, *lt);
    if (!namespaces.empty()) metadata["namespaces"] = std::move(namespaces);
  }
  return make_output(std::move(text), std::move(title), std::move(metadata));
}

}  // namespace zarndb::parsers
