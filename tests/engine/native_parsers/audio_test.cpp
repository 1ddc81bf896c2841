/*
 * Checks the metadata that parse_audio extracts from WAV, MP3 and Ogg Vorbis data. Small builders
 * assemble the input from the inside out: integers go into chunks, frames or comments, these into
 * tags or pages, and the result goes through audio(), which returns the metadata object. Building
 * the bytes by hand lets a test break one length or field at a time. The last test instead reads
 * stored media files and compares the result with saved ffprobe output.
 */
#include "zarndb-lib/engine/native_parsers/audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/engine/native_parsers/parser_test_util.h"

namespace zarndb::parsers {
namespace {

using namespace std::string_literals;
using testing::Json;

// The default name has no audio extension, so calls that leave it out depend on the bytes for the
// format.
Json audio(std::string_view bytes, std::string_view name = "a.bin", std::string_view type = "audio/mpeg") {
  return testing::parsed(parse_audio, bytes, name, type)["metadata"];
}

// Keeps only the low 16 bits of its argument, which le32 relies on when it passes the whole value
// first. For example 352800 is 0x00056220 and comes out of le32 as 20 62 05 00.
std::string le16(unsigned v) { return {char(v), char(v >> 8)}; }
std::string le32(unsigned v) { return le16(v) + le16(v >> 16); }
std::string be32(unsigned v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A frame is a four-byte id, the body size, two flag bytes and the body. The size leaves out the
// ten header bytes and is a plain 32-bit number, unlike the size of the tag around it.
std::string id3_frame(std::string_view id, std::string_view body) {
  return std::string(id) + be32(unsigned(body.size())) + "\0\0"s + std::string(body);
}
// An ID3v2.3 tag around the frames, with `padding` zero bytes after them.
std::string id3v2(const std::string& frames, std::size_t padding = 0) {
  // The tag size counts frames and padding but not the ten-byte tag header. It is spread over four
  // bytes with seven bits each, so 300 is written as 0, 0, 2, 44, because 2 * 128 + 44 = 300.
  const std::size_t size = frames.size() + padding;
  return "ID3\x03\0\0"s +
         std::string{char((size >> 21) & 0x7F), char((size >> 14) & 0x7F), char((size >> 7) & 0x7F),
                     char(size & 0x7F)} +
         frames + std::string(padding, '\0');
}
// Builds the 128-byte block that ends a file: title at offset 3, artist at 33, album at 63, year
// at 93, comment at 97. A title longer than 30 bytes would run into the artist field.
std::string id3v1(std::string title, std::uint8_t genre, std::uint8_t track = 0) {
  std::string block = "TAG" + title;
  block.resize(125, '\0');
  // A zero at offset 125 marks the next byte as a track number instead of comment text. Track 0
  // then means that there is none.
  block += '\0';
  block += char(track);
  block += char(genre);
  return block;
}

TEST(AudioParserTest, FormatFromTheBytesElseFromTheName) {
  // An MP3 frame starts with eleven set bits, so FF E0 qualifies and FF DF does not. The s suffix
  // keeps the zero bytes inside the RIFF literals; without it the string would end at the first
  // one.
  const std::pair<std::string, std::string> cases[] = {
      {"ID3", "mp3"},          {"\xFF\xE0", "mp3"},
      {"\xFF\xDF", "unknown"}, {"RIFF\0\0\0\0WAVE"s, "wav"},
      {"OggS", "ogg"},         {"RIFF\0\0\0\0AVI "s, "unknown"},
  };
  for (const auto& [bytes, format] : cases) EXPECT_EQ(audio(bytes, "notes")["format"], format) << bytes;
  EXPECT_EQ(audio("RIFF\0\0\0\0AVI "s, "clip.avi")["format"], "unknown");
  // The extension is matched without regard to case, and it is consulted because the RIFF type in
  // the bytes is not WAVE.
  Json by_name = audio("RIFF\0\0\0\0AVI "s, "clip.WAV");
  EXPECT_EQ(by_name["format"], "wav");
  EXPECT_TRUE(by_name["sample_rate"].is_null());  // not a RIFF WAVE file: nothing is read
  Json empty = audio("", "song.MP3");
  // Empty input still gives the full set of keys with null values, but no "tags" key. The whole
  // object is compared, so a new metadata key has to be added here too.
  EXPECT_EQ(empty, Json::parse(R"({"bitrate":null,"bits_per_sample":null,"channels":null,"content_type":"audio/mpeg",)"
                               R"("duration_seconds":null,"filename":"song.MP3","format":"mp3","sample_rate":null,)"
                               R"("size":0})"));
  EXPECT_EQ(audio("", "x.oga")["format"], "ogg");
  EXPECT_EQ(audio("", "mp3")["format"], "mp3");  // a name without "." is its own extension
}

// Odd-sized data is followed by a pad byte that the declared size does not count. A reader that
// skipped only the declared size would find the next chunk one byte too early.
std::string wav_chunk(std::string_view id, std::string_view data) {
  return std::string(id) + le32(unsigned(data.size())) + std::string(data) + (data.size() % 2 ? "\0"s : ""s);
}
// The block size is the bytes per sample across all channels: 2 * 16 / 8 = 4. The byte rate is
// then 44100 * 4 = 176400, and the body is 16 bytes long.
std::string fmt_chunk(unsigned channels, unsigned rate, unsigned bits) {
  const unsigned block = channels * bits / 8;
  return wav_chunk("fmt ", le16(1) + le16(channels) + le32(rate) + le32(rate * block) + le16(block) + le16(bits));
}
std::string wav(const std::string& chunks) { return "RIFF" + le32(unsigned(chunks.size() + 4)) + "WAVE" + chunks; }

TEST(AudioParserTest, WavChunks) {
  // The data chunk's declared size counts, even past the end of the file.
  Json m = audio(wav(fmt_chunk(2, 44100, 16) + "data" + le32(352800) + "short"), "a.wav");
  EXPECT_EQ(m["sample_rate"], 44100);
  EXPECT_EQ(m["channels"], 2);
  EXPECT_EQ(m["bits_per_sample"], 16);
  // Eight times the byte rate of 176400.
  EXPECT_EQ(m["bitrate"], 1411200);
  // The declared 352800 bytes divided by 176400 bytes per second; only five bytes of data are
  // present.
  EXPECT_EQ(m["duration_seconds"], 2.0);
  // The byte rate is needed for the duration but must not show up in the result.
  EXPECT_FALSE(m.contains("_byte_rate"));
  EXPECT_FALSE(m.contains("tags"));

  // Chunks are read in order, so a data chunk ahead of the format chunk has no byte rate to divide
  // by and the duration stays null.
  EXPECT_TRUE(audio(wav(wav_chunk("data", "xyz") + fmt_chunk(1, 8000, 8)), "a.wav")["duration_seconds"].is_null());
  // Fifteen bytes are one short of a full format chunk, so nothing is taken from it.
  EXPECT_TRUE(audio(wav(wav_chunk("fmt ", std::string(15, '\1')) + wav_chunk("data", "xy")))["sample_rate"].is_null());

  const std::string list1 = wav_chunk("LIST", "INFO" + wav_chunk("INAM", "Old title\0"s) + wav_chunk("IART", "A"));
  const std::string list2 = wav_chunk("LIST", "INFO" + wav_chunk("INAM", "Title\0\0"s) + wav_chunk("ICMT", "odd") +
                                                  wav_chunk("ICOP", "\xFF") + wav_chunk("ISFT", "\0"s) +
                                                  wav_chunk("ICRD", "2024") + wav_chunk("IGNR", "Jazz") +
                                                  wav_chunk("INAM", "Later title") + wav_chunk("IXYZ", "skipped"));
  Json tagged = audio(wav(fmt_chunk(1, 8000, 8) + list1 + list2 + wav_chunk("data", "ab")), "a.wav");
  // The second list replaces the first as a whole: the artist "A" from the first list is gone, not
  // merged. Within one list the last title wins. Text that is not valid UTF-8, empty text and
  // unknown ids leave no tag.
  EXPECT_EQ(tagged["tags"], Json::parse(R"({"comment":"odd","genre":"Jazz","title":"Later title","year":"2024"})"));
  EXPECT_DOUBLE_EQ(tagged["duration_seconds"].get<double>(), 2.0 / 8000);
  // A list cut short by the end of the file still gives what it holds.
  EXPECT_EQ(audio(wav("LIST" + le32(1000) + "INFO" + wav_chunk("IART", "Cut")))["tags"],
            Json::parse(R"({"artist":"Cut"})"));
}

// Byte 0x90 holds bit-rate index 9, 128 kbit/s, and sample-rate index 0, 44100 Hz. The top two
// bits of the last byte give the channel mode, where only 3 means mono. Duration is estimated from
// the file size: 1000000 * 8 / 128000 = 62.5 seconds.
TEST(AudioParserTest, Mp3FirstFrameHeader) {
  std::string mp3 = "\xFF\xFB\x90\x64"s;
  mp3.resize(1000000, '\0');
  Json m = audio(mp3);
  EXPECT_EQ(m["bitrate"], 128000);
  EXPECT_EQ(m["sample_rate"], 44100);
  EXPECT_EQ(m["channels"], 2);
  EXPECT_EQ(m["duration_seconds"], 62.5);
  EXPECT_TRUE(m["bits_per_sample"].is_null());

  // F3 marks MPEG-2, for which the bit rate and sample rate stay null, since the same indexes mean
  // other values there. The channel mode is still read.
  Json mpeg2 = audio("\xFF\xF3\x90\xC4"s);
  EXPECT_EQ(mpeg2["channels"], 1);
  EXPECT_TRUE(mpeg2["bitrate"].is_null());
  EXPECT_TRUE(mpeg2["sample_rate"].is_null());
  Json free_rate = audio("\xFF\xFB\x0C\x00"s);  // bit-rate index 0, sample-rate index 3
  EXPECT_TRUE(free_rate["bitrate"].is_null());
  EXPECT_TRUE(free_rate["sample_rate"].is_null());
  EXPECT_EQ(free_rate["channels"], 2);
  // The header is looked for after the ID3v2 tag only.
  EXPECT_EQ(audio(id3v2(id3_frame("TXXX", "\xFF\xFB\x90\x64"s)) + "\xFF\xFB\x50\xC0"s)["bitrate"], 64000);
}

TEST(AudioParserTest, Id3v2FramesThenId3v1Fields) {
  // The first body byte selects the encoding: 0 Latin-1, 1 UTF-16, 2 big-endian UTF-16, 3 UTF-8.
  // Text ends at the first zero character, and UTF-16 without a byte order mark is read as
  // little-endian, as the album shows. Some literals are split because "\0" directly followed by a
  // digit would be read as one octal escape. The empty title and the artist with encoding 7 at the
  // end must not displace the earlier values.
  const std::string frames = id3_frame("TIT2", "\0Latin \xE9\0ignored"s) +
                             id3_frame("TPE1", "\1\xFF\xFEh\0i\0\0\0x\0"s) + id3_frame("TALB", "\1a\0b\0"s) +
                             id3_frame("TYER",
                                       "\0"
                                       "1999"s) +
                             id3_frame("TDRC",
                                       "\3"
                                       "2024\0\0"s) +
                             id3_frame("TCON", "\0(17)"s) +
                             id3_frame("TRCK",
                                       "\2\0"
                                       "3\0/\0"
                                       "9"s) +
                             id3_frame("TXXX", "\0x\0y"s) + id3_frame("COMM", "\1eng\0\xFF\xFEx\0"s) +
                             id3_frame("COMM",
                                       "\3eng"
                                       "desc\0caf\xC3\xA9\0"s) +
                             id3_frame("TIT2", "") + id3_frame("TPE1", "\7bad encoding"s);
  Json m = audio(id3v2(frames, 20) + id3v1("v1 title", 255, 7));
  EXPECT_EQ(m["tags"], Json::parse("{\"album\":\"ab\",\"artist\":\"hi\",\"comment\":\"caf\xC3\xA9\",\"genre\":\"(17)\","
                                   "\"title\":\"Latin \xC3\xA9\",\"track\":\"3/9\",\"year\":\"2024\"}"));
  // ID3v1 fills what ID3v2 left out.
  Json v1 = audio(id3v2(id3_frame("TIT2", "\0v2"s)) + id3v1("  v1 title \xA0", 67, 12));
  // A numeric ID3v1 genre is turned into its name, while the "(17)" from ID3v2 above is kept as
  // written. The title from ID3v2 wins over the ID3v1 one.
  EXPECT_EQ(v1["tags"], Json::parse(R"({"genre":"Psychadelic","title":"v2","track":"12"})"));
  std::string block = id3v1("t", 79);
  // Each replacement has the length of the bytes it replaces, which keeps the block at 128 bytes
  // and the later offsets valid.
  block.replace(33, 7, "Artist\0"s);
  block.replace(63, 5, "Album");
  block.replace(93, 4, "1987");
  block.replace(97, 8, " spaced ");
  EXPECT_EQ(audio(block, "v1.mp3")["tags"], Json::parse(R"({"album":"Album","artist":"Artist","comment":"spaced",)"
                                                        R"("genre":"Hard Rock","title":"t","year":"1987"})"));
  // An empty title and genre 80, which gives no name, leave nothing to report, so the key is
  // absent instead of holding an empty object.
  EXPECT_FALSE(audio(id3v1("", 80), "v1.mp3").contains("tags"));
}

TEST(AudioParserTest, Id3v2FramesStopAtPaddingAndAtTheTagEnd) {
  EXPECT_EQ(audio(id3v2(id3_frame("TIT2", "\0one"s), 12) + "TALB"s)["tags"], Json::parse(R"({"title":"one"})"));
  // A frame that claims more than the tag holds ends the tag.
  std::string tag = id3v2(id3_frame("TIT2", "\0one"s) + id3_frame("TALB", "\0two"s));
  // Index 31 is ten bytes of tag header, fourteen bytes for the first frame (ten of header and
  // four of body), then seven to reach the last size byte of the second frame. That frame now
  // claims 100 bytes where 4 remain.
  tag[10 + 14 + 7] = 100;  // TALB's size
  EXPECT_EQ(audio(tag)["tags"], Json::parse(R"({"title":"one"})"));
  // A tag larger than the file: no frame and no frame header.
  const std::string frames = id3_frame("TIT2", "\0one"s) + "\xFF\xFB\x90\x64"s;
  Json cut = audio(id3v2(frames, 100).substr(0, 10 + frames.size()));
  EXPECT_FALSE(cut.contains("tags"));
  EXPECT_TRUE(cut["channels"].is_null());
}

// Each segment length is stored in one byte, so a segment may hold at most 255 bytes. A length of
// exactly 255 means that the packet goes on in the next segment; a shorter one ends it. The header
// fields between the signature and the segment count are left zero.
std::string ogg_page(const std::vector<std::string>& segments) {
  std::string table, body;
  for (const auto& s : segments) {
    table += char(s.size());
    body += s;
  }
  return "OggS\0\0"s + std::string(20, '\0') + char(segments.size()) + table + body;
}
std::string vorbis_comment(std::string_view text) { return le32(unsigned(text.size())) + std::string(text); }

TEST(AudioParserTest, OggVorbisHeaders) {
  // The channel count is at offset 11, the sample rate at 12 and the nominal bit rate at 20. The
  // negative-rate case below overwrites the four bytes at 20, so the order of these parts matters.
  const std::string id = "\1vorbis"s + le32(0) + "\2" + le32(48000) + le32(0) + le32(96000) + le32(0) + "\xB8\1"s;
  std::string comments = "\3vorbis"s + vorbis_comment("vendor") + le32(5) + vorbis_comment("TITLE=Song") +
                         vorbis_comment("no equals sign") + vorbis_comment("TrackNumber=3") +
                         vorbis_comment("date=a=b") + vorbis_comment("title=Later");
  // The comment packet spans two pages: 255-byte segments continue it.
  comments.resize(300, 'x');
  // The 300-byte packet is split into a 255-byte segment that ends the first page and a 45-byte
  // segment on the second. The filler after the comments is not read, because the declared count
  // is five.
  Json m = audio(ogg_page({id, comments.substr(0, 255)}) + ogg_page({comments.substr(255)}), "a.ogg");
  EXPECT_EQ(m["channels"], 2);
  EXPECT_EQ(m["sample_rate"], 48000);
  EXPECT_EQ(m["bitrate"], 96000);
  EXPECT_TRUE(m["duration_seconds"].is_null());
  // Names are matched without regard to case, the text is split at the first equals sign, and a
  // later title replaces an earlier one. The entry without an equals sign is skipped but still
  // counts towards the five.
  EXPECT_EQ(m["tags"], Json::parse(R"({"title":"Later","track":"3","year":"a=b"})"));

  // No vorbis identification: nothing; a negative nominal rate: no bit rate.
  EXPECT_TRUE(audio(ogg_page({"\1opus" + std::string(30, '\0')}))["channels"].is_null());
  std::string negative = id;
  // The bytes ff ff ff ff are -1 when read as a signed number.
  negative.replace(20, 4, le32(unsigned(-1)));
  EXPECT_TRUE(audio(ogg_page({negative}))["bitrate"].is_null());
  // A comment running past its packet ends the list.
  Json cut = audio(
      ogg_page({id, "\3vorbis"s + vorbis_comment("v") + le32(2) + vorbis_comment("title=A") + le32(99) + "artist=B"}));
  // The second comment claims 99 bytes but only 8 follow. The title read before it is kept.
  EXPECT_EQ(cut["tags"], Json::parse(R"({"title":"A"})"));
}

// --- files made by ffmpeg, against ffprobe ---

Json probe(const std::filesystem::path& dir, const std::string& name) {
  return Json::parse(testing::read_file(dir / (name + ".ffprobe.json")));
}

TEST(AudioParserTest, GeneratedFilesReadAsFfprobeReadsThem) {
  const auto dir = testing::fixture_dir("media");
  // ffprobe writes rates as JSON strings, so they are converted before comparing. Channel counts
  // are JSON numbers and are compared directly.
  const auto u = [](const Json& v) { return std::stoul(v.get<std::string>()); };

  Json wav = audio(testing::read_file(dir / "a.wav"), "a.wav");
  Json pw = probe(dir, "a.wav");
  EXPECT_EQ(wav["format"], "wav");
  EXPECT_EQ(wav["duration_seconds"].get<double>(), std::stod(pw["format"]["duration"].get<std::string>()));
  EXPECT_EQ(wav["sample_rate"], u(pw["streams"][0]["sample_rate"]));
  EXPECT_EQ(wav["channels"], pw["streams"][0]["channels"]);
  EXPECT_EQ(wav["bits_per_sample"], pw["streams"][0]["bits_per_sample"]);
  EXPECT_EQ(wav["bitrate"], u(pw["streams"][0]["bit_rate"]));
  EXPECT_EQ(wav["tags"]["title"], pw["format"]["tags"]["title"]);
  EXPECT_EQ(wav["tags"]["artist"], pw["format"]["tags"]["artist"]);
  EXPECT_EQ(wav["tags"]["software"], pw["format"]["tags"]["encoder"]);

  Json mp3 = audio(testing::read_file(dir / "a.mp3"), "a.mp3");
  Json pm = probe(dir, "a.mp3");
  EXPECT_EQ(mp3["bitrate"], u(pm["streams"][0]["bit_rate"]));
  EXPECT_EQ(mp3["sample_rate"], u(pm["streams"][0]["sample_rate"]));
  EXPECT_EQ(mp3["channels"], pm["streams"][0]["channels"]);
  const double probed = std::stod(pm["format"]["duration"].get<std::string>());
  // The MP3 duration is an estimate from file size and bit rate, so it gets a 2 percent margin,
  // whereas the WAV duration above must match exactly.
  EXPECT_NEAR(mp3["duration_seconds"].get<double>(), probed, 0.02 * probed);
  for (const char* key : {"title", "artist", "album", "genre", "track", "comment"}) {
    EXPECT_EQ(mp3["tags"][key], pm["format"]["tags"][key]) << key;
  }
  EXPECT_EQ(mp3["tags"]["year"], pm["format"]["tags"]["date"]);

  Json ogg = audio(testing::read_file(dir / "a.ogg"), "a.ogg");
  // For Ogg the tags are taken from the stream entry of the probe output, not from its format
  // entry as for the other two files.
  Json po = probe(dir, "a.ogg")["streams"][0];
  EXPECT_EQ(ogg["format"], "ogg");
  EXPECT_EQ(ogg["sample_rate"], u(po["sample_rate"]));
  EXPECT_EQ(ogg["channels"], po["channels"]);
  EXPECT_EQ(ogg["bitrate"], u(po["bit_rate"]));
  // Comparing the whole object also fails on any extra tag, which checks by single key would miss.
  EXPECT_EQ(ogg["tags"], Json::parse(R"({"artist":"Ogg Artist","title":"Song","track":"3"})"));
  EXPECT_EQ(ogg["tags"]["title"], po["tags"]["title"]);
  EXPECT_EQ(ogg["tags"]["track"], po["tags"]["track"]);
}

}  // namespace
}  // namespace zarndb::parsers
