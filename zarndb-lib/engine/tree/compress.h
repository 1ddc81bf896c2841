#pragma once
// The tree's zstd routines: one complete frame in, one out.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"

namespace zarndb::tree {

[[nodiscard]] core::Result<core::Bytes> zstd_compress(core::ByteView data, int level);
// The same frame into `out` (replaced), whose capacity is kept for the next
// call: a caller compressing piece after piece allocates once.
[[nodiscard]] core::Status zstd_compress_into(core::ByteView data, int level, core::Bytes& out);
// The largest frame `size` bytes can become.
std::size_t zstd_bound(std::size_t size);
// The same frame into `out`, which holds at least zstd_bound(data.size())
// bytes; the frame's length. Nothing is allocated or cleared.
[[nodiscard]] core::Result<std::size_t> zstd_compress_to(core::ByteView data, int level, core::MutableByteView out);
// IoError when the data is not a valid frame.
[[nodiscard]] core::Result<core::Bytes> zstd_decompress(core::ByteView data);
// The content length a frame's header states, or nullopt when it states none
// (or is no frame).
std::optional<std::uint64_t> zstd_content_size(core::ByteView data);

}  // namespace zarndb::tree
