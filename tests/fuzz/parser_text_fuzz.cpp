// Feeds arbitrary bytes to the text parser, and through the registry with a
// content type and a name chosen by the first byte.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tests/fuzz/parser_fuzz_util.h"
#include "zarndb-lib/engine/native_parsers/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarndb::parsers;
  fuzzing::check_parser(parse_text, data, size, "notes.md", "text/plain");
  static constexpr std::string_view kNames[] = {"a.txt", "a.json", ".json", "a.", "README", "x.rs"};
  static constexpr std::string_view kTypes[] = {"", "text/x-log", "application/json", "text/markdown"};
  if (size > 0) {
    const std::size_t pick = data[0];
    auto result = select_parser(zarndb::core::ByteView(data, size), kTypes[pick % std::size(kTypes)],
                                kNames[(pick / 4) % std::size(kNames)], "/d/x", size);
    if (auto* output = std::get_if<ParserOutput>(&result)) (void)output->dump();
  }
  return 0;
}
