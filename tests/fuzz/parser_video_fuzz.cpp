// Feeds arbitrary bytes to the video parser, as they are and behind an ftyp
// box, a RIFF AVI header, the EBML signature or an FLV header, chosen by the
// first byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz/parser_fuzz_util.h"
#include "zarndb-lib/engine/native_parsers/video.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarndb::parsers;
  fuzzing::check_parser(parse_video, data, size, "a.mp4", "video/mp4");
  if (size == 0) return 0;
  static const std::string_view kPrefixes[] = {
      std::string_view("\0\0\0\x10"
                       "ftypisom\0\0\0\0",
                       16),
      std::string_view("\0\0\x10\0moov", 8),
      std::string_view("RIFF\xff\xff\0\0"
                       "AVI ",
                       12),
      "\x1A\x45\xDF\xA3",
      "FLV\x01",
  };
  std::string input(kPrefixes[data[0] % std::size(kPrefixes)]);
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);
  fuzzing::check_parser(parse_video, reinterpret_cast<const std::uint8_t*>(input.data()), input.size(), "a.mp4",
                        "video/mp4");
  return 0;
}
