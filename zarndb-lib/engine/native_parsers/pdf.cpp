#include "zarndb-lib/engine/native_parsers/pdf.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "zarndb-lib/engine/fuzzy/utf8.h"
#include "zarndb-lib/engine/native_parsers/output_json.h"
#include "zarndb-lib/engine/native_parsers/text_util.h"

namespace zarndb::parsers {
namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::string_view kSignature = "%PDF-";
constexpr std::string_view kPageType = "/Type /Page";
// Without a line break the header line ends here.
constexpr std::size_t kHeaderLimit = 20;
// The trailer is looked for in this many bytes at the end.
constexpr std::size_t kTrailerTail = 4096;

struct PdfInfo {
  std::optional<std::string> title, author, subject, keywords, creator, producer, creation_date, mod_date;
};

// --- strings ---

struct Literal {
  std::string bytes;
  std::size_t end;  // just past the closing parenthesis; npos when unclosed before `limit`
};

// s[start] is "(".
Literal walk_literal(std::string_view s, std::size_t start, std::size_t limit) {
  Literal lit{{}, npos};
  std::size_t depth = 0;
  std::size_t i = start;
  while (i < limit) {
    const char c = s[i];
    if (c == '\\') {
      if (i + 1 >= limit) {
        lit.bytes.push_back('\\');
        break;
      }
      const char e = s[i + 1];
      lit.bytes.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e);
      i += 2;
      continue;
    }
    if (c == '(') {
      if (++depth > 1) lit.bytes.push_back(c);
    } else if (c == ')') {
      if (depth == 1) {
        lit.end = i + 1;
        return lit;
      }
      --depth;
      lit.bytes.push_back(c);
    } else {
      lit.bytes.push_back(c);
    }
    ++i;
  }
  return lit;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Hex {
  std::string text;
  std::size_t end;  // just past the ">"
};

// s[start] is "<". Stops at the first byte that makes the value absent, so a
// scan from one "<" never passes the next "<" or ">".
std::optional<Hex> walk_hex(std::string_view s, std::size_t start, std::size_t limit) {
  std::string bytes;
  int high = -1;
  for (std::size_t i = start + 1; i < limit; ++i) {
    const char c = s[i];
    if (c == '>') {
      if (high >= 0) bytes.push_back(char(high << 4));
      return Hex{lossy_utf8(bytes), i + 1};
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    const int v = hex_value(c);
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(char((high << 4) | v));
      high = -1;
    }
  }
  return std::nullopt;
}

// --- the information dictionary ---

// The ">>" that closes the "<<" at `open`: nesting counted, scanning to the
// end of the data.
std::size_t matching_close(std::string_view d, std::size_t open) {
  std::size_t depth = 0;
  std::size_t i = open;
  while (i + 1 < d.size()) {
    if (d[i] == '<' && d[i + 1] == '<') {
      ++depth;
      i += 2;
    } else if (d[i] == '>' && d[i + 1] == '>') {
      if (depth == 1) return i;
      --depth;
      i += 2;
    } else {
      ++i;
    }
  }
  return npos;
}

// The dictionary that the trailer's /Info reference names.
std::optional<std::string_view> info_by_trailer(std::string_view d) {
  const std::string_view tail = d.substr(d.size() > kTrailerTail ? d.size() - kTrailerTail : 0);
  const std::size_t trailer = find_bytes(tail, "trailer");
  if (trailer == npos) return std::nullopt;
  const std::size_t info = find_bytes(tail, "/Info", trailer);
  if (info == npos) return std::nullopt;
  const std::string rest_text = lossy_utf8(tail.substr(info + 5));
  std::string_view rest = trim_start(rest_text);
  // Three pieces split at single white-space characters: number, generation, "R...".
  std::string_view pieces[2];
  for (std::string_view& piece : pieces) {
    std::size_t i = 0;
    while (i < rest.size() && !white_space_at(rest, i)) ++i;
    if (i >= rest.size()) return std::nullopt;
    piece = rest.substr(0, i);
    rest.remove_prefix(i + white_space_at(rest, i));
  }
  const auto number = parse_u32(pieces[0]);
  if (!number || !parse_u32(pieces[1]) || !trim_start(rest).starts_with("R")) return std::nullopt;
  const std::size_t object = find_bytes(d, std::to_string(*number) + " 0 obj");
  if (object == npos) return std::nullopt;
  const std::size_t open = find_bytes(d, "<<", object);
  if (open == npos) return std::nullopt;
  const std::size_t close = matching_close(d, open);
  if (close == npos) return std::nullopt;
  return d.substr(open + 2, close - open - 2);
}

constexpr std::array<std::string_view, 4> kInfoMarkers = {"/Title", "/Author", "/Creator", "/Producer"};

// The first "<<", in file order, whose matched content mentions one of the
// markers. Walking to the matching ">>" from every "<<" would be quadratic;
// instead one pass pairs the "<<" and ">>" of the whole file on a stack. A
// walk from a "<<" differs from that pass only inside the run of "<" it
// starts in; from the run's end on both see the same pairs, so a walk that
// starts one byte off a paired "<<" ends at that pair's ">>", and its content
// differs only by a leading "<", which changes none of the values read from
// it. The walks from the paired opens alone therefore give the result.
std::optional<std::string_view> info_by_scan(std::string_view d) {
  struct Marker {
    std::size_t start, end;
  };
  std::vector<Marker> markers;  // no two overlap: each begins with its only "/"
  for (std::size_t i = d.find('/'); i != npos; i = d.find('/', i + 1)) {
    for (std::string_view m : kInfoMarkers) {
      if (d.compare(i, m.size(), m) == 0) {
        markers.push_back({i, i + m.size()});
        break;
      }
    }
  }
  if (markers.empty()) return std::nullopt;
  const auto holds_marker = [&](std::size_t from, std::size_t to) {
    auto it = std::lower_bound(markers.begin(), markers.end(), from,
                               [](const Marker& m, std::size_t pos) { return m.start < pos; });
    return it != markers.end() && it->end <= to;
  };

  // Unpaired opens, grouped by the run of "<" they belong to: the opens of a
  // run stand at its start + 0, 2, 4, ... and pair from the last one.
  struct Run {
    std::size_t start, unpaired;
  };
  std::vector<Run> stack;
  std::size_t best = npos, best_close = 0;
  std::size_t i = 0;
  while (i + 1 < d.size()) {
    if (d[i] == '<' && d[i + 1] == '<') {
      std::size_t k = 2;
      while (i + k < d.size() && d[i + k] == '<') ++k;
      stack.push_back({i, k / 2});
      i += k;
    } else if (d[i] == '>' && d[i + 1] == '>') {
      if (!stack.empty()) {
        Run& run = stack.back();
        const std::size_t open = run.start + 2 * (run.unpaired - 1);
        if (open < best && holds_marker(open + 2, i)) {
          best = open;
          best_close = i;
        }
        if (--run.unpaired == 0) stack.pop_back();
      }
      i += 2;
    } else {
      ++i;
    }
  }
  if (best == npos) return std::nullopt;
  return d.substr(best + 2, best_close - best - 2);
}

std::optional<std::string> find_dict_value(std::string_view content, std::string_view key) {
  const std::size_t at = find_bytes(content, key);
  if (at == npos) return std::nullopt;
  std::size_t i = at + key.size();
  while (i < content.size() && (content[i] == ' ' || content[i] == '\t' || content[i] == '\n' || content[i] == '\r'))
    ++i;
  if (i >= content.size()) return std::nullopt;
  if (content[i] == '(') return lossy_utf8(walk_literal(content, i, content.size()).bytes);
  if (content[i] == '<' && (i + 1 >= content.size() || content[i + 1] != '<')) {
    if (auto hex = walk_hex(content, i, content.size())) return std::move(hex->text);
  }
  return std::nullopt;
}

PdfInfo read_pdf_info(std::string_view content) {
  PdfInfo info;
  info.title = find_dict_value(content, "/Title");
  info.author = find_dict_value(content, "/Author");
  info.subject = find_dict_value(content, "/Subject");
  info.keywords = find_dict_value(content, "/Keywords");
  info.creator = find_dict_value(content, "/Creator");
  info.producer = find_dict_value(content, "/Producer");
  if (auto d = find_dict_value(content, "/CreationDate")) info.creation_date = convert_pdf_date(*d);
  if (auto d = find_dict_value(content, "/ModDate")) info.mod_date = convert_pdf_date(*d);
  return info;
}

// --- text of content streams ---

class TextPieces {
 public:
  // Bytes read from strings without a closing parenthesis are limited to this
  // many in all: each such string runs to the end of its text object, and a
  // text object of many of them would otherwise repeat its bytes
  // quadratically.
  explicit TextPieces(std::size_t unclosed_budget) : unclosed_budget_(unclosed_budget) {}

