#pragma once
// A bounds-checked cursor over module bytes: LEB128 integers, floats, names.
// A read past the end or a malformed encoding sets the error once and makes
// every later read return zero, so callers check `ok()` at convenient points.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zarndb::plugins::wasm {

class Reader {
 public:
  Reader(const std::uint8_t* begin, const std::uint8_t* end) : p_(begin), end_(end) {}

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    p_ = end_;
  }
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  bool at_end() const { return p_ == end_; }
  const std::uint8_t* pos() const { return p_; }
  const std::uint8_t* end() const { return end_; }

  std::uint8_t u8() {
    if (p_ == end_) {
      fail("unexpected end");
      return 0;
    }
    return *p_++;
  }

  std::uint32_t u32() { return static_cast<std::uint32_t>(uleb(32)); }
  std::uint64_t u64() { return uleb(64); }
  std::int32_t s32() { return static_cast<std::int32_t>(sleb(32)); }
  std::int64_t s33() { return sleb(33); }
  std::int64_t s64() { return sleb(64); }

  std::uint32_t f32_bits() {
    std::uint32_t v = 0;
    if (left() < 4) {
      fail("unexpected end");
      return 0;
    }
    std::memcpy(&v, p_, 4);
    p_ += 4;
    return v;
  }
  std::uint64_t f64_bits() {
    std::uint64_t v = 0;
    if (left() < 8) {
      fail("unexpected end");
      return 0;
    }
    std::memcpy(&v, p_, 8);
    p_ += 8;
    return v;
  }

  // A length-prefixed UTF-8 name.
  std::string name();
  const std::uint8_t* skip(std::size_t n) {
    if (left() < n) {
      fail("unexpected end");
      return nullptr;
    }
    const std::uint8_t* at = p_;
    p_ += n;
    return at;
  }

  // A vector count that cannot exceed the bytes left (each item takes at
  // least `min_item_bytes`) nor `limit`.
  std::uint32_t count(std::uint32_t limit, const char* what, std::size_t min_item_bytes = 1);

 private:
  std::uint64_t uleb(unsigned bits) {
    std::uint64_t result = 0;
    unsigned shift = 0;
    while (true) {
      if (p_ == end_) {
        fail(shift == 0 ? "unexpected end" : "unexpected end of section or function");
        return 0;
      }
      const std::uint8_t byte = *p_++;
      const unsigned remaining = bits - shift;
      if (remaining < 7) {
        // Last possible byte: no continuation, unused bits zero.
        if ((byte & 0x80) != 0 || (byte >> remaining) != 0) {
          fail(bits == 32 ? "integer too large" : "integer representation too long");
          return 0;
        }
      }
      result |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      shift += 7;
      if ((byte & 0x80) == 0) return result;
      if (shift >= bits) {
        fail("integer representation too long");
        return 0;
      }
    }
  }
  std::int64_t sleb(unsigned bits) {
    std::uint64_t result = 0;
    unsigned shift = 0;
    std::uint8_t byte = 0;
    while (true) {
      if (p_ == end_) {
        fail("unexpected end");
        return 0;
      }
      byte = *p_++;
      const unsigned remaining = bits - shift;
      if (remaining < 7) {
        // The unused bits must all equal the sign bit.
        if ((byte & 0x80) != 0) {
          fail("integer representation too long");
          return 0;
        }
        const int sign_and_unused = static_cast<int>(static_cast<std::int8_t>(byte << 1)) >> remaining;
        if (sign_and_unused != 0 && sign_and_unused != -1) {
          fail("integer too large");
          return 0;
        }
      }
      result |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      shift += 7;
      if ((byte & 0x80) == 0) break;
      if (shift >= bits) {
        fail("integer representation too long");
        return 0;
      }
    }
    if (shift < 64 && (byte & 0x40) != 0) result |= ~std::uint64_t{0} << shift;
    return static_cast<std::int64_t>(result);
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::string error_;
};

}  // namespace zarndb::plugins::wasm
