/*
 * Recognizes a video container by its first bytes and reads facts from its headers without
 * decoding any media. parse_video fills the metadata with nulls, picks one reader by signature,
 * and copies over whatever that reader found. The MP4 reader descends through nested boxes with
 * walk_boxes, the AVI reader steps through chunks, and the Matroska reader goes through the
 * elements of the first header only. Each reader works on a Bytes view of the input and stops
 * quietly at malformed or truncated structure, keeping what it has so far. Offsets are 64-bit and
 * are checked against the enclosing region before bytes are read.
 */
#include "zarndb-lib/engine/native_parsers/video.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "zarndb-lib/engine/native_parsers/output_json.h"
#include "zarndb-lib/engine/native_parsers/text_util.h"

namespace zarndb::parsers {
namespace {

// These limits apply to a single walk, not to the whole file: each nested walk_boxes call starts
// its own count.
constexpr int kMaxBoxesPerWalk = 10000;
constexpr int kMaxChunksPerWalk = 10000;
constexpr int kMaxEbmlElements = 1000;
// Written with the length marker bit included, so it matches only IDs read with keep_marker set.
constexpr std::uint32_t kEbmlDocType = 0x4282;
constexpr std::string_view kEbmlSignature = "\x1A\x45\xDF\xA3";
// The last field read from avih is the height at offset 36, four bytes long, hence 40.
constexpr std::size_t kAvihMinSize = 40;

// Sizes come from the file and may be close to 2^64. Clamping at the maximum keeps a sum from
// wrapping round to a small offset, which would send a walk backwards.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A view of the input with fixed-width reads. Only read_u32_be checks its range; at, be64 and le32
// rely on the caller having checked that enough bytes remain, and text needs from <= to and `from`
// within the data.
struct Bytes {
  std::string_view d;
  std::uint64_t size() const { return d.size(); }
  std::uint8_t at(std::uint64_t i) const { return static_cast<std::uint8_t>(d[i]); }
  // None when fewer than four bytes remain.
  std::optional<std::uint32_t> read_u32_be(std::uint64_t i) const {
    // The order matters: size() - i would wrap if i were past the end.
    if (i > size() || size() - i < 4) return std::nullopt;
    return (std::uint32_t(at(i)) << 24) | (std::uint32_t(at(i + 1)) << 16) | (std::uint32_t(at(i + 2)) << 8) |
           at(i + 3);
  }
  std::uint64_t be64(std::uint64_t i) const { return (std::uint64_t(*read_u32_be(i)) << 32) | *read_u32_be(i + 4); }
  std::uint32_t le32(std::uint64_t i) const {
    return at(i) | (std::uint32_t(at(i + 1)) << 8) | (std::uint32_t(at(i + 2)) << 16) |
           (std::uint32_t(at(i + 3)) << 24);
  }
  std::string_view text(std::uint64_t from, std::uint64_t to) const { return d.substr(from, to - from); }
};

// The type is a view into the input, not a copy, so a Box is valid only as long as the data is.
struct Box {
  std::string_view type;
  std::uint64_t begin, end;  // the payload, cut at the region's end
};

// Calls `handle` for each box of [begin, end), at most 10,000.
template <class Handle>
void walk_boxes(const Bytes& b, std::uint64_t begin, std::uint64_t end, Handle handle) {
  std::uint64_t at = begin;
  // at <= end is tested first because a box may declare a size beyond the region, which leaves
  // `at` past the end and would make end - at wrap.
  for (int count = 0; count < kMaxBoxesPerWalk && at <= end && end - at >= 8; ++count) {
    std::uint64_t size = *b.read_u32_be(at);
    std::uint64_t header = 8;
    // Size 1 means that the real size is in the next eight bytes, which makes the header 16 bytes
    // long. Size 0 means that the box runs to the end of the region. The size counts the header
    // too: a box at 0 with size 24 has its payload at 8 to 24, and the next box starts at 24.
    if (size == 1) {
      if (end - at < 16) break;
      size = b.be64(at + 8);
      header = 16;
    } else if (size == 0) {
      size = end - at;
    }
    if (size < header) break;
    const std::uint64_t box_end = std::min(saturating_add(at, size), end);
    if (box_end < at + header) break;
    handle(Box{b.text(at + 4, at + 8), at + header, box_end});
    // Uses the declared size, not the cut one: a box that overruns the region is still handed over
    // with its shortened payload, then the walk ends.
    const std::uint64_t next = saturating_add(at, size);
    if (next <= at) break;
    at = next;
  }
}

// --- the MP4 family ---

struct Mp4 {
  std::string format = "mp4";
  std::optional<std::string> brand;
  std::optional<double> duration;
  std::optional<std::uint32_t> width, height;
  bool audio = false, video = false;
  // Stays empty unless at least one known tag has a value.
  std::optional<Json> tags;
};

// Several keys are split after \xA9 because a hex escape takes in as many hex digits as follow it:
// the A of "ART" or the a of "alb" would become part of the escape.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTagItems = {{
    {"\xA9nam", "title"},
    {"\xA9"
     "ART",
     "artist"},
    {"\xA9"
     "alb",
     "album"},
    {"\xA9"
     "day",
     "year"},
    {"\xA9"
     "cmt",
     "comment"},
    {"\xA9gen", "genre"},
    {"\xA9too", "encoder"},
    {"cprt", "copyright"},
    {"desc", "description"},
}};

