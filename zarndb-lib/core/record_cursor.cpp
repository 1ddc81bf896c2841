/*
 * Bounds-checked reads: bytes and utf8 both go through view, which checks the length and moves the
 * position.
 */
#include "zarndb-lib/core/record_cursor.h"

#include "zarndb-lib/core/utf8.h"

namespace zarndb::core {

Result<ByteView> RecordCursor::view(std::size_t n) {
  // A short read fails before pos_ moves, so the cursor stays put; on success the result borrows
  // the record's memory.
  if (!has(n)) return fail(EngineError::unexpected_eof());
  const ByteView out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<Bytes> RecordCursor::bytes(std::size_t n) {
  const ByteView v = ZARN_TRY(view(n));
  return Bytes(v.begin(), v.end());
}

Result<std::string> RecordCursor::utf8(std::size_t n) {
  const ByteView raw = ZARN_TRY(view(n));
  if (auto err = describe_utf8_error(as_chars(raw))) {
    return fail(EngineError::corrupt(pos_, "Invalid UTF-8 string: " + *err));
  }
  return std::string(as_chars(raw));
}

}  // namespace zarndb::core
