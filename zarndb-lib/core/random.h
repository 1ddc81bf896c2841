#pragma once
// Random bytes from the operating system's source; a failing source aborts the
// process rather than hand out predictable bytes.

#include <cstdint>

#include "zarndb-lib/core/bytes.h"

namespace zarndb::core {

void random_fill(MutableByteView out);
Bytes random_bytes(std::size_t n);
std::uint64_t random_u64();

}  // namespace zarndb::core
