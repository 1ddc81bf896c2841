/*
 * Delegates validation to core and counts code points by skipping 10xxxxxx continuation bytes, so
 * C3 A9 counts once.
 */
#include "zarndb-cli/lib/utf8.h"

#include "zarndb-lib/core/utf8.h"

namespace zarndb::cli {

bool is_valid_utf8(std::string_view text) { return core::is_valid_utf8(text); }

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace zarndb::cli
