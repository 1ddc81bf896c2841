/*
 * Turns a TIFF-structured EXIF block into a fixed set of optional fields and renders them as JSON.
 * parse_exif checks the header, picks the byte order and walks IFD0, which fills fields and also
 * yields the offsets of the EXIF and GPS directories; those are read afterwards, in that order.
 * Directory reads go through Block, with offsets counted from the start of the block. The walks
 * share one ExifData, so a later entry can replace what an earlier one stored, while a string that
 * fails its checks leaves the field as it was.
 */
#include "zarndb-lib/engine/native_parsers/exif.h"

#include <string_view>

#include "zarndb-lib/engine/fuzzy/utf8.h"
#include "zarndb-lib/engine/native_parsers/exif_json.h"
#include "zarndb-lib/engine/native_parsers/text_util.h"

namespace zarndb::parsers {
namespace {

constexpr std::uint16_t kTiffMagic = 42;
// Tag, type, count and value field: 2 + 2 + 4 + 4 bytes.
constexpr std::size_t kEntrySize = 12;
constexpr std::uint16_t kTypeAscii = 2, kTypeShort = 3, kTypeRational = 5, kTypeUndefined = 7;
constexpr std::uint16_t kImageDescription = 270, kMake = 271, kModel = 272, kOrientation = 274, kSoftware = 305,
                        kDateTime = 306, kArtist = 315, kCopyright = 33432, kExifPointer = 34665, kGpsPointer = 34853,
                        kDateTimeOriginal = 36867, kUserComment = 37510;
constexpr std::uint16_t kGpsLatitudeRef = 1, kGpsLatitude = 2, kGpsLongitudeRef = 3, kGpsLongitude = 4;
constexpr std::size_t kCharacterCodeSize = 8;

// Reads of the block in its byte order; a read that does not fit gives 0.
class Block {
 public:
  Block(core::ByteView bytes, bool little_endian) : bytes_(bytes), little_(little_endian) {}
  std::size_t size() const { return bytes_.size(); }
  // Compares by subtraction because offset + length could wrap; the first test keeps the
  // subtraction from going below zero. In a 100-byte block holds(98, 2) is true and holds(99, 2)
  // is false.
  bool holds(std::uint64_t offset, std::uint64_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  std::uint16_t u16(std::uint64_t offset) const {
    if (!holds(offset, 2)) return 0;
    const std::uint8_t* p = bytes_.data() + offset;
    return little_ ? std::uint16_t(p[0] | (p[1] << 8)) : std::uint16_t((p[0] << 8) | p[1]);
  }
  std::uint32_t u32(std::uint64_t offset) const {
    if (!holds(offset, 4)) return 0;
    const std::uint8_t* p = bytes_.data() + offset;
    // The casts come before the shifts: a byte promotes to int, where a high byte such as 0x80
    // shifted by 24 would not fit.
    return little_ ? core::load_u32le(p)
                   : (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
  }
  // Unlike u16 and u32, text and byte do no check of their own; callers must first get true from
  // holds for the range they want.
  std::string_view text(std::uint64_t offset, std::uint64_t length) const {
    return as_text(bytes_.subspan(offset, length));
  }
  std::uint8_t byte(std::uint64_t offset) const { return bytes_[offset]; }

 private:
  core::ByteView bytes_;
  bool little_;
};

struct Entry {
  std::uint64_t at;  // the entry's offset in the block
  std::uint16_t tag, type;
  std::uint32_t count;
  // Four bytes that hold either the value itself, when it is small enough, or the block offset
  // where it starts.
  std::uint64_t value_field() const { return at + 8; }
};

std::optional<std::string> read_ascii_value(const Block& block, const Entry& e) {
  if (e.type != kTypeAscii || e.count < 1) return std::nullopt;
  // Up to four bytes sit in the entry: "N" plus its NUL has count 2 and is read in place, while a
  // count of 20 makes the field an offset.
  const std::uint64_t at = e.count <= 4 ? e.value_field() : block.u32(e.value_field());
  if (!block.holds(at, e.count)) return std::nullopt;
  std::string_view value = block.text(at, e.count);
  // One terminating NUL is dropped if there is one; count is at least 1 here, so back() has a
  // character to look at.
  if (value.back() == '\0') value.remove_suffix(1);
  if (!fuzzy::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> read_user_comment(const Block& block, const Entry& e) {
  if (e.type != kTypeUndefined || e.count <= kCharacterCodeSize) return std::nullopt;
  // The count is above eight here, so the value cannot fit in the entry and the field must be an
  // offset.
  const std::uint64_t at = block.u32(e.value_field());
  if (!block.holds(at, e.count)) return std::nullopt;
  const std::string_view code = block.text(at, kCharacterCodeSize);
  std::string_view body = block.text(at + kCharacterCodeSize, e.count - kCharacterCodeSize);
  if (code.starts_with("UNICODE")) {
    // Little-endian units whatever the block's order; padding units (zero or
    // blank) at the end are dropped before decoding.
    std::size_t units = body.size() / 2;
    // Works from the last unit backwards: 41 00 20 00 00 00 is three units, of which the zero and
    // the blank go and "A" stays. An odd last byte belongs to no unit and is ignored.
    while (units > 0) {
      const char lo = body[2 * units - 2], hi = body[2 * units - 1];
      if (hi != 0 || (lo != 0 && lo != ' ')) break;
      --units;
    }
    if (units == 0) return std::nullopt;
    return utf16_to_utf8(body.substr(0, 2 * units), true, false);
  }
  while (!body.empty() && (body.back() == '\0' || body.back() == ' ')) body.remove_suffix(1);
  if (body.empty() || !fuzzy::is_valid_utf8(body)) return std::nullopt;
  return std::string(body);
}

// Calls `each` for every entry of the directory at `offset` that lies wholly
// inside the block, in order.
template <class Each>
void for_each_entry(const Block& block, std::uint64_t offset, Each each) {
  if (!block.holds(offset, 2)) return;
  const std::uint16_t count = block.u16(offset);
  for (std::uint32_t k = 0; k < count; ++k) {
    // 64-bit arithmetic, so an offset near the 32-bit limit does not wrap. For a directory at 8,
    // the entry with k = 1 starts at 8 + 2 + 12 = 22.
    const std::uint64_t at = offset + 2 + std::uint64_t(k) * kEntrySize;
    // Later entries lie further on, so once one does not fit none of the rest can.
    if (!block.holds(at, kEntrySize)) return;
    each(Entry{at, block.u16(at), block.u16(at + 2), block.u32(at + 4)});
  }
}

// Sub-directory offsets collected while walking IFD0 and followed once that walk is done.
struct Pointers {
  std::optional<std::uint32_t> exif, gps;
};

// Stores only a value that could be read, so a damaged duplicate entry does not erase a good
// earlier one.
bool set_if(std::optional<std::string>& field, std::optional<std::string> value) {
  if (!value) return false;
  field = std::move(value);
  return true;
}

// Serves both IFD0 and the EXIF directory; a null `pointers` makes the walk ignore sub-directory
// offsets, which is what bounds the recursion depth.
void read_ifd(const Block& block, std::uint64_t offset, ExifData& out, Pointers* pointers) {
  for_each_entry(block, offset, [&](const Entry& e) {
    switch (e.tag) {
      case kImageDescription:
        set_if(out.image_description, read_ascii_value(block, e));
        break;
      case kMake:
        set_if(out.camera_make, read_ascii_value(block, e));
        break;
      case kModel:
        set_if(out.camera_model, read_ascii_value(block, e));
        break;
      case kSoftware:
        set_if(out.software, read_ascii_value(block, e));
        break;
      case kArtist:
        set_if(out.artist, read_ascii_value(block, e));
        break;
      case kCopyright:
        set_if(out.copyright, read_ascii_value(block, e));
        break;
      case kDateTime:
        // DateTime only fills a gap, whereas DateTimeOriginal below overwrites, so the original
        // date wins whichever entry or directory comes first.
        if (auto v = read_ascii_value(block, e); v && !out.date_taken) out.date_taken = std::move(v);
        break;
      case kDateTimeOriginal:
        set_if(out.date_taken, read_ascii_value(block, e));
        break;
      case kOrientation:
        // A SHORT takes the first two bytes of the field. In a big-endian block 00 06 00 00 must
        // be read as 6; a four-byte read would give 393216.
        out.orientation = e.type == kTypeShort ? block.u16(e.value_field()) : block.u32(e.value_field());
        break;
      case kUserComment:
        set_if(out.user_comment, read_user_comment(block, e));
        break;
      case kExifPointer:
        if (pointers) pointers->exif = block.u32(e.value_field());
        break;
      case kGpsPointer:
        if (pointers) pointers->gps = block.u32(e.value_field());
        break;
      default:
        break;
    }
  });
}

// Three rationals, each a 32-bit numerator and denominator, make 24 bytes: degrees, minutes,
// seconds. 10/1, 30/1, 3600/100 gives 10 + 0.5 + 0.01 = 10.51.
std::optional<double> read_gps_coordinate(const Block& block, std::uint64_t offset) {
  if (!block.holds(offset, 24)) return std::nullopt;
  double parts[3];
  for (int i = 0; i < 3; ++i) {
    const double num = block.u32(offset + 8 * i), den = block.u32(offset + 8 * i + 4);
    // A zero denominator makes that part count as 0 instead of dropping the coordinate.
    parts[i] = den == 0 ? 0.0 : num / den;
  }
  return parts[0] + parts[1] / 60.0 + parts[2] / 3600.0;
}

// Collects references and coordinates first and combines them after the walk, so the result does
// not depend on which entry comes first.
void read_gps(const Block& block, std::uint64_t offset, ExifData& out) {
  std::optional<char> lat_ref, lon_ref;
  std::optional<double> lat, lon;
  for_each_entry(block, offset, [&](const Entry& e) {
    const std::uint64_t data = e.count < 5 ? e.value_field() : block.u32(e.value_field());
    switch (e.tag) {
      case kGpsLatitudeRef:
      case kGpsLongitudeRef:
        if (e.type == kTypeAscii && e.count >= 1 && block.holds(data, 1)) {
          (e.tag == kGpsLatitudeRef ? lat_ref : lon_ref) = char(block.byte(data));
        }
        break;
      case kGpsLatitude:
      case kGpsLongitude:
        // Three rationals never fit in the entry, hence the field is read as an offset here
        // without looking at `data`.
        if (e.type == kTypeRational && e.count == 3) {
          (e.tag == kGpsLatitude ? lat : lon) = read_gps_coordinate(block, block.u32(e.value_field()));
        }
        break;
      default:
        break;
    }
  });
  // A missing reference compares unequal to the letter, so the coordinate then stays positive.
  if (lat) out.gps_latitude = lat_ref == 'S' ? -*lat : *lat;
  if (lon) out.gps_longitude = lon_ref == 'W' ? -*lon : *lon;
}

bool any_field(const ExifData& e) {
  return e.camera_make || e.camera_model || e.orientation || e.date_taken || e.image_description || e.artist ||
         e.copyright || e.software || e.user_comment || e.gps_latitude || e.gps_longitude;
}

}  // namespace

std::optional<ExifData> parse_exif(core::ByteView bytes) {
  // Eight bytes cover the whole header: byte-order mark, magic number and IFD0 offset. The mark is
  // the same letter twice, "II" for little-endian or "MM" for big-endian.
  if (bytes.size() < 8 || bytes[0] != bytes[1] || (bytes[0] != 'I' && bytes[0] != 'M')) return std::nullopt;
  const Block block(bytes, bytes[0] == 'I');
  if (block.u16(2) != kTiffMagic) return std::nullopt;
  const std::uint32_t ifd0 = block.u32(4);
  if (ifd0 >= block.size()) return std::nullopt;
  ExifData out;
  Pointers pointers;
  // IFD0 has to go first, since it supplies both offsets used below.
  read_ifd(block, ifd0, out, &pointers);
  // Pointers inside the EXIF directory are not followed: at most three passes.
  if (pointers.exif) read_ifd(block, *pointers.exif, out, nullptr);
  if (pointers.gps) read_gps(block, *pointers.gps, out);
  // A well-formed header with no usable field gives the same result as no EXIF at all.
  if (!any_field(out)) return std::nullopt;
  return out;
}

Json exif_to_json(const ExifData& e) {
  Json out = Json::object();
  // Generic over the field type because strings, an integer and doubles all pass through it;
  // absent fields get no key, not a null.
  const auto put = [&](const char* key, const auto& field) {
    if (field) out[key] = *field;
  };
  put("camera_make", e.camera_make);
  put("camera_model", e.camera_model);
  put("orientation", e.orientation);
  put("date_taken", e.date_taken);
  put("image_description", e.image_description);
  put("artist", e.artist);
  put("copyright", e.copyright);
  put("software", e.software);
  put("user_comment", e.user_comment);
  put("gps_latitude", e.gps_latitude);
  put("gps_longitude", e.gps_longitude);
  return out;
}

}  // namespace zarndb::parsers
