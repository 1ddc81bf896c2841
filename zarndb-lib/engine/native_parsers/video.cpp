#include "zarndb-lib/engine/native_parsers/video.h"

namespace zarndb::parsers {

ParseOutcome parse_video(core::ByteView, std::string_view, std::string_view, std::uint64_t) {
  return std::unexpected(std::string("video parser not built yet"));
}

}  // namespace zarndb::parsers
