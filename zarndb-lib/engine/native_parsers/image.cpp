/*
 * Recognises an image by its leading bytes and fills a flat metadata object from its headers.
 * parse_image starts from the base metadata, picks one reader by signature and hands it that
 * object; the reader sets the format, then adds keys as far as the bytes reach, and stops early on
 * short input. A missing key therefore means the value was not found, not that it is zero. The
 * readers share no state beyond the input view and the object passed in, and the output's text is
 * always empty.
 */
#include "zarndb-lib/engine/native_parsers/image.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>

#include "zarndb-lib/engine/fuzzy/utf8.h"
#include "zarndb-lib/engine/native_parsers/exif_json.h"
#include "zarndb-lib/engine/native_parsers/text_util.h"

namespace zarndb::parsers {
namespace {

// Holds no zero byte, so the literal converts in full. The Exif and TIFF marks do contain zeros
// and need an explicit length, or they would be cut at the first one.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1A\n";
constexpr std::size_t kSvgSniffBytes = 512;

// Bounds-checked reads for the formats' fixed headers; callers check sizes
// first, these only guard against a slip.
struct Bytes {
  core::ByteView d;
  std::size_t size() const { return d.size(); }
  // Gives 0 past the end, so the wider reads built on it stay inside the view and a short field
  // reads as if padded with zeros.
  std::uint8_t at(std::size_t i) const { return i < d.size() ? d[i] : 0; }
  std::uint16_t be16(std::size_t i) const { return std::uint16_t((at(i) << 8) | at(i + 1)); }
  std::uint16_t le16(std::size_t i) const { return std::uint16_t(at(i) | (at(i + 1) << 8)); }
  std::uint32_t be32(std::size_t i) const { return (std::uint32_t(be16(i)) << 16) | be16(i + 2); }
  std::uint32_t le32(std::size_t i) const { return le16(i) | (std::uint32_t(le16(i + 2)) << 16); }
  std::uint32_t le24(std::size_t i) const { return at(i) | (at(i + 1) << 8) | (std::uint32_t(at(i + 2)) << 16); }
  bool has(std::size_t i, std::string_view s) const { return i <= d.size() && as_text(d.subspan(i)).starts_with(s); }
  // Has no check of its own: from + length must lie within the data.
  std::string_view text(std::size_t from, std::size_t length) const { return as_text(d.subspan(from, length)); }
};

// Walks the marker segments behind the start marker. A segment's length counts its own two bytes
// but not the marker, so the next one begins at pos + 2 + length. The walk ends where a marker is
// due but the byte is not 0xFF, normally at the compressed data behind a scan header.
void read_jpeg(const Bytes& b, Json& m) {
  m["format"] = "jpeg";
  m["has_alpha"] = false;
  m["is_animated"] = false;
  std::size_t pos = 2;
  while (pos + 2 <= b.size()) {
    if (b.at(pos) != 0xFF) break;
    const std::uint8_t marker = b.at(pos + 1);
    // None of these codes is followed by a length, so reading one would take unrelated bytes as a
    // size and jump astray.
    if (marker == 0x00 || (marker >= 0xD0 && marker <= 0xD8)) {
      pos += 2;
      continue;
    }
    // Extra 0xFF bytes may pad a marker; moving by one lets the last of them pair with the marker
    // code.
    if (marker == 0xFF) {
      pos += 1;
      continue;
    }
    if (marker == 0xD9) break;
    if (pos + 4 > b.size()) break;
    const std::size_t length = b.be16(pos + 2);
    if (length < 2) break;
    const std::size_t end = pos + 2 + length;
    if (end > b.size()) break;  // truncated: nothing of it is used
    // Length 7 covers the length field, depth, height and width; the component count needs an
    // eighth byte, hence the inner test.
    if ((marker == 0xC0 || marker == 0xC2) && length > 6) {
      m["bit_depth"] = b.at(pos + 4);
      m["height"] = b.be16(pos + 5);
      m["width"] = b.be16(pos + 7);
      if (length > 7) {
        const std::uint8_t components = b.at(pos + 9);
        m["color_type"] = components == 1   ? "grayscale"
                          : components == 3 ? "rgb"
                          : components == 4 ? "cmyk"
                                            : "components_" + std::to_string(components);
      }
    } else if (marker == 0xE1 && length >= 8 && b.has(pos + 4, std::string_view("Exif\0\0", 6))) {
      // Two length bytes and the six-byte mark are not Exif data: a segment of length 108 leaves
      // 100 bytes from pos + 10. If several segments parse, the last one wins.
      if (auto exif = parse_exif(b.d.subspan(pos + 10, length - 8))) m["exif"] = exif_to_json(*exif);
    }
    pos = end;
  }
}

void read_png(const Bytes& b, Json& m) {
  m["format"] = "png";
  bool animated = false;
  // 8 signature bytes, 4 of length, 4 of type and 13 of header data make 29, so the fixed offsets
  // below are in range.
  if (b.size() >= 29 && b.has(12, "IHDR")) {
    m["width"] = b.be32(16);
    m["height"] = b.be32(20);
    m["bit_depth"] = b.at(24);
    const std::uint8_t type = b.at(25);
    m["color_type"] = type == 0   ? "grayscale"
                      : type == 2 ? "rgb"
                      : type == 3 ? "indexed"
                      : type == 4 ? "grayscale_alpha"
                      : type == 6 ? "rgba"
                                  : "unknown";
    m["has_alpha"] = type == 4 || type == 6;
    Json texts = Json::object();
    std::uint64_t pos = 8;
    // A chunk is 12 bytes (length, type, checksum) plus its data. This condition keeps the
    // subtraction in the next check from wrapping, and the 64-bit pos cannot overflow when a
    // length near 4294967295 is added.
    while (pos + 12 <= b.size()) {
      const std::uint64_t length = b.be32(pos);
      if (length > b.size() - pos - 12) break;
      const std::string_view type_name = b.text(pos + 4, 4);
      const std::string_view data = b.text(pos + 8, length);
      if (type_name == "tEXt" && !data.empty()) {
        if (const std::size_t zero = data.find('\0'); zero != std::string_view::npos) {
          // A keyword that occurs again replaces the earlier text, also across the two chunk
          // types.
          texts[lossy_utf8(data.substr(0, zero))] = lossy_utf8(data.substr(zero + 1));
        }
      } else if (type_name == "iTXt" && !data.empty()) {
        if (const std::size_t zero = data.find('\0'); zero != std::string_view::npos) {
          // Flag and method bytes, then language and translated keyword, each ended by a zero.
          std::string_view text = data.substr(zero + 1);
          // The language starts at zero + 3, behind the flag and method bytes. If either later
          // zero is missing, text keeps everything after the keyword's zero.
          const std::size_t language_end = data.find('\0', zero + 3);
          const std::size_t translated_end =
              language_end == std::string_view::npos ? language_end : data.find('\0', language_end + 1);
          if (zero + 3 <= data.size() && translated_end != std::string_view::npos) {
            text = data.substr(translated_end + 1);
          }
          if (!text.empty()) texts[lossy_utf8(data.substr(0, zero))] = lossy_utf8(text);
        }
      } else if (type_name == "acTL") {
        animated = true;
      }
      pos += 12 + length;
    }
    if (!texts.empty()) m["text_metadata"] = std::move(texts);
  }
  m["is_animated"] = animated;
}

// Skips GIF data sub-blocks up to and past their zero-length terminator.
std::size_t skip_sub_blocks(const Bytes& b, std::size_t pos) {
  // The result may lie past the end when the last length is too large; read_gif loops on pos <
  // size, so that just ends its scan.
  while (pos < b.size()) {
    const std::size_t length = b.at(pos++);
    if (length == 0) break;
    pos += length;
  }
  return pos;
}

// The low three bits n stand for 2^(n+1) entries of three bytes: packed 0xF7 has n = 7, so 256
// entries and 768 bytes.
std::size_t colour_table_size(std::uint8_t packed) { return 3 * (std::size_t(1) << ((packed & 7) + 1)); }

void read_gif(const Bytes& b, Json& m) {
  m["format"] = "gif";
  m["bit_depth"] = 8;
  m["color_type"] = "indexed";
  m["has_alpha"] = true;
  if (b.size() < 10) return;
  m["width"] = b.le16(6);
  m["height"] = b.le16(8);
  if (b.size() == 10) return;  // no packed byte: no image count
  // The signature (6 bytes) and screen descriptor (7) end here; a global colour table follows if
  // the top bit of the packed byte is set.
  std::size_t pos = 13;
  if (b.at(10) & 0x80) pos += colour_table_size(b.at(10));
  std::uint32_t images = 0;
  while (pos < b.size()) {
    const std::uint8_t tag = b.at(pos);
    if (tag == 0x2C) {
      // Counted before the bounds checks, so an image whose descriptor is cut off still counts
      // towards is_animated.
      ++images;
      if (pos + 10 >= b.size()) break;
      const std::uint8_t packed = b.at(pos + 9);
      pos += 10;
      if (packed & 0x80) {
        pos += colour_table_size(packed);
        if (pos >= b.size()) break;
      }
      // One byte, the code size, stands between the colour table and the data sub-blocks.
      pos = skip_sub_blocks(b, pos + 1);
    } else if (tag == 0x21 && pos + 1 < b.size()) {
      // Behind the introducer and label, an extension consists of sub-blocks, so no label needs
      // its own handling.
      pos = skip_sub_blocks(b, pos + 2);
    } else {
      break;
    }
  }
  m["is_animated"] = images >= 2;
}

void read_bmp(const Bytes& b, Json& m) {
  m["format"] = "bmp";
  m["is_animated"] = false;
  if (b.size() <= 25) return;
  const std::uint32_t header = b.le32(14);
  std::uint32_t bits;
  if (header == 12) {
    m["width"] = b.le16(18);
    m["height"] = b.le16(20);
    bits = b.le16(24);
  } else if (header >= 40 && b.size() >= 30) {
    m["width"] = b.le32(18);
    // A negative height marks rows stored from the top down, so the sign is dropped: 0xFFFFFF9C is
    // -100 and gives 100. Widening to 64 bits first keeps -2147483648 from overflowing.
    m["height"] = std::uint32_t(std::llabs(std::int64_t(std::int32_t(b.le32(22)))));
    bits = b.le16(28);
  } else {
    return;
  }
  m["bit_depth"] = bits;
  m["color_type"] = bits == 1 || bits == 4 || bits == 8 ? "indexed"
                    : bits == 16 || bits == 24          ? "rgb"
                    : bits == 32                        ? "rgba"
                                                        : "unknown";
  m["has_alpha"] = bits == 32;
}

void read_tiff(const Bytes& b, Json& m) {
  const bool little = b.at(0) == 'I';
  m["format"] = "tiff";
  m["is_animated"] = false;
  m["byte_order"] = little ? "little_endian" : "big_endian";
  // Offsets come from the file, so both reads check the range themselves and give 0 outside it.
  // Their 64-bit argument keeps sums with a 32-bit offset from wrapping.
  const auto u16 = [&](std::uint64_t i) -> std::uint32_t {
    if (i > b.size() || b.size() - i < 2) return 0;
    return little ? b.le16(i) : b.be16(i);
  };
  const auto u32 = [&](std::uint64_t i) -> std::uint32_t {
    if (i > b.size() || b.size() - i < 4) return 0;
    return little ? b.le32(i) : b.be32(i);
  };
  if (b.size() > 7) {
    const std::uint64_t ifd = u32(4);
    if (ifd + 2 <= b.size()) {
      const std::uint32_t count = u16(ifd);
      bool samples_seen = false;
      for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint64_t e = ifd + 2 + 12 * std::uint64_t(k);
        if (e + 12 > b.size()) break;
        const std::uint32_t tag = u16(e), type = u16(e + 2);
        // A SHORT sits at the front of the four-byte field, so its width matters in big-endian
        // files: 01 00 00 00 is 256 as a SHORT but 16777216 as a whole.
        const std::uint32_t value = type == 3 ? u16(e + 8) : u32(e + 8);
        switch (tag) {
          case 256:
            m["width"] = value;
            break;
          case 257:
            m["height"] = value;
            break;
          case 258:
            // More than two SHORT values do not fit the value field: it holds their offset.
            m["bit_depth"] = type == 3 && u32(e + 4) > 2 ? u16(u32(e + 8)) : value;
            break;
          case 262:
            m["color_type"] = value == 0   ? "grayscale_inverted"
                              : value == 1 ? "grayscale"
                              : value == 2 ? "rgb"
                              : value == 3 ? "indexed"
                                           : "photometric_" + std::to_string(value);
            break;
          case 277:
            m["has_alpha"] = value > 3;
            samples_seen = true;
            break;
          default:
            break;
        }
      }
      if (!samples_seen) m["has_alpha"] = false;
    }
  }
  // Exif data is itself laid out as TIFF, so the whole file is passed here, while read_jpeg first
  // strips the segment's mark.
  if (auto exif = parse_exif(b.d)) m["exif"] = exif_to_json(*exif);
}

void read_webp(const Bytes& b, Json& m) {
  m["format"] = "webp";
  m["bit_depth"] = 8;
  m["is_animated"] = false;
  // Bytes 12 to 15 name the first chunk, which decides the layout; its payload starts at 20,
  // behind a four-byte size.
  if (b.size() <= 15) return;
  const auto alpha = [&](bool has) {
    m["has_alpha"] = has;
    m["color_type"] = has ? "rgba" : "rgb";
  };
  if (b.has(12, "VP8 ")) {
    if (b.size() >= 30 && b.has(23, "\x9D\x01\x2A")) {
      // Only the low 14 bits are the dimension; the top two hold a scaling hint.
      m["width"] = b.le16(26) & 0x3FFF;
      m["height"] = b.le16(28) & 0x3FFF;
      alpha(false);
    }
  } else if (b.has(12, "VP8L")) {
    if (b.size() > 24 && b.at(20) == 0x2F) {
      // Width and height, each less one, are packed as 14 bits, low bits first, with the alpha bit
      // behind them. Bytes 63 40 0C 00 (hex) from offset 21 give width 1 + 99 = 100 and height 1 +
      // (1 + 4 * 12) = 50.
      m["width"] = 1 + (b.at(21) + 256 * (b.at(22) & 0x3F));
      m["height"] = 1 + ((b.at(22) >> 6) + 4 * b.at(23) + 1024 * (b.at(24) & 0x0F));
      alpha((b.at(24) & 0x10) != 0);
    }
  } else if (b.has(12, "VP8X")) {
    if (b.size() > 29) {
      const std::uint8_t flags = b.at(20);
      m["width"] = 1 + b.le24(24);
      m["height"] = 1 + b.le24(27);
      alpha((flags & 0x10) != 0);
      m["is_animated"] = (flags & 0x02) != 0;
    }
  }
}

// The value of `name="..."` (else `name='...'`) in a tag, wherever the name
// stands, also inside a longer attribute name.
std::optional<std::string_view> svg_attribute(std::string_view tag, std::string_view name) {
  // Double quotes are tried over the whole tag first, so such a value wins over a single-quoted
  // one that stands earlier.
  for (char quote : {'"', '\''}) {
    const std::string pattern = std::string(name) + "=" + quote;
    const std::size_t at = find_bytes(tag, pattern);
    if (at == std::string_view::npos) continue;
    const std::size_t start = at + pattern.size();
    const std::size_t close = tag.find(quote, start);
    if (close == std::string_view::npos) continue;
    return tag.substr(start, close - start);
  }
  return std::nullopt;
}

// SVG has no fixed signature, so parse_image tries this text test after the binary ones. An XML
// declaration may precede the root element, hence the two openings.
bool looks_like_svg(const Bytes& b) {
  const std::string_view head = b.text(0, std::min(b.size(), kSvgSniffBytes));
  if (!fuzzy::is_valid_utf8(head)) return false;
  const std::string_view rest = trim_start(head);
  return rest.starts_with("<svg") || rest.starts_with("<?xml");
}

void read_svg(const Bytes& b, Json& m) {
  m["format"] = "svg";
  m["color_type"] = "vector";
  m["has_alpha"] = true;
  m["is_animated"] = false;
  const std::string_view doc = b.text(0, b.size());
  // The viewBox is copied into the JSON, which must hold valid UTF-8, so the whole document is
  // checked here and not just the sniffed head.
  if (!fuzzy::is_valid_utf8(doc)) return;
  const std::size_t open = find_bytes(doc, "<svg");
  if (open == std::string_view::npos) return;
  const std::size_t close = doc.find('>', open);
  if (close == std::string_view::npos) return;
  const std::string_view tag = doc.substr(open, close + 1 - open);
  if (auto width = svg_attribute(tag, "width")) {
    if (auto n = parse_svg_length(*width)) m["width"] = *n;
  }
  if (auto height = svg_attribute(tag, "height")) {
    if (auto n = parse_svg_length(*height)) m["height"] = *n;
  }
  if (auto view_box = svg_attribute(tag, "viewBox")) m["viewbox"] = std::string(*view_box);
}

// A decimal floating-point number in full: sign, digits with an optional
// fraction (one digit at least), exponent; or inf, infinity, nan in any case.
bool is_float_text(std::string_view s) {
  // Guards strtod, which would also take hexadecimal, leading blanks or a valid prefix of longer
  // text. "5.", ".5" and "-1e3" pass; ".", "1e" and "0x10" do not.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  const std::string word = ascii_lower(s);
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  std::size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == exponent_start) return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<std::uint32_t> parse_svg_length(std::string_view text) {
  text = trim(text);
  for (std::string_view unit : {"px", "pt", "em", "rem", "cm", "mm", "in"}) {
    while (text.ends_with(unit)) text.remove_suffix(unit.size());
  }
  while (text.ends_with('%')) text.remove_suffix(1);
  if (!is_float_text(text)) return std::nullopt;
  // strtod reads inf and nan in any case, and the validated text is all it sees.
  const std::string number(text);
  const double value = std::strtod(number.c_str(), nullptr);
  // The range is settled before the cast, since converting a double that does not fit is
  // undefined. "-3" gives 0, "inf" gives 4294967295 and "10.9" gives 10.
  if (std::isnan(value) || value < 0) return 0;
  if (value > 4294967295.0) return 4294967295u;
  return std::uint32_t(value);
}

ParseOutcome parse_image(core::ByteView data, std::string_view file_name, std::string_view content_type,
                         std::uint64_t size) {
  const Bytes b{data};
  Json metadata = parser_base_metadata(file_name, content_type, size);
  // RIFF also opens other containers such as WAV and AVI, so it counts only together with WEBP at
  // offset 8.
  const bool riff = b.has(0, "RIFF");
  if (b.size() == 0) {
    metadata["format"] = "unknown";
  } else if (b.size() >= 2 && b.at(0) == 0xFF && b.at(1) == 0xD8) {
    read_jpeg(b, metadata);
  } else if (b.has(0, kPngSignature)) {
    read_png(b, metadata);
  } else if (b.has(0, "GIF89a") || b.has(0, "GIF87a")) {
    read_gif(b, metadata);
  } else if (b.has(0, "BM")) {
    read_bmp(b, metadata);
  } else if (b.size() >= 4 && (b.size() < 12 || !riff) &&
             (b.has(0, std::string_view("II*\0", 4)) || b.has(0, std::string_view("MM\0*", 4)))) {
    read_tiff(b, metadata);
  } else if (b.size() >= 12 && riff && b.has(8, "WEBP")) {
    read_webp(b, metadata);
  } else if (looks_like_svg(b)) {
    read_svg(b, metadata);
  } else {
    metadata["format"] = "unknown";
  }
  return make_output("", std::move(metadata));
}

}  // namespace zarndb::parsers
