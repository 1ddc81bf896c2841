// Feeds arbitrary bytes to the audio parser, as they are and behind an ID3v2
// header, a RIFF WAVE header or an Ogg page start, chosen by the first byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz/parser_fuzz_util.h"
#include "zarndb-lib/engine/native_parsers/audio.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarndb::parsers;
  fuzzing::check_parser(parse_audio, data, size, "a.mp3", "audio/mpeg");
  if (size == 0) return 0;
  static const std::string_view kPrefixes[] = {
      std::string_view("ID3\x03\0\0\0\0\x10\0", 10),
      std::string_view("RIFF\xff\xff\0\0WAVE", 12),
      "OggS",
      std::string_view("\xFF\xFB", 2),
  };
  std::string input(kPrefixes[data[0] % std::size(kPrefixes)]);
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);
  fuzzing::check_parser(parse_audio, reinterpret_cast<const std::uint8_t*>(input.data()), input.size(), "a.wav",
                        "audio/wav");
  return 0;
}
