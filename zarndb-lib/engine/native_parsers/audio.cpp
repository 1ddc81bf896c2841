#include "zarndb-lib/engine/native_parsers/audio.h"

namespace zarndb::parsers {

ParseOutcome parse_audio(core::ByteView, std::string_view, std::string_view, std::uint64_t) {
  return std::unexpected(std::string("audio parser not built yet"));
}

}  // namespace zarndb::parsers
