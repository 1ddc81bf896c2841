#pragma once
// The EXIF reader: a fixed set of camera and picture fields from a TIFF
// structure (IFD0, its EXIF and GPS sub-directories; no directory chains).
// Every read is checked against the block; nothing in a block is an error.

#include <cstdint>
#include <optional>
#include <string>

#include "zarndb-lib/core/bytes.h"

namespace zarndb::parsers {

struct ExifData {
  std::optional<std::string> camera_make;
  std::optional<std::string> camera_model;
  std::optional<std::uint32_t> orientation;
  std::optional<std::string> date_taken;  // DateTimeOriginal, else DateTime, as stored
  std::optional<std::string> image_description;
  std::optional<std::string> artist;
  std::optional<std::string> copyright;
  std::optional<std::string> software;
  std::optional<std::string> user_comment;
  std::optional<double> gps_latitude;   // decimal degrees, south negative
  std::optional<double> gps_longitude;  // decimal degrees, west negative
};

// None when the block does not start with a TIFF header or holds none of the
// fields.
std::optional<ExifData> parse_exif(core::ByteView block);

}  // namespace zarndb::parsers
