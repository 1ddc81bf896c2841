#pragma once
// The tree's zstd routines: one complete frame in, one out.

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"

namespace zarndb::tree {

[[nodiscard]] core::Result<core::Bytes> zstd_compress(core::ByteView data, int level);
// IoError when the data is not a valid frame.
[[nodiscard]] core::Result<core::Bytes> zstd_decompress(core::ByteView data);

}  // namespace zarndb::tree
