// Feeds arbitrary bytes to the HTML parser, as they are and after an "<html>"
// marker so both the XML and the HTML paths are reached.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/fuzz/parser_fuzz_util.h"
#include "zarndb-lib/engine/native_parsers/html.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarndb::parsers;
  fuzzing::check_parser(parse_html, data, size, "a.html", "text/html");
  std::string marked = "<html>";
  marked.append(reinterpret_cast<const char*>(data), size);
  fuzzing::check_parser(parse_html, reinterpret_cast<const std::uint8_t*>(marked.data()), marked.size(), "a.html",
                        "text/html");
  (void)decode_entities(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