// Version 1 stores 64-bit times, which moves the timescale from offset 12 to 20 and the duration
// from 16 to 24. The length tests cover the last byte read in each layout, so the optional reads
// hold a value. A timescale of 1000 and a duration of 5000 give 5.0 seconds.
void read_mvhd(const Bytes& b, const Box& box, Mp4& out) {
  const std::uint64_t length = box.end - box.begin;
  if (length == 0) return;
  const std::uint8_t version = b.at(box.begin);
  std::uint64_t timescale, duration;
  if (version == 1 && length >= 32) {
    timescale = *b.read_u32_be(box.begin + 20);
    duration = b.be64(box.begin + 24);
  } else if (version == 0 && length >= 20) {
    timescale = *b.read_u32_be(box.begin + 12);
    duration = *b.read_u32_be(box.begin + 16);
  } else {
    return;
  }
  // Leaves the duration unset instead of dividing by zero.
  if (timescale == 0) return;
  out.duration = double(duration) / double(timescale);
}

// Walks the track twice: the handler type in mdia tells whether this is a video track, and tkhd,
// which holds the dimensions, may come before it.
void read_trak(const Bytes& b, const Box& trak, Mp4& out) {
  bool video = false, audio = false;
  walk_boxes(b, trak.begin, trak.end, [&](const Box& child) {
    if (child.type != "mdia") return;
    walk_boxes(b, child.begin, child.end, [&](const Box& h) {
      if (h.type != "hdlr" || h.end - h.begin < 12) return;
      const std::string_view handler = b.text(h.begin + 8, h.begin + 12);
      video = video || handler == "vide";
      audio = audio || handler == "soun";
    });
  });
  // Merged with the flags of earlier tracks, so a later audio track does not clear the video flag.
  out.audio = out.audio || audio;
  out.video = out.video || video;
  if (!video) return;
  walk_boxes(b, trak.begin, trak.end, [&](const Box& child) {
    if (child.type != "tkhd" || child.end == child.begin) return;
    // The two dimensions are the last eight bytes of the tkhd layout. Version 0 puts them at 76;
    // the wider times of version 1 add 12 bytes.
    const std::uint64_t base = child.begin + (b.at(child.begin) == 0 ? 76 : 88);
    const auto read = [&](std::uint64_t at, std::optional<std::uint32_t>& field) {
      if (at + 4 > child.end) return;
      // The dimensions are 16.16 fixed point, so the shift keeps whole pixels: 0x07800000 gives
      // 1920. A zero is skipped, so it neither replaces the value of an earlier video track nor
      // shows up as a size.
      if (const std::uint32_t value = *b.read_u32_be(at) >> 16; value != 0) field = value;
    };
    read(base, out.width);
    read(base + 4, out.height);
  });
}

// Follows udta, meta, ilst, item, data. Here the payload of meta begins with four bytes of version
// and flags, which must be skipped before its child boxes line up.
void read_udta(const Bytes& b, const Box& udta, Mp4& out) {
  walk_boxes(b, udta.begin, udta.end, [&](const Box& meta) {
    if (meta.type != "meta" || meta.end - meta.begin <= 4) return;
    walk_boxes(b, meta.begin + 4, meta.end, [&](const Box& ilst) {
      if (ilst.type != "ilst") return;
      Json map = Json::object();
      walk_boxes(b, ilst.begin, ilst.end, [&](const Box& item) {
        const auto entry =
            std::find_if(kTagItems.begin(), kTagItems.end(), [&](const auto& e) { return e.first == item.type; });
        if (entry == kTagItems.end()) return;
        std::optional<std::string> value;
        walk_boxes(b, item.begin, item.end, [&](const Box& data) {
          // Eight bytes of type and locale come before the text, so fewer than nine bytes hold no
          // value.
          if (data.type != "data" || data.end - data.begin < 9) return;
          std::string_view v = b.text(data.begin + 8, data.end);
          const std::size_t last = v.find_last_not_of('\0');
          if (last != std::string_view::npos) v = v.substr(0, last + 1);
          value = lossy_utf8(v);
        });
        if (value) map[std::string(entry->second)] = std::move(*value);
      });
      if (!map.empty()) out.tags = std::move(map);
    });
  });
}

