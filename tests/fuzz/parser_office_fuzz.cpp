// Feeds arbitrary bytes to the Office Open XML and OpenDocument parsers as
// archives, and as the members of valid archives (so the member scans are
// reached): the first byte picks the package kind, the rest is split into two
// member texts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/engine/native_parsers/zip_builder.h"
#include "tests/fuzz/parser_fuzz_util.h"
#include "zarndb-lib/engine/native_parsers/msoffice.h"
#include "zarndb-lib/engine/native_parsers/odf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarndb::parsers;
  using testing::ZipMember;
  fuzzing::check_parser(parse_msoffice, data, size, "a.docx", "");
  fuzzing::check_parser(parse_odf, data, size, "a.odt", "");
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = rest.find('\xFF') == std::string_view::npos ? rest.size() / 2 : rest.find('\xFF');
  const std::string first(rest.substr(0, split)), second(rest.substr(std::min(rest.size(), split + 1)));
  std::vector<ZipMember> members;
  switch (data[0] % 3) {
    case 0:
      members = {{"word/document.xml", first}, {"docProps/core.xml", second}};
      break;
    case 1:
      members = {{"xl/workbook.xml", first}, {"xl/sharedStrings.xml", second}, {"docProps/core.xml", second}};
      break;
    default:
      members = {
          {"mimetype", "application/vnd.oasis.opendocument.text", false}, {"content.xml", first}, {"meta.xml", second}};
      break;
  }
  const std::string archive = testing::zip_archive(members);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(archive.data());
  fuzzing::check_parser(parse_msoffice, bytes, archive.size(), "a.docx", "");
  fuzzing::check_parser(parse_odf, bytes, archive.size(), "a.odt", "");
  return 0;
}
