#pragma once
// The one reader of stored records: a position over the record's bytes that
// never reads past the end. Short input is UnexpectedEof; text must be strict
// UTF-8. Parsers that answer other texts for short input test has() first.

#include <cstddef>
#include <cstdint>
#include <string>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"

namespace zarndb::core {

class RecordCursor {
 public:
  explicit RecordCursor(ByteView data, std::size_t position = 0) : data_(data), pos_(position) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return pos_ < data_.size() ? data_.size() - pos_ : 0; }
  bool at_end() const { return remaining() == 0; }
  // A position past the end holds nothing, not even an empty read.
  bool has(std::size_t n) const { return pos_ <= data_.size() && data_.size() - pos_ >= n; }
  ByteView rest() const { return data_.subspan(pos_ < data_.size() ? pos_ : data_.size()); }

  [[nodiscard]] Result<std::uint8_t> u8() { return take<std::uint8_t>(1); }
  [[nodiscard]] Result<std::uint16_t> u16() { return take<std::uint16_t>(2); }
  [[nodiscard]] Result<std::uint32_t> u32() { return take<std::uint32_t>(4); }
  [[nodiscard]] Result<std::uint64_t> u64() { return take<std::uint64_t>(8); }
  [[nodiscard]] Status skip(std::size_t n) {
    if (!has(n)) return fail(EngineError::unexpected_eof());
    pos_ += n;
    return {};
  }
  [[nodiscard]] Result<ByteView> view(std::size_t n);
  [[nodiscard]] Result<Bytes> bytes(std::size_t n);
  // n bytes of text. Not UTF-8: CorruptEntry "Invalid UTF-8 string: {the
  // decoder's description}" at the position past the text (already advanced).
  [[nodiscard]] Result<std::string> utf8(std::size_t n);

 private:
  template <class T>
  Result<T> take(std::size_t n) {
    if (!has(n)) return fail(EngineError::unexpected_eof());
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(data_[pos_ + i]) << (8 * i);
    pos_ += n;
    return static_cast<T>(v);
  }

  ByteView data_;
  std::size_t pos_;
};

}  // namespace zarndb::core
