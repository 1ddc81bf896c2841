#include "zarndb-lib/engine/native_parsers/odf.h"

namespace zarndb::parsers {

ParseOutcome parse_odf(core::ByteView, std::string_view, std::string_view, std::uint64_t) {
  return std::unexpected(std::string("odf parser not built yet"));
}

}  // namespace zarndb::parsers
