/*
 * Checks what parse_image reports for PNG, JPEG, GIF, BMP, TIFF, WebP and SVG input. Small helpers
 * write integers in either byte order and assemble chunks and segments, so the tests can build
 * images that hold headers and hardly any pixels. The facts helper strips the keys that do not
 * depend on the image format, which lets a test compare the whole metadata object and catch
 * unexpected keys as well as missing ones. The last two tests read fixture files and compare the
 * results with reference values saved from PIL and exiftool.
 */
#include "zarndb-lib/engine/native_parsers/image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/engine/native_parsers/parser_test_util.h"
#include "tests/engine/native_parsers/tiff_builder.h"

namespace zarndb::parsers {
namespace {

using namespace std::string_literals;
using testing::Json;
using testing::TiffBuilder;
using enum TiffBuilder::Directory;

// The content type says PNG for all input, so the format reported for other images must come from
// their bytes.
Json image(std::string_view bytes, std::string_view name = "img") {
  return testing::parsed(parse_image, bytes, name, "image/png");
}
// The metadata without the base keys.
Json facts(std::string_view bytes) {
  Json m = image(bytes)["metadata"];
  m.erase("filename");
  m.erase("content_type");
  m.erase("size");
  return m;
}

// Each conversion to char keeps the low eight bits, so be32 can pass the full value to be16 for
// its lower half: be32(640) is 00 00 02 80.
std::string be16(unsigned v) { return {char(v >> 8), char(v)}; }
std::string be32(unsigned v) { return be16(v >> 16) + be16(v); }
std::string le16(unsigned v) { return {char(v), char(v >> 8)}; }
std::string le32(unsigned v) { return le16(v) + le16(v >> 16); }

std::string png_chunk(std::string_view type, std::string_view data) {
  // The length counts the data without the type or the checksum. "CRC!" merely fills the four
  // checksum bytes, so these tests rely on the reader not verifying them.
  return be32(unsigned(data.size())) + std::string(type) + std::string(data) + "CRC!";
}
std::string png(std::uint8_t colour_type, std::string chunks = "") {
  // The braces list single bytes: bit depth 8, the colour type and three zeros. With the two sizes
  // this makes the 13 bytes of an IHDR chunk.
  const std::string ihdr = be32(640) + be32(480) + std::string{8, char(colour_type), 0, 0, 0};
  return std::string("\x89PNG\r\n\x1A\n", 8) + png_chunk("IHDR", ihdr) + chunks;
}
std::string jpeg_segment(std::uint8_t marker, std::string_view payload) {
  // A JPEG segment length includes its own two bytes but not the marker, hence the + 2.
  return std::string{char(0xFF), char(marker)} + be16(unsigned(payload.size() + 2)) + std::string(payload);
}

TEST(ImageParserTest, FormatComesFromTheLeadingBytes) {
  Json out = image(png(2), "photo.jpg");
  EXPECT_EQ(out["text"], "");
  EXPECT_EQ(out["metadata"]["format"], "png");
  EXPECT_EQ(facts(""), Json::parse(R"({"format":"unknown"})"));
  // Two bytes are enough to recognise a BMP. Its size and colour keys are left out because the
  // headers that hold them are absent.
  EXPECT_EQ(facts("BM"), Json::parse(R"({"format":"bmp","is_animated":false})"));
  EXPECT_EQ(facts("GIF89a"), Json::parse(R"({"bit_depth":8,"color_type":"indexed","format":"gif","has_alpha":true})"));
  EXPECT_EQ(facts("ab"), Json::parse(R"({"format":"unknown"})"));
  EXPECT_EQ(facts(std::string("RIFF\0\0\0\0WAVEfmt ", 16)), Json::parse(R"({"format":"unknown"})"));
  EXPECT_EQ(facts(std::string("II*\0", 4))["format"], "tiff");
  EXPECT_EQ(facts(std::string("MM\0*\0\0\0\x08", 8))["byte_order"], "big_endian");
}

TEST(ImageParserTest, JpegFrameHeadersAndExifSegments) {
  // The payload is precision, height, width and component count, with the height before the width.
  const std::string sof0 = std::string{8} + be16(480) + be16(640) + std::string{3};
  // Marker C1 carries the same payload as a C0 frame header, but no size is read from it.
  const std::string sof1_only = "\xFF\xD8" + jpeg_segment(0xC1, sof0) + "\xFF\xD9";
  EXPECT_EQ(facts(sof1_only), Json::parse(R"({"format":"jpeg","has_alpha":false,"is_animated":false})"));

  TiffBuilder first(true), second(false);
  first.ascii(kIfd0, 271, "First");
  second.ascii(kIfd0, 271, "Second");
  const std::string exif_prefix("Exif\0\0", 6);
  // The extra FF bytes before the first segment are padding to be skipped. The second EXIF block
  // replaces the first, and the third, which is not TIFF, leaves it in place. The C0 header is the
  // last one before FF DA, so 20 x 10 with 8 bits is reported.
  const std::string jpeg = "\xFF\xD8\xFF\xFF" + jpeg_segment(0xE1, exif_prefix + first.build()) +
                           jpeg_segment(0xE1, exif_prefix + second.build()) +
                           jpeg_segment(0xE1, exif_prefix + "not tiff") +
                           jpeg_segment(0xC2, std::string{12} + be16(100) + be16(200) + std::string{4}) +
                           jpeg_segment(0xC0, std::string{8} + be16(10) + be16(20) + std::string{1}) + "\xFF\xDA" +
                           be16(2) + "\xFF\xC0 entropy-coded data is not walked";
  Json m = facts(jpeg);
  EXPECT_EQ(m["width"], 20);
  EXPECT_EQ(m["height"], 10);
  EXPECT_EQ(m["bit_depth"], 8);
  EXPECT_EQ(m["color_type"], "grayscale");
  EXPECT_EQ(m["exif"], Json::parse(R"({"camera_make":"Second"})"));
  EXPECT_EQ(facts("\xFF\xD8" + jpeg_segment(0xC0, std::string{8} + be16(1) + be16(2) + std::string{7}))["color_type"],
            "components_7");
  // A segment running past the end is not used.
  EXPECT_FALSE(facts("\xFF\xD8" + jpeg_segment(0xC0, sof0).substr(0, 8)).contains("width"));
}

TEST(ImageParserTest, PngHeaderTextChunksAndAnimation) {
  Json rgba = facts(png(6));
  EXPECT_EQ(rgba, Json::parse(R"({"bit_depth":8,"color_type":"rgba","format":"png","has_alpha":true,)"
                              R"("height":480,"is_animated":false,"width":640})"));
  EXPECT_EQ(facts(png(4))["color_type"], "grayscale_alpha");
  EXPECT_EQ(facts(png(3))["has_alpha"], false);
  // PNG defines no colour type 5.
  EXPECT_EQ(facts(png(5))["color_type"], "unknown");
  EXPECT_EQ(facts(png(2, png_chunk("acTL", std::string(8, '\0'))))["is_animated"], true);

  // A later chunk with the same keyword wins, so "Title" ends as the Latin text, whose invalid
  // byte becomes U+FFFD. An empty tEXt value is kept, but an empty iTXt value is dropped, so
  // "Blank" is missing below. "Short" lacks the NULs that end the language and translated keyword,
  // and its value is then all that follows the first NUL.
  const std::string chunks =
      png_chunk("tEXt", "Title\0Hello"s) + png_chunk("tEXt", "Empty\0"s) + png_chunk("tEXt", "no separator") +
      png_chunk("iTXt", "Caption\0\0\0fr\0L\xC3\xA9gende\0caf\xC3\xA9"s) + png_chunk("iTXt", "Short\0\0\0rest"s) +
      png_chunk("iTXt", "Blank\0\0\0fr\0k\0"s) + png_chunk("tEXt", "Title\0Latin \xE9"s) + png_chunk("IDAT", "pixels");
  // The last chunk claims 1000 bytes but has nine, and what was read before it must remain.
  Json m = facts(png(2, chunks + be32(1000) + "IDAT" + "cut short"));
  EXPECT_EQ(m["width"], 640);
  EXPECT_EQ(m["text_metadata"],
            Json::parse("{\"Caption\":\"caf\xC3\xA9\",\"Empty\":\"\",\"Short\":\"\\u0000\\u0000rest\","
                        "\"Title\":\"Latin \xEF\xBF\xBD\"}"));
  // Without IHDR nothing is read but the format.
  EXPECT_EQ(facts(std::string("\x89PNG\r\n\x1A\n", 8) + png_chunk("acTL", "x")),
            Json::parse(R"({"format":"png","is_animated":false})"));
}

TEST(ImageParserTest, GifImagesAreCountedPastTheirColourTablesAndExtensions) {
  const std::string screen = std::string("GIF89a", 6) + le16(300) + le16(200);
  // The flags byte 81 announces a local colour table of 2^(1+1) = 4 entries, which are the 12
  // bytes of 'c'. Then come the code size, one sub-block of three bytes and the zero that ends the
  // data.
  const std::string image_block = std::string(1, '\x2C') + std::string(8, '\0') + std::string(1, '\x81') +
                                  std::string(12, 'c') + "\x02\x03xyz\x00"s;
  const std::string extension = std::string("\x21\xF9\x04", 3) + std::string(4, 'g') + std::string(1, '\0');
  // The flags byte 80 means a global table of two entries, the six bytes of 'p'. The extension
  // must be skipped without counting as an image.
  const std::string one = screen + std::string("\x80\0\0", 3) + std::string(6, 'p') + extension + image_block + ";";
  EXPECT_EQ(facts(one), Json::parse(R"({"bit_depth":8,"color_type":"indexed","format":"gif","has_alpha":true,)"
                                    R"("height":200,"is_animated":false,"width":300})"));
  const std::string two = screen + std::string("\0\0\0", 3) + image_block + extension + image_block + ";";
  EXPECT_EQ(facts(two)["is_animated"], true);
  // A global colour table that runs past the end leaves no image to count.
  EXPECT_EQ(facts(screen + std::string("\x87\0\0", 3) + image_block + image_block)["is_animated"], false);
  Json ten = facts(screen);
  EXPECT_EQ(ten["width"], 300);
  // The ten bytes end after the width and height, so the size is known but the flags byte needed
  // to find images is absent.
  EXPECT_FALSE(ten.contains("is_animated"));
  EXPECT_FALSE(facts(screen.substr(0, 9)).contains("width"));
}

TEST(ImageParserTest, BmpInfoHeaders) {
  // The "BM" and 12 zeros form the 14-byte file header, so the size of the info header stands at
  // offset 14. The zeros at the end keep the larger headers from running out of data.
  const auto bmp = [](unsigned header, std::string fields) {
    return "BM" + std::string(12, '\0') + le32(header) + fields + std::string(40, '\0');
  };
  // A negative height marks rows stored from the top down, and its absolute value is reported.
  Json down = facts(bmp(40, le32(640) + le32(unsigned(-100)) + le16(1) + le16(24)));
  EXPECT_EQ(down, Json::parse(R"({"bit_depth":24,"color_type":"rgb","format":"bmp","has_alpha":false,)"
                              R"("height":100,"is_animated":false,"width":640})"));
  // The 12-byte header stores width and height in 16 bits, unlike the 40-byte one.
  Json core = facts(bmp(12, le16(33) + le16(44) + le16(1) + le16(8)));
  EXPECT_EQ(core["width"], 33);
  EXPECT_EQ(core["height"], 44);
  EXPECT_EQ(core["color_type"], "indexed");
  Json rgba = facts(bmp(124, le32(1) + le32(1) + le16(1) + le16(32)));
  EXPECT_EQ(rgba["color_type"], "rgba");
  EXPECT_EQ(rgba["has_alpha"], true);
  EXPECT_EQ(facts(bmp(40, le32(1) + le32(1) + le16(1) + le16(2)))["color_type"], "unknown");
  // A header size of 20 is not one the parser reads, so no size or depth is reported, although the
  // fields look valid.
  EXPECT_EQ(facts(bmp(20, le32(1) + le32(1) + le16(1) + le16(24))),
            Json::parse(R"({"format":"bmp","is_animated":false})"));
}

TEST(ImageParserTest, TiffTagsAndTheirExif) {
  TiffBuilder t(false);
  // Tags 256 and 257 are width and height, here once as SHORT and once as LONG. The three depths
  // in tag 258 take six bytes, so they are stored outside the entry, and the first is reported.
  // Tag 271 ends up in the nested exif object.
  t.entry(kIfd0, 256, 3, 1, t.u16(1024))
      .entry(kIfd0, 257, 4, 1, t.u32(768))
      .entry(kIfd0, 258, 3, 3, t.u16(8) + t.u16(8) + t.u16(8))
      .entry(kIfd0, 262, 3, 1, t.u16(2))
      .ascii(kIfd0, 271, "Scanner");
  Json rgb = facts(t.build());
  EXPECT_EQ(rgb, Json::parse(R"({"bit_depth":8,"byte_order":"big_endian","color_type":"rgb",)"
                             R"("exif":{"camera_make":"Scanner"},"format":"tiff","has_alpha":false,)"
                             R"("height":768,"is_animated":false,"width":1024})"));
  TiffBuilder u(true);
  // Tag 277 gives four samples per pixel, which counts as having alpha here whatever the colour
  // space.
  u.entry(kIfd0, 258, 3, 1, u.u16(16)).entry(kIfd0, 262, 3, 1, u.u16(5)).entry(kIfd0, 277, 3, 1, u.u16(4));
  Json cmyk = facts(u.build());
  EXPECT_EQ(cmyk["bit_depth"], 16);
  EXPECT_EQ(cmyk["color_type"], "photometric_5");
  EXPECT_EQ(cmyk["has_alpha"], true);
  EXPECT_EQ(cmyk["byte_order"], "little_endian");
  EXPECT_FALSE(cmyk.contains("exif"));
  TiffBuilder v(true);
  v.raw(kIfd0, 258, 3, 4, 60000);  // values beyond the file read as 0
  EXPECT_EQ(facts(v.build())["bit_depth"], 0);
}

TEST(ImageParserTest, WebpHeaders) {
  // The RIFF size of 100 does not match the data, so these cases need a reader that does not
  // compare the two.
  const auto riff = [](std::string chunk) { return "RIFF" + le32(100) + "WEBP" + chunk; };
  // Width and height use the low 14 bits of their fields and the top two bits are a scale. C000 |
  // 320 must therefore read as 320, and 4000 | 240 as 240.
  const std::string vp8 =
      riff("VP8 " + le32(30) + std::string(3, '\0') + "\x9D\x01\x2A" + le16(0xC000 | 320) + le16(0x4000 | 240) + "pad");
  EXPECT_EQ(facts(vp8), Json::parse(R"({"bit_depth":8,"color_type":"rgb","format":"webp","has_alpha":false,)"
                                    R"("height":240,"is_animated":false,"width":320})"));
  // 400 x 300 with alpha: width - 1 = 399, height - 1 = 299 packed in 14-bit fields.
  const std::string vp8l = riff("VP8L" + le32(10) + "\x2F" +
                                std::string{char(399 & 0xFF), char(((399 >> 8) & 0x3F) | ((299 & 3) << 6)),
                                            char((299 >> 2) & 0xFF), char(0x10 | ((299 >> 10) & 0x0F))});
  // The packed bytes are 8F C1 4A 10: 399 is 18F, whose upper bits share the second byte with the
  // low two bits of 299. The 10 in the last byte is the alpha bit.
  Json lossless = facts(vp8l);
  EXPECT_EQ(lossless["width"], 400);
  EXPECT_EQ(lossless["height"], 300);
  EXPECT_EQ(lossless["color_type"], "rgba");
  for (auto [flags, alpha, animated] : {std::tuple{0x12, true, true}, {0x02, false, true}, {0x10, true, false}}) {
    // Flag 10 is alpha and 02 is animation. The canvas size is stored minus one in three
    // little-endian bytes: 1F 03 00 is 799, so the width is 800, and DF 01 00 is 479, so the
    // height is 480.
    Json m = facts(riff("VP8X" + le32(10) + std::string{char(flags), 0, 0, 0} + "\x1F\x03\0"s + "\xDF\x01\0"s));
    EXPECT_EQ(m["width"], 800);
    EXPECT_EQ(m["height"], 480);
    EXPECT_EQ(m["has_alpha"], alpha);
    EXPECT_EQ(m["is_animated"], animated);
    EXPECT_EQ(m["bit_depth"], 8);
  }
  EXPECT_EQ(facts(riff("ALPH" + std::string(20, '\0'))),
            Json::parse(R"({"bit_depth":8,"format":"webp","is_animated":false})"));
}

TEST(ImageParserTest, SvgStartTagAttributes) {
  // Units are cut off without converting them, so 5cm gives 5.
  Json m = facts(R"(<svg width="100px" height='5cm' viewBox="0 0 10 10" stroke-width="3">)");
  EXPECT_EQ(m, Json::parse(R"({"color_type":"vector","format":"svg","has_alpha":true,"height":5,)"
                           R"("is_animated":false,"viewbox":"0 0 10 10","width":100})"));
  EXPECT_EQ(facts("  <?xml version=\"1.0\"?>\n<svg width='7'>")["width"], 7);
  EXPECT_FALSE(facts(R"(<svg width="auto">)").contains("width"));
  // The first "width=" may sit inside another attribute's name.
  EXPECT_EQ(facts(R"(<svg stroke-width="2" width="9">)")["width"], 2);
  EXPECT_EQ(facts("<!-- c --><svg width=\"1\">")["format"], "unknown");
  EXPECT_EQ(facts("<!DOCTYPE svg><svg width=\"1\">")["format"], "unknown");
  EXPECT_EQ(facts("<svg")["format"], "svg");
  EXPECT_EQ(facts(R"(<?xml?><svg width="4" )")["format"], "svg");
  // The start tag is never closed, so its attributes are not read, though the format is already
  // known.
  EXPECT_FALSE(facts(R"(<?xml?><svg width="4" )").contains("width"));
  // Only the first 512 bytes decide, and they must be UTF-8.
  EXPECT_EQ(facts("<svg>" + std::string(506, ' ') + "\xC3\xA9")["format"], "unknown");
}

TEST(ImageParserTest, SvgLengthsDropTheirUnits) {
  // Suffixes are removed in a fixed order, each as often as it repeats. "3ptpx" loses px and then
  // pt, but "7pxpt" still holds px when pt is gone and fails; "10rem" loses em and leaves "10r".
  // Fractions are cut off, and values outside the 32-bit range are clamped to 0 or 4294967295.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"100px", 100},
      {" 5cm ", 5},
      {"50%", 50},
      {"2.5em", 2},
      {"10rem", std::nullopt},
      {"10pxpx", 10},
      {"3ptpx", 3},
      {"7pxpt", std::nullopt},
      {"1e3", 1000},
      {"-4", 0},
      {"nan", 0},
      {"InFiNiTy", 4294967295u},
      {"5e10", 4294967295u},
      {"+8.9", 8},
      {".5", 0},
      {"1.", 1},
      {"auto", std::nullopt},
      {"", std::nullopt},
      {"1e", std::nullopt},
      {"0x10", std::nullopt},
      {"12in%", std::nullopt},
      {"12%%", 12},
      {"9mm", 9},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_svg_length(text), value) << text;
}

// --- images made by PIL, EXIF written by exiftool ---

TEST(ImageParserTest, GeneratedImagesReadAsPilReadsThem) {
  const auto dir = testing::fixture_dir("images");
  Json pil = Json::parse(testing::read_file(dir / "pil.json"));
  const std::map<std::string, std::string> formats = {{"PNG", "png"},   {"GIF", "gif"},   {"BMP", "bmp"},
                                                      {"TIFF", "tiff"}, {"WEBP", "webp"}, {"JPEG", "jpeg"}};
  // An exact count makes the test fail if the reference file is emptied or shortened, instead of
  // looping over fewer images unnoticed.
  ASSERT_EQ(pil.size(), 16u);
  for (const auto& [name, ref] : pil.items()) {
    SCOPED_TRACE(name);
    Json m = facts(testing::read_file(dir / name));
    const std::string mode = ref["mode"];
    // at() throws for a format missing from the map, so a fixture of a new kind cannot pass
    // unchecked.
    EXPECT_EQ(m["format"], formats.at(ref["format"]));
    EXPECT_EQ(m["width"], ref["width"]);
    EXPECT_EQ(m["height"], ref["height"]);
    EXPECT_EQ(m["bit_depth"], ref["bits"]);
    EXPECT_EQ(m["is_animated"], ref["frames"].get<int>() > 1);
    // A 32-bit BMP counts as having alpha; PIL reads its fourth byte as padding.
    const bool alpha = mode.find('A') != std::string::npos || ref["transparency"].get<bool>() ||
                       (ref["format"] == "BMP" && ref["bits"] == 32);
    EXPECT_EQ(m["has_alpha"], alpha);
    if (ref["format"] == "JPEG") {
      EXPECT_EQ(m["color_type"], mode == "L" ? "grayscale" : mode == "CMYK" ? "cmyk" : "rgb");
    } else if (ref["format"] == "PNG") {
      EXPECT_EQ(m["color_type"], mode == "RGBA" ? "rgba" : "rgb");
    } else if (ref["format"] == "TIFF") {
      EXPECT_EQ(m["color_type"], "rgb");
    }
  }
  EXPECT_EQ(facts(testing::read_file(dir / "text.png"))["text_metadata"],
            Json::parse("{\"Caption\":\"caf\xC3\xA9 au lait\",\"Empty\":\"\",\"Title\":\"Hello\"}"));
}

TEST(ImageParserTest, ExifReadsAsExiftoolReadsIt) {
  const auto dir = testing::fixture_dir("images");
  for (const char* name : {"exif.jpg", "exif.tif"}) {
    SCOPED_TRACE(name);
    // exiftool writes a JSON array with one object per file, hence the [0].
    Json ref = Json::parse(testing::read_file(dir / (std::string(name) + ".exiftool.json")))[0];
    Json exif = facts(testing::read_file(dir / name))["exif"];
    EXPECT_EQ(exif["camera_make"], ref["Make"]);
    EXPECT_EQ(exif["camera_model"], ref["Model"]);
    EXPECT_EQ(exif["orientation"], ref["Orientation"]);
    EXPECT_EQ(exif["date_taken"], ref["DateTimeOriginal"]);
    EXPECT_EQ(exif["user_comment"], ref["UserComment"]);
    EXPECT_EQ(exif["artist"], ref["Artist"]);
    EXPECT_EQ(exif["copyright"], ref["Copyright"]);
    EXPECT_NEAR(exif["gps_latitude"].get<double>(), ref["GPSLatitude"].get<double>(), 1e-6);
    EXPECT_NEAR(exif["gps_longitude"].get<double>(), ref["GPSLongitude"].get<double>(), 1e-6);
  }
}

}  // namespace
}  // namespace zarndb::parsers
