#include "zarndb-lib/engine/native_parsers/pdf.h"

namespace zarndb::parsers {

ParseOutcome parse_pdf(core::ByteView, std::string_view, std::string_view, std::uint64_t) {
  return std::unexpected(std::string("pdf parser not built yet"));
}

}  // namespace zarndb::parsers