  void add(std::string_view value) {
    if (trim(value).empty()) return;
    if (!text_.empty()) text_.push_back(' ');
    append_collapsed(text_, value);
  }
  bool take_unclosed(std::size_t bytes) {
    if (bytes > unclosed_budget_) return false;
    unclosed_budget_ -= bytes;
    return true;
  }
  std::string take() && { return std::move(text_); }

 private:
  std::string text_;
  std::size_t unclosed_budget_;
};

bool escaped(std::string_view d, std::size_t x, std::size_t low) {
  std::size_t backslashes = 0;
  while (x > low && d[x - 1] == '\\') {
    --x;
    ++backslashes;
  }
  return backslashes % 2 == 1;
}

// Marks, for every "(" in [from, end), whether its string is unclosed before
// `end`. Walks from different "(" agree on every byte after their start (an
// escape is decided by the backslashes right before a byte), so one backward
// pass over the running count of unescaped parentheses answers them all: a
// walk closes when the count after its start drops below the count there.
std::vector<bool> unclosed_strings(std::string_view d, std::size_t from, std::size_t end) {
  std::vector<bool> unclosed(end - from, false);
  constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
  std::int64_t count = 0;               // at x + 1
  std::int64_t min_from_here = 0;       // over [x + 1, end]
  std::int64_t min_after_next = kNone;  // over [x + 2, end]
  for (std::size_t x = end; x-- > from;) {
    const char c = d[x];
    std::int64_t delta = 0;
    if (c == '(' || c == ')') {
      if (c == '(') unclosed[x - from] = !(min_after_next < count);
      if (!escaped(d, x, from)) delta = c == '(' ? 1 : -1;
    }
    const std::int64_t at_x = count - delta;
    min_after_next = min_from_here;
    min_from_here = std::min(min_from_here, at_x);
    count = at_x;
  }
  return unclosed;
}

void scan_text_object(std::string_view d, std::size_t begin, std::size_t end, TextPieces& pieces) {
  std::vector<bool> unclosed;  // filled at the first unclosed string
  std::size_t unclosed_from = 0;
  std::size_t i = begin;
  while (i < end) {
    const char c = d[i];
    if (c == '(') {
      const bool known_unclosed = !unclosed.empty() && unclosed[i - unclosed_from];
      if (!known_unclosed) {
        Literal lit = walk_literal(d, i, end);
        if (lit.end != npos) {
          pieces.add(lossy_utf8(lit.bytes));
          i = lit.end;
          continue;
        }
        if (unclosed.empty()) {
          unclosed = unclosed_strings(d, i, end);
          unclosed_from = i;
        }
        if (pieces.take_unclosed(end - i)) pieces.add(lossy_utf8(lit.bytes));
      } else if (pieces.take_unclosed(end - i)) {
        pieces.add(lossy_utf8(walk_literal(d, i, end).bytes));
      }
      ++i;
      continue;
    }
    if (c == '<' && (i + 1 >= end || d[i + 1] != '<')) {
      if (auto hex = walk_hex(d, i, end)) {
        pieces.add(hex->text);
        i = hex->end;
        continue;
      }
    }
    ++i;
  }
}

std::string extract_text(std::string_view d) {
  TextPieces pieces(d.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t keyword = find_bytes(d, "stream", pos);
    if (keyword == npos) break;
    std::size_t start = keyword + 6;
    if (start < d.size() && d[start] == '\r') {
      ++start;
      if (start < d.size() && d[start] == '\n') ++start;
    } else if (start < d.size() && d[start] == '\n') {
      ++start;
    } else {
      pos = keyword + 6;
      continue;
    }
    if (d.size() - start < 9) break;
    const std::size_t stop = find_bytes(d, "endstream", start);
    if (stop == npos) break;
    std::size_t at = start;
    while (true) {
      const std::size_t bt = find_bytes(d.substr(0, stop), "BT", at);
      if (bt == npos) break;
      const std::size_t et = find_bytes(d.substr(0, stop), "ET", bt + 2);
      if (et == npos) break;
      scan_text_object(d, bt + 2, et, pieces);
      at = et + 2;
    }
    pos = stop + 9;
  }
  return std::move(pieces).take();
}

std::string convert_pdf_timezone(std::string_view text) {
  text = trim(text);
  if (text.empty()) return "";
  if (text == "Z") return "Z";
  if (text.front() != '+' && text.front() != '-') return "";
  std::string digits;
  for (char c : text.substr(1)) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  if (digits.size() < 2) return "";
  if (digits.size() < 4) return std::string(1, text.front()) + digits.substr(0, 2) + ":00";
  return std::string(1, text.front()) + digits.substr(0, 2) + ":" + digits.substr(2, 2);
}

}  // namespace

