/*
 * Decides the content type of stored bytes and checks the syntax of type strings.
 * resolve_content_type keeps a specific supplied type; otherwise detect_media_type runs the
 * signature table in detect, and only when that finds nothing does looks_like_text choose between
 * plain text and raw bytes. is_valid_content_type is separate: it moves one index through the
 * string with the take_ and skip_ helpers, each starting where the last one stopped. The functions
 * keep no state, and the detection helpers use an empty view to mean no match.
 */
#include "zarndb-lib/engine/tree/content_type.h"

#include <algorithm>
#include <cstdint>

#include "zarndb-lib/engine/fuzzy/utf8.h"

namespace zarndb::tree {

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kEmpty = "application/x-empty";
constexpr std::size_t kTextSampleBytes = 8192;

// The offset is tested before the subtraction, which would otherwise wrap: for 100 bytes and
// offset 257, the first test already returns false.
bool has_at(core::ByteView data, std::size_t offset, std::string_view magic) {
  if (data.size() < offset || data.size() - offset < magic.size()) return false;
  return std::equal(magic.begin(), magic.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Reads past the end as 0, so a test against a non-zero value fails by itself. Where 0 is the
// wanted value, callers check the size as well.
std::uint8_t at(core::ByteView data, std::size_t i) { return i < data.size() ? data[i] : 0; }

// Signatures that are plain printable text also begin ordinary text files, so
// each of those is checked together with a byte that text never holds (a
// control byte or a NUL), wherever the format gives one.

std::string_view iso_bmff_type(core::ByteView data) {
  // Box size (big-endian) below 16 MiB, then "ftyp" and the major brand.
  if (!has_at(data, 4, "ftyp") || at(data, 0) != 0) return {};
  if (has_at(data, 8, "avif") || has_at(data, 8, "avis")) return "image/avif";
  if (has_at(data, 8, "heic") || has_at(data, 8, "heix") || has_at(data, 8, "mif1")) return "image/heic";
  if (has_at(data, 8, "qt  ")) return "video/quicktime";
  if (has_at(data, 8, "M4A ")) return "audio/mp4";
  // Any other brand still counts as MP4, including data that ends right after "ftyp".
  return "application/mp4";
}

bool is_bmp(core::ByteView data) {
  if (!has_at(data, 0, "BM") || data.size() < 18) return false;
  // Four reserved zero bytes, then a known DIB header size.
  for (std::size_t i = 6; i < 10; ++i) {
    if (data[i] != 0) return false;
  }
  // Occupies bytes 14 to 17, hence the minimum of 18 above. A header size of 40 is stored as 28 00
  // 00 00.
  const std::uint32_t dib = core::load_u32le(data.data() + 14);
  return dib == 12 || dib == 40 || dib == 52 || dib == 56 || dib == 64 || dib == 108 || dib == 124;
}

bool is_mp3_frame(core::ByteView data) {
  // MPEG audio frame sync: 11 set bits, layer III, a valid bitrate index.
  if (data.size() < 3 || data[0] != 0xFF || (data[1] & 0xE6) != 0xE2) return false;
  const std::uint8_t bitrate = data[2] >> 4;
  return bitrate != 0 && bitrate != 0x0F;
}

// The first match wins. Literals with embedded NULs need the sv suffix, since a plain literal
// converted to string_view ends at its first NUL.
std::string_view detect(core::ByteView data) {
  using namespace std::string_view_literals;
  if (has_at(data, 0, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (has_at(data, 0, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (has_at(data, 0, "GIF87a") || has_at(data, 0, "GIF89a")) return "image/gif";
  // RIFF is only a container, so the form name at offset 8 decides; an unknown form falls through
  // to the later tests.
  if (has_at(data, 0, "RIFF") && data.size() >= 12) {
    if (has_at(data, 8, "WEBP")) return "image/webp";
    if (has_at(data, 8, "WAVE")) return "audio/wav";
    if (has_at(data, 8, "AVI ")) return "video/x-msvideo";
  }
  if (has_at(data, 0, "%PDF-")) return "application/pdf";
  if (has_at(data, 0, "PK\x03\x04"sv) || has_at(data, 0, "PK\x05\x06"sv) || has_at(data, 0, "PK\x07\x08"sv)) {
    return "application/zip";
  }
  if (has_at(data, 0, "\x1F\x8B"sv)) return "application/gzip";
  if (has_at(data, 0, "\x28\xB5\x2F\xFD"sv)) return "application/zstd";
  // The literal is split because a hex escape takes every hex digit that follows: "\xFD7" would be
  // read as one escape. The ELF and wasm literals below are split for the same reason.
  if (has_at(data, 0, "\xFD" "7zXZ\x00"sv)) return "application/x-xz";
  if (has_at(data, 0, "BZh") && at(data, 3) >= '1' && at(data, 3) <= '9' &&
      has_at(data, 4, "\x31\x41\x59\x26\x53\x59"sv)) {
    return "application/x-bzip2";
  }
  if (has_at(data, 0, "7z\xBC\xAF\x27\x1C"sv)) return "application/x-7z-compressed";
  if (has_at(data, 0, "Rar!\x1A\x07"sv)) return "application/vnd.rar";
  if (has_at(data, 257, "ustar\x00"sv) || has_at(data, 257, "ustar  \x00"sv)) return "application/x-tar";
  if (auto t = iso_bmff_type(data); !t.empty()) return t;
  // ID3v2 tag: version 2 to 4, revision 0.
  if (has_at(data, 0, "ID3") && at(data, 3) >= 2 && at(data, 3) <= 4 && data.size() > 4 && data[4] == 0) {
    return "audio/mpeg";
  }
  if (is_mp3_frame(data)) return "audio/mpeg";
  // Stream structure version 0.
  if (has_at(data, 0, "OggS") && data.size() > 4 && data[4] == 0) return "audio/ogg";
  // The first metadata block is STREAMINFO (type 0, last-block bit either way).
  if (has_at(data, 0, "fLaC") && data.size() > 4 && (data[4] & 0x7F) == 0) return "audio/flac";
  if (is_bmp(data)) return "image/bmp";
  if (has_at(data, 0, "II*\x00"sv) || has_at(data, 0, "MM\x00*"sv)) return "image/tiff";
  // Bytes 4 and 5 hold the image count; requiring one that is not zero keeps out data that merely
  // starts with these four bytes.
  if (has_at(data, 0, "\x00\x00\x01\x00"sv) && data.size() >= 6 && (data[4] | data[5]) != 0) {
    return "image/vnd.microsoft.icon";
  }
  if (has_at(data, 0, "SQLite format 3\x00"sv)) return "application/vnd.sqlite3";
  if (has_at(data, 0, "\x7F" "ELF"sv)) return "application/x-executable";
  if (has_at(data, 0, "\x00" "asm"sv)) return "application/wasm";
  return {};
}

bool looks_like_text(core::ByteView data) {
  const core::ByteView sample = data.first(std::min(data.size(), kTextSampleBytes));
  for (std::uint8_t b : sample) {
    // Tab, line feed and carriage return pass; any other byte below 0x20 makes the data binary. A
    // NUL at offset 9000 lies beyond the sample and is not seen.
    if (b < 0x20 && b != 0x09 && b != 0x0A && b != 0x0D) return false;
  }
  return fuzzy::is_valid_utf8(core::as_chars(sample));
}

// RFC 7230 token characters.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return kExtra.find(c) != std::string_view::npos;
}

// Advances over a non-empty token; false when there is none.
bool take_token(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  while (i < s.size() && is_tchar(s[i])) ++i;
  return i > start;
}

void skip_spaces(std::string_view s, std::size_t& i) {
  while (i < s.size() && s[i] == ' ') ++i;
}

// A quoted string of printable ASCII; backslash quotes the next character.
bool take_quoted(std::string_view s, std::size_t& i) {
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      ++i;
      return true;
    }
    // Steps onto the quoted character, which must still be printable. A quote reached this way
    // does not close the string, and a backslash at the end of the input fails.
    if (c == '\\') {
      ++i;
      if (i >= s.size()) return false;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b > 0x7E) return false;
    ++i;
  }
  return false;
}

}  // namespace

std::string detect_media_type(core::ByteView data) {
  if (data.empty()) return std::string(kEmpty);
  const std::string_view t = detect(data);
  return std::string(t.empty() ? kOctetStream : t);
}

std::string resolve_content_type(core::ByteView data, const std::optional<std::string>& supplied) {
  // The generic type says nothing about the content, so it is treated as if none had been
  // supplied. Other supplied types are returned without a syntax check.
  if (supplied && !supplied->empty() && *supplied != kOctetStream) return *supplied;
  const std::string media = detect_media_type(data);
  // The signature does not show whether the file holds video, so resolving settles on the video
  // type.
  if (media == "application/mp4") return "video/mp4";
  if (media == kEmpty || media == kOctetStream) {
    // Empty data must be caught before the text test, which it would pass because no byte fails.
    if (data.empty()) return std::string(kOctetStream);
    return looks_like_text(data) ? "text/plain" : std::string(kOctetStream);
  }
  return media;
}

// Each loop round takes one parameter. "text/plain; charset=utf-8" passes after one round, while
// "text/plain;" fails because a name must follow the semicolon.
bool is_valid_content_type(std::string_view s) {
  std::size_t i = 0;
  if (!take_token(s, i) || i >= s.size() || s[i] != '/') return false;
  ++i;
  if (!take_token(s, i)) return false;
  while (true) {
    if (i == s.size()) return true;
    // Spaces only around ";", never trailing.
    skip_spaces(s, i);
    // Reaching the end here means spaces came last, since the test at the top of the loop already
    // accepted a clean end.
    if (i == s.size() || s[i] != ';') return false;
    ++i;
    skip_spaces(s, i);
    if (!take_token(s, i) || i >= s.size() || s[i] != '=') return false;
    ++i;
    if (i < s.size() && s[i] == '"') {
      if (!take_quoted(s, i)) return false;
    } else if (!take_token(s, i)) {
      return false;
    }
  }
}

}  // namespace zarndb::tree
