/*
 * Builds small TIFF blocks in memory, parses them and checks which camera, GPS and comment fields
 * come back. Each case fills a TiffBuilder with directory entries and passes the result of build()
 * to the exif helper. Multi-byte values come from the same builder's u16, u32 or rationals,
 * because the builder holds the byte order of the block. An empty result means that no known field
 * could be read, which differs from a result in which one field is empty.
 */
#include "zarndb-lib/engine/native_parsers/exif.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/engine/native_parsers/tiff_builder.h"

namespace zarndb::parsers {
namespace {

using testing::TiffBuilder;
using enum TiffBuilder::Directory;

// Callers pass temporaries from build() and read the fields after those are gone, so ExifData has
// to own its text.
std::optional<ExifData> exif(const std::string& block) { return parse_exif(core::as_bytes(block)); }

TEST(ExifReaderTest, CameraFieldsInEitherByteOrder) {
  for (bool little : {true, false}) {
    SCOPED_TRACE(little ? "little-endian" : "big-endian");
    TiffBuilder t(little);
    t.ascii(kIfd0, 271, "Canon")
        .ascii(kIfd0, 272, "EOS 5D")
        .ascii(kIfd0, 306, "2020:01:01 00:00:00")
        .ascii(kIfd0, 270, "desc")
        .ascii(kIfd0, 315, "Ann")
        .ascii(kIfd0, 33432, "CC0")
        .ascii(kIfd0, 305, "ed 1.0")
        .entry(kIfd0, 274, 3, 1, t.u16(6))
        .ascii(kExif, 36867, "2021:07:04 18:30:00")
        .ascii(kExif, 305, "ed 2.0");
    const auto e = exif(t.build());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->camera_make, "Canon");
    EXPECT_EQ(e->camera_model, "EOS 5D");
    EXPECT_EQ(e->date_taken, "2021:07:04 18:30:00");  // DateTimeOriginal wins over DateTime
    EXPECT_EQ(e->image_description, "desc");
    EXPECT_EQ(e->artist, "Ann");
    EXPECT_EQ(e->copyright, "CC0");
    EXPECT_EQ(e->software, "ed 2.0");  // the EXIF directory's value replaces IFD0's
    EXPECT_EQ(e->orientation, 6u);
    EXPECT_FALSE(e->gps_latitude);
  }
  TiffBuilder t(true);
  t.ascii(kIfd0, 306, "2020:01:01 00:00:00").ascii(kIfd0, 306, "2022:02:02 00:00:00");
  EXPECT_EQ(exif(t.build())->date_taken, "2020:01:01 00:00:00");  // the first DateTime stays
}

TEST(ExifReaderTest, ValuesAreReadOnlyWhereTheyFit) {
  TiffBuilder t(true);
  // The numbers after the directory are tag, type and count. A value of up to four bytes sits in
  // the entry itself and a longer one is reached through an offset, so ten ASCII bytes for tag 272
  // make 5000 an offset.
  t.entry(kIfd0, 274, 4, 1, t.u32(6))          // LONG orientation
      .entry(kIfd0, 271, 2, 4, "Sony")         // four bytes, in the value field, no NUL
      .entry(kIfd0, 271, 2, 5, "\xFF\xFExyz")  // not UTF-8: the earlier Make stays
      .raw(kIfd0, 272, 2, 10, 5000)            // points outside the block
      .entry(kIfd0, 270, 3, 3, "abcdef")       // not ASCII
      .ascii(kIfd0, 315, std::string("a\0b ", 4));
  const auto e = exif(t.build());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->orientation, 6u);
  EXPECT_EQ(e->camera_make, "Sony");
  EXPECT_FALSE(e->camera_model);
  EXPECT_FALSE(e->image_description);
  EXPECT_EQ(e->artist, std::string("a\0b ", 4));  // one NUL dropped, the rest kept
}

