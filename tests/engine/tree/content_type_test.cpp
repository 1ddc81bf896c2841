// Content types of stored files: the supplied-or-detected rule, the signature
// detector and the syntax check of supplied types.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/tree/content_type.h"

namespace zarndb::tree {
namespace {

// Checks three functions against tables of literal byte samples: resolve_content_type chooses
// between a supplied and a detected type, detect_media_type names a type from leading bytes, and
// is_valid_content_type judges how a type is written. The samples come from raw, which keeps
// embedded NUL bytes, and with_padding, which brings a header to a chosen length. Two of the tests
// chain the functions, so that a detected or resolved type also has to pass the syntax check. kPng
// and kMp4 are constants shared between the tests.
template <std::size_t N>
std::string raw(const char (&s)[N]) {
  // N counts the terminator the language adds to a literal, so N - 1 keeps just the bytes as
  // written. raw("ustar\x00") has N = 7 and yields six bytes, the written NUL included; building
  // from a plain const char* would stop at that NUL.
  return std::string(s, N - 1);
}

std::string with_padding(std::string head, std::size_t size, char fill = '\0') {
  // resize cuts as well as extends, so a size below the head's length would drop signature bytes.
  // The gzip head of 4 bytes with size 20 gains 16 fill bytes.
  head.resize(size, fill);
  return head;
}

const std::string kPng = with_padding(raw("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR"), 64);
// The literal is split after \x18 because the f of ftyp is a hex digit and would lengthen the
// escape. The 24 bytes written here match the 0x18 in the leading size field, so keep both in step
// when editing.
const std::string kMp4 = with_padding(raw("\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00" "isomiso2"), 64);

TEST(TreeContentType, ResolveRule) {
  struct Case {
    const char* name;
    std::string data;
    std::optional<std::string> supplied;
    std::string expected;
  };
  // The two-byte character starts at offset 8191, so a sample of 8192 bytes holds \xC3 without its
  // \xA9 and is not complete UTF-8. With one letter less, in utf8_whole, the character ends
  // exactly at byte 8192.
  const std::string utf8_cut = std::string(8191, 'a') + "\xC3\xA9" + "tail";
  const std::string utf8_whole = std::string(8190, 'a') + "\xC3\xA9" + "tail";
  // The NUL lies at offset 9000, beyond the 8192 bytes that are tested, so the data still passes
  // as text.
  const std::string late_binary = std::string(9000, 'a') + raw("\x00\x01\x02");
  // A supplied type is returned unchanged unless it is empty or spelled exactly
  // application/octet-stream; the comparison respects case. Otherwise the signature decides, and
  // data without one becomes text/plain if the sample is valid UTF-8 free of bytes such as NUL or
  // escape.
  const std::vector<Case> cases = {
      {"supplied kept", "hello", "text/html", "text/html"},
      {"supplied upper case kept", "hello", "TEXT/HTML", "TEXT/HTML"},
      {"supplied padding kept", "hello", " text/plain ", " text/plain "},
      {"supplied wins over signature", kPng, "application/x-custom", "application/x-custom"},
      {"supplied octet-stream ignored", kPng, "application/octet-stream", "image/png"},
      {"supplied octet-stream in other case kept", kPng, "Application/Octet-Stream", "Application/Octet-Stream"},
      {"supplied empty ignored", "plain words", "", "text/plain"},
      {"nothing supplied", "plain words", std::nullopt, "text/plain"},
      {"tabs and line breaks", "col1\tcol2\r\nrow\n", std::nullopt, "text/plain"},
      {"delete byte counts as text", "a\x7F" "b", std::nullopt, "text/plain"},
      {"utf-8 text", "gr\xC3\xBC\xC3\x9F" " \xE2\x82\xAC", std::nullopt, "text/plain"},
      {"one NUL", raw("abc\x00" "def"), std::nullopt, "application/octet-stream"},
      {"escape byte", "abc\x1B[0m", std::nullopt, "application/octet-stream"},
      {"invalid utf-8", "abc\xFF", std::nullopt, "application/octet-stream"},
      {"sample ends inside a character", utf8_cut, std::nullopt, "application/octet-stream"},
      {"sample ends after a character", utf8_whole, std::nullopt, "text/plain"},
      {"only the first 8192 bytes are tested", late_binary, std::nullopt, "text/plain"},
      {"mp4 becomes video/mp4", kMp4, std::nullopt, "video/mp4"},
      {"empty", "", std::nullopt, "application/octet-stream"},
      {"empty with octet-stream supplied", "", "application/octet-stream", "application/octet-stream"},
      {"empty with a type supplied", "", "text/markdown", "text/markdown"},
      {"png", kPng, std::nullopt, "image/png"},
      {"pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n", std::nullopt, "application/pdf"},
  };
  for (const auto& c : cases) {
    // The trace puts the row's name into a failure message, and EXPECT_EQ lets the remaining rows
    // run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_content_type(core::as_bytes(c.data), c.supplied), c.expected);
  }
}

TEST(TreeContentType, DetectSignatures) {
  struct Case {
    const char* name;
    std::string data;
    const char* expected;
  };
  std::string tar(512, '\0');
  tar.replace(0, 8, "file.txt");
  // The tar magic sits at offset 257, far behind the file name, so the sample needs a full header
  // block and not just a few leading bytes.
  tar.replace(257, 6, raw("ustar\x00"));
  std::string bmp(64, '\0');
  bmp.replace(0, 2, "BM");
  // The letters BM alone are not enough, as the row for text beginning BM shows, so the sample
  // also fills the header field at offset 14.
  bmp[14] = 40;
  // These are the detector's own answers, before the rule of resolve_content_type is applied: kMp4
  // is application/mp4 here but video/mp4 there, empty input is application/x-empty here, and
  // plain text is application/octet-stream here.
  const std::vector<Case> cases = {
      {"empty", "", "application/x-empty"},
      {"png", kPng, "image/png"},
      {"jpeg", with_padding(raw("\xFF\xD8\xFF\xE0\x00\x10JFIF"), 32), "image/jpeg"},
      {"gif87", "GIF87a\x01\x00", "image/gif"},
      {"gif89", "GIF89a\x01\x00", "image/gif"},
      {"webp", with_padding(raw("RIFF\x24\x00\x00\x00WEBPVP8 "), 32), "image/webp"},
      {"wav", with_padding(raw("RIFF\x24\x00\x00\x00WAVEfmt "), 32), "audio/wav"},
      {"pdf", "%PDF-1.4\n", "application/pdf"},
      {"zip", with_padding(raw("PK\x03\x04\x14\x00"), 30), "application/zip"},
      {"empty zip", with_padding(raw("PK\x05\x06"), 22), "application/zip"},
      {"gzip", with_padding(raw("\x1F\x8B\x08\x00"), 20), "application/gzip"},
      {"zstd", with_padding(raw("\x28\xB5\x2F\xFD\x04\x00"), 16), "application/zstd"},
      {"xz", with_padding(raw("\xFD" "7zXZ\x00\x00"), 16), "application/x-xz"},
      {"bzip2", with_padding(raw("BZh91AY&SY"), 16), "application/x-bzip2"},
      {"7z", with_padding(raw("7z\xBC\xAF\x27\x1C\x00\x04"), 32), "application/x-7z-compressed"},
      {"rar", with_padding(raw("Rar!\x1A\x07\x01\x00"), 16), "application/vnd.rar"},
      {"tar", tar, "application/x-tar"},
      {"mp4", kMp4, "application/mp4"},
      {"mp3 with tag", with_padding(raw("ID3\x04\x00\x00"), 32), "audio/mpeg"},
      {"mp3 frame", with_padding(raw("\xFF\xFB\x90\x64"), 32), "audio/mpeg"},
      {"ogg", with_padding(raw("OggS\x00\x02"), 32), "audio/ogg"},
      {"flac", with_padding(raw("fLaC\x00\x00\x00\x22"), 42), "audio/flac"},
      {"bmp", bmp, "image/bmp"},
      {"tiff little-endian", with_padding(raw("II*\x00\x08\x00"), 16), "image/tiff"},
      {"tiff big-endian", with_padding(raw("MM\x00*\x00\x00\x00\x08"), 16), "image/tiff"},
      {"ico", with_padding(raw("\x00\x00\x01\x00\x01\x00"), 22), "image/vnd.microsoft.icon"},
      {"sqlite", with_padding(raw("SQLite format 3\x00"), 100), "application/vnd.sqlite3"},
      {"elf", with_padding(raw("\x7F" "ELF\x02\x01\x01"), 64), "application/x-executable"},
      {"wasm", raw("\x00" "asm\x01\x00\x00\x00"), "application/wasm"},
      {"unknown binary", raw("\x00\x01\x02\x03\x04"), "application/octet-stream"},
      // Text that happens to begin like a signature stays unrecognised.
      {"text beginning BM", "BMW cars are fast, said the brochure", "application/octet-stream"},
      {"text beginning ID3", "ID3 tags hold the title", "application/octet-stream"},
      {"text beginning OggS", "OggS is a container name", "application/octet-stream"},
      {"text beginning fLaC", "fLaC is the marker", "application/octet-stream"},
      {"text beginning BZh", "BZh9 is bzip2's magic", "application/octet-stream"},
      {"text with ftyp", "abcdftypisom and more", "application/octet-stream"},
      {"short riff", "RIFF", "application/octet-stream"},
      {"plain text", "hello world\n", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_media_type(core::as_bytes(c.data)), c.expected);
  }
}

TEST(TreeContentType, ShortInputsNeverReadPastTheEnd) {
  // Every prefix of every signature-bearing sample: no crash, and a valid answer.
  std::string bmp(64, '\0');
  bmp.replace(0, 2, "BM");
  bmp[14] = 40;
  for (const std::string& sample : {kPng, kMp4, bmp, raw("ID3\x04\x00\x00"), raw("RIFF\x24\x00\x00\x00WEBP")}) {
    // The bound is inclusive, so a 64-byte sample is tried at 65 lengths, from empty to whole.
    for (std::size_t n = 0; n <= sample.size(); ++n) {
      const std::string t = detect_media_type(core::as_bytes(std::string_view(sample).substr(0, n)));
      EXPECT_TRUE(is_valid_content_type(t)) << t;
    }
  }
}

TEST(TreeContentType, ValidSyntax) {
  // Spaces may stand on either side of the semicolon, and a quoted value may hold spaces, escaped
  // quotes or nothing at all.
  const std::vector<std::string> accepted = {
      "text/plain",
      "application/vnd.ms-excel",
      "image/svg+xml",
      "application/x-www-form-urlencoded",
      "text/plain; charset=utf-8",
      "text/plain;charset=utf-8",
      "text/plain ; charset=utf-8",
      "text/plain;  a=1;b=2",
      "multipart/form-data; boundary=\"abc def\"",
      "a/b; x=\"q\\\"uote\"",
      "a/b; x=\"\"",
      "x-!#$%&'*+-.^_`|~/y",
  };
  // The brackets make leading and trailing blanks visible in a failure message.
  for (const auto& s : accepted) EXPECT_TRUE(is_valid_content_type(s)) << "[" << s << "]";

  // An unquoted value may not be empty, though a quoted one may. Control and non-ASCII bytes are
  // refused even inside quotes, and the value ending in a backslash breaks off within an escape.
  const std::vector<std::string> refused = {
      "",
      "text",
      "text/",
      "/plain",
      "text//plain",
      "text/plain/x",
      " text/plain",
      "text/plain ",
      "text /plain",
      "text/ plain",
      "text/plain;",
      "text/plain; charset",
      "text/plain; charset=",
      "text/plain; =utf-8",
      "text/plain; a=b c",
      "text/plain,text/html",
      "text/pl(ain",
      "text/plain\r\nX-Injected: 1",
      "text/plain\n",
      raw("text/plain\x00"),
      "text/pl\tain",
      "text/plain;\ta=b",
      "text/plain; a=\"unterminated",
      "text/plain; a=\"x\ty\"",
      "text/plain; a=\"x\x7Fy\"",
      "text/plain; a=\"trailing\\",
      "t\xC3\xABxt/plain",
      "text/plain; a=\"\xC3\xAB\"",
  };
  for (const auto& s : refused) EXPECT_FALSE(is_valid_content_type(s)) << "[" << s << "]";
}

TEST(TreeContentType, DetectedTypesAreValidSyntax) {
  for (const char* data : {"", "text", "%PDF-", "GIF89a"}) {
    EXPECT_TRUE(is_valid_content_type(resolve_content_type(core::as_bytes(std::string_view(data)), std::nullopt)));
  }
  // kMp4 begins with a NUL, so the loop's const char* form would see it as empty; the std::string
  // keeps its length.
  EXPECT_TRUE(is_valid_content_type(resolve_content_type(core::as_bytes(kMp4), std::nullopt)));
}

}  // namespace
}  // namespace zarndb::tree
