/*
 * Members are walked once: each local header and payload is appended to one string and the
 * matching central record to another, then the two are joined and closed by the end record. Local
 * and central records share one run of fields, so an override in a member appears in both places
 * alike. An override changes only what is recorded, not the payload.
 */
#pragma once
// Builds ZIP archives in memory for the tests: stored or deflated members,
// with any of their recorded fields overridden to make damaged archives.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarndb::parsers::testing {

struct ZipMember {
  ZipMember(std::string name_, std::string data_, bool deflate_ = true, std::optional<std::uint16_t> method_ = {},
            std::optional<std::uint32_t> crc_ = {}, std::uint16_t flags_ = 0, std::optional<std::uint32_t> size_ = {})
      : name(std::move(name_)),
        data(std::move(data_)),
        deflate(deflate_),
        method(method_),
        crc(crc_),
        flags(flags_),
        size(size_) {}
  std::string name;
  std::string data;
  bool deflate = true;
  std::optional<std::uint16_t> method;  // recorded instead of 0 or 8
  std::optional<std::uint32_t> crc;     // recorded instead of the data's
  std::uint16_t flags = 0;              // bit 0: encrypted
  std::optional<std::uint32_t> size;    // recorded instead of the data's length
};

inline std::string zip_archive(const std::vector<ZipMember>& members) {
  // Low byte first, as ZIP stores numbers: 0x0102 becomes the bytes 02 01.
  const auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  const auto u32 = [&](std::uint32_t v) { return u16(std::uint16_t(v)) + u16(std::uint16_t(v >> 16)); };
  std::string body, central;
  for (const ZipMember& m : members) {
    std::string stored = m.data;
    if (m.deflate) {
      z_stream z{};
      // Negative window bits ask zlib for a raw deflate stream without its own header and
      // checksum, which is the form a ZIP member holds.
      deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      // The bound leaves room for the whole stream, so a single deflate call with Z_FINISH can
      // complete it; total_out then trims the string.
      stored.resize(deflateBound(&z, uLong(m.data.size())));
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m.data.data()));
      z.avail_in = uInt(m.data.size());
      z.next_out = reinterpret_cast<Bytef*>(stored.data());
      z.avail_out = uInt(stored.size());
      deflate(&z, Z_FINISH);
      stored.resize(z.total_out);
      deflateEnd(&z);
    }
    const std::uint32_t crc =
        m.crc.value_or(std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), uInt(m.data.size()))));
    const std::uint16_t method = m.method.value_or(m.deflate ? 8 : 0);
    const std::string common = u16(20) + u16(m.flags) + u16(method) + u16(0) + u16(0x21) + u32(crc) +
                               u32(std::uint32_t(stored.size())) + u32(m.size.value_or(std::uint32_t(m.data.size()))) +
                               u16(std::uint16_t(m.name.size())) + u16(0);
    // Taken before the append, so it points at this member's local header.
    const std::uint32_t offset = std::uint32_t(body.size());
    body += "PK\x03\x04" + common + m.name + stored;
    central += "PK\x01\x02" + u16(20) + common + u16(0) + u16(0) + u16(0) + u32(0) + u32(offset) + m.name;
  }
  const std::uint16_t n = std::uint16_t(members.size());
  return body + central + "PK\x05\x06" + u16(0) + u16(0) + u16(n) + u16(n) + u32(std::uint32_t(central.size())) +
         u32(std::uint32_t(body.size())) + u16(0);
}

}  // namespace zarndb::parsers::testing
