/*
 * Recognizes MP3, WAV and Ogg data and extracts stream properties and text tags into JSON
 * metadata. The format is chosen from the leading bytes first and from the file name only if those
 * do not decide. One reader per format then walks the headers and overwrites the null defaults
 * with what it finds, so absent or cut-off parts leave nulls instead of raising an error. Tags are
 * gathered in a small list under common key names and are added only when at least one was found.
 */
#include "zarndb-lib/engine/native_parsers/audio.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarndb-lib/engine/fuzzy/unicode.h"
#include "zarndb-lib/engine/fuzzy/utf8.h"
#include "zarndb-lib/engine/native_parsers/output_json.h"
#include "zarndb-lib/engine/native_parsers/text_util.h"

namespace zarndb::parsers {
namespace {

constexpr std::size_t kId3HeaderSize = 10;
constexpr std::size_t kId3FrameHeaderSize = 10;
constexpr std::size_t kId3v1Size = 128;
constexpr std::size_t kOggPageHeaderSize = 27;
// These two limits bound the work in read_ogg, however long the stream is.
constexpr int kOggMaxPages = 8;
constexpr std::size_t kOggMaxPackets = 3;

// The ID3v1 genre list as first published: entries 0 to 79.
constexpr std::array<std::string_view, 80> kId3v1Genres = {
    "Blues",
    "Classic Rock",
    "Country",
    "Dance",
    "Disco",
    "Funk",
    "Grunge",
    "Hip-Hop",
    "Jazz",
    "Metal",
    "New Age",
    "Oldies",
    "Other",
    "Pop",
    "R&B",
    "Rap",
    "Reggae",
    "Rock",
    "Techno",
    "Industrial",
    "Alternative",
    "Ska",
    "Death Metal",
    "Pranks",
    "Soundtrack",
    "Euro-Techno",
    "Ambient",
    "Trip-Hop",
    "Vocal",
    "Jazz+Funk",
    "Fusion",
    "Trance",
    "Classical",
    "Instrumental",
    "Acid",
    "House",
    "Game",
    "Sound Clip",
    "Gospel",
    "Noise",
    "AlternRock",
    "Bass",
    "Soul",
    "Punk",
    "Space",
    "Meditative",
    "Instrumental Pop",
    "Instrumental Rock",
    "Ethnic",
    "Gothic",
    "Darkwave",
    "Techno-Industrial",
    "Electronic",
    "Pop-Folk",
    "Eurodance",
    "Dream",
    "Southern Rock",
    "Comedy",
    "Cult",
    "Gangsta",
    "Top 40",
    "Christian Rap",
    "Pop/Funk",
    "Jungle",
    "Native American",
    "Cabaret",
    "New Wave",
    "Psychadelic",
    "Rave",
    "Showtunes",
    "Trailer",
    "Lo-Fi",
    "Tribal",
    "Acid Punk",
    "Acid Jazz",
    "Polka",
    "Retro",
    "Musical",
    "Rock & Roll",
    "Hard Rock",
};

// MPEG-1 Layer III bit rates in kbit/s for the indexes 1 to 14.
constexpr std::array<std::uint32_t, 14> kMp3Kbps = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
// Indexed by a two-bit header field. Value 3 has no entry, so read_mp3 tests for it before the
// lookup.
constexpr std::array<std::uint32_t, 3> kMp3SampleRates = {44100, 48000, 32000};

using Tags = std::vector<std::pair<std::string, std::string>>;

// A small ordered map: later values replace earlier ones.
void put(Tags& tags, std::string_view key, std::string value) {
  // A replaced value keeps the position its key first had.
  for (auto& [k, v] : tags) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  tags.emplace_back(std::string(key), std::move(value));
}
bool has(const Tags& tags, std::string_view key) {
  for (const auto& [k, v] : tags) {
    if (k == key) return true;
  }
  return false;
}
Json to_json(const Tags& tags) {
  Json out = Json::object();
  for (const auto& [k, v] : tags) out[k] = v;
  return out;
}

// Reads integers at byte offsets with no bounds checks, so callers must first prove that the whole
// field lies inside d. The cast to an unsigned byte matters because char may be signed, and a byte
// such as 0xFF would otherwise widen to a negative number.
struct Bytes {
  std::string_view d;
  std::uint8_t at(std::size_t i) const { return static_cast<std::uint8_t>(d[i]); }
  std::uint32_t be32(std::size_t i) const {
    return (std::uint32_t(at(i)) << 24) | (std::uint32_t(at(i + 1)) << 16) | (std::uint32_t(at(i + 2)) << 8) |
           at(i + 3);
  }
  std::uint16_t le16(std::size_t i) const { return std::uint16_t(at(i) | (at(i + 1) << 8)); }
  std::uint32_t le32(std::size_t i) const { return le16(i) | (std::uint32_t(le16(i + 2)) << 16); }
};

// Without a NUL, find returns npos and the whole view is kept.
std::string_view until_nul(std::string_view s) { return s.substr(0, s.find('\0')); }

std::string utf8_without_trailing_nuls(std::string_view s) {
  std::string text = lossy_utf8(s);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// The first byte of the frame selects the text encoding and the rest is the text. An unknown
// encoding or empty text gives nullopt, so the caller stores no tag and any earlier value stays.
std::optional<std::string> id3_text_frame(std::string_view frame) {
  if (frame.empty()) return std::nullopt;
  const std::string_view body = frame.substr(1);
  std::string text;
  switch (frame[0]) {
    case 0:
      text = latin1_to_utf8(until_nul(body));
      break;
    case 1: {
      if (frame.size() < 3) return std::nullopt;
      // Without a byte order mark the units are read as little-endian. A mark is removed so that
      // it does not become part of the text.
      bool little = true;
      std::string_view units = body;
      if (body.starts_with("\xFF\xFE")) {
        units.remove_prefix(2);
      } else if (body.starts_with("\xFE\xFF")) {
        little = false;
        units.remove_prefix(2);
      }
      text = utf16_to_utf8(units, little, true);
      break;
    }
    case 2:
      text = utf16_to_utf8(body, false, true);
      break;
    case 3:
      text = utf8_without_trailing_nuls(body);
      break;
    default:
      return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

// The layout is one encoding byte, three language bytes, a short description ending in NUL, then
// the comment. With encoding 0, "eng", "desc", NUL, "text", the result is "text". If there is no
// NUL, everything after the language counts as the comment. Only encodings 0 and 3 are handled
// here.
std::optional<std::string> id3_comment_frame(std::string_view frame) {
  if (frame.size() < 5) return std::nullopt;
  std::string_view rest = frame.substr(4);  // after the encoding and the language
  if (const std::size_t nul = rest.find('\0'); nul != std::string_view::npos) rest.remove_prefix(nul + 1);
  std::string text;
  if (frame[0] == 3) {
    text = utf8_without_trailing_nuls(rest);
  } else if (frame[0] == 0) {
    text = latin1_to_utf8(until_nul(rest));
  } else {
    return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

// An empty result means the frame is ignored. TYER and TDRC share one key, so the later frame in
// the tag wins.
std::string_view id3_frame_key(std::string_view id) {
  if (id == "TIT2") return "title";
  if (id == "TPE1") return "artist";
  if (id == "TALB") return "album";
  if (id == "TYER" || id == "TDRC") return "year";
  if (id == "TCON") return "genre";
  if (id == "TRCK") return "track";
  if (id == "COMM") return "comment";
  return {};
}

// Fields have a fixed width and are padded, so the text ends at the first NUL and is trimmed. A
// blank field gives nullopt and therefore adds no tag.
std::optional<std::string> read_id3v1_field(std::string_view block, std::size_t offset, std::size_t length) {
  std::string text = latin1_to_utf8(until_nul(block.substr(offset, length)));
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Works in three passes: the ID3v2 tag at the start, the ID3v1 block in the last 128 bytes, then
// the first MPEG frame header after the ID3v2 tag. The size argument is used only for the
// duration, while all bounds come from the bytes in b.
void read_mp3(const Bytes& b, std::uint64_t size, Json& m) {
  Tags tags;
  std::uint64_t scan_from = 0;
  if (b.d.size() >= kId3HeaderSize && b.d.starts_with("ID3")) {
    // Each size byte carries seven bits, so the bytes 0, 0, 2, 1 mean 2 * 128 + 1 = 257. The ten
    // header bytes are not included, which puts the tag end at 267.
    const std::uint64_t tag_size =
        (std::uint64_t(b.at(6)) << 21) | (std::uint64_t(b.at(7)) << 14) | (std::uint64_t(b.at(8)) << 7) | b.at(9);
    const std::uint64_t tag_end = tag_size + kId3HeaderSize;
    // Set even when the tag runs past the data. The frames are then not read, and the sync scan
    // below has nothing to look at.
    scan_from = tag_end;
    if (b.d.size() >= tag_end) {
      // Since tag_end is tag_size + 10, this condition guarantees that a ten-byte frame header
      // fits inside the tag. A frame of size zero still advances by its header, so the loop ends.
      for (std::uint64_t at = kId3HeaderSize; at <= tag_size;) {
        const std::string_view id = b.d.substr(at, 4);
        // A zero identifier marks the start of padding.
        if (id == std::string_view("\0\0\0\0", 4)) break;
        const std::uint64_t frame_size = b.be32(at + 4);
        const std::uint64_t end = at + kId3FrameHeaderSize + frame_size;
        // This also keeps the frame inside the data, because tag_end was checked against its size.
        if (end > tag_end) break;
        const std::string_view frame = b.d.substr(at + kId3FrameHeaderSize, frame_size);
        if (const std::string_view key = id3_frame_key(id); !key.empty()) {
          auto value = key == "comment" ? id3_comment_frame(frame) : id3_text_frame(frame);
          if (value) put(tags, key, std::move(*value));
        }
        at = end;
      }
    }
  }
  if (b.d.size() >= kId3v1Size && b.d.substr(b.d.size() - kId3v1Size).starts_with("TAG")) {
    const std::string_view block = b.d.substr(b.d.size() - kId3v1Size);
    const auto add = [&](std::string_view key, std::optional<std::string> value) {
      // Values from ID3v2 take precedence, and ID3v1 fills only the keys still missing.
      if (value && !has(tags, key)) put(tags, key, std::move(*value));
    };
    add("title", read_id3v1_field(block, 3, 30));
    add("artist", read_id3v1_field(block, 33, 30));
    add("album", read_id3v1_field(block, 63, 30));
    add("year", read_id3v1_field(block, 93, 4));
    add("comment", read_id3v1_field(block, 97, 30));
    const std::uint8_t genre = static_cast<std::uint8_t>(block[127]);
    if (genre < kId3v1Genres.size()) add("genre", std::string(kId3v1Genres[genre]));
    // A zero at 125 followed by a nonzero byte means the last comment byte is a track number. The
    // comment read above stops at that zero, so the number does not leak into its text.
    if (block[125] == 0 && block[126] != 0) add("track", std::to_string(static_cast<std::uint8_t>(block[126])));
  }
  // Starting past the ID3v2 tag keeps tag contents, such as a picture, from being taken for audio.
  // The first match ends the scan, whatever its version or layer.
  for (std::uint64_t at = scan_from; at + 4 <= b.d.size(); ++at) {
    // A frame header begins with eleven set bits: all of the first byte and the top three of the
    // second.
    if (b.at(at) != 0xFF || b.at(at + 1) < 0xE0) continue;
    const std::uint8_t second = b.at(at + 1), third = b.at(at + 2);
    // The mask keeps the version and layer bits and drops the protection bit, so both 0xFA and
    // 0xFB match. A third byte of 0x90 then gives rate index 9, which is 128 kbit/s, and sample
    // index 0, which is 44100 Hz.
    if ((second & 0x1E) == 0x1A) {  // MPEG-1 Layer III
      const std::uint8_t rate = third >> 4;
      if (rate >= 1 && rate <= 14) {
        const std::uint32_t bitrate = kMp3Kbps[rate - 1] * 1000;
        m["bitrate"] = bitrate;
        // An estimate that treats the whole file as audio at this one bit rate: 160000 bytes at
        // 128000 bit/s are divided by 16000 bytes per second, giving 10 seconds.
        m["duration_seconds"] = double(size) / (bitrate * 0.125);
      }
      const std::uint8_t sample = (third >> 2) & 3;
      if (sample < 3) m["sample_rate"] = kMp3SampleRates[sample];
    }
    // The top two bits of the fourth byte hold the channel mode, and only both set means mono.
    m["channels"] = b.at(at + 3) >= 0xC0 ? 1 : 2;
    break;
  }
  if (!tags.empty()) m["tags"] = to_json(tags);
}

std::string_view wav_info_key(std::string_view id) {
  if (id == "INAM") return "title";
  if (id == "IART") return "artist";
  if (id == "ICMT") return "comment";
  if (id == "ICOP") return "copyright";
  if (id == "ICRD") return "year";
  if (id == "IGNR") return "genre";
  if (id == "ISFT") return "software";
  return {};
}

// Walks the RIFF chunks from offset 12, past the RIFF id, the size and "WAVE"; the caller has
// checked those. Sizes are held in 64 bits, so adding a 32-bit chunk size to an offset cannot
// wrap.
void read_wav(const Bytes& b, Json& m) {
  const std::uint64_t n = b.d.size();
  std::optional<std::uint32_t> byte_rate;
  for (std::uint64_t at = 12; at + 8 <= n;) {
    const std::string_view id = b.d.substr(at, 4);
    const std::uint64_t chunk_size = b.le32(at + 4);
    const std::uint64_t data = at + 8;
    if (id == "fmt " && chunk_size >= 16 && data + 16 <= n) {
      m["channels"] = b.le16(data + 2);
      m["sample_rate"] = b.le32(data + 4);
      byte_rate = b.le32(data + 8);
      m["bitrate"] = std::uint32_t(*byte_rate * 8u);
      m["bits_per_sample"] = b.le16(data + 14);
    } else if (id == "data") {
      // The duration uses the declared chunk size, so it does not need the samples to be present,
      // but the "fmt " chunk must come first to supply the byte rate.
      if (byte_rate && *byte_rate != 0) m["duration_seconds"] = double(chunk_size) / *byte_rate;
    } else if (id == "LIST" && chunk_size >= 4 && data + 4 <= n && b.d.substr(data, 4) == "INFO") {
      const std::uint64_t list_end = std::min(data + chunk_size, n);
      Tags tags;
      for (std::uint64_t sub = data + 4; sub + 8 <= list_end;) {
        const std::uint64_t sub_size = b.le32(sub + 4);
        // Clamped to the list, so an oversized entry is cut short. The loop condition ensures
        // value_end is not below sub + 8, which keeps the subtraction below from wrapping.
        const std::uint64_t value_end = std::min(sub + 8 + sub_size, list_end);
        std::string_view value = b.d.substr(sub + 8, value_end - (sub + 8));
        while (!value.empty() && value.back() == '\0') value.remove_suffix(1);
        if (const std::string_view key = wav_info_key(b.d.substr(sub, 4));
            !key.empty() && !value.empty() && fuzzy::is_valid_utf8(value)) {
          put(tags, key, std::string(value));
        }
        sub += 8 + sub_size + (sub_size & 1);
      }
      if (!tags.empty()) m["tags"] = to_json(tags);
    }
    // Chunks are padded to an even length, so a chunk of 5 bytes occupies 6. The INFO entries
    // above follow the same rule.
    at = data + chunk_size + (chunk_size & 1);
  }
}

// Field names are matched without regard to case, so "TITLE" and "Title" give the same key.
std::string_view vorbis_key(const std::string& name) {
  const std::string lower = fuzzy::encode_utf8(fuzzy::to_lower(fuzzy::decode_utf8(name)));
  if (lower == "title") return "title";
  if (lower == "artist") return "artist";
  if (lower == "album") return "album";
  if (lower == "date" || lower == "year") return "year";
  if (lower == "genre") return "genre";
  if (lower == "tracknumber" || lower == "track") return "track";
  if (lower == "comment") return "comment";
  return {};
}

// Rebuilds the first packets from the page segments, then reads stream properties from the first
// packet and tags from the second. Both must carry the Vorbis signature, so other codecs in an Ogg
// container yield neither.
void read_ogg(const Bytes& b, Json& m) {
  const std::uint64_t n = b.d.size();
  std::vector<std::string> packets;
  // Declared outside the page loop so that a packet can continue on the next page.
  std::string current;
  std::uint64_t page = 0;
  for (int pages = 0; pages < kOggMaxPages && packets.size() < kOggMaxPackets; ++pages) {
    if (page + kOggPageHeaderSize > n || b.d.substr(page, 4) != "OggS") break;
    const std::uint64_t segments = b.at(page + 26);
    const std::uint64_t table = page + kOggPageHeaderSize;
    if (table + segments > n) break;
    std::uint64_t data = table + segments, total = 0;
    // Summed before any segment is copied, so the next page is located correctly even if the copy
    // loop stops early.
    for (std::uint64_t s = 0; s < segments; ++s) total += b.at(table + s);
    for (std::uint64_t s = 0; s < segments && packets.size() < kOggMaxPackets; ++s) {
      const std::uint64_t length = b.at(table + s);
      if (data + length > n) break;  // the rest of this page is skipped
      current.append(b.d.substr(data, length));
      data += length;
      // A segment of 255 bytes means the packet goes on. Lengths 255, 255, 10 form one packet of
      // 520 bytes, and a packet of exactly 255 bytes ends with a segment of length 0.
      if (length < 255) {
        packets.push_back(std::move(current));
        current.clear();
      }
    }
    page = table + segments + total;
  }
  if (!packets.empty()) {
    const Bytes id{packets[0]};
    if (packets[0].size() >= 28 && id.at(0) == 1 && packets[0].compare(1, 6, "vorbis") == 0) {
      m["channels"] = id.at(11);
      m["sample_rate"] = id.le32(12);
      // The nominal bit rate is signed, and zero or a negative value leaves the bitrate null.
      if (const auto nominal = std::int32_t(id.le32(20)); nominal > 0) m["bitrate"] = nominal;
    }
  }
  if (packets.size() < 2) return;
  const std::string& p = packets[1];
  const Bytes c{p};
  if (p.size() < 11 || c.at(0) != 3 || p.compare(1, 6, "vorbis") != 0) return;
  const std::uint64_t vendor = c.le32(7);
  // Ensures that the four-byte entry count after the vendor text lies inside the packet. The
  // 64-bit vendor length keeps the sum from wrapping.
  if (15 + vendor > p.size()) return;
  const std::uint64_t count = c.le32(11 + vendor);
  Tags tags;
  std::uint64_t at = 15 + vendor;
  // The count comes from the data, so the packet size also limits the loop.
  for (std::uint64_t i = 0; i < count && at + 4 <= p.size(); ++i) {
    const std::uint64_t length = c.le32(at);
    at += 4;
    // Subtracting cannot wrap, because at is at most p.size() here.
    if (length > p.size() - at) break;
    const std::string comment = lossy_utf8(std::string_view(p).substr(at, length));
    at += length;
    // Splits at the first equals sign, so "TITLE=a=b" has the value "a=b". An entry without one is
    // skipped, and at has already moved past it.
    const std::size_t eq = comment.find('=');
    if (eq == std::string::npos) continue;
    if (const std::string_view key = vorbis_key(comment.substr(0, eq)); !key.empty()) {
      put(tags, key, comment.substr(eq + 1));
    }
  }
  if (!tags.empty()) m["tags"] = to_json(tags);
}

// Content outranks the name: data starting with "OggS" is "ogg" even if the file is called
// "a.mp3". A RIFF file that is not WAVE falls through to the extension. A name without a dot is
// compared whole, so a file named "wav" counts as one.
std::string detect(const Bytes& b, std::string_view file_name) {
  const std::string_view d = b.d;
  if (d.starts_with("ID3")) return "mp3";
  if (d.size() >= 2 && b.at(0) == 0xFF && b.at(1) >= 0xE0) return "mp3";
  const bool riff = d.size() >= 12 && d.starts_with("RIFF");
  if (riff && d.substr(8, 4) == "WAVE") return "wav";
  if (!riff && d.starts_with("OggS")) return "ogg";
  const std::size_t dot = file_name.rfind('.');
  const std::string extension = ascii_lower(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
  if (extension == "mp3") return "mp3";
  if (extension == "wav") return "wav";
  if (extension == "ogg" || extension == "oga") return "ogg";
  return "unknown";
}

}  // namespace

ParseOutcome parse_audio(core::ByteView data, std::string_view file_name, std::string_view content_type,
                         std::uint64_t size) {
  const Bytes b{as_text(data)};
  Json metadata = parser_base_metadata(file_name, content_type, size);
  const std::string format = detect(b, file_name);
  metadata["format"] = format;
  // Sets all five keys up front, so consumers find each of them as null when a reader has no value
  // for it.
  for (const char* key : {"duration_seconds", "sample_rate", "channels", "bitrate", "bits_per_sample"}) {
    metadata[key] = nullptr;
  }
  if (format == "mp3") {
    read_mp3(b, size, metadata);
  } else if (format == "wav") {
    // Checked again because detect may have chosen "wav" from the extension alone. In that case
    // the format is reported but the properties stay null.
    if (b.d.size() >= 12 && b.d.starts_with("RIFF") && b.d.substr(8, 4) == "WAVE") read_wav(b, metadata);
  } else if (format == "ogg") {
    if (b.d.size() >= kOggPageHeaderSize) read_ogg(b, metadata);
  }
  return make_output("", std::move(metadata));
}

}  // namespace zarndb::parsers