Mp4 read_mp4(const Bytes& b) {
  Mp4 out;
  walk_boxes(b, 0, b.size(), [&](const Box& box) {
    if (box.type != "ftyp" || box.end - box.begin < 4) return;
    // Trimming matters because brands are padded to four characters: "M4V " must compare equal to
    // "M4V". trim returns a view of the temporary string, so the result is copied into `brand`
    // within the same statement.
    const std::string brand(trim(lossy_utf8(b.text(box.begin, box.begin + 4))));
    if (brand.starts_with("qt")) {
      out.format = "mov";
    } else if (brand == "M4V" || brand == "M4VP") {
      out.format = "m4v";
    } else if (brand == "M4A") {
      out.format = "m4a";
    }
    // Other brands, such as "isom", are reported as they are while the format keeps its default
    // "mp4".
    out.brand = brand;
  });
  walk_boxes(b, 0, b.size(), [&](const Box& moov) {
    if (moov.type != "moov") return;
    walk_boxes(b, moov.begin, moov.end, [&](const Box& child) {
      if (child.type == "mvhd") {
        read_mvhd(b, child, out);
      } else if (child.type == "trak") {
        read_trak(b, child, out);
      } else if (child.type == "udta") {
        read_udta(b, child, out);
      }
    });
  });
  return out;
}

// --- AVI ---

struct Avi {
  std::optional<double> duration, frame_rate;
  std::optional<std::uint32_t> width, height;
};

Avi read_avi(const Bytes& b) {
  Avi out;
  const std::uint64_t n = b.size();
  // Skips "RIFF", the file size and the form type, four bytes each.
  std::uint64_t at = 12;
  for (int count = 0; count < kMaxChunksPerWalk && at <= n && n - at >= 8; ++count) {
    const std::uint64_t size = b.le32(at + 4);
    if (b.text(at, at + 4) == "LIST" && n - at >= 12 && b.text(at + 8, at + 12) == "hdrl") {
      const std::uint64_t content = at + 12;
      // The list size includes the four bytes of "hdrl", already passed, so they are taken off; a
      // size below four counts as empty content. The end is cut at the data, so a truncated file
      // still gives its header.
      const std::uint64_t content_end = std::min(content + (size >= 4 ? size - 4 : 0), n);
      std::uint64_t sub = content;
      for (int subs = 0; subs < kMaxChunksPerWalk && sub <= content_end && content_end - sub >= 8; ++subs) {
        const std::uint64_t sub_size = b.le32(sub + 4);
        // Accepted only when its whole payload lies inside the list, which together with the
        // minimum size covers the fixed-offset reads below.
        if (b.text(sub, sub + 4) == "avih" && sub_size <= content_end - sub - 8) {
          const std::uint64_t d = sub + 8;
          if (sub_size < kAvihMinSize) break;
          const std::uint32_t us_per_frame = b.le32(d);
          if (us_per_frame == 0) break;
          // Frame count times microseconds per frame: 300 frames of 40000 give 12.0 seconds, and
          // the rate is 25. A zero frame time has already ended the loop, so the division below
          // has a nonzero divisor.
          out.duration = double(b.le32(d + 16)) * us_per_frame / 1'000'000.0;
          out.frame_rate = 1'000'000.0 / us_per_frame;
          out.width = b.le32(d + 32);
          out.height = b.le32(d + 36);
        }
        // Chunks are padded to an even length that the size field leaves out: a size of 5 advances
        // 8 + 5 + 1 = 14 bytes.
        const std::uint64_t next = sub + 8 + sub_size + (sub_size & 1);
        if (next <= sub) break;
        sub = next;
      }
      // Only the first hdrl list is read; the media chunks after it are not visited.
      break;
    }
    const std::uint64_t next = at + 8 + size + (size & 1);
    if (next <= at) break;
    at = next;
  }
  return out;
}

// --- Matroska ---

// A variable-length integer at `at`: its length is the first byte's leading
// zero bits plus one. None when the first byte is 0 or the bytes run past `end`.
struct Vint {
  std::uint64_t value;  // with or without the marker bit, as asked
  std::uint64_t length;
};
std::optional<Vint> read_vint(const Bytes& b, std::uint64_t at, std::uint64_t end, bool keep_marker) {
  if (at >= end || b.at(at) == 0) return std::nullopt;
  const std::uint8_t first = b.at(at);
  const std::uint64_t length = std::countl_zero(first) + 1;
  if (end - at < length) return std::nullopt;
  // The mask removes the marker and the zeros before it. For 42 82 the length is 2: with the
  // marker the value is 0x4282, without it (0x42 & 0x3F) << 8 | 0x82 = 0x0282. IDs are compared
  // with the marker, sizes are read without it.
  std::uint64_t value = keep_marker ? first : first & (0xFF >> length);
  for (std::uint64_t i = 1; i < length; ++i) value = (value << 8) | b.at(at + i);
  return Vint{value, length};
}

