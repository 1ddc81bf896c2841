#pragma once
// Builds TIFF structures (EXIF blocks, TIFF files) for the tests: a header,
// IFD0 with the pointers to an EXIF and a GPS directory when those have
// entries, the directories, then the values that do not fit a value field.

#include <cstdint>
#include <string>
#include <vector>

namespace zarndb::parsers::testing {

class TiffBuilder {
 public:
  enum Directory { kIfd0 = 0, kExif = 1, kGps = 2 };

  explicit TiffBuilder(bool little_endian) : little_(little_endian) {}

  // Values in the block's byte order.
  std::string u16(std::uint16_t v) const {
    return little_ ? std::string{char(v), char(v >> 8)} : std::string{char(v >> 8), char(v)};
  }
  std::string u32(std::uint32_t v) const { return little_ ? u16(v) + u16(v >> 16) : u16(v >> 16) + u16(v); }
  std::string rationals(std::vector<std::pair<std::uint32_t, std::uint32_t>> parts) const {
    std::string out;
    for (auto [num, den] : parts) out += u32(num) + u32(den);
    return out;
  }

  // An entry whose value is `bytes`: in the value field when it fits, else in
  // the data area with its offset in the value field.
  TiffBuilder& entry(Directory dir, std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::string bytes) {
    dirs_[dir].push_back({tag, type, count, std::move(bytes), false, 0});
    return *this;
  }
  TiffBuilder& ascii(Directory dir, std::uint16_t tag, const std::string& text) {
    return entry(dir, tag, 2, std::uint32_t(text.size() + 1), text + std::string(1, '\0'));
  }
  // An entry with a value field given as is (an offset that may point anywhere).
  TiffBuilder& raw(Directory dir, std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t field) {
    dirs_[dir].push_back({tag, type, count, {}, true, field});
    return *this;
  }
  TiffBuilder& magic(std::uint16_t m) {
    magic_ = m;
    return *this;
  }

  std::string build() const {
    std::vector<Item> ifd0 = dirs_[kIfd0];
    // Pointer entries first get placeholder fields; they are patched below.
    const bool has_exif = !dirs_[kExif].empty(), has_gps = !dirs_[kGps].empty();
    if (has_exif) ifd0.push_back({34665, 4, 1, {}, true, 0});
    if (has_gps) ifd0.push_back({34853, 4, 1, {}, true, 0});
    const auto dir_size = [](std::size_t n) { return 2 + 12 * n + 4; };
    const std::uint32_t ifd0_at = 8;
    const std::uint32_t exif_at = ifd0_at + std::uint32_t(dir_size(ifd0.size()));
    const std::uint32_t gps_at = exif_at + (has_exif ? std::uint32_t(dir_size(dirs_[kExif].size())) : 0);
    std::uint32_t data_at = gps_at + (has_gps ? std::uint32_t(dir_size(dirs_[kGps].size())) : 0);
    std::string data;
    const auto write_dir = [&](std::vector<Item> items) {
      std::string out = u16(std::uint16_t(items.size()));
      for (const Item& it : items) {
        out += u16(it.tag) + u16(it.type) + u32(it.count);
        if (it.raw) {
          std::uint32_t field = it.field;
          if (it.tag == 34665 && field == 0) field = exif_at;
          if (it.tag == 34853 && field == 0) field = gps_at;
          out += u32(field);
        } else if (it.bytes.size() <= 4) {
          out += it.bytes + std::string(4 - it.bytes.size(), '\0');
        } else {
          out += u32(data_at + std::uint32_t(data.size()));
          data += it.bytes;
          if (data.size() % 2) data += '\0';
        }
      }
      return out + u32(0);
    };
    std::string block = (little_ ? std::string("II") : std::string("MM")) + u16(magic_) + u32(ifd0_at);
    block += write_dir(ifd0);
    if (has_exif) block += write_dir(dirs_[kExif]);
    if (has_gps) block += write_dir(dirs_[kGps]);
    return block + data;
  }

 private:
  struct Item {
    std::uint16_t tag, type;
    std::uint32_t count;
    std::string bytes;
    bool raw;
    std::uint32_t field;
  };
  bool little_;
  std::uint16_t magic_ = 42;
  std::vector<Item> dirs_[3];
};

}  // namespace zarndb::parsers::testing
