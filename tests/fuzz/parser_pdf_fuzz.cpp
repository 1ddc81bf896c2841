// Feeds arbitrary bytes to the PDF parser, as they are and behind a PDF
// signature so the scans past the checks are reached at once.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/fuzz/parser_fuzz_util.h"
#include "zarndb-lib/engine/native_parsers/pdf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarndb::parsers;
  fuzzing::check_parser(parse_pdf, data, size, "a.pdf", "application/pdf");
  std::string signed_input = "%PDF-1.4\n";
  signed_input.append(reinterpret_cast<const char*>(data), size);
  fuzzing::check_parser(parse_pdf, reinterpret_cast<const std::uint8_t*>(signed_input.data()), signed_input.size(),
                        "a.pdf", "application/pdf");
  return 0;
}
