#include "zarndb-lib/engine/native_parsers/html.h"

namespace zarndb::parsers {

ParseOutcome parse_html(core::ByteView, std::string_view, std::string_view, std::uint64_t) {
  return std::unexpected(std::string("html parser not built yet"));
}

}  // namespace zarndb::parsers
