#pragma once
// The JSON rendering of EXIF fields, for the image parser's .cpp.

#include "zarndb-lib/engine/native_parsers/exif.h"
#include "zarndb-lib/engine/native_parsers/output_json.h"

namespace zarndb::parsers {

// One key per present field, named as the ExifData members.
Json exif_to_json(const ExifData& exif);

}  // namespace zarndb::parsers