std::string read_literal_string(std::string_view bytes) {
  return lossy_utf8(walk_literal(bytes, 0, bytes.size()).bytes);
}

std::optional<std::string> read_hex_string(std::string_view bytes) {
  auto hex = walk_hex(bytes, 0, bytes.size());
  if (!hex) return std::nullopt;
  return std::move(hex->text);
}

std::string convert_pdf_date(std::string_view text) {
  const std::string_view trimmed = trim(text);
  std::string_view s = trimmed;
  if (s.starts_with("D:")) s.remove_prefix(2);
  // Fields are counted in characters.
  const std::u32string chars = fuzzy::decode_utf8(s);
  if (chars.size() < 4) return std::string(trimmed);
  const auto field = [&](std::size_t from, std::size_t length, std::string_view fallback, bool& ok) -> std::string {
    if (chars.size() < from + length) return std::string(fallback);
    std::string out;
    for (std::size_t i = from; i < from + length; ++i) {
      if (chars[i] < '0' || chars[i] > '9') ok = false;
      out.push_back(char(chars[i]));
    }
    return out;
  };
  bool ok = true;
  const std::string year = field(0, 4, "", ok), month = field(4, 2, "01", ok), day = field(6, 2, "01", ok),
                    hour = field(8, 2, "00", ok), minute = field(10, 2, "00", ok), second = field(12, 2, "00", ok);
  if (!ok) return std::string(trimmed);
  const std::string zone =
      chars.size() > 14 ? convert_pdf_timezone(fuzzy::encode_utf8(std::u32string_view(chars).substr(14))) : "";
  return year + "-" + month + "-" + day + "T" + hour + ":" + minute + ":" + second + zone;
}

