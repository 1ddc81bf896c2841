#include "zarndb-lib/engine/native_parsers/msoffice.h"

namespace zarndb::parsers {

ParseOutcome parse_msoffice(core::ByteView, std::string_view, std::string_view, std::uint64_t) {
  return std::unexpected(std::string("msoffice parser not built yet"));
}

}  // namespace zarndb::parsers
