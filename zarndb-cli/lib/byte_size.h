#pragma once
// Byte counts as people read them in console reports.

#include <cstdint>
#include <string>

namespace zarndb::cli {

// "{n} bytes" below 1 KiB, else KB, MB or GB (binary units) with one decimal.
std::string format_byte_size(std::uint64_t n);

}  // namespace zarndb::cli
