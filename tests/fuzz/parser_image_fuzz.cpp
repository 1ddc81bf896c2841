// Feeds arbitrary bytes to the image parser (behind each format's signature in
// turn, chosen by the first byte) and to the EXIF reader as a TIFF block.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz/parser_fuzz_util.h"
#include "zarndb-lib/engine/native_parsers/exif.h"
#include "zarndb-lib/engine/native_parsers/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarndb::parsers;
  fuzzing::check_parser(parse_image, data, size, "a.png", "image/png");
  if (size == 0) return 0;
  static const std::string_view kSignatures[] = {
      std::string_view("\xFF\xD8", 2),
      std::string_view("\x89PNG\r\n\x1A\n", 8),
      "GIF89a",
      "BM",
      std::string_view("II*\0", 4),
      std::string_view("MM\0*", 4),
      std::string_view("RIFF\x40\0\0\0WEBPVP8X", 16),
      std::string_view("RIFF\x40\0\0\0WEBPVP8L", 16),
      "<svg ",
  };
  std::string input(kSignatures[data[0] % std::size(kSignatures)]);
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);
  fuzzing::check_parser(parse_image, reinterpret_cast<const std::uint8_t*>(input.data()), input.size(), "a",
                        "image/png");
  (void)parse_exif(zarndb::core::ByteView(data, size));
  return 0;
}