TEST(ExifReaderTest, GpsCoordinates) {
  TiffBuilder t(false);
  t.entry(kGps, 1, 2, 2, std::string("N\0", 2))
      .entry(kGps, 2, 5, 3, t.rationals({{40, 1}, {26, 1}, {46, 1}}))
      .entry(kGps, 3, 2, 2, std::string("W\0", 2))
      .entry(kGps, 4, 5, 3, t.rationals({{79, 1}, {58, 1}, {56, 1}}));
  auto e = exif(t.build());
  ASSERT_TRUE(e);
  // 40 + 26/60 + 46/3600 gives 40.446111, and "W" makes 79 + 58/60 + 56/3600 = 79.982222 negative.
  EXPECT_NEAR(*e->gps_latitude, 40.446111, 1e-6);
  EXPECT_NEAR(*e->gps_longitude, -79.982222, 1e-6);

  TiffBuilder u(true);
  u.entry(kGps, 1, 2, 2, std::string("S\0", 2))
      .entry(kGps, 2, 5, 3, u.rationals({{10, 1}, {30, 0}, {36, 10}}))  // a zero denominator counts as 0
      .entry(kGps, 3, 2, 2, std::string("w\0", 2))                      // lower case: not west
      .entry(kGps, 4, 5, 2, u.rationals({{79, 1}, {58, 1}}));           // count 2: ignored
  e = exif(u.build());
  ASSERT_TRUE(e);
  // 10 degrees + 0 minutes + 3.6/3600 is 10.001, and "S" negates it.
  EXPECT_NEAR(*e->gps_latitude, -10.001, 1e-9);
  EXPECT_FALSE(e->gps_longitude);
}

TEST(ExifReaderTest, UserCommentByCharacterCode) {
  const auto comment = [](bool little, const std::string& code_and_body) {
    TiffBuilder t(little);
    t.entry(kExif, 37510, 7, std::uint32_t(code_and_body.size()), code_and_body);
    auto e = exif(t.build());
    // No value stands both for a block without fields and for a block whose comment was dropped.
    return e ? e->user_comment : std::nullopt;
  };
  const std::string zeros(8, '\0');
  EXPECT_EQ(comment(true, std::string("ASCII\0\0\0", 8) + "hello   " + std::string(2, '\0')), "hello");
  EXPECT_EQ(comment(true, zeros + "caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(comment(true, std::string("JIS\0\0\0\0\0", 8) + "plain"), "plain");
  EXPECT_EQ(comment(true, std::string("ASCII\0\0\0", 8) + std::string(4, '\0')), std::nullopt);
  EXPECT_EQ(comment(true, zeros + "\xFF\xFE"), std::nullopt);
  // UNICODE bodies are little-endian units in either block order; padding goes.
  const std::string utf16 = std::string("h\0i\0\x3D\xD8\x00\xDE\x00\xD8 \0\0\0", 14);
  // The 14 bytes are h, i, the pair D83D DE00 (U+1F600, four UTF-8 bytes), a lone D800 that
  // becomes U+FFFD, then a blank and a NUL that are trimmed.
  for (bool little : {true, false}) {
    EXPECT_EQ(comment(little, std::string("UNICODE\0", 8) + utf16), "hi\xF0\x9F\x98\x80\xEF\xBF\xBD");
  }
  EXPECT_EQ(comment(true, std::string("UNICODE\0", 8) + "x"), std::nullopt);
  TiffBuilder t(true);
  t.entry(kExif, 37510, 7, 8, zeros);  // count not above 8
  // The comment is the block's sole entry, so dropping it leaves no field and the whole parse
  // gives nothing.
  EXPECT_FALSE(exif(t.build()));
}

TEST(ExifReaderTest, BlocksWithoutHeaderOrFieldsGiveNothing) {
  EXPECT_FALSE(exif(std::string("II*\0\x08\0\0", 7)));
  EXPECT_FALSE(exif(std::string("IM*\0\x08\0\0\0\0\0", 10)));
  TiffBuilder wrong_magic(true);
  wrong_magic.magic(43).ascii(kIfd0, 271, "Canon");
  EXPECT_FALSE(exif(wrong_magic.build()));
  TiffBuilder unknown(true);
  unknown.entry(kIfd0, 999, 3, 1, unknown.u16(1));
  EXPECT_FALSE(exif(unknown.build()));
  EXPECT_FALSE(exif(std::string("II*\0\xFF\0\0\0", 8)));  // IFD0 beyond the block
  // A pointer back to IFD0 is read once more as an EXIF directory and no further.
  TiffBuilder loop(true);
  // Offset 8 is IFD0 itself, right behind the eight-byte header, so both pointer tags lead back
  // into the directory that holds them. The parse has to end and still keep the Make.
  loop.ascii(kIfd0, 271, "Loop").raw(kIfd0, 34665, 4, 1, 8).raw(kIfd0, 34853, 4, 1, 8);
  const auto e = exif(loop.build());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->camera_make, "Loop");
}

}  // namespace
}  // namespace zarndb::parsers
