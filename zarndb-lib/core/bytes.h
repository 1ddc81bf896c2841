/*
 * Defines the byte containers and views, and the integer access built on them. The free load and
 * store functions trust the caller for bounds, while ByteReader checks what remains before it
 * moves its position. ByteWriter and ByteReader agree on little-endian order, so values read back
 * in the order and widths they were written come out unchanged.
 */
#pragma once
// Byte strings, hashes, hex, and little-/big-endian access over a bounds-checked cursor.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarndb::core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;
using Hash = std::array<std::uint8_t, 32>;

// The view borrows the characters, so the string must outlive it and stay unmodified in length.
inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string to_hex(ByteView b);
// Lower- or upper-case hex of even length; nullopt on anything else.
std::optional<Bytes> from_hex(std::string_view hex);
std::optional<Hash> hash_from_hex(std::string_view hex);

// --- fixed-width integers at a position (caller guarantees the bounds) ---
inline std::uint16_t load_u16le(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before the shift; a plain p[3] would promote to signed int,
// where a value of 128 or more reaches the sign bit.
inline std::uint32_t load_u32le(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}
inline std::uint64_t load_u64le(const std::uint8_t* p) {
  return std::uint64_t(load_u32le(p)) | (std::uint64_t(load_u32le(p + 4)) << 32);
}
inline std::uint64_t load_u64be(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
inline void store_u16le(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
inline void store_u32le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline void store_u64le(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
// Most significant byte first, so comparing the stored bytes orders them like the numbers: 258
// ends in 01 02.
inline void store_u64be(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * (7 - i)));
}

// Appends little-endian values to a byte string.
class ByteWriter {
 public:
  // Keeps a reference, so the target must outlive the writer.
  explicit ByteWriter(Bytes& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { put(v, 2); }
  void u32(std::uint32_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  // The view must not point into the target itself, since the insert may reallocate it.
  void bytes(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }

 private:
  // Writes the n low bytes, lowest first: put(0x1234, 2) appends 34 12.
  void put(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(std::uint8_t(v >> (8 * i)));
  }
  Bytes& out_;
};

// Reads little-endian values; every read reports short input (nullopt / false)
// instead of reading past the end.
class ByteReader {
 public:
  explicit ByteReader(ByteView data) : data_(data) {}
  std::size_t position() const { return pos_; }
  // Cannot wrap, because pos_ advances only after a check against this value.
  std::size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return pos_ >= data_.size(); }

  std::optional<std::uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return data_[pos_++];
  }
  std::optional<std::uint16_t> u16() { return take<std::uint16_t>(2); }
  std::optional<std::uint32_t> u32() { return take<std::uint32_t>(4); }
  std::optional<std::uint64_t> u64() { return take<std::uint64_t>(8); }
  // Returns a view into the reader's data, not a copy; a short read leaves the position where it
  // was.
  std::optional<ByteView> bytes(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    ByteView v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  bool skip(std::size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  template <class T>
  std::optional<T> take(int n) {
    if (remaining() < std::size_t(n)) return std::nullopt;
    std::uint64_t v = 0;
    // Widened to 64 bits first, as the shift reaches 56 for u64.
    for (int i = 0; i < n; ++i) v |= std::uint64_t(data_[pos_ + i]) << (8 * i);
    pos_ += n;
    return T(v);
  }
  ByteView data_;
  std::size_t pos_ = 0;
};

}  // namespace zarndb::core
