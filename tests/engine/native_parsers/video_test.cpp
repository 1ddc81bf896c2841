/*
 * Checks the video parser on byte strings built in memory and on media files from a fixture
 * directory. Small builders nest into each other to form MP4 boxes, AVI chunks, Matroska elements
 * and FLV headers, and they compute the size fields, so a test states just the values it cares
 * about. The container() helper parses such a string and strips the metadata keys common to all
 * files. A value the parser could not find is expected as null, which the tests keep apart from
 * false and from zero. The final test compares the parser's results with ffprobe's saved JSON
 * output.
 */
#include "zarndb-lib/engine/native_parsers/video.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/engine/native_parsers/parser_test_util.h"

namespace zarndb::parsers {
namespace {

using namespace std::string_literals;
using testing::Json;

Json video(std::string_view bytes) { return testing::parsed(parse_video, bytes, "v.mp4", "video/mp4")["metadata"]; }

// The char casts keep the low eight bits of each shifted value, so no masking is needed.
std::string be16(unsigned v) { return {char(v >> 8), char(v)}; }
std::string be32(unsigned v) { return be16(v >> 16) + be16(v); }
std::string le32(unsigned v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// The size field counts its own eight header bytes, so an empty box has size 8.
std::string box(std::string_view type, std::string_view payload) {
  return be32(unsigned(payload.size() + 8)) + std::string(type) + std::string(payload);
}
// The payload is the major brand, a minor version of 0 and one compatible brand. The parser should
// report the major brand, so the fixed "isom" at the end must not show up in the results.
std::string ftyp(std::string_view brand) { return box("ftyp", std::string(brand) + be32(0) + "isom"); }
// Version 0 layout: four bytes of version and flags, two 32-bit times, then the timescale at
// payload offset 12 and the duration at 16. The payload is 100 bytes, so the whole box is 108, a
// number the 64-bit size test relies on.
std::string mvhd(unsigned timescale, unsigned duration) {
  return box("mvhd", "\0\0\0\0"s + be32(0) + be32(0) + be32(timescale) + be32(duration) + std::string(80, '\0'));
}
// The handler type sits at payload offset 8, after version, flags and a reserved field.
std::string hdlr(std::string_view handler) { return box("hdlr", std::string(8, '\0') + std::string(handler) + "name"); }
// Version 0 keeps width and height at payload offsets 76 and 80 as 16.16 fixed point, hence the
// shift by 16.
std::string tkhd(unsigned width, unsigned height) {
  return box("tkhd", std::string(76, '\0') + be32(width << 16) + be32(height << 16));
}
// The size comes before the handler that tells what kind of track it is, so the parser meets the
// dimensions before it can know whether they belong to a video.
std::string trak(std::string_view handler, unsigned width, unsigned height) {
  return box("trak", tkhd(width, height) + box("mdia", hdlr(handler)));
}

// Every key but the base ones, with its value.
Json container(std::string_view bytes) {
  Json m = video(bytes);
  // These three depend on the arguments and the input length, so removing them lets a whole object
  // be compared with nulls().
  for (const char* key : {"filename", "content_type", "size"}) m.erase(key);
  return m;
}

// Comparing with this object also proves that each key is present and that no extra key, such as
// tags, was added.
Json nulls() {
  return Json::parse(R"({"audio_codec":null,"brand":null,"duration_seconds":null,"format":null,"frame_rate":null,)"
                     R"("has_audio":null,"has_video":null,"height":null,"video_codec":null,"width":null})");
}

TEST(VideoParserTest, UnknownBytesGiveNulls) {
  EXPECT_EQ(container(""), nulls());
  EXPECT_EQ(container("FL"), nulls());
  // RIFF alone does not make an AVI; the form type after the size has to match as well. The s
  // suffix keeps the NUL bytes, which would otherwise end the string.
  EXPECT_EQ(container("RIFF\0\0\0\0WAVEfmt "s), nulls());
  EXPECT_EQ(testing::parsed(parse_video, "x", "v", "t")["text"], "");
}

TEST(VideoParserTest, Mp4BrandDurationTracksAndTags) {
  // The sound track carries a size of 7 by 7 to show that a non-video track does not set the
  // dimensions: the width stays 1920 from the first video track, and the height is 720 from the
  // last.
  const std::string moov =
      box("moov", mvhd(1000, 5000) + trak("vide", 1920, 1080) + trak("soun", 7, 7) + trak("vide", 0, 720));
  Json m = container(ftyp("isom") + moov + box("mdat", "data"));
  EXPECT_EQ(m["format"], "mp4");
  EXPECT_EQ(m["brand"], "isom");
  // The duration is in timescale units: 5000 / 1000 = 5 seconds.
  EXPECT_EQ(m["duration_seconds"], 5.0);
  EXPECT_EQ(m["width"], 1920);  // the later video track's zero width is not stored
  EXPECT_EQ(m["height"], 720);
  EXPECT_EQ(m["has_audio"], true);
  EXPECT_EQ(m["has_video"], true);
  EXPECT_TRUE(m["frame_rate"].is_null());
  EXPECT_FALSE(m.contains("tags"));

  // Trailing spaces are dropped from the brand, case matters ("m4a " is plain mp4), and M4V
  // matches as a prefix. Each byte that is not UTF-8 becomes one U+FFFD.
  const std::pair<std::string, std::pair<const char*, const char*>> brands[] = {
      {"qt  ", {"mov", "qt"}},
      {"M4A ", {"m4a", "M4A"}},
      {"M4V ", {"m4v", "M4V"}},
      {"M4VP", {"m4v", "M4VP"}},
      {"m4a ", {"mp4", "m4a"}},
      {"mp42", {"mp4", "mp42"}},
      {"\xFF\xFE  ", {"mp4", "\xEF\xBF\xBD\xEF\xBF\xBD"}},
  };
  for (const auto& [brand, expected] : brands) {
    Json b = container(ftyp(brand));
    EXPECT_EQ(b["format"], expected.first) << brand;
    EXPECT_EQ(b["brand"], expected.second) << brand;
  }
  // The last ftyp gives the brand; a brand that names no kind leaves the format.
  EXPECT_EQ(container(ftyp("qt  ") + ftyp("isom"))["format"], "mov");
  EXPECT_EQ(container(ftyp("qt  ") + ftyp("isom"))["brand"], "isom");

  // Only a video handler makes the file video: an audio-only file is not.
  Json audio_only = container(ftyp("M4A ") + box("moov", trak("soun", 0, 0)));
  EXPECT_EQ(audio_only["has_audio"], true);
  EXPECT_TRUE(audio_only["has_video"].is_null());
  // Without an ftyp box the format is still mp4, but the brand stays null.
  Json no_soun = container(box("moov", mvhd(0, 10) + trak("vide", 64, 48)));
  EXPECT_EQ(no_soun["format"], "mp4");
  EXPECT_TRUE(no_soun["brand"].is_null());
  EXPECT_TRUE(no_soun["has_audio"].is_null());
  EXPECT_TRUE(no_soun["duration_seconds"].is_null());  // timescale 0
  EXPECT_EQ(no_soun["width"], 64);
}

TEST(VideoParserTest, Mp4HeaderVersionsAndOddBoxSizes) {
  // mvhd version 1: 64-bit duration.
  const std::string mvhd1 =
      box("mvhd", "\1\0\0\0"s + std::string(16, '\0') + be32(600) + be32(1) + be32(0) + std::string(80, '\0'));
  // Version 1 has two 64-bit times in the 16 zero bytes, then the timescale 600 and a duration
  // whose high word is 1 and low word 0, that is 2^32. Reading just 32 bits would give 1 or 0.
  EXPECT_DOUBLE_EQ(container(box("moov", mvhd1))["duration_seconds"].get<double>(), 4294967296.0 / 600);
  // tkhd version 1 keeps its size at 88 and 92.
  const std::string tkhd1 = box("tkhd", "\1"s + std::string(87, '\0') + be32(320u << 16) + be32(240u << 16));
  Json v1 = container(box("moov", box("trak", tkhd1 + box("mdia", hdlr("vide")))));
  EXPECT_EQ(v1["width"], 320);
  EXPECT_EQ(v1["height"], 240);
  // A 64-bit size (size field 1) and a box running to the end (size field 0).
  const std::string large = be32(1) + "moov" + "\0\0\0\0"s + be32(16 + 108) + mvhd(10, 20);
  // The size 124 covers the 16-byte long header and the 108 bytes of mvhd; 20 / 10 gives 2
  // seconds.
  EXPECT_EQ(container(large)["duration_seconds"], 2.0);
  EXPECT_EQ(container(be32(0) + "moov" + mvhd(10, 30))["duration_seconds"], 3.0);
  // A moov cut short is walked up to the data's end.
  const std::string cut = box("moov", mvhd(10, 40) + trak("vide", 8, 9));
  // The 20 missing bytes come off the end of the trak box, so moov claims more than there is while
  // mvhd is still whole.
  EXPECT_EQ(container(cut.substr(0, cut.size() - 20))["duration_seconds"], 4.0);
  // A size below the header stops the walk.
  EXPECT_TRUE(container(ftyp("isom") + be32(4) + "moov" + mvhd(10, 40))["duration_seconds"].is_null());
}

TEST(VideoParserTest, BoxWalksStopAfterTenThousandBoxes) {
  std::string boxes;
  for (int i = 0; i < 9999; ++i) boxes += box("free", "");
  // Here ftyp is box number 10,000 and is still read. With one more free box before it, it is
  // number 10,001, so the brand is not seen and the format stays mp4.
  EXPECT_EQ(container(boxes + ftyp("qt  "))["format"], "mov");
  EXPECT_EQ(container(boxes + box("free", "") + ftyp("qt  "))["format"], "mp4");
}

TEST(VideoParserTest, Mp4TagsFromTheItemListInUserData) {
  // An item wraps a data box in which eight bytes precede the value.
  const auto item = [](std::string_view type, std::string_view value) {
    return box(type, box("data", be32(1) + be32(0) + std::string(value)));
  };
  // Trailing NULs are cut after text, as in "Clip", but a value made of NULs alone is kept as it
  // is. The unlisted type xxxx and the item without a data box must leave no tag. Some literals
  // are split after \xA9 because the next letter is a hex digit.
  const std::string ilst =
      box("ilst", item("\xA9nam", "Clip\0\0"s) +
                      item("\xA9"
                           "ART",
                           "Ann") +
                      item("\xA9too", "Lavf") + item("cprt", "\0\0"s) + item("xxxx", "no") + item("desc", "D\xFF") +
                      box("\xA9"
                          "alb",
                          "no data box"));
  // Unlike a plain container, meta has four bytes of version and flags before its children, which
  // the walk has to skip.
  const std::string meta = box("meta", "\0\0\0\0"s + hdlr("mdir") + ilst);
  Json m = container(ftyp("isom") + box("moov", box("udta", meta)));
  EXPECT_EQ(m["tags"],
            Json::parse("{\"artist\":\"Ann\",\"copyright\":\"\\u0000\\u0000\",\"description\":\"D\xEF\xBF\xBD\","
                        "\"encoder\":\"Lavf\",\"title\":\"Clip\"}"));
  // A meta box outside udta is not read, and an empty list changes nothing.
  EXPECT_FALSE(container(box("moov", meta))["tags"].is_object());
  // The second udta comes later and has an empty list, so this would fail if it replaced the tags
  // already found.
  EXPECT_EQ(container(box(
                "moov", box("udta", meta) + box("udta", box("meta", "\0\0\0\0"s + box("ilst", "")))))["tags"]["title"],
            "Clip");
}

// The size leaves out the eight header bytes and the padding byte that brings odd data to an even
// length: "odd" is stored with size 3 and takes four bytes.
std::string riff_chunk(std::string_view id, std::string_view data) {
  return std::string(id) + le32(unsigned(data.size())) + std::string(data) + (data.size() % 2 ? "\0"s : ""s);
}
// The frame time is at offset 0, the frame count at 16, and width and height at 32 and 36 of a
// 56-byte header.
std::string avih(unsigned us_per_frame, unsigned frames, unsigned width, unsigned height) {
  return riff_chunk("avih", le32(us_per_frame) + std::string(12, '\0') + le32(frames) + std::string(12, '\0') +
                                le32(width) + le32(height) + std::string(16, '\0'));
}
// The size counts the form type "AVI " besides the chunks, hence the 4.
std::string avi(const std::string& chunks) { return "RIFF" + le32(unsigned(chunks.size() + 4)) + "AVI " + chunks; }

TEST(VideoParserTest, AviMainHeader) {
  // Both the JUNK chunk and strh have odd lengths, so a walk that forgot the padding byte would
  // miss the LIST or the avih after it.
  Json m = container(avi(riff_chunk("JUNK", "odd") +
                         riff_chunk("LIST", "hdrl" + riff_chunk("strh", "x") + avih(40000, 250, 640, 480))));
  EXPECT_EQ(m["format"], "avi");
  // 250 frames of 40,000 microseconds last 10 seconds, and 1,000,000 / 40,000 gives 25 frames per
  // second.
  EXPECT_EQ(m["duration_seconds"], 10.0);
  EXPECT_EQ(m["frame_rate"], 25.0);
  EXPECT_EQ(m["width"], 640);
  EXPECT_EQ(m["height"], 480);
  EXPECT_EQ(m["has_audio"], true);
  EXPECT_EQ(m["has_video"], true);
  EXPECT_TRUE(m["brand"].is_null());

  Json bare = container(avi(riff_chunk("LIST", "movi")));
  EXPECT_EQ(bare["format"], "avi");
  EXPECT_EQ(bare["has_video"], true);
  EXPECT_TRUE(bare["duration_seconds"].is_null());
  EXPECT_TRUE(bare["width"].is_null());
  // A zero frame time gives no values; zero sizes are kept.
  EXPECT_TRUE(container(avi(riff_chunk("LIST", "hdrl" + avih(0, 250, 640, 480))))["frame_rate"].is_null());
  // An AVI size of zero is reported as 0, whereas a zero width in an MP4 track is not stored.
  EXPECT_EQ(container(avi(riff_chunk("LIST", "hdrl" + avih(1000, 1, 0, 0))))["width"], 0);
  // A main header too short to hold its fields is not read, even at the end of the file.
  EXPECT_TRUE(container(avi(riff_chunk("LIST", "hdrl" + "avih"s + le32(0) + "x")))["width"].is_null());
  // The walk ends with the first hdrl list, found or not.
  EXPECT_TRUE(container(avi(riff_chunk("LIST", "hdrl") + riff_chunk("LIST", "hdrl" + avih(40000, 1, 2, 3))))["width"]
                  .is_null());
}

// The single size byte is a marker bit 0x80 with the length in the low seven bits, so content must
// stay below 127 bytes; 0xFF is reserved for an unknown size.
std::string ebml(const std::string& content) { return "\x1A\x45\xDF\xA3"s + char(0x80 | content.size()) + content; }
// An ID carries its own length marker in its leading bits, so it is written as it stands, in one
// byte up to 0xFF and in two above. The data has the same length limit as in ebml().
std::string element(unsigned id, const std::string& data) {
  return (id > 0xFF ? be16(id) : std::string(1, char(id))) + char(0x80 | data.size()) + data;
}

TEST(VideoParserTest, MatroskaDocType) {
  // The pair holds the expected format and whether has_video is set. A doc type is passed on as
  // the format, even an unknown one, without a trailing NUL; if none is found, the format is
  // matroska. In the row cut to 8 bytes, the header declares 7 bytes of content but 3 are left,
  // and that leaves has_video null.
  const std::pair<std::string, std::pair<const char*, bool>> cases[] = {
      {ebml(element(0x4286, "\1") + element(0x4282, "webm")), {"webm", true}},
      {ebml(element(0x4282, "matroska\0"s)), {"matroska", true}},
      {ebml(element(0x4282, "other")), {"other", true}},
      {ebml(element(0x4286, "\1")), {"matroska", true}},
      {"\x1A\x45\xDF\xA3"s, {"matroska", true}},
      {"\x1A\x45\xDF\xA3\0"s, {"matroska", true}},
      {"\x1A\x45\xDF\xA3\x40"s, {"matroska", true}},                      // a two-byte size cut short
      {ebml(element(0x4282, "webm")).substr(0, 8), {"matroska", false}},  // declared size past the end
      {ebml("\x05" + element(0x4282, "webm")), {"matroska", true}},       // an ID below 0x10 stops
  };
  for (const auto& [bytes, expected] : cases) {
    Json m = container(bytes);
    EXPECT_EQ(m["format"], expected.first) << testing::Json(bytes).dump();
    EXPECT_EQ(m["has_video"].is_null(), !expected.second);
    EXPECT_TRUE(m["has_audio"].is_null());
  }
  // At most 1,000 elements are read.
  std::string many;
  // Each of these empty elements takes two bytes, the ID and a size byte of 0x80.
  for (int i = 0; i < 1000; ++i) many += element(0xEC, "");
  // The content is too long for a one-byte size. A first byte of 0x01 announces a size of eight
  // bytes, whose other seven are three zeros and a 32-bit number.
  const auto eight_byte_size = [](std::size_t n) {
    return "\x1A\x45\xDF\xA3\x01"s + std::string(3, '\0') + be32(unsigned(n));
  };
  const std::string doc_type = element(0x4282, "webm");
  // The doc type is element 1,001 here and is not reached. Cutting two bytes removes one filler
  // element, which makes it element 1,000, and it is read.
  EXPECT_EQ(container(eight_byte_size(many.size() + doc_type.size()) + many + doc_type)["format"], "matroska");
  const std::string fewer = many.substr(2);
  EXPECT_EQ(container(eight_byte_size(fewer.size() + doc_type.size()) + fewer + doc_type)["format"], "webm");
}

TEST(VideoParserTest, FlvHeaderFlags) {
  // Bit 0x04 of the fifth byte stands for audio and bit 0x01 for video, so 0x05 sets both.
  Json both = container("FLV\1\x05\0\0\0\x09"s);
  EXPECT_EQ(both["format"], "flv");
  EXPECT_EQ(both["has_audio"], true);
  EXPECT_EQ(both["has_video"], true);
  Json video_only = container("FLV\1\x01\0\0\0\x09"s);
  // FLV states its streams in the header, so a missing one is false, not null as in MP4.
  EXPECT_EQ(video_only["has_audio"], false);
  EXPECT_EQ(video_only["has_video"], true);
  // One byte short of the nine-byte header: the signature still gives the format, but the flags
  // are not read.
  Json short_header = container("FLV\1\x05\0\0\0"s);
  EXPECT_EQ(short_header["format"], "flv");
  EXPECT_TRUE(short_header["has_audio"].is_null());
  EXPECT_TRUE(short_header["has_video"].is_null());
}

// --- files made by ffmpeg, against ffprobe ---

TEST(VideoParserTest, GeneratedFilesReadAsFfprobeReadsThem) {
  const auto dir = testing::fixture_dir("media");
  struct Expect {
    const char* name;
    const char* format;
    double duration_tolerance;  // negative: no duration
  };
  const Expect files[] = {{"v.mp4", "mp4", 0.05}, {"v.mov", "mov", 0.05},    {"a.m4a", "m4a", 0.05},
                          {"v.avi", "avi", 0.05}, {"v.mkv", "matroska", -1}, {"v.webm", "webm", -1},
                          {"v.flv", "flv", -1}};
  for (const Expect& e : files) {
    SCOPED_TRACE(e.name);
    Json m = container(testing::read_file(dir / e.name));
    Json probe = Json::parse(testing::read_file(dir / (std::string(e.name) + ".ffprobe.json")));
    Json video_stream, audio_stream;
    // Every stream that is not video lands in audio_stream, and a later stream of the same kind
    // replaces the earlier. A variable left null means that the file has no such stream.
    for (const Json& s : probe["streams"]) (s["codec_type"] == "video" ? video_stream : audio_stream) = s;
    EXPECT_EQ(m["format"], e.format);
    const std::string name = e.name;
    // A negative tolerance skips the comparison; it does not assert that the duration is null.
    if (e.duration_tolerance > 0) {
      // ffprobe writes the duration as a decimal string, hence stod.
      EXPECT_NEAR(m["duration_seconds"].get<double>(), std::stod(probe["format"]["duration"].get<std::string>()),
                  e.duration_tolerance);
    }
    if (name == "v.mp4" || name == "v.mov" || name == "a.m4a") {
      std::string brand = probe["format"]["tags"]["major_brand"];
      // ffprobe keeps the padding that the parser drops: "qt  " has its last non-space at index 1,
      // so erasing from 2 leaves "qt".
      brand.erase(brand.find_last_not_of(' ') + 1);
      EXPECT_EQ(m["brand"], brand);
      // A missing track is expected as null, because the parser sets these flags only when it
      // meets a matching handler.
      EXPECT_EQ(m["has_audio"], audio_stream.is_null() ? Json() : Json(true));
      EXPECT_EQ(m["has_video"], video_stream.is_null() ? Json() : Json(true));
    }
    if (name == "v.mp4" || name == "a.m4a") {
      EXPECT_EQ(m["tags"]["title"], probe["format"]["tags"]["title"]);
      EXPECT_EQ(m["tags"]["encoder"], probe["format"]["tags"]["encoder"]);
    }
    if (name == "v.mp4" || name == "v.mov" || name == "v.avi") {
      EXPECT_EQ(m["width"], video_stream["width"]);
      EXPECT_EQ(m["height"], video_stream["height"]);
    }
    if (name == "v.avi") {
      EXPECT_EQ(m["frame_rate"], 25.0);
      EXPECT_EQ(video_stream["r_frame_rate"], "25/1");
    }
    if (name == "v.mkv" || name == "v.webm") {
      // has_audio is not compared, since the parser leaves it null for Matroska and WebM.
      EXPECT_EQ(m["has_video"], !video_stream.is_null());
    }
    if (name == "v.flv") {
      EXPECT_EQ(m["has_video"], !video_stream.is_null());
      EXPECT_EQ(m["has_audio"], !audio_stream.is_null());
    }
  }
}

}  // namespace
}  // namespace zarndb::parsers