ParseOutcome parse_pdf(core::ByteView data, std::string_view file_name, std::string_view content_type,
                       std::uint64_t size) {
  const std::string_view d = as_text(data);
  if (d.size() < kSignature.size()) return std::unexpected(std::string("file too small to be a valid PDF"));
  if (!d.starts_with(kSignature)) return std::unexpected(std::string("not a PDF file (missing %PDF- magic)"));

  std::size_t header_end = d.find_first_of("\r\n");
  if (header_end == npos) header_end = std::min(kHeaderLimit, d.size());
  std::string version(trim(lossy_utf8(d.substr(kSignature.size(), header_end - kSignature.size()))));
  if (version.empty()) version = "unknown";

  std::uint64_t pages = 0;
  for (std::size_t at = find_bytes(d, kPageType); at != npos; at = find_bytes(d, kPageType, at + 1)) {
    const std::size_t after = at + kPageType.size();
    if (after >= d.size() || d[after] != 's') ++pages;
  }

  std::optional<std::string_view> dictionary = info_by_trailer(d);
  if (!dictionary) dictionary = info_by_scan(d);
  const PdfInfo info = dictionary ? read_pdf_info(*dictionary) : PdfInfo{};

  Json metadata = parser_base_metadata(file_name, content_type, size);
  metadata["format"] = "pdf";
  metadata["version"] = std::move(version);
  metadata["page_count"] = pages;
  metadata["author"] = info.author.value_or("");
  metadata["subject"] = info.subject.value_or("");
  metadata["keywords"] = info.keywords.value_or("");
  metadata["creator"] = info.creator.value_or("");
  metadata["producer"] = info.producer.value_or("");
  metadata["creation_date"] = info.creation_date.value_or("");
  metadata["mod_date"] = info.mod_date.value_or("");
  return make_output(extract_text(d), info.title.value_or(""), std::move(metadata));
}

}  // namespace zarndb::parsers