struct Matroska {
  std::string format = "matroska";
  bool header_complete = true;  // false when the header's declared size runs past the data
};

Matroska read_matroska(const Bytes& b) {
  Matroska out;
  // The header's size field follows the four signature bytes.
  const auto size = read_vint(b, 4, b.size(), false);
  if (!size) return out;
  const std::uint64_t begin = 4 + size->length;
  if (size->value > b.size() - begin) {
    out.header_complete = false;
    return out;
  }
  const std::uint64_t end = begin + size->value;
  std::optional<std::string> doc_type;
  std::uint64_t at = begin;
  for (int count = 0; count < kMaxEbmlElements && at < end; ++count) {
    // A first byte below 0x10 would mean an ID longer than four bytes, so the element walk stops
    // there.
    if (b.at(at) < 0x10) break;
    const auto id = read_vint(b, at, end, true);
    if (!id) break;
    const auto data_size = read_vint(b, at + id->length, end, false);
    if (!data_size) break;
    const std::uint64_t data = at + id->length + data_size->length;
    // data cannot be past end, since both integers were read within it, so the subtraction does
    // not wrap. Comparing this way also avoids adding a huge declared size to an offset.
    if (data_size->value > end - data) break;
    if (id->value == kEbmlDocType) {
      std::string text = lossy_utf8(b.text(data, data + data_size->value));
      while (!text.empty() && text.back() == '\0') text.pop_back();
      doc_type = std::move(text);
    }
    at = data + data_size->value;
  }
  // The format is the document type as stored, for example "webm", and falls back to "matroska"
  // when the header has none.
  if (doc_type) out.format = *doc_type;
  return out;
}

}  // namespace

ParseOutcome parse_video(core::ByteView data, std::string_view file_name, std::string_view content_type,
                         std::uint64_t size) {
  const Bytes b{as_text(data)};
  Json m = parser_base_metadata(file_name, content_type, size);
  // Set first so that these keys are present whatever the input. The codec keys are not filled by
  // any reader and stay null; "tags" is not listed because it appears only when tags were found.
  for (const char* key : {"format", "brand", "duration_seconds", "width", "height", "frame_rate", "has_audio",
                          "has_video", "video_codec", "audio_codec"}) {
    m[key] = nullptr;
  }
  const std::string_view d = b.d;
  const std::string_view box_type = d.size() >= 8 ? d.substr(4, 4) : std::string_view();
  const auto set = [&](const char* key, const auto& field) {
    if (field) m[key] = *field;
  };
  // The box type sits after the four-byte size. Other top-level boxes are accepted besides ftyp,
  // so a file that starts with moov or mdat is still read, with a null brand and the format "mp4".
  if (box_type == "ftyp" || box_type == "free" || box_type == "mdat" || box_type == "moov" || box_type == "pnot" ||
      box_type == "skip" || box_type == "wide") {
    Mp4 mp4 = read_mp4(b);
    m["format"] = mp4.format;
    set("brand", mp4.brand);
    set("duration_seconds", mp4.duration);
    set("width", mp4.width);
    set("height", mp4.height);
    // Set only to true: a track kind that was not found stays null, not false.
    if (mp4.audio) m["has_audio"] = true;
    // Only a video handler makes the file video: an audio-only M4A is not.
    if (mp4.video) m["has_video"] = true;
    if (mp4.tags) m["tags"] = std::move(*mp4.tags);
  } else if (d.size() >= 12 && d.starts_with("RIFF")) {
    // Other RIFF forms, such as WAVE, keep every container field null.
    if (d.substr(8, 4) == "AVI ") {
      const Avi avi = read_avi(b);
      m["format"] = "avi";
      m["has_audio"] = true;
      m["has_video"] = true;
      set("duration_seconds", avi.duration);
      set("frame_rate", avi.frame_rate);
      set("width", avi.width);
      set("height", avi.height);
    }
  } else if (d.starts_with(kEbmlSignature)) {
    const Matroska mkv = read_matroska(b);
    m["format"] = mkv.format;
    if (mkv.header_complete) m["has_video"] = true;
  } else if (d.starts_with("FLV")) {
    m["format"] = "flv";
    // The flags are read only when the full nine-byte FLV header is there. A flags byte of 0x05
    // means audio and video, 0x01 video alone; here a missing stream gives false, not null.
    if (d.size() >= 9) {
      m["has_audio"] = (b.at(4) & 0x04) != 0;
      m["has_video"] = (b.at(4) & 0x01) != 0;
    }
  }
  return make_output("", std::move(m));
}

}  // namespace zarndb::parsers
