#include "zarndb-lib/engine/native_parsers/image.h"

namespace zarndb::parsers {

ParseOutcome parse_image(core::ByteView, std::string_view, std::string_view, std::uint64_t) {
  return std::unexpected(std::string("image parser not built yet"));
}

}  // namespace zarndb::parsers
