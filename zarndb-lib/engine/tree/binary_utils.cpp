#include "zarndb-lib/engine/tree/binary_utils.h"

#include <fmt/format.h>

#include <limits>

namespace zarndb::tree {

namespace {

// Fixed part of a child record around the hash and the two strings: entry_type,
// three u64 fields, two u16 lengths, then listed_at and reserved.
constexpr std::size_t kChildFixedBytes = 1 + 8 * 3 + 2 + 2 + 8 + 8;
constexpr std::size_t kMaxU16Length = std::numeric_limits<std::uint16_t>::max();

// The description of the first invalid sequence in `s`, or nullopt when `s` is
// strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
std::optional<std::string> utf8_error(core::ByteView s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b0 = s[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const std::uint8_t b = s[i + k];
      const std::uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += len;
  }
  return std::nullopt;
}

template <class T>
core::Result<T> read_le(core::ByteView data, std::size_t& pos) {
  if (pos > data.size() || data.size() - pos < sizeof(T)) return core::fail(core::EngineError::unexpected_eof());
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= std::uint64_t(data[pos + i]) << (8 * i);
  pos += sizeof(T);
  return static_cast<T>(v);
}

}  // namespace

core::Result<std::uint16_t> read_u16(core::ByteView data, std::size_t& pos) {
  return read_le<std::uint16_t>(data, pos);
}
core::Result<std::uint32_t> read_u32(core::ByteView data, std::size_t& pos) {
  return read_le<std::uint32_t>(data, pos);
}
core::Result<std::uint64_t> read_u64(core::ByteView data, std::size_t& pos) {
  return read_le<std::uint64_t>(data, pos);
}

core::Result<core::Bytes> read_bytes(core::ByteView data, std::size_t& pos, std::size_t length) {
  if (pos > data.size() || data.size() - pos < length) return core::fail(core::EngineError::unexpected_eof());
  core::Bytes out(data.begin() + static_cast<std::ptrdiff_t>(pos),
                  data.begin() + static_cast<std::ptrdiff_t>(pos + length));
  pos += length;
  return out;
}

core::Result<std::string> read_string(core::ByteView data, std::size_t& pos, std::size_t length) {
  if (pos > data.size() || data.size() - pos < length) return core::fail(core::EngineError::unexpected_eof());
  const core::ByteView raw = data.subspan(pos, length);
  pos += length;
  if (auto err = utf8_error(raw)) {
    return core::fail(core::EngineError::corrupt(pos, "Invalid UTF-8 string: " + *err));
  }
  return std::string(core::as_chars(raw));
}

core::Status ChildEntry::serialize_into(core::Bytes& out, std::size_t H) const {
  if (name.size() > kMaxU16Length) {
    return core::fail(core::EngineError::invalid_input(
        fmt::format("Name too long: {} bytes exceeds u16 max (65535)", name.size())));
  }
  const std::size_t ct_len = content_type ? content_type->size() : 0;
  if (ct_len > kMaxU16Length) {
    return core::fail(core::EngineError::invalid_input(
        fmt::format("Content type too long: {} bytes exceeds u16 max (65535)", ct_len)));
  }
  // A hash of another length would shift every later field and make the
  // listing unreadable.
  if (hash.size() != H) {
    return core::fail(core::EngineError::invalid_input(
        fmt::format("Hash length {} does not match digest length {}", hash.size(), H)));
  }
  out.reserve(out.size() + kChildFixedBytes + H + name.size() + ct_len);
  core::ByteWriter w(out);
  w.u8(entry_type);
  w.bytes(hash);
  w.u64(total_size);
  w.u64(created_at);
  w.u64(updated_at);
  w.u16(static_cast<std::uint16_t>(name.size()));
  w.bytes(core::as_bytes(name));
  w.u16(static_cast<std::uint16_t>(ct_len));
  if (content_type) w.bytes(core::as_bytes(*content_type));
  w.u64(listed_at);
  w.u64(reserved);
  return {};
}

core::Result<core::Bytes> ChildEntry::serialize(std::size_t H) const {
  core::Bytes out;
  ZARN_TRY(serialize_into(out, H));
  return out;
}

core::Result<std::pair<ChildEntry, std::size_t>> ChildEntry::deserialize(core::ByteView data, std::size_t H,
                                                                         std::uint8_t version) {
  if (version != 0) return core::fail(core::EngineError::invalid_entry_version(version));
  ChildEntry e;
  std::size_t pos = 0;
  if (data.empty()) return core::fail(core::EngineError::unexpected_eof());
  e.entry_type = data[pos++];
  e.hash = ZARN_TRY(read_bytes(data, pos, H));
  e.total_size = ZARN_TRY(read_u64(data, pos));
  e.created_at = ZARN_TRY(read_u64(data, pos));
  e.updated_at = ZARN_TRY(read_u64(data, pos));
  const std::uint16_t name_len = ZARN_TRY(read_u16(data, pos));
  e.name = ZARN_TRY(read_string(data, pos, name_len));
  const std::uint16_t ct_len = ZARN_TRY(read_u16(data, pos));
  if (ct_len != 0) e.content_type = ZARN_TRY(read_string(data, pos, ct_len));
  // Older writers stopped after the content type; the tail fields are optional.
  if (data.size() - pos >= 8) {
    e.listed_at = ZARN_TRY(read_u64(data, pos));
    if (data.size() - pos >= 8) e.reserved = ZARN_TRY(read_u64(data, pos));
  }
  return std::pair{std::move(e), pos};
}

core::Result<core::Bytes> serialize_child_entries(const std::vector<ChildEntry>& children, std::size_t H) {
  core::Bytes out;
  for (const auto& c : children) ZARN_TRY(c.serialize_into(out, H));
  return out;
}

core::Result<std::vector<ChildEntry>> parse_child_entries(core::ByteView data, std::size_t H,
                                                          std::uint8_t version) {
  if (version != 0) return core::fail(core::EngineError::invalid_entry_version(version));
  std::vector<ChildEntry> out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    auto [entry, used] = ZARN_TRY(ChildEntry::deserialize(data.subspan(pos), H, 0));
    out.push_back(std::move(entry));
    pos += used;
  }
  return out;
}

}  // namespace zarndb::tree
