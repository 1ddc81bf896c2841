#pragma once
// MP3 (ID3v2, ID3v1, the first frame header), WAV (RIFF chunks) and Ogg Vorbis (the first pages):
// duration, sample rate, channels, bit rate, bits per sample and tags. Never fails.

#include <cstdint>
#include <string_view>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/native_parsers/mod.h"

namespace zarndb::parsers {

ParseOutcome parse_audio(core::ByteView data, std::string_view file_name, std::string_view content_type,
                         std::uint64_t size);

}  // namespace zarndb::parsers
